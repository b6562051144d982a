#include "engine/sql/proxy/sql_field_list.h"

#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_proxy_extenders.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "platform/unicode.h"

namespace kr {

TkrSQLFieldList::~TkrSQLFieldList() { Clear(); }

int32_t TkrSQLFieldList::AddField(std::unique_ptr<TkrSqlFieldProxy> aItem) {
    std::u16string folded = os::FoldCase(aItem->Name());
    fNormalList.push_back(Entry{std::move(folded), std::move(aItem)});
    return GetCount() - 1;
}

TkrSqlFieldProxy* TkrSQLFieldList::FieldByName(std::u16string_view aName) const {
    // With proxies kept on the server objects, a stored table's fields are found in the sorted name list
    // of its server table (in the same field order as this list).
    if (krKeepProxiesOnDatabase() && fOwnerTable != nullptr && !fOwnerTable->IsTemp() &&
        !fOwnerTable->IsMetaTable())
        if (const TkrSqlSortedFieldNames* sorted = krSortedFieldProxiesOfTable(*fOwnerTable)) {
            const int32_t position = krSortedFieldPosition(*sorted, aName);
            if (position >= 0 && position < GetCount()) return GetItem(position);
        }
    const std::u16string folded = os::FoldCase(aName);
    for (const Entry& entry : fNormalList)
        if (entry.FoldedName == folded) return entry.Proxy.get();
    return nullptr;
}

void TkrSQLFieldList::Clear() {
    // Proxies are freed before the list forgets them, so that none is reachable half destroyed.
    for (Entry& entry : fNormalList) entry.Proxy.reset();
    fNormalList.clear();
}

}  // namespace kr
