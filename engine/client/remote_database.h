#pragma once
// The remote transaction context, database and task info: the client-side halves of the server's
// objects of the same kind, addressed by their server ids through the session's requests.
//
// A transaction context that the server made for a database (a database opened without a context) is
// the database's own and ends with it without a Close of its own; one made by TransContextCreate owns
// its server id and closes it at its end. Every other object closes its server id at its end, any
// failure of that swallowed.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/client/remote_requests.h"
#include "engine/server/engine_interface.h"

namespace kr {

class TkrRemoteCursor;

class TkrRemoteTransContext : public TkrAbstractTransContext {
    KR_OS_CLASS(TkrRemoteTransContext, TkrAbstractTransContext)

  public:
    TkrRemoteTransContext(TkrRemoteSession* aSession, uint32_t aTimeout, uint32_t aID, bool aOwnsID);

    TkrBaseID asoGetRemoteID() override { return rtcLink.ID; }
    TkrServerThreadPriority asoGetRemoteThreadPriority() override { return rtcLink.Priority; }
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    void atoSetTimeout(uint32_t aValue) override;
    uint32_t OptionClear(std::u16string_view aName) override;
    uint32_t OptionSet(std::u16string_view aName, std::u16string_view aValue) override;
    uint32_t OptionGet(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t OptionGetEffective(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t OptionList(os::StringList& aList) override;
    uint32_t OptionListEffective(os::StringList& aList) override;

    uint32_t TransactionStart(bool aFailSafe, bool aSnapShot) override;
    uint32_t TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                  std::span<TkrAbstractCursor* const> aCursors) override;
    uint32_t TransactionCommit() override;
    uint32_t TransactionRollback() override;
    uint32_t TransactionCorrupted() override;
    uint32_t TransactionGetLevel(int32_t& aTransLevel) override;

  protected:
    ~TkrRemoteTransContext() override;

  private:
    TkrRemoteLink rtcLink;
    bool rtcOwnsID;
};

class TkrRemoteDatabase : public TkrAbstractDatabase {
    KR_OS_CLASS(TkrRemoteDatabase, TkrAbstractDatabase)

  public:
    // Without aTransContext the database's own context is the session's pending one (DatabaseOpen).
    TkrRemoteDatabase(TkrRemoteSession* aSession, TkrAbstractTransContext* aTransContext, uint32_t aTimeout,
                      uint32_t aID);

    const TkrRemoteLink& Link() const noexcept { return rdLink; }
    TkrRemoteSession* RemoteSession() const noexcept { return rdLink.Session; }

    TkrBaseID asoGetRemoteID() override { return rdLink.ID; }
    TkrServerThreadPriority asoGetRemoteThreadPriority() override { return rdLink.Priority; }
    void asoSetRemoteThreadPriority(TkrServerThreadPriority aValue) override {
        rdLink.Priority = static_cast<int8_t>(aValue);
    }
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    void atoSetTimeout(uint32_t aValue) override;
    uint32_t OptionClear(std::u16string_view aName) override;
    uint32_t OptionSet(std::u16string_view aName, std::u16string_view aValue) override;
    uint32_t OptionGet(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t OptionGetEffective(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t OptionList(os::StringList& aList) override;
    uint32_t OptionListEffective(os::StringList& aList) override;

    uint32_t TableBuild(bool aOverWrite, std::u16string_view aTableName, std::u16string_view aPassword,
                        TkrDataDictionary* aDictionary, TkrTableScope aTableScope,
                        bool aAllowSystem) override;
    uint32_t TablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                       TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableBackup(std::u16string_view aTableName, std::u16string_view aPassword,
                         TkrAbstractDatabase* aTargetDatabase, TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                               std::u16string_view aIndexName, int32_t aIndexID,
                               TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                              TkrDataDictionary* aDictionary, TkrBaseTableMapperDescriptor* aMapperDesc,
                              bool aAllowSystem, TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                           TkrIndexDescriptor* aIndexDesc, bool aNewDefault) override;
    uint32_t TableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                            std::u16string_view aIndexName, int32_t aIndexID) override;
    uint32_t TableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                         std::u16string_view aPassword) override;
    uint32_t TableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                          TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableVerifyChecksum(std::u16string_view aTableName, std::u16string_view aPassword, bool aRaw,
                                 bool aForceRecheck, TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableDelete(std::u16string_view aTableName, std::u16string_view aPassword) override;
    uint32_t TableEmpty(std::u16string_view aTableName, std::u16string_view aPassword) override;
    uint32_t TableChangePassword(std::u16string_view aTableName, std::u16string_view aOldPassword,
                                 std::u16string_view aNewPassword) override;
    uint32_t TableExists(std::u16string_view aTableName, std::u16string_view aPassword, bool& aExists,
                         bool aAllowSystem) override;
    uint32_t TableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                TkrDataDictionary* aDictionary) override;
    uint32_t TableGetList(os::StringList& aList) override;
    uint32_t TableAutoIncGet(std::u16string_view aTableName, std::u16string_view aPassword,
                             uint32_t& aValue) override;
    uint32_t GetChangedTables(os::StringList& aTables) override;
    uint32_t CursorOpen(TkrAbstractCursor*& aCursor, std::u16string_view aTableName,
                        std::u16string_view aPassword, TkrOpenMode aOpenMode, TkrShareMode aShareMode,
                        uint32_t aTimeout, bool aAllowSystem) override;
    uint32_t StatementAlloc(TkrAbstractStatement*& aStatement, uint32_t aTimeout) override;
    uint32_t StatementExecDirect(uint32_t aTimeout, TkrStatementType aStatementType,
                                 std::u16string_view aQueryText, os::Stream* aPrepareStream,
                                 const TkrSqlParamList& aParams, os::Stream* aSetParamsStream,
                                 TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aExecStream,
                                 os::Stream* aGetParamsStream, TkrStatementExecDirectPhase& aPhase) override;
    uint32_t GetFreespace(int64_t& aFreeSpace) override;
    uint32_t GetPath(std::u16string& aPath) override;

    // A task of this database's session for a task id the server answered (0: none).
    uint32_t rdTaskFor(uint32_t aTaskID, TkrAbstractTaskInfo*& aTaskInfo);
    // Reads a cursor answer (id, index id, dictionary) and makes the remote cursor for it.
    uint32_t rdCursorFromReply(const TkrReplyBytes& aReply, std::u16string_view aTableName, uint32_t aTimeout,
                               TkrAbstractCursor*& aCursor);

  protected:
    ~TkrRemoteDatabase() override;

  private:
    // A tagged table request answered with a 4-byte task id.
    template <class Write>
    uint32_t rdTableTask(TkrMsgID aMsgID, Write&& aWrite, TkrAbstractTaskInfo*& aTaskInfo);

    TkrRemoteLink rdLink;
};

class TkrRemoteTaskInfo : public TkrAbstractTaskInfo {
    KR_OS_CLASS(TkrRemoteTaskInfo, TkrAbstractTaskInfo)

  public:
    TkrRemoteTaskInfo(TkrRemoteSession* aSession, uint32_t aID, int8_t aPriority);

    TkrBaseID asoGetRemoteID() override { return rtiLink.ID; }
    TkrServerThreadPriority asoGetRemoteThreadPriority() override { return rtiLink.Priority; }
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    // 0x503 (typed, with the error text) from servers of version 30500 on, else the 26-byte 0x501.
    uint32_t GetStatus(bool& aCompleted, TkrTaskStatus& aStatus) override;
    uint32_t Cancel() override;

  protected:
    ~TkrRemoteTaskInfo() override;

  private:
    TkrRemoteLink rtiLink;
};

}  // namespace kr
