/*
 * Finds, takes, sets and flips single bits, and moves whole words between bitmaps, with
 * compare-and-swap loops on the data words. A successful swap of a changed word is passed to
 * UpdateSummaries with the old and new value, which is also how the cascade forms learn that the
 * bitmap turned empty or non-empty. Searches go the other way: the summary picks a word, then the
 * word picks a bit. Between swap and summary update the two can disagree, so searches retry when a
 * summary bit leads to a zero word.
 */
#include "engine/foundation/heap_bitmap.h"

namespace kr {

namespace {

constexpr int kNotEmpty = 0;
constexpr int kFull = 1;
constexpr int kData = 2;

inline uint32_t Load(const uint32_t& aWord) { return __atomic_load_n(&aWord, __ATOMIC_ACQUIRE); }

// On failure aExpected receives the word's current value, so callers loop without loading again;
// on success it still holds the value that was replaced.
inline bool Cas(uint32_t& aWord, uint32_t& aExpected, uint32_t aNew) {
    return __atomic_compare_exchange_n(&aWord, &aExpected, aNew, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Keeps the summaries in step with a data word that changed from aOld to aNew. Answers -1 when the
// whole bitmap became empty with this change, +1 when it was empty before it, else 0.
int UpdateSummaries(TkrBitmap& B, int aWord, uint32_t aOld, uint32_t aNew) {
    const uint32_t bit = 1u << aWord;
    int change = 0;
    if ((aOld == 0) != (aNew == 0)) {
        // Exclusive-or gives the same result in whatever order threads reach the summary, so a set
        // and a clear of one word that arrive swapped still cancel out.
        const uint32_t before = __atomic_fetch_xor(&B.words[kNotEmpty], bit, __ATOMIC_ACQ_REL);
        // The other bits decide: if word 3 goes from 0 to 16 while the summary was 0, nothing else
        // was occupied and the answer is 1; with word 5 also occupied it is 0.
        if ((before & ~bit) == 0) change = aNew == 0 ? -1 : 1;
    }
    if ((aOld == ~0u) != (aNew == ~0u)) __atomic_fetch_xor(&B.words[kFull], bit, __ATOMIC_ACQ_REL);
    return change;
}

// Both helpers need a non-zero value, as the builtins are undefined for 0. For 0x90 the highest
// bit is 7 and the lowest 4.
inline int HighestBit(uint32_t aValue) { return 31 - __builtin_clz(aValue); }
inline int LowestBit(uint32_t aValue) { return __builtin_ctz(aValue); }

template <bool Highest>
int ResetOne(TkrBitmap& B, bool* aEmptied) {
    for (;;) {
        const uint32_t summary = Load(B.words[kNotEmpty]);
        if (summary == 0) return -1;
        const int word = Highest ? HighestBit(summary) : LowestBit(summary);
        uint32_t value = Load(B.words[kData + word]);
        // A failed swap refreshes value, so the bit is chosen anew from the current word.
        while (value != 0) {
            const int bit = Highest ? HighestBit(value) : LowestBit(value);
            const uint32_t next = value & ~(1u << bit);
            if (Cas(B.words[kData + word], value, next)) {
                const int change = UpdateSummaries(B, word, value, next);
                if (aEmptied != nullptr) *aEmptied = change == -1;
                return word * 32 + bit;
            }
        }
        // The word emptied after the summary was read; the emptying thread corrects the summary.
        __builtin_ia32_pause();
    }
}

}  // namespace

void krBitmapClear(TkrBitmap& B) {
    for (auto& word : B.words) __atomic_store_n(&word, 0u, __ATOMIC_RELEASE);
}

// The summaries are stored outright, so a concurrent flip could be overwritten and leave its bit
// inverted from then on.
void krBitmapRebuildLevel1(TkrBitmap& B) {
    uint32_t notEmpty = 0, full = 0;
    for (int i = 0; i < 32; ++i) {
        const uint32_t value = Load(B.words[kData + i]);
        if (value != 0) notEmpty |= 1u << i;
        if (value == ~0u) full |= 1u << i;
    }
    __atomic_store_n(&B.words[kNotEmpty], notEmpty, __ATOMIC_RELEASE);
    __atomic_store_n(&B.words[kFull], full, __ATOMIC_RELEASE);
}

int krBitmapFindMSB(const TkrBitmap& B) {
    for (;;) {
        const uint32_t summary = Load(B.words[kNotEmpty]);
        if (summary == 0) return -1;
        const int word = HighestBit(summary);
        const uint32_t value = Load(B.words[kData + word]);
        if (value != 0) return word * 32 + HighestBit(value);
        // The word emptied after the summary was read; once the emptying thread has corrected the
        // summary the loop moves on.
        __builtin_ia32_pause();
    }
}

int krBitmapResetMSB(TkrBitmap& B) { return ResetOne<true>(B, nullptr); }
int krBitmapResetLowest(TkrBitmap& B) { return ResetOne<false>(B, nullptr); }

int krBitmapResetMSBCascade(TkrBitmap& B, bool& aEmptied) {
    aEmptied = false;
    return ResetOne<true>(B, &aEmptied);
}

bool krBitmapSetCascade(TkrBitmap& B, int n, bool& aFilled) {
    aFilled = false;
    // n must lie in 0..1023. For n = 70 this is data word 2, stored at words[4], and bit 6.
    uint32_t& word = B.words[kData + n / 32];
    const uint32_t bit = 1u << (n % 32);
    uint32_t value = Load(word);
    for (;;) {
        if (value & bit) return false;
        if (Cas(word, value, value | bit)) break;
    }
    aFilled = UpdateSummaries(B, n / 32, value, value | bit) == 1;
    return true;
}

bool krBitmapSet(TkrBitmap& B, int n) {
    bool filled;
    return krBitmapSetCascade(B, n, filled);
}

bool krBitmapResetCascade(TkrBitmap& B, int n, bool& aEmptied) {
    aEmptied = false;
    uint32_t& word = B.words[kData + n / 32];
    const uint32_t bit = 1u << (n % 32);
    uint32_t value = Load(word);
    for (;;) {
        if (!(value & bit)) return false;
        if (Cas(word, value, value & ~bit)) break;
    }
    aEmptied = UpdateSummaries(B, n / 32, value, value & ~bit) == -1;
    return true;
}

void krBitmapFlipCascade(TkrBitmap& B, int n, bool& aChanged) {
    uint32_t& word = B.words[kData + n / 32];
    const uint32_t bit = 1u << (n % 32);
    uint32_t value = Load(word);
    while (!Cas(word, value, value ^ bit)) {
    }
    const int change = UpdateSummaries(B, n / 32, value, value ^ bit);
    aChanged = change == 1 || change == -1;
}

bool krBitmapComplement(TkrBitmap& B, int n) {
    bool changed;
    krBitmapFlipCascade(B, n, changed);
    return !krBitmapTest(B, n);
}

void krBitmapMoveOr(TkrBitmap& aSource, TkrBitmap& aTarget) {
    for (int w = 31; w >= 0; --w) {
        uint32_t value = Load(aSource.words[kData + w]);
        // After the swap, value holds exactly the bits taken; until the merge below they are in
        // neither bitmap.
        while (value != 0 && !Cas(aSource.words[kData + w], value, 0)) {
        }
        if (value == 0) continue;
        UpdateSummaries(aSource, w, value, 0);
        uint32_t target = Load(aTarget.words[kData + w]);
        while (!Cas(aTarget.words[kData + w], target, target | value)) {
        }
        UpdateSummaries(aTarget, w, target, target | value);
    }
}

bool krBitmapTest(const TkrBitmap& B, int n) { return (Load(B.words[kData + n / 32]) >> (n % 32)) & 1; }

// Reads the summary alone, so a bit just set counts only once its summary update is done.
bool krBitmapIsEmpty(const TkrBitmap& B) { return Load(B.words[kNotEmpty]) == 0; }

}  // namespace kr
