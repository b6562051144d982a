/*
 * Looks up a table's dictionary by its folded name and asks the database on a miss; the map takes
 * an entry after the database has answered 0.
 */
#include "engine/sql/proxy/sql_dictionary_cache.h"

#include "engine/dictionary/data_dictionary.h"
#include "engine/server/sql_engine_classes.h"
#include "platform/unicode.h"

namespace kr {

TkrSqlDictionaryCache::TkrSqlDictionaryCache(TkrSqlAbstractDatabase* aDatabase) : FDatabase(aDatabase) {}

// Defined here, where TkrDataDictionary is a complete type, as destroying the map's unique_ptr
// values requires.
TkrSqlDictionaryCache::~TkrSqlDictionaryCache() = default;

TkrDataDictionary* TkrSqlDictionaryCache::GetDictionary(std::u16string_view aTableName) {
    std::u16string key = os::FoldCase(aTableName);
    if (auto found = FDictionaryList.find(key); found != FDictionaryList.end()) return found->second.get();
    auto dictionary = std::make_unique<TkrDataDictionary>();
    if (FDatabase->TableGetDictionary(aTableName, u"", dictionary.get()) != 0) return nullptr;
    return FDictionaryList.emplace(std::move(key), std::move(dictionary)).first->second.get();
}

}  // namespace kr
