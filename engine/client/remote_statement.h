#pragma once
// The remote statement: the client-side half of a server SQL statement. Prepare, SetParams and Exec
// answer the server's reply stream into the caller's stream; an execution with a result cursor gives a
// remote cursor over the cursor the server keeps for it, read from the execute reply.
#include <cstdint>
#include <string_view>

#include "engine/client/remote_requests.h"
#include "engine/server/engine_interface.h"

namespace kr {

class TkrRemoteDatabase;

class TkrRemoteStatement : public TkrAbstractStatement {
    KR_OS_CLASS(TkrRemoteStatement, TkrAbstractStatement)

  public:
    TkrRemoteStatement(TkrRemoteDatabase* aDatabase, uint32_t aTimeout, uint32_t aID);

    TkrBaseID asoGetRemoteID() override { return rsLink.ID; }
    TkrServerThreadPriority asoGetRemoteThreadPriority() override { return rsLink.Priority; }
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    void atoSetTimeout(uint32_t aValue) override;

    uint32_t Prepare(TkrStatementType aStatementType, std::u16string_view aQueryText,
                     os::Stream* aStream) override;
    uint32_t Exec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) override;
    uint32_t SetParams(const TkrSqlParamList& aParams, os::Stream* aStream) override;
    uint32_t GetParams(TkrSqlParamList& aParams, os::Stream* aStream) override;

  protected:
    ~TkrRemoteStatement() override;

  private:
    TkrRemoteLink rsLink;
};

// Writes a parameter list as the statement requests carry it (count, the form version, then name, type,
// data type, length and bytes of each).
void krWriteRemoteParams(TkrWriter& aWriter, const TkrSqlParamList& aParams, int32_t aFormVersion);

}  // namespace kr
