#pragma once
// Test support for the full-text engines: a dictionary with fields ID (AutoInc), Body and Title
// (WideString), the indices sequential (0), ByID (1, unique over ID, the location index) and ByToken (2,
// of main-index token keys with the location), and a full-text index "Body" with one field extractor per
// text field; the table's file with its indices engine and the full-text table engine built over it.
#include <gtest/gtest.h>

#include <memory>

#include "engine/dictionary/fulltext_descriptors.h"
#include "engine/dictionary/token_index_descriptors.h"
#include "engine/storage/fulltext_table_engines.h"
#include "engine/storage/index_test_support.h"

namespace kr::test {

struct FulltextTable {
    FulltextTable() : Dictionary(std::make_unique<TkrDataDictionary>()) {
        Dictionary->SetBaseName(u"T");
        TkrFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
        fields.AddField(u"ID", u"", krtAutoInc, 0, 0, false);
        fields.AddField(u"Body", u"", krtWideString, 100, 0, false);
        fields.AddField(u"Title", u"", krtWideString, 40, 0, false);
        Dictionary->AddAutoIncDescriptor();
        TkrMainIndicesDescriptor& indices = *Dictionary->IndicesDescriptor();
        static_cast<TkrCompKeyDescriptor&>(indices.AddIndex(u"ByID", 0, idNone, u"").KeyDescriptor()).Add(0);
        static_cast<TkrMainIndexTokenKeyDescriptor&>(
            indices.AddIndex(u"ByToken", 0, idAll, u"", &TkrMainIndexTokenKeyDescriptor::ClassInfo)
                .KeyDescriptor())
            .SetIncludeLocation(true);
        Fulltext = &static_cast<TkrFulltextDescriptor&>(Dictionary->CustomDescsDescriptor().AddCustom(
            krFulltextDescriptorName, &TkrFulltextDescriptor::ClassInfo));
        Index = &Fulltext->AddFulltextIndex(u"Body");
        Index->AddFieldTokenExtractor(1);
        Index->AddFieldTokenExtractor(2);
    }
    // A bit-array token index "Words" with its forward and reverse index.
    TkrBitArrayTokenIndexDescriptor& AddWords() {
        auto& words = static_cast<TkrBitArrayTokenIndexDescriptor&>(Index->AddTokenIndex(u"Words"));
        words.AddIndex(0);
        words.AddReverseIndex(0);
        return words;
    }
    // A main-index token index "Search" over ByToken.
    TkrMainIndexTokenIndexDescriptor& AddSearch() {
        auto& search = static_cast<TkrMainIndexTokenIndexDescriptor&>(
            Index->AddTokenIndex(u"Search", &TkrMainIndexTokenIndexDescriptor::ClassInfo));
        search.SetMainIndexNumber(2);
        return search;
    }

    std::unique_ptr<TkrDataDictionary> Dictionary;
    TkrFulltextDescriptor* Fulltext;
    TkrFulltextIndexDescriptor* Index;
};

// The table's file, its indices engine and its full-text table engine.
class FulltextFixture : public IndexFixture {
  protected:
    ~FulltextFixture() override { Engine.reset(); }

    // Validates the dictionary, builds the file and the engines in one committed transaction.
    void BuildTable(FulltextTable& aTable) {
        aTable.Dictionary->CheckValid(true);
        BuildFrom(std::move(aTable.Dictionary));
        Committed([&](TkrBaseTransaction* t) { Engine = NewEngine(t); });
    }
    // Closes the table and opens its engines again, without a transaction.
    void ReopenTable() {
        Engine.reset();
        Reopen();
        Engine = NewEngine(nullptr);
    }
    std::unique_ptr<TkrFulltextTableEngine> NewEngine(TkrBaseTransaction* aTransaction) {
        auto engine =
            TkrBaseFulltextTableEngine::CreateFor(*Dictionary, FileList, Indices.get(), aTransaction);
        EXPECT_NE(dynamic_cast<TkrFulltextTableEngine*>(engine.get()), nullptr);
        return std::unique_ptr<TkrFulltextTableEngine>(
            static_cast<TkrFulltextTableEngine*>(engine.release()));
    }

    std::unique_ptr<TkrFulltextTableEngine> Engine;
};

}  // namespace kr::test
