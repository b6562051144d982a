#pragma once
// ALTER SYSTEMPASSWORD TO 'password' [ENCRYPTION [ENGINE] 'engine']: the catalog tables of the statement's
// database are re-keyed with the password, which becomes the catalog password setting (the catalogs of
// the other databases are re-keyed from the value before it when they next open). The engine named has
// no effect.
//
// Only an administrator may run it (the key guards every database's catalog), never in no-processing
// mode. A re-key that fails leaves every catalog table on its former password and the statement answers
// the engine's code. The password lives only in the statement text (which the logs show as '***'): the
// node's copies carry none and do nothing, it has no stream form and equals nothing.
#include <cstdint>
#include <string>

#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlAlterSystemPassword : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlAlterSystemPassword, TkrSqlRootNode)

    explicit TkrSqlAlterSystemPassword(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

    TkrSqlName FSystemPassword;    // token only
    TkrSqlName FEncryptionEngine;  // token only; may be absent

    // "ALTER SYSTEMPASSWORD not supported in no processing mode"; 9986 without administrator rights.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    void Bind(bool, TkrSqlContext*) override {}
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    bool Simplify(TkrSqlContext*) override { return false; }
    void Unbind() override {}
    void Traverse(const TkrSqlCallback&, void*, bool) override {}

    // Copies nothing: the password stays with the statement text.
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode&) const override { return false; }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return {}; }
};

}  // namespace kr
