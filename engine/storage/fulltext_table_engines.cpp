/*
 * Builds the tree of table-level engines that mirrors a full-text descriptor and keeps the bit
 * arrays of its token indices in BLOBs. TkrFulltextTableEngine first opens the index and BLOB
 * engines, then creates one engine per full-text index, each with a hub of extractors, a hub of
 * filters and a hub of token indices. Each hub creates its members from its descriptor, and the
 * engine classes come from registries, so krRegisterFulltextTableEngines has to run before an
 * engine is created. Lower engines hold plain pointers to their parents and to the shared index
 * and BLOB engines, which fixes the order of creation and release. The simple storage handler at
 * the bottom sets and clears single bits and keeps their count.
 */
#include "engine/storage/fulltext_table_engines.h"

#include <algorithm>
#include <array>

#include "engine/dictionary/fulltext_descriptors.h"
#include "engine/dictionary/token_index_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/table_header.h"
#include "platform/stream.h"

namespace kr {

namespace {

// The engine of a family whose members sit in hubs, created and set up: a member of aHub gets the hub's
// full-text index engine as its parent.
template <class Family, class E, class Hub, class Descriptor>
std::unique_ptr<Family> NewSourceEngine(std::u16string_view aKind, TkrFulltextIndexTableEngine* aParent,
                                        Hub* aHub, Descriptor& aDescriptor,
                                        TkrBaseTransaction* aTransaction) {
    // The engine class is chosen at run time from the descriptor's class name and the two
    // suffixes, so a descriptor class and its engine class are paired by name.
    auto engine =
        krNewFulltextEngine<Family, E>(aKind, aDescriptor.ClassType().Name, u"Descriptor", u"TableEngine");
    // With a hub given, aParent is ignored and may be null, which is what the hubs pass for their
    // members. The hub must already know its own parent here, so a hub's Create stores it before
    // it creates members.
    engine->Create(aHub != nullptr ? &aHub->ParentFulltextIndexTableEngine() : aParent, aHub, aDescriptor,
                   aTransaction);
    return engine;
}

// Member aIndex of a hub's list; -1 answers the hub.
template <class Engine, class Member>
Engine& HubMember(Engine& aHub, std::vector<std::unique_ptr<Member>>& aMembers, int32_t aIndex) {
    // The hub is itself an engine of its family, so callers can address it and its members through
    // one index. With three members, -1 gives the hub, 0 to 2 give the members, and 3 or -2 raise
    // DBIERR_INVALIDPARAM.
    if (aIndex == -1) return aHub;
    if (aIndex < 0 || aIndex >= static_cast<int32_t>(aMembers.size()))
        throw EkrBaseException(DBIERR_INVALIDPARAM, u"Index out of bounds: %d", {aIndex});
    return *aMembers[static_cast<size_t>(aIndex)];
}

// Frees the members from the first to the last.
template <class Member>
void FreeMembers(std::vector<std::unique_ptr<Member>>& aMembers) noexcept {
    // The standard leaves open in which order a vector destroys its elements, so each one is reset
    // by hand before the vector is cleared.
    for (auto& member : aMembers) member.reset();
    aMembers.clear();
}

// One registry for each engine family; the GetList of the family's base class returns it.
TkrClassRegistry gFulltextIndexTableEngines;
TkrClassRegistry gTokenExtractorTableEngines;
TkrClassRegistry gTokenFilterTableEngines;
TkrClassRegistry gTokenIndexTableEngines;
TkrClassRegistry gBitArrayStorageHandlerTableEngines;

constexpr std::u16string_view kStreamUnit = u"krseFulltextEngineTable";

// Write-only streams that take exactly one value of a bit-array BLOB from a read.
class TkrCountStream : public os::Stream {
  public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* aBuffer, int64_t aCount) override {
        // The BLOB engine delivers what it reads by writing to the stream. The count has to arrive
        // as one piece of four bytes; a split or longer delivery is an assertion failure.
        if (aCount != 4) krAssertionFailure(kStreamUnit, __LINE__);
        csCount = krGetU32(static_cast<const uint8_t*>(aBuffer), 0);
        csFilled = true;
        return aCount;
    }
    int64_t Seek(int64_t, os::SeekOrigin) override { return 0; }

    uint32_t csCount = 0;
    // Tells a stored count of 0 apart from a read that delivered nothing.
    bool csFilled = false;
};

class TkrCurrentByteStream : public os::Stream {
  public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* aBuffer, int64_t aCount) override {
        // Same contract as the count stream, for a single byte of the bitmap.
        if (aCount != 1) krAssertionFailure(kStreamUnit, __LINE__);
        cbsCurrentByte = *static_cast<const uint8_t*>(aBuffer);
        cbsFilled = true;
        return aCount;
    }
    int64_t Seek(int64_t, os::SeekOrigin) override { return 0; }

    uint8_t cbsCurrentByte = 0;
    // Needed because 0 is also a valid bitmap byte.
    bool cbsFilled = false;
};

// The zeros that extend a bit array: enough for the whole bitmap of a segment in one write.
constexpr uint32_t kZeroBlockSize = 65536;
const std::array<uint8_t, kZeroBlockSize> kZeroBlock{};

// The one error for a bit array that does not fit the request: a bit set twice, a bit cleared that
// is not set, or a BLOB that is too short or cannot be read.
[[noreturn]] void RaiseKeyViolation() {
    throw EkrSimpleBitArrayStorageHandlerTableEngineException(DBIERR_KEYVIOL);
}

}  // namespace

// --- The full-text table engine -------------------------------------------------------------------------

TkrFulltextTableEngine::~TkrFulltextTableEngine() { FreeSubEngines(); }

// Releases users before what they use. The full-text indices go first, from the last to the first,
// because their token index engines and storage handlers point into the index and BLOB engines
// released after them. A second call finds nothing left to do, so it does not matter that the
// destructor runs it again after a failed Initialize.
void TkrFulltextTableEngine::FreeSubEngines() noexcept {
    while (!ftteFulltextIndices.empty()) ftteFulltextIndices.pop_back();
    ftteIndicesEngine.reset();
    ftteBlobEngine.reset();
}

// The descriptor, the block accesses and the main indices engine stay the caller's and must
// outlive this engine; only the list of file pointers is copied. aMainIndicesEngine may be null as
// long as no token index refers to a main index.
void TkrFulltextTableEngine::Initialize(TkrDictionaryItem* aDescriptor,
                                        std::span<TkrBlockAccess* const> aFiles,
                                        TkrBaseIndicesEngine* aMainIndicesEngine,
                                        TkrBaseTransaction* aTransaction) {
    if (aDescriptor == nullptr) krRaiseInvalidFulltextClass();
    ftteFulltextDescriptor = &krFulltextAs<TkrFulltextDescriptor>(*aDescriptor);
    ftteFiles.assign(aFiles.begin(), aFiles.end());
    ftteMainIndicesEngine = aMainIndicesEngine;
    try {
        // A descriptor without token indices leaves the index engine null. That is allowed until a
        // bit-array token index names an index in it.
        if (TkrTokenIndicesDescriptor* indices = ftteFulltextDescriptor->IndicesDescriptor())
            ftteIndicesEngine =
                TkrBaseIndicesEngine::CreateEngine(indices, ftteFiles, nullptr, aTransaction, true);
        // Must exist before CreateSubEngines, since the simple storage handler fetches this engine
        // in its own Create and refuses a null one.
        ftteBlobEngine = TkrBaseBlobEngine::CreateEngine(ftteFulltextDescriptor->BlobDescriptor(), ftteFiles,
                                                         aTransaction);
        CreateSubEngines(aTransaction);
    } catch (...) {
        // Drops whatever was built before the failure, so the engine is left empty and not half
        // set up; the caller still gets the original exception.
        FreeSubEngines();
        throw;
    }
}

void TkrFulltextTableEngine::CreateSubEngines(TkrBaseTransaction* aTransaction) {
    // An engine enters the list only after its whole subtree is set up. If the third of three
    // fails, the first two are in the list and Initialize frees them.
    for (int32_t i = 0; i < ftteFulltextDescriptor->FulltextIndexCount(); ++i)
        ftteFulltextIndices.push_back(TkrFulltextIndexTableEngine::CreateFor(
            this, ftteFulltextDescriptor->FulltextIndex(i), aTransaction));
}

void TkrFulltextTableEngine::Rollback(TkrBaseTransaction* aTransaction) {
    // There is no BLOB engine before Initialize or after a failed one; the call then does nothing.
    if (ftteBlobEngine) ftteBlobEngine->Rollback(aTransaction);
}

// --- Full-text indices ----------------------------------------------------------------------------------

TkrClassRegistry& TkrFulltextIndexTableEngine::GetList() { return gFulltextIndexTableEngines; }

// Resets the hubs by hand to fix the order, extractors, filters, then token indices, whatever
// order the members are declared in.
TkrFulltextIndexTableEngine::~TkrFulltextIndexTableEngine() {
    fiteTokenExtractorHub.reset();
    fiteTokenFilterHub.reset();
    fiteTokenIndexHub.reset();
}

std::unique_ptr<TkrFulltextIndexTableEngine> TkrFulltextIndexTableEngine::CreateFor(
    TkrFulltextTableEngine* aParent, TkrFulltextIndexDescriptor& aDescriptor,
    TkrBaseTransaction* aTransaction) {
    // Works in two steps because the class is known only at run time: the registry makes an empty
    // engine and the virtual-style Create fills it. If Create throws, the local pointer frees the
    // engine and the caller never sees it.
    auto engine = krNewFulltextEngine<TkrFulltextIndexTableEngine, EkrFulltextIndexTableEngineException>(
        u"FulltextIndex", aDescriptor.ClassType().Name, u"Descriptor", u"TableEngine");
    engine->Create(aParent, aDescriptor, aTransaction);
    return engine;
}

void TkrFulltextIndexTableEngine::Create(TkrFulltextTableEngine* aParent,
                                         TkrFulltextIndexDescriptor& aDescriptor,
                                         TkrBaseTransaction* aTransaction) {
    // Stored before the hubs are created: a token index looks up its indices and BLOB engine
    // through this pointer while it is being created.
    fiteParentFulltextTableEngine = aParent;
    fiteFulltextIndexDescriptor = &aDescriptor;
    // The three hubs get this engine as parent and no hub, since they are the top of their
    // families. The factories return the family's base class, so each result is converted to its
    // hub type before it is stored.
    auto extractors = TkrBaseTokenExtractorTableEngine::CreateFor(
        this, nullptr, aDescriptor.TokenExtractorHub(), aTransaction);
    fiteTokenExtractorHub = krFulltextEngineAs<TkrTokenExtractorHubTableEngine>(std::move(extractors));
    auto filters =
        TkrBaseTokenFilterTableEngine::CreateFor(this, nullptr, aDescriptor.TokenFilterHub(), aTransaction);
    fiteTokenFilterHub = krFulltextEngineAs<TkrTokenFilterHubTableEngine>(std::move(filters));
    auto indices =
        TkrBaseTokenIndexTableEngine::CreateFor(this, nullptr, aDescriptor.TokenIndexHub(), aTransaction);
    fiteTokenIndexHub = krFulltextEngineAs<TkrTokenIndexHubTableEngine>(std::move(indices));
}

// --- Filters --------------------------------------------------------------------------------------------

TkrClassRegistry& TkrBaseTokenFilterTableEngine::GetList() { return gTokenFilterTableEngines; }

std::unique_ptr<TkrBaseTokenFilterTableEngine> TkrBaseTokenFilterTableEngine::CreateFor(
    TkrFulltextIndexTableEngine* aParent, TkrTokenFilterHubTableEngine* aHub,
    TkrBaseTokenFilterDescriptor& aDescriptor, TkrBaseTransaction* aTransaction) {
    return NewSourceEngine<TkrBaseTokenFilterTableEngine, EkrBaseTokenFilterTableEngineException>(
        u"TokenFilter", aParent, aHub, aDescriptor, aTransaction);
}

void TkrBaseTokenFilterTableEngine::Create(TkrFulltextIndexTableEngine* aParent,
                                           TkrTokenFilterHubTableEngine* aHub,
                                           TkrBaseTokenFilterDescriptor& aDescriptor, TkrBaseTransaction*) {
    // Keeps plain pointers only and owns nothing. aHub is null for a hub itself, both for the
    // index's hub and for the own hub of an extractor or token index.
    btsteParentFulltextIndexTableEngine = aParent;
    btfteParentTokenFilterHubTableEngine = aHub;
    btfteTokenFilterDescriptor = &aDescriptor;
}

TkrTokenFilterHubTableEngine::~TkrTokenFilterHubTableEngine() { FreeMembers(tfhteTokenFilters); }

void TkrTokenFilterHubTableEngine::Create(TkrFulltextIndexTableEngine* aParent,
                                          TkrTokenFilterHubTableEngine* aHub,
                                          TkrBaseTokenFilterDescriptor& aDescriptor,
                                          TkrBaseTransaction* aTransaction) {
    // Has to come before CreateSubEngines, because each member asks this hub for its parent
    // full-text index engine.
    TkrBaseTokenFilterTableEngine::Create(aParent, aHub, aDescriptor, aTransaction);
    tfhteTokenFilterHubDescriptor = &krFulltextAs<TkrTokenFilterHubDescriptor>(aDescriptor);
    CreateSubEngines(aTransaction);
}

void TkrTokenFilterHubTableEngine::CreateSubEngines(TkrBaseTransaction* aTransaction) {
    // Members are created in descriptor order, so index i means the same filter in the descriptor
    // and in the engine. They get a null parent and take the hub's instead.
    for (int32_t i = 0; i < tfhteTokenFilterHubDescriptor->TokenFilterCount(); ++i)
        tfhteTokenFilters.push_back(
            CreateFor(nullptr, this, tfhteTokenFilterHubDescriptor->TokenFilter(i), aTransaction));
}

TkrBaseTokenFilterTableEngine& TkrTokenFilterHubTableEngine::TokenFilter(int32_t aIndex) {
    return HubMember<TkrBaseTokenFilterTableEngine>(*this, tfhteTokenFilters, aIndex);
}

// The own filter hub engine of an extractor or token index; none when its descriptor has no own filters.
std::unique_ptr<TkrTokenFilterHubTableEngine> krCreateOwnTokenFilterHub(TkrFulltextIndexTableEngine* aParent,
                                                                        TkrTokenFilterHubOwner& aDescriptor,
                                                                        TkrBaseTransaction* aTransaction) {
    // An owner without filters gets no hub at all, so users of the pointer must expect null;
    // krOwnTokenFilterCount covers that case with 0.
    if (aDescriptor.TokenFilterCount() == 0) return nullptr;
    // The own hub is attached to the full-text index engine but is not a member of that index's
    // filter hub, hence the null hub argument. Its filters belong to one extractor or token index
    // only.
    return krFulltextEngineAs<TkrTokenFilterHubTableEngine>(TkrBaseTokenFilterTableEngine::CreateFor(
        aParent, nullptr, aDescriptor.TokenFilterHub(), aTransaction));
}

int32_t krOwnTokenFilterCount(const TkrTokenFilterHubTableEngine* aHub) noexcept {
    return aHub != nullptr ? aHub->TokenFilterCount() : 0;
}

// --- Extractors -----------------------------------------------------------------------------------------

TkrClassRegistry& TkrBaseTokenExtractorTableEngine::GetList() { return gTokenExtractorTableEngines; }

TkrBaseTokenExtractorTableEngine::~TkrBaseTokenExtractorTableEngine() = default;

std::unique_ptr<TkrBaseTokenExtractorTableEngine> TkrBaseTokenExtractorTableEngine::CreateFor(
    TkrFulltextIndexTableEngine* aParent, TkrTokenExtractorHubTableEngine* aHub,
    TkrBaseTokenExtractorDescriptor& aDescriptor, TkrBaseTransaction* aTransaction) {
    return NewSourceEngine<TkrBaseTokenExtractorTableEngine, EkrBaseTokenExtractorTableEngineException>(
        u"TokenExtractor", aParent, aHub, aDescriptor, aTransaction);
}

void TkrBaseTokenExtractorTableEngine::Create(TkrFulltextIndexTableEngine* aParent,
                                              TkrTokenExtractorHubTableEngine* aHub,
                                              TkrBaseTokenExtractorDescriptor& aDescriptor,
                                              TkrBaseTransaction* aTransaction) {
    btsteParentFulltextIndexTableEngine = aParent;
    bteteParentTokenExtractorHubTableEngine = aHub;
    bteteTokenExtractorDescriptor = &aDescriptor;
    // aParent is already the full-text index engine here, even for a hub member, because the
    // factory has replaced the null parent by the hub's. The own filters therefore hang on the
    // same index as the extractor.
    bteteTokenFilterHub = krCreateOwnTokenFilterHub(aParent, aDescriptor, aTransaction);
}

int32_t TkrBaseTokenExtractorTableEngine::TokenFilterCount() const noexcept {
    return krOwnTokenFilterCount(bteteTokenFilterHub.get());
}

TkrTokenExtractorHubTableEngine::~TkrTokenExtractorHubTableEngine() { FreeMembers(tehteTokenExtractors); }

void TkrTokenExtractorHubTableEngine::Create(TkrFulltextIndexTableEngine* aParent,
                                             TkrTokenExtractorHubTableEngine* aHub,
                                             TkrBaseTokenExtractorDescriptor& aDescriptor,
                                             TkrBaseTransaction* aTransaction) {
    // The base part comes first for two reasons: it stores the parent that the members ask for,
    // and it creates the hub's own filters if the descriptor has some.
    TkrBaseTokenExtractorTableEngine::Create(aParent, aHub, aDescriptor, aTransaction);
    tehteTokenExtractorHubDescriptor = &krFulltextAs<TkrTokenExtractorHubDescriptor>(aDescriptor);
    CreateSubEngines(aTransaction);
}

void TkrTokenExtractorHubTableEngine::CreateSubEngines(TkrBaseTransaction* aTransaction) {
    // Keeps the descriptor's order, so TokenExtractor(i) belongs to the descriptor's extractor i.
    for (int32_t i = 0; i < tehteTokenExtractorHubDescriptor->TokenExtractorCount(); ++i)
        tehteTokenExtractors.push_back(
            CreateFor(nullptr, this, tehteTokenExtractorHubDescriptor->TokenExtractor(i), aTransaction));
}

TkrBaseTokenExtractorTableEngine& TkrTokenExtractorHubTableEngine::TokenExtractor(int32_t aIndex) {
    return HubMember<TkrBaseTokenExtractorTableEngine>(*this, tehteTokenExtractors, aIndex);
}

void TkrFieldTokenExtractorTableEngine::Create(TkrFulltextIndexTableEngine* aParent,
                                               TkrTokenExtractorHubTableEngine* aHub,
                                               TkrBaseTokenExtractorDescriptor& aDescriptor,
                                               TkrBaseTransaction* aTransaction) {
    // Keeps the descriptor under its concrete type as well, next to the base class's general
    // pointer to the same object.
    fteteFieldTokenExtractorDescriptor = &krFulltextAs<TkrFieldTokenExtractorDescriptor>(aDescriptor);
    TkrBaseTokenExtractorTableEngine::Create(aParent, aHub, aDescriptor, aTransaction);
}

// --- Token indices --------------------------------------------------------------------------------------

TkrClassRegistry& TkrBaseTokenIndexTableEngine::GetList() { return gTokenIndexTableEngines; }

TkrBaseTokenIndexTableEngine::~TkrBaseTokenIndexTableEngine() = default;

std::unique_ptr<TkrBaseTokenIndexTableEngine> TkrBaseTokenIndexTableEngine::CreateFor(
    TkrFulltextIndexTableEngine* aParent, TkrTokenIndexHubTableEngine* aHub,
    TkrBaseTokenIndexDescriptor& aDescriptor, TkrBaseTransaction* aTransaction) {
    return NewSourceEngine<TkrBaseTokenIndexTableEngine, EkrBaseTokenIndexTableEngineException>(
        u"TokenIndex", aParent, aHub, aDescriptor, aTransaction);
}

void TkrBaseTokenIndexTableEngine::Create(TkrFulltextIndexTableEngine* aParent,
                                          TkrTokenIndexHubTableEngine* aHub,
                                          TkrBaseTokenIndexDescriptor& aDescriptor,
                                          TkrBaseTransaction* aTransaction) {
    btiteParentFulltextIndexTableEngine = aParent;
    btiteParentTokenIndexHubTableEngine = aHub;
    btiteTokenIndexDescriptor = &aDescriptor;
    // Works as for extractors: null if the descriptor lists no filters of its own, and then
    // TokenFilterCount answers 0.
    btiteTokenFilterHub = krCreateOwnTokenFilterHub(aParent, aDescriptor, aTransaction);
}

int32_t TkrBaseTokenIndexTableEngine::TokenFilterCount() const noexcept {
    return krOwnTokenFilterCount(btiteTokenFilterHub.get());
}

TkrTokenIndexHubTableEngine::~TkrTokenIndexHubTableEngine() { FreeMembers(tihteTokenIndexs); }

void TkrTokenIndexHubTableEngine::Create(TkrFulltextIndexTableEngine* aParent,
                                         TkrTokenIndexHubTableEngine* aHub,
                                         TkrBaseTokenIndexDescriptor& aDescriptor,
                                         TkrBaseTransaction* aTransaction) {
    // Sets the parent before the members are created. A bit-array or main-index member needs it at
    // once to find the index engines.
    TkrBaseTokenIndexTableEngine::Create(aParent, aHub, aDescriptor, aTransaction);
    tihteTokenIndexHubDescriptor = &krFulltextAs<TkrTokenIndexHubDescriptor>(aDescriptor);
    CreateSubEngines(aTransaction);
}

void TkrTokenIndexHubTableEngine::CreateSubEngines(TkrBaseTransaction* aTransaction) {
    for (int32_t i = 0; i < tihteTokenIndexHubDescriptor->TokenIndexCount(); ++i)
        tihteTokenIndexs.push_back(
            CreateFor(nullptr, this, tihteTokenIndexHubDescriptor->tihdGetTokenIndex(i), aTransaction));
}

TkrBaseTokenIndexTableEngine& TkrTokenIndexHubTableEngine::TokenIndex(int32_t aIndex) {
    return HubMember<TkrBaseTokenIndexTableEngine>(*this, tihteTokenIndexs, aIndex);
}

TkrBitArrayTokenIndexTableEngine::~TkrBitArrayTokenIndexTableEngine() {
    // The handler holds a plain pointer back to this engine, so it is released first, while the
    // rest of the engine still exists.
    batiteBitArrayStorageHandlerTableEngine.reset();
}

void TkrBitArrayTokenIndexTableEngine::Create(TkrFulltextIndexTableEngine* aParent,
                                              TkrTokenIndexHubTableEngine* aHub,
                                              TkrBaseTokenIndexDescriptor& aDescriptor,
                                              TkrBaseTransaction* aTransaction) {
    TkrBitArrayTokenIndexDescriptor& descriptor = krFulltextAs<TkrBitArrayTokenIndexDescriptor>(aDescriptor);
    batiteBitArrayTokenIndexDescriptor = &descriptor;
    // Must run before the storage handler is created: the handler reaches the BLOB engine through
    // this engine's parent, which is set here.
    TkrBaseTokenIndexTableEngine::Create(aParent, aHub, aDescriptor, aTransaction);
    // The result is null if the descriptor names no storage handler.
    batiteBitArrayStorageHandlerTableEngine = TkrBaseBitArrayStorageHandlerTableEngine::CreateFor(
        this, descriptor.BitArrayStorageHandler(), aTransaction);
    // The forward and the reverse index live in the full-text descriptor's own token indices.
    TkrBaseIndicesEngine* indices = aParent->ParentFulltextTableEngine().IndicesEngine();
    // Turns an index descriptor into the engine with the same number. No descriptor is no error
    // and gives null, so either index may be absent. A descriptor whose number has no engine
    // raises DBIERR_NOSUCHINDEX: with two indices, 0 and 1 are found and 2 is refused, as is every
    // number if the table has no index engine.
    const auto indexOf = [&](TkrIndexDescriptor* aIndex) -> TkrBaseIndexEngine* {
        if (aIndex == nullptr) return nullptr;
        if (indices == nullptr || aIndex->Number() < 0 || aIndex->Number() >= indices->IndexCount())
            throw EkrBaseTokenIndexTableEngineException(DBIERR_NOSUCHINDEX);
        return &indices->Indices(aIndex->Number());
    };
    batiteIndexEngine = indexOf(descriptor.IndexDescriptor());
    batiteReverseIndexEngine = indexOf(descriptor.ReverseIndexDescriptor());
}

void TkrMainIndexTokenIndexTableEngine::Create(TkrFulltextIndexTableEngine* aParent,
                                               TkrTokenIndexHubTableEngine* aHub,
                                               TkrBaseTokenIndexDescriptor& aDescriptor,
                                               TkrBaseTransaction* aTransaction) {
    TkrMainIndexTokenIndexDescriptor& descriptor =
        krFulltextAs<TkrMainIndexTokenIndexDescriptor>(aDescriptor);
    mititeMainIndexTokenIndexDescriptor = &descriptor;
    TkrBaseTokenIndexTableEngine::Create(aParent, aHub, aDescriptor, aTransaction);
    // Looks in the indices of the main table, not in those of the full-text descriptor as the
    // bit-array index does. The index is required here, so a missing main engine or a number
    // outside 0 to IndexCount() - 1 raises an error and no null is stored.
    TkrBaseIndicesEngine* main = aParent->ParentFulltextTableEngine().MainIndicesEngine();
    const int32_t number = descriptor.MainIndexNumber();
    if (main == nullptr || number < 0 || number >= main->IndexCount())
        throw EkrBaseTokenIndexTableEngineException(DBIERR_NOSUCHINDEX);
    mititeMainIndexEngine = &main->Indices(number);
}

// --- Bit-array storage ----------------------------------------------------------------------------------

TkrClassRegistry& TkrBaseBitArrayStorageHandlerTableEngine::GetList() {
    return gBitArrayStorageHandlerTableEngines;
}

std::unique_ptr<TkrBaseBitArrayStorageHandlerTableEngine> TkrBaseBitArrayStorageHandlerTableEngine::CreateFor(
    TkrBitArrayTokenIndexTableEngine* aParent, TkrBaseBitArrayStorageHandlerDescriptor* aDescriptor,
    TkrBaseTransaction* aTransaction) {
    // A token index without a storage handler is allowed; its engine then holds null.
    if (aDescriptor == nullptr) return nullptr;
    auto engine = krNewFulltextEngine<TkrBaseBitArrayStorageHandlerTableEngine,
                                      EkrBaseBitArrayStorageHandlerTableEngineException>(
        u"BitArrayStorageHandler", aDescriptor->ClassType().Name, u"Descriptor", u"TableEngine");
    engine->Create(aParent, *aDescriptor, aTransaction);
    return engine;
}

void TkrBaseBitArrayStorageHandlerTableEngine::Create(TkrBitArrayTokenIndexTableEngine* aParent,
                                                      TkrBaseBitArrayStorageHandlerDescriptor& aDescriptor,
                                                      TkrBaseTransaction*) {
    // Both are borrowed: the parent owns this handler, and the descriptor belongs to the
    // dictionary side.
    bbashParent = aParent;
    bbashBitArrayStorageHandlerDescriptor = &aDescriptor;
}

void TkrSimpleBitArrayStorageHandlerTableEngine::Create(TkrBitArrayTokenIndexTableEngine* aParent,
                                                        TkrBaseBitArrayStorageHandlerDescriptor& aDescriptor,
                                                        TkrBaseTransaction* aTransaction) {
    TkrBaseBitArrayStorageHandlerTableEngine::Create(aParent, aDescriptor, aTransaction);
    // Climbs from the token index to the full-text index and on to the table engine, which has
    // opened its BLOB engine by then. The pointer is borrowed, so the handlers must be gone before
    // that engine is, as FreeSubEngines ensures.
    sbashBlobEngine = aParent->ParentFulltextIndexTableEngine().ParentFulltextTableEngine().BlobEngine();
    if (sbashBlobEngine == nullptr)
        throw EkrSimpleBitArrayStorageHandlerTableEngineException(DBIERR_INVALIDDESC);
}

// The length covers the whole BLOB, with the four count bytes in front of the bitmap. Any result
// other than 0 from the BLOB engine becomes a key violation.
uint32_t TkrSimpleBitArrayStorageHandlerTableEngine::BlobLength(TkrBaseTransaction* aTransaction,
                                                                int64_t aRefNr) {
    uint32_t length = 0;
    if (sbashBlobEngine->GetBlobLength(aTransaction, aRefNr, {}, length) != 0) RaiseKeyViolation();
    return length;
}

// aOffset counts from the start of the BLOB, so the first bitmap byte is at 4, not 0.
uint8_t TkrSimpleBitArrayStorageHandlerTableEngine::ReadByte(TkrBaseTransaction* aTransaction, int64_t aRefNr,
                                                             uint32_t aOffset) {
    TkrCurrentByteStream stream;
    // Success alone is not enough: a read that reports 0 but writes nothing to the stream must not
    // pass for a byte of zeros.
    if (sbashBlobEngine->Read(aTransaction, aRefNr, aOffset, 1, {}, stream) != 0 || !stream.cbsFilled)
        RaiseKeyViolation();
    return stream.cbsCurrentByte;
}

uint32_t TkrSimpleBitArrayStorageHandlerTableEngine::ReadCount(TkrBaseTransaction* aTransaction,
                                                               int64_t aRefNr) {
    TkrCountStream stream;
    // As in ReadByte, both the result and the filled flag are checked, so a missing count is not
    // taken for 0.
    if (sbashBlobEngine->Read(aTransaction, aRefNr, 0, 4, {}, stream) != 0 || !stream.csFilled)
        RaiseKeyViolation();
    return stream.csCount;
}

void TkrSimpleBitArrayStorageHandlerTableEngine::WriteCount(TkrBaseTransaction* aTransaction, int64_t aRefNr,
                                                            uint32_t aCount) {
    // The count takes bytes 0 to 3. Writing them leaves the bitmap behind them untouched, and on a
    // new BLOB it creates the header.
    uint8_t bytes[4];
    krPutU32(bytes, 0, aCount);
    sbashBlobEngine->Write(aTransaction, aRefNr, 0, 4, bytes);
}

void TkrSimpleBitArrayStorageHandlerTableEngine::WriteZeros(TkrBaseTransaction* aTransaction, int64_t aRefNr,
                                                            uint32_t aOffset, uint32_t aCount) {
    // Writes in blocks, as the shared zero array is limited. For 150000 zeros the parts are 65536,
    // 65536 and 18928; for 0 nothing is written.
    while (aCount > 0) {
        const uint32_t part = std::min(aCount, kZeroBlockSize);
        sbashBlobEngine->Write(aTransaction, aRefNr, aOffset, part, kZeroBlock.data());
        aOffset += part;
        aCount -= part;
    }
}

// Creates an array holding just aBit and returns its BLOB number. For bit 19 the count 1 fills
// bytes 0 to 3, 19 / 8 = 2 zero bytes follow at 4 and 5, and byte 6 gets the mask 1 << 3 = 0x08,
// so the BLOB is 7 bytes long. Bit 0 needs no zeros and lands in byte 4.
int64_t TkrSimpleBitArrayStorageHandlerTableEngine::CreateNew(TkrBaseTransaction* aTransaction,
                                                              uint32_t aBit) {
    int64_t blobNr = 0;
    sbashBlobEngine->AddBlob(aTransaction, blobNr);
    try {
        WriteCount(aTransaction, blobNr, 1);
        WriteZeros(aTransaction, blobNr, 4, aBit / 8);
        const uint8_t mask = static_cast<uint8_t>(1u << (aBit % 8));
        sbashBlobEngine->Write(aTransaction, blobNr, 4 + aBit / 8, 1, &mask);
    } catch (...) {
        try {
            // The number has not been returned yet, so nobody else could remove the half-written
            // BLOB.
            sbashBlobEngine->DeleteBlob(aTransaction, blobNr);
        } catch (...) {
            // The first failure is the one to report; the transaction's rollback undoes the rest.
        }
        // The inner handler has finished by now, so this rethrows the failure of the write, not
        // one from the deletion.
        throw;
    }
    return blobNr;
}

// Sets a bit that must still be clear, growing the BLOB if needed. Take a BLOB of 7 bytes and bit
// 40: the bit belongs in byte 4 + 5 = 9, so zeros go to bytes 7 and 8, byte 9 becomes 0x01 and the
// new length is 10. The count then rises by one.
void TkrSimpleBitArrayStorageHandlerTableEngine::SetBit(TkrBaseTransaction* aTransaction, int64_t aRefNr,
                                                        uint32_t aBit) {
    const uint32_t at = 4 + aBit / 8;
    const uint8_t mask = static_cast<uint8_t>(1u << (aBit % 8));
    const uint32_t length = BlobLength(aTransaction, aRefNr);
    uint8_t byte = 0;
    if (length > at) {
        byte = ReadByte(aTransaction, aRefNr, at);
        // A bit that is already set means a duplicate entry. It is refused before a write, so
        // bitmap and count stay as they were.
        if ((byte & mask) != 0) RaiseKeyViolation();
    } else {
        // A count that cannot be read is a damaged array: refused before anything is written.
        if (length < 4) RaiseKeyViolation();
        // In this branch length is at most at, so the difference cannot wrap around. It is 0 if
        // the new byte follows directly on the last one.
        WriteZeros(aTransaction, aRefNr, length, at - length);
    }
    byte = static_cast<uint8_t>(byte | mask);
    sbashBlobEngine->Write(aTransaction, aRefNr, at, 1, &byte);
    // The count must equal the number of set bits, because ClearBit deletes the whole BLOB when it
    // reads a count of 1.
    WriteCount(aTransaction, aRefNr, ReadCount(aTransaction, aRefNr) + 1);
}

// Clears a bit that must be set. True means it was the last one and the BLOB is deleted, so the
// caller must no longer use aRefNr; false means the array lives on under the same number.
bool TkrSimpleBitArrayStorageHandlerTableEngine::ClearBit(TkrBaseTransaction* aTransaction, int64_t aRefNr,
                                                          uint32_t aBit) {
    const uint32_t at = 4 + aBit / 8;
    const uint8_t mask = static_cast<uint8_t>(1u << (aBit % 8));
    // A bit beyond the end was never set. The test also ensures that the count and the byte read
    // next lie inside the BLOB, since at is at least 4.
    if (BlobLength(aTransaction, aRefNr) <= at) RaiseKeyViolation();
    const uint32_t count = ReadCount(aTransaction, aRefNr);
    uint8_t byte = ReadByte(aTransaction, aRefNr, at);
    // All checks are done before the first write, so a refused call changes nothing. The test for
    // 0 also keeps the count from wrapping below zero.
    if ((byte & mask) == 0 || count == 0) RaiseKeyViolation();
    // The bit is known to be set, so a count of 1 means that no other bit is left. The array is
    // removed whole and no empty one stays behind.
    if (count == 1) {
        sbashBlobEngine->DeleteBlob(aTransaction, aRefNr);
        return true;
    }
    // The BLOB keeps its length even if its last bytes are now zero. SetBit copes with that: it
    // finds the byte inside the BLOB, reads it and adds its bit.
    WriteCount(aTransaction, aRefNr, count - 1);
    // Takes out this bit alone: from 0x0A the mask 0x08 leaves 0x02. The cast is needed because ~
    // works on int.
    byte = static_cast<uint8_t>(byte & ~mask);
    sbashBlobEngine->Write(aTransaction, aRefNr, at, 1, &byte);
    return false;
}

// --- Registration ---------------------------------------------------------------------------------------

void krRegisterFulltextTableEngines() {
    // Lists the concrete classes, hubs included, but not the base classes of the families. A new
    // kind of filter, extractor, token index or storage handler has to be added here, or the
    // factories have no class to create for its descriptor.
    TkrRegisterableClasses::Register<TkrFulltextTableEngine>();
    TkrRegisterableClasses::Register<TkrFulltextIndexTableEngine>();
    TkrRegisterableClasses::Register<TkrTokenExtractorHubTableEngine>();
    TkrRegisterableClasses::Register<TkrFieldTokenExtractorTableEngine>();
    TkrRegisterableClasses::Register<TkrTokenFilterHubTableEngine>();
    TkrRegisterableClasses::Register<TkrWideCharSeparatorTokenFilterTableEngine>();
    TkrRegisterableClasses::Register<TkrCategorySeparatorTokenFilterTableEngine>();
    TkrRegisterableClasses::Register<TkrLowercaseLocaleMappingTokenFilterTableEngine>();
    TkrRegisterableClasses::Register<TkrUppercaseLocaleMappingTokenFilterTableEngine>();
    TkrRegisterableClasses::Register<TkrCustomLocaleMappingTokenFilterTableEngine>();
    TkrRegisterableClasses::Register<TkrPreComposeFoldStringTokenFilterTableEngine>();
    TkrRegisterableClasses::Register<TkrDecomposeFoldStringTokenFilterTableEngine>();
    TkrRegisterableClasses::Register<TkrCustomFoldStringTokenFilterTableEngine>();
    TkrRegisterableClasses::Register<TkrStringReplaceTokenFilterTableEngine>();
    TkrRegisterableClasses::Register<TkrTokenIndexHubTableEngine>();
    TkrRegisterableClasses::Register<TkrSimpleBitArrayStorageHandlerTableEngine>();
    TkrRegisterableClasses::Register<TkrBitArrayTokenIndexTableEngine>();
    TkrRegisterableClasses::Register<TkrMainIndexTokenIndexTableEngine>();
}

}  // namespace kr
