/*
 * Turns the old and new versions of a record into two streams of tokens and hands both to the
 * token indices of each full-text index. Tokens are pulled, not pushed: a token index asks its
 * source, the request passes back through the chained filters to an extractor, and the extractor
 * reads a field of the record. The engines mirror a tree of table engines, are created by class
 * name and then wired by Create(), and hold plain pointers to their sources. Destruction therefore
 * runs from reader to source, and a stream must be reset before it is read again.
 */
#include "engine/storage/fulltext_cursor_engines.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/code_page_text.h"
#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/storage/deadline.h"
#include "platform/unicode.h"

namespace kr {

namespace {

// A filter hub cursor engine over aSource for a filter hub table engine.
std::unique_ptr<TkrTokenFilterHubCursorEngine> NewFilterHub(TkrFulltextIndexCursorEngine* aParent,
                                                            TkrTokenFilterHubTableEngine& aTableEngine,
                                                            TkrBaseTokenSourceCursorEngine* aSource) {
    // The hub itself belongs to no other hub, hence the null second argument. CreateFor() returns
    // the base type, which is narrowed here to the hub type the callers store.
    return krFulltextEngineAs<TkrTokenFilterHubCursorEngine>(
        TkrBaseTokenFilterCursorEngine::CreateFor(aParent, nullptr, aTableEngine, aSource));
}

// Ties a hold on the thread's deadline to a scope, so that it is released on early returns and
// exceptions too. Copying is deleted because a copy would release the same hold a second time.
struct TkrDeadlineHold {
    TkrDeadlineHold() { krHoldThreadDeadline(); }
    ~TkrDeadlineHold() { krReleaseDeadlineHold(); }
    TkrDeadlineHold(const TkrDeadlineHold&) = delete;
    TkrDeadlineHold& operator=(const TkrDeadlineHold&) = delete;
};

// One registry for each family of engines, handed out by the GetList() of that family's base
// class.
TkrClassRegistry gFulltextIndexCursorEngines;
TkrClassRegistry gTokenExtractorCursorEngines;
TkrClassRegistry gTokenFilterCursorEngines;
TkrClassRegistry gTokenIndexCursorEngines;

// Every byte as the code unit of the same value.
TkrWideString BytesAsUnits(std::string_view aBytes) {
    TkrWideString text(aBytes.size(), u'\0');
    // The cast matters where char is signed: byte 0xE9 has to become unit 0x00E9, while a direct
    // conversion would extend the sign and give 0xFFE9.
    for (size_t i = 0; i < aBytes.size(); ++i) text[i] = static_cast<unsigned char>(aBytes[i]);
    return text;
}

}  // namespace

// Filters that alter the text, distance or field build a new token here and leave the one they
// received untouched.
PkrToken NewToken(TkrWideString aToken, int32_t aDistance, int16_t aField) {
    return PkrToken(new TkrToken(std::move(aToken), aDistance, aField));
}

// --- The cursor engine ----------------------------------------------------------------------------------

TkrFulltextCursorEngine::~TkrFulltextCursorEngine() {
    while (!ftceFulltextIndices.empty()) ftceFulltextIndices.pop_back();
}

// Stores both arguments as plain pointers, so the table engine and the cursor must outlive this
// engine. The cursor is needed later, when a field extractor reads blobs. The index engines are
// appended to the list, so a second call would add a second set.
void TkrFulltextCursorEngine::Initialize(TkrBaseFulltextTableEngine* aTableEngine, TkrCursor* aCursor) {
    if (aTableEngine == nullptr) krRaiseInvalidFulltextClass();
    ftceFulltextTableEngine = &krFulltextAs<TkrFulltextTableEngine>(*aTableEngine);
    ftceFulltextCursor = aCursor;
    CreateSubEngines();
}

// Keeps the order of the table engine's indices, so position i means the same index in both.
void TkrFulltextCursorEngine::CreateSubEngines() {
    for (int32_t i = 0; i < ftceFulltextTableEngine->FulltextIndexCount(); ++i)
        ftceFulltextIndices.push_back(
            TkrFulltextIndexCursorEngine::CreateFor(this, ftceFulltextTableEngine->FulltextIndex(i)));
}

// Updates the indices from the last to the first and stops at the first non-zero code, which
// becomes the result. What earlier indices have already changed is not undone here, so the caller
// has to deal with a partly applied update.
uint32_t TkrFulltextCursorEngine::UpdateIndex(TkrBaseTransaction* aTransaction, const void* aOldRecord,
                                              int64_t aOldRefNr, const void* aNewRecord, int64_t aNewRefNr) {
    // Frees the temporary helpers on success, on an error code and on an exception alike. Helpers
    // can thus be shared between the indices within one update but do not carry over into the
    // next.
    struct HelpersFreed {
        TkrFulltextCursorEngine& Engine;
        ~HelpersFreed() { Engine.ftceUpdateHelpers.reset(); }
    } freed{*this};
    // The test compares before it decrements, which keeps the unsigned counter from wrapping:
    // three indices run as 2, 1, 0, and an empty list runs not at all.
    for (size_t i = ftceFulltextIndices.size(); i-- > 0;) {
        if (const uint32_t code = ftceFulltextIndices[i]->UpdateIndex(aTransaction, aOldRecord, aOldRefNr,
                                                                      aNewRecord, aNewRefNr))
            return code;
    }
    return 0;
}

// Returns a borrowed pointer, or null when the name is unknown. It stays valid until the entry is
// replaced or removed, or until UpdateIndex() frees the helpers on its way out.
TkrObject* TkrFulltextCursorEngine::ftceGetTempUpdateHelper(std::u16string_view aName) const {
    if (!ftceUpdateHelpers) return nullptr;
    const auto found = ftceUpdateHelpers->find(aName);
    return found == ftceUpdateHelpers->end() ? nullptr : found->second.get();
}

// Takes ownership of the object. A null object removes the entry of that name, and an existing
// entry is replaced, which destroys the earlier helper and leaves pointers to it dangling.
void TkrFulltextCursorEngine::ftceSetTempUpdateHelper(std::u16string_view aName,
                                                      std::unique_ptr<TkrObject> aObject) {
    if (!ftceUpdateHelpers) {
        if (!aObject) return;
        // The map is created with the first real helper, so updates that need none pay nothing.
        // std::less<> lets find() take the string view without building a string.
        ftceUpdateHelpers =
            std::make_unique<std::map<std::u16string, std::unique_ptr<TkrObject>, std::less<>>>();
    }
    const auto found = ftceUpdateHelpers->find(aName);
    if (!aObject) {
        if (found != ftceUpdateHelpers->end()) ftceUpdateHelpers->erase(found);
    } else if (found != ftceUpdateHelpers->end()) {
        found->second = std::move(aObject);
    } else {
        ftceUpdateHelpers->emplace(std::u16string(aName), std::move(aObject));
    }
}

// --- Full-text indices ----------------------------------------------------------------------------------

TkrClassRegistry& TkrFulltextIndexCursorEngine::GetList() { return gFulltextIndexCursorEngines; }

TkrFulltextIndexCursorEngine::~TkrFulltextIndexCursorEngine() {
    // The readers go before the streams they read.
    ficeTokenIndexHub.reset();
    ficeTokenFilterHubOld.reset();
    ficeTokenFilterHubNew.reset();
    ficeTokenExtractorHubOld.reset();
    ficeTokenExtractorHubNew.reset();
}

// The concrete class follows from the table engine's class name and the two suffixes passed along.
// Creation has two steps: the object is made first, then the virtual Create() wires it, so that a
// derived class can add its own setup.
std::unique_ptr<TkrFulltextIndexCursorEngine> TkrFulltextIndexCursorEngine::CreateFor(
    TkrFulltextCursorEngine* aParent, TkrFulltextIndexTableEngine& aTableEngine) {
    auto engine = krNewFulltextEngine<TkrFulltextIndexCursorEngine, EkrFulltextIndexCursorEngineException>(
        u"FulltextIndex", aTableEngine.ClassName(), u"TableEngine", u"CursorEngine");
    engine->Create(aParent, aTableEngine);
    return engine;
}

// Builds two parallel chains, one for the old record and one for the new: extractor hub, then
// filter hub, with a single index hub reading both ends. Each stage takes a plain pointer to the
// stage before it, so the order of the assignments is fixed.
void TkrFulltextIndexCursorEngine::Create(TkrFulltextCursorEngine* aParent,
                                          TkrFulltextIndexTableEngine& aTableEngine) {
    ficeParentFulltextCursorEngine = aParent;
    ficeFulltextIndexTableEngine = &aTableEngine;
    // Both hubs come from the same table engine but keep separate read positions, so a token index
    // may read the old and the new stream in turns.
    const auto extractors = [&] {
        return krFulltextEngineAs<TkrTokenExtractorHubCursorEngine>(
            TkrBaseTokenExtractorCursorEngine::CreateFor(this, nullptr, aTableEngine.TokenExtractorHub()));
    };
    ficeTokenExtractorHubOld = extractors();
    ficeTokenExtractorHubNew = extractors();
    ficeTokenFilterHubOld = NewFilterHub(this, aTableEngine.TokenFilterHub(), ficeTokenExtractorHubOld.get());
    ficeTokenFilterHubNew = NewFilterHub(this, aTableEngine.TokenFilterHub(), ficeTokenExtractorHubNew.get());
    ficeTokenIndexHub = krFulltextEngineAs<TkrTokenIndexHubCursorEngine>(
        TkrBaseTokenIndexCursorEngine::CreateFor(this, nullptr, aTableEngine.TokenIndexHub(),
                                                 ficeTokenFilterHubOld.get(), ficeTokenFilterHubNew.get()));
}

// Points the extractors at the records and lets the index hub pull the tokens. The records are not
// copied, so both must stay valid until this returns. A null record makes its field extractors
// give no tokens, which suits an update that has only one side.
uint32_t TkrFulltextIndexCursorEngine::UpdateIndex(TkrBaseTransaction* aTransaction, const void* aOldRecord,
                                                   int64_t aOldRefNr, const void* aNewRecord,
                                                   int64_t aNewRefNr) {
    const auto* oldRecord = static_cast<const uint8_t*>(aOldRecord);
    const auto* newRecord = static_cast<const uint8_t*>(aNewRecord);
    // The flag asks for the original blob contents on the old side; the new side reads the current
    // ones.
    ficeTokenExtractorHubOld->Initialize(oldRecord, aOldRefNr, true);
    ficeTokenExtractorHubNew->Initialize(newRecord, aNewRefNr, false);
    return ficeTokenIndexHub->bticeUpdateIndex(aTransaction, oldRecord, aOldRefNr, newRecord, aNewRefNr);
}

// --- Filters --------------------------------------------------------------------------------------------

TkrClassRegistry& TkrBaseTokenFilterCursorEngine::GetList() { return gTokenFilterCursorEngines; }

// The source is borrowed, not owned: whoever creates the filter must keep the source alive for as
// long as tokens are pulled.
std::unique_ptr<TkrBaseTokenFilterCursorEngine> TkrBaseTokenFilterCursorEngine::CreateFor(
    TkrFulltextIndexCursorEngine* aParent, TkrTokenFilterHubCursorEngine* aHub,
    TkrBaseTokenFilterTableEngine& aTableEngine, TkrBaseTokenSourceCursorEngine* aSource) {
    auto engine =
        krNewFulltextEngine<TkrBaseTokenFilterCursorEngine, EkrBaseTokenFilterCursorEngineException>(
            u"TokenFilter", aTableEngine.ClassName(), u"TableEngine", u"CursorEngine");
    engine->Create(aParent, aHub, aTableEngine, aSource);
    return engine;
}

// Overrides call this first and then read their own settings from the descriptor. The source may
// be null, in which case the filter acts as an empty stream.
void TkrBaseTokenFilterCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                            TkrTokenFilterHubCursorEngine* aHub,
                                            TkrBaseTokenFilterTableEngine& aTableEngine,
                                            TkrBaseTokenSourceCursorEngine* aSource) {
    btsceParentFulltextIndexCursorEngine = aParent;
    btfceParentTokenFilterHubCursorEngine = aHub;
    btfceTokenFilterTableEngine = &aTableEngine;
    btfceTokenSource = aSource;
}

// Rewinding travels towards the extractor. A filter that buffers part of a token must override
// this and drop its buffer as well.
void TkrBaseTokenFilterCursorEngine::Reset() {
    if (btfceTokenSource != nullptr) btfceTokenSource->Reset();
}

// The default passes tokens through unchanged. Derived filters call it to fetch their input.
PkrToken TkrBaseTokenFilterCursorEngine::NextToken() {
    return btfceTokenSource != nullptr ? btfceTokenSource->NextToken() : nullptr;
}

TkrTokenFilterHubCursorEngine::~TkrTokenFilterHubCursorEngine() {
    // Each filter reads the one before it: the last goes first.
    while (!tfhceTokenFilters.empty()) tfhceTokenFilters.pop_back();
}

void TkrTokenFilterHubCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                           TkrTokenFilterHubCursorEngine* aHub,
                                           TkrBaseTokenFilterTableEngine& aTableEngine,
                                           TkrBaseTokenSourceCursorEngine* aSource) {
    TkrBaseTokenFilterCursorEngine::Create(aParent, aHub, aTableEngine, aSource);
    tfhceTokenFilterHubTableEngine = &krFulltextAs<TkrTokenFilterHubTableEngine>(aTableEngine);
    // This member first names the hub's input and is moved along by CreateSubEngines() until it
    // names the hub's output. It must therefore be set before that call.
    tfhceTokenSource = aSource;
    CreateSubEngines();
}

// Links the filters into a chain. With filters F0 and F1 over source S, F0 reads S, F1 reads F0,
// and the hub ends up reading F1. Without filters the hub reads S directly and changes nothing.
void TkrTokenFilterHubCursorEngine::CreateSubEngines() {
    for (int32_t i = 0; i < tfhceTokenFilterHubTableEngine->TokenFilterCount(); ++i) {
        tfhceTokenFilters.push_back(CreateFor(btsceParentFulltextIndexCursorEngine, this,
                                              tfhceTokenFilterHubTableEngine->TokenFilter(i),
                                              tfhceTokenSource));
        // The pointer survives later growth of the list, because growth moves the owning pointers
        // and not the engines themselves.
        tfhceTokenSource = tfhceTokenFilters.back().get();
    }
}

// Uses the last filter rather than the inherited source, so that the reset passes through the
// whole chain. Resetting the hub's input alone would leave half-split tokens in the filters.
void TkrTokenFilterHubCursorEngine::Reset() {
    if (tfhceTokenSource != nullptr) tfhceTokenSource->Reset();
}

PkrToken TkrTokenFilterHubCursorEngine::NextToken() {
    return tfhceTokenSource != nullptr ? tfhceTokenSource->NextToken() : nullptr;
}

void TkrBaseSeparatorTokenFilterCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                                     TkrTokenFilterHubCursorEngine* aHub,
                                                     TkrBaseTokenFilterTableEngine& aTableEngine,
                                                     TkrBaseTokenSourceCursorEngine* aSource) {
    TkrBaseTokenFilterCursorEngine::Create(aParent, aHub, aTableEngine, aSource);
    bstfceSeparatorDistance =
        krFulltextAs<TkrBaseSeparatorTokenFilterDescriptor>(aTableEngine.TokenFilterDescriptor())
            .SeparatorDistance();
}

// The token being split is dropped before the source is rewound; otherwise the next read would
// begin with leftover words of the old stream. The next distance needs no reset, as it is set
// again with each new input token.
void TkrBaseSeparatorTokenFilterCursorEngine::Reset() {
    bstfceInputToken = nullptr;
    bstfceInputPos = 0;
    TkrBaseTokenFilterCursorEngine::Reset();
}

// Splits input tokens into words, one word per call, remembering the position between calls. Take
// "ab--cd" at distance 1, with "-" as separator and a separator distance of 5. The first call
// returns "ab" at distance 1 and sets the next distance to 1. The second skips positions 2 and 3,
// raises the distance to max(1, 5) = 5 and returns "cd" with it.
PkrToken TkrBaseSeparatorTokenFilterCursorEngine::NextToken() {
    for (;;) {
        if (!bstfceInputToken) {
            bstfceInputToken = TkrBaseTokenFilterCursorEngine::NextToken();
            if (!bstfceInputToken) return nullptr;
            bstfceInputPos = 0;
            // The first word inherits the distance of the token it came from, so the gap to the
            // preceding token is kept.
            bstfceNextDistance = bstfceInputToken->GetDistance();
        }
        const TkrWideString& text = bstfceInputToken->GetToken();
        const auto length = static_cast<int32_t>(text.size());
        const int32_t start = bstfceInputPos;
        while (bstfceInputPos < length && IsSeparator(text[static_cast<size_t>(bstfceInputPos)]))
            ++bstfceInputPos;
        // Separators can widen the gap but not narrow it: an input distance of 7 stays 7 when the
        // separator distance is 5. A run of several separators counts once.
        if (bstfceInputPos != start)
            bstfceNextDistance = std::max(bstfceNextDistance, bstfceSeparatorDistance);
        const int32_t word = bstfceInputPos;
        while (bstfceInputPos < length && !IsSeparator(text[static_cast<size_t>(bstfceInputPos)]))
            ++bstfceInputPos;
        // Nothing was skipped and the word reaches the end, so the token has no separator and is
        // handed on without a copy. An empty token takes this path too.
        if (word == 0 && bstfceInputPos >= length) return std::exchange(bstfceInputToken, nullptr);
        PkrToken answer;
        // No word is left when the text ends in separators, as on the call after "ab" in "ab--".
        // The loop then goes on to the next input token instead of returning null, which would end
        // the stream early.
        if (word != bstfceInputPos)
            answer =
                NewToken(text.substr(static_cast<size_t>(word), static_cast<size_t>(bstfceInputPos - word)),
                         bstfceNextDistance, bstfceInputToken->GetField());
        // The text is a reference into the input token, so the token may be released only after
        // the word has been copied out.
        if (bstfceInputPos >= length)
            bstfceInputToken = nullptr;
        else
            bstfceNextDistance = 1;
        if (answer) return answer;
    }
}

// Adds what the base class leaves open, namely what counts as a separator. Splitting and distances
// stay in the base NextToken(), which asks IsSeparator() about each character.
void TkrWideCharSeparatorTokenFilterCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                                         TkrTokenFilterHubCursorEngine* aHub,
                                                         TkrBaseTokenFilterTableEngine& aTableEngine,
                                                         TkrBaseTokenSourceCursorEngine* aSource) {
    TkrBaseSeparatorTokenFilterCursorEngine::Create(aParent, aHub, aTableEngine, aSource);
    wcstfceSeparatorChar =
        krFulltextAs<TkrWideCharSeparatorTokenFilterDescriptor>(aTableEngine.TokenFilterDescriptor())
            .SeparatorChar();
}

void TkrCategorySeparatorTokenFilterCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                                         TkrTokenFilterHubCursorEngine* aHub,
                                                         TkrBaseTokenFilterTableEngine& aTableEngine,
                                                         TkrBaseTokenSourceCursorEngine* aSource) {
    TkrBaseSeparatorTokenFilterCursorEngine::Create(aParent, aHub, aTableEngine, aSource);
    // Here a separator is described by a set of character categories instead of one fixed
    // character.
    cstfceSeparatorCategories =
        krFulltextAs<TkrCategorySeparatorTokenFilterDescriptor>(aTableEngine.TokenFilterDescriptor())
            .SeparatorCategories();
}

// Replaces the text but keeps distance and field, so word positions in the index do not shift.
// Without a transformer the token passes through as it is.
PkrToken TkrTransformerTokenFilterCursorEngine::NextToken() {
    PkrToken token = TkrBaseTokenFilterCursorEngine::NextToken();
    if (!token || !ttfceTransformer) return token;
    return NewToken(ttfceTransformer->Transform(token->GetToken()), token->GetDistance(), token->GetField());
}

// Builds the transformer once for the engine, not per token. The flags of the descriptor select
// the mapping, so the locale-mapping filters can share this code.
void TkrBaseLocaleMappingTokenFilterCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                                         TkrTokenFilterHubCursorEngine* aHub,
                                                         TkrBaseTokenFilterTableEngine& aTableEngine,
                                                         TkrBaseTokenSourceCursorEngine* aSource) {
    TkrTransformerTokenFilterCursorEngine::Create(aParent, aHub, aTableEngine, aSource);
    const auto& descriptor =
        krFulltextAs<TkrBaseLocaleMappingTokenFilterDescriptor>(aTableEngine.TokenFilterDescriptor());
    // The descriptor may have no locale, so the pointer is tested before use.
    const TkrLocaleDescriptor* locale = descriptor.UsedLocaleDescriptor();
    ttfceTransformer = Ref<IkrWideStringTransformer>(new TkrWideStringLocaleMappingTransformer(
        locale != nullptr ? locale->Locale() : 0, descriptor.Flags()));
}

// Works like the locale mapping, except that folding depends on flags alone and takes no locale.
void TkrBaseFoldStringTokenFilterCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                                      TkrTokenFilterHubCursorEngine* aHub,
                                                      TkrBaseTokenFilterTableEngine& aTableEngine,
                                                      TkrBaseTokenSourceCursorEngine* aSource) {
    TkrTransformerTokenFilterCursorEngine::Create(aParent, aHub, aTableEngine, aSource);
    const auto& descriptor =
        krFulltextAs<TkrBaseFoldStringTokenFilterDescriptor>(aTableEngine.TokenFilterDescriptor());
    ttfceTransformer =
        Ref<IkrWideStringTransformer>(new TkrWideStringFoldStringTransformer(descriptor.Flags()));
}

void TkrStringReplaceTokenFilterCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                                     TkrTokenFilterHubCursorEngine* aHub,
                                                     TkrBaseTokenFilterTableEngine& aTableEngine,
                                                     TkrBaseTokenSourceCursorEngine* aSource) {
    TkrBaseTokenFilterCursorEngine::Create(aParent, aHub, aTableEngine, aSource);
    const auto& descriptor =
        krFulltextAs<TkrStringReplaceTokenFilterDescriptor>(aTableEngine.TokenFilterDescriptor());
    // Clearing first keeps a repeated Create() from doubling the list. The order of the items is
    // kept because it affects the result.
    srtfceItems.clear();
    for (int32_t i = 0; i < descriptor.ItemCount(); ++i) srtfceItems.push_back(descriptor.Item(i));
}

namespace {

// Converts in place in a buffer of fixed size, so one unit maps to one unit and the length cannot
// change. ReplaceOccurrences() depends on that.
TkrWideString UpperCased(std::u16string_view aText) {
    TkrWideString text(aText);
    os::ToUpperSimple(text.data(), text.size(), os::LOCALE_USER_DEFAULT);
    return text;
}

// aText with the first (or, with aAll, every non-overlapping) occurrence of the item's old pattern
// replaced; the search ignores case under the user's locale when the item says so.
TkrWideString ReplaceOccurrences(const TkrWideString& aText, const TkrStringReplaceTokenFilterItem& aItem,
                                 bool aAll) {
    const std::u16string_view pattern = aItem.srtfiOldPattern;
    // An empty pattern would be found at the current position again and again without moving
    // forward, so replacing all occurrences would not end.
    if (pattern.empty()) return aText;
    // The simple mappings keep the length, so positions in the searched text are positions in aText.
    const TkrWideString searched = aItem.srtfiIgnoreCase ? UpperCased(aText) : aText;
    const TkrWideString wanted = aItem.srtfiIgnoreCase ? UpperCased(pattern) : TkrWideString(pattern);
    TkrWideString result;
    size_t from = 0;
    // Searches one string and copies from the other, so kept parts retain their case. For "aXbxc"
    // with pattern "x" and new text "--", ignoring case, the search runs on "AXBXC" and matches at
    // 1 and 3. Replacing all gives "a--b--c"; replacing the first gives "a--bxc".
    for (;;) {
        const size_t at = searched.find(wanted, from);
        if (at == TkrWideString::npos) break;
        result.append(aText, from, at - from);
        result += aItem.srtfiNewPattern;
        // The search resumes behind the match in the source text, so inserted text is not searched
        // again. Replacing "a" by "aa" turns "aa" into "aaaa" and stops.
        from = at + wanted.size();
        if (!aAll) break;
    }
    // Copies the rest, or the whole text when nothing matched. A match at the very end leaves an
    // empty rest, which append() accepts.
    result.append(aText, from, TkrWideString::npos);
    return result;
}

}  // namespace

// Applies the items in order, each to the result of the one before: "a" to "b" followed by "b" to
// "c" turns "a" into "c".
PkrToken TkrStringReplaceTokenFilterCursorEngine::NextToken() {
    PkrToken token = TkrBaseTokenFilterCursorEngine::NextToken();
    if (!token || srtfceItems.empty()) return token;
    TkrWideString text = token->GetToken();
    for (const TkrStringReplaceTokenFilterItem& item : srtfceItems) {
        switch (item.srtfiReplaceKind) {
            case srkOne:
            case srkAll:
                text = ReplaceOccurrences(text, item, item.srtfiReplaceKind == srkAll);
                break;
            case srkWhole:
                // Here the entire token must equal the pattern. Ignoring case goes through
                // krSameAsciiNames and not through the locale-based upper-casing of the other two
                // kinds.
                if (item.srtfiIgnoreCase ? krSameAsciiNames(text, item.srtfiOldPattern)
                                         : text == item.srtfiOldPattern)
                    text = item.srtfiNewPattern;
                break;
        }
    }
    // An unchanged token is passed on without a new allocation. A changed one keeps its distance
    // and field, and it is passed on even when its text has become empty.
    if (text == token->GetToken()) return token;
    return NewToken(std::move(text), token->GetDistance(), token->GetField());
}

// --- Extractors -----------------------------------------------------------------------------------------

void TkrTokenExtractorSourceRedirectorCursorEngine::Setup(
    TkrBaseTokenExtractorCursorEngine* aParent) noexcept {
    // The redirector is owned by this extractor, so the plain pointer back to it stays valid.
    tesrceParent = aParent;
    btsceParentFulltextIndexCursorEngine = aParent->ParentFulltextIndexCursorEngine();
}

// Goes to ResetInternal() and not to Reset(). With a filter hub present, Reset() leads back
// through the filters to this redirector and would recurse without end.
void TkrTokenExtractorSourceRedirectorCursorEngine::Reset() { tesrceParent->ResetInternal(); }

// Skips the extractor's own NextToken() for the same reason: that method asks the filter hub,
// which ends up here.
PkrToken TkrTokenExtractorSourceRedirectorCursorEngine::NextToken() {
    return tesrceParent->NextTokenInternal();
}

TkrClassRegistry& TkrBaseTokenExtractorCursorEngine::GetList() { return gTokenExtractorCursorEngines; }

TkrBaseTokenExtractorCursorEngine::~TkrBaseTokenExtractorCursorEngine() {
    // The filter hub reads the redirector, so the hub goes first.
    bteceTokenFilterHub.reset();
    bteceTokenFilterHubSource.reset();
}

// A null hub marks the topmost extractor, which the full-text index engine creates directly.
std::unique_ptr<TkrBaseTokenExtractorCursorEngine> TkrBaseTokenExtractorCursorEngine::CreateFor(
    TkrFulltextIndexCursorEngine* aParent, TkrTokenExtractorHubCursorEngine* aHub,
    TkrBaseTokenExtractorTableEngine& aTableEngine) {
    auto engine =
        krNewFulltextEngine<TkrBaseTokenExtractorCursorEngine, EkrBaseTokenExtractorCursorEngineException>(
            u"TokenExtractor", aTableEngine.ClassName(), u"TableEngine", u"CursorEngine");
    engine->Create(aParent, aHub, aTableEngine);
    return engine;
}

// An extractor with filters of its own is wrapped in a loop: NextToken() asks the filter hub, the
// filters ask the redirector, and the redirector calls NextTokenInternal(). Readers outside see
// the filtered stream without knowing about the filters.
void TkrBaseTokenExtractorCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                               TkrTokenExtractorHubCursorEngine* aHub,
                                               TkrBaseTokenExtractorTableEngine& aTableEngine) {
    // Must be set before Setup(), which copies this pointer from the extractor into the
    // redirector.
    btsceParentFulltextIndexCursorEngine = aParent;
    bteceParentTokenExtractorHubCursorEngine = aHub;
    bteceTokenExtractorTableEngine = &aTableEngine;
    if (TkrTokenFilterHubTableEngine* filters = aTableEngine.TokenFilterHub()) {
        bteceTokenFilterHubSource = std::make_unique<TkrTokenExtractorSourceRedirectorCursorEngine>();
        bteceTokenFilterHubSource->Setup(this);
        bteceTokenFilterHub = NewFilterHub(aParent, *filters, bteceTokenFilterHubSource.get());
    }
}

// With filters present the reset enters at the filter hub, so that buffering filters are cleared
// too, and reaches ResetInternal() through the redirector.
void TkrBaseTokenExtractorCursorEngine::Reset() {
    if (bteceTokenFilterHub)
        bteceTokenFilterHub->Reset();
    else
        ResetInternal();
}

// Public entry for readers. Derived extractors supply their raw tokens in NextTokenInternal(),
// which keeps filtering out of their code.
PkrToken TkrBaseTokenExtractorCursorEngine::NextToken() {
    return bteceTokenFilterHub ? bteceTokenFilterHub->NextToken() : NextTokenInternal();
}

// The default ignores the record; extractors that read one override this.
void TkrBaseTokenExtractorCursorEngine::Initialize(const uint8_t*, int64_t, bool) {}

TkrTokenExtractorHubCursorEngine::~TkrTokenExtractorHubCursorEngine() {
    for (auto& extractor : tehceTokenExtractors) extractor.reset();
}

void TkrTokenExtractorHubCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                              TkrTokenExtractorHubCursorEngine* aHub,
                                              TkrBaseTokenExtractorTableEngine& aTableEngine) {
    // The base sets the parent pointer that CreateSubEngines() passes on, so it has to run first.
    TkrBaseTokenExtractorCursorEngine::Create(aParent, aHub, aTableEngine);
    tehceTokenExtractorHubTableEngine = &krFulltextAs<TkrTokenExtractorHubTableEngine>(aTableEngine);
    CreateSubEngines();
}

// The position of an extractor in this list becomes the field number of its tokens, so the order
// must follow the table engine.
void TkrTokenExtractorHubCursorEngine::CreateSubEngines() {
    for (int32_t i = 0; i < tehceTokenExtractorHubTableEngine->TokenExtractorCount(); ++i)
        tehceTokenExtractors.push_back(CreateFor(btsceParentFulltextIndexCursorEngine, this,
                                                 tehceTokenExtractorHubTableEngine->TokenExtractor(i)));
}

// Gives the same record to the extractors of the hub. It does not rewind them; that is left to
// Reset().
void TkrTokenExtractorHubCursorEngine::Initialize(const uint8_t* aRecord, int64_t aRefNr, bool aReadOrg) {
    for (auto& extractor : tehceTokenExtractors) extractor->Initialize(aRecord, aRefNr, aReadOrg);
}

void TkrTokenExtractorHubCursorEngine::ResetInternal() {
    // Calls Reset() and not ResetInternal(), because the extractors may have filters of their own
    // that hold state.
    for (auto& extractor : tehceTokenExtractors) extractor->Reset();
    tehceCurrentExtractor = 0;
}

// Joins the streams of the extractors one after another. When one runs dry the next takes over,
// and null is returned once the list is used up. A hub without extractors gives an empty stream.
PkrToken TkrTokenExtractorHubCursorEngine::NextTokenInternal() {
    while (tehceCurrentExtractor < TokenExtractorCount()) {
        PkrToken token = tehceTokenExtractors[static_cast<size_t>(tehceCurrentExtractor)]->NextToken();
        if (!token) {
            ++tehceCurrentExtractor;
            continue;
        }
        // Tokens are labelled with the extractor's position, so those from the second extractor
        // carry field 1. A token that already has the right number is passed on without a copy.
        const auto field = static_cast<int16_t>(tehceCurrentExtractor);
        if (token->GetField() == field) return token;
        return NewToken(token->GetToken(), token->GetDistance(), field);
    }
    return nullptr;
}

// Looks up the field and picks its converter once, so reading a record needs no further choice by
// type.
void TkrFieldTokenExtractorCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                                TkrTokenExtractorHubCursorEngine* aHub,
                                                TkrBaseTokenExtractorTableEngine& aTableEngine) {
    TkrBaseTokenExtractorCursorEngine::Create(aParent, aHub, aTableEngine);
    fteceFieldTokenExtractorTableEngine = &krFulltextAs<TkrFieldTokenExtractorTableEngine>(aTableEngine);
    TkrFieldTokenExtractorDescriptor& descriptor =
        fteceFieldTokenExtractorTableEngine->FieldTokenExtractorDescriptor();
    fteceFieldsDescriptor = descriptor.FindRelated<TkrFieldsDescriptor>();
    fteceField = descriptor.Field();
    // Leaves before a converter is chosen. NextTokenInternal() tests for the converter before it
    // uses the field or its descriptor.
    if (fteceFieldsDescriptor == nullptr || fteceField == nullptr) return;
    // A code page of 0 makes BytesToText() take the bytes as code units of the same value.
    fteceCodepage = fteceField->UsedStorageCodePage();
    switch (fteceField->Type()) {
        case krtShortString:
            fteceFieldToToken = &TkrFieldTokenExtractorCursorEngine::fteceShortStringConvert;
            break;
        case krtNullString:
            fteceFieldToToken = &TkrFieldTokenExtractorCursorEngine::fteceNullStringConvert;
            break;
        case krtWideString:
            fteceFieldToToken = &TkrFieldTokenExtractorCursorEngine::fteceWideStringConvert;
            break;
        case krtBlobMemo:
            fteceFieldToToken = &TkrFieldTokenExtractorCursorEngine::fteceBlobMemoConvert;
            break;
        case krtBlobWideMemo:
            fteceFieldToToken = &TkrFieldTokenExtractorCursorEngine::fteceBlobWideMemoConvert;
            break;
        // Other field types have no text form here, so such a field gives an empty stream and not
        // an error.
        default:
            fteceFieldToToken = nullptr;
            break;
    }
}

// Keeps the pointer without copying the record. The marker for a field already read is left alone,
// so a stream that has been read stays at its end until it is reset.
void TkrFieldTokenExtractorCursorEngine::Initialize(const uint8_t* aRecord, int64_t, bool aReadOrg) {
    fteceRecord = aRecord;
    fteceReadOrg = aReadOrg;
}

// Gives the whole field as one token and then ends; cutting it into words is the work of the
// filters.
PkrToken TkrFieldTokenExtractorCursorEngine::NextTokenInternal() {
    if (fteceUsed || fteceRecord == nullptr || fteceFieldToToken == nullptr) return nullptr;
    // Set before the field is examined, so a null, empty or unreadable field is not tried again on
    // the next call.
    fteceUsed = true;
    // The null state is checked before the value, so the bytes of a null field are not taken for
    // text.
    if (fteceFieldsDescriptor->IsRecordFieldNull(fteceField->Number(), fteceRecord)) return nullptr;
    TkrWideString text;
    // A converter returns false when there is no text to be had. Empty text is treated the same
    // way, so no empty token leaves this extractor.
    if (!(this->*fteceFieldToToken)(text) || text.empty()) return nullptr;
    return NewToken(std::move(text), fteceDistance, static_cast<int16_t>(fteceFieldNumber));
}

// Needs a record and a field; NextTokenInternal() has checked the record before a converter gets
// here.
const uint8_t* TkrFieldTokenExtractorCursorEngine::FieldValue() const noexcept {
    return fteceRecord + fteceField->Offset();
}

// Returns true so that converters can end with this call. The context names the calling converter
// and the conversion step, for use in an error message.
bool TkrFieldTokenExtractorCursorEngine::BytesToText(std::string_view aBytes, std::u16string_view aContext,
                                                     TkrWideString& aText) const {
    aText = fteceCodepage != 0 ? krCodePageToWide(aBytes, fteceCodepage, aContext) : BytesAsUnits(aBytes);
    return true;
}

bool TkrFieldTokenExtractorCursorEngine::fteceShortStringConvert(TkrWideString& aText) {
    const uint8_t* value = FieldValue();
    // The first byte of the field holds the length, which leaves one byte less for characters.
    const size_t room = fteceField->Length() > 0 ? static_cast<size_t>(fteceField->Length()) - 1 : 0;
    // Keeps the read inside the field: with a field length of 21 there is room for 20 characters,
    // so a length byte of 200 is cut to 20.
    const size_t length = std::min<size_t>(value[0], room);
    return BytesToText(std::string_view(reinterpret_cast<const char*>(value + 1), length),
                       u"TkrFieldTokenExtractorCursorEngine.fteceShortStringConvert/MultiByteToWideChar",
                       aText);
}

bool TkrFieldTokenExtractorCursorEngine::fteceNullStringConvert(TkrWideString& aText) {
    const char* value = reinterpret_cast<const char*>(FieldValue());
    const size_t room = static_cast<size_t>(std::max(fteceField->Length(), 0));
    // The text ends at the first zero byte or, when the field is completely filled, at the end of
    // the field. A field of 10 bytes without a zero gives 10 characters.
    const size_t length = static_cast<size_t>(std::find(value, value + room, '\0') - value);
    return BytesToText(std::string_view(value, length),
                       u"TkrFieldTokenExtractorCursorEngine.fteceNullStringConvert/MultiByteToWideChar",
                       aText);
}

bool TkrFieldTokenExtractorCursorEngine::fteceWideStringConvert(TkrWideString& aText) {
    const uint8_t* value = FieldValue();
    // The field length is in bytes, two for each unit; an odd last byte is ignored, so 9 bytes
    // give 4 units.
    const size_t units = static_cast<size_t>(std::max(fteceField->Length(), 0)) / 2;
    aText.clear();
    for (size_t i = 0; i < units; ++i) {
        char16_t unit;
        // Copied bytewise because the field may start at an odd offset, where reading a char16_t
        // directly would be undefined.
        std::memcpy(&unit, value + 2 * i, 2);
        if (unit == u'\0') break;
        aText += unit;
    }
    return true;
}

// Fetches the blob whose number is stored in the record. False covers a missing blob, a missing
// cursor, an empty blob and a failed call, and the caller then produces no token for the field.
bool TkrFieldTokenExtractorCursorEngine::ReadBlob(std::vector<uint8_t>& aBytes) const {
    int64_t blobNr = 0;
    // The record holds an eight-byte blob number and not the text itself. It is copied out because
    // the field need not be aligned.
    std::memcpy(&blobNr, FieldValue(), sizeof blobNr);
    TkrCursor* cursor =
        btsceParentFulltextIndexCursorEngine != nullptr
            ? btsceParentFulltextIndexCursorEngine->ParentFulltextCursorEngine().FulltextCursor()
            : nullptr;
    if (blobNr == 0 || cursor == nullptr) return false;
    // Spans both the length query and the read, and is released on whichever return is taken.
    const TkrDeadlineHold hold;
    uint32_t length = 0;
    // The original-contents flag goes to the length query and to the read alike; the two must
    // agree, as the length found here sets how much is read.
    if (cursor->sbcBlobGetLength(fteceField->Number(), blobNr, length, fteceReadOrg) != 0 || length == 0)
        return false;
    return cursor->sbcBlobRead(fteceField->Number(), blobNr, 0, length, aBytes, fteceReadOrg) == 0;
}

// Memo bytes take the same route through the code page as the string fields, but without a search
// for a closing zero.
bool TkrFieldTokenExtractorCursorEngine::fteceBlobMemoConvert(TkrWideString& aText) {
    std::vector<uint8_t> bytes;
    if (!ReadBlob(bytes)) return false;
    return BytesToText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                       u"TkrFieldTokenExtractorCursorEngine.fteceBlobMemoConvert/MultiByteToWideChar", aText);
}

bool TkrFieldTokenExtractorCursorEngine::fteceBlobWideMemoConvert(TkrWideString& aText) {
    std::vector<uint8_t> bytes;
    if (!ReadBlob(bytes)) return false;
    // An odd last byte is dropped: 7 bytes give 3 units. Zero units are kept, unlike in
    // fteceWideStringConvert().
    aText.assign(bytes.size() / 2, u'\0');
    if (!aText.empty()) std::memcpy(aText.data(), bytes.data(), aText.size() * 2);
    return true;
}

// --- Token indices --------------------------------------------------------------------------------------

TkrClassRegistry& TkrBaseTokenIndexCursorEngine::GetList() { return gTokenIndexCursorEngines; }

TkrBaseTokenIndexCursorEngine::~TkrBaseTokenIndexCursorEngine() {
    bticeTokenFilterHubOld.reset();
    bticeTokenFilterHubNew.reset();
}

// Unlike an extractor or filter, a token index gets two sources, one for the old record and one
// for the new. Both are borrowed.
std::unique_ptr<TkrBaseTokenIndexCursorEngine> TkrBaseTokenIndexCursorEngine::CreateFor(
    TkrFulltextIndexCursorEngine* aParent, TkrTokenIndexHubCursorEngine* aHub,
    TkrBaseTokenIndexTableEngine& aTableEngine, TkrBaseTokenSourceCursorEngine* aSourceOld,
    TkrBaseTokenSourceCursorEngine* aSourceNew) {
    auto engine = krNewFulltextEngine<TkrBaseTokenIndexCursorEngine, EkrBaseTokenIndexCursorEngineException>(
        u"TokenIndex", aTableEngine.ClassName(), u"TableEngine", u"CursorEngine");
    engine->Create(aParent, aHub, aTableEngine, aSourceOld, aSourceNew);
    return engine;
}

void TkrBaseTokenIndexCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                           TkrTokenIndexHubCursorEngine* aHub,
                                           TkrBaseTokenIndexTableEngine& aTableEngine,
                                           TkrBaseTokenSourceCursorEngine* aSourceOld,
                                           TkrBaseTokenSourceCursorEngine* aSourceNew) {
    bticeParentFulltextIndexCursorEngine = aParent;
    bticeParentTokenIndexHubCursorEngine = aHub;
    bticeTokenIndexTableEngine = &aTableEngine;
    bticeTokenSourceOld = aSourceOld;
    bticeTokenSourceNew = aSourceNew;
    // An index with filters of its own puts one hub on each source and then reads those hubs
    // instead. Derived classes keep using the same two source pointers whether or not there are
    // filters. Two hubs are needed because filters hold read positions.
    if (TkrTokenFilterHubTableEngine* filters = aTableEngine.TokenFilterHub()) {
        bticeTokenFilterHubOld = NewFilterHub(aParent, *filters, aSourceOld);
        bticeTokenFilterHubNew = NewFilterHub(aParent, *filters, aSourceNew);
        bticeTokenSourceOld = bticeTokenFilterHubOld.get();
        bticeTokenSourceNew = bticeTokenFilterHubNew.get();
    }
}

// The default for index classes that cannot be updated. It records a message naming the class and
// returns the code instead of throwing, and the callers above pass a non-zero code upwards.
uint32_t TkrBaseTokenIndexCursorEngine::bticeUpdateIndex(TkrBaseTransaction*, const uint8_t*, int64_t,
                                                         const uint8_t*, int64_t) {
    EkrBaseException::SetLastConvertedException(
        DBIERR_NOTSUPPORTED, u"bticeUpdateIndex is not supported by " + std::u16string(ClassName()));
    return DBIERR_NOTSUPPORTED;
}

TkrTokenIndexHubCursorEngine::~TkrTokenIndexHubCursorEngine() {
    for (auto& index : tihceTokenIndexs) index.reset();
}

void TkrTokenIndexHubCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                          TkrTokenIndexHubCursorEngine* aHub,
                                          TkrBaseTokenIndexTableEngine& aTableEngine,
                                          TkrBaseTokenSourceCursorEngine* aSourceOld,
                                          TkrBaseTokenSourceCursorEngine* aSourceNew) {
    // Runs first because it may replace the two sources by filter hubs, and CreateSubEngines()
    // passes on whatever sources are set by then.
    TkrBaseTokenIndexCursorEngine::Create(aParent, aHub, aTableEngine, aSourceOld, aSourceNew);
    tihceTokenIndexHubTableEngine = &krFulltextAs<TkrTokenIndexHubTableEngine>(aTableEngine);
    CreateSubEngines();
}

// The indices of the hub share the same two streams. Each one must therefore reset a stream before
// reading it, or it starts where the index before it stopped.
void TkrTokenIndexHubCursorEngine::CreateSubEngines() {
    for (int32_t i = 0; i < tihceTokenIndexHubTableEngine->TokenIndexCount(); ++i)
        tihceTokenIndexs.push_back(CreateFor(bticeParentFulltextIndexCursorEngine, this,
                                             tihceTokenIndexHubTableEngine->TokenIndex(i),
                                             bticeTokenSourceOld, bticeTokenSourceNew));
}

// Works through the indices in list order and returns the first non-zero code, leaving the
// remaining indices untouched. Without indices the update succeeds.
uint32_t TkrTokenIndexHubCursorEngine::bticeUpdateIndex(TkrBaseTransaction* aTransaction,
                                                        const uint8_t* aOldRecord, int64_t aOldRefNr,
                                                        const uint8_t* aNewRecord, int64_t aNewRefNr) {
    for (auto& index : tihceTokenIndexs) {
        if (const uint32_t code =
                index->bticeUpdateIndex(aTransaction, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr))
            return code;
    }
    return 0;
}

// --- Registration ---------------------------------------------------------------------------------------

void krRegisterFulltextCursorEngines() {
    // The CreateFor() methods find cursor engine classes by name, so this must run before the
    // first full-text cursor engine is built. The list holds classes that can be instantiated;
    // shared base classes such as the separator and transformer filters are left out.
    TkrRegisterableClasses::Register<TkrFulltextCursorEngine>();
    TkrRegisterableClasses::Register<TkrFulltextIndexCursorEngine>();
    TkrRegisterableClasses::Register<TkrTokenExtractorHubCursorEngine>();
    TkrRegisterableClasses::Register<TkrFieldTokenExtractorCursorEngine>();
    TkrRegisterableClasses::Register<TkrTokenFilterHubCursorEngine>();
    TkrRegisterableClasses::Register<TkrWideCharSeparatorTokenFilterCursorEngine>();
    TkrRegisterableClasses::Register<TkrCategorySeparatorTokenFilterCursorEngine>();
    TkrRegisterableClasses::Register<TkrLowercaseLocaleMappingTokenFilterCursorEngine>();
    TkrRegisterableClasses::Register<TkrUppercaseLocaleMappingTokenFilterCursorEngine>();
    TkrRegisterableClasses::Register<TkrCustomLocaleMappingTokenFilterCursorEngine>();
    TkrRegisterableClasses::Register<TkrPreComposeFoldStringTokenFilterCursorEngine>();
    TkrRegisterableClasses::Register<TkrDecomposeFoldStringTokenFilterCursorEngine>();
    TkrRegisterableClasses::Register<TkrCustomFoldStringTokenFilterCursorEngine>();
    TkrRegisterableClasses::Register<TkrStringReplaceTokenFilterCursorEngine>();
    TkrRegisterableClasses::Register<TkrTokenIndexHubCursorEngine>();
}

}  // namespace kr
