#pragma once
// Two-level bitmaps of 1,024 bits for the engine heap's bookkeeping (regions, chunks, blocks in a
// chunk). Word 0 is the "not empty" summary (bit w set while data word w has a bit set), word 1 the
// "full" summary (bit w set while data word w is all ones), words 2..33 the data bits: bit b is bit
// b mod 32 of word 2 + b div 32. Every change is a compare-and-swap on one data word followed, when the
// word changed between zero and non-zero or between all ones and not all ones, by an atomic
// exclusive-or of the summary; so any number of threads may change one bitmap without a lock, and the
// summaries are true again as soon as every change has finished.
#include <cstdint>

namespace kr {

struct TkrBitmap {
    uint32_t words[34];
};
static_assert(sizeof(TkrBitmap) == 136);

inline constexpr int krBitmapBits = 1024;

void krBitmapClear(TkrBitmap& B);
// Recomputes both summaries from the data words (after plain setting while no other thread looks).
void krBitmapRebuildLevel1(TkrBitmap& B);
// Highest set bit, -1 when empty.
int krBitmapFindMSB(const TkrBitmap& B);
// Takes (clears) the highest / lowest set bit and answers it; -1 when empty.
int krBitmapResetMSB(TkrBitmap& B);
int krBitmapResetLowest(TkrBitmap& B);
// As krBitmapResetMSB; aEmptied tells that the whole bitmap became empty with this change.
int krBitmapResetMSBCascade(TkrBitmap& B, bool& aEmptied);
// Sets bit n; false (and nothing changed) when it was set already.
bool krBitmapSet(TkrBitmap& B, int n);
// As krBitmapSet; aFilled tells that the bitmap was empty before.
bool krBitmapSetCascade(TkrBitmap& B, int n, bool& aFilled);
// Clears bit n; false when it was clear already. aEmptied: the bitmap became empty.
bool krBitmapResetCascade(TkrBitmap& B, int n, bool& aEmptied);
// Toggles bit n; true when it is clear now.
bool krBitmapComplement(TkrBitmap& B, int n);
// Toggles bit n; aChanged tells that the bitmap changed between empty and not empty.
void krBitmapFlipCascade(TkrBitmap& B, int n, bool& aChanged);
// From the highest word down, takes every non-zero word out of aSource and merges it into aTarget.
void krBitmapMoveOr(TkrBitmap& aSource, TkrBitmap& aTarget);
bool krBitmapTest(const TkrBitmap& B, int n);
bool krBitmapIsEmpty(const TkrBitmap& B);

}  // namespace kr
