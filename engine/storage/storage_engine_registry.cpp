/*
 * Keeps the registries that map names to storage sub-engine classes, builds engines from them and
 * checks a data dictionary's engine names against them. Stream and auto-increment engines are
 * looked up in sorted lists of TkrSubEngineClass constants and built through the class's Create
 * pointer. Referential-integrity and full-text engines are found by a class name derived from
 * another class's name, default-constructed and then given their context by Initialize. The
 * sub-engine lookups and CheckValidAll run krRegisterStorageSubEngines first, so the lists are
 * filled before they are searched. The registries and the checker list are shared by the whole
 * process, and each of the sorted lists and the checker list has its own mutex.
 */
#include "engine/storage/storage_engine_registry.h"

#include <algorithm>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "platform/format.h"
#include "platform/string_list.h"

namespace kr {

namespace {

constexpr char16_t kUnit[] = u"krseSubEngines";

// The one ordering used for both inserting and searching. The binary searches are correct only
// while every entry was placed by this same comparison.
bool NameLess(const std::u16string& a, std::u16string_view b) noexcept {
    return krCompareAsciiNames(a, b) < 0;
}

// The kind bases in registration order.
struct KindCheckers {
    // Guards Kinds, which holds plain pointers: a kind's class constant has to stay alive until it
    // is removed from the list.
    std::mutex Lock;
    std::vector<const TkrSubEngineClass*> Kinds;
    static KindCheckers& Instance() {
        // A function-local static is constructed on first use, so a kind can be added during
        // static initialization regardless of the order in which source files are initialized.
        static KindCheckers checkers;
        return checkers;
    }
};

// Runs every kind on this table before descending, so a fault in an outer table is reported ahead
// of one in its nested tables. Checks report by throwing, which ends the whole walk at the first
// failure.
void CheckTables(const std::vector<const TkrSubEngineClass*>& aKinds, TkrBaseTableDescriptor& aTable) {
    for (const TkrSubEngineClass* kind : aKinds)
        if (kind->CheckValidTable != nullptr) kind->CheckValidTable(aTable);
    TkrTablesDescriptor& nested = aTable.TablesDescriptor();
    for (int32_t i = 0; i < nested.TableCount(); ++i) CheckTables(aKinds, nested.TableDescriptor(i));
}

// A negative index means that the table has no custom descriptor of that name. It becomes nullptr,
// which the CreateFor functions turn into "no engine" rather than an error. The result points into
// the table's own descriptors and is not owned by the caller.
TkrDictionaryItem* CustomDescriptorNamed(TkrBaseTableDescriptor& aTable, std::u16string_view aName) {
    TkrCustomDescsDescriptor& customs = aTable.CustomDescsDescriptor();
    const int32_t index = customs.GetCustomDescriptorFromName(aName);
    return index < 0 ? nullptr : &customs.CustomDescriptor(index);
}

}  // namespace

std::u16string krReplaceIgnoringCase(std::u16string_view aText, std::u16string_view aFrom,
                                     std::u16string_view aTo) {
    std::u16string result;
    size_t at = 0;
    while (at < aText.size()) {
        // The length test comes first so that substr yields a full-length candidate. With
        // "TkrFooDescriptor", "Descriptor" and "Engine", positions 0 to 5 are copied, 6 + 10 <= 16
        // allows the comparison at 6, and the result is "TkrFooEngine".
        if (at + aFrom.size() <= aText.size() && krSameAsciiNames(aText.substr(at, aFrom.size()), aFrom)) {
            result += aTo;
            // Skips the matched source text. The inserted text is never scanned again, so a
            // replacement that contains the searched text is not expanded a second time.
            at += aFrom.size();
        } else {
            result += aText[at++];
        }
    }
    return result;
}

// ---- registries ----

void TkrSubEngineRegistry::Register(std::u16string_view aName, const TkrSubEngineClass& aClass) {
    std::lock_guard guard(fLock);
    // The list is created by the first registration and freed with the last removal, which is what
    // Exists reports.
    if (!fEntries)
        fEntries = std::make_unique<std::vector<std::pair<std::u16string, const TkrSubEngineClass*>>>();
    auto& entries = *fEntries;
    // Finds the first entry not ordered before aName. That is both the only place a duplicate can
    // be and the insertion point that keeps the list sorted: with "alpha" and "gamma" present,
    // "beta" goes in at index 1.
    const auto it = std::lower_bound(
        entries.begin(), entries.end(), aName,
        [](const auto& aEntry, std::u16string_view aKey) { return NameLess(aEntry.first, aKey); });
    if (it != entries.end() && krSameAsciiNames(it->first, aName)) {
        if (entries.empty()) fEntries.reset();
        throw os::EStringListError(u"String list does not allow duplicates");
    }
    // The name is copied, but the class is kept by address, so the class object must outlive its
    // registration.
    entries.insert(it, {std::u16string(aName), &aClass});
}

// Matches by class address, not by name, so a class registered under several names loses all of
// them in one call. A class that was never registered leaves the list unchanged.
void TkrSubEngineRegistry::Unregister(const TkrSubEngineClass& aClass) noexcept {
    std::lock_guard guard(fLock);
    if (!fEntries) return;
    std::erase_if(*fEntries, [&aClass](const auto& aEntry) { return aEntry.second == &aClass; });
    if (fEntries->empty()) fEntries.reset();
}

const TkrSubEngineClass* TkrSubEngineRegistry::Find(std::u16string_view aName) const {
    std::lock_guard guard(fLock);
    if (!fEntries) return nullptr;
    const auto it = std::lower_bound(
        fEntries->begin(), fEntries->end(), aName,
        [](const auto& aEntry, std::u16string_view aKey) { return NameLess(aEntry.first, aKey); });
    // lower_bound may stop at a larger name or at the end, so equality is tested before the class
    // is returned. The pointer stays usable after the lock is released because the registry does
    // not own the classes.
    return it != fEntries->end() && krSameAsciiNames(it->first, aName) ? it->second : nullptr;
}

// Returns copies made under the lock, so the caller can walk them while other threads register or
// unregister classes.
std::vector<std::u16string> TkrSubEngineRegistry::Names() const {
    std::lock_guard guard(fLock);
    std::vector<std::u16string> names;
    if (fEntries)
        for (const auto& entry : *fEntries) names.push_back(entry.first);
    return names;
}

bool TkrSubEngineRegistry::Exists() const {
    std::lock_guard guard(fLock);
    return fEntries != nullptr;
}

// Walks the parent chain comparing addresses, so a class inherits from itself and each class must
// exist as exactly one constant.
bool TkrSubEngineClass::InheritsFrom(const TkrSubEngineClass& aClass) const noexcept {
    for (const TkrSubEngineClass* c = this; c != nullptr; c = c->Parent)
        if (c == &aClass) return true;
    return false;
}

TkrSubEngineRegistry& TkrSubEngineClass::List() const {
    // TkrBaseSubEngine's own ClassInfo has no GetList, so asking it for a registry ends up here
    // instead of calling through a null pointer.
    if (GetList == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *GetList();
}

void TkrSubEngineClass::Register(std::u16string_view aName) const { List().Register(aName, *this); }

void TkrSubEngineClass::Unregister() const noexcept {
    // Does nothing for a class without a registry, where List would raise the assertion; this
    // function is noexcept.
    if (GetList != nullptr) GetList()->Unregister(*this);
}

const TkrSubEngineClass* TkrSubEngineClass::FindEngineClass(std::u16string_view aName) const {
    // Must precede the lookup, or a name asked for early would be reported as unknown merely
    // because its engine had not been registered yet. No registry lock is held here, so
    // registration can take it.
    krRegisterStorageSubEngines();
    return List().Find(aName);
}

// ---- TkrBaseSubEngine ----

const TkrSubEngineClass TkrBaseSubEngine::ClassInfo{u"TkrBaseSubEngine", nullptr, nullptr, nullptr, nullptr};

void TkrBaseSubEngine::AddKindChecker(const TkrSubEngineClass& aKind) {
    KindCheckers& checkers = KindCheckers::Instance();
    std::lock_guard guard(checkers.Lock);
    // Adding a kind again is harmless: it keeps its first position and its check still runs once
    // per table.
    if (std::find(checkers.Kinds.begin(), checkers.Kinds.end(), &aKind) == checkers.Kinds.end())
        checkers.Kinds.push_back(&aKind);
}

void TkrBaseSubEngine::RemoveKindChecker(const TkrSubEngineClass& aKind) noexcept {
    KindCheckers& checkers = KindCheckers::Instance();
    std::lock_guard guard(checkers.Lock);
    std::erase(checkers.Kinds, &aKind);
}

void TkrBaseSubEngine::CheckValidAll(TkrDataDictionary& aDictionary) {
    krRegisterStorageSubEngines();
    std::vector<const TkrSubEngineClass*> kinds;
    {
        // Copies the list and drops the lock before any check runs. The mutex is not recursive, so
        // a check that added or removed a kind while it was held would deadlock.
        KindCheckers& checkers = KindCheckers::Instance();
        std::lock_guard guard(checkers.Lock);
        kinds = checkers.Kinds;
    }
    CheckTables(kinds, aDictionary);
}

// ---- streams ----

namespace {
TkrSubEngineRegistry gStreamEngines;
TkrSubEngineRegistry gAutoIncEngines;

void CheckStreamTable(TkrBaseTableDescriptor& aTable) {
    // Only the dictionary itself carries a stream descriptor. Nested tables reach this check too
    // and are passed over, and the test is what makes the cast below valid.
    if (aTable.IsOfClass(TkrDataDictionary::ClassInfo))
        TkrBaseStreamEngine::CheckValidFromDescriptor(
            static_cast<TkrDataDictionary&>(aTable).StreamDescriptor());
}

// Unlike streams, every table, nested ones included, can have its own auto-increment descriptor. A
// table without one passes.
void CheckAutoIncTable(TkrBaseTableDescriptor& aTable) {
    TkrBaseAutoIncEngine::CheckValidFromDescriptor(aTable.AutoIncDescriptor());
}
}  // namespace

// The inner braces fill the TkrSubEngineClass part; the last nullptr is Create. The base therefore
// cannot be constructed, and CreateEngine treats a name that leads to it as unknown.
const TkrBaseStreamEngine::Class TkrBaseStreamEngine::ClassInfo{
    {u"TkrBaseStreamEngine", &TkrBaseSubEngine::ClassInfo, &TkrBaseStreamEngine::GetList, &CheckStreamTable,
     nullptr},
    nullptr};

TkrSubEngineRegistry* TkrBaseStreamEngine::GetList() { return &gStreamEngines; }

TkrBaseStreamEngine::TkrBaseStreamEngine(TkrBaseStreamDescriptor* aDescriptor, TkrBlockAccess* aDataFile,
                                         TkrBaseTransaction*)
    : bseDataFile(aDataFile) {
    bseID = aDescriptor != nullptr ? aDescriptor->ID() : 0;
    // Reads through aDataFile unconditionally, so a data file is required even though the
    // descriptor may be null. The transaction is not used here.
    bseTableVersion = aDataFile->_File()->fiKorvidVersion;
}

std::unique_ptr<TkrBaseStreamEngine> TkrBaseStreamEngine::CreateEngine(TkrBaseStreamDescriptor* aDescriptor,
                                                                       TkrBlockAccess* aDataFile,
                                                                       TkrBaseTransaction* aTransaction) {
    const std::u16string& name = aDataFile->_File()->fiStreamEngineName;
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(name);
    // The registry returns the general class type. The cast below to the type with the stream
    // constructor is valid only for descendants of this ClassInfo, so ancestry is checked first.
    if (cls == nullptr || !cls->InheritsFrom(ClassInfo))
        krRaiseUnknownEngine<EkrStreamEngineException>(u"stream", name);
    const auto& streamClass = static_cast<const Class&>(*cls);
    if (streamClass.Create == nullptr) krRaiseUnknownEngine<EkrStreamEngineException>(u"stream", name);
    return streamClass.Create(aDescriptor, aDataFile, aTransaction);
}

std::unique_ptr<TkrBaseStreamEngine> TkrBaseStreamEngine::CreateEngine(TkrDataDictionary& aDictionary,
                                                                       TkrBlockAccess* aDataFile,
                                                                       TkrBaseTransaction* aTransaction) {
    return CreateEngine(aDictionary.StreamDescriptor(), aDataFile, aTransaction);
}

void TkrBaseStreamEngine::CheckValidFromDescriptor(TkrBaseStreamDescriptor* aDescriptor) {
    if (aDescriptor == nullptr) return;
    // Looks up the descriptor's engine name, whereas CreateEngine goes by the name in the file
    // header. Passing this check says nothing about the engine an existing file will open with.
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(aDescriptor->StreamEngine());
    if (cls == nullptr)
        krRaiseUnknownEngine<EkrStreamEngineException>(u"stream", aDescriptor->StreamEngine());
    if (cls->CheckValidDescriptor != nullptr) cls->CheckValidDescriptor(*aDescriptor);
}

void TkrBaseStreamEngine::Initialize(TkrBaseStreamDescriptor* aDescriptor) {
    // Only the owner ID changes; the data file and table version set by the constructor stay as
    // they are.
    bseID = aDescriptor != nullptr ? aDescriptor->ID() : 0;
}

void TkrBaseStreamEngine::Initialize(TkrDataDictionary& aDictionary) {
    // Calls the virtual overload, so an engine that overrides it is also reached through a
    // dictionary.
    Initialize(aDictionary.StreamDescriptor());
}

// ---- auto-increment ----

const TkrBaseAutoIncEngine::Class TkrBaseAutoIncEngine::ClassInfo{
    {u"TkrBaseAutoIncEngine", &TkrBaseSubEngine::ClassInfo, &TkrBaseAutoIncEngine::GetList,
     &CheckAutoIncTable, nullptr},
    nullptr};

TkrSubEngineRegistry* TkrBaseAutoIncEngine::GetList() { return &gAutoIncEngines; }

TkrBaseAutoIncEngine::TkrBaseAutoIncEngine(TkrBaseAutoIncDescriptor* aDescriptor,
                                           std::span<TkrBlockAccess* const> aFiles, TkrBaseTransaction*) {
    // Without a descriptor the counter belongs to file 0.
    const int32_t number = aDescriptor != nullptr ? aDescriptor->FileNumber() : 0;
    // The negative test comes before the cast, which would turn -1 into a huge index. With two
    // files, number 1 is accepted and 2 is refused; an empty slot in the span is refused as well.
    if (number < 0 || static_cast<size_t>(number) >= aFiles.size() ||
        aFiles[static_cast<size_t>(number)] == nullptr)
        throw EkrBaseAutoIncEngineException(DBIERR_INVALIDDESCNUM,
                                            u"The auto-increment file %d does not exist", {number});
    baieDataFile = aFiles[static_cast<size_t>(number)];
    bseID = aDescriptor != nullptr ? aDescriptor->ID() : 0;
    // Index 0 exists because the check above proved the span is not empty. The slot may still be
    // null when the counter lives in another file, and the version is then 0.
    bseTableVersion = aFiles[0] != nullptr ? aFiles[0]->_File()->fiKorvidVersion : 0;
}

std::unique_ptr<TkrBaseAutoIncEngine> TkrBaseAutoIncEngine::CreateEngine(
    TkrBaseAutoIncDescriptor* aDescriptor, std::span<TkrBlockAccess* const> aFiles,
    TkrBaseTransaction* aTransaction) {
    if (aDescriptor == nullptr) return nullptr;
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(aDescriptor->AutoIncEngine());
    // The order matters: the cast that reads Create is reached only after the class is known to be
    // non-null and of this kind.
    if (cls == nullptr || !cls->InheritsFrom(ClassInfo) || static_cast<const Class&>(*cls).Create == nullptr)
        krRaiseUnknownEngine<EkrBaseAutoIncEngineException>(u"autoinc", aDescriptor->AutoIncEngine());
    return static_cast<const Class&>(*cls).Create(aDescriptor, aFiles, aTransaction);
}

std::unique_ptr<TkrBaseAutoIncEngine> TkrBaseAutoIncEngine::CreateEngine(
    TkrBaseTableDescriptor& aTable, std::span<TkrBlockAccess* const> aFiles,
    TkrBaseTransaction* aTransaction) {
    return CreateEngine(aTable.AutoIncDescriptor(), aFiles, aTransaction);
}

void TkrBaseAutoIncEngine::CheckValidFromDescriptor(TkrBaseAutoIncDescriptor* aDescriptor) {
    if (aDescriptor == nullptr) return;
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(aDescriptor->AutoIncEngine());
    if (cls == nullptr)
        krRaiseUnknownEngine<EkrBaseAutoIncEngineException>(u"autoinc", aDescriptor->AutoIncEngine());
    if (cls->CheckValidDescriptor != nullptr) cls->CheckValidDescriptor(*aDescriptor);
}

// ---- referential integrity and full text ----

namespace {
TkrClassRegistry gRefIntegrityEngines;
TkrClassRegistry gFulltextTableEngines;
TkrClassRegistry gFulltextCursorEngines;
}  // namespace

TkrClassRegistry& TkrBaseRefIntegrityEngine::GetList() { return gRefIntegrityEngines; }

void TkrBaseRefIntegrityEngine::Initialize(TkrDictionaryItem*, TkrCursor*) {}

uint32_t TkrBaseRefIntegrityEngine::Notify(TkrEngineAction, bool, std::span<const os::Variant>) { return 0; }

std::unique_ptr<TkrBaseRefIntegrityEngine> TkrBaseRefIntegrityEngine::CreateFor(
    TkrDictionaryItem* aDescriptor, TkrCursor* aCursor) {
    if (aDescriptor == nullptr) return nullptr;
    // The engine is tied to its descriptor purely by naming, so renaming either class breaks the
    // pairing.
    const std::u16string name =
        krReplaceIgnoringCase(aDescriptor->ClassType().Name, u"Descriptor", u"Engine");
    auto engine = krConstructEngineByName<TkrBaseRefIntegrityEngine>(name);
    // An empty result covers three cases: no class of that name, a class of another family, or one
    // that cannot be created. All are reported as an unknown engine.
    if (!engine) krRaiseUnknownEngine<EkrBaseRefIntegrityEngineException>(u"RefIntegrity", name);
    // The engine is default-constructed, so this is where it first learns its descriptor and
    // cursor. If Initialize throws, the unique_ptr frees the engine.
    engine->Initialize(aDescriptor, aCursor);
    return engine;
}

std::unique_ptr<TkrBaseRefIntegrityEngine> TkrBaseRefIntegrityEngine::CreateFor(
    TkrBaseTableDescriptor& aTable, TkrCursor* aCursor) {
    return CreateFor(CustomDescriptorNamed(aTable, u"RefIntegrity"), aCursor);
}

TkrClassRegistry& TkrBaseFulltextTableEngine::GetList() { return gFulltextTableEngines; }

void TkrBaseFulltextTableEngine::Initialize(TkrDictionaryItem*, std::span<TkrBlockAccess* const>,
                                            TkrBaseIndicesEngine*, TkrBaseTransaction*) {}

std::unique_ptr<TkrBaseFulltextTableEngine> TkrBaseFulltextTableEngine::CreateFor(
    TkrDictionaryItem* aDescriptor, std::span<TkrBlockAccess* const> aFiles,
    TkrBaseIndicesEngine* aMainIndicesEngine, TkrBaseTransaction* aTransaction) {
    if (aDescriptor == nullptr) return nullptr;
    // A descriptor class "TkrFooDescriptor" leads to "TkrFooTableEngine", which CreateFor of the
    // cursor engine later turns into "TkrFooCursorEngine".
    const std::u16string name =
        krReplaceIgnoringCase(aDescriptor->ClassType().Name, u"Descriptor", u"TableEngine");
    auto engine = krConstructEngineByName<TkrBaseFulltextTableEngine>(name);
    if (!engine) krRaiseUnknownEngine<EkrBaseFulltextTableEngineException>(u"Fulltext", name);
    engine->Initialize(aDescriptor, aFiles, aMainIndicesEngine, aTransaction);
    return engine;
}

std::unique_ptr<TkrBaseFulltextTableEngine> TkrBaseFulltextTableEngine::CreateFor(
    TkrBaseTableDescriptor& aTable, std::span<TkrBlockAccess* const> aFiles,
    TkrBaseIndicesEngine* aMainIndicesEngine, TkrBaseTransaction* aTransaction) {
    // A table without the descriptor passes nullptr on and gets no engine back.
    return CreateFor(CustomDescriptorNamed(aTable, u"Fulltext"), aFiles, aMainIndicesEngine, aTransaction);
}

// The default does nothing; an engine that keeps state per transaction has to override it.
void TkrBaseFulltextTableEngine::Rollback(TkrBaseTransaction*) {}

TkrClassRegistry& TkrBaseFulltextCursorEngine::GetList() { return gFulltextCursorEngines; }

void TkrBaseFulltextCursorEngine::Initialize(TkrBaseFulltextTableEngine*, TkrCursor*) {}

uint32_t TkrBaseFulltextCursorEngine::UpdateIndex(TkrBaseTransaction*, const void*, int64_t, const void*,
                                                  int64_t) {
    return 0;
}

std::unique_ptr<TkrBaseFulltextCursorEngine> TkrBaseFulltextCursorEngine::CreateFor(
    TkrBaseFulltextTableEngine* aTableEngine, TkrCursor* aCursor) {
    if (aTableEngine == nullptr) return nullptr;
    // Starts from the table engine's class name instead of the descriptor's, so the cursor engine
    // always matches the table engine actually in use. If the name does not contain "TableEngine",
    // it is looked up unchanged.
    const std::u16string name =
        krReplaceIgnoringCase(aTableEngine->ClassName(), u"TableEngine", u"CursorEngine");
    auto engine = krConstructEngineByName<TkrBaseFulltextCursorEngine>(name);
    if (!engine) krRaiseUnknownEngine<EkrBaseFulltextCursorEngineException>(u"Fulltext", name);
    engine->Initialize(aTableEngine, aCursor);
    return engine;
}

}  // namespace kr
