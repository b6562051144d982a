#include "engine/sql/parser/token_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/heap.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"CocoaBaseW";
constexpr int kTokenPool = 4;  // BlockPools[4]: 64 KB blocks
constexpr char16_t kLineFeed = 10;

int32_t CountLineFeeds(const char16_t* aFrom, const char16_t* aTo) {
    return static_cast<int32_t>(std::count(aFrom, aTo, kLineFeed));
}

// Adds the line feeds between the last token noted and aTokenStart to the table.
void NoteLineFeeds(TTokenLineFeeds& aFeeds, const char16_t* aTokenStart) {
    if (!aFeeds.Ordered) return;
    if (aTokenStart < aFeeds.ScannedTo) {
        aFeeds.Ordered = false;
        return;
    }
    // One pass over the characters since the last token (no count first to reserve for them), four at a
    // time: a group without a line feed is passed with one test (a lane that equals the line feed becomes
    // zero, and the borrow of a zero lane sets its top bit; the lanes above a zero one may show one too,
    // which the exact test of the group sorts out).
    constexpr uint64_t kFeeds = 0x000A000A000A000AULL;
    constexpr uint64_t kOnes = 0x0001000100010001ULL;
    constexpr uint64_t kTops = 0x8000800080008000ULL;
    const char16_t* p = aFeeds.ScannedTo;
    for (; aTokenStart - p >= 4; p += 4) {
        uint64_t group;
        std::memcpy(&group, p, sizeof group);
        const uint64_t x = group ^ kFeeds;
        if (((x - kOnes) & ~x & kTops) == 0) continue;
        for (int i = 0; i < 4; ++i)
            if (p[i] == kLineFeed) aFeeds.Feeds.push_back(p + i);
    }
    for (; p < aTokenStart; ++p)
        if (*p == kLineFeed) aFeeds.Feeds.push_back(p);
    aFeeds.ScannedTo = aTokenStart;
}

// Makes the tables asked first on two threads at once one after the other.
std::mutex gFeedsMaking;

// The page's table of line feeds when it holds every line feed before any of the page's records (made
// now when it was not yet).
const TTokenLineFeeds* FeedsCovering(const TTokenPage& aPage) {
    auto* feeds = const_cast<TTokenLineFeeds*>(aPage.LineFeeds);
    if (feeds == nullptr) return nullptr;
    if (!feeds->Made.load(std::memory_order_acquire)) {
        std::lock_guard guard(gFeedsMaking);
        if (!feeds->Made.load(std::memory_order_relaxed)) {
            // From the page's first token's start, where the table was begun, to its last token's.
            for (int32_t i = 0; i < aPage.TokenCount; ++i) NoteLineFeeds(*feeds, aPage.Tokens[i].BufferStart);
            feeds->Made.store(true, std::memory_order_release);
        }
    }
    return feeds->Ordered ? feeds : nullptr;
}

// The line feeds of the table before aAt.
int32_t FeedsBefore(const TTokenLineFeeds& aFeeds, const char16_t* aAt) {
    return static_cast<int32_t>(std::lower_bound(aFeeds.Feeds.begin(), aFeeds.Feeds.end(), aAt) -
                                aFeeds.Feeds.begin());
}

// The first page of the last list the thread freed, kept for its next list: texts compiled one after
// another then take no block from the pool. One page a thread at most; it goes back to the pool it came
// from when the thread ends, or at once when the heap's pools have been replaced meanwhile.
class TSparePage {
  public:
    ~TSparePage() { Release(); }
    void* Take() {
        void* page = fPage;
        fPage = nullptr;
        if (page != nullptr && fPool != &BlockPools[kTokenPool]) {
            fPool->Dispose(page);
            page = nullptr;
        }
        return page;
    }
    // Keeps aPage when no page is kept; answers whether it did.
    bool Keep(void* aPage) {
        if (fPage != nullptr) return false;
        fPage = aPage;
        fPool = &BlockPools[kTokenPool];
        return true;
    }

  private:
    void Release() {
        if (fPage != nullptr) fPool->Dispose(fPage);
    }
    void* fPage = nullptr;
    TkrBlockPoolCommitted* fPool = nullptr;
};
thread_local TSparePage tSparePage;

}  // namespace

// --- Token-record helpers --------------------------------------------------------------------------

std::u16string_view TokenRecText(PTokenRecord aRec) {
    if (aRec == nullptr) return {};
    return {aRec->BufferStart, aRec->Len2};
}

std::u16string_view TokenRecUnquoted(PTokenRecord aRec) {
    const std::u16string_view text = TokenRecText(aRec);
    if (text.size() >= 2) {
        const char16_t first = text.front();
        if ((first == u'\'' || first == u'"') && text.back() == first) return text.substr(1, text.size() - 2);
    }
    return text;
}

int32_t TokenRecAsInt(PTokenRecord aRec) {
    uint32_t value = 0;
    for (const char16_t c : TokenRecText(aRec)) value = value * 10u + static_cast<uint32_t>(c - u'0');
    return static_cast<int32_t>(value);
}

bool TokenRecsEqual(PTokenRecord aA, PTokenRecord aB) {
    if (aA == aB) return true;
    if (aA == nullptr || aB == nullptr) return false;
    if (aA->BufferStart == aB->BufferStart && aA->Len2 == aB->Len2) return true;
    return TokenRecText(aA) == TokenRecText(aB);
}

std::u16string TokenRecLocation(PTokenRecord aRec) {
    const std::string text = " at line " + std::to_string(TokenRecStartLine(aRec)) + ", pos " +
                             std::to_string(TokenRecStartPos(aRec));
    return std::u16string(text.begin(), text.end());
}

PTokenPage TokenRecPage(PTokenRecord aRec) {
    const auto page = reinterpret_cast<PTokenPage>(reinterpret_cast<uintptr_t>(aRec) & ~uintptr_t{0xFFFF});
    const auto offset = reinterpret_cast<const char*>(aRec) - reinterpret_cast<const char*>(page->Tokens);
    if (offset < 0 || offset % static_cast<std::ptrdiff_t>(sizeof(TTokenRecord)) != 0 ||
        offset / static_cast<std::ptrdiff_t>(sizeof(TTokenRecord)) >= page->TokenCount)
        krAssertionFailure(kUnit, __LINE__);
    return page;
}

int32_t TokenRecStartLine(PTokenRecord aRec) {
    if (aRec == nullptr) return 0;
    const PTokenPage page = TokenRecPage(aRec);
    if (const TTokenLineFeeds* feeds = FeedsCovering(*page))
        return page->StartLineFirst + FeedsBefore(*feeds, aRec->BufferStart);
    return page->StartLineFirst + CountLineFeeds(page->Tokens[0].BufferStart, aRec->BufferStart);
}

int32_t TokenRecStartPos(PTokenRecord aRec) {
    if (aRec == nullptr) return 0;
    const PTokenPage page = TokenRecPage(aRec);
    const TTokenRecord& first = page->Tokens[0];
    if (aRec == &first) return page->StartPosFirst;
    const char16_t* start = aRec->BufferStart;
    if (const TTokenLineFeeds* feeds = FeedsCovering(*page)) {
        const int32_t before = FeedsBefore(*feeds, start);
        if (before > 0) return static_cast<int32_t>(start - feeds->Feeds[static_cast<size_t>(before) - 1]);
        return page->StartPosFirst + static_cast<int32_t>(start - first.BufferStart);
    }
    for (const char16_t* p = start; p > first.BufferStart;) {
        --p;
        if (*p == kLineFeed) return static_cast<int32_t>(start - p);
    }
    return page->StartPosFirst + static_cast<int32_t>(start - first.BufferStart);
}

int32_t TokenRecEndLine(PTokenRecord aRec) {
    if (aRec == nullptr) return 0;
    return TokenRecStartLine(aRec) + CountLineFeeds(aRec->BufferStart, aRec->BufferStart + aRec->Len2);
}

int32_t TokenRecEndPos(PTokenRecord aRec) {
    if (aRec == nullptr) return 0;
    int32_t counter = TokenRecStartPos(aRec);
    for (const char16_t c : TokenRecText(aRec)) {
        if (c == kLineFeed) counter = 1;
        ++counter;
    }
    return counter + 1;
}

// --- TTokenList --------------------------------------------------------------------------------------

TTokenList::~TTokenList() {
    for (PTokenPage page = fRoot; page != nullptr;) {
        PTokenPage next = page->Next;
        void* block = page;
        if (page != fRoot || !tSparePage.Keep(block)) BlockPools[kTokenPool].Dispose(block);
        page = next;
    }
}

void TTokenList::AddTokenOnNewPageOrNoted(const char16_t* aBufferStart, const char16_t* aBufferEnd,
                                          int32_t aStartLine, int32_t aStartPos, uint16_t aTokenType) {
    if (fCurPage == nullptr || fCurPage->TokenCount == krTokensPerPage) {
        // The first page's table is the list's own: a short text needs no allocation for it.
        if (fCurPage == nullptr) {
            fCurLineFeeds = &fFirstLineFeeds;
        } else {
            fLaterLineFeeds.push_back(std::make_unique<TTokenLineFeeds>());
            fCurLineFeeds = fLaterLineFeeds.back().get();
        }
        fCurLineFeeds->ScannedTo = aBufferStart;
        void* block = fCurPage == nullptr ? tSparePage.Take() : nullptr;
        if (block == nullptr) block = BlockPools[kTokenPool].Alloc();
        if ((reinterpret_cast<uintptr_t>(block) & 0xFFFF) != 0) {
            BlockPools[kTokenPool].Dispose(block);
            krAssertionFailure(kUnit, __LINE__);
        }
        const auto page = static_cast<PTokenPage>(block);
        page->Next = nullptr;
        page->TokenCount = 0;
        page->StartLineFirst = aStartLine;
        page->StartPosFirst = aStartPos;
        page->LineFeeds = fCurLineFeeds;
        if (fCurPage == nullptr)
            fRoot = page;
        else
            fCurPage->Next = page;
        fPrevPage = fCurPage;
        fCurPage = page;
    }
    // A table already asked for goes on with the tokens added after (a scanner's error on this page).
    if (fCurLineFeeds->Made.load(std::memory_order_relaxed)) NoteLineFeeds(*fCurLineFeeds, aBufferStart);
    AppendRecord(aBufferStart, aBufferEnd, aTokenType);
}

PTokenRecord TTokenList::LocateOnLaterPage(int32_t aIndex) const {
    if (aIndex >= krTokensPerPage) {
        if (fLastPage != nullptr && aIndex >= fFirstInLastPage && aIndex <= fLastInLastPage)
            return &fLastPage->Tokens[aIndex - fFirstInLastPage];
        if (fLastPage != nullptr && fLastPage->Next != nullptr && aIndex > fLastInLastPage &&
            aIndex <= fLastInLastPage + krTokensPerPage) {
            fLastPage = fLastPage->Next;
            fFirstInLastPage = fLastInLastPage + 1;
            fLastInLastPage = fFirstInLastPage + krTokensPerPage - 1;
            return &fLastPage->Tokens[aIndex % krTokensPerPage];
        }
        PTokenPage page = fRoot;
        for (int32_t n = aIndex / krTokensPerPage; n > 0 && page != nullptr; --n) page = page->Next;
        if (page != nullptr) {
            fLastPage = page;
            fFirstInLastPage = aIndex / krTokensPerPage * krTokensPerPage;
            fLastInLastPage = fFirstInLastPage + krTokensPerPage - 1;
            return &page->Tokens[aIndex - fFirstInLastPage];
        }
    }
    throw EParserError(u"Invalid token index");
}

const char16_t* TTokenList::GetTokenBufferEnd(int32_t aIndex) const {
    PTokenRecord rec = Locate(aIndex);
    return rec->BufferStart + rec->Len2;
}

std::u16string_view TTokenList::TokenStr(int32_t aFirst, int32_t aLast) const {
    const char16_t* start = GetTokenBufferStart(aFirst);
    const char16_t* end = GetTokenBufferEnd(aLast);
    if (end <= start) return {};
    return {start, static_cast<std::size_t>(end - start)};
}

int64_t TTokenList::TokenAsInt64(int32_t aIndex) const {
    PTokenRecord rec = Locate(aIndex);
    if (rec->Len2 <= 9) return TokenRecAsInt(rec);
    uint64_t value = 0;
    for (const char16_t c : TokenRecText(rec)) value = value * 10u + static_cast<uint64_t>(c - u'0');
    return static_cast<int64_t>(value);
}

int32_t TTokenList::TokenIndexFromLineAndPos(int32_t aLine, int32_t aPos) const {
    // The last token that starts at or before (aLine, aPos), in (line, position) order.
    int32_t lo = 0;
    int32_t hi = fCount - 1;
    int32_t found = -1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        PTokenRecord rec = Locate(mid);
        const int32_t line = TokenRecStartLine(rec);
        if (line < aLine || (line == aLine && TokenRecStartPos(rec) <= aPos)) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found < 0) return -1;
    PTokenRecord rec = Locate(found);
    // The end token repeats the last lexeme: the token it repeats comes first.
    while (found > 0 && Locate(found - 1)->BufferStart == rec->BufferStart) rec = Locate(--found);
    // Its end lies after (aLine, aPos): the character at the position belongs to the token.
    const int32_t endLine = TokenRecEndLine(rec);
    int32_t endPos = TokenRecStartPos(rec);
    for (const char16_t c : TokenRecText(rec)) endPos = c == kLineFeed ? 1 : endPos + 1;
    if (endLine > aLine || (endLine == aLine && endPos > aPos)) return found;
    return -1;
}

}  // namespace kr
