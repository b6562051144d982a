#include "engine/server/restructure_task.h"

#include <exception>
#include <mutex>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/dictionary/record_mapper_engines.h"
#include "engine/dictionary/validation_engines.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/storage_engine_registry.h"
#include "platform/stream.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace kr {

namespace {

// Progress is published every this many records.
constexpr uint32_t kSnapshotStep = 10;

uint32_t TotalRecordCount(TkrServerTableCursor* aCursor) {
    uint32_t count = 0;
    if (const uint32_t code = aCursor->sbcGetRecordCount(rcoTotalRecordCount, count, false))
        throw EkrBaseException(code);
    return count;
}

}  // namespace

TkrServerDatabase* krTaskDatabaseOf(TkrServerTableCursor* aCursor) {
    auto* database = dynamic_cast<TkrServerDatabase*>(aCursor->Database());
    if (database == nullptr) throw EkrBaseException(DBIERR_INVALIDHNDL);
    return database;
}

std::u16string krNestedTargetName(const std::u16string& aRootName, const std::u16string& aPath,
                                  const TkrBaseTableMapperDescriptor& aDesc) {
    const std::u16string mapTo = aDesc.MapTo().empty() ? u"." : aDesc.MapTo();
    if (mapTo.front() != u'.') return aRootName + u":" + mapTo;
    return mapTo == u"." ? aRootName + aPath : aRootName + aPath + u":" + mapTo;
}

void krMarkTransWriteThrough(TkrServerTableCursor* aCursor) {
    TkrServerRootTable* root = aCursor->Root();
    TkrBaseFile* main = root->MainFile();
    if (main == nullptr || main->HasAttribute(krfaTemporary) || main->HasAttribute(krfaMemTable)) return;
    for (const auto& file : root->Files())
        if (file) file->fiAttributes |= krFileAttr(krfaTransWriteThrough);
}

namespace {

// The target's files are work files while the task builds them (a failed write fails the task, which
// deletes them), and the table's own files again before they take the source's place.
void MarkWorkFiles(TkrServerTableCursor* aCursor, bool aWork) {
    for (const auto& file : aCursor->Root()->Files()) {
        if (!file) continue;
        if (aWork)
            file->fiAttributes |= krFileAttr(krfaWorkFile);
        else
            file->fiAttributes &= static_cast<TkrFileAttributes>(~krFileAttr(krfaWorkFile));
    }
}

}  // namespace

void krFreeTaskDatabases(TkrServerDatabase*& aSource, TkrServerDatabase*& aTarget) noexcept {
    for (TkrServerDatabase* database : {aTarget != aSource ? aTarget : nullptr, aSource}) {
        try {
            if (database != nullptr) database->Free();
        } catch (...) {
        }
    }
    aSource = nullptr;
    aTarget = nullptr;
}

uint32_t krCopyTableStreams(TkrServerTableCursor* aSource, TkrServerTableCursor* aTarget,
                            bool aStopAtFailure) {
    os::StringList streams;
    uint32_t code = aSource->sbcTableStreamGetList(streams, true);
    for (int i = 0; code == 0 && i < streams.Count(); ++i) {
        const std::u16string& name = streams[i];
        if (os::CaseFoldEquals(name, u"DICT") || os::CaseFoldEquals(name, u"$TableName")) continue;
        TkrMemoryStream stream;
        code = aSource->sbcTableStreamRead(name, stream, true);
        if (code == 0) {
            stream.SetPosition(0);
            code = aTarget->sbcTableStreamWrite(name, stream, true);
        }
        if (!aStopAtFailure) code = 0;
    }
    return code;
}

// --- node -------------------------------------------------------------------------------------------------

TkrServerRestructureNode::TkrServerRestructureNode(TkrServerRestructureContainer* aOwner,
                                                   TkrServerTableCursor* aSourceCursor,
                                                   TkrServerTableCursor* aTargetCursor,
                                                   const TkrBaseRecordMapperDescriptor* aMapperDesc)
    : srnOwner(aOwner),
      srnSourceCursor(aSourceCursor),
      srnTargetCursor(aTargetCursor),
      srnMapperDesc(aMapperDesc) {
    if (srnMapperDesc != nullptr) srnRecordCount = TotalRecordCount(srnSourceCursor);
}

TkrServerRestructureNode::~TkrServerRestructureNode() {
    if (srnTargetCursor != nullptr) srnTargetCursor->Free();
    if (srnSourceCursor != nullptr) srnSourceCursor->Free();
}

void TkrServerRestructureNode::DetachCursors() noexcept {
    srnSourceCursor = nullptr;
    srnTargetCursor = nullptr;
}

void TkrServerRestructureNode::Execute() {
    if (srnMapperDesc == nullptr) return;
    srnError = 0;
    srnRecordsRead = 0;
    srnRecordsWritten = 0;
    srnError = srnCopy();
    if (srnError == 0 && srnOwner->MakeSnapshot(srnRecordsRead, srnRecordsWritten, 0))
        srnError = DBIERR_UPDATEABORT;
    if (srnError != 0) krRaiseError(srnError);
}

uint32_t TkrServerRestructureNode::srnCopy() {
    TkrServerTransContext* context = srnTargetCursor->TransContext();
    srnSourceCursor->sbcSwitchToIndex({}, -1, false);
    std::unique_ptr<TkrBaseRecordMapperEngine> mapper = TkrBaseRecordMapperEngine::CreateFor(
        *srnMapperDesc, *srnSourceCursor->sbcEngineCursor(), *srnTargetCursor->sbcEngineCursor());
    uint32_t code = 0;
    if (mapper) {
        code = context->stcTransactionStart(false, false, false, true, false);
        if (code != 0) return code;
        srnTransactionStarted = true;
        bool committed = false;
        try {
            code = srnTargetCursor->sbcBeginContentLock(true, false);
            std::unique_ptr<TkrBaseBulkBuilder> builder;
            if (code == 0) code = srnTargetCursor->stcCreateBulkBuilder(builder);
            if (code == 0) {
                TkrServerBaseTable& target = *srnTargetCursor->Table();
                std::unique_ptr<TkrBaseFulltextCursorEngine> fulltext;
                if (target.FulltextEngine() != nullptr)
                    fulltext = TkrBaseFulltextCursorEngine::CreateFor(target.FulltextEngine(),
                                                                      srnTargetCursor->sbcEngineCursor());
                const TkrFieldsDescriptor& fields = *target.FieldsDescriptor();
                std::vector<uint8_t> buffer(static_cast<size_t>(fields.RecordLength()) + 8);
                struct Step {
                    TkrServerRestructureNode* Node;
                    TkrBaseRecordMapperEngine* Mapper;
                    TkrBaseBulkBuilder* Builder;
                    TkrBaseFulltextCursorEngine* Fulltext;
                    TkrBaseTransaction* Trans;
                    uint8_t* Record;
                    uint32_t Code;
                } step{this,
                       mapper.get(),
                       builder.get(),
                       fulltext.get(),
                       srnTargetCursor->GetActiveTrans(),
                       buffer.data(),
                       0};
                mapper->BeforeFirstRecord();
                srnSourceCursor->sbcSetToBegin();
                srnSourceCursor->sbcDisableFilterTimeout();
                uint8_t* record = nullptr;
                try {
                    srnSourceCursor->sbcIterate(
                        &record, nullptr,
                        [](void* aCookie, int64_t, const uint8_t* aRecord) {
                            auto& s = *static_cast<Step*>(aCookie);
                            TkrServerRestructureNode& node = *s.Node;
                            TkrServerTableCursor& target = *node.srnTargetCursor;
                            ++node.srnRecordsRead;
                            try {
                                const TkrServerBaseTable& table = *target.Table();
                                table.FieldsDescriptor()->InitRecord(s.Record);
                                s.Code = s.Mapper->MapRecord(aRecord, s.Record);
                                if (s.Code == 0 && target.ValidationsHandler() != nullptr)
                                    target.ValidationsHandler()->ValidateRecord(nullptr, s.Record);
                                if (s.Code == 0) {
                                    target.Table()->sbtInitRecRev(s.Record);
                                    int64_t refNr = 0;
                                    table.RecordEngine()->AddRecord(s.Trans, refNr, s.Record);
                                    if (s.Builder != nullptr)
                                        s.Code = s.Builder->InsertKey(&refNr, s.Record, s.Trans);
                                    if (s.Code == 1) s.Code = 0;
                                    if (s.Code == 0 && s.Fulltext != nullptr)
                                        s.Code =
                                            s.Fulltext->UpdateIndex(s.Trans, nullptr, 0, s.Record, refNr);
                                }
                            } catch (...) {
                                s.Code = target.asoConvertException(std::current_exception());
                            }
                            if (s.Code == 0 && node.srnRecordsRead % kSnapshotStep == 0 &&
                                node.srnOwner->MakeSnapshot(node.srnRecordsRead, node.srnRecordsWritten, 0))
                                s.Code = DBIERR_UPDATEABORT;
                            return s.Code == 0 ? rirContinue : rirStop;
                        },
                        false, &step);
                } catch (...) {
                    srnSourceCursor->sbcEnableFilterTimeout();
                    throw;
                }
                srnSourceCursor->sbcEnableFilterTimeout();
                code = step.Code;
                if (code == DBIERR_EOF) code = 0;
                // The indexes are written here; a duplicate key of a unique index gives 9729.
                if (code == 0 && builder) code = builder->Finalize(step.Trans);
                if (code == 0) {
                    mapper->BeforeCommit();
                    code = context->stcTransactionCommit();
                    if (code == 0) {
                        committed = true;
                        srnRecordsWritten = srnRecordsRead;
                        srnTransactionStarted = false;
                    }
                }
            }
        } catch (...) {
            code = srnTargetCursor->asoConvertException(std::current_exception());
            if (committed) context->stcTransactionMarkCorrupted();
        }
        if (srnTransactionStarted) {
            context->stcTransactionRollback();
            srnTransactionStarted = false;
        }
    }
    if (code == 0) {
        const uint32_t source = TotalRecordCount(srnSourceCursor);
        const uint32_t target = TotalRecordCount(srnTargetCursor);
        if (source != target)
            code = EkrBaseException::krSetMessage(DBIERR_FILECORRUPT,
                                                  u"The restructured table holds " + os::IntToStr(target) +
                                                      u" records of " + os::IntToStr(source));
    }
    return code;
}

// --- container --------------------------------------------------------------------------------------------

TkrServerRestructureContainer::TkrServerRestructureContainer(TkrServerTableCursor* aSourceCursor,
                                                             TkrServerTableCursor* aTargetCursor,
                                                             const TkrBaseTableMapperDescriptor& aMapperDesc)
    : srcMapperDesc(aMapperDesc.Duplicate()) {
    srcNodes.push_back(std::make_unique<TkrServerRestructureNode>(this, aSourceCursor, aTargetCursor,
                                                                  srcMapperDesc->RecordMapper()));
    try {
        srcSourceDatabase = krTaskDatabaseOf(aSourceCursor);
        srcTargetDatabase = krTaskDatabaseOf(aTargetCursor);
        srcPassword = aSourceCursor->sbcExtractPassword();
        srcSourceName = aSourceCursor->sbcGetRootName();
        srcTargetName = aTargetCursor->sbcGetRootName();
        krMarkTransWriteThrough(aTargetCursor);
        MarkWorkFiles(aTargetCursor, true);
        srcAddNested(*srcMapperDesc, {});
    } catch (...) {
        // The caller keeps the two cursors and their databases.
        srcNodes.front()->DetachCursors();
        srcSourceDatabase = nullptr;
        srcTargetDatabase = nullptr;
        krFreeTaskNodes(srcNodes);
        throw;
    }
}

TkrServerRestructureContainer::~TkrServerRestructureContainer() {
    const bool deleteTarget = !srcExecuted && srcTargetDatabase != nullptr && !srcNodes.empty();
    krFreeTaskNodes(srcNodes);
    if (deleteTarget) {
        try {
            srcTargetDatabase->sdTableDelete(srcTargetName, srcPassword);
        } catch (...) {
        }
    }
    krFreeTaskDatabases(srcSourceDatabase, srcTargetDatabase);
}

void TkrServerRestructureContainer::srcAddNested(const TkrBaseTableMapperDescriptor& aDesc,
                                                 const std::u16string& aPath) {
    for (int32_t i = 0; i < aDesc.TableCount(); ++i) {
        const TkrBaseTableMapperDescriptor& child = aDesc.TableDescriptor(i);
        const std::u16string path = aPath + u":" + child.Name();
        const std::u16string sourceName = srcSourceName + path;
        const std::u16string targetName = krNestedTargetName(srcTargetName, path, child);
        TkrServerTableCursor* root = srcNodes.front()->SourceCursor();
        TkrAbstractCursor* source = nullptr;
        uint32_t code = srcSourceDatabase->sdCursorOpen(source, sourceName, srcPassword, false, omReadOnly,
                                                        smExclusive, false, root->Timeout(), true);
        if (code != 0) krRaiseError(code);
        TkrAbstractCursor* target = nullptr;
        code = srcTargetDatabase->sdCursorOpen(target, targetName, srcPassword, false, omReadWrite,
                                               smExclusive, false, root->Timeout(), true);
        if (code != 0) {
            source->Free();
            krRaiseError(code);
        }
        try {
            srcNodes.push_back(std::make_unique<TkrServerRestructureNode>(
                this, static_cast<TkrServerTableCursor*>(source), static_cast<TkrServerTableCursor*>(target),
                child.RecordMapper()));
        } catch (...) {
            target->Free();
            source->Free();
            throw;
        }
        srcAddNested(child, path);
    }
}

TkrAbstractSession* TkrServerRestructureContainer::GetSession() const { return srcSourceDatabase->Session(); }

uint32_t TkrServerRestructureContainer::GetRecordCount() const {
    uint64_t total = 0;
    for (const auto& node : srcNodes) total += node->RecordCount();
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

bool TkrServerRestructureContainer::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten,
                                                 uint32_t aErrorCode) {
    srcCurrentRecordsRead = srcBaseRecordsRead + aRecordsRead;
    srcCurrentRecordsWritten = srcBaseRecordsWritten + aRecordsWritten;
    return srcOwner != nullptr &&
           srcOwner->MakeSnapshot(srcCurrentRecordsRead, srcCurrentRecordsWritten, aErrorCode);
}

uint32_t TkrServerRestructureContainer::Execute() {
    srcExecuted = true;
    uint32_t result = 0;
    try {
        TkrServerTableCursor* source = srcNodes.front()->SourceCursor();
        TkrServerTableCursor* target = srcNodes.front()->TargetCursor();
        result = krCopyTableStreams(source, target, true);
        // The target takes the source's name at the swap: it gets the stored name now, while a failure
        // to write it is still a failure of the work table alone.
        if (result == 0 && srcSourceDatabase == srcTargetDatabase) {
            os::BytesStream name;
            {
                TkrWriter writer(name);
                writer.WriteString(srcSourceName);
                writer.FlushBuffer();
            }
            name.SetPosition(0);
            result = target->sbcTableStreamWrite(u"$TableName", name, true);
        }
        srcBaseRecordsRead = 0;
        srcBaseRecordsWritten = 0;
        for (size_t i = 0; result == 0 && i < srcNodes.size(); ++i) {
            try {
                srcNodes[i]->Execute();
            } catch (...) {
                result = srcOwner != nullptr ? srcOwner->asoConvertException(std::current_exception())
                                             : DBIERR_UPDATEABORT;
            }
            srcBaseRecordsRead = srcCurrentRecordsRead;
            srcBaseRecordsWritten = srcCurrentRecordsWritten;
        }
    } catch (...) {
        result = srcOwner->asoConvertException(std::current_exception());
    }
    try {
        if (result == 0) MarkWorkFiles(srcNodes.front()->TargetCursor(), false);
        if (srcSourceDatabase == srcTargetDatabase) {
            result = srcSwap(result);
        } else {
            krFreeTaskNodes(srcNodes);
            // A failed copy leaves no half-filled table in the target folder.
            if (result != 0) srcTargetDatabase->sdTableDelete(srcTargetName, srcPassword);
            srcTargetDatabase->Folder()->sfCloseInactiveTables();
        }
        krFreeTaskDatabases(srcSourceDatabase, srcTargetDatabase);
    } catch (...) {
        const uint32_t code = srcOwner->asoConvertException(std::current_exception());
        if (result == 0) result = code;
    }
    MakeSnapshot(0, 0, result);
    return result;
}

uint32_t TkrServerRestructureContainer::srcSwap(uint32_t aResult) {
    TkrServerDatabase& database = *srcSourceDatabase;
    TkrServerFolder& folder = *database.Folder();
    std::lock_guard tables(folder.TablesPadlock());
    krFreeTaskNodes(srcNodes);
    if (aResult != 0) {
        database.sdTableDelete(srcTargetName, srcPassword);
        return aResult;
    }
    // The swap only renames and writes into neither table (the target carries the source's stored name
    // since the copy): the source steps aside under a backup name, the target takes its name, and only
    // then does the backup go, so that a failing call (or a crash) between them never leaves the table
    // without its rows under one of its names. Temporary and in-memory tables swap the same way. A
    // rename that answers a failure after its files moved (the folder's flush failing) counts by what
    // the database shows.
    auto exists = [&](std::u16string_view aName) {
        return database.sdTableExists(aName, srcPassword, true) == 0;
    };
    auto moved = [&](std::u16string_view aFrom, std::u16string_view aTo) {
        return !exists(aFrom) && exists(aTo);
    };
    std::u16string backupName = srcSourceName + u"_Backup";
    for (int32_t n = 1; exists(backupName); ++n) backupName = srcSourceName + u"_Backup" + os::IntToStr(n);
    uint32_t code = database.sdTableRename(srcSourceName, backupName, srcPassword, false);
    if (code != 0 && !moved(srcSourceName, backupName)) {
        database.sdTableDelete(srcTargetName, srcPassword);
        return code;
    }
    uint32_t result = code;
    code = database.sdTableRename(srcTargetName, srcSourceName, srcPassword, false);
    if (code != 0 && !moved(srcTargetName, srcSourceName)) {
        database.sdTableRename(backupName, srcSourceName, srcPassword, false);
        database.sdTableDelete(srcTargetName, srcPassword);
        return code;
    }
    if (result == 0) result = code;
    if (result == 0) result = database.sdTableDelete(backupName, srcPassword);
    // Anything that failed after the swap puts the old table back while it is still whole, so that a
    // failure answered leaves the table as it was.
    if (result != 0 && exists(backupName)) {
        code = database.sdTableRename(srcSourceName, srcTargetName, srcPassword, false);
        if (code == 0 || moved(srcSourceName, srcTargetName)) {
            code = database.sdTableRename(backupName, srcSourceName, srcPassword, false);
            if (code == 0 || moved(backupName, srcSourceName))
                database.sdTableDelete(srcTargetName, srcPassword);
            else
                database.sdTableRename(srcTargetName, srcSourceName, srcPassword, false);
        }
    }
    return result;
}

// --- task -------------------------------------------------------------------------------------------------

TkrServerRestructureTaskInfo::TkrServerRestructureTaskInfo(
    std::unique_ptr<TkrServerRestructureContainer> aContainer)
    : TkrServerTaskInfo(aContainer->GetSession(), aContainer->GetRecordCount(), os::kThreadPriorityNormal),
      rtiContainer(std::move(aContainer)) {
    rtiContainer->srcOwner = this;
}

TkrServerRestructureTaskInfo::~TkrServerRestructureTaskInfo() = default;

void TkrServerRestructureTaskInfo::Execute() {
    ttExecuteStarted();
    try {
        rtiError = rtiContainer->Execute();
    } catch (...) {
        rtiError = asoConvertException(std::current_exception());
    }
    const uint32_t read = rtiContainer->RecordsRead();
    const uint32_t written = rtiContainer->RecordsWritten();
    // The tables are released before the status reports the end, so that the client can use them then
    // (a table emptied right after its pack reported done would otherwise still be in use).
    try {
        rtiContainer.reset();
    } catch (...) {
        if (rtiError == 0) rtiError = asoConvertException(std::current_exception());
    }
    if (Cancelled()) rtiError = DBIERR_UPDATEABORT;
    ttExecuteFinished(read, written, rtiError);
}

}  // namespace kr
