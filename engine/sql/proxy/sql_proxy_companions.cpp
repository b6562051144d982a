/*
 * Guards the ownership of secondary databases and keeps key ranges comparable. The secondary
 * database pairs an owning pointer with a lifetime monitor and asks the monitor before it hands
 * out or frees the proxy. In the range spec, the constructor goes through Reinit and the short
 * Equal through the long one, so a new member has to be added to both Reinit and the long Equal.
 */
#include "engine/sql/proxy/sql_proxy_companions.h"

#include "engine/foundation/objects.h"

namespace kr {

TkrSqlSecondaryDatabase::TkrSqlSecondaryDatabase(std::unique_ptr<TkrSqlDatabaseProxy> aDatabase,
                                                 std::u16string aAlias)
    : FDatabase(std::move(aDatabase)), FAlias(std::move(aAlias)) {
    // Reads the member, because aDatabase was moved from above and is empty by now. Without a
    // database the monitor stays null, and Database() answers nullptr.
    if (FDatabase != nullptr) FDatabaseMonitor = FDatabase->GetLifetimeMonitor();
}

TkrSqlSecondaryDatabase::~TkrSqlSecondaryDatabase() {
    // A proxy that went elsewhere is forgotten, not freed a second time.
    if (FDatabaseMonitor != nullptr && !FDatabaseMonitor->IsAlive()) (void)FDatabase.release();
    // The monitor is let go before the proxy it watches is freed. After the release above, the
    // reset that follows has nothing to delete.
    FDatabaseMonitor = nullptr;
    FDatabase.reset();
}

// The pointer is lent, not handed over: ownership stays here, so callers must not delete it.
TkrSqlDatabaseProxy* TkrSqlSecondaryDatabase::Database() const noexcept {
    if (FDatabaseMonitor == nullptr || !FDatabaseMonitor->IsAlive()) return nullptr;
    return FDatabase.get();
}

void TkrSqlTableProxyForTriggers::SetCloseNotification(Ref<IkrRequestCloseHandler> aHandler) {
    // The rows of a trigger belong to the statement that fired it: nothing is registered.
    aHandler = nullptr;
}

TkrSqlRangeSpec::TkrSqlRangeSpec(const TkrSqlVariantArray& aStartValues, const TkrSqlVariantArray& aEndValues,
                                 int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit,
                                 bool aIncludeHighLimit, int32_t aPartialLength) {
    Reinit(aStartValues, aEndValues, aLowCount, aHighCount, aIncludeLowLimit, aIncludeHighLimit,
           aPartialLength);
}

void TkrSqlRangeSpec::Reinit(const TkrSqlVariantArray& aStartValues, const TkrSqlVariantArray& aEndValues,
                             int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit,
                             bool aIncludeHighLimit, int32_t aPartialLength) {
    FStartValues = aStartValues;
    FEndValues = aEndValues;
    FLowCount = aLowCount;
    FHighCount = aHighCount;
    FIncludeLowLimit = aIncludeLowLimit;
    FIncludeHighLimit = aIncludeHighLimit;
    FPartialLength = aPartialLength;
}

bool TkrSqlRangeSpec::Equal(const TkrSqlRangeSpec& aOther) const {
    return Equal(aOther.FStartValues, aOther.FEndValues, aOther.FLowCount, aOther.FHighCount,
                 aOther.FIncludeLowLimit, aOther.FIncludeHighLimit, aOther.FPartialLength);
}

bool TkrSqlRangeSpec::Equal(const TkrSqlVariantArray& aStartValues, const TkrSqlVariantArray& aEndValues,
                            int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit,
                            bool aIncludeHighLimit, int32_t aPartialLength) const {
    // Vector comparison checks the sizes first, so {1} and {1, "a"} differ even when all counts
    // and flags agree.
    return FStartValues == aStartValues && FEndValues == aEndValues && FLowCount == aLowCount &&
           FHighCount == aHighCount && FIncludeLowLimit == aIncludeLowLimit &&
           FIncludeHighLimit == aIncludeHighLimit && FPartialLength == aPartialLength;
}

}  // namespace kr
