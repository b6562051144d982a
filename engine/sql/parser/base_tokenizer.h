#pragma once
// The base of scanners: a character cursor over a UTF-16 text with its line and position, and a small
// stack of saved cursor positions for alternatives that may fail. Lines and positions count from 1; a
// line feed starts a new line at position 1, every other character (a carriage return included) moves one
// position on. A scanner object serves one Tokenize call.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/sql/parser/token_list.h"

namespace kr {

class TBaseTokenizer {
  public:
    virtual ~TBaseTokenizer() = default;
    // Scans aSize characters at aBuffer into a new list handed to aTokens before scanning starts (the
    // caller owns it whatever the result); true when the whole text was scanned.
    virtual bool Tokenize(const char16_t* aBuffer, std::size_t aSize, bool aIncludeComments,
                          bool aIncludeWhitespace, std::unique_ptr<TTokenList>& aTokens) = 0;

  protected:
    static constexpr int kPositionStackSize = 4;

    // The character at the cursor, or 0 at or after the end.
    char16_t CurChar() const { return CurPtr < EndPtr ? *CurPtr : u'\0'; }
    // The character aOffset places after the cursor, or 0 at or after the end.
    char16_t PeekChar(std::ptrdiff_t aOffset) const {
        return aOffset < EndPtr - CurPtr ? CurPtr[aOffset] : u'\0';
    }
    void AdvanceChar() {
        if (*CurPtr == u'\n') {
            ++CurLine;
            CurPos = 1;
        } else {
            ++CurPos;
        }
        ++CurPtr;
    }
    // aCount characters that PeekChar has already seen.
    void SkipChars(int aCount) {
        while (aCount-- > 0) AdvanceChar();
    }
    bool AcceptChar(char16_t aCh) {
        if (CurPtr >= EndPtr || *CurPtr != aCh) return false;
        AdvanceChar();
        return true;
    }
    bool AcceptNotChar(char16_t aCh) {
        if (CurPtr >= EndPtr || *CurPtr == aCh) return false;
        AdvanceChar();
        return true;
    }
    // Saves the cursor; a fifth nested save is an assertion failure.
    void PushPos();
    // Drops the saved cursor; unless aKeep, the cursor goes back to it.
    void PopPos(bool aKeep);

    const char16_t* StartPtr = nullptr;
    const char16_t* CurPtr = nullptr;
    const char16_t* EndPtr = nullptr;
    int32_t CurLine = 1;
    int32_t CurPos = 1;
    int32_t StartLine = 1;
    int32_t StartPos = 1;
    int STP = 0;
    const char16_t* PtrStack[kPositionStackSize] = {};
    int32_t LineStack[kPositionStackSize] = {};
    int32_t PosStack[kPositionStackSize] = {};
};

}  // namespace kr
