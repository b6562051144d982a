#include "engine/server/root_table.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_transaction.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/storage/blob_engine.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/storage_engine_registry.h"
#include "engine/storage/table_lock_container.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krsrServerEngine";
std::atomic<uint32_t> gUnnamedTableCounter{0};

thread_local bool tRecoveryOpen = false;

// Writes aValue's decimal digits ending just before aEnd; answers where they begin.
char16_t* DigitsBefore(char16_t* aEnd, uint64_t aValue) noexcept {
    do {
        *--aEnd = static_cast<char16_t>(u'0' + aValue % 10);
        aValue /= 10;
    } while (aValue != 0);
    return aEnd;
}

// " UnnamedTable_<address>_<counter>", built in place: every statement's result table takes one.
std::u16string UnnamedTableName(uintptr_t aAddress, uint32_t aCounter) {
    constexpr std::u16string_view kPrefix = u" UnnamedTable_";
    char16_t digits[20 + 1 + 10];
    char16_t* const end = digits + std::size(digits);
    char16_t* first = DigitsBefore(end, aCounter);
    *--first = u'_';
    first = DigitsBefore(first, aAddress);
    std::u16string name;
    name.reserve(kPrefix.size() + static_cast<size_t>(end - first));
    name.append(kPrefix).append(first, end);
    return name;
}

[[noreturn]] void Assertion(int aLine) { krAssertionFailure(kUnit, aLine); }

uint32_t NotFound(std::u16string_view aText) {
    return EkrBaseException::krSetMessage(DBIERR_NOSUCHTABLE,
                                          std::u16string(krcOrgMessageMarker()) + std::u16string(aText));
}

}  // namespace

std::u16string_view krDumpCountName(size_t aCount) noexcept {
    return aCount == 0 ? u"None" : aCount == 1 ? u"One" : u"Multiple";
}

std::u16string krDumpIndexName(size_t aIndex) {
    return u"[" + os::IntToStr(static_cast<int64_t>(aIndex)) + u"]";
}

std::u16string_view krOpenModeName(TkrOpenMode aMode) noexcept {
    static constexpr std::u16string_view names[] = {u"omReadOnly", u"omWriteOnly", u"omReadWrite", u"omNone"};
    return aMode <= omNone ? names[aMode] : u"";
}

std::u16string_view krShareModeName(TkrShareMode aMode) noexcept {
    static constexpr std::u16string_view names[] = {u"smExclusive", u"smShared", u"smShareRead"};
    return aMode <= smShareRead ? names[aMode] : u"";
}

std::u16string_view krTableScopeName(TkrTableScope aScope) noexcept {
    static constexpr std::u16string_view names[] = {u"tsPersistent", u"tsTempGlobal", u"tsTempDatabase",
                                                    u"tsTempUnnamed"};
    return aScope <= tsTempUnnamed ? names[aScope] : u"";
}

bool krThreadRecoveryOpen() noexcept { return tRecoveryOpen; }
void krSetThreadRecoveryOpen(bool aValue) noexcept { tRecoveryOpen = aValue; }

// --- base table ---

TkrServerBaseTable::TkrServerBaseTable(TkrExtendableServerObject* aParent, std::u16string_view aName,
                                       TkrBaseTableDescriptor* aDescriptor)
    : TkrLockedOptionsExtendableServerObject(aParent),
      sbtNameInScope(aName),
      sbtLocks(std::make_unique<TkrTableLockContainer>()) {
    if (auto* parent = dynamic_cast<TkrServerBaseTable*>(aParent)) {
        sbtParent = parent;
        sbtRoot = parent->sbtRoot;
    }
    sbtTableDescriptor = aDescriptor;
    sbtFieldsDescriptor = aDescriptor != nullptr ? &aDescriptor->FieldsDescriptor() : nullptr;
}

void TkrServerBaseTable::AfterConstruction() {
    TkrLockedOptionsExtendableServerObject::AfterConstruction();
    if (auto* engine = dynamic_cast<TkrServerEngine*>(asoGetServerEngine())) {
        engine->seTableCount.fetch_add(1);
        sbtLockedIncDone = true;
    }
}

void TkrServerBaseTable::BeforeDestruction() {
    if (sbtLockIsInactive.load() != 0) Assertion(__LINE__);
    if (sbtLockedIncDone) {
        if (auto* engine = dynamic_cast<TkrServerEngine*>(asoGetServerEngine()))
            engine->seTableCount.fetch_sub(1);
        sbtLockedIncDone = false;
    }
    TkrLockedOptionsExtendableServerObject::BeforeDestruction();
}

TkrServerBaseTable::~TkrServerBaseTable() { sbtFreeEngines(); }

TkrBaseServerEngine* TkrServerBaseTable::asoGetServerEngine() {
    return sbtRoot != nullptr && sbtRoot != this ? sbtRoot->asoGetServerEngine() : nullptr;
}

os::HRESULT TkrServerBaseTable::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                  IInterface* aOuter, const os::Guid& aIID,
                                                  Ref<IInterface>& aInterface) {
    std::u16string_view head, rest;
    krSplitInstanceName(aName, head, rest);
    TkrServerBaseTable* target = nullptr;
    if (os::CaseFoldEquals(head, u"<Table>"))
        target = this;
    else if (os::CaseFoldEquals(head, u"<Root>"))
        target = sbtRoot;
    if (target == nullptr)
        return TkrLockedOptionsExtendableServerObject::CreateInstanceFor(aName, aClassID, aOuter, aIID,
                                                                         aInterface);
    aInterface = nullptr;
    return target->CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
}

void TkrServerBaseTable::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrLockedOptionsExtendableServerObject::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"FullName", FullName());
    if (sbtRoot != nullptr && sbtRoot != this)
        sbtRoot->GetExceptionData(*aContainer.AddContainer(u"Root"), false);
    {
        std::lock_guard guard(sbtCursorsPadlock);
        aContainer.AddValue(u"OpenCursors", krDumpCountName(sbtCursors.size()));
        if (aFlag) {
            Ref<IkrExceptionDataContainer> cursors = aContainer.AddContainer(u"Cursors");
            for (size_t i = 0; i < sbtCursors.size(); ++i)
                cursors->AddValue(krDumpIndexName(i), std::u16string(sbtCursors[i]->ClassName()));
        }
    }
    aContainer.AddValue(u"Locks", static_cast<const TkrObject*>(sbtLocks.get()), aFlag);
    if (aFlag) {
        Ref<IkrExceptionDataContainer> children = aContainer.AddContainer(u"Children");
        for (size_t i = 0; i < sbtChilds.size(); ++i)
            sbtChilds[i]->GetExceptionData(*children->AddContainer(krDumpIndexName(i)), true);
    }
}

std::u16string TkrServerBaseTable::FullName() {
    return sbtParent != nullptr ? sbtParent->FullName() + u":" + sbtNameInScope : sbtNameInScope;
}

std::vector<TkrBlockAccess*> TkrServerBaseTable::BlockAccessList() const {
    std::vector<TkrBlockAccess*> list;
    list.reserve(sbtBlockAccess.size());
    for (const auto& access : sbtBlockAccess) list.push_back(access.get());
    return list;
}

void TkrServerBaseTable::sbtSetTableDescriptor(TkrBaseTableDescriptor* aDescriptor) {
    sbtTableDescriptor = aDescriptor;
    sbtFieldsDescriptor = &aDescriptor->FieldsDescriptor();
    sbtRecordAllocator = krGetPool(static_cast<size_t>(sbtFieldsDescriptor->RecordLength()) + 8);
    sbtBlobFields.clear();
    for (int32_t i = 0; i < sbtFieldsDescriptor->FieldCount(); ++i) {
        if (krIsBlobFieldType(sbtFieldsDescriptor->FieldDescriptor(i).Type())) sbtBlobFields.push_back(i);
    }
    int32_t field = 0;
    sbtAutoIncField = sbtFieldsDescriptor->HasAutoIncField(field) ? field : -1;
    sbtRecRevField = sbtFieldsDescriptor->HasRecRevField(field) ? field : -1;
}

void TkrServerBaseTable::sbtCreateBlockAccess() {
    const auto& files = sbtRoot->srtFiles;
    const int32_t id = sbtTableDescriptor == static_cast<TkrBaseTableDescriptor*>(&sbtRoot->Dictionary())
                           ? 0
                           : sbtTableDescriptor->ID();
    while (sbtBlockAccess.size() < files.size()) {
        const size_t i = sbtBlockAccess.size();
        TkrBlockAccess* main = this == sbtRoot ? nullptr : sbtRoot->sbtBlockAccess.at(i).get();
        sbtBlockAccess.push_back(std::make_unique<TkrBlockAccess>(files[i].get(), main, FullName(), id));
    }
}

void TkrServerBaseTable::sbtCreateIndicesEngine(TkrBaseTransaction* aTransaction) {
    sbtIndicesEngine = TkrBaseIndicesEngine::CreateEngine(*sbtTableDescriptor, BlockAccessList(),
                                                          sbtRecordEngine.get(), aTransaction, true);
}

void TkrServerBaseTable::sbtFreeIndicesEngine() noexcept { sbtIndicesEngine.reset(); }

void TkrServerBaseTable::sbtCreateSubEngines(TkrBaseTransaction* aTransaction) {
    const std::vector<TkrBlockAccess*> files = BlockAccessList();
    sbtBlobEngine = TkrBaseBlobEngine::CreateEngine(*sbtTableDescriptor, files, aTransaction);
    if (sbtBlobEngine) {
        if (TkrServerEngine* engine = sbtRoot->Engine())
            sbtBlobEngine->SetAllowRemoteFileBlobs(engine->AllowRemoteFileBlobs());
    }
    sbtRecordEngine = TkrBaseRecordEngine::CreateEngine(*sbtTableDescriptor, files, aTransaction);
    sbtAutoIncEngine = TkrBaseAutoIncEngine::CreateEngine(*sbtTableDescriptor, files, aTransaction);
    if (!krThreadRecoveryOpen()) {
        sbtIndicesEngine = TkrBaseIndicesEngine::CreateEngine(*sbtTableDescriptor, files,
                                                              sbtRecordEngine.get(), aTransaction, false);
        sbtFulltextEngine = TkrBaseFulltextTableEngine::CreateFor(*sbtTableDescriptor, files,
                                                                  sbtIndicesEngine.get(), aTransaction);
    }
}

void TkrServerBaseTable::sbtCreateChildTables(TkrBaseTransaction* aTransaction) {
    TkrTablesDescriptor& tables = sbtTableDescriptor->TablesDescriptor();
    for (int32_t i = 0; i < tables.TableCount(); ++i) {
        TkrNestedTableDescriptor& descriptor = tables.TableDescriptor(i);
        auto* child = krNewServerObject<TkrServerBaseTable>(this, descriptor.Name(), &descriptor);
        sbtChilds.push_back(child);
        sbtChildNames.AddObject(descriptor.Name(), child);
        child->sbtSetTableDescriptor(&descriptor);
        child->sbtCreateBlockAccess();
        child->sbtCreateSubEngines(aTransaction);
        child->sbtCreateChildTables(aTransaction);
    }
}

void TkrServerBaseTable::sbtFreeEngines() {
    while (!sbtChilds.empty()) {
        TkrServerBaseTable* child = sbtChilds.back();
        sbtChilds.pop_back();
        child->Free();
    }
    sbtChildNames.Clear();
    sbtFulltextEngine.reset();
    sbtBlobEngine.reset();
    sbtRecordEngine.reset();
    sbtAutoIncEngine.reset();
    sbtIndicesEngine.reset();
    sbtBlockAccess.clear();
}

uint32_t TkrServerBaseTable::GetChild(std::u16string_view aPath, TkrServerBaseTable*& aTable) {
    aTable = nullptr;
    if (aPath.empty()) {
        aTable = this;
        return 0;
    }
    const size_t colon = aPath.find(u':');
    const std::u16string_view first = aPath.substr(0, colon);
    const std::u16string_view rest =
        colon == std::u16string_view::npos ? std::u16string_view() : aPath.substr(colon + 1);
    if (first == u".") return GetChild(rest, aTable);
    if (first == u"..") {
        if (sbtParent == nullptr) return NotFound(u" No parent for table \"" + sbtRoot->FullName() + u"\"");
        return sbtParent->GetChild(rest, aTable);
    }
    int index = 0;
    if (!sbtChildNames.Find(first, index))
        return NotFound(u" No child table called \"" + std::u16string(first) + u"\" in table \"" +
                        FullName() + u"\"");
    return sbtChildNames.ObjectAs<TkrServerBaseTable>(index)->GetChild(rest, aTable);
}

TkrLSN TkrServerBaseTable::sbtCurrentLSN(TkrBaseTransaction* aTransaction) {
    TkrInternalReadWritePortal& portal = sbtRoot->srtContentPortal;
    portal.BeginRead();
    try {
        const TkrLSN lsn = sbtRoot->sbtBlockAccess.at(0)->baGetCurrentLSN(aTransaction);
        portal.EndRead();
        return lsn;
    } catch (...) {
        portal.EndRead();
        throw;
    }
}

TkrServerTableStats TkrServerBaseTable::sbtGetStats(TkrBaseTransaction* aTransaction) {
    TkrServerTableStats stats;
    if (!sbtBlockAccess.empty()) {
        auto header = sbtBlockAccess.front()->HeaderAccess(aTransaction, false);
        stats.stsUsedBlocks = header->UsedBlocks();
        stats.stsAvailableBlocks = header->AvailableBlocks();
        std::memcpy(stats.stsHeaderSignature.Chars, header->Header, 4);
    }
    if (TkrBaseFile* file = sbtRoot->MainFile()) {
        stats.stsMainFileName = file->FileName();
        stats.stsMainFileSize = file->FileIsOpen() ? file->FileSize() : 0;
        stats.stsFileVersion = file->fiKorvidVersion;
    }
    {
        std::lock_guard guard(sbtCursorsPadlock);
        stats.stsOpenCursors = static_cast<int32_t>(sbtCursors.size());
        std::vector<TkrAbstractDatabase*> databases;
        std::vector<TkrAbstractSession*> sessions;
        for (TkrSqlAbstractCursor* cursor : sbtCursors) {
            TkrAbstractDatabase* database = cursor->Database();
            if (database == nullptr ||
                std::find(databases.begin(), databases.end(), database) != databases.end())
                continue;
            databases.push_back(database);
            if (std::find(sessions.begin(), sessions.end(), database->Session()) == sessions.end())
                sessions.push_back(database->Session());
        }
        stats.stsOpenByDatabases = static_cast<int32_t>(databases.size());
        stats.stsOpenBySessions = static_cast<int32_t>(sessions.size());
    }
    if (TkrBaseStreamEngine* streams = sbtRoot->StreamEngine()) {
        uint32_t count = 0;
        if (streams->GetNamedStreamCount(aTransaction, count) == 0)
            stats.stsNamedStreamCount = static_cast<int32_t>(count) + (sbtRoot->DictionaryUnstored() ? 1 : 0);
    }
    return stats;
}

void TkrServerBaseTable::sbtRollback(TkrBaseTransaction* aTransaction) {
    if (sbtBlobEngine) sbtBlobEngine->Rollback(aTransaction);
    if (sbtRecordEngine) sbtRecordEngine->Rollback(aTransaction);
    if (sbtFulltextEngine) sbtFulltextEngine->Rollback(aTransaction);
    for (TkrServerBaseTable* child : sbtChilds) child->sbtRollback(aTransaction);
}

void TkrServerBaseTable::sbtEndTransaction(TkrBaseTransaction* aTransaction) {
    sbtLocks->EndTransaction(aTransaction);
    for (TkrServerBaseTable* child : sbtChilds) child->sbtEndTransaction(aTransaction);
}

void TkrServerBaseTable::sbtInitRecRev(uint8_t* aRecord) {
    if (sbtRecRevField < 0 || aRecord == nullptr) return;
    if (sbtFieldsDescriptor->GetFieldByIndexAsVariant(aRecord, sbtRecRevField).IsNull())
        sbtFieldsDescriptor->SetFieldByIndexAsVariant(aRecord, sbtRecRevField, os::Variant(int32_t{0}));
}

uint32_t TkrServerBaseTable::sbtCheckRecRev(const uint8_t* aStored, uint8_t* aNew) {
    if (sbtRecRevField < 0 || aStored == nullptr || aNew == nullptr) return 0;
    auto value = [&](const uint8_t* aRecord) -> int64_t {
        const os::Variant v = sbtFieldsDescriptor->GetFieldByIndexAsVariant(aRecord, sbtRecRevField);
        return v.IsNull() ? 0 : v.AsInt64();
    };
    const int64_t stored = value(aStored);
    if (stored != value(aNew)) return DBIERR_OPTRECLOCKFAILED;
    sbtFieldsDescriptor->SetFieldByIndexAsVariant(aNew, sbtRecRevField,
                                                  os::Variant(static_cast<int32_t>(stored + 1)));
    return 0;
}

void TkrServerBaseTable::sbtAddCursor(TkrSqlAbstractCursor* aCursor) { sbtCursors.push_back(aCursor); }

void TkrServerBaseTable::sbtRemoveCursor(TkrSqlAbstractCursor* aCursor) { std::erase(sbtCursors, aCursor); }

bool TkrServerBaseTable::sbtRequestCloseCursors(bool aIgnoreKeepInMemory, bool aRequestClose,
                                                int32_t aExpected) {
    std::unique_lock guard(sbtCursorsPadlock);
    while (!sbtCursors.empty()) {
        if (!aRequestClose) return false;
        TkrSqlAbstractCursor* first = sbtCursors.front();
        Ref<IkrRequestCloseHandler> handler = first->sbcGetOnRequestClose();
        if (handler) handler->RequestClose(first);
        if (!sbtCursors.empty() && sbtCursors.front() == first) return false;
        guard.unlock();
        guard.lock();
    }
    guard.unlock();
    for (TkrServerBaseTable* child : sbtChilds) {
        if (!child->sbtRequestCloseCursors(aIgnoreKeepInMemory, aRequestClose, aExpected)) return false;
    }
    return true;
}

// --- root table ---

TkrServerRootTable::TkrServerRootTable(TkrServerFolder* aFolder, std::u16string_view aName,
                                       TkrOpenMode aOpenMode, TkrShareMode aShareMode,
                                       TkrTableScope aTableScope, bool aSequentialIndex)
    : TkrServerBaseTable(aFolder, u"", nullptr),
      srtFolder(aFolder),
      srtTableScope(aTableScope),
      srtName(aName),
      srtOpenMode(aOpenMode),
      srtShareMode(aShareMode),
      srtDictionary(aSequentialIndex
                        ? std::make_unique<TkrServerDataDict>()
                        : std::make_unique<TkrServerDataDict>(TkrDataDictionary::WithoutIndices{})) {
    krRegisterStorageSubEngines();
    sbtRoot = this;
    if (srtName.empty()) {
        srtName = UnnamedTableName(reinterpret_cast<uintptr_t>(this), gUnnamedTableCounter.fetch_add(1) + 1);
    }
    sbtNameInScope = srtName;
    sbtTableDescriptor = srtDictionary.get();
    sbtFieldsDescriptor = &srtDictionary->FieldsDescriptor();
    srtAddToFolder();
}

void TkrServerRootTable::BeforeDestruction() {
    srtRemoveFromFolder();
    srtRemoveFromInactiveList();
    TkrServerBaseTable::BeforeDestruction();
}

TkrServerRootTable::~TkrServerRootTable() { srtCloseFiles(); }

TkrServerEngine* TkrServerRootTable::Engine() const noexcept { return srtFolder->ServerEngine(); }

TkrBaseServerEngine* TkrServerRootTable::asoGetServerEngine() { return srtFolder->ServerEngine(); }

os::HRESULT TkrServerRootTable::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                  IInterface* aOuter, const os::Guid& aIID,
                                                  Ref<IInterface>& aInterface) {
    std::u16string_view head, rest;
    krSplitInstanceName(aName, head, rest);
    if (!os::CaseFoldEquals(head, u"<Folder>"))
        return TkrServerBaseTable::CreateInstanceFor(aName, aClassID, aOuter, aIID, aInterface);
    aInterface = nullptr;
    return srtFolder->CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
}

void TkrServerRootTable::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrServerBaseTable::GetExceptionData(aContainer, aFlag);
    // The folder's summary: its verbose form would list this table again.
    srtFolder->GetExceptionData(*aContainer.AddContainer(u"Folder"), false);
    aContainer.AddValue(u"ForServer", srtForServer);
    aContainer.AddValue(u"TableScope", krTableScopeName(srtTableScope));
    aContainer.AddValue(u"OpenMode", krOpenModeName(srtOpenMode));
    aContainer.AddValue(u"ShareMode", krShareModeName(srtShareMode));
}

std::u16string TkrServerRootTable::ExtractPassword() {
    TkrBaseFile* file = MainFile();
    return file != nullptr && file->fiEncryptionEngine ? file->fiEncryptionEngine->ExtractPassword()
                                                       : std::u16string();
}

uint32_t TkrServerRootTable::srtAuthenticatePasswords(TkrPasswords aPasswords) {
    TkrBaseFile* file = MainFile();
    return file != nullptr && file->fiEncryptionEngine
               ? file->fiEncryptionEngine->AuthenticatePassword(aPasswords)
               : 0;
}

uint32_t TkrServerRootTable::srtChangePassword(TkrBaseTransaction* aTransaction,
                                               std::u16string_view aNewPassword) {
    for (const auto& access : sbtBlockAccess) {
        try {
            access->ChangePassword(aTransaction, aNewPassword);
        } catch (...) {
            return asoConvertException(std::current_exception());
        }
    }
    return 0;
}

void TkrServerRootTable::srtSyncMaxID() {
    for (const auto& file : srtFiles) {
        if (file) file->fiMaxID = srtDictionary->CurrentID();
    }
}

void TkrServerRootTable::srtSetName(std::u16string_view aName, bool aInFolder) {
    std::lock_guard guard(srtFolder->TablesPadlock());
    srtDictionaryChanging();
    if (aInFolder) srtRemoveFromFolder();
    srtName = aName;
    sbtNameInScope = aName;
    const bool readOnly = srtDictionary->ReadOnly();
    srtDictionary->ForceOffReadOnly();
    srtDictionary->SetBaseName(aName);
    if (readOnly) srtDictionary->ForceOnReadOnly();
    if (aInFolder) srtAddToFolder();
}

void TkrServerRootTable::srtAddToFolder() {
    std::lock_guard guard(srtFolder->TablesPadlock());
    srtFolder->sfTables.AddObject(srtName, this);
    if (srtTableScope != tsPersistent) srtFolder->sfInMemoryCount.fetch_add(1);
}

void TkrServerRootTable::srtRemoveFromFolder() {
    std::lock_guard guard(srtFolder->TablesPadlock());
    const int index = srtFolder->sfTables.IndexOfObject(this);
    if (index < 0) return;
    srtFolder->sfTables.Delete(index);
    if (srtTableScope != tsPersistent) srtFolder->sfInMemoryCount.fetch_sub(1);
}

// --- files ---

std::unique_ptr<TkrBaseFile> TkrServerRootTable::srtAllocFile(std::u16string_view aExtension,
                                                              TkrFileAttributes aAttributes,
                                                              std::u16string_view aLogFile) {
    auto file =
        TkrBaseFile::Alloc(true, srtFolder->sfTableFile(srtName, aExtension), Engine()->BufferManager());
    file->fiSnapshotBlockCount = &srtSnapshotBlockCount;
    file->fiAttributes = aAttributes;
    file->fiForServer = srtForServer;
    file->fiLogTable = srtName;
    file->fiLogFile = aLogFile;
    return file;
}

void TkrServerRootTable::srtUnlinkFile(TkrBaseFile* aFile) noexcept {
    if (aFile == nullptr) return;
    try {
        Engine()->BufferManager()->RemoveFile(aFile);
    } catch (...) {
    }
    try {
        if (aFile->FileIsOpen()) aFile->CloseFile();
    } catch (...) {
    }
}

uint32_t TkrServerRootTable::srtCloseFiles() {
    srtStreamEngine.reset();
    sbtFreeEngines();
    for (auto it = srtFiles.rbegin(); it != srtFiles.rend(); ++it) {
        srtUnlinkFile(it->get());
        it->reset();
    }
    srtFiles.clear();
    return 0;
}

void TkrServerRootTable::srtDeleteFiles() {
    const int32_t count = srtDictionary->FilesDescriptor().FileCount();
    for (int32_t i = 0; i < std::max(count, 1); ++i) {
        const std::u16string ext =
            i == 0 ? std::u16string() : srtDictionary->FilesDescriptor().FileDescriptor(i).Extension();
        std::error_code ignored;
        std::filesystem::remove(srtFolder->sfTableFile(srtName, ext), ignored);
    }
}

void TkrServerRootTable::srtOpenFile(TkrBaseFile& aFile, TkrPasswords aPasswords, bool& aReadOnly) {
    TkrReleaseMethod release;
    void* header = nullptr;
    bool readOnly = false;
    const uint32_t result =
        Engine()->BufferManager()->AddFile(&aFile, nullptr, aPasswords, false, release, header, readOnly);
    if (header != nullptr) release(header);
    krCheck(result);
    aReadOnly = readOnly;
}

uint32_t TkrServerRootTable::srtOpen(TkrBaseTransaction* aTransaction, TkrPasswords aPasswords,
                                     bool aForServer, TkrFileAttributes aAttributes, bool& aIsReadOnly) {
    aIsReadOnly = false;
    srtFileIsLink = false;
    srtCloseFiles();
    uint32_t result = 0;
    try {
        srtForServer = aForServer;
        srtFiles.push_back(srtAllocFile({}, aAttributes, {}));
        TkrBaseFile& main = *srtFiles.front();
        const std::u16string upper = os::ToUpper(srtName);
        const bool systemTable = upper.find(u"$SERVER$WEBAPPLICATIONS") != std::u16string::npos ||
                                 upper.find(u"$SERVER$USERS") != std::u16string::npos;
        // Table names compare without regard to case: the open takes the file's own spelling.
        main.OpenFile(srtOpenMode, systemTable ? smShared : srtShareMode, aForServer, false);
        if (main.fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;
        if (main.fiIsLink) srtFileIsLink = true;
        const TkrNotifyArg fileArg[] = {static_cast<void*>(&main)};
        NotifyExtenders(eaOpenFile, false, fileArg);
        const std::u16string actualName = os::Utf8ToUtf16(main.fiName.stem().string());
        if (actualName != srtName && os::CaseFoldCompare(actualName, srtName) == 0) {
            std::lock_guard guard(srtFolder->TablesPadlock());
            srtRemoveFromFolder();
            srtName = actualName;
            sbtNameInScope = actualName;
            srtAddToFolder();
        }
        bool readOnly = false;
        srtOpenFile(main, aPasswords, readOnly);
        sbtBlockAccess.push_back(std::make_unique<TkrBlockAccess>(&main, nullptr, srtName, 0));
        srtStreamEngine = TkrBaseStreamEngine::CreateEngine(nullptr, sbtBlockAccess.front().get(), nullptr);
        srtDictionary->ForceOffReadOnly();
        srtDictionary->ReadFromFile(*srtStreamEngine, aTransaction);
        // From here on the engine's blocks carry the stream descriptor's ID as their owner.
        srtStreamEngine->Initialize(*srtDictionary);
        const TkrFilesDescriptor& files = srtDictionary->FilesDescriptor();
        main.fiInitialSize = files.FileDescriptor(0).InitialSize();
        main.fiGrowSize = files.FileDescriptor(0).GrowSize();
        main.fiMaxID = srtDictionary->CurrentID();
        for (int32_t i = 1; i < files.FileCount(); ++i) {
            const std::u16string& ext = files.FileDescriptor(i).Extension();
            srtFiles.push_back(srtAllocFile(ext, aAttributes, ext));
            TkrBaseFile& file = *srtFiles.back();
            file.OpenFile(main.fiOpenMode, main.fiShareMode, main.fiWriteThru, false);
            if (file.fiIsLink) srtFileIsLink = true;
            const TkrNotifyArg arg[] = {static_cast<void*>(&file)};
            NotifyExtenders(eaOpenFile, false, arg);
            bool fileReadOnly = false;
            srtOpenFile(file, aPasswords, fileReadOnly);
            if (fileReadOnly != readOnly) Assertion(__LINE__);
            file.fiMaxID = srtDictionary->CurrentID();
        }
        aIsReadOnly = readOnly || srtOpenMode == omReadOnly;
        if (aIsReadOnly) srtOpenMode = omReadOnly;
        sbtCreateBlockAccess();
        sbtSetTableDescriptor(srtDictionary.get());
        sbtCreateSubEngines(nullptr);
        sbtCreateChildTables(nullptr);
        NotifyExtenders(eaOpenFiles, false);
        // Open and unused: idle from now on until a cursor comes.
        if (srtTableScope == tsPersistent && srtCursorCount == 0) srtAddToInactiveList();
    } catch (...) {
        result = asoConvertException(std::current_exception());
    }
    if (result == DBIERR_FILENOACCESS)
        result = NotFound(u" Error opening files for root table \"" + FullName() + u"\"");
    if (result != 0) srtCloseFiles();
    return result;
}

void TkrServerRootTable::srtBuildFile(int32_t aIndex, TkrBaseTransaction* aTransaction,
                                      TkrPasswords aPasswords, TkrFileAttributes aAttributes,
                                      TkrBaseTempStorage* aTempStore) {
    const TkrFileDescriptor& descriptor = srtDictionary->FilesDescriptor().FileDescriptor(aIndex);
    if (aIndex > 0) {
        srtFiles[static_cast<size_t>(aIndex)] =
            srtAllocFile(descriptor.Extension(), aAttributes, descriptor.Extension());
        TkrBaseFile& main = *srtFiles.front();
        TkrBaseFile& file = *srtFiles[static_cast<size_t>(aIndex)];
        file.fiEncryptionEngineName = main.fiEncryptionEngineName;
        file.fiStreamEngineName = main.fiStreamEngineName;
        file.fiTempStore = aTempStore;
        file.fiMaxID = main.fiMaxID;
    }
    TkrBaseFile& file = *srtFiles[static_cast<size_t>(aIndex)];
    file.fiInitialSize = descriptor.InitialSize();
    file.fiGrowSize = descriptor.GrowSize();
    file.OpenFile(srtOpenMode, srtShareMode, true, true);
    if (file.fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;
    file.fiBlockSize = descriptor.BlockSize();
    file.fiKorvidVersion = krNewTableFileVersion;
    uint32_t result = 0;
    try {
        TkrBlockSignature signature{};
        std::memcpy(signature.Chars, srtDictionary->HeaderSignature().data(), 4);
        result = file.AddHeader(aTransaction, aPasswords, signature);
    } catch (...) {
        srtUnlinkFile(&file);
        if (aIndex > 0) srtFiles[static_cast<size_t>(aIndex)].reset();
        throw;
    }
    if (result != 0) {
        srtUnlinkFile(&file);
        if (aIndex > 0) srtFiles[static_cast<size_t>(aIndex)].reset();
        krRaiseError(result);
    }
}

uint32_t TkrServerRootTable::srtBuild(TkrBaseTransaction* aTransaction, TkrPasswords aPasswords,
                                      bool aForServer,
                                      const std::function<void(TkrDataDictionary&)>& aDescribe,
                                      TkrFileAttributes aAttributes, TkrBaseTempStorage* aTempStore,
                                      std::u16string_view aTableName) {
    srtCloseFiles();
    uint32_t result = 0;
    bool created = false;
    try {
        srtForServer = aForServer;
        srtDictionary->ForceOffReadOnly();
        aDescribe(*srtDictionary);
        srtDictionary->SetBaseName(srtName);
        const bool anyPassword = std::any_of(aPasswords.begin(), aPasswords.end(),
                                             [](const std::u16string& p) { return !p.empty(); });
        if (anyPassword && srtDictionary->EncryptionEngine().empty()) {
            for (std::u16string_view name : krTableEncryptionPreference) {
                if (TkrBaseEncryptionEngine::HasEngine(name, aForServer)) {
                    srtDictionary->SetEncryptionEngine(name);
                    break;
                }
            }
        }
        srtDictionary->CheckValid(true);
        const TkrFilesDescriptor& files = srtDictionary->FilesDescriptor();
        srtFiles.resize(static_cast<size_t>(files.FileCount()));
        srtFiles[0] = srtAllocFile({}, aAttributes, {});
        TkrBaseFile& main = *srtFiles.front();
        main.fiEncryptionEngineName = srtDictionary->EncryptionEngine();
        main.fiStreamEngineName = srtDictionary->StreamDescriptor() != nullptr
                                      ? srtDictionary->StreamDescriptor()->EngineName()
                                      : std::u16string(u"kr1xDefault");
        main.fiTempStore = aTempStore;
        main.fiMaxID = srtDictionary->CurrentID();
        created = true;
        for (int32_t i = 0; i < files.FileCount(); ++i)
            srtBuildFile(i, aTransaction, aPasswords, aAttributes, aTempStore);
        sbtCreateBlockAccess();
        srtStreamEngine =
            TkrBaseStreamEngine::CreateEngine(*srtDictionary, sbtBlockAccess.front().get(), aTransaction);
        // Checked for the build above; the files and engines made since have only read it.
        if (srtTableScope == tsTempUnnamed) {
            // Most result tables never show their streams: the bytes wait for srtStoreDictionary.
            srtUnstoredDictionary.Clear();
            srtUnstoredDictionaryMade = false;
            srtDictionary->SetBaseName(srtStreamEngine->bseDataFile->BaseName());
            srtDictionary->ForceOnReadOnly();
            srtDictionaryUnstored = true;
            srtDictionaryStoredIn = nullptr;
        } else {
            srtDictionary->WriteToFile(*srtStreamEngine, aTransaction, krNewTableDictionaryVersion, true);
        }
        sbtSetTableDescriptor(srtDictionary.get());
        sbtCreateSubEngines(aTransaction);
        sbtCreateChildTables(aTransaction);
        if (!aTableName.empty()) {
            os::BytesStream stream;
            {
                TkrWriter writer(stream);
                writer.WriteString(aTableName);
                writer.FlushBuffer();
            }
            stream.SetPosition(0);
            krCheck(srtStreamEngine->WriteNamedStream(aTransaction, krTableNameStream, stream));
        }
    } catch (...) {
        result = asoConvertException(std::current_exception());
    }
    if (result != 0) {
        srtCloseFiles();
        if (created && srtTableScope == tsPersistent) srtDeleteFiles();
    }
    return result;
}

void TkrServerRootTable::srtDictionaryChanging() {
    if (!srtDictionaryUnstored || srtUnstoredDictionaryMade) return;
    srtDictionary->WriteToStream(srtUnstoredDictionary, krNewTableDictionaryVersion);
    srtUnstoredDictionaryMade = true;
}

void TkrServerRootTable::srtStoreDictionary(TkrBaseTransaction* aTransaction) {
    if (!srtDictionaryUnstored) return;
    if (srtStreamEngine == nullptr) Assertion(__LINE__);
    srtDictionaryChanging();
    const auto write = [&](TkrBaseTransaction* aInto) {
        srtUnstoredDictionary.SetPosition(0);
        krCheck(srtStreamEngine->WriteNamedStream(aInto, krDictionaryStreamName, srtUnstoredDictionary));
    };
    auto* transaction = dynamic_cast<TkrServerTransaction*>(aTransaction);
    if (transaction != nullptr && transaction->CurrentLevel() != nullptr) {
        write(transaction);
        srtDictionaryStoredIn = transaction;
        srtDictionaryStoredLevel = transaction->CurrentLevel()->Level();
        transaction->stTablesHearLevels = true;
    } else {
        // As the build stored it: in a transaction of its own, committed at once.
        TkrServerTransaction own(Engine()->BufferManager(), nullptr, false, false, true);
        try {
            write(&own);
            own.Commit();
        } catch (...) {
            while (!own.Finished()) own.Rollback();
            throw;
        }
        srtDictionaryStoredIn = nullptr;
    }
    srtDictionaryUnstored = false;
}

void TkrServerRootTable::srtLevelEnded(const TkrBaseTransaction* aTransaction, int32_t aLevel,
                                       bool aCommitted) noexcept {
    if (srtDictionaryUnstored || srtDictionaryStoredIn != aTransaction || aLevel > srtDictionaryStoredLevel)
        return;
    if (!aCommitted) {
        // The write went with the level: the file is without the dictionary again.
        srtDictionaryUnstored = true;
        srtDictionaryStoredIn = nullptr;
    } else if (aLevel == srtDictionaryStoredLevel) {
        // Level 0 is the outermost: its commit makes the write the file's for good.
        srtDictionaryStoredLevel = aLevel - 1;
        if (srtDictionaryStoredLevel < 0) srtDictionaryStoredIn = nullptr;
    }
}

// --- inactivity ---

void TkrServerRootTable::srtCursorOpened() {
    if (srtCursorCount == 0) srtRemoveFromInactiveList();
    ++srtCursorCount;
}

void TkrServerRootTable::srtCursorClosed() {
    if (--srtCursorCount == 0 && srtTableScope == tsPersistent) srtAddToInactiveList();
}

void TkrServerRootTable::srtAddToInactiveList() {
    TkrServerEngine* engine = Engine();
    std::lock_guard guard(engine->seInactiveTablesPadlock);
    if (srtInServerEngineInactiveTables || Destroying()) return;
    srtInactiveSince = os::Now();
    srtServerEngineInactiveTablesPrev = engine->seInactiveTablesTail;
    srtServerEngineInactiveTablesNext = nullptr;
    if (engine->seInactiveTablesTail != nullptr)
        engine->seInactiveTablesTail->srtServerEngineInactiveTablesNext = this;
    else
        engine->seInactiveTablesHead = this;
    engine->seInactiveTablesTail = this;
    ++engine->seInactiveTablesCount;
    srtInServerEngineInactiveTables = true;
}

void TkrServerRootTable::srtRemoveFromInactiveList() {
    TkrServerEngine* engine = Engine();
    std::lock_guard guard(engine->seInactiveTablesPadlock);
    if (!srtInServerEngineInactiveTables) return;
    if (srtServerEngineInactiveTablesPrev != nullptr)
        srtServerEngineInactiveTablesPrev->srtServerEngineInactiveTablesNext =
            srtServerEngineInactiveTablesNext;
    else
        engine->seInactiveTablesHead = srtServerEngineInactiveTablesNext;
    if (srtServerEngineInactiveTablesNext != nullptr)
        srtServerEngineInactiveTablesNext->srtServerEngineInactiveTablesPrev =
            srtServerEngineInactiveTablesPrev;
    else
        engine->seInactiveTablesTail = srtServerEngineInactiveTablesPrev;
    srtServerEngineInactiveTablesPrev = srtServerEngineInactiveTablesNext = nullptr;
    --engine->seInactiveTablesCount;
    srtInServerEngineInactiveTables = false;
}

bool TkrServerRootTable::srtHasLinks() const noexcept {
    return srtTransLinksPendingUpgrade != nullptr || srtTransLinksPendingHead != nullptr ||
           srtTransLinksGrantedHead != nullptr || srtTransLinksSnapshotGrantedHead != nullptr;
}

bool TkrServerRootTable::srtIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose, int32_t aExpected) {
    auto candidate = [&] {
        std::lock_guard guard(srtTransLinksPadlock);
        return !srtHasLinks() && srtSnapshotBlockCount <= 0 && sbtLockIsInactive.load() == aExpected &&
               (aIgnoreKeepInMemory || srtTableScope == tsPersistent || srtTableScope == tsTempUnnamed);
    };
    if (srtTableScope == tsTempUnnamed && srtCursorCount == 0 && sbtLockIsInactive.load() == aExpected) {
        std::lock_guard guard(srtTransLinksPadlock);
        if (srtTransLinksPendingUpgrade != nullptr || srtTransLinksPendingHead != nullptr ||
            srtTransLinksSnapshotGrantedHead != nullptr || srtSnapshotBlockCount > 0)
            Assertion(__LINE__);
        while (srtTransLinksGrantedHead != nullptr) srtTransLinksGrantedHead->Destroy();
    }
    if (!candidate()) return false;
    if (!sbtRequestCloseCursors(aIgnoreKeepInMemory, aRequestClose, aExpected)) return false;
    if (!candidate()) Assertion(__LINE__);
    if (!srtCommitPadlock.TryLock()) return false;
    // A flush that runs outside the padlock began inside it: none begins while the padlock is held.
    const bool flushing = srtFlushes.load() != 0;
    srtCommitPadlock.Unlock();
    return !flushing;
}

bool TkrServerRootTable::srtIsUnused(bool aIgnoreKeepInMemory, bool aRequestClose) {
    sbtLockIsInactive.fetch_add(1);
    bool inactive = false;
    try {
        inactive = srtIsInactive(aIgnoreKeepInMemory, aRequestClose, 1);
    } catch (...) {
        sbtLockIsInactive.fetch_sub(1);
        throw;
    }
    return sbtLockIsInactive.fetch_sub(1) == 1 && inactive;
}

// --- commit bracket ---

void TkrServerRootTable::srtBeginCommit() {
    srtCommitPadlock.Lock();
    srtContentPortal.BeginWrite();
}

void TkrServerRootTable::srtEndCommit(TkrBaseTransaction* aTransaction) {
    sbtEndTransaction(aTransaction);
    srtContentPortal.EndWrite();
}

void TkrServerRootTable::srtCommitDone() { srtCommitPadlock.Unlock(); }

void TkrServerRootTable::srtFlushBegins() {
    srtFlushes.fetch_add(1);
    srtCommitPadlock.Unlock();
}

void TkrServerRootTable::srtFlushDone() noexcept { srtFlushes.fetch_sub(1); }

// --- transaction links ---

int32_t TkrServerRootTable::srtCheckLinkConflict(TkrServerTransactionLevelTableLink* aLink) {
    aLink->ttlConflict = nullptr;
    aLink->ttlSameSession = false;
    if (srtTransLinksGrantedHead == nullptr) return 0;
    if (aLink->ttlExclusive) {
        if (srtTransLinksGrantedHead == aLink->ttlConvertFrom &&
            srtTransLinksGrantedTail == aLink->ttlConvertFrom)
            return 0;
        TkrObject* session = aLink->Transaction()->OwningSession();
        TkrServerTransactionLevelTableLink* reason = nullptr;
        for (auto* granted = srtTransLinksGrantedHead; granted != nullptr; granted = granted->ttlTableNext) {
            if (granted == aLink->ttlConvertFrom) continue;
            if (session != nullptr && granted->Transaction()->OwningSession() == session) {
                aLink->ttlConflict = granted;
                aLink->ttlSameSession = true;
                aLink->ttlRecordReason(granted, true);
                return 2;
            }
            reason = granted;
        }
        if (session == nullptr && reason == nullptr) return 1;
        aLink->ttlConflict = reason;
        aLink->ttlRecordReason(reason, false);
        return 1;
    }
    if (srtTransLinksGrantedHead->ttlExclusive) {
        aLink->ttlConflict = srtTransLinksGrantedHead;
        aLink->ttlRecordReason(srtTransLinksGrantedHead, false);
        return 1;
    }
    return 0;
}

int32_t TkrServerRootTable::srtCheckNewLinkConflict(TkrServerTransactionLevelTableLink* aLink) {
    const int32_t answer = srtCheckLinkConflict(aLink);
    if (answer != 0) return answer;
    // A new request queues behind the requests already waiting, a waiting upgrade first: readers that
    // keep coming would otherwise pass a writer until its deadline.
    TkrServerTransactionLevelTableLink* ahead =
        srtTransLinksPendingUpgrade != nullptr ? srtTransLinksPendingUpgrade : srtTransLinksPendingHead;
    if (ahead == nullptr) return 0;
    aLink->ttlConflict = ahead;
    aLink->ttlRecordReason(ahead, false);
    return 1;
}

bool TkrServerRootTable::srtTryLink(TkrServerTransactionLevelTableLink* aLink) {
    switch (srtCheckLinkConflict(aLink)) {
        case 0:
            srtGrantLink(aLink);
            return true;
        case 2:
            srtFailLink(aLink);
            return true;
        default:
            return false;
    }
}

void TkrServerRootTable::srtGrantLink(TkrServerTransactionLevelTableLink* aLink) {
    aLink->ttlRemoveFromTable();
    if (aLink->ttlState == ttlsPendingUpgrade) {
        aLink->ttlState = ttlsGranted;
        aLink->ttlCompleteConversion();
    } else {
        aLink->ttlState = ttlsGranted;
        aLink->ttlAddToTable();
    }
    srtQueueSignal(aLink);
}

void TkrServerRootTable::srtFailLink(TkrServerTransactionLevelTableLink* aLink) {
    aLink->ttlRemoveFromTable();
    aLink->ttlState = ttlsFailed;
    srtQueueSignal(aLink);
}

void TkrServerRootTable::srtQueueSignal(TkrServerTransactionLevelTableLink* aLink) noexcept {
    // Only a link whose owner waits (or is about to) has an event; the signal goes out once the padlock is
    // free, and the owner takes it before the link is given up.
    if (!aLink->ttlEvent) return;
    aLink->ttlSignalState = ttlssQueued;
    aLink->ttlSignalNext = srtSignalsOwed;
    srtSignalsOwed = aLink;
    srtAnySignalOwed.store(true, std::memory_order_relaxed);
}

bool TkrServerRootTable::srtWithdrawSignal(TkrServerTransactionLevelTableLink* aLink) noexcept {
    if (aLink->ttlSignalState != ttlssQueued) return false;
    for (TkrServerTransactionLevelTableLink** at = &srtSignalsOwed; *at != nullptr;
         at = &(*at)->ttlSignalNext)
        if (*at == aLink) {
            *at = aLink->ttlSignalNext;
            break;
        }
    aLink->ttlSignalNext = nullptr;
    aLink->ttlSignalState = ttlssNone;
    return true;
}

void TkrServerRootTable::srtSignalDecided() noexcept {
    // The thread that queued signals sees its own flag; others' signals are theirs to send.
    if (!srtAnySignalOwed.load(std::memory_order_relaxed)) return;
    TkrServerTransactionLevelTableLink* owed = nullptr;
    {
        std::lock_guard guard(srtTransLinksPadlock);
        owed = std::exchange(srtSignalsOwed, nullptr);
        srtAnySignalOwed.store(false, std::memory_order_relaxed);
        for (TkrServerTransactionLevelTableLink* link = owed; link != nullptr; link = link->ttlSignalNext)
            link->ttlSignalState = ttlssSending;
    }
    while (owed != nullptr) {
        // The owner may give the link up as soon as it has the signal: nothing of it is read after.
        TkrServerTransactionLevelTableLink* next = owed->ttlSignalNext;
        TkrEvent* event = owed->ttlEvent.get();
        event->SignalEvent();
        owed = next;
    }
}

void TkrServerRootTable::srtProcessPendingLinks() {
    if (srtTransLinksPendingUpgrade != nullptr) {
        srtTryLink(srtTransLinksPendingUpgrade);
        return;
    }
    while (srtTransLinksPendingHead != nullptr && srtTryLink(srtTransLinksPendingHead)) {
    }
}

}  // namespace kr
