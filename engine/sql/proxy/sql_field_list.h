#pragma once
// A table proxy's field proxies in column order, found by name without regard to case. The list owns its
// field proxies: clearing or destroying it frees them. Duplicate names are kept; the first one wins in
// FieldByName.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/proxy/sql_field_proxy.h"

namespace kr {

class TkrSqlTableProxy;

class TkrSQLFieldList {
  public:
    explicit TkrSQLFieldList(TkrSqlTableProxy* aOwnerTable) : fOwnerTable(aOwnerTable) {}
    ~TkrSQLFieldList();
    TkrSQLFieldList(const TkrSQLFieldList&) = delete;
    TkrSQLFieldList& operator=(const TkrSQLFieldList&) = delete;

    // Room for that many proxies, so that adding them moves none.
    void Reserve(int32_t aCount) { fNormalList.reserve(static_cast<size_t>(aCount)); }
    // Appends a field proxy (the list takes it) under its name; answers its position.
    int32_t AddField(std::unique_ptr<TkrSqlFieldProxy> aItem);
    TkrSqlFieldProxy* GetItem(int32_t aIndex) const {
        return fNormalList[static_cast<size_t>(aIndex)].Proxy.get();
    }
    int32_t GetCount() const noexcept { return static_cast<int32_t>(fNormalList.size()); }
    // The proxy of that name, nullptr when there is none.
    TkrSqlFieldProxy* FieldByName(std::u16string_view aName) const;
    void Clear();
    TkrSqlTableProxy* OwnerTable() const noexcept { return fOwnerTable; }

  private:
    struct Entry {
        std::u16string FoldedName;
        std::unique_ptr<TkrSqlFieldProxy> Proxy;
    };
    std::vector<Entry> fNormalList;
    TkrSqlTableProxy* fOwnerTable;
};

}  // namespace kr
