#include "engine/client/remote_database.h"

#include "engine/client/remote_cursor.h"
#include "engine/client/remote_statement.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"

namespace kr {

namespace {

constexpr TkrMsgID kTransContextHigh = 0x900;
constexpr TkrMsgID kDatabaseHigh = 0x200;
constexpr TkrMsgID kTaskHigh = 0x500;

}  // namespace

// --- Transaction contexts ---

TkrRemoteTransContext::TkrRemoteTransContext(TkrRemoteSession* aSession, uint32_t aTimeout, uint32_t aID,
                                             bool aOwnsID)
    : TkrAbstractTransContext(aSession, aTimeout), rtcLink(aSession, aID), rtcOwnsID(aOwnsID) {}

TkrRemoteTransContext::~TkrRemoteTransContext() {
    if (rtcOwnsID && !Session()->Destroying()) rtcLink.Close(this, Timeout(), kTransContextHigh | 0xFF);
}

os::HRESULT TkrRemoteTransContext::CreateInstanceFor(std::u16string_view, const os::Guid&, IInterface*,
                                                     const os::Guid&, Ref<IInterface>& aInterface) {
    aInterface = nullptr;
    return os::E_NOTIMPL;
}

void TkrRemoteTransContext::atoSetTimeout(uint32_t aValue) {
    if (aValue == Timeout()) return;
    TkrAbstractTransContext::atoSetTimeout(aValue);
    rtcLink.SetTimeout(this, kTransContextHigh | 0xF0, aValue);
}

uint32_t TkrRemoteTransContext::OptionClear(std::u16string_view aName) {
    return rtcLink.OptionClear(this, Timeout(), kTransContextHigh, aName);
}
uint32_t TkrRemoteTransContext::OptionSet(std::u16string_view aName, std::u16string_view aValue) {
    return rtcLink.OptionSet(this, Timeout(), kTransContextHigh, aName, aValue);
}
uint32_t TkrRemoteTransContext::OptionGet(std::u16string_view aName, std::u16string& aValue) {
    return rtcLink.OptionGet(this, Timeout(), kTransContextHigh | 0xF5, aName, aValue);
}
uint32_t TkrRemoteTransContext::OptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
    return rtcLink.OptionGet(this, Timeout(), kTransContextHigh | 0xF6, aName, aValue);
}
uint32_t TkrRemoteTransContext::OptionList(os::StringList& aList) {
    return rtcLink.OptionList(this, Timeout(), kTransContextHigh | 0xF7, aList);
}
uint32_t TkrRemoteTransContext::OptionListEffective(os::StringList& aList) {
    return rtcLink.OptionList(this, Timeout(), kTransContextHigh | 0xF8, aList);
}

uint32_t TkrRemoteTransContext::TransactionStart(bool aFailSafe, bool aSnapShot) {
    return rtcLink.Bytes(this, Timeout(), kTransContextHigh | 0x01,
                         TkrByteRecord().U32(rtcLink.ID).Bool(aFailSafe).Bool(aSnapShot));
}

uint32_t TkrRemoteTransContext::TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                     std::span<TkrAbstractCursor* const> aCursors) {
    std::vector<uint32_t> ids;
    for (TkrAbstractCursor* cursor : aCursors) {
        if (cursor == nullptr || cursor->Session() != Session()) return DBIERR_NOTSAMESESSION;
        ids.push_back(cursor->RemoteID());
    }
    return rtcLink.Typed(
        this, Timeout(), kTransContextHigh | 0x02,
        [&](TkrWriter& w) {
            w.WriteBoolean(aFailSafe);
            w.WriteBoolean(aSnapShot);
            w.WriteInteger(static_cast<int32_t>(ids.size()));
            for (uint32_t id : ids) w.WriteInteger(static_cast<int32_t>(id));
        },
        nullptr);
}

uint32_t TkrRemoteTransContext::TransactionCommit() {
    return rtcLink.IdOnly(this, Timeout(), kTransContextHigh | 0x03);
}
uint32_t TkrRemoteTransContext::TransactionRollback() {
    return rtcLink.IdOnly(this, Timeout(), kTransContextHigh | 0x04);
}
uint32_t TkrRemoteTransContext::TransactionCorrupted() {
    return rtcLink.IdOnly(this, Timeout(), kTransContextHigh | 0x05);
}

uint32_t TkrRemoteTransContext::TransactionGetLevel(int32_t& aTransLevel) {
    aTransLevel = 0;
    TkrReplyBytes reply;
    const uint32_t result =
        rtcLink.Bytes(this, Timeout(), kTransContextHigh | 0x06, TkrByteRecord().U32(rtcLink.ID), &reply);
    // The level record travels with every answer (zero outside a transaction).
    if (reply.size() != 4) return result != 0 && reply.empty() ? result : DBIERR_KR_INCOMPATSTREAM;
    aTransLevel = static_cast<int32_t>(krGetLE32(reply.data()));
    return result;
}

// --- Databases ---

TkrRemoteDatabase::TkrRemoteDatabase(TkrRemoteSession* aSession, TkrAbstractTransContext* aTransContext,
                                     uint32_t aTimeout, uint32_t aID)
    : TkrAbstractDatabase(aSession, aTransContext, aTimeout), rdLink(aSession, aID) {}

TkrRemoteDatabase::~TkrRemoteDatabase() {
    // The server closes the database's cursors and statements with it (theirs then send nothing), and
    // the whole session at its end.
    if (!Session()->Destroying()) rdLink.Close(this, Timeout(), kDatabaseHigh | 0xFF);
}

os::HRESULT TkrRemoteDatabase::CreateInstanceFor(std::u16string_view, const os::Guid&, IInterface*,
                                                 const os::Guid&, Ref<IInterface>& aInterface) {
    aInterface = nullptr;
    return os::E_NOTIMPL;
}

void TkrRemoteDatabase::atoSetTimeout(uint32_t aValue) {
    if (aValue == Timeout()) return;
    TkrAbstractDatabase::atoSetTimeout(aValue);
    rdLink.SetTimeout(this, kDatabaseHigh | 0xF0, aValue);
}

uint32_t TkrRemoteDatabase::OptionClear(std::u16string_view aName) {
    return rdLink.OptionClear(this, Timeout(), kDatabaseHigh, aName);
}
uint32_t TkrRemoteDatabase::OptionSet(std::u16string_view aName, std::u16string_view aValue) {
    return rdLink.OptionSet(this, Timeout(), kDatabaseHigh, aName, aValue);
}
uint32_t TkrRemoteDatabase::OptionGet(std::u16string_view aName, std::u16string& aValue) {
    return rdLink.OptionGet(this, Timeout(), kDatabaseHigh | 0xF5, aName, aValue);
}
uint32_t TkrRemoteDatabase::OptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
    return rdLink.OptionGet(this, Timeout(), kDatabaseHigh | 0xF6, aName, aValue);
}
uint32_t TkrRemoteDatabase::OptionList(os::StringList& aList) {
    return rdLink.OptionList(this, Timeout(), kDatabaseHigh | 0xF7, aList);
}
uint32_t TkrRemoteDatabase::OptionListEffective(os::StringList& aList) {
    return rdLink.OptionList(this, Timeout(), kDatabaseHigh | 0xF8, aList);
}

uint32_t TkrRemoteDatabase::rdTaskFor(uint32_t aTaskID, TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    if (aTaskID == 0) return 0;
    try {
        aTaskInfo = krNewServerObject<TkrRemoteTaskInfo>(rdLink.Session, aTaskID, rdLink.Priority);
        return 0;
    } catch (...) {
        TkrRemoteLink(rdLink.Session, aTaskID).Close(this, Timeout(), kTaskHigh | 0xFF);
        return asoConvertException(std::current_exception());
    }
}

template <class Write>
uint32_t TkrRemoteDatabase::rdTableTask(TkrMsgID aMsgID, Write&& aWrite, TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    TkrMemoryStream request;
    {
        TkrWriter writer(request);
        writer.WriteInteger(static_cast<int32_t>(rdLink.ID));
        aWrite(writer);
        writer.FlushBuffer();
    }
    TkrReplyBytes reply;
    const uint32_t result =
        rdLink.Session->rsRequest(this, rdLink.Priority, aMsgID, Timeout(), request.Memory(),
                                  static_cast<uint32_t>(request.Size()), &reply);
    if (result != 0) return result;
    if (reply.size() != 4) return DBIERR_KR_INCOMPATSTREAM;
    return rdTaskFor(krGetLE32(reply.data()), aTaskInfo);
}

uint32_t TkrRemoteDatabase::TableBuild(bool aOverWrite, std::u16string_view aTableName,
                                       std::u16string_view aPassword, TkrDataDictionary* aDictionary,
                                       TkrTableScope aTableScope, bool) {
    if (aDictionary == nullptr) return DBIERR_INVALIDPARAM;
    return rdLink.Typed(
        this, Timeout(), 0x211,
        [&](TkrWriter& w) {
            w.WriteBoolean(aOverWrite);
            w.WriteInteger(static_cast<int32_t>(aTableScope));
            w.WriteString(aPassword);
            w.WriteString(aTableName);
            aDictionary->WriteToWriter(w, rdLink.ServerVersion);
        },
        nullptr);
}

uint32_t TkrRemoteDatabase::TablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                                      TkrAbstractTaskInfo*& aTaskInfo) {
    return rdTableTask(
        0x712,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aPassword);
        },
        aTaskInfo);
}

uint32_t TkrRemoteDatabase::TableBackup(std::u16string_view aTableName, std::u16string_view aPassword,
                                        TkrAbstractDatabase* aTargetDatabase,
                                        TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    auto* target = dynamic_cast<TkrRemoteDatabase*>(aTargetDatabase);
    if (target == nullptr) return DBIERR_INVALIDPARAM;
    if (target->Session() != Session()) return DBIERR_NOTSAMESESSION;
    return rdTableTask(
        0x21C,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aPassword);
            w.WriteInteger(static_cast<int32_t>(target->RemoteID()));
        },
        aTaskInfo);
}

uint32_t TkrRemoteDatabase::TableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                              std::u16string_view aIndexName, int32_t aIndexID,
                                              TkrAbstractTaskInfo*& aTaskInfo) {
    return rdTableTask(
        0x713,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aPassword);
            w.WriteString(aIndexName);
            w.WriteInteger(aIndexID);
        },
        aTaskInfo);
}

uint32_t TkrRemoteDatabase::TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                             TkrDataDictionary* aDictionary,
                                             TkrBaseTableMapperDescriptor* aMapperDesc, bool,
                                             TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    if (aDictionary == nullptr) return DBIERR_INVALIDPARAM;
    TkrBaseTableMapperDescriptor empty;
    const TkrBaseTableMapperDescriptor& mapper = aMapperDesc != nullptr ? *aMapperDesc : empty;
    return rdTableTask(
        0x714,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aPassword);
            aDictionary->WriteToWriter(w, rdLink.ServerVersion);
            mapper.WriteToWriter(w, rdLink.ServerVersion);
        },
        aTaskInfo);
}

uint32_t TkrRemoteDatabase::TableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TkrIndexDescriptor* aIndexDesc, bool aNewDefault) {
    if (aIndexDesc == nullptr) return DBIERR_INVALIDPARAM;
    // The password comes first in this request, so the id is written by hand.
    TkrRemoteLink link = rdLink;
    return link.Typed(
        this, Timeout(), 0x215,
        [&](TkrWriter& w) {
            w.WriteString(aPassword);
            w.WriteBoolean(aNewDefault);
            w.WriteInteger(static_cast<int32_t>(rdLink.ID));
            w.WriteString(aTableName);
            aIndexDesc->SaveStandalone(w, rdLink.ServerVersion);
        },
        nullptr, false);
}

uint32_t TkrRemoteDatabase::TableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                           std::u16string_view aIndexName, int32_t aIndexID) {
    return rdLink.Typed(
        this, Timeout(), 0x716,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aPassword);
            w.WriteString(aIndexName);
            w.WriteInteger(aIndexID);
        },
        nullptr);
}

uint32_t TkrRemoteDatabase::TableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                        std::u16string_view aPassword) {
    return rdLink.Typed(
        this, Timeout(), 0x717,
        [&](TkrWriter& w) {
            w.WriteString(aOldName);
            w.WriteString(aNewName);
            w.WriteString(aPassword);
        },
        nullptr);
}

uint32_t TkrRemoteDatabase::TableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                                         TkrAbstractTaskInfo*& aTaskInfo) {
    return rdTableTask(
        0x71A,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aPassword);
        },
        aTaskInfo);
}

uint32_t TkrRemoteDatabase::TableVerifyChecksum(std::u16string_view aTableName, std::u16string_view aPassword,
                                                bool aRaw, bool aForceRecheck,
                                                TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    // Servers before version 30900 cannot verify checksums.
    if (rdLink.ServerVersion < 30900)
        return EkrBaseException::krSetMessage(
            DBIERR_SERVERVERSION,
            std::u16string(krGetErrorString(DBIERR_SERVERVERSION)) + u"\nMinimum required Version: 3.09.00");
    return rdTableTask(
        0x21D,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aPassword);
            w.WriteBoolean(aRaw);
            w.WriteBoolean(aForceRecheck);
        },
        aTaskInfo);
}

uint32_t TkrRemoteDatabase::TableDelete(std::u16string_view aTableName, std::u16string_view aPassword) {
    return rdLink.Typed(
        this, Timeout(), 0x718,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aPassword);
        },
        nullptr);
}

uint32_t TkrRemoteDatabase::TableEmpty(std::u16string_view aTableName, std::u16string_view aPassword) {
    return rdLink.Typed(
        this, Timeout(), 0x719,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aPassword);
        },
        nullptr);
}

uint32_t TkrRemoteDatabase::TableChangePassword(std::u16string_view aTableName,
                                                std::u16string_view aOldPassword,
                                                std::u16string_view aNewPassword) {
    return rdLink.Typed(
        this, Timeout(), 0x21B,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aOldPassword);
            w.WriteString(aNewPassword);
        },
        nullptr);
}

uint32_t TkrRemoteDatabase::TableExists(std::u16string_view aTableName, std::u16string_view aPassword,
                                        bool& aExists, bool) {
    aExists = false;
    // No name, no table: nothing to ask.
    if (aTableName.empty()) return 0;
    TkrMemoryStream request;
    {
        TkrWriter w(request);
        w.WriteInteger(static_cast<int32_t>(rdLink.ID));
        w.WriteString(aTableName);
        w.WriteString(aPassword);
        w.FlushBuffer();
    }
    TkrReplyBytes reply;
    const uint32_t result =
        rdLink.Session->rsRequest(this, rdLink.Priority, 0x721, Timeout(), request.Memory(),
                                  static_cast<uint32_t>(request.Size()), &reply);
    if (result != 0) return result;
    if (reply.size() != 1) return DBIERR_KR_INCOMPATSTREAM;
    aExists = reply[0] != 0;
    return 0;
}

uint32_t TkrRemoteDatabase::TableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                               TkrDataDictionary* aDictionary) {
    if (aDictionary == nullptr) return DBIERR_INVALIDPARAM;
    auto read = std::make_unique<TkrDataDictionary>();
    const uint32_t result = rdLink.Typed(
        this, Timeout(), 0x722,
        [&](TkrWriter& w) {
            w.WriteString(aTableName);
            w.WriteString(aPassword);
        },
        [&](TkrReader& r) { read->ReadFromReader(r); });
    if (result == 0) aDictionary->Assign(*read);
    return result;
}

uint32_t TkrRemoteDatabase::TableGetList(os::StringList& aList) {
    aList.Clear();
    TkrReplyBytes reply;
    const uint32_t result = rdLink.Bytes(this, Timeout(), 0x223, TkrByteRecord().U32(rdLink.ID), &reply);
    // The names gathered travel also with a failed answer.
    if (reply.empty()) return result;
    os::StringList names;
    const uint32_t read = krReadTypedReply(reply, [&](TkrReader& r) { krReadStringListReply(r, names); });
    if (read != 0) return read;
    for (int i = 0; i < names.Count(); ++i) aList.Add(names[i]);
    return result;
}

uint32_t TkrRemoteDatabase::TableAutoIncGet(std::u16string_view aTableName, std::u16string_view aPassword,
                                            uint32_t& aValue) {
    aValue = 0;
    TkrMemoryStream request;
    {
        TkrWriter w(request);
        w.WriteString(aPassword);
        w.WriteInteger(static_cast<int32_t>(rdLink.ID));
        w.WriteString(aTableName);
        w.FlushBuffer();
    }
    TkrReplyBytes reply;
    const uint32_t result =
        rdLink.Session->rsRequest(this, rdLink.Priority, 0x224, Timeout(), request.Memory(),
                                  static_cast<uint32_t>(request.Size()), &reply);
    if (result != 0) return result;
    if (reply.size() != 4) return DBIERR_KR_INCOMPATSTREAM;
    aValue = krGetLE32(reply.data());
    return 0;
}

uint32_t TkrRemoteDatabase::GetChangedTables(os::StringList& aTables) {
    aTables.Clear();
    TkrReplyBytes reply;
    const uint32_t result = rdLink.Bytes(this, Timeout(), 0x226, TkrByteRecord().U32(rdLink.ID), &reply);
    if (result != 0) return result;
    os::StringList names;
    const uint32_t read = krReadTypedReply(reply, [&](TkrReader& r) { krReadStringListReply(r, names); });
    if (read == 0)
        for (int i = 0; i < names.Count(); ++i) aTables.Add(names[i]);
    return read;
}

uint32_t TkrRemoteDatabase::rdCursorFromReply(const TkrReplyBytes& aReply, std::u16string_view aTableName,
                                              uint32_t aTimeout, TkrAbstractCursor*& aCursor) {
    aCursor = nullptr;
    uint32_t cursorID = 0;
    int32_t indexID = 0;
    auto dictionary = std::make_unique<TkrDataDictionary>();
    bool haveID = false;
    uint32_t result = krReadTypedReply(aReply, [&](TkrReader& r) {
        cursorID = static_cast<uint32_t>(r.ReadInteger());
        haveID = true;
        indexID = r.ReadInteger();
        dictionary->ReadFromReader(r);
    });
    if (result == 0) {
        try {
            aCursor =
                krNewServerObject<TkrRemoteCursor>(this, aTimeout, cursorID, indexID, dictionary, aTableName);
            return 0;
        } catch (...) {
            result = asoConvertException(std::current_exception());
        }
    }
    // The server's cursor would otherwise stay open without a client.
    if (haveID) TkrRemoteLink(rdLink.Session, cursorID).Close(this, Timeout(), 0x3FF);
    return result;
}

uint32_t TkrRemoteDatabase::CursorOpen(TkrAbstractCursor*& aCursor, std::u16string_view aTableName,
                                       std::u16string_view aPassword, TkrOpenMode aOpenMode,
                                       TkrShareMode aShareMode, uint32_t aTimeout, bool) {
    aCursor = nullptr;
    TkrMemoryStream request;
    {
        TkrWriter w(request);
        w.WriteInteger(static_cast<int32_t>(rdLink.ID));
        w.WriteString(aTableName);
        w.WriteString(aPassword);
        w.WriteInteger(static_cast<int32_t>(aOpenMode));
        w.WriteInteger(static_cast<int32_t>(aShareMode));
        w.WriteInteger(static_cast<int32_t>(aTimeout));
        w.FlushBuffer();
    }
    TkrReplyBytes reply;
    const uint32_t result =
        rdLink.Session->rsRequest(this, rdLink.Priority, 0x232, Timeout(), request.Memory(),
                                  static_cast<uint32_t>(request.Size()), &reply);
    if (result != 0) return result;
    return rdCursorFromReply(reply, aTableName, aTimeout, aCursor);
}

uint32_t TkrRemoteDatabase::StatementAlloc(TkrAbstractStatement*& aStatement, uint32_t aTimeout) {
    aStatement = nullptr;
    uint32_t id = 0;
    const uint32_t result =
        rdLink.ExactU32(this, Timeout(), 0x241, TkrByteRecord().U32(rdLink.ID).U32(aTimeout), id);
    if (result != 0) return result;
    try {
        aStatement = krNewServerObject<TkrRemoteStatement>(this, aTimeout, id);
        return 0;
    } catch (...) {
        TkrRemoteLink(rdLink.Session, id).Close(this, Timeout(), 0x4FF);
        return asoConvertException(std::current_exception());
    }
}

uint32_t TkrRemoteDatabase::GetFreespace(int64_t& aFreeSpace) {
    aFreeSpace = 0;
    uint8_t bytes[8];
    const uint32_t result = rdLink.Exact(this, Timeout(), 0x251, TkrByteRecord().U32(rdLink.ID), bytes, 8);
    if (result == 0)
        aFreeSpace = static_cast<int64_t>(uint64_t{krGetLE32(bytes)} | uint64_t{krGetLE32(bytes + 4)} << 32);
    return result;
}

uint32_t TkrRemoteDatabase::GetPath(std::u16string& aPath) {
    aPath.clear();
    TkrReplyBytes reply;
    const uint32_t result = rdLink.Bytes(this, Timeout(), 0x253, TkrByteRecord().U32(rdLink.ID), &reply);
    if (result != 0) return result;
    if (reply.size() % 2 != 0) return DBIERR_KR_INCOMPATSTREAM;
    for (size_t i = 0; i < reply.size(); i += 2)
        aPath.push_back(static_cast<char16_t>(reply[i] | reply[i + 1] << 8));
    return 0;
}

// --- Tasks ---

TkrRemoteTaskInfo::TkrRemoteTaskInfo(TkrRemoteSession* aSession, uint32_t aID, int8_t aPriority)
    : TkrAbstractTaskInfo(aSession), rtiLink(aSession, aID) {
    rtiLink.Priority = aPriority;
}

TkrRemoteTaskInfo::~TkrRemoteTaskInfo() {
    if (!Session()->Destroying()) rtiLink.Close(this, rtiLink.Session->Timeout(), kTaskHigh | 0xFF);
}

os::HRESULT TkrRemoteTaskInfo::CreateInstanceFor(std::u16string_view, const os::Guid&, IInterface*,
                                                 const os::Guid&, Ref<IInterface>& aInterface) {
    aInterface = nullptr;
    return os::E_NOTIMPL;
}

uint32_t TkrRemoteTaskInfo::GetStatus(bool& aCompleted, TkrTaskStatus& aStatus) {
    aCompleted = false;
    aStatus = TkrTaskStatus{};
    const uint32_t timeout = rtiLink.Session->Timeout();
    TkrTaskStatus status;
    uint32_t result = 0;
    if (rtiLink.ServerVersion >= 30500) {
        result = rtiLink.Typed(
            this, timeout, kTaskHigh | 0x03, [](TkrWriter&) {},
            [&](TkrReader& r) {
                uint32_t* values[] = {&status.tsStartTime, &status.tsSnapshotTime, &status.tsTotalRecs,
                                      &status.tsRecsRead,  &status.tsRecsWritten,  &status.tsErrorCode};
                for (uint32_t* value : values) *value = static_cast<uint32_t>(r.ReadInt64());
                const int32_t percent = r.ReadInteger();
                if (percent < 0 || percent > 100) throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
                status.tsPercentDone = static_cast<uint8_t>(percent);
                status.tsFinished = r.ReadBoolean();
                status.tsErrorMessage = r.ReadString();
            });
    } else {
        uint8_t bytes[26];
        result = rtiLink.Exact(this, timeout, kTaskHigh | 0x01, TkrByteRecord().U32(rtiLink.ID), bytes, 26);
        if (result == 0) {
            uint32_t* values[] = {&status.tsStartTime, &status.tsSnapshotTime, &status.tsTotalRecs,
                                  &status.tsRecsRead,  &status.tsRecsWritten,  &status.tsErrorCode};
            for (size_t i = 0; i < 6; ++i) *values[i] = krGetLE32(bytes + 4 * i);
            status.tsPercentDone = bytes[24];
            status.tsFinished = bytes[25] != 0;
        }
    }
    if (result != 0) return result;
    aStatus = std::move(status);
    aCompleted = aStatus.tsFinished;
    return 0;
}

uint32_t TkrRemoteTaskInfo::Cancel() {
    return rtiLink.IdOnly(this, rtiLink.Session->Timeout(), kTaskHigh | 0x02);
}

}  // namespace kr
