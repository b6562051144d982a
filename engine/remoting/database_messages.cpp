// The database family: table maintenance (0x211 to 0x226, 0x712 to 0x722), transactions (0x201 to 0x206),
// cursor open (0x231, 0x232), statement allocation (0x241), free space and path (0x251 to 0x253) and
// the members of every family (0x2F0 to 0x2FF, 0x21FF).
#include <memory>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/remoting/family_members.h"
#include "platform/codepage.h"

namespace kr {

namespace {

using H = TkrServerCommandHandler;
using Db = TkrAbstractDatabase;

using DbLog = TkrObjectLog<krDatabaseFamily>;

uint32_t CallDatabase(const TkrDataMessage& aMessage, TkrRequestLog& aLog, uint32_t aID, auto&& aCall) {
    return krCallObject<Db>(aMessage, aLog, aID, aCall);
}

// Starts a task with aStart(database, task) on the database of aID and replies with the four-byte task
// record: the new task's id (read while the call still holds the session) on success, else 0.
template <class Start>
void StartTask(const TkrDataMessage& aMessage, TkrRequestLog& aLog, uint32_t aID, bool aResultLine,
               Start&& aStart) {
    uint32_t taskID = 0;
    const uint32_t result = CallDatabase(aMessage, aLog, aID, [&](Db& aDb) {
        TkrAbstractTaskInfo* task = nullptr;
        const uint32_t code = aStart(aDb, task);
        if (code == 0 && task != nullptr) taskID = task->RemoteID();
        return code;
    });
    uint8_t reply[4] = {};
    if (result == 0 && taskID != 0) {
        krPutLE32(reply, taskID);
        if (aResultLine) aLog.ResultHex(u"TaskID", taskID);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

// --- Transactions (of a database's context, or of a context the session created) ---

// The log of a member of family F: the family's name and the member's.
template <const TkrFamily& F>
struct ObjectLog : TkrObjectLog<F> {
    ObjectLog(H& aHandler, std::u16string_view aMember, const TkrDataMessage& aMessage, uint32_t aID)
        : TkrObjectLog<F>(aHandler, krMemberName(F, aMember), aMessage, aID) {}
};

template <class T, const TkrFamily& F>
void TransactionStart(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 6);
    const uint32_t id = body.U32(0);
    const bool failSafe = body.Bool(4), snapShot = body.Bool(5);
    ObjectLog<F> log(aHandler, u"TransactionStart", aMessage, id);
    log.Bool(u"FailSafe", failSafe);
    log.Bool(u"Snapshot", snapShot);
    krReplyEmpty(aMessage, krCallObject<T>(aMessage, log, id, [&](T& aObject) {
                     return aObject.TransactionStart(failSafe, snapShot);
                 }));
}

template <class T, const TkrFamily& F>
void TransactionStartWith(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const bool failSafe = body.Bool(), snapShot = body.Bool();
    const int32_t count = body.Count(2);
    std::vector<uint32_t> cursorIDs(static_cast<size_t>(count));
    for (uint32_t& cursorID : cursorIDs) cursorID = static_cast<uint32_t>(body.Int());
    ObjectLog<F> log(aHandler, u"TransactionStartWith", aMessage, id);
    log.Bool(u"FailSafe", failSafe);
    log.Bool(u"Snapshot", snapShot);
    krReplyEmpty(aMessage, krCallObject<T>(aMessage, log, id, [&](T& aObject) {
                     std::vector<TkrAbstractCursor*> cursors(cursorIDs.size());
                     for (size_t i = 0; i < cursors.size(); ++i)
                         if (const uint32_t found = TkrAbstractServerObject::LookupByID(
                                 aMessage.dmSessionID, cursorIDs[i], cursors[i]))
                             return found;
                     return aObject.TransactionStartWith(failSafe, snapShot, cursors);
                 }));
}

template <class T, const TkrFamily& F, uint32_t (TkrBaseTransContext::*Operation)()>
void TransactionStep(H& aHandler, const TkrDataMessage& aMessage, std::u16string_view aMember) {
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    ObjectLog<F> log(aHandler, aMember, aMessage, id);
    krReplyEmpty(aMessage,
                 krCallObject<T>(aMessage, log, id, [](T& aObject) { return (aObject.*Operation)(); }));
}

template <class T, const TkrFamily& F>
void TransactionCommit(H& h, const TkrDataMessage& m) {
    TransactionStep<T, F, &TkrBaseTransContext::TransactionCommit>(h, m, u"TransactionCommit");
}
template <class T, const TkrFamily& F>
void TransactionRollback(H& h, const TkrDataMessage& m) {
    TransactionStep<T, F, &TkrBaseTransContext::TransactionRollback>(h, m, u"TransactionRollback");
}
template <class T, const TkrFamily& F>
void TransactionCorrupted(H& h, const TkrDataMessage& m) {
    TransactionStep<T, F, &TkrBaseTransContext::TransactionCorrupted>(h, m, u"TransactionCorrupted");
}

template <class T, const TkrFamily& F>
void TransactionGetLevel(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[4] = {};
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    ObjectLog<F> log(aHandler, u"TransactionGetLevel", aMessage, id);
    int32_t level = 0;
    const uint32_t result =
        krCallObject<T>(aMessage, log, id, [&](T& aObject) { return aObject.TransactionGetLevel(level); });
    if (result == 0) {
        krPutLE32(reply, static_cast<uint32_t>(level));
        log.ResultInt(u"TransLvl", level);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

// The transaction messages at aHigh | 0x01 to 0x06.
template <class T, const TkrFamily& F>
void AddTransactionRoutines(TkrMessageTable& aTable, TkrMsgID aHigh) {
    aTable.Add(aHigh | 0x01, &TransactionStart<T, F>);
    aTable.Add(aHigh | 0x02, &TransactionStartWith<T, F>);
    aTable.Add(aHigh | 0x03, &TransactionCommit<T, F>);
    aTable.Add(aHigh | 0x04, &TransactionRollback<T, F>);
    aTable.Add(aHigh | 0x05, &TransactionCorrupted<T, F>);
    aTable.Add(aHigh | 0x06, &TransactionGetLevel<T, F>);
}

// A generic request (DatabaseID only) whose fixed reply is one number of type V (zero on failure).
template <class V, uint32_t (Db::*Operation)(V&)>
void DatabaseNumber(H& aHandler, const TkrDataMessage& aMessage, std::u16string_view aName,
                    std::u16string_view aResultLabel) {
    uint8_t reply[sizeof(V)] = {};
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    DbLog log(aHandler, aName, aMessage, id);
    V value = 0;
    const uint32_t result = CallDatabase(aMessage, log, id, [&](Db& aDb) { return (aDb.*Operation)(value); });
    if (result == 0) {
        if constexpr (sizeof(V) == 8)
            krPutLE64(reply, static_cast<uint64_t>(value));
        else
            krPutLE32(reply, static_cast<uint32_t>(value));
        log.ResultInt(aResultLabel, value);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

// --- Table maintenance, fixed forms (TableName sstr +4; no password) ---

struct IndexRequest {
    uint32_t ID;
    std::u16string Table, Password, IndexName;
    int32_t IndexID;
};

IndexRequest FixedIndexRequest(const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4 + 2 * krShortStringSize + 4);
    return {body.U32(0), body.SStr(4), {}, body.SStr(260), body.I32(516)};
}

IndexRequest TaggedIndexRequest(const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    IndexRequest request;
    request.ID = static_cast<uint32_t>(body.Int());
    request.Table = body.Str();
    request.Password = body.Str();
    request.IndexName = body.Str();
    request.IndexID = body.Int();
    return request;
}

void RebuildIndex(H& aHandler, const TkrDataMessage& aMessage, const IndexRequest& aRequest,
                  std::u16string_view aName) {
    DbLog log(aHandler, aName, aMessage, aRequest.ID);
    log.Str(u"TableName", aRequest.Table);
    log.Str(u"IndexName", aRequest.IndexName);
    log.Int(u"IndexID", aRequest.IndexID);
    StartTask(aMessage, log, aRequest.ID, true, [&](Db& aDb, TkrAbstractTaskInfo*& aTask) {
        return aDb.TableRebuildIndex(aRequest.Table, aRequest.Password, aRequest.IndexName, aRequest.IndexID,
                                     aTask);
    });
}

void DropIndex(H& aHandler, const TkrDataMessage& aMessage, const IndexRequest& aRequest,
               std::u16string_view aName) {
    DbLog log(aHandler, aName, aMessage, aRequest.ID);
    log.Str(u"TableName", aRequest.Table);
    log.Str(u"IndexName", aRequest.IndexName);
    log.Int(u"IndexID", aRequest.IndexID);
    krReplyEmpty(aMessage, CallDatabase(aMessage, log, aRequest.ID, [&](Db& aDb) {
                     return aDb.TableDropIndex(aRequest.Table, aRequest.Password, aRequest.IndexName,
                                               aRequest.IndexID);
                 }));
}

void TableRebuildIndex(H& aHandler, const TkrDataMessage& aMessage) {
    RebuildIndex(aHandler, aMessage, FixedIndexRequest(aMessage), u"DatabaseTableRebuildIndex");
}
void TableRebuildIndex2(H& aHandler, const TkrDataMessage& aMessage) {
    RebuildIndex(aHandler, aMessage, TaggedIndexRequest(aMessage), u"DatabaseTableRebuildIndex2");
}
void TableDropIndex(H& aHandler, const TkrDataMessage& aMessage) {
    DropIndex(aHandler, aMessage, FixedIndexRequest(aMessage), u"DatabaseTableDropIndex");
}
void TableDropIndex2(H& aHandler, const TkrDataMessage& aMessage) {
    DropIndex(aHandler, aMessage, TaggedIndexRequest(aMessage), u"DatabaseTableDropIndex2");
}

void Rename(H& aHandler, const TkrDataMessage& aMessage, uint32_t aID, const std::u16string& aOld,
            const std::u16string& aNew, const std::u16string& aPassword, std::u16string_view aName) {
    DbLog log(aHandler, aName, aMessage, aID);
    log.Str(u"OldName", aOld);
    log.Str(u"NewName", aNew);
    krReplyEmpty(aMessage, CallDatabase(aMessage, log, aID,
                                        [&](Db& aDb) { return aDb.TableRename(aOld, aNew, aPassword); }));
}

void TableRename(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4 + 2 * krShortStringSize);
    Rename(aHandler, aMessage, body.U32(0), body.SStr(4), body.SStr(260), {}, u"DatabaseTableRename");
}

void TableRename2(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string oldName = body.Str(), newName = body.Str(), password = body.Str();
    Rename(aHandler, aMessage, id, oldName, newName, password, u"DatabaseTableRename2");
}

// A table request: DatabaseID and TableName, fixed (no password) or tagged (with one).
struct TableRequest {
    uint32_t ID = 0;
    std::u16string Table, Password;
};

TableRequest FixedTableRequest(const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4 + krShortStringSize);
    return {body.U32(0), body.SStr(4), {}};
}

TableRequest TaggedTableRequest(const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    TableRequest request;
    request.ID = static_cast<uint32_t>(body.Int());
    request.Table = body.Str();
    request.Password = body.Str();
    return request;
}

template <TableRequest (*Read)(const TkrDataMessage&),
          uint32_t (Db::*Operation)(std::u16string_view, std::u16string_view)>
void TableCall(H& aHandler, const TkrDataMessage& aMessage, std::u16string_view aName) {
    const TableRequest request = Read(aMessage);
    DbLog log(aHandler, aName, aMessage, request.ID);
    log.Str(u"TableName", request.Table);
    krReplyEmpty(aMessage, CallDatabase(aMessage, log, request.ID, [&](Db& aDb) {
                     return (aDb.*Operation)(request.Table, request.Password);
                 }));
}

void TableDelete(H& h, const TkrDataMessage& m) {
    TableCall<FixedTableRequest, &Db::TableDelete>(h, m, u"DatabaseTableDelete");
}
void TableDelete2(H& h, const TkrDataMessage& m) {
    TableCall<TaggedTableRequest, &Db::TableDelete>(h, m, u"DatabaseTableDelete2");
}
void TableEmpty(H& h, const TkrDataMessage& m) {
    TableCall<FixedTableRequest, &Db::TableEmpty>(h, m, u"DatabaseTableEmpty");
}
void TableEmpty2(H& h, const TkrDataMessage& m) {
    TableCall<TaggedTableRequest, &Db::TableEmpty>(h, m, u"DatabaseTableEmpty2");
}

// A table request that starts a task and answers its id.
template <TableRequest (*Read)(const TkrDataMessage&),
          uint32_t (Db::*Operation)(std::u16string_view, std::u16string_view, TkrAbstractTaskInfo*&)>
void TableTask(H& aHandler, const TkrDataMessage& aMessage, std::u16string_view aName, bool aResultLine) {
    const TableRequest request = Read(aMessage);
    DbLog log(aHandler, aName, aMessage, request.ID);
    log.Str(u"TableName", request.Table);
    StartTask(aMessage, log, request.ID, aResultLine, [&](Db& aDb, TkrAbstractTaskInfo*& aTask) {
        return (aDb.*Operation)(request.Table, request.Password, aTask);
    });
}

void TablePack(H& h, const TkrDataMessage& m) {
    TableTask<FixedTableRequest, &Db::TablePack>(h, m, u"DatabaseTablePack", true);
}
void TablePack2(H& h, const TkrDataMessage& m) {
    TableTask<TaggedTableRequest, &Db::TablePack>(h, m, u"DatabaseTablePack2", true);
}
void TableRecover2(H& h, const TkrDataMessage& m) {
    TableTask<TaggedTableRequest, &Db::TableRecover>(h, m, u"DatabaseTableRecover2", false);
}

void TableRecover(H& aHandler, const TkrDataMessage& aMessage) {
    const TableRequest request = FixedTableRequest(aMessage);
    DbLog log(aHandler, u"DatabaseTableRecover", aMessage, request.ID);
    log.Str(u"TableName", request.Table);
    krReplyEmpty(aMessage, CallDatabase(aMessage, log, request.ID, [](Db&) {
                     return EkrBaseException::krSetMessage(
                         DBIERR_NOTSUPPORTED,
                         u"krnmDatabaseTableRecover is not supported, use krnmDatabaseTableRecover2 instead");
                 }));
}

void Exists(H& aHandler, const TkrDataMessage& aMessage, const TableRequest& aRequest, bool aTagged,
            std::u16string_view aName) {
    uint8_t reply[1] = {};
    DbLog log(aHandler, aName, aMessage, aRequest.ID);
    log.Str(u"TableName", aRequest.Table);
    bool exists = false;
    const uint32_t result = CallDatabase(aMessage, log, aRequest.ID, [&](Db& aDb) {
        return aDb.TableExists(aRequest.Table, aRequest.Password, exists,
                               aTagged && aDb.adGetExplicitAllowSystem());
    });
    if (result == 0) {
        reply[0] = exists ? 1 : 0;
        log.ResultStr(u"Exists", exists ? u"True" : u"False");
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void TableExists(H& h, const TkrDataMessage& m) {
    Exists(h, m, FixedTableRequest(m), false, u"DatabaseTableExists");
}
void TableExists2(H& h, const TkrDataMessage& m) {
    Exists(h, m, TaggedTableRequest(m), true, u"DatabaseTableExists2");
}

void GetDictionary(H& aHandler, const TkrDataMessage& aMessage, const TableRequest& aRequest,
                   std::u16string_view aName) {
    DbLog log(aHandler, aName, aMessage, aRequest.ID);
    log.Str(u"TableName", aRequest.Table);
    TkrReplyWriter writer(aMessage.dmMsg);
    const uint32_t result = CallDatabase(aMessage, log, aRequest.ID, [&](Db& aDb) -> uint32_t {
        try {
            TkrDataDictionary dictionary;
            const uint32_t code = aDb.TableGetDictionary(aRequest.Table, aRequest.Password, &dictionary);
            if (code == 0) dictionary.WriteToWriter(writer, aDb.Session()->ClientVersion());
            return code;
        } catch (const std::exception&) {
            return ConvertCurrentException(nullptr, nullptr, aDb.MinVersion());
        }
    });
    if (result != 0) {
        TkrBaseTransport::Reply(aMessage.dmMsg, result, nullptr, 0);
        return;
    }
    writer.Send();
}

void TableGetDictionary(H& h, const TkrDataMessage& m) {
    GetDictionary(h, m, FixedTableRequest(m), u"DatabaseTableGetDictionary");
}
void TableGetDictionary2(H& h, const TkrDataMessage& m) {
    GetDictionary(h, m, TaggedTableRequest(m), u"DatabaseTableGetDictionary2");
}

void WriteNames(TkrWriter& aWriter, const os::StringList& aList) {
    aWriter.WriteListBegin();
    for (int i = 0; i < aList.Count(); ++i) aWriter.WriteString(aList[i]);
    aWriter.WriteListEnd();
}

// A generic request answered with a list of table names: on success, or (aAlways) whenever the database
// was found, with the names gathered also when the engine call failed.
template <uint32_t (Db::*Operation)(os::StringList&), bool Always>
void DatabaseNames(H& aHandler, const TkrDataMessage& aMessage, std::u16string_view aName) {
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    DbLog log(aHandler, aName, aMessage, id);
    os::StringList names;
    bool found = false;
    const uint32_t result = CallDatabase(aMessage, log, id, [&](Db& aDb) {
        found = true;
        return (aDb.*Operation)(names);
    });
    TkrReplyWriter writer(aMessage.dmMsg);
    if (result == 0 || (Always && found)) WriteNames(writer, names);
    writer.Error = result;
    writer.Send();
}

void TableGetList(H& aHandler, const TkrDataMessage& aMessage) {
    DatabaseNames<&Db::TableGetList, true>(aHandler, aMessage, u"DatabaseTableGetList");
}

void GetChangedTables(H& aHandler, const TkrDataMessage& aMessage) {
    DatabaseNames<&Db::GetChangedTables, false>(aHandler, aMessage, u"DatabaseGetChangedTables");
}

// --- Table maintenance, tagged ---

void TableBuild(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const bool overwrite = body.Bool();
    int32_t scope = tsPersistent;
    std::u16string password;
    if (body.NextIsInt()) {
        scope = body.Int();
        password = body.Str();
    }
    if (scope < tsPersistent || scope > tsTempUnnamed) krBadRequestBody();
    const std::u16string table = body.Str();
    auto dictionary = std::make_unique<TkrDataDictionary>();
    body.Nested([&](TkrReader& aReader) { dictionary->ReadFromReader(aReader); });
    static const char16_t* const kScopes[] = {u"tsPersistent", u"tsTempGlobal", u"tsTempDatabase",
                                              u"tsTempUnnamed"};
    DbLog log(aHandler, u"DatabaseTableBuild", aMessage, id);
    log.Str(u"TableScope", kScopes[scope]);
    log.Bool(u"Overwrite", overwrite);
    log.Str(u"TableName", table);
    krReplyEmpty(aMessage, CallDatabase(aMessage, log, id, [&](Db& aDb) {
                     return aDb.TableBuild(overwrite, table, password, dictionary.get(),
                                           static_cast<TkrTableScope>(scope), aDb.adGetExplicitAllowSystem());
                 }));
}

void Restructure(H& aHandler, const TkrDataMessage& aMessage, uint32_t aID, const std::u16string& aTable,
                 const std::u16string& aPassword, TkrDataDictionary* aDictionary,
                 TkrBaseTableMapperDescriptor* aMapper, std::u16string_view aName) {
    DbLog log(aHandler, aName, aMessage, aID);
    log.Str(u"TableName", aTable);
    StartTask(aMessage, log, aID, true, [&](Db& aDb, TkrAbstractTaskInfo*& aTask) {
        return aDb.TableRestructure(aTable, aPassword, aDictionary, aMapper, aDb.adGetExplicitAllowSystem(),
                                    aTask);
    });
}

void TableRestructure(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    auto dictionary = std::make_unique<TkrDataDictionary>();
    auto mapper = std::make_unique<TkrBaseTableMapperDescriptor>();
    auto& records = static_cast<TkrRecordMapperDescriptor&>(
        mapper->AddRecordMapper(&TkrRecordMapperDescriptor::ClassInfo));
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string table = body.Str();
    body.Nested([&](TkrReader& aReader) {
        dictionary->ReadFromReader(aReader);
        aReader.ReadListBegin();
        while (!aReader.EndOfList()) {
            const std::u16string item = aReader.ReadString();
            const size_t equals = item.find(u'=');
            const std::u16string target = item.substr(0, equals);
            const std::u16string source =
                equals == std::u16string::npos ? std::u16string() : item.substr(equals + 1);
            records.AddMapping(source, target, dlaFail);
        }
        aReader.ReadListEnd();
    });
    Restructure(aHandler, aMessage, id, table, {}, dictionary.get(), mapper.get(),
                u"DatabaseTableRestructure");
}

void TableRestructure2(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    auto dictionary = std::make_unique<TkrDataDictionary>();
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string table = body.Str(), password = body.Str();
    std::unique_ptr<TkrBaseTableMapperDescriptor> mapper = body.Nested([&](TkrReader& aReader) {
        dictionary->ReadFromReader(aReader);
        return TkrBaseTableMapperDescriptor::CreateFromReader(aReader);
    });
    Restructure(aHandler, aMessage, id, table, password, dictionary.get(), mapper.get(),
                u"DatabaseTableRestructure2");
}

void TableAddIndex(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    std::u16string password;
    bool newDefault = false;
    if (body.NextIsStr()) {
        password = body.Str();
        newDefault = body.Bool();
    }
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string table = body.Str();
    std::unique_ptr<TkrIndexDescriptor> index = body.Nested(
        [](TkrReader& aReader) { return TkrIndexDescriptor::CreateStandaloneFromReader(aReader); });
    DbLog log(aHandler, u"DatabaseTableAddIndex", aMessage, id);
    log.Str(u"TableName", table);
    krReplyEmpty(aMessage, CallDatabase(aMessage, log, id, [&](Db& aDb) {
                     return aDb.TableAddIndex(table, password, index.get(), newDefault);
                 }));
}

void TableChangePassword(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string table = body.Str(), oldPassword = body.Str(), newPassword = body.Str();
    DbLog log(aHandler, u"DatabaseTableChangePassword", aMessage, id);
    log.Str(u"TableName", table);
    krReplyEmpty(aMessage, CallDatabase(aMessage, log, id, [&](Db& aDb) {
                     return aDb.TableChangePassword(table, oldPassword, newPassword);
                 }));
}

void TableBackup(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string table = body.Str(), password = body.Str();
    const auto targetID = static_cast<uint32_t>(body.Int());
    DbLog log(aHandler, u"DatabaseTableBackup", aMessage, id);
    log.Str(u"TableName", table);
    log.Hex(u"TrgDBaseID", targetID);
    StartTask(aMessage, log, id, true, [&](Db& aDb, TkrAbstractTaskInfo*& aTask) {
        Db* target = nullptr;
        const uint32_t found = TkrAbstractServerObject::LookupByID(aMessage.dmSessionID, targetID, target);
        return found != 0 ? found : aDb.TableBackup(table, password, target, aTask);
    });
}

void TableVerifyChecksum(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string table = body.Str(), password = body.Str();
    const bool raw = body.Bool(), forceRecheck = body.Bool();
    DbLog log(aHandler, u"DatabaseTableVerifyChecksum", aMessage, id);
    log.Str(u"TableName", table);
    log.Bool(u"Raw", raw);
    log.Bool(u"ForceRechk", forceRecheck);
    StartTask(aMessage, log, id, false, [&](Db& aDb, TkrAbstractTaskInfo*& aTask) {
        return aDb.TableVerifyChecksum(table, password, raw, forceRecheck, aTask);
    });
}

void TableAutoIncGet(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[4] = {};
    TkrTaggedBody body(aMessage);
    std::u16string password;
    if (body.NextIsStr()) password = body.Str();
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string table = body.Str();
    DbLog log(aHandler, u"nmDatabaseTableAutoIncGet", aMessage, id);
    log.Str(u"TableName", table);
    uint32_t value = 0;
    const uint32_t result =
        CallDatabase(aMessage, log, id, [&](Db& aDb) { return aDb.TableAutoIncGet(table, password, value); });
    if (result == 0) krPutLE32(reply, value);
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

// --- Cursors, statements, properties ---

void CursorOpen(H& aHandler, const TkrDataMessage& aMessage, uint32_t aID, const std::u16string& aTable,
                const std::u16string& aPassword, uint8_t aOpenMode, uint8_t aShareMode, uint32_t aTimeout,
                std::u16string_view aName) {
    DbLog log(aHandler, aName, aMessage, aID);
    log.Str(u"TableName", aTable);
    log.Str(u"OpenMode", krOpenModeName(aOpenMode));
    log.Str(u"ShareMode", krShareModeName(aShareMode));
    log.Int(u"Timeout", aTimeout);
    TkrReplyWriter writer(aMessage.dmMsg);
    uint32_t cursorID = 0;
    const uint32_t result = CallDatabase(aMessage, log, aID, [&](Db& aDb) -> uint32_t {
        TkrAbstractCursor* cursor = nullptr;
        uint32_t code =
            aDb.CursorOpen(cursor, aTable, aPassword, static_cast<TkrOpenMode>(aOpenMode),
                           static_cast<TkrShareMode>(aShareMode), aTimeout, aDb.adGetExplicitAllowSystem());
        if (code != 0 || cursor == nullptr) return code != 0 ? code : DBIERR_INVALIDHNDL;
        try {
            cursorID = cursor->RemoteID();
            writer.WriteInteger(static_cast<int32_t>(cursorID));
            int32_t indexID = 0;
            code = cursor->GetIndexID(indexID);
            writer.WriteInteger(indexID);
            if (code == 0) cursor->ac_GetDictionary()->WriteToWriter(writer, aDb.Session()->ClientVersion());
        } catch (const std::exception&) {
            code = ConvertCurrentException(nullptr, nullptr, aDb.MinVersion());
        }
        if (code != 0) {
            // The client never learns the id of a cursor it would not own.
            try {
                cursor->Close();
            } catch (const std::exception&) {
                ConvertCurrentException(aHandler.EventLog(), nullptr, aDb.MinVersion());
            }
        }
        return code;
    });
    if (result != 0) {
        TkrBaseTransport::Reply(aMessage.dmMsg, result, nullptr, 0);
        return;
    }
    log.ResultHex(u"CursorID", cursorID);
    writer.Send();
}

void DatabaseCursorOpen(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4 + krShortStringSize + 6);
    CursorOpen(aHandler, aMessage, body.U32(0), body.SStr(4), {}, body.U8(260), body.U8(261), body.U32(262),
               u"DatabaseCursorOpen");
}

void DatabaseCursorOpen2(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string table = body.Str(), password = body.Str();
    const auto openMode = static_cast<uint8_t>(body.Int());
    const auto shareMode = static_cast<uint8_t>(body.Int());
    const auto timeout = static_cast<uint32_t>(body.Int());
    CursorOpen(aHandler, aMessage, id, table, password, openMode, shareMode, timeout, u"DatabaseCursorOpen2");
}

void StatementAlloc(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[4] = {};
    const TkrFixedBody body(aMessage, 8);
    const uint32_t id = body.U32(0), timeout = body.U32(4);
    DbLog log(aHandler, u"DatabaseStatementAlloc", aMessage, id);
    log.Int(u"Timeout", timeout);
    uint32_t statementID = 0;
    const uint32_t result = CallDatabase(aMessage, log, id, [&](Db& aDb) {
        TkrAbstractStatement* statement = nullptr;
        const uint32_t code = aDb.StatementAlloc(statement, timeout);
        if (code == 0 && statement != nullptr) statementID = statement->RemoteID();
        return code;
    });
    if (result == 0 && statementID != 0) {
        krPutLE32(reply, statementID);
        log.ResultHex(u"StmtID", statementID);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

// Execute direct: allocate, prepare, bind, execute and read back in one request. The reply, whatever the
// result once the database is found, is the phase byte and the outputs of the phases reached, each as
// an int32 length and its bytes.
void StatementExecDirect(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const auto timeout = static_cast<uint32_t>(body.Int());
    int32_t type = stQuery;
    if (body.NextIsInt()) type = body.Int();
    if (type < stQuery || type > stStoredProcedure) krBadRequestBody();
    const std::u16string text = body.Str();
    const int32_t count = body.Count(4);
    TkrSqlParamList params(static_cast<size_t>(count));
    int32_t version = 1;
    if (count > 0 && body.NextIsInt()) version = body.Int();
    for (TkrSqlParamDesc& param : params) {
        param.piParamName = body.Str();
        int32_t paramType = krptInput;
        if (version > 1) paramType = body.Int();
        const int32_t dataType = body.Int();
        if (paramType < krptUnknown || paramType > krptResult || dataType < 0 || dataType > 255)
            krBadRequestBody();
        param.piParamType = static_cast<TkrParamType>(paramType);
        param.piDataType = static_cast<TkrFieldType>(dataType);
        const int32_t length = body.Int();
        if (length > 0) param.piData = body.Block(length);
    }
    const int32_t openMode = body.Int();
    if (openMode < omReadOnly || openMode > omNone) krBadRequestBody();
    DbLog log(aHandler, u"DatabaseStatementExecDirect", aMessage, id);
    log.Str(u"QueryText", text);
    TkrMemoryStream prepare, setParams, exec, getParams;
    const bool withGetParams = version >= 3;
    TkrStatementExecDirectPhase phase = sedAlloc;
    bool found = false;
    const uint32_t result = CallDatabase(aMessage, log, id, [&](Db& aDb) {
        found = true;
        TkrAbstractCursor* cursor = nullptr;
        return aDb.StatementExecDirect(timeout, static_cast<TkrStatementType>(type), text, &prepare, params,
                                       &setParams, cursor, static_cast<TkrOpenMode>(openMode), &exec,
                                       withGetParams ? &getParams : nullptr, phase);
    });
    if (!found) return krReplyEmpty(aMessage, result);
    std::vector<uint8_t> reply{static_cast<uint8_t>(phase)};
    const auto add = [&](TkrMemoryStream& aStream) {
        uint8_t length[4];
        krPutLE32(length, static_cast<uint32_t>(aStream.Size32()));
        reply.insert(reply.end(), length, length + 4);
        const auto* bytes = static_cast<const uint8_t*>(aStream.Memory());
        reply.insert(reply.end(), bytes, bytes + aStream.Size32());
    };
    if (phase >= sedPrepare) add(prepare);
    if (phase >= sedSetParams) add(setParams);
    if (phase >= sedExec) add(exec);
    if (phase >= sedGetParams && withGetParams) add(getParams);
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply.data(), static_cast<uint32_t>(reply.size()));
}

void GetFreeSpace(H& aHandler, const TkrDataMessage& aMessage) {
    DatabaseNumber<int64_t, &Db::GetFreespace>(aHandler, aMessage, u"DatabaseGetFreeSpace", u"FreeSpace");
}

template <bool Wide>
void GetPath(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    DbLog log(aHandler, Wide ? u"DatabaseGetPath3" : u"DatabaseGetPath", aMessage, id);
    std::u16string path;
    const uint32_t result = CallDatabase(aMessage, log, id, [&](Db& aDb) { return aDb.GetPath(path); });
    if (result != 0) return TkrBaseTransport::Reply(aMessage.dmMsg, result, nullptr, 0);
    log.ResultStr(u"Path", path);
    if constexpr (Wide) {
        std::string bytes;
        for (char16_t c : path) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        TkrBaseTransport::Reply(aMessage.dmMsg, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    } else {
        const std::string ansi = os::Utf16ToCodePage(path, os::CP_ACP);
        TkrBaseTransport::Reply(aMessage.dmMsg, 0, ansi.data(), static_cast<uint32_t>(ansi.size()));
    }
}

}  // namespace

void TkrMessageTable::AddDatabaseRoutines(TkrMessageTable& aTable) {
    AddTransactionRoutines<Db, krDatabaseFamily>(aTable, 0x200);
    aTable.Add(0x211, &TableBuild);
    aTable.Add(0x212, &TablePack);
    aTable.Add(0x213, &TableRebuildIndex);
    aTable.Add(0x214, &TableRestructure);
    aTable.Add(0x215, &TableAddIndex);
    aTable.Add(0x216, &TableDropIndex);
    aTable.Add(0x217, &TableRename);
    aTable.Add(0x218, &TableDelete);
    aTable.Add(0x219, &TableEmpty);
    aTable.Add(0x21A, &TableRecover);
    aTable.Add(0x21B, &TableChangePassword);
    aTable.Add(0x21C, &TableBackup);
    aTable.Add(0x21D, &TableVerifyChecksum);
    aTable.Add(0x221, &TableExists);
    aTable.Add(0x222, &TableGetDictionary);
    aTable.Add(0x223, &TableGetList);
    aTable.Add(0x224, &TableAutoIncGet);
    aTable.Add(0x226, &GetChangedTables);
    aTable.Add(0x231, &DatabaseCursorOpen);
    aTable.Add(0x232, &DatabaseCursorOpen2);
    aTable.Add(0x241, &StatementAlloc);
    aTable.Add(0x242, &StatementExecDirect);
    aTable.Add(0x251, &GetFreeSpace);
    aTable.Add(0x252, &GetPath<false>);
    aTable.Add(0x253, &GetPath<true>);
    aTable.Add(0x712, &TablePack2);
    aTable.Add(0x713, &TableRebuildIndex2);
    aTable.Add(0x714, &TableRestructure2);
    aTable.Add(0x716, &TableDropIndex2);
    aTable.Add(0x717, &TableRename2);
    aTable.Add(0x718, &TableDelete2);
    aTable.Add(0x719, &TableEmpty2);
    aTable.Add(0x71A, &TableRecover2);
    aTable.Add(0x721, &TableExists2);
    aTable.Add(0x722, &TableGetDictionary2);
    krAddFamilyMembers<Db, krDatabaseFamily>(aTable, 0x200);
    aTable.Add(0x21FF, &krFamilyClose<Db, krDatabaseFamily>);
}

void TkrMessageTable::AddTransContextRoutines(TkrMessageTable& aTable) {
    AddTransactionRoutines<TkrAbstractTransContext, krTransContextFamily>(aTable, 0x900);
    krAddFamilyMembers<TkrAbstractTransContext, krTransContextFamily>(aTable, 0x900);
}

}  // namespace kr
