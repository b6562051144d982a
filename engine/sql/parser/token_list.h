#pragma once
// The token list of one SQL text: 14-byte token records (start in the caller's text, kind, length in
// UTF-16 characters), 4,679 to a page of exactly one 64 KB block from the engine's 64 KB block pool. Pages
// are aligned on their size, so the page of a record is its address with the low 16 bits cleared. A record
// stores neither line nor position: both are computed from the text when asked, counting from the first
// token of the record's page, whose line and position the page keeps (lines and positions count from 1; a
// line feed starts a new line; a carriage return is an ordinary character). While tokens are added in
// text order, the page also keeps where the line feeds before its last token lie, so that a record's line
// and position are looked up in that table (log of the lines) instead of counted from the text.
//
// A token never owns characters: the caller's text must outlive the list, and nodes that keep record
// pointers keep the list alive. The list owns its pages and gives them back to the pool when destroyed,
// except its first page, which the thread keeps for its next list when it keeps none yet.
//
// Errors: an index whose page does not exist raises "Invalid token index"; a record that is not a used
// record of the page its address points to, and a page from the pool that is not 64 KB-aligned, are
// assertion failures. Indexes inside an existing page but not below TokenCount are not checked.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"

namespace kr {

#pragma pack(push, 1)
struct TTokenRecord {
    const char16_t* BufferStart;  // first character of the token in the caller's text
    uint16_t TokenType2;          // token kind
    uint32_t Len2;                // length in UTF-16 characters
};
#pragma pack(pop)
static_assert(sizeof(TTokenRecord) == 14);
using PTokenRecord = const TTokenRecord*;

inline constexpr int krTokensPerPage = 4679;  // the most 14-byte records behind a 20-byte header in 64 KB
inline constexpr std::size_t krTokenPageSize = 65536;

// The line feeds of a page's text, from its first token's start up to its last token's start, in text
// order; Ordered is false once a token starts before the one added before it (the table then is not
// used and lines are counted from the text). The table is made when a line or position on its page is
// first asked (most texts are never asked one), and from then on every token added extends it.
struct TTokenLineFeeds {
    std::vector<const char16_t*> Feeds;
    const char16_t* ScannedTo = nullptr;
    bool Ordered = true;
    std::atomic<bool> Made{false};
};

#pragma pack(push, 1)
struct TTokenPage {
    TTokenPage* Next;        // nullptr on the last page
    int32_t TokenCount;      // records used on this page
    int32_t StartLineFirst;  // line of the page's first token
    int32_t StartPosFirst;   // position of the page's first token
    TTokenRecord Tokens[krTokensPerPage];
    const TTokenLineFeeds* LineFeeds;  // owned by the list; nullptr on a page not made by a list
};
#pragma pack(pop)
static_assert(offsetof(TTokenPage, Tokens) == 20);
static_assert(sizeof(TTokenPage) == 65534 && sizeof(TTokenPage) <= krTokenPageSize);
using PTokenPage = TTokenPage*;

// "Invalid token index" and the other errors of the parser run time.
class EParserError : public os::Exception {
  public:
    using os::Exception::Exception;
    const char* ClassName() const noexcept override { return "Exception"; }
};

// --- Token-record helpers (a nullptr record gives an empty text where the result is text) -----------

inline uint32_t TokenRecLen(PTokenRecord aRec) { return aRec == nullptr ? 0 : aRec->Len2; }
// The token's characters (a view into the statement's text).
std::u16string_view TokenRecText(PTokenRecord aRec);
// Without its delimiters when the first and last characters are both "'" or both '"' (doubled quotes
// inside stay doubled); else the whole text.
std::u16string_view TokenRecUnquoted(PTokenRecord aRec);
// Decimal value, 32 bits, wrapping without a check.
int32_t TokenRecAsInt(PTokenRecord aRec);
// The same record, the same start and length, or the same characters (case-sensitive); false when
// exactly one is nullptr.
bool TokenRecsEqual(PTokenRecord aA, PTokenRecord aB);
// " at line %d, pos %d" with the start line and position.
std::u16string TokenRecLocation(PTokenRecord aRec);
int32_t TokenRecStartLine(PTokenRecord aRec);
int32_t TokenRecStartPos(PTokenRecord aRec);
int32_t TokenRecEndLine(PTokenRecord aRec);
// Start position, then per character: a line feed sets the counter to 1, and every character adds 1;
// the result is the counter plus 1 (a one-line token at p with n characters ends at p + n + 1).
int32_t TokenRecEndPos(PTokenRecord aRec);
// The page that holds the record; a record that is not one of its page's used records is an assertion
// failure.
PTokenPage TokenRecPage(PTokenRecord aRec);

class TTokenList {
  public:
    TTokenList() = default;
    ~TTokenList();
    TTokenList(const TTokenList&) = delete;
    TTokenList& operator=(const TTokenList&) = delete;

    // Appends a record of kind aTokenType over [aBufferStart, aBufferEnd). The first record of a new page
    // sets the page's line and position; aEndLine and aEndPos are accepted and not stored. Raises out of
    // memory when the pool has no block.
    void AddToken(const char16_t* aBufferStart, const char16_t* aBufferEnd, int32_t aStartLine,
                  int32_t /*aEndLine*/, int32_t aStartPos, int32_t /*aEndPos*/, uint16_t aTokenType) {
        // Mostly a record on the current page, whose line-feed table nobody asked for yet.
        if (fCurPage == nullptr || fCurPage->TokenCount == krTokensPerPage ||
            fCurLineFeeds->Made.load(std::memory_order_relaxed)) {
            AddTokenOnNewPageOrNoted(aBufferStart, aBufferEnd, aStartLine, aStartPos, aTokenType);
            return;
        }
        AppendRecord(aBufferStart, aBufferEnd, aTokenType);
    }

    int32_t TokenCount() const { return fCount; }
    PTokenPage Root() const { return fRoot; }

    PTokenRecord TokenPtr(int32_t aIndex) const { return Locate(aIndex); }
    uint16_t GetTokenType(int32_t aIndex) const { return Locate(aIndex)->TokenType2; }
    const char16_t* GetTokenBufferStart(int32_t aIndex) const { return Locate(aIndex)->BufferStart; }
    const char16_t* GetTokenBufferEnd(int32_t aIndex) const;
    int32_t GetTokenStartLine(int32_t aIndex) const { return TokenRecStartLine(Locate(aIndex)); }
    int32_t GetTokenStartPos(int32_t aIndex) const { return TokenRecStartPos(Locate(aIndex)); }
    int32_t GetTokenEndLine(int32_t aIndex) const { return TokenRecEndLine(Locate(aIndex)); }
    int32_t GetTokenEndPos(int32_t aIndex) const { return TokenRecEndPos(Locate(aIndex)); }
    std::u16string_view TokenStr(int32_t aIndex) const { return TokenRecText(Locate(aIndex)); }
    // The source from the start of aFirst to the end of aLast, whatever lies between; empty when the end
    // is not after the start.
    std::u16string_view TokenStr(int32_t aFirst, int32_t aLast) const;
    int32_t TokenAsInt(int32_t aIndex) const { return TokenRecAsInt(Locate(aIndex)); }
    // Up to 9 characters as TokenAsInt; longer texts accumulate in 64 bits without a check.
    int64_t TokenAsInt64(int32_t aIndex) const;
    // The token whose start is at or before (aLine, aPos) and whose end is after it; -1 when none.
    int32_t TokenIndexFromLineAndPos(int32_t aLine, int32_t aPos) const;

  private:
    // AddToken where a page is to be begun or the page's line-feed table goes on with the token.
    void AddTokenOnNewPageOrNoted(const char16_t* aBufferStart, const char16_t* aBufferEnd,
                                  int32_t aStartLine, int32_t aStartPos, uint16_t aTokenType);
    void AppendRecord(const char16_t* aBufferStart, const char16_t* aBufferEnd, uint16_t aTokenType) {
        TTokenRecord& rec = fCurPage->Tokens[fCurPage->TokenCount];
        rec.BufferStart = aBufferStart;
        rec.TokenType2 = aTokenType;
        rec.Len2 = static_cast<uint32_t>(aBufferEnd - aBufferStart);
        ++fCurPage->TokenCount;
        ++fCount;
    }
    PTokenRecord Locate(int32_t aIndex) const {
        if (static_cast<uint32_t>(aIndex) < static_cast<uint32_t>(krTokensPerPage) && fRoot != nullptr)
            return &fRoot->Tokens[aIndex];
        return LocateOnLaterPage(aIndex);
    }
    PTokenRecord LocateOnLaterPage(int32_t aIndex) const;

    PTokenPage fRoot = nullptr;
    PTokenPage fCurPage = nullptr;
    TTokenLineFeeds fFirstLineFeeds;                                // the first page's
    std::vector<std::unique_ptr<TTokenLineFeeds>> fLaterLineFeeds;  // one per later page, in page order
    TTokenLineFeeds* fCurLineFeeds = nullptr;                       // the current page's
    PTokenPage fPrevPage = nullptr;
    int32_t fCount = 0;
    // Lookup cache: the page last looked up and the token indexes it covers.
    mutable PTokenPage fLastPage = nullptr;
    mutable int32_t fFirstInLastPage = 0;
    mutable int32_t fLastInLastPage = -1;
};

}  // namespace kr
