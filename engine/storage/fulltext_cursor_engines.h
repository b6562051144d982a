#pragma once
// The full-text cursor engines and the tokenising pipeline. Every server table cursor of a full-text
// indexed table owns a TkrFulltextCursorEngine, built from the table's TkrFulltextTableEngine when the
// cursor opens. On each insert, modification and deletion the cursor calls UpdateIndex with the old and
// the new version of the record; each full-text index turns both versions into token streams and hands
// them to its token index hub (token_index_maintenance.h), which brings the stored tokens from the old
// state to the new one.
//
// Every cursor engine is found by name: its table engine's class name with each "TableEngine" replaced
// by "CursorEngine" (ASCII case ignored), in the registry of its family; none registered raises 15503
// "Unknown %s engine: \"%s\"" (kinds "FulltextIndex", "TokenExtractor", "TokenFilter", "TokenIndex").
//
// Tokens: a text (UTF-16 code units), a distance to the previous token of the same stream in token
// positions (1 adjacent; the first word cut from a token keeps that token's distance) and the position,
// in the full-text index's extractor hub, of the extractor the token came from. Tokens never change;
// filters make new ones. Each stage of the pipeline is a token source the next one pulls from:
// extractors take text out of a record (a field extractor answers the whole field value once per reset;
// a null field, an empty value, an absent or empty BLOB and a field of any other than a text or memo type
// give no token), filters split it at separators and normalise it (case mapping, folding, replacing).
// An extractor hub stamps its own position as the field of every token of its members.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/fulltext_descriptors.h"
#include "engine/foundation/wide_string_list.h"
#include "engine/storage/fulltext_table_engines.h"

namespace kr {

class TkrFulltextIndexCursorEngine;
class TkrTokenExtractorHubCursorEngine;
class TkrTokenFilterHubCursorEngine;
class TkrTokenIndexHubCursorEngine;
class TkrBaseTokenSourceCursorEngine;
class TkrFieldDescriptor;
class TkrFieldsDescriptor;

KR_DECLARE_EXCEPTION(EkrFulltextIndexCursorEngineException, EkrBaseRegisterableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenSourceCursorEngineException, EkrBaseRegisterableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenExtractorCursorEngineException, EkrBaseTokenSourceCursorEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenFilterCursorEngineException, EkrBaseTokenSourceCursorEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenIndexCursorEngineException, EkrBaseRegisterableEngineException);

// --- Tokens ---------------------------------------------------------------------------------------------

class IkrToken : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{5D2B7E40-9C13-4A6F-8E25-3F1A0B7C6D94}");
    virtual const TkrWideString& GetToken() const noexcept = 0;
    virtual int32_t GetDistance() const noexcept = 0;
    virtual int16_t GetField() const noexcept = 0;

  protected:
    ~IkrToken() = default;
};
using PkrToken = Ref<IkrToken>;

class TkrToken final : public TkrInterfacedImplementation<IkrToken> {
  public:
    TkrToken(TkrWideString aToken, int32_t aDistance, int16_t aField)
        : tknToken(std::move(aToken)), tknDistance(aDistance), tknField(aField) {}
    const TkrWideString& GetToken() const noexcept override { return tknToken; }
    int32_t GetDistance() const noexcept override { return tknDistance; }
    int16_t GetField() const noexcept override { return tknField; }

  private:
    const TkrWideString tknToken;
    const int32_t tknDistance;
    const int16_t tknField;
};

PkrToken NewToken(TkrWideString aToken, int32_t aDistance, int16_t aField);

// --- The cursor engine and its full-text indices --------------------------------------------------------

class TkrFulltextCursorEngine : public TkrBaseFulltextCursorEngine {
    KR_OS_CLASS(TkrFulltextCursorEngine, TkrBaseFulltextCursorEngine)

  public:
    ~TkrFulltextCursorEngine() override;

    // aTableEngine must be a TkrFulltextTableEngine (EConvertError otherwise); builds the whole tree.
    // aCursor serves BLOB reads; it may be none for tables whose extractors read no BLOB.
    void Initialize(TkrBaseFulltextTableEngine* aTableEngine, TkrCursor* aCursor) override;
    // The full-text indices from the last to the first; the first non-zero result ends it. The temporary
    // helpers are freed at the end, also when a step fails.
    uint32_t UpdateIndex(TkrBaseTransaction* aTransaction, const void* aOldRecord, int64_t aOldRefNr,
                         const void* aNewRecord, int64_t aNewRefNr) override;

    TkrFulltextTableEngine& FulltextTableEngine() const noexcept { return *ftceFulltextTableEngine; }
    TkrCursor* FulltextCursor() const noexcept { return ftceFulltextCursor; }
    int32_t FulltextIndexCount() const noexcept { return static_cast<int32_t>(ftceFulltextIndices.size()); }
    TkrFulltextIndexCursorEngine& FulltextIndex(int32_t aIndex) const {
        return *ftceFulltextIndices.at(static_cast<size_t>(aIndex));
    }

    // Objects kept under a name for the update under way.
    TkrObject* ftceGetTempUpdateHelper(std::u16string_view aName) const;
    // Replaces (and frees) the object under the name; none removes the entry.
    void ftceSetTempUpdateHelper(std::u16string_view aName, std::unique_ptr<TkrObject> aObject);

  protected:
    virtual void CreateSubEngines();

  private:
    TkrFulltextTableEngine* ftceFulltextTableEngine = nullptr;
    TkrCursor* ftceFulltextCursor = nullptr;
    std::vector<std::unique_ptr<TkrFulltextIndexCursorEngine>> ftceFulltextIndices;
    std::unique_ptr<std::map<std::u16string, std::unique_ptr<TkrObject>, std::less<>>> ftceUpdateHelpers;
};

class TkrFulltextIndexCursorEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(TkrFulltextIndexCursorEngine, TkrBaseRegisterableEngine)

  public:
    static TkrClassRegistry& GetList();
    ~TkrFulltextIndexCursorEngine() override;

    static std::unique_ptr<TkrFulltextIndexCursorEngine> CreateFor(TkrFulltextCursorEngine* aParent,
                                                                   TkrFulltextIndexTableEngine& aTableEngine);
    // The old and the new extractor hub, a filter hub over each, and the token index hub reading the two.
    virtual void Create(TkrFulltextCursorEngine* aParent, TkrFulltextIndexTableEngine& aTableEngine);
    // Hands the old version to the old extractors (BLOBs as they were before the change) and the new one
    // to the new extractors, and answers the token index hub's result.
    virtual uint32_t UpdateIndex(TkrBaseTransaction* aTransaction, const void* aOldRecord, int64_t aOldRefNr,
                                 const void* aNewRecord, int64_t aNewRefNr);

    TkrFulltextCursorEngine& ParentFulltextCursorEngine() const noexcept {
        return *ficeParentFulltextCursorEngine;
    }
    TkrFulltextIndexTableEngine& FulltextIndexTableEngine() const noexcept {
        return *ficeFulltextIndexTableEngine;
    }
    TkrTokenExtractorHubCursorEngine& TokenExtractorHubOld() const noexcept {
        return *ficeTokenExtractorHubOld;
    }
    TkrTokenExtractorHubCursorEngine& TokenExtractorHubNew() const noexcept {
        return *ficeTokenExtractorHubNew;
    }
    TkrTokenFilterHubCursorEngine& TokenFilterHubOld() const noexcept { return *ficeTokenFilterHubOld; }
    TkrTokenFilterHubCursorEngine& TokenFilterHubNew() const noexcept { return *ficeTokenFilterHubNew; }
    TkrTokenIndexHubCursorEngine& TokenIndexHub() const noexcept { return *ficeTokenIndexHub; }

  private:
    TkrFulltextCursorEngine* ficeParentFulltextCursorEngine = nullptr;
    TkrFulltextIndexTableEngine* ficeFulltextIndexTableEngine = nullptr;
    std::unique_ptr<TkrTokenExtractorHubCursorEngine> ficeTokenExtractorHubOld;
    std::unique_ptr<TkrTokenExtractorHubCursorEngine> ficeTokenExtractorHubNew;
    std::unique_ptr<TkrTokenFilterHubCursorEngine> ficeTokenFilterHubOld;
    std::unique_ptr<TkrTokenFilterHubCursorEngine> ficeTokenFilterHubNew;
    std::unique_ptr<TkrTokenIndexHubCursorEngine> ficeTokenIndexHub;
};

// --- Token sources --------------------------------------------------------------------------------------

class TkrBaseTokenSourceCursorEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(TkrBaseTokenSourceCursorEngine, TkrBaseRegisterableEngine)

  public:
    // Starts the stream again from its first token.
    virtual void Reset() = 0;
    // The next token, or none at the end.
    virtual PkrToken NextToken() = 0;

    // None for a source made outside a full-text index.
    TkrFulltextIndexCursorEngine* ParentFulltextIndexCursorEngine() const noexcept {
        return btsceParentFulltextIndexCursorEngine;
    }

  protected:
    TkrFulltextIndexCursorEngine* btsceParentFulltextIndexCursorEngine = nullptr;
};

// --- Filters --------------------------------------------------------------------------------------------

class TkrBaseTokenFilterCursorEngine : public TkrBaseTokenSourceCursorEngine {
    KR_OS_CLASS(TkrBaseTokenFilterCursorEngine, TkrBaseTokenSourceCursorEngine)

  public:
    static TkrClassRegistry& GetList();

    // aHub none: a top filter hub or an own filter hub. aSource is the stage the filter reads.
    static std::unique_ptr<TkrBaseTokenFilterCursorEngine> CreateFor(
        TkrFulltextIndexCursorEngine* aParent, TkrTokenFilterHubCursorEngine* aHub,
        TkrBaseTokenFilterTableEngine& aTableEngine, TkrBaseTokenSourceCursorEngine* aSource);
    virtual void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenFilterHubCursorEngine* aHub,
                        TkrBaseTokenFilterTableEngine& aTableEngine, TkrBaseTokenSourceCursorEngine* aSource);

    // The base passes the source's tokens on unchanged.
    void Reset() override;
    PkrToken NextToken() override;

    TkrBaseTokenFilterTableEngine& TokenFilterTableEngine() const noexcept {
        return *btfceTokenFilterTableEngine;
    }

  protected:
    TkrTokenFilterHubCursorEngine* btfceParentTokenFilterHubCursorEngine = nullptr;
    TkrBaseTokenFilterTableEngine* btfceTokenFilterTableEngine = nullptr;
    TkrBaseTokenSourceCursorEngine* btfceTokenSource = nullptr;
};

class TkrTokenFilterHubCursorEngine : public TkrBaseTokenFilterCursorEngine {
    KR_OS_CLASS(TkrTokenFilterHubCursorEngine, TkrBaseTokenFilterCursorEngine)

  public:
    ~TkrTokenFilterHubCursorEngine() override;
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenFilterHubCursorEngine* aHub,
                TkrBaseTokenFilterTableEngine& aTableEngine,
                TkrBaseTokenSourceCursorEngine* aSource) override;
    // The last filter's stream (the source's without filters).
    void Reset() override;
    PkrToken NextToken() override;

    int32_t TokenFilterCount() const noexcept { return static_cast<int32_t>(tfhceTokenFilters.size()); }
    TkrBaseTokenFilterCursorEngine& TokenFilter(int32_t aIndex) const {
        return *tfhceTokenFilters.at(static_cast<size_t>(aIndex));
    }

  protected:
    virtual void CreateSubEngines();

  private:
    TkrTokenFilterHubTableEngine* tfhceTokenFilterHubTableEngine = nullptr;
    std::vector<std::unique_ptr<TkrBaseTokenFilterCursorEngine>> tfhceTokenFilters;
    TkrBaseTokenSourceCursorEngine* tfhceTokenSource = nullptr;
};

// Cuts tokens into words at separators. Skipped separators raise the next word's distance to at least
// the separator distance; separators at the end of a token are dropped. A token without any separator
// (an empty one too) passes on as it is.
class TkrBaseSeparatorTokenFilterCursorEngine : public TkrBaseTokenFilterCursorEngine {
    KR_OS_CLASS(TkrBaseSeparatorTokenFilterCursorEngine, TkrBaseTokenFilterCursorEngine)

  public:
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenFilterHubCursorEngine* aHub,
                TkrBaseTokenFilterTableEngine& aTableEngine,
                TkrBaseTokenSourceCursorEngine* aSource) override;
    void Reset() override;
    PkrToken NextToken() override;
    // Whether the code unit separates words.
    virtual bool IsSeparator(char16_t aChar) const = 0;

  private:
    PkrToken bstfceInputToken;
    int32_t bstfceInputPos = 0;
    int32_t bstfceNextDistance = 0;
    int32_t bstfceSeparatorDistance = 1;
};

class TkrWideCharSeparatorTokenFilterCursorEngine : public TkrBaseSeparatorTokenFilterCursorEngine {
    KR_OS_CLASS(TkrWideCharSeparatorTokenFilterCursorEngine, TkrBaseSeparatorTokenFilterCursorEngine)

  public:
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenFilterHubCursorEngine* aHub,
                TkrBaseTokenFilterTableEngine& aTableEngine,
                TkrBaseTokenSourceCursorEngine* aSource) override;
    bool IsSeparator(char16_t aChar) const override { return aChar == wcstfceSeparatorChar; }

  private:
    char16_t wcstfceSeparatorChar = u' ';
};

class TkrCategorySeparatorTokenFilterCursorEngine : public TkrBaseSeparatorTokenFilterCursorEngine {
    KR_OS_CLASS(TkrCategorySeparatorTokenFilterCursorEngine, TkrBaseSeparatorTokenFilterCursorEngine)

  public:
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenFilterHubCursorEngine* aHub,
                TkrBaseTokenFilterTableEngine& aTableEngine,
                TkrBaseTokenSourceCursorEngine* aSource) override;
    bool IsSeparator(char16_t aChar) const override {
        return krCharInCategories(aChar, cstfceSeparatorCategories);
    }

  private:
    TkrCharacterCategories cstfceSeparatorCategories = 0;
};

// Answers every token with its text transformed (unchanged without a transformer).
class TkrTransformerTokenFilterCursorEngine : public TkrBaseTokenFilterCursorEngine {
    KR_OS_CLASS(TkrTransformerTokenFilterCursorEngine, TkrBaseTokenFilterCursorEngine)

  public:
    PkrToken NextToken() override;

  protected:
    Ref<IkrWideStringTransformer> ttfceTransformer;
};

// The locale's case mapping with the descriptor's flags; the sort-key flag (1024) is refused (12289).
class TkrBaseLocaleMappingTokenFilterCursorEngine : public TkrTransformerTokenFilterCursorEngine {
    KR_OS_CLASS(TkrBaseLocaleMappingTokenFilterCursorEngine, TkrTransformerTokenFilterCursorEngine)

  public:
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenFilterHubCursorEngine* aHub,
                TkrBaseTokenFilterTableEngine& aTableEngine,
                TkrBaseTokenSourceCursorEngine* aSource) override;
};

// Folding with the descriptor's flags.
class TkrBaseFoldStringTokenFilterCursorEngine : public TkrTransformerTokenFilterCursorEngine {
    KR_OS_CLASS(TkrBaseFoldStringTokenFilterCursorEngine, TkrTransformerTokenFilterCursorEngine)

  public:
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenFilterHubCursorEngine* aHub,
                TkrBaseTokenFilterTableEngine& aTableEngine,
                TkrBaseTokenSourceCursorEngine* aSource) override;
};

// The classes that exist so that every filter table engine finds its cursor engine by name.
#define KR_FULLTEXT_FILTER_CURSOR_ENGINE(Class, Parent) \
    class Class : public Parent {                       \
        KR_OS_CLASS(Class, Parent)                      \
    };
KR_FULLTEXT_FILTER_CURSOR_ENGINE(TkrLowercaseLocaleMappingTokenFilterCursorEngine,
                                 TkrBaseLocaleMappingTokenFilterCursorEngine)
KR_FULLTEXT_FILTER_CURSOR_ENGINE(TkrUppercaseLocaleMappingTokenFilterCursorEngine,
                                 TkrBaseLocaleMappingTokenFilterCursorEngine)
KR_FULLTEXT_FILTER_CURSOR_ENGINE(TkrCustomLocaleMappingTokenFilterCursorEngine,
                                 TkrBaseLocaleMappingTokenFilterCursorEngine)
KR_FULLTEXT_FILTER_CURSOR_ENGINE(TkrPreComposeFoldStringTokenFilterCursorEngine,
                                 TkrBaseFoldStringTokenFilterCursorEngine)
KR_FULLTEXT_FILTER_CURSOR_ENGINE(TkrDecomposeFoldStringTokenFilterCursorEngine,
                                 TkrBaseFoldStringTokenFilterCursorEngine)
KR_FULLTEXT_FILTER_CURSOR_ENGINE(TkrCustomFoldStringTokenFilterCursorEngine,
                                 TkrBaseFoldStringTokenFilterCursorEngine)
#undef KR_FULLTEXT_FILTER_CURSOR_ENGINE

// Applies the descriptor's replace items in order to every token; a token that comes out unchanged
// passes on as it is, an empty result still gives a token.
class TkrStringReplaceTokenFilterCursorEngine : public TkrBaseTokenFilterCursorEngine {
    KR_OS_CLASS(TkrStringReplaceTokenFilterCursorEngine, TkrBaseTokenFilterCursorEngine)

  public:
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenFilterHubCursorEngine* aHub,
                TkrBaseTokenFilterTableEngine& aTableEngine,
                TkrBaseTokenSourceCursorEngine* aSource) override;
    PkrToken NextToken() override;

  private:
    TkrStringReplaceTokenFilterItems srtfceItems;
};

// --- Extractors -----------------------------------------------------------------------------------------

class TkrBaseTokenExtractorCursorEngine;

// Reads an extractor's own tokens for its own filter hub.
class TkrTokenExtractorSourceRedirectorCursorEngine : public TkrBaseTokenSourceCursorEngine {
    KR_OS_CLASS(TkrTokenExtractorSourceRedirectorCursorEngine, TkrBaseTokenSourceCursorEngine)

  public:
    void Setup(TkrBaseTokenExtractorCursorEngine* aParent) noexcept;
    void Reset() override;
    PkrToken NextToken() override;

  private:
    TkrBaseTokenExtractorCursorEngine* tesrceParent = nullptr;
};

class TkrBaseTokenExtractorCursorEngine : public TkrBaseTokenSourceCursorEngine {
    KR_OS_CLASS(TkrBaseTokenExtractorCursorEngine, TkrBaseTokenSourceCursorEngine)

  public:
    static TkrClassRegistry& GetList();
    ~TkrBaseTokenExtractorCursorEngine() override;

    static std::unique_ptr<TkrBaseTokenExtractorCursorEngine> CreateFor(
        TkrFulltextIndexCursorEngine* aParent, TkrTokenExtractorHubCursorEngine* aHub,
        TkrBaseTokenExtractorTableEngine& aTableEngine);
    // With own filters: a redirector to the own tokens and a filter hub over it.
    virtual void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenExtractorHubCursorEngine* aHub,
                        TkrBaseTokenExtractorTableEngine& aTableEngine);

    // Through the own filter hub when there is one.
    void Reset() override;
    PkrToken NextToken() override;
    // The record version to tokenise (none: no tokens); aReadOrg: BLOBs as they were before the change
    // under way. Nothing in the base.
    virtual void Initialize(const uint8_t* aRecord, int64_t aRefNr, bool aReadOrg);
    // The extractor's own tokens.
    virtual void ResetInternal() = 0;
    virtual PkrToken NextTokenInternal() = 0;

    TkrBaseTokenExtractorTableEngine& TokenExtractorTableEngine() const noexcept {
        return *bteceTokenExtractorTableEngine;
    }

  protected:
    TkrTokenExtractorHubCursorEngine* bteceParentTokenExtractorHubCursorEngine = nullptr;
    TkrBaseTokenExtractorTableEngine* bteceTokenExtractorTableEngine = nullptr;
    std::unique_ptr<TkrTokenExtractorSourceRedirectorCursorEngine> bteceTokenFilterHubSource;
    std::unique_ptr<TkrTokenFilterHubCursorEngine> bteceTokenFilterHub;
};

class TkrTokenExtractorHubCursorEngine : public TkrBaseTokenExtractorCursorEngine {
    KR_OS_CLASS(TkrTokenExtractorHubCursorEngine, TkrBaseTokenExtractorCursorEngine)

  public:
    ~TkrTokenExtractorHubCursorEngine() override;
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenExtractorHubCursorEngine* aHub,
                TkrBaseTokenExtractorTableEngine& aTableEngine) override;
    void Initialize(const uint8_t* aRecord, int64_t aRefNr, bool aReadOrg) override;
    void ResetInternal() override;
    PkrToken NextTokenInternal() override;

    int32_t TokenExtractorCount() const noexcept { return static_cast<int32_t>(tehceTokenExtractors.size()); }

  protected:
    virtual void CreateSubEngines();

  private:
    TkrTokenExtractorHubTableEngine* tehceTokenExtractorHubTableEngine = nullptr;
    std::vector<std::unique_ptr<TkrBaseTokenExtractorCursorEngine>> tehceTokenExtractors;
    int32_t tehceCurrentExtractor = 0;
};

// Converts one field's value: the text as UTF-16 and whether there is one.
class TkrFieldTokenExtractorCursorEngine;
using TkrTokenMethod = bool (TkrFieldTokenExtractorCursorEngine::*)(TkrWideString& aText);

class TkrFieldTokenExtractorCursorEngine : public TkrBaseTokenExtractorCursorEngine {
    KR_OS_CLASS(TkrFieldTokenExtractorCursorEngine, TkrBaseTokenExtractorCursorEngine)

  public:
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenExtractorHubCursorEngine* aHub,
                TkrBaseTokenExtractorTableEngine& aTableEngine) override;
    void Initialize(const uint8_t* aRecord, int64_t aRefNr, bool aReadOrg) override;
    void ResetInternal() override { fteceUsed = false; }
    PkrToken NextTokenInternal() override;

  private:
    const uint8_t* FieldValue() const noexcept;
    // Short strings: a length byte, then the bytes (never more than the field holds).
    bool fteceShortStringConvert(TkrWideString& aText);
    // Null-terminated strings: the bytes up to a zero byte or the field's end.
    bool fteceNullStringConvert(TkrWideString& aText);
    // UTF-16 up to a zero code unit or the field's end.
    bool fteceWideStringConvert(TkrWideString& aText);
    bool fteceBlobMemoConvert(TkrWideString& aText);
    bool fteceBlobWideMemoConvert(TkrWideString& aText);
    bool BytesToText(std::string_view aBytes, std::u16string_view aContext, TkrWideString& aText) const;
    // The BLOB's bytes through the cursor; false for no BLOB, an empty one or a failed read.
    bool ReadBlob(std::vector<uint8_t>& aBytes) const;

    TkrFieldTokenExtractorTableEngine* fteceFieldTokenExtractorTableEngine = nullptr;
    TkrFieldsDescriptor* fteceFieldsDescriptor = nullptr;
    TkrFieldDescriptor* fteceField = nullptr;
    int32_t fteceDistance = 0;
    int32_t fteceFieldNumber = 0;
    const uint8_t* fteceRecord = nullptr;
    bool fteceReadOrg = false;
    bool fteceUsed = false;
    TkrTokenMethod fteceFieldToToken = nullptr;
    uint16_t fteceCodepage = 0;
};

// --- Token indices --------------------------------------------------------------------------------------

// A token index of a full-text index: reads the old and the new version's tokens (through its own filter
// hubs when it has own filters) and brings its stored tokens from the old state to the new one.
class TkrBaseTokenIndexCursorEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(TkrBaseTokenIndexCursorEngine, TkrBaseRegisterableEngine)

  public:
    static TkrClassRegistry& GetList();
    ~TkrBaseTokenIndexCursorEngine() override;

    static std::unique_ptr<TkrBaseTokenIndexCursorEngine> CreateFor(
        TkrFulltextIndexCursorEngine* aParent, TkrTokenIndexHubCursorEngine* aHub,
        TkrBaseTokenIndexTableEngine& aTableEngine, TkrBaseTokenSourceCursorEngine* aSourceOld,
        TkrBaseTokenSourceCursorEngine* aSourceNew);
    virtual void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenIndexHubCursorEngine* aHub,
                        TkrBaseTokenIndexTableEngine& aTableEngine,
                        TkrBaseTokenSourceCursorEngine* aSourceOld,
                        TkrBaseTokenSourceCursorEngine* aSourceNew);
    // 0 on success. The base answers 12289 "bticeUpdateIndex is not supported by <class>" (not raised).
    virtual uint32_t bticeUpdateIndex(TkrBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                      int64_t aOldRefNr, const uint8_t* aNewRecord, int64_t aNewRefNr);

    TkrBaseTokenIndexTableEngine& TokenIndexTableEngine() const noexcept {
        return *bticeTokenIndexTableEngine;
    }
    TkrBaseTokenSourceCursorEngine& TokenSourceOld() const noexcept { return *bticeTokenSourceOld; }
    TkrBaseTokenSourceCursorEngine& TokenSourceNew() const noexcept { return *bticeTokenSourceNew; }

  protected:
    TkrFulltextIndexCursorEngine* bticeParentFulltextIndexCursorEngine = nullptr;
    TkrTokenIndexHubCursorEngine* bticeParentTokenIndexHubCursorEngine = nullptr;
    TkrBaseTokenIndexTableEngine* bticeTokenIndexTableEngine = nullptr;
    std::unique_ptr<TkrTokenFilterHubCursorEngine> bticeTokenFilterHubOld;
    std::unique_ptr<TkrTokenFilterHubCursorEngine> bticeTokenFilterHubNew;
    TkrBaseTokenSourceCursorEngine* bticeTokenSourceOld = nullptr;
    TkrBaseTokenSourceCursorEngine* bticeTokenSourceNew = nullptr;
};

class TkrTokenIndexHubCursorEngine : public TkrBaseTokenIndexCursorEngine {
    KR_OS_CLASS(TkrTokenIndexHubCursorEngine, TkrBaseTokenIndexCursorEngine)

  public:
    ~TkrTokenIndexHubCursorEngine() override;
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenIndexHubCursorEngine* aHub,
                TkrBaseTokenIndexTableEngine& aTableEngine, TkrBaseTokenSourceCursorEngine* aSourceOld,
                TkrBaseTokenSourceCursorEngine* aSourceNew) override;
    // The members in order; the first non-zero result.
    uint32_t bticeUpdateIndex(TkrBaseTransaction* aTransaction, const uint8_t* aOldRecord, int64_t aOldRefNr,
                              const uint8_t* aNewRecord, int64_t aNewRefNr) override;

    int32_t TokenIndexCount() const noexcept { return static_cast<int32_t>(tihceTokenIndexs.size()); }
    TkrBaseTokenIndexCursorEngine& TokenIndex(int32_t aIndex) const {
        return *tihceTokenIndexs.at(static_cast<size_t>(aIndex));
    }

  protected:
    virtual void CreateSubEngines();

  private:
    TkrTokenIndexHubTableEngine* tihceTokenIndexHubTableEngine = nullptr;
    std::vector<std::unique_ptr<TkrBaseTokenIndexCursorEngine>> tihceTokenIndexs;
};

// Registers the full-text cursor engine classes (krRegisterStorageSubEngines calls it once).
void krRegisterFulltextCursorEngines();

}  // namespace kr
