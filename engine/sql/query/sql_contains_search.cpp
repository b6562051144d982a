// The row builder's full-text search: the records a CONTAINS predicate selects, found through the keys
// of a main-index token index (one key per token and record: the token length in UTF-16 units, then the
// units) and read by record number.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/dictionary/token_index_descriptors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/wide_string_list.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/expr/contains_predicate.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_record_sets.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/storage/deadline.h"

namespace kr {

namespace {

// The units of aWord an index whose tokens keep at most aTokenSize units holds of it: aTokenSize, one less
// when the last one kept would be a high surrogate.
size_t KeptLength(std::u16string_view aWord, int32_t aTokenSize) {
    size_t length = std::min(aWord.size(), static_cast<size_t>(aTokenSize));
    if (length < aWord.size() && length > 0 && aWord[length - 1] >= 0xD800 && aWord[length - 1] <= 0xDBFF)
        --length;
    return length;
}

// The reads of one search over the table's active token index.
class TkrSqlTokenIndexReader {
  public:
    TkrSqlTokenIndexReader(TkrSqlTableProxy& aTable, const TkrMainIndexTokenKeyDescriptor& aKey)
        : fTable(aTable),
          fTokenSize(aKey.MaxTokenSize()),
          // Keys without a locale compare by their bytes and hold their tokens pre-composed.
          fPreCompose(aKey.Locale() == 0),
          // The cursor copies a whole key from the buffer: room for the longest token and its length.
          fKey(1 + static_cast<size_t>(std::max(1024, fTokenSize + 3)), 0) {}

    // Adds to aSet every record whose token equals the word aText, or with aPrefix begins with it; the
    // word is matched as the index matches its tokens.
    void AddWord(std::u16string_view aText, bool aPrefix, TkrSqlRefNrSet& aSet) {
        if (aPrefix && aText.empty()) return AddAll(aSet);
        const TkrWideString composed = fPreCompose ? fComposer.Transform(aText) : TkrWideString();
        const std::u16string_view word = fPreCompose ? std::u16string_view(composed) : aText;
        const size_t length = KeptLength(word, fTokenSize);
        std::fill(fKey.begin(), fKey.end(), u'\0');
        fKey[0] = static_cast<char16_t>(length);
        std::copy_n(word.begin(), length, fKey.begin() + 1);
        const int32_t partial = aPrefix ? static_cast<int32_t>(length) : 0;
        auto* key = reinterpret_cast<uint8_t*>(fKey.data());
        try {
            fTable.OpenCursor().sbcRangeSet(1, partial, true, key, true, 1, partial, true, key, true);
        } catch (const EkrBaseException& e) {
            throw EkrSqlTableProxyException(e.GetErrorCode());
        }
        AddKeys(aSet);
    }

    // Adds every record the index holds a token of.
    void AddAll(TkrSqlRefNrSet& aSet) {
        fTable.ClearRange();
        AddKeys(aSet);
    }

  private:
    void AddKeys(TkrSqlRefNrSet& aSet) {
        fTable.IterateIndex(
            [&](void*, int64_t aRefNr, const uint8_t*) {
                aSet.Add(aRefNr);
                if (++fKeysRead % 1024 == 0) krCheckThreadDeadline();
                return true;
            },
            nullptr);
    }

    TkrSqlTableProxy& fTable;
    int32_t fTokenSize;
    bool fPreCompose;
    TkrWideStringPreComposeTransformer fComposer;
    std::vector<char16_t> fKey;
    int64_t fKeysRead = 0;
};

}  // namespace

void TkrSqlRowBuilder::IterateContains(TkrSqlTableProxy& aTable, void* aCookie) {
    TkrSqlCPContains& search = *ContainsSearch;
    const std::u16string indexName = search.IndexNameStr();
    std::u16string previousIndex = aTable.CurrentIndexName();
    if (previousIndex == krSqlUnknownIndex) previousIndex = aTable.IndexName(aTable.GetCurrentIndexIndex());
    aTable.SetIndex(indexName);
    // The table leaves the search on its previous index, also when the search fails.
    struct RestoreIndex {
        TkrSqlTableProxy& Table;
        const std::u16string& Previous;
        bool Done = false;
        void Now() {
            Done = true;
            Table.ClearRange();
            if (Previous != krSqlUnknownIndex) Table.SetIndex(Previous);
        }
        ~RestoreIndex() {
            if (Done) return;
            try {
                Now();
            } catch (...) {  // the search's own error is the one reported
            }
        }
    } restore{aTable, previousIndex};
    const TkrMainIndexTokenKeyDescriptor* key = aTable.CurrentFulltextKey();
    if (key == nullptr)
        throw EkrSqlException(
            u"The index \"%s\" is not a full-text index. Only full-text indices can be used in a CONTAINS "
            u"clause",
            {indexName});
    TkrSqlContainsSearchScope current(search);
    TkrSqlTokenIndexReader reader(aTable, *key);
    TkrSqlRefNrSet result;
    for (int32_t t = 0; t < search.TermCount(); ++t) {
        const TkrSqlFullTextSearchTerm& term = *search.Term(t);
        auto termSet = std::make_unique<TkrSqlRefNrSet>();
        for (int32_t j = 0; j < term.FactorCount(); ++j) {
            const TkrSqlFullTextSearchFactor& factor = *term.Factor(j);
            const os::Variant word = factor.Expr()->GetValue(FContext);
            // A NULL word is unknown for every record: the term holds for none.
            if (word.IsNull()) {
                termSet->Clear();
                break;
            }
            auto wordSet = std::make_unique<TkrSqlRefNrSet>();
            reader.AddWord(word.AsString(), factor.StartsWith(), *wordSet);
            if (j > 0) {
                termSet->Intersect(*wordSet, factor.Negated());
            } else if (factor.Negated()) {
                reader.AddAll(*termSet);
                termSet->Intersect(*wordSet, true);
            } else {
                termSet = std::move(wordSet);
            }
        }
        result.Add(*termSet);
    }
    restore.Now();
    result.Iterate(
        [&](int64_t aRefNr, void*) {
            if (LimitReached) return;
            if (const uint32_t code = aTable.GetRecordByIDDirect(aRefNr))
                throw EkrSqlTableProxyException(code);
            aTable.ClearNoRecordFlag();
            RowFound(aCookie);
        },
        nullptr);
}

}  // namespace kr
