#pragma once
// The data dictionaries of a database's tables, fetched from the server once each while a meta table
// fills (the database proxy keeps one cache while references to it are held). Table names are compared
// without regard to case. A table the server cannot describe answers nullptr and is asked again next
// time.
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kr {

class TkrSqlAbstractDatabase;
class TkrDataDictionary;

class TkrSqlDictionaryCache {
  public:
    explicit TkrSqlDictionaryCache(TkrSqlAbstractDatabase* aDatabase);
    ~TkrSqlDictionaryCache();
    TkrSqlDictionaryCache(const TkrSqlDictionaryCache&) = delete;
    TkrSqlDictionaryCache& operator=(const TkrSqlDictionaryCache&) = delete;

    // The table's dictionary (owned by the cache), nullptr when the server answers an error. An exception
    // of the server passes on and caches nothing.
    TkrDataDictionary* GetDictionary(std::u16string_view aTableName);

  private:
    TkrSqlAbstractDatabase* FDatabase;
    // Keyed by the case-folded name.
    std::map<std::u16string, std::unique_ptr<TkrDataDictionary>> FDictionaryList;
};

}  // namespace kr
