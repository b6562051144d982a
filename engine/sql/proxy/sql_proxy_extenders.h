#pragma once
// The two engine extenders through which, with krKeepProxiesOnDatabase on, SQL state lives on the server
// objects and is reused across statements:
// - TkrSqlDatabaseProxyExtender, on a server database: the one database proxy of that database. The
//   database's destruction first tells it (the proxy is prepared for destruction), then frees it with the
//   proxy.
// - TkrSqlFieldProxyListExtender, on a server table: every column name of the table, sorted without
//   regard to case, each with its column position, so that a table proxy finds fields by binary search.
//   The destroy notification drops the list early.
// With the switch off (the system's setting) neither is ever attached.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/engine_extenders.h"
#include "engine/sql/proxy/psm_dictionary_mode.h"

namespace kr {

class TkrExtendableServerObject;
class TkrSqlDatabaseProxy;
class TkrSqlTableProxy;

// The extenders answer an instance query for their own class id by leaving themselves in the probe
// passed as the outer object; this is how a server object's extender of one kind is found.
class TkrSqlExtenderProbe final : public IInterface {
  public:
    os::HRESULT QueryInterface(const os::Guid&, IInterface** aObj) noexcept override {
        *aObj = nullptr;
        return os::E_NOINTERFACE;
    }
    int32_t AddRef() noexcept override { return 1; }
    int32_t Release() noexcept override { return 1; }
    TkrBaseEngineExtender* Found = nullptr;
};

class TkrSqlDatabaseProxyExtender : public TkrBaseEngineExtender {
    KR_OS_CLASS(TkrSqlDatabaseProxyExtender, TkrBaseEngineExtender)

  public:
    // aExtendableObject must be a server database of the SQL engine (an internal assertion otherwise).
    TkrSqlDatabaseProxyExtender(std::u16string aAliasName, TkrExtendableServerObject* aExtendableObject,
                                int32_t aLCID, TkrSqlPSMDictionaryMode aMode);
    ~TkrSqlDatabaseProxyExtender() override;

    static constexpr os::Guid CLSID = os::GuidLiteral("{5E0B7C1A-2F4D-4E8B-9A63-1D7C2B8E4F90}");
    // The extender on aDatabase, nullptr when there is none.
    static TkrSqlDatabaseProxyExtender* Of(TkrExtendableServerObject& aDatabase);

    TkrSqlDatabaseProxy* DatabaseProxy() const noexcept { return FDatabaseProxy; }
    // eaDestroy prepares the proxy for destruction; every action answers 0.
    uint32_t Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) override;
    os::HRESULT beeCreateInstance(const os::Guid& aClassID, IInterface* aOuter, const os::Guid& aIID,
                                  Ref<IInterface>& aInterface) override;

  private:
    TkrSqlDatabaseProxy* FDatabaseProxy = nullptr;  // owned
};

// A sorted column-name list: the case-folded name and the column position.
struct TkrSqlSortedFieldName {
    std::u16string FoldedName;
    int32_t Position;
};
using TkrSqlSortedFieldNames = std::vector<TkrSqlSortedFieldName>;

class TkrSqlFieldProxyListExtender : public TkrBaseEngineExtender {
    KR_OS_CLASS(TkrSqlFieldProxyListExtender, TkrBaseEngineExtender)

  public:
    // aTable must have a cursor (an internal assertion otherwise); the list is built from the fields of
    // its table descriptor, in field order.
    TkrSqlFieldProxyListExtender(TkrExtendableServerObject* aExtendableObject, TkrSqlTableProxy& aTable);

    static constexpr os::Guid CLSID = os::GuidLiteral("{A3D9E2F4-6B1C-4C7E-8F25-0E9B4D6A1C37}");
    // The extender on aTable, nullptr when there is none.
    static TkrSqlFieldProxyListExtender* Of(TkrExtendableServerObject& aTable);

    // nullptr after the destroy notification.
    const TkrSqlSortedFieldNames* SortedFieldList() const noexcept { return FSortedFieldList.get(); }
    // eaDestroy frees the list; every action answers 0.
    uint32_t Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) override;
    os::HRESULT beeCreateInstance(const os::Guid& aClassID, IInterface* aOuter, const os::Guid& aIID,
                                  Ref<IInterface>& aInterface) override;

  private:
    std::unique_ptr<TkrSqlSortedFieldNames> FSortedFieldList;
};

// The sorted name list of the server table behind aTableProxy's cursor, made on first use; nullptr when
// the cursor is not a server table cursor.
const TkrSqlSortedFieldNames* krSortedFieldProxiesOfTable(TkrSqlTableProxy& aTableProxy);
// The column position of aName in aList (case-folded binary search), -1 when absent.
int32_t krSortedFieldPosition(const TkrSqlSortedFieldNames& aList, std::u16string_view aName);

}  // namespace kr
