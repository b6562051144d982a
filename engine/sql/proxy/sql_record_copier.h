#pragma once
// Copies the current record of one or more source table proxies into a target table proxy's record
// buffer, field pair by field pair, once per row. Each pair gets the cheapest correct copy: the field's
// bytes as they are when both sides store alike (EXTENDED values included, byte for byte), the engine's
// field mapper when types differ, BLOB contents or BLOB links for large objects, and a variant for
// computed columns. When the pairs are an exact one-to-one image of the record (same layout, in order, no
// BLOBs, one source and one target) each row moves as one block.
//
// The copier reads the target's record buffer at each Execute, so the target may swap buffers; it must
// keep its field layout while the copier is used. Mapping failures raise EkrSqlMapFieldCopierException
// with the mapper's code.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/proxy/sql_database_proxy.h"

namespace kr {

class TkrSqlFieldProxy;
class TkrSqlTableProxy;

KR_DECLARE_EXCEPTION(EkrSqlAbstractFieldCopierException, EkrSqlProxyException);
KR_DECLARE_EXCEPTION(EkrSqlMapFieldCopierException, EkrSqlAbstractFieldCopierException);

class TkrSqlAbstractFieldCopier {
  public:
    virtual ~TkrSqlAbstractFieldCopier() = default;
    virtual void Execute() = 0;
};

class TkrSqlRecordCopier {
  public:
    TkrSqlRecordCopier(bool aCopyBlobs, bool aIsView) : FCopyBlobs(aCopyBlobs), IsView(aIsView) {}
    ~TkrSqlRecordCopier();
    TkrSqlRecordCopier(const TkrSqlRecordCopier&) = delete;
    TkrSqlRecordCopier& operator=(const TkrSqlRecordCopier&) = delete;

    void Add(TkrSqlFieldProxy* SourceField, TkrSqlFieldProxy* TargetField);
    void Execute();
    bool ContainsBLOBFields() const noexcept { return FContainsBLOBFields; }
    // Whether rows move as one block (decided at the first Execute).
    bool CopiesWholeRecords() const noexcept { return CanBlit; }

    // A whole-record copy is ruled out (callers may set it too).
    bool CantBlit = false;

  private:
    void Prepare();

    std::vector<std::unique_ptr<TkrSqlAbstractFieldCopier>> FFieldCopierList;
    int32_t RecLen = 0;
    bool FCopyBlobs;
    bool IsView;
    bool FInitialized = false;
    bool CanBlit = false;
    int32_t LastIndex = 0;
    TkrSqlTableProxy* FirstSource = nullptr;
    TkrSqlTableProxy* FirstTarget = nullptr;
    bool FContainsBLOBFields = false;
};

}  // namespace kr
