#pragma once
// The statements that control a transaction of the database explicitly: START TRANSACTION [SNAPSHOT]
// (TkrSqlBeginTransaction), COMMIT [WORK] (TkrSqlCommitTransaction) and ROLLBACK [WORK]
// (TkrSqlRollbackTransaction). The mark of the explicit transaction lives in the database proxy the
// statement runs on (ExplicitTransInProgress); the transaction itself is the database's. The implicit
// transactions of other statements run as nested levels inside it. When the statement object that holds
// the proxy is freed with the transaction still open, the proxy rolls it back.
//
// START TRANSACTION while one is open raises "Explicit transaction already in progress - nested
// transactions are not supported"; COMMIT or ROLLBACK without one raise "No explicit transaction is
// currently in progress"; COMMIT in no-processing mode raises "COMMIT not supported in no processing
// mode" (START TRANSACTION and ROLLBACK run in it). A start the engine refuses is answered with its code;
// a failing commit or rollback raises the proxy's exception with the engine's code. None of them returns a
// cursor or counts rows.
//
// Text forms: " BEGIN TRANSACTION" (the snapshot option is not shown), " COMMIT WORK", " ROLLBACK WORK".
// Node streams: START TRANSACTION is version 2 and writes its snapshot flag (a version-1 stream has none
// and reads as a plain transaction); the other two write nothing.
#include <cstdint>
#include <string>

#include "engine/sql/tree/sql_flow_statements.h"

namespace kr {

class TkrSqlBeginTransaction : public TkrSqlSimpleStatement {
    KR_SQL_NODE_CLASS(TkrSqlBeginTransaction, TkrSqlSimpleStatement)

    explicit TkrSqlBeginTransaction(TkrSqlNode* aParent) : TkrSqlSimpleStatement(aParent) {}

    bool fSnapshot = false;

    int32_t GetVersion() const override { return 2; }
    void Assign(const TkrSqlNode& aSource) override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override { return u" BEGIN TRANSACTION"; }
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
};

class TkrSqlCommitTransaction : public TkrSqlSimpleStatement {
    KR_SQL_NODE_CLASS(TkrSqlCommitTransaction, TkrSqlSimpleStatement)

    explicit TkrSqlCommitTransaction(TkrSqlNode* aParent) : TkrSqlSimpleStatement(aParent) {}

    std::u16string ToString() const override { return u" COMMIT WORK"; }
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
};

class TkrSqlRollbackTransaction : public TkrSqlSimpleStatement {
    KR_SQL_NODE_CLASS(TkrSqlRollbackTransaction, TkrSqlSimpleStatement)

    explicit TkrSqlRollbackTransaction(TkrSqlNode* aParent) : TkrSqlSimpleStatement(aParent) {}

    std::u16string ToString() const override { return u" ROLLBACK WORK"; }
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
};

// Enters the three classes in the node-class registry (once; later calls do nothing).
void krRegisterTransactionStatements();

}  // namespace kr
