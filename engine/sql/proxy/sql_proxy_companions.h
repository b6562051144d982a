#pragma once
// Small classes that serve the database proxy and the table proxy:
// - TkrSqlSecondaryDatabase: one entry of a database proxy's list of other databases opened by alias. It
//   owns the other database's proxy (freeing it closes the database that proxy opened) and watches it
//   through its lifetime monitor, so a proxy already gone is not freed twice.
// - TkrSqlTableProxyForTriggers: the table proxy of the rows a trigger sees; it never asks to be told when
//   its cursor should close (the handler it is given is dropped).
// - TkrSqlRangeSpec: a key range by its bound values (start and end values, how many key fields each end
//   binds, whether each end is included, the length of a partial string key).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/intrusive_ptr.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "platform/variant.h"

namespace kr {

class IkrLifetimeMonitorRef;

class TkrSqlSecondaryDatabase {
  public:
    TkrSqlSecondaryDatabase(std::unique_ptr<TkrSqlDatabaseProxy> aDatabase, std::u16string aAlias);
    ~TkrSqlSecondaryDatabase();
    TkrSqlSecondaryDatabase(const TkrSqlSecondaryDatabase&) = delete;
    TkrSqlSecondaryDatabase& operator=(const TkrSqlSecondaryDatabase&) = delete;

    // nullptr once the proxy is known to be gone.
    TkrSqlDatabaseProxy* Database() const noexcept;
    const std::u16string& Alias() const noexcept { return FAlias; }

  private:
    std::unique_ptr<TkrSqlDatabaseProxy> FDatabase;
    Ref<IkrLifetimeMonitorRef> FDatabaseMonitor;
    std::u16string FAlias;
};

class TkrSqlTableProxyForTriggers : public TkrSqlTableProxy {
  public:
    using TkrSqlTableProxy::TkrSqlTableProxy;
    void SetCloseNotification(Ref<IkrRequestCloseHandler> aHandler) override;
};

class TkrSqlRangeSpec {
  public:
    using TkrSqlVariantArray = std::vector<os::Variant>;

    TkrSqlRangeSpec(const TkrSqlVariantArray& aStartValues, const TkrSqlVariantArray& aEndValues,
                    int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
                    int32_t aPartialLength);
    void Reinit(const TkrSqlVariantArray& aStartValues, const TkrSqlVariantArray& aEndValues,
                int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
                int32_t aPartialLength);
    // Same array lengths, counts, include flags and partial length, and every start and end value equal
    // as a variant.
    bool Equal(const TkrSqlRangeSpec& aOther) const;
    bool Equal(const TkrSqlVariantArray& aStartValues, const TkrSqlVariantArray& aEndValues,
               int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
               int32_t aPartialLength) const;
    // The number of start values minus one.
    int32_t ValueCount() const noexcept { return static_cast<int32_t>(FStartValues.size()) - 1; }

    const TkrSqlVariantArray& StartValues() const noexcept { return FStartValues; }
    const TkrSqlVariantArray& EndValues() const noexcept { return FEndValues; }
    int32_t LowCount() const noexcept { return FLowCount; }
    int32_t HighCount() const noexcept { return FHighCount; }
    bool IncludeLowLimit() const noexcept { return FIncludeLowLimit; }
    bool IncludeHighLimit() const noexcept { return FIncludeHighLimit; }
    int32_t PartialLength() const noexcept { return FPartialLength; }

  private:
    TkrSqlVariantArray FStartValues;
    TkrSqlVariantArray FEndValues;
    int32_t FLowCount = 0;
    int32_t FHighCount = 0;
    bool FIncludeLowLimit = false;
    bool FIncludeHighLimit = false;
    int32_t FPartialLength = 0;
};

}  // namespace kr
