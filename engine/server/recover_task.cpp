#include "engine/server/recover_task.h"

#include <algorithm>
#include <exception>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/restructure_task.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/deadline.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/record_engine.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace kr {

namespace {

// The deadline of a recovery run: 24 hours.
constexpr uint32_t kRecoverDeadline = 86400000;

bool IsBlobType(TkrFieldType aType) {
    return aType == krtBlob || aType == krtBlobMemo || aType == krtBlobGraphic || aType == krtBlobWideMemo;
}

// The transaction levels of one record: the nested level of the record and, one deeper, of a BLOB copy.
class TkrLevel {
  public:
    explicit TkrLevel(TkrServerTransContext* aContext) : lContext(aContext) {}
    ~TkrLevel() { Rollback(); }
    uint32_t Start() {
        const uint32_t code = lContext->stcTransactionStart(false, false, false, false, false);
        lOpen = code == 0;
        return code;
    }
    uint32_t Commit() {
        if (!lOpen) return 0;
        const uint32_t code = lContext->stcTransactionCommit();
        if (code == 0) lOpen = false;
        return code;
    }
    void Rollback() noexcept {
        if (!lOpen) return;
        lOpen = false;
        try {
            lContext->stcTransactionRollback();
        } catch (...) {
        }
    }

  private:
    TkrServerTransContext* lContext;
    bool lOpen = false;
};

}  // namespace

void krCloseRecoveryTable(TkrServerFolder& aFolder, std::u16string_view aTableName) noexcept {
    try {
        std::lock_guard tables(aFolder.TablesPadlock());
        if (TkrServerRootTable* table = aFolder.sfFindTable(aTableName))
            aFolder.sfFreeIfInactive(table, true, true);
    } catch (...) {
    }
}

// --- node -------------------------------------------------------------------------------------------------

TkrServerRecoverNode::TkrServerRecoverNode(TkrServerRecoverContainer* aOwner,
                                           TkrServerTableCursor* aSourceCursor,
                                           TkrServerTableCursor* aTargetCursor,
                                           TkrServerTableCursor* aFailedCursor)
    : srnOwner(aOwner),
      srnSourceCursor(aSourceCursor),
      srnTargetCursor(aTargetCursor),
      srnFailedCursor(aFailedCursor) {
    try {
        TkrServerBaseTable& source = *aSourceCursor->Table();
        srnID = source.RecordEngine()->GetRecoverID();
        if (TkrBaseRecordDescriptor* record = source.TableDescriptor()->RecordDescriptor())
            srnFileNumber = record->FileNumber();
        const TkrFieldsDescriptor& fields = *source.FieldsDescriptor();
        for (TkrServerTableCursor* target : {aTargetCursor, aFailedCursor})
            if (!target->Table()->FieldsDescriptor()->HasSameFields(fields, nullptr))
                throw EkrBaseException(DBIERR_KR_INCOMPATDICT);
        for (int32_t i = 0; i < fields.FieldCount(); ++i)
            if (IsBlobType(fields.FieldDescriptor(i).Type())) srnBlobFields.push_back(i);
        const uint32_t autoInc = aSourceCursor->sbcAutoIncGet();
        for (TkrServerTableCursor* target : {aTargetCursor, aFailedCursor}) {
            const uint32_t code = target->sbcAutoIncSet(autoInc);
            if (code != 0 && code != DBIERR_NOTSUPPORTED) krRaiseError(code);
        }
        srnTargetBuffer.resize(static_cast<size_t>(aTargetCursor->RecordLength()) + 8);
        srnFailedBuffer.resize(static_cast<size_t>(aFailedCursor->RecordLength()) + 8);
    } catch (...) {
        DetachCursors();
        throw;
    }
}

TkrServerRecoverNode::~TkrServerRecoverNode() {
    if (srnFailedCursor != nullptr) srnFailedCursor->Free();
    if (srnTargetCursor != nullptr) srnTargetCursor->Free();
    if (srnSourceCursor != nullptr) srnSourceCursor->Free();
}

void TkrServerRecoverNode::DetachCursors() noexcept {
    srnSourceCursor = nullptr;
    srnTargetCursor = nullptr;
    srnFailedCursor = nullptr;
}

bool TkrServerRecoverNode::IterateBlock(uint32_t& aResult, uint32_t aBlockNr, const void* aBlock) {
    struct Cookie {
        TkrServerRecoverNode* Node;
        uint32_t Result;
    } cookie{this, 0};
    TkrRecordIteratorResult answer = rirContinue;
    try {
        answer = srnSourceCursor->Table()->RecordEngine()->RecoverIterate(
            static_cast<const uint8_t*>(aBlock), aBlockNr, nullptr,
            [](void* aCookie, int64_t, const uint8_t* aRecord) {
                auto& c = *static_cast<Cookie*>(aCookie);
                c.Result = c.Node->srnStoreRecord(aRecord);
                return c.Result == 0 ? rirContinue : rirStop;
            },
            &cookie);
    } catch (...) {
        cookie.Result = srnSourceCursor->asoConvertException(std::current_exception());
    }
    if (cookie.Result != 0) aResult = cookie.Result;
    return answer == rirStop || cookie.Result != 0;
}

bool TkrServerRecoverNode::srnFillBuffer(TkrServerTableCursor* aCursor, const uint8_t* aRecord,
                                         std::vector<uint8_t>& aBuffer, bool aStopAtFailure) {
    const TkrFieldsDescriptor& fields = *aCursor->Table()->FieldsDescriptor();
    std::copy_n(aRecord, fields.RecordLength(), aBuffer.data());
    bool allCopied = true;
    for (const int32_t field : srnBlobFields) {
        bool isNull = true;
        int64_t blobNr = 0;
        fields.GetRecordField(field, aBuffer.data(), isNull, &blobNr);
        if (isNull) continue;
        if (!allCopied && aStopAtFailure) {
            fields.SetRecordFieldNull(field, aBuffer.data(), true);
            continue;
        }
        TkrLevel level(aCursor->TransContext());
        uint32_t code = level.Start();
        int64_t newNr = 0;
        if (code == 0) {
            try {
                code = aCursor->sbcBlobCopyPrim(srnSourceCursor, field, blobNr, field, newNr, UINT32_MAX);
            } catch (...) {
                code = srnSourceCursor->asoConvertException(std::current_exception());
            }
        }
        if (code == 0) code = level.Commit();
        if (code == 0) {
            fields.SetRecordField(field, aBuffer.data(), &newNr);
        } else {
            level.Rollback();
            fields.SetRecordFieldNull(field, aBuffer.data(), true);
            allCopied = false;
        }
    }
    return allCopied;
}

uint32_t TkrServerRecoverNode::srnStoreRecord(const uint8_t* aRecord) {
    TkrServerTransContext* context = srnTargetCursor->TransContext();
    TkrLevel level(context);
    uint32_t code = level.Start();
    if (code != 0) return code;
    const bool blobsCopied = srnFillBuffer(srnTargetCursor, aRecord, srnTargetBuffer, true);
    if (blobsCopied)
        code = srnTargetCursor->sbcRecordInsert(krltNoLock, 1u << ioValidate, srnTargetBuffer.data());
    if (!blobsCopied || code != 0) {
        level.Rollback();
        if ((code = level.Start()) != 0) return code;
        srnFillBuffer(srnFailedCursor, aRecord, srnFailedBuffer, false);
        code = srnFailedCursor->sbcRecordInsert(krltNoLock, 0, srnFailedBuffer.data());
    }
    if (code == 0) code = level.Commit();
    return code;
}

// --- container --------------------------------------------------------------------------------------------

TkrServerRecoverContainer::TkrServerRecoverContainer(TkrServerTableCursor* aSourceCursor,
                                                     TkrServerTableCursor* aTargetCursor,
                                                     TkrServerTableCursor* aFailedCursor) {
    srcNodes.push_back(
        std::make_unique<TkrServerRecoverNode>(this, aSourceCursor, aTargetCursor, aFailedCursor));
    try {
        srcSourceRootTable = aSourceCursor->Root();
        srcSourceDatabase = krTaskDatabaseOf(aSourceCursor);
        srcTargetDatabase = krTaskDatabaseOf(aTargetCursor);
        if (krTaskDatabaseOf(aFailedCursor) != srcTargetDatabase) throw EkrBaseException(DBIERR_INVALIDHNDL);
        srcPassword = aSourceCursor->sbcExtractPassword();
        srcSourceName = aSourceCursor->sbcGetRootName();
        srcTargetName = aTargetCursor->sbcGetRootName();
        srcFailedName = aFailedCursor->sbcGetRootName();
        TkrTableMapperDescriptor mapper;
        mapper.MapAllTablesAndFieldsByName(aSourceCursor->Root()->Dictionary(),
                                           aTargetCursor->Root()->Dictionary(), dlaFail);
        srcAddNested({}, mapper);
        for (const auto& node : srcNodes) {
            if (node->ID() < 0 || node->FileNumber() < 0) continue;
            const auto file = static_cast<size_t>(node->FileNumber());
            const auto id = static_cast<size_t>(node->ID());
            if (srcIDMap.size() <= file) srcIDMap.resize(file + 1);
            if (srcIDMap[file].size() <= id) srcIDMap[file].resize(id + 1, nullptr);
            srcIDMap[file][id] = node.get();
        }
        const auto& files = srcSourceRootTable->Files();
        srcFiles.assign(srcIDMap.size(), nullptr);
        for (size_t i = 0; i < srcIDMap.size() && i < files.size(); ++i)
            if (!srcIDMap[i].empty()) srcFiles[i] = files[i].get();
        krMarkTransWriteThrough(aTargetCursor);
        krMarkTransWriteThrough(aFailedCursor);
    } catch (...) {
        srcNodes.front()->DetachCursors();
        srcSourceDatabase = nullptr;
        srcTargetDatabase = nullptr;
        krFreeTaskNodes(srcNodes);
        throw;
    }
}

TkrServerRecoverContainer::~TkrServerRecoverContainer() {
    if (srcSourceDatabase != nullptr) {
        // No other cursor may take the damaged table between its last cursor and its closing.
        TkrServerFolder& folder = *srcSourceDatabase->Folder();
        std::lock_guard tables(folder.TablesPadlock());
        krFreeTaskNodes(srcNodes);
        krCloseRecoveryTable(folder, srcSourceName);
    }
    krFreeTaskNodes(srcNodes);
    if (srcTargetDatabase != nullptr) srcTargetDatabase->Folder()->sfCloseInactiveTables();
    krFreeTaskDatabases(srcSourceDatabase, srcTargetDatabase);
}

void TkrServerRecoverContainer::srcAddNested(const std::u16string& aPath,
                                             const TkrBaseTableMapperDescriptor& aDesc) {
    TkrServerTableCursor* root = srcNodes.front()->SourceCursor();
    for (int32_t i = 0; i < aDesc.TableCount(); ++i) {
        const TkrBaseTableMapperDescriptor& child = aDesc.TableDescriptor(i);
        const std::u16string path = aPath + u":" + child.Name();
        TkrAbstractCursor* cursors[3] = {};
        const struct {
            TkrServerDatabase* Database;
            std::u16string Name;
            TkrOpenMode Mode;
        } opens[3] = {{srcSourceDatabase, srcSourceName + path, omReadOnly},
                      {srcTargetDatabase, krNestedTargetName(srcTargetName, path, child), omReadWrite},
                      {srcTargetDatabase, krNestedTargetName(srcFailedName, path, child), omReadWrite}};
        uint32_t code = 0;
        for (int n = 0; n < 3 && code == 0; ++n)
            code = opens[n].Database->sdCursorOpen(cursors[n], opens[n].Name, srcPassword, false,
                                                   opens[n].Mode, smExclusive, false, root->Timeout(), true);
        if (code == 0) {
            try {
                srcNodes.push_back(std::make_unique<TkrServerRecoverNode>(
                    this, static_cast<TkrServerTableCursor*>(cursors[0]),
                    static_cast<TkrServerTableCursor*>(cursors[1]),
                    static_cast<TkrServerTableCursor*>(cursors[2])));
                srcAddNested(path, child);
                continue;
            } catch (...) {
                code = root->asoConvertException(std::current_exception());
            }
        }
        for (TkrAbstractCursor* cursor : cursors)
            if (cursor != nullptr) cursor->Free();
        krRaiseError(code);
    }
}

TkrAbstractSession* TkrServerRecoverContainer::GetSession() const { return srcSourceDatabase->Session(); }

uint32_t TkrServerRecoverContainer::GetTotalBlockCount() const {
    uint64_t total = 0;
    for (TkrBaseFile* file : srcFiles)
        if (file != nullptr) total += file->PhysicalBlockCount();
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

bool TkrServerRecoverContainer::MakeSnapshot(uint32_t aBlocksRead, uint32_t aBlocksWritten,
                                             uint32_t aErrorCode) {
    srcCurrentBlocksRead = srcBaseBlocksRead + aBlocksRead;
    srcCurrentBlocksWritten = srcBaseBlocksWritten + aBlocksWritten;
    return srcOwner != nullptr &&
           srcOwner->MakeSnapshot(srcCurrentBlocksRead, srcCurrentBlocksWritten, aErrorCode);
}

bool TkrServerRecoverContainer::srcIterateFile(uint32_t aFileNumber, uint32_t& aResult) {
    struct Cookie {
        TkrServerRecoverContainer* Container;
        TkrBaseFile* File;
        const std::vector<TkrServerRecoverNode*>* IDs;
        uint32_t Result;
    } cookie{this, srcFiles[aFileNumber], &srcIDMap[aFileNumber], 0};
    const TkrBlockIteratorResult answer =
        cookie.File->IterateBlocks(&cookie, [](void* aCookie, TkrBlockNumber aBlockNum, const void* aBlock) {
            auto& c = *static_cast<Cookie*>(aCookie);
            TkrServerRecoverContainer& container = *c.Container;
            ++container.srcBlocksRead;
            if (aBlock != nullptr) {
                ++container.srcBlocksWritten;
                const int32_t id = c.File->fiHeaderAccessFactory->GetID(aBlock);
                if (id >= 0 && static_cast<size_t>(id) < c.IDs->size())
                    if (TkrServerRecoverNode* node = (*c.IDs)[static_cast<size_t>(id)])
                        if (node->IterateBlock(c.Result, aBlockNum, aBlock)) return birStop;
            }
            if (container.MakeSnapshot(container.srcBlocksRead, container.srcBlocksWritten, 0)) {
                c.Result = DBIERR_UPDATEABORT;
                return birStop;
            }
            return birContinue;
        });
    if (answer == birStop) {
        aResult = cookie.Result != 0 ? cookie.Result : DBIERR_KR_RECOVERFAILED;
        return false;
    }
    return true;
}

uint32_t TkrServerRecoverContainer::Execute() {
    TkrServerTableCursor* source = srcNodes.front()->SourceCursor();
    TkrServerTableCursor* target = srcNodes.front()->TargetCursor();
    // Streams that cannot be copied do not stop a recovery.
    try {
        krCopyTableStreams(source, target, false);
    } catch (...) {
    }

    uint32_t result = 0;
    krSetThreadDeadline(kRecoverDeadline, true);
    krHoldThreadDeadline();
    TkrServerTransContext* context = target->TransContext();
    int32_t depth = 0;
    try {
        result = context->stcTransactionStart(false, false, false, false, false);
        if (result == 0) depth = 1;
        for (uint32_t file = 0; result == 0 && file < srcFiles.size(); ++file) {
            if (srcFiles[file] == nullptr) continue;
            srcBlocksRead = 0;
            srcBlocksWritten = 0;
            try {
                srcIterateFile(file, result);
            } catch (...) {
                result = source->asoConvertException(std::current_exception());
            }
            srcBaseBlocksRead = srcCurrentBlocksRead;
            srcBaseBlocksWritten = srcCurrentBlocksWritten;
        }
        if (depth > 0) {
            // What was stored is kept, also after a failure or a cancel.
            const uint32_t commit = context->stcTransactionCommit();
            if (commit == 0)
                depth = 0;
            else if (result == 0)
                result = commit;
        }
    } catch (...) {
        const uint32_t code = source->asoConvertException(std::current_exception());
        if (result == 0) result = code;
    }
    if (TkrServerTransaction* open = context->Transaction(); open != nullptr) {
        if (result == 0) result = DBIERR_KR_UNKNOWN;
        while (context->Transaction() != nullptr)
            if (context->stcTransactionRollback() != 0) break;
    }
    krReleaseDeadlineHold();
    MakeSnapshot(0, 0, result);
    return result;
}

// --- task -------------------------------------------------------------------------------------------------

TkrServerRecoverTaskInfo::TkrServerRecoverTaskInfo(std::unique_ptr<TkrServerRecoverContainer> aContainer)
    : TkrServerTaskInfo(aContainer->GetSession(), aContainer->GetTotalBlockCount(),
                        os::kThreadPriorityNormal),
      rtiContainer(std::move(aContainer)) {
    rtiContainer->srcOwner = this;
}

TkrServerRecoverTaskInfo::~TkrServerRecoverTaskInfo() = default;

void TkrServerRecoverTaskInfo::Execute() {
    ttExecuteStarted();
    try {
        rtiError = rtiContainer->Execute();
    } catch (...) {
        rtiError = asoConvertException(std::current_exception());
    }
    const uint32_t read = rtiContainer->BlocksRead();
    const uint32_t written = rtiContainer->BlocksWritten();
    // The tables are released before the status reports the end, so that the client can open them then.
    try {
        rtiContainer.reset();
    } catch (...) {
        if (rtiError == 0) rtiError = asoConvertException(std::current_exception());
    }
    if (Cancelled()) rtiError = DBIERR_UPDATEABORT;
    ttExecuteFinished(read, written, rtiError);
}

}  // namespace kr
