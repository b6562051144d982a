#include "engine/sql/proxy/sql_proxy_extenders.h"

#include <algorithm>

#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/server/root_table.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_list.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "platform/unicode.h"

namespace kr {

namespace {
TkrSqlAbstractDatabase* SqlDatabaseOf(TkrExtendableServerObject* aObject) {
    auto* database = dynamic_cast<TkrSqlAbstractDatabase*>(aObject);
    if (database == nullptr) krAssertionFailure(u"krSqlProxyExtenders", __LINE__);
    return database;
}

template <class Extender>
Extender* FindExtender(TkrExtendableServerObject& aObject) {
    TkrSqlExtenderProbe probe;
    Ref<IInterface> unused;
    if (aObject.esoCreateInstance(Extender::CLSID, &probe, IInterface::IID, unused) != os::S_OK)
        return nullptr;
    return dynamic_cast<Extender*>(probe.Found);
}

// Answers the query for aOwnClass by leaving aExtender in the probe.
os::HRESULT AnswerProbe(TkrBaseEngineExtender* aExtender, const os::Guid& aOwnClass, const os::Guid& aClassID,
                        IInterface* aOuter, Ref<IInterface>& aInterface) {
    aInterface = nullptr;
    if (aClassID != aOwnClass || aOuter == nullptr) return os::E_NOINTERFACE;
    static_cast<TkrSqlExtenderProbe*>(aOuter)->Found = aExtender;
    return os::S_OK;
}
}  // namespace

TkrSqlDatabaseProxyExtender::TkrSqlDatabaseProxyExtender(std::u16string aAliasName,
                                                         TkrExtendableServerObject* aExtendableObject,
                                                         int32_t aLCID, TkrSqlPSMDictionaryMode aMode)
    : TkrBaseEngineExtender(nullptr, aExtendableObject, krEngineActionBit(eaDestroy)) {
    FDatabaseProxy = new TkrSqlDatabaseProxy(std::move(aAliasName), nullptr, SqlDatabaseOf(aExtendableObject),
                                             aLCID, aMode);
    FDatabaseProxy->SetKeptOnDatabase(true);
}

TkrSqlDatabaseProxyExtender::~TkrSqlDatabaseProxyExtender() {
    // Holders of the kept proxy never free it; this is its one proper end.
    delete FDatabaseProxy;
    FDatabaseProxy = nullptr;
}

TkrSqlDatabaseProxyExtender* TkrSqlDatabaseProxyExtender::Of(TkrExtendableServerObject& aDatabase) {
    return FindExtender<TkrSqlDatabaseProxyExtender>(aDatabase);
}

os::HRESULT TkrSqlDatabaseProxyExtender::beeCreateInstance(const os::Guid& aClassID, IInterface* aOuter,
                                                           const os::Guid&, Ref<IInterface>& aInterface) {
    return AnswerProbe(this, CLSID, aClassID, aOuter, aInterface);
}

uint32_t TkrSqlDatabaseProxyExtender::Notify(TkrEngineAction aAction, bool, TkrNotifyArgs) {
    if (aAction == eaDestroy && FDatabaseProxy != nullptr) FDatabaseProxy->PrepareDestroy();
    return 0;
}

TkrSqlFieldProxyListExtender::TkrSqlFieldProxyListExtender(TkrExtendableServerObject* aExtendableObject,
                                                           TkrSqlTableProxy& aTable)
    : TkrBaseEngineExtender(nullptr, aExtendableObject, krEngineActionBit(eaDestroy)) {
    if (aTable.Cursor() == nullptr) krAssertionFailure(u"krSqlProxyExtenders", __LINE__);
    // Plain field proxies name the fields exactly as the table proxy's own list does.
    TkrSQLFieldList fields(&aTable);
    const int32_t count = aTable.FieldsDescriptor().FieldCount();
    for (int32_t i = 0; i < count; ++i) fields.AddField(std::make_unique<TkrSqlFieldProxy>(&aTable, i));
    auto list = std::make_unique<TkrSqlSortedFieldNames>();
    list->reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < fields.GetCount(); ++i)
        list->push_back(TkrSqlSortedFieldName{os::FoldCase(fields.GetItem(i)->Name()), i});
    std::stable_sort(list->begin(), list->end(),
                     [](const TkrSqlSortedFieldName& a, const TkrSqlSortedFieldName& b) {
                         return a.FoldedName < b.FoldedName;
                     });
    FSortedFieldList = std::move(list);
}

TkrSqlFieldProxyListExtender* TkrSqlFieldProxyListExtender::Of(TkrExtendableServerObject& aTable) {
    return FindExtender<TkrSqlFieldProxyListExtender>(aTable);
}

os::HRESULT TkrSqlFieldProxyListExtender::beeCreateInstance(const os::Guid& aClassID, IInterface* aOuter,
                                                            const os::Guid&, Ref<IInterface>& aInterface) {
    return AnswerProbe(this, CLSID, aClassID, aOuter, aInterface);
}

uint32_t TkrSqlFieldProxyListExtender::Notify(TkrEngineAction aAction, bool, TkrNotifyArgs) {
    if (aAction == eaDestroy) FSortedFieldList.reset();
    return 0;
}

const TkrSqlSortedFieldNames* krSortedFieldProxiesOfTable(TkrSqlTableProxy& aTableProxy) {
    auto* cursor = dynamic_cast<TkrServerTableCursor*>(aTableProxy.Cursor());
    if (cursor == nullptr || cursor->Table() == nullptr) return nullptr;
    TkrServerBaseTable* table = cursor->Table();
    auto* extender = TkrSqlFieldProxyListExtender::Of(*table);
    // The table owns its extenders and frees them with itself.
    if (extender == nullptr) extender = new TkrSqlFieldProxyListExtender(table, aTableProxy);
    return extender->SortedFieldList();
}

int32_t krSortedFieldPosition(const TkrSqlSortedFieldNames& aList, std::u16string_view aName) {
    const std::u16string folded = os::FoldCase(aName);
    auto found = std::lower_bound(
        aList.begin(), aList.end(), folded,
        [](const TkrSqlSortedFieldName& a, const std::u16string& b) { return a.FoldedName < b; });
    if (found == aList.end() || found->FoldedName != folded) return -1;
    return found->Position;
}

}  // namespace kr
