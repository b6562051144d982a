/*
 * Turns one field of a record into key bytes and orders such keys, ascending or descending. The
 * constructor copies field and locale settings from a descriptor, then picks function pointers by
 * field type: ChooseCompare first, ChooseBuildKey second, because the second reuses the compare
 * found by the first. Two records are compared in place when their field bytes already have the
 * key's form; otherwise both are built into scratch keys and those are compared. Derived engines
 * swap in another builder after base construction, to key on digits alone or on the start of a
 * day, week, month or year. Engines are created by name through a registry guarded by one mutex,
 * while compares and builders work in per-thread text buffers.
 */
#include "engine/dictionary/key_field_engine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/bcd.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_errors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/extended_float.h"
#include "platform/codepage.h"
#include "platform/collation.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/variant.h"

namespace kr {

namespace {

using Engine = TkrCompositeKeyFieldEngine;

constexpr std::u16string_view kUnit = u"key_field_engine.cpp";
constexpr int64_t kMSecsPerDay = 86400000;
constexpr size_t kStackKeyBytes = 512;

// --- Small helpers --------------------------------------------------------------------------------------

template <class T>
constexpr int Three(T a, T b) noexcept {
    // Two comparisons give -1, 0 or 1 without subtracting the values, so extreme integers and
    // unsigned lengths cannot overflow or wrap: Three(2, 5) is 0 - 1 = -1.
    return (b < a) - (a < b);
}

// Folds ASCII letters alone; a byte above 0x7F stays as it is, so accented letters keep their case
// in byte-order compares.
constexpr uint8_t FoldByte(uint8_t c) noexcept { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
constexpr char16_t FoldUnit(char16_t c) noexcept { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }

// A total order of doubles: -inf < numbers < +inf < NaN; all NaNs equal; -0 equals +0.
int CompareDoubleTotal(double a, double b) noexcept {
    // The three ordinary tests settle every pair without a NaN, including -0 against +0. With a
    // NaN they are all false, and the code below places it.
    if (a < b) return -1;
    if (b < a) return 1;
    if (a == b) return 0;
    const bool nanA = std::isnan(a), nanB = std::isnan(b);
    return nanA == nanB ? 0 : (nanA ? 1 : -1);
}

// Bytes, the shorter side less when one is a prefix of the other.
int CompareByteRuns(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, bool aFold) noexcept {
    // The common length is compared first and the lengths decide only a tie: "AB" against "ABC"
    // gives -1, but "B" against "ABC" gives 1.
    const size_t n = std::min(la, lb);
    if (!aFold) {
        if (n > 0) {
            // memcmp promises only a sign, so its result is reduced to -1 or 1. It compares bytes
            // as unsigned, which puts 0x80 and above after ASCII, the same order as the folded
            // loop.
            const int r = std::memcmp(a, b, n);
            if (r != 0) return r < 0 ? -1 : 1;
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t ca = FoldByte(a[i]), cb = FoldByte(b[i]);
            if (ca != cb) return ca < cb ? -1 : 1;
        }
    }
    return Three(la, lb);
}

// UTF-16 units (little-endian, unaligned) compared by value.
int CompareUnitRuns(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, bool aFold) noexcept {
    // Lengths count UTF-16 units, not bytes, hence the doubled index. The order is by unit value,
    // so a surrogate (0xD800 and up) sorts below a character such as U+FF21.
    const size_t n = std::min(la, lb);
    for (size_t i = 0; i < n; ++i) {
        char16_t ca = krLoadLE<char16_t>(a + 2 * i), cb = krLoadLE<char16_t>(b + 2 * i);
        if (aFold) {
            ca = FoldUnit(ca);
            cb = FoldUnit(cb);
        }
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return Three(la, lb);
}

size_t ByteTextLength(const uint8_t* p, size_t aLimit) noexcept {
    // A text that fills its space without a zero byte has the length aLimit, so the scan stays
    // inside the key or field.
    const void* zero = std::memchr(p, 0, aLimit);
    return zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : aLimit;
}

size_t UnitTextLength(const uint8_t* p, size_t aLimit) noexcept {
    // Both bytes of a unit must be zero to end the text; a plain "A" has one zero byte and must
    // not stop the scan.
    for (size_t i = 0; i < aLimit; ++i)
        if (p[2 * i] == 0 && p[2 * i + 1] == 0) return i;
    return aLimit;
}

// The UTF-16 text of key units (copied out, since the key need not be aligned).
std::u16string_view UnitsView(const uint8_t* p, size_t aUnits, std::u16string& aBuffer) {
    // The view answered points into aBuffer and holds until that buffer is next changed. Two texts
    // that are compared with each other therefore need two buffers.
    aBuffer.resize(aUnits);
    if (aUnits > 0) std::memcpy(aBuffer.data(), p, aUnits * 2);
    return aBuffer;
}

// Scratch text of the calling thread, reused so that compares take no memory once warmed up. Compares
// use the first pair, builders the second.
thread_local std::u16string tCompareA;
thread_local std::u16string tCompareB;
// EncodeFitting reads tBuildWide through a view while it rewrites tBuildBytes, so these two must
// stay separate strings.
thread_local std::u16string tBuildWide;
thread_local std::string tBuildBytes;

// Ignore-case and the other locale options reach the collation through CompareFlags; the text
// itself is not folded beforehand.
int Collate(const Engine& e, std::u16string_view a, std::u16string_view b) {
    return os::CompareString(e.Locale(), e.CompareFlags(), a, b);
}

int CollateBytes(const Engine& e, const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
    // Both decoded texts must exist at the same time for Collate, so each side has its own thread
    // buffer. A nested collating compare on this thread would overwrite them.
    e.DecodeCompareText(a, la, tCompareA);
    e.DecodeCompareText(b, lb, tCompareB);
    return Collate(e, tCompareA, tCompareB);
}

// --- Partial lengths ------------------------------------------------------------------------------------

// The partial length in characters: a reserved value stands for one side's length; capped at aCap.
size_t ResolvePartial(int32_t aPartialLen, size_t aLengthA, size_t aLengthB, size_t aCap) noexcept {
    // The reserved values are tested before the sign, so they work whatever number they hold. Any
    // other value of zero or less gives 0, which cuts both sides to nothing and makes them equal.
    // With lengths 2 and 6, krPartialLengthOfFirst gives 2, so "AB" matches "ABCDEF".
    size_t n;
    if (aPartialLen == krPartialLengthOfFirst)
        n = aLengthA;
    else if (aPartialLen == krPartialLengthOfSecond)
        n = aLengthB;
    else
        n = aPartialLen > 0 ? static_cast<size_t>(aPartialLen) : 0;
    return std::min(n, aCap);
}

// --- Compare routines -----------------------------------------------------------------------------------

int BooleanCompareKey(const Engine&, const uint8_t* a, const uint8_t* b) { return Three(*a != 0, *b != 0); }

template <class T>
int NumberCompareKey(const Engine&, const uint8_t* a, const uint8_t* b) {
    return Three(krLoadLE<T>(a), krLoadLE<T>(b));
}

int SingleCompareKey(const Engine&, const uint8_t* a, const uint8_t* b) {
    // Widening a float to double is exact, so both widths can share one order, NaN handling
    // included.
    return CompareDoubleTotal(krLoadLE<float>(a), krLoadLE<float>(b));
}
int DoubleCompareKey(const Engine&, const uint8_t* a, const uint8_t* b) {
    return CompareDoubleTotal(krLoadLE<double>(a), krLoadLE<double>(b));
}
int ExtendedCompareKey(const Engine&, const uint8_t* a, const uint8_t* b) {
    // Values are ordered after conversion to double; two extended values that convert to the same
    // double compare as equal.
    return CompareDoubleTotal(krExtendedToDouble(a), krExtendedToDouble(b));
}

int FmtBcdCompareKey(const Engine& e, const uint8_t* a, const uint8_t* b) {
    // Both structures start zeroed and take at most their own size from the key. A key shorter
    // than TkrFmtBcd leaves zeros at the end instead of stray stack bytes.
    TkrFmtBcd x{}, y{};
    const size_t n = std::min<size_t>(static_cast<size_t>(e.KeyLength()), sizeof(TkrFmtBcd));
    std::memcpy(&x, a, n);
    std::memcpy(&y, b, n);
    return krFmtBcdCompare(x, y);
}

int ByteArrayCompareKey(const Engine& e, const uint8_t* a, const uint8_t* b) {
    // The whole key length takes part, so any padding after the value counts too. Keys must be
    // zeroed before they are built, or equal values could differ in the bytes a builder leaves
    // alone.
    const int r = std::memcmp(a, b, static_cast<size_t>(e.KeyLength()));
    return Three(r, 0);
}
int ByteArrayPartialCompareKey(const Engine& e, const uint8_t* a, const uint8_t* b, int32_t aPartialLen) {
    // The partial length counts bytes here and is capped at the key length. Zero or less compares
    // nothing and answers equal.
    const size_t n = std::min<size_t>(static_cast<size_t>(e.KeyLength()),
                                      aPartialLen > 0 ? static_cast<size_t>(aPartialLen) : 0);
    return n == 0 ? 0 : Three(std::memcmp(a, b, n), 0);
}

// GUIDs as their 38-character text ("{8-4-4-4-12}", upper-case digits).
void GuidText(const uint8_t* g, char16_t* aOut) noexcept {
    // Writes exactly 38 units and no terminator, so callers pass the length along. The first four
    // stored bytes 78 56 34 12 come out as "12345678", because the order table reverses the
    // little-endian groups.
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    // Bytes in text order: Data1 (little-endian 4), Data2 (2), Data3 (2), then Data4 as stored.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    size_t at = 0;
    aOut[at++] = u'{';
    for (int i = 0; i < 16; ++i) {
        // The dashes go before bytes 4, 6, 8 and 10 of the text order, which gives the groups of
        // 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) aOut[at++] = u'-';
        const uint8_t byte = g[kOrder[i]];
        aOut[at++] = kHex[byte >> 4];
        aOut[at++] = kHex[byte & 0x0F];
    }
    aOut[at] = u'}';
}
int GuidCompareKey(const Engine&, const uint8_t* a, const uint8_t* b) {
    // The collation runs under the system default locale with no flags, so the engine's own locale
    // and ignore-case setting have no influence on the order of GUIDs.
    char16_t ta[38], tb[38];
    GuidText(a, ta);
    GuidText(b, tb);
    return os::CompareString(os::LOCALE_SYSTEM_DEFAULT, 0, std::u16string_view(ta, 38),
                             std::u16string_view(tb, 38));
}

// Characters.
template <bool Fold>
int AnsiCharCompareKeyByte(const Engine&, const uint8_t* a, const uint8_t* b) {
    // Fold is a template argument, so the case rule is fixed when the routine is chosen and costs
    // no test per compare.
    return Fold ? Three(FoldByte(*a), FoldByte(*b)) : Three(*a, *b);
}
int AnsiCharCompareKey(const Engine& e, const uint8_t* a, const uint8_t* b) {
    // One byte is decoded as a text of length 1 and then collated, so it follows the same locale
    // rules as a string.
    return CollateBytes(e, a, 1, b, 1);
}
template <bool Fold>
int WideCharCompareKeyUnit(const Engine&, const uint8_t* a, const uint8_t* b) {
    const char16_t ca = krLoadLE<char16_t>(a), cb = krLoadLE<char16_t>(b);
    return Fold ? Three(FoldUnit(ca), FoldUnit(cb)) : Three(ca, cb);
}
int WideCharCompareKey(const Engine& e, const uint8_t* a, const uint8_t* b) {
    // The units are loaded into locals first: the key may be unaligned, and the views passed to
    // Collate need real char16_t objects to point at.
    const char16_t ca = krLoadLE<char16_t>(a), cb = krLoadLE<char16_t>(b);
    return Collate(e, std::u16string_view(&ca, 1), std::u16string_view(&cb, 1));
}

// Short strings: a length byte, then the characters.
size_t ShortCap(const Engine& e) noexcept { return static_cast<size_t>(e.KeyLength() - 1); }
// The stored length byte is not taken at face value: a byte of 200 in an 11-byte key reads as 10,
// the room after the length byte.
size_t ShortLength(const Engine& e, const uint8_t* p) noexcept { return std::min<size_t>(p[0], ShortCap(e)); }

template <bool Fold>
int ShortStringCompareKeyBytes(const Engine& e, const uint8_t* a, const uint8_t* b) {
    return CompareByteRuns(a + 1, ShortLength(e, a), b + 1, ShortLength(e, b), Fold);
}
template <bool Fold>
int ShortStringPartialCompareKeyBytes(const Engine& e, const uint8_t* a, const uint8_t* b,
                                      int32_t aPartialLen) {
    // Each side is cut to the smaller of its own length and n. "ABCD" and "ABX" with a partial
    // length of 2 are both cut to "AB" and are equal; a side shorter than n keeps its full length
    // and so sorts first.
    const size_t la = ShortLength(e, a), lb = ShortLength(e, b);
    const size_t n = ResolvePartial(aPartialLen, la, lb, ShortCap(e));
    return CompareByteRuns(a + 1, std::min(la, n), b + 1, std::min(lb, n), Fold);
}
int ShortAnsiStrCompareKey(const Engine& e, const uint8_t* a, const uint8_t* b) {
    return CollateBytes(e, a + 1, ShortLength(e, a), b + 1, ShortLength(e, b));
}
int ShortAnsiStrPartialCompareKeySBCS(const Engine& e, const uint8_t* a, const uint8_t* b,
                                      int32_t aPartialLen) {
    // In a single-byte code page one byte is one character, so the texts can be cut before they
    // are decoded.
    const size_t la = ShortLength(e, a), lb = ShortLength(e, b);
    const size_t n = ResolvePartial(aPartialLen, la, lb, ShortCap(e));
    return CollateBytes(e, a + 1, std::min(la, n), b + 1, std::min(lb, n));
}
// Multi-byte text: the partial length counts UTF-16 units of the decoded text.
int CollatePartialDecoded(const Engine& e, const uint8_t* a, size_t la, const uint8_t* b, size_t lb,
                          int32_t aPartialLen, size_t aCap) {
    // Decoding has to come before the cut, since a byte count could split a multi-byte character.
    // The reserved partial lengths therefore mean decoded lengths here, not stored ones.
    e.DecodeCompareText(a, la, tCompareA);
    e.DecodeCompareText(b, lb, tCompareB);
    const size_t n = ResolvePartial(aPartialLen, tCompareA.size(), tCompareB.size(), aCap);
    return Collate(e, std::u16string_view(tCompareA).substr(0, n),
                   std::u16string_view(tCompareB).substr(0, n));
}
int ShortAnsiStrPartialCompareKeyMBCS(const Engine& e, const uint8_t* a, const uint8_t* b,
                                      int32_t aPartialLen) {
    return CollatePartialDecoded(e, a + 1, ShortLength(e, a), b + 1, ShortLength(e, b), aPartialLen,
                                 ShortCap(e));
}

// Null-terminated strings: at most KeyLength - 1 characters.
size_t NullCap(const Engine& e) noexcept { return static_cast<size_t>(e.KeyLength() - 1); }

template <bool Fold>
int NullStringCompareKeyBytes(const Engine& e, const uint8_t* a, const uint8_t* b) {
    // The last byte of the key belongs to the terminator, so the scan stops one byte short of the
    // key length even when no zero is found.
    const size_t cap = NullCap(e);
    return CompareByteRuns(a, ByteTextLength(a, cap), b, ByteTextLength(b, cap), Fold);
}
template <bool Fold>
int NullStringPartialCompareKeyBytes(const Engine& e, const uint8_t* a, const uint8_t* b,
                                     int32_t aPartialLen) {
    const size_t cap = NullCap(e);
    const size_t la = ByteTextLength(a, cap), lb = ByteTextLength(b, cap);
    const size_t n = ResolvePartial(aPartialLen, la, lb, cap);
    return CompareByteRuns(a, std::min(la, n), b, std::min(lb, n), Fold);
}
int NullAnsiStrCompareKey(const Engine& e, const uint8_t* a, const uint8_t* b) {
    // The collating forms scan the full key length, where the byte forms stop at NullCap. A key
    // whose last byte is the terminator gives the same length either way.
    const size_t limit = static_cast<size_t>(e.KeyLength());
    return CollateBytes(e, a, ByteTextLength(a, limit), b, ByteTextLength(b, limit));
}
int NullAnsiStrPartialCompareKeySBCS(const Engine& e, const uint8_t* a, const uint8_t* b,
                                     int32_t aPartialLen) {
    const size_t limit = static_cast<size_t>(e.KeyLength());
    const size_t la = ByteTextLength(a, limit), lb = ByteTextLength(b, limit);
    // The scan covers the whole key, but the partial length is still capped at NullCap, the number
    // of characters without the terminator.
    const size_t n = ResolvePartial(aPartialLen, la, lb, NullCap(e));
    return CollateBytes(e, a, std::min(la, n), b, std::min(lb, n));
}
int NullAnsiStrPartialCompareKeyMBCS(const Engine& e, const uint8_t* a, const uint8_t* b,
                                     int32_t aPartialLen) {
    const size_t limit = static_cast<size_t>(e.KeyLength());
    return CollatePartialDecoded(e, a, ByteTextLength(a, limit), b, ByteTextLength(b, limit), aPartialLen,
                                 NullCap(e));
}

// Wide strings: at most KeyLength / 2 - 1 units.
size_t WideCap(const Engine& e) noexcept { return static_cast<size_t>(e.KeyLength() / 2 - 1); }

template <bool Fold>
int WideStringCompareKeyUnits(const Engine& e, const uint8_t* a, const uint8_t* b) {
    // KeyLength is in bytes, while the cap and text lengths are in units: a 22-byte key holds 10
    // units and a two-byte terminator.
    const size_t cap = WideCap(e);
    return CompareUnitRuns(a, UnitTextLength(a, cap), b, UnitTextLength(b, cap), Fold);
}
template <bool Fold>
int WideStringPartialCompareKeyUnits(const Engine& e, const uint8_t* a, const uint8_t* b,
                                     int32_t aPartialLen) {
    const size_t cap = WideCap(e);
    const size_t la = UnitTextLength(a, cap), lb = UnitTextLength(b, cap);
    const size_t n = ResolvePartial(aPartialLen, la, lb, cap);
    return CompareUnitRuns(a, std::min(la, n), b, std::min(lb, n), Fold);
}
int CollateUnits(const Engine& e, const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
    // The two sides must use different buffers, because each view points into the buffer it was
    // copied to.
    return Collate(e, UnitsView(a, la, tCompareA), UnitsView(b, lb, tCompareB));
}
int WideStringCompareKey(const Engine& e, const uint8_t* a, const uint8_t* b) {
    const size_t limit = static_cast<size_t>(e.KeyLength() / 2);
    return CollateUnits(e, a, UnitTextLength(a, limit), b, UnitTextLength(b, limit));
}
int WideStringPartialCompareKey(const Engine& e, const uint8_t* a, const uint8_t* b, int32_t aPartialLen) {
    // Text lengths and the partial length all count UTF-16 units, so the cut can fall between the
    // halves of a surrogate pair.
    const size_t limit = static_cast<size_t>(e.KeyLength() / 2);
    const size_t la = UnitTextLength(a, limit), lb = UnitTextLength(b, limit);
    const size_t n = ResolvePartial(aPartialLen, la, lb, WideCap(e));
    return CollateUnits(e, a, std::min(la, n), b, std::min(lb, n));
}

// Descending forms: the opposite sign for the same pair.
template <TkrKeyFieldCompare F>
int Descend(const Engine& e, const uint8_t* a, const uint8_t* b) {
    // Negation turns the order round and leaves equality alone. F must not answer INT_MIN, which
    // has no positive counterpart.
    return -F(e, a, b);
}
template <TkrKeyFieldPartialCompare F>
int DescendPartial(const Engine& e, const uint8_t* a, const uint8_t* b, int32_t aPartialLen) {
    return -F(e, a, b, aPartialLen);
}

// The set of routines for one field type, from which ChooseCompare keeps one direction. Partial
// pointers are null for types that have no partial compare. The widths stay 0 unless the order is
// exactly that of one plain integer or float.
struct TkrCompareRoutines {
    TkrKeyFieldCompare Asc;
    TkrKeyFieldCompare Desc;
    TkrKeyFieldPartialCompare PartialAsc;
    TkrKeyFieldPartialCompare PartialDesc;
    uint8_t IntegerWidth = 0;  // the compare orders one plain integer of this many bytes
    bool IntegerSigned = false;
    uint8_t FloatWidth = 0;  // the compare orders one IEEE float of this many bytes (CompareDoubleTotal)
};

template <TkrKeyFieldCompare F>
constexpr TkrCompareRoutines Routines() {
    // For types without a partial compare; the null pointers make PartialCompareFieldDirect fall
    // back to the full compare.
    return {F, &Descend<F>, nullptr, nullptr};
}
template <TkrKeyFieldCompare F, TkrKeyFieldPartialCompare P>
constexpr TkrCompareRoutines Routines() {
    return {F, &Descend<F>, P, &DescendPartial<P>};
}
template <class T>
constexpr TkrCompareRoutines IntegerRoutines() {
    // The width and sign come from the same T that the compare loads, so the description cannot
    // drift away from the routine.
    return {&NumberCompareKey<T>, &Descend<&NumberCompareKey<T>>, nullptr, nullptr, sizeof(T),
            std::is_signed_v<T>};
}
template <TkrKeyFieldCompare F, class T>
constexpr TkrCompareRoutines FloatRoutines() {
    // The integer width stays 0 here, so a type is described as an integer or as a float, not as
    // both.
    return {F, &Descend<F>, nullptr, nullptr, 0, false, sizeof(T)};
}

// --- Record compares through built keys -----------------------------------------------------------------

// Two zeroed key-field buffers: on the stack for ordinary keys, else the thread's own.
class KeyScratch {
  public:
    // The zeroing matters: a builder may write fewer bytes than the key length, and compares such
    // as ByteArrayCompareKey read all of it. Up to 512 bytes per key, both buffers fit the
    // 1024-byte array; a 513-byte key goes to the thread's vector.
    explicit KeyScratch(size_t aLength) {
        if (aLength <= kStackKeyBytes) {
            std::memset(fStack, 0, 2 * aLength);
            fA = fStack;
            fB = fStack + aLength;
        } else {
            // This vector is shared by all large KeyScratch objects of the thread. Only one may be
            // in use at a time, since a second would refill or move the bytes the first points to.
            thread_local std::vector<uint8_t> tLarge;
            tLarge.assign(2 * aLength, 0);
            fA = tLarge.data();
            fB = tLarge.data() + aLength;
        }
    }
    uint8_t* A() const noexcept { return fA; }
    uint8_t* B() const noexcept { return fB; }

  private:
    // fA and fB may point into this array of the same object, so a copied KeyScratch would still
    // refer to the original's storage.
    uint8_t fStack[2 * kStackKeyBytes];
    uint8_t* fA;
    uint8_t* fB;
};

int CompareFieldDirectBuildKeys(const Engine& e, const uint8_t* a, const uint8_t* b) {
    // The slower path, for fields whose record bytes differ from the key. Both keys are built,
    // then compared with the routine already chosen for the direction, so no sign is changed here.
    const KeyScratch keys(static_cast<size_t>(e.KeyLength()));
    e.BuildKey(a, keys.A());
    e.BuildKey(b, keys.B());
    return e.CompareKey(keys.A(), keys.B());
}
int PartialCompareFieldDirectBuildKeys(const Engine& e, const uint8_t* a, const uint8_t* b,
                                       int32_t aPartialLen) {
    // The partial length applies to the built keys, so it counts characters after any conversion
    // or filtering.
    const KeyScratch keys(static_cast<size_t>(e.KeyLength()));
    e.BuildKey(a, keys.A());
    e.BuildKey(b, keys.B());
    return e.PartialCompareKey(keys.A(), keys.B(), aPartialLen);
}

// --- Build routines -------------------------------------------------------------------------------------

void DefaultBuildKey(const Engine& e, const uint8_t* aField, uint8_t* aKey) {
    // Copies BuildKeyLength bytes, which can be fewer than the key holds. The rest of the key is
    // left untouched, so the caller provides it zeroed.
    std::memcpy(aKey, aField, static_cast<size_t>(e.BuildKeyLength()));
}

void ShortStrBuildKey(const Engine& e, const uint8_t* aField, uint8_t* aKey) {
    // The length is capped to the bytes that will be copied and stored anew. With a build length
    // of 21, a field length byte of 40 becomes 20. Bytes behind the text are not written.
    const size_t length = std::min<size_t>(aField[0], static_cast<size_t>(e.BuildKeyLength() - 1));
    aKey[0] = static_cast<uint8_t>(length);
    std::memcpy(aKey + 1, aField + 1, length);
}

void NullStrBuildKey(const Engine& e, const uint8_t* aField, uint8_t* aKey) {
    // The last byte is overwritten with zero after the copy, so a text cut to fit still ends.
    // Bytes after an earlier terminator are copied too, but string compares stop before them.
    const size_t n = static_cast<size_t>(e.BuildKeyLength());
    std::memcpy(aKey, aField, n);
    aKey[n - 1] = 0;
}

void WideStringBuildKey(const Engine& e, const uint8_t* aField, uint8_t* aKey) {
    const size_t n = static_cast<size_t>(e.BuildKeyLength());
    // Clearing the low bit keeps the copy to whole units. With n = 11, 10 bytes are copied and
    // unit 4, bytes 8 and 9, becomes the terminator.
    std::memcpy(aKey, aField, n & ~size_t{1});
    const size_t last = n / 2 - 1;
    aKey[2 * last] = 0;
    aKey[2 * last + 1] = 0;
}

// UTF-16 text cut to at most aUnits units, never between the two halves of a surrogate pair.
size_t CutUnits(std::u16string_view aText, size_t aUnits) noexcept {
    // If the last unit kept is a high surrogate, it is dropped as well. For "A" followed by one
    // pair, a cut at 2 gives 1, while 3 keeps the whole text.
    if (aUnits >= aText.size()) return aText.size();
    if (aUnits > 0 && aText[aUnits - 1] >= 0xD800 && aText[aUnits - 1] <= 0xDBFF) --aUnits;
    return aUnits;
}

// Encodes at most aMaxChars characters of aText into aTarget's code page so that the bytes fit aCapacity,
// dropping whole characters from the end (never half of one). Answers the byte count written to aOut.
size_t EncodeFitting(std::u16string_view aText, size_t aMaxChars, uint32_t aCodePage, uint8_t* aOut,
                     size_t aCapacity) {
    // aMaxChars counts UTF-16 units, so a surrogate pair uses two. Each pass that does not fit
    // drops at least one unit, which brings the loop to an end at 0. Three characters of two bytes
    // each in a capacity of 5 need 6 bytes, so the second pass keeps two characters in 4 bytes.
    size_t units = CutUnits(aText, aMaxChars);
    for (;;) {
        const std::u16string_view part = aText.substr(0, units);
        os::Utf16ToCodePage(part, aCodePage, tBuildBytes);
        if (tBuildBytes.size() <= aCapacity || units == 0) break;
        units = CutUnits(aText, units - 1);
    }
    // Guards the copy for the case where the loop stopped at 0 units.
    const size_t n = std::min(tBuildBytes.size(), aCapacity);
    std::memcpy(aOut, tBuildBytes.data(), n);
    return n;
}

template <bool ToCompare>
void ShortStrBuildKeyRecode(const Engine& e, const uint8_t* aField, uint8_t* aKey) {
    // The text goes from the storage code page to UTF-16 and then to the target. With ToCompare
    // false, source and target are the same code page, and the detour serves to cut at a whole
    // character. The length byte is limited by the field, so the read stays inside the record.
    const size_t length = std::min<size_t>(aField[0], static_cast<size_t>(e.FieldLength() - 1));
    // An empty text leaves a key of length 0, and neither conversion is called for it.
    aKey[0] = 0;
    if (length == 0) return;
    os::CodePageToUtf16(std::string_view(reinterpret_cast<const char*>(aField + 1), length),
                        e.StorageCodepage(), tBuildWide);
    const uint32_t target = ToCompare ? e.CompareCodepage() : e.StorageCodepage();
    // The length byte is written last, once the encoded size is known. The capacity is capped at
    // 255 because a single byte must hold it.
    aKey[0] =
        static_cast<uint8_t>(EncodeFitting(tBuildWide, static_cast<size_t>(e.KeyChars()), target, aKey + 1,
                                           std::min<size_t>(static_cast<size_t>(e.KeyLength() - 1), 255)));
}

template <bool ToCompare>
void NullStrBuildKeyRecode(const Engine& e, const uint8_t* aField, uint8_t* aKey) {
    const size_t length = ByteTextLength(aField, static_cast<size_t>(e.FieldLength()));
    // Terminates the key at once, so an empty field gives an empty key before any conversion.
    aKey[0] = 0;
    if (length == 0) return;
    os::CodePageToUtf16(std::string_view(reinterpret_cast<const char*>(aField), length), e.StorageCodepage(),
                        tBuildWide);
    const uint32_t target = ToCompare ? e.CompareCodepage() : e.StorageCodepage();
    // One byte is held back from the capacity, so the terminator below fits even when the text
    // fills the key.
    const size_t written = EncodeFitting(tBuildWide, static_cast<size_t>(e.KeyChars()), target, aKey,
                                         static_cast<size_t>(e.KeyLength() - 1));
    aKey[written] = 0;
}

// Only the digits.
void NumbersOnlyShortStrBuildKey(const Engine& e, const uint8_t* aField, uint8_t* aKey) {
    // Keeps the digits in their order and drops everything else: "AB-12 3" gives length 3 and
    // "123". Digits beyond the room are lost, so longer numbers with the same leading digits get
    // equal keys.
    const size_t room = static_cast<size_t>(e.BuildKeyLength() - 1);
    // Clears the length byte and the character space together, so bytes behind the last digit are
    // the same for equal digit strings.
    std::memset(aKey, 0, room + 1);
    const size_t length = std::min<size_t>(aField[0], static_cast<size_t>(e.FieldLength() - 1));
    size_t count = 0;
    for (size_t i = 1; i <= length && count < room; ++i)
        if (aField[i] >= '0' && aField[i] <= '9') aKey[1 + count++] = aField[i];
    aKey[0] = static_cast<uint8_t>(count);
}

void NumbersOnlyNullStrBuildKey(const Engine& e, const uint8_t* aField, uint8_t* aKey) {
    // The last byte is outside room and is cleared with the others, so it stays as the terminator
    // when digits fill the key.
    const size_t room = static_cast<size_t>(e.BuildKeyLength() - 1);
    std::memset(aKey, 0, room + 1);
    const size_t length = ByteTextLength(aField, static_cast<size_t>(e.FieldLength()));
    size_t count = 0;
    for (size_t i = 0; i < length && count < room; ++i)
        if (aField[i] >= '0' && aField[i] <= '9') aKey[count++] = aField[i];
}

void NumbersOnlyWideStringBuildKey(const Engine& e, const uint8_t* aField, uint8_t* aKey) {
    // room counts units and leaves one for the terminator, which the zero fill below provides.
    const size_t room = static_cast<size_t>(e.BuildKeyLength() / 2 - 1);
    std::memset(aKey, 0, (room + 1) * 2);
    const size_t length = UnitTextLength(aField, static_cast<size_t>(e.FieldLength() / 2));
    size_t count = 0;
    for (size_t i = 0; i < length && count < room; ++i) {
        const char16_t unit = krLoadLE<char16_t>(aField + 2 * i);
        // Only U+0030 to U+0039 pass; full-width digits and those of other scripts are dropped
        // like letters.
        if (unit >= u'0' && unit <= u'9') {
            std::memcpy(aKey + 2 * count, &unit, 2);
            ++count;
        }
    }
}

// The DateTime (milliseconds as a double) cut to its day, the day then moved by aProcess.
template <class Process>
void DateOnlyBuild(const uint8_t* aField, uint8_t* aKey, Process&& aProcess) {
    // Works in three steps: round to whole milliseconds, divide to get the day, multiply back. A
    // stamp of 172805000 is day 2 and becomes 172800000. The result is again a double, so the
    // normal DateTime compare orders the key.
    const double stamp = krLoadLE<double>(aField);
    // Rounding comes before the division, so a stamp a tiny fraction below midnight, such as
    // 172799999.9999, counts as day 2 and not day 1.
    const double rounded = std::nearbyint(stamp);  // halves to even
    // NaN, infinities and values close to the int64_t limit must be caught before the cast, which
    // is undefined for a value out of range.
    if (!std::isfinite(rounded) || std::fabs(rounded) > 9.0e18) {
        std::memcpy(aKey, aField, sizeof(double));  // no day to cut to: the key keeps the value
        return;
    }
    const int64_t day = aProcess(static_cast<int64_t>(rounded) / kMSecsPerDay);
    const double result = static_cast<double>(day * kMSecsPerDay);
    std::memcpy(aKey, &result, sizeof(double));
}

void DateOnlyBuildKey(const Engine&, const uint8_t* aField, uint8_t* aKey) {
    // The identity function leaves the day as it is, so all times of one day share a key.
    DateOnlyBuild(aField, aKey, [](int64_t aDay) { return aDay; });
}

void DateOnlyProcessBuildKey(const Engine& e, const uint8_t* aField, uint8_t* aKey) {
    // The cast relies on this builder being installed by the TkrDateOnlyProcessCKFE constructor
    // alone; on any other engine it would be invalid.
    const auto& engine = static_cast<const TkrDateOnlyProcessCKFE&>(e);
    DateOnlyBuild(aField, aKey, [&](int64_t aDay) { return engine.Process(aDay); });
}

// --- Registry -------------------------------------------------------------------------------------------

struct RegistryEntry {
    std::u16string Name;
    // A plain pointer that does not own its target: a registered class must live until it is
    // unregistered.
    const TkrKeyFieldEngineClass* Class;
};

struct KeyFieldEngineRegistry {
    // The methods below do not take this lock; their callers hold it. It is not recursive, so code
    // that runs under it must not come back to the registry.
    std::mutex Lock;
    std::vector<RegistryEntry> Entries;  // sorted by name, ASCII case ignored

    KeyFieldEngineRegistry() {
        // Runs once, inside Registry's static initialisation. Only addresses of the class objects
        // are stored, so they need not have been constructed yet. TkrDateOnlyProcessCKFE has no
        // entry, though three of the entries derive from it.
        Add(u"", TkrCompositeKeyFieldEngine::ClassInfo);
        Add(u"NumbersOnly", TkrNumbersOnlyCKFE::ClassInfo);
        Add(u"DateOnly", TkrDateOnlyCKFE::ClassInfo);
        Add(u"DateOnlyWeek", TkrDateOnlyWeekCKFE::ClassInfo);
        Add(u"DateOnlyMonth", TkrDateOnlyMonthCKFE::ClassInfo);
        Add(u"DateOnlyYear", TkrDateOnlyYearCKFE::ClassInfo);
    }

    std::vector<RegistryEntry>::iterator LowerBound(std::u16string_view aName) {
        // Gives the first entry whose name is not less than aName: the match if there is one, else
        // the place to insert. It depends on Entries staying sorted by the same comparison.
        return std::lower_bound(
            Entries.begin(), Entries.end(), aName,
            [](const RegistryEntry& e, std::u16string_view n) { return krCompareAsciiNames(e.Name, n) < 0; });
    }
    void Add(std::u16string_view aName, const TkrKeyFieldEngineClass& aClass) {
        // One search serves both the duplicate test and the insertion point. The throw comes
        // before any change, so a refused name leaves the list as it was; names differing in ASCII
        // case count as duplicates.
        const auto at = LowerBound(aName);
        if (at != Entries.end() && krSameAsciiNames(at->Name, aName))
            throw os::EStringListError(u"String list does not allow duplicates");
        Entries.insert(at, RegistryEntry{std::u16string(aName), &aClass});
    }
    const TkrKeyFieldEngineClass* Find(std::u16string_view aName) {
        // The position may hold the next greater name or be the end, so the name is checked before
        // the class is answered.
        const auto at = LowerBound(aName);
        return at != Entries.end() && krSameAsciiNames(at->Name, aName) ? at->Class : nullptr;
    }
};

KeyFieldEngineRegistry& Registry() {
    // A function-local static is built on first use, even when that happens during another file's
    // static initialisation, and the language makes that construction thread-safe.
    static KeyFieldEngineRegistry registry;
    return registry;
}

const TkrKeyFieldEngineClass& FindClassOrRaise(KeyFieldEngineRegistry& aRegistry, std::u16string_view aName) {
    // Expects the caller to hold the registry lock, as Find reads the entries. An unknown name
    // raises an error that carries the name, so the reference answered is valid.
    const TkrKeyFieldEngineClass* found = aRegistry.Find(aName);
    if (found == nullptr)
        throw EkrCompositeKeyFieldEngineException(
            DBIERR_KR_UNSUPSUBENGINE, u"CompositeKeyFieldEngine \"%s\" is not registered", {aName});
    return *found;
}

template <class T>
std::unique_ptr<TkrCompositeKeyFieldEngine> MakeEngine(const TkrKeyFieldDescriptor& aDescriptor) {
    // One function per class with a common signature, so a class object can hold it as a plain
    // pointer. The engine is then owned and destroyed through its base type.
    return std::unique_ptr<TkrCompositeKeyFieldEngine>(new T(aDescriptor));
}

bool IsTextType(TkrFieldType aType) noexcept {
    // Decides whether a changed locale version matters for the field; numbers, dates and binary
    // types sort the same under any version.
    switch (aType) {
        case krtChar:
        case krtWideChar:
        case krtBlobMemo:
        case krtShortString:
        case krtNullString:
        case krtWideString:
        case krtBlobWideMemo:
            return true;
        default:
            return false;
    }
}

bool IsMultiByte(uint32_t aCodePage) {
    // A code page counts as multi-byte when a character may take more than one byte. One that the
    // platform cannot describe ends engine construction with an exception that names its number.
    os::CodePageInfo info;
    if (!os::GetCodePageInfo(aCodePage, info)) {
        errno = EINVAL;
        throw krCreateOSError<EkrCompositeKeyFieldEngineException>(
            0, u"TkrCompositeKeyFieldEngine.Create/GetCPInfo(" +
                   os::IntToStr(static_cast<int64_t>(aCodePage)) + u")");
    }
    return info.max_char_size > 1;
}

}  // namespace

// --- Classes --------------------------------------------------------------------------------------------

bool TkrKeyFieldEngineClass::InheritsFrom(const TkrKeyFieldEngineClass& aClass) const noexcept {
    // A class counts as inheriting from itself. The walk compares addresses, so each class must
    // have a single class object, and a null Parent ends it.
    for (const TkrKeyFieldEngineClass* c = this; c != nullptr; c = c->Parent)
        if (c == &aClass) return true;
    return false;
}

const TkrKeyFieldEngineClass TkrCompositeKeyFieldEngine::ClassInfo{
    u"TkrCompositeKeyFieldEngine", nullptr, &TkrCompositeKeyFieldEngine::SupportsFieldType,
    &MakeEngine<TkrCompositeKeyFieldEngine>};
const TkrKeyFieldEngineClass TkrNumbersOnlyCKFE::ClassInfo{
    u"TkrNumbersOnlyCKFE", &TkrCompositeKeyFieldEngine::ClassInfo, &TkrNumbersOnlyCKFE::SupportsFieldType,
    &MakeEngine<TkrNumbersOnlyCKFE>};
const TkrKeyFieldEngineClass TkrDateOnlyCKFE::ClassInfo{
    u"TkrDateOnlyCKFE", &TkrCompositeKeyFieldEngine::ClassInfo, &TkrDateOnlyCKFE::SupportsFieldType,
    &MakeEngine<TkrDateOnlyCKFE>};
// The parent is the plain engine and not TkrDateOnlyCKFE. Unregistering TkrDateOnlyCKFE therefore
// leaves the week, month and year engines in place, while unregistering this class removes all
// three.
const TkrKeyFieldEngineClass TkrDateOnlyProcessCKFE::ClassInfo{
    u"TkrDateOnlyProcessCKFE", &TkrCompositeKeyFieldEngine::ClassInfo,
    &TkrCompositeKeyFieldEngine::SupportsFieldType, &MakeEngine<TkrDateOnlyProcessCKFE>};
const TkrKeyFieldEngineClass TkrDateOnlyWeekCKFE::ClassInfo{
    u"TkrDateOnlyWeekCKFE", &TkrDateOnlyProcessCKFE::ClassInfo,
    &TkrCompositeKeyFieldEngine::SupportsFieldType, &MakeEngine<TkrDateOnlyWeekCKFE>};
const TkrKeyFieldEngineClass TkrDateOnlyMonthCKFE::ClassInfo{
    u"TkrDateOnlyMonthCKFE", &TkrDateOnlyProcessCKFE::ClassInfo,
    &TkrCompositeKeyFieldEngine::SupportsFieldType, &MakeEngine<TkrDateOnlyMonthCKFE>};
const TkrKeyFieldEngineClass TkrDateOnlyYearCKFE::ClassInfo{
    u"TkrDateOnlyYearCKFE", &TkrDateOnlyProcessCKFE::ClassInfo,
    &TkrCompositeKeyFieldEngine::SupportsFieldType, &MakeEngine<TkrDateOnlyYearCKFE>};

// --- TkrCompositeKeyFieldEngine -------------------------------------------------------------------------

TkrCompositeKeyFieldEngine::TkrCompositeKeyFieldEngine(const TkrKeyFieldDescriptor& aDescriptor) {
    // The field is checked first, since nearly every setting below is read from it.
    const TkrFieldDescriptor* field = aDescriptor.Field();
    if (field == nullptr)
        throw EkrCompositeKeyFieldEngineException(DBIERR_INVALIDDESCNUM, u"Invalid field number: %d",
                                                  {aDescriptor.FieldNumber()});
    ckfeAscend = aDescriptor.Ascend();
    ckfeKeyChars = aDescriptor.KeyChars();
    // nbAsAscend keeps nulls where an ascending key would have them, so a descending key sets
    // InvertNull and an ascending one does not. nbTop leaves all three flags at their initial
    // values.
    switch (aDescriptor.NullBehaviour()) {
        case nbBottom:
            InvertNull = true;
            break;
        case nbAsAscend:
            InvertNull = !ckfeAscend;
            break;
        case nbFilterNull:
            FilterNull = true;
            break;
        case nbFilterNonNull:
            FilterNonNull = true;
            break;
        case nbTop:
            break;
    }
    ckfeFieldName = field->Name();
    ckfeFieldType = field->Type();
    ckfeFieldDecPl = field->DecPl();
    ckfeFieldLength = field->Length();
    ckfeFieldOffset = field->Offset();
    ckfeFieldNumber = field->Number();
    ckfeFieldUnits = field->Units();
    const bool isString = krFieldTypeIn(ckfeFieldType, krStringFieldTypes);
    // String fields may be keyed on fewer characters than they hold; other types use the units of
    // the field.
    ckfeKeyUnits = isString ? ckfeKeyChars : ckfeFieldUnits;
    ckfeStorageCodepage = field->UsedStorageCodePage();
    // A 30-character field keyed on 10 is truncated, and ChooseBuildKey then has to cut the text
    // instead of copying the field.
    ckfeTruncated = isString && ckfeKeyChars < ckfeFieldUnits;
    ckfeKeyLength = aDescriptor.KeyLength();
    // A builder that copies must neither read past the field nor write past the key, so the
    // smaller size is the limit. ChooseBuildKey may lower it further.
    ckfeBuildKeyLength = std::min(ckfeKeyLength, ckfeFieldLength);
    ckfeLocaleDescriptor = aDescriptor.UsedLocaleDescriptor();
    // The class test has to come before the static_cast, as only a text descriptor carries
    // IgnoreCase. Such descriptors also switch GUIDs to text order.
    if (aDescriptor.IsOfClass(TkrTextKeyFieldDescriptor::ClassInfo)) {
        ckfeGuidAsText = true;
        ckfeIgnoreCase = static_cast<const TkrTextKeyFieldDescriptor&>(aDescriptor).IgnoreCase();
        if (ckfeIgnoreCase) ckfeCompareFlags |= os::NORM_IGNORECASE;
    }
    if (const TkrLocaleDescriptor* locale = ckfeLocaleDescriptor) {
        ckfeLocale = locale->Locale();
        ckfeCompareCodepage = locale->CompareCodepage();
        // Raised for text types alone: a different collation version can change the order of
        // stored text keys.
        ckfeNLSVersionChanged =
            IsTextType(ckfeFieldType) && !locale->CurrentLocaleVersionEqualToBuildVersion();
        if (locale->IgnoreKanaType()) ckfeCompareFlags |= os::NORM_IGNOREKANATYPE;
        if (locale->IgnoreNonSpace()) ckfeCompareFlags |= os::NORM_IGNORENONSPACE;
        if (locale->IgnoreSymbols()) ckfeCompareFlags |= os::NORM_IGNORESYMBOLS;
        if (locale->IgnoreWidth()) ckfeCompareFlags |= os::NORM_IGNOREWIDTH;
        if (locale->UseStringSort()) ckfeCompareFlags |= os::SORT_STRINGSORT;
    }
    // A locale means collation by language rules. Without one, 8-bit text is ordered by bytes,
    // while wide text follows the dictionary's setting, or a global switch when the descriptor
    // does not belong to a TkrDataDictionary.
    if (ckfeLocale != 0) {
        ckfeUseByteOrder = false;
    } else if (ckfeFieldType == krtWideChar || ckfeFieldType == krtWideString) {
        const IkrDictionaryRoot* root = aDescriptor.DictionaryRoot();
        const auto* dictionary = dynamic_cast<const TkrDataDictionary*>(root);
        ckfeUseByteOrder =
            dictionary != nullptr ? dictionary->UseByteOrderForWideString() : !krDisable30900LocaleFixes();
    } else {
        ckfeUseByteOrder = true;
    }
    // Worked out before the compare code page is filled in below, so a default put there does not
    // count as a request to convert. Both code pages must be given and must differ.
    ckfeConvert =
        ckfeStorageCodepage != 0 && ckfeCompareCodepage != 0 && ckfeStorageCodepage != ckfeCompareCodepage;
    const bool eightBitText =
        ckfeFieldType == krtChar || ckfeFieldType == krtShortString || ckfeFieldType == krtNullString;
    if (eightBitText) {
        if (ckfeStorageCodepage != 0) ckfeStorageMBCS = IsMultiByte(ckfeStorageCodepage);
        // Key text is in the compare code page; without one, in the storage code page or the process's.
        uint32_t keyText = ckfeCompareCodepage != 0 ? ckfeCompareCodepage : ckfeStorageCodepage;
        keyText = os::ResolveCodePage(keyText);
        // A missing compare code page is replaced by the resolved one, because DecodeCompareText
        // and KeyAsVariant read this field later.
        ckfeCompareCodepage = ckfeCompareCodepage != 0 ? ckfeCompareCodepage : static_cast<uint16_t>(keyText);
        ckfeCompareMBCS = IsMultiByte(keyText);
        // A single-byte code page is decoded once into 256 entries, so DecodeCompareText needs one
        // lookup per byte and no conversion call.
        if (!ckfeCompareMBCS) {
            char bytes[256];
            for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
            for (int i = 0; i < 256; ++i) {
                // U+FFFD is the Unicode replacement character; it stays in the table for a byte
                // whose conversion writes nothing.
                char16_t unit = 0xFFFD;
                os::CodePageToUtf16(std::string_view(bytes + i, 1), keyText, &unit, 1);
                ckfeCompareTable[i] = unit;
            }
        }
    }
    // Both choices depend on the settings above, and their order matters: ChooseBuildKey copies
    // the compare pointers that ChooseCompare sets.
    ChooseCompare();
    ChooseBuildKey();
}

TkrCompositeKeyFieldEngine::~TkrCompositeKeyFieldEngine() = default;

void TkrCompositeKeyFieldEngine::ChooseCompare() {
    // Folding is used by the byte-order routines. Collating routines ignore case through
    // NORM_IGNORECASE in the compare flags instead.
    const bool fold = ckfeIgnoreCase;
    TkrCompareRoutines r{};
    switch (ckfeFieldType) {
        case krtBoolean:
            r = Routines<&BooleanCompareKey>();
            break;
        case krtChar:
            r = ckfeUseByteOrder ? (fold ? Routines<&AnsiCharCompareKeyByte<true>>()
                                         : Routines<&AnsiCharCompareKeyByte<false>>())
                                 : Routines<&AnsiCharCompareKey>();
            break;
        case krtWideChar:
            r = ckfeUseByteOrder ? (fold ? Routines<&WideCharCompareKeyUnit<true>>()
                                         : Routines<&WideCharCompareKeyUnit<false>>())
                                 : Routines<&WideCharCompareKey>();
            break;
        case krtByte:
            r = IntegerRoutines<uint8_t>();
            break;
        case krtWord16:
            r = IntegerRoutines<uint16_t>();
            break;
        case krtWord32:
        case krtAutoInc:
        case krtRecRev:
            r = IntegerRoutines<uint32_t>();
            break;
        case krtInt8:
            r = IntegerRoutines<int8_t>();
            break;
        case krtInt16:
            r = IntegerRoutines<int16_t>();
            break;
        case krtInt32:
        case krtDate:
        case krtTime:
            r = IntegerRoutines<int32_t>();
            break;
        case krtInt64:
        case krtCurrency:
        case krtBCD:
            r = IntegerRoutines<int64_t>();
            break;
        case krtSingle:
            r = FloatRoutines<&SingleCompareKey, float>();
            break;
        case krtDouble:
        case krtDateTime:
        case krtInterval:
            r = FloatRoutines<&DoubleCompareKey, double>();
            break;
        case krtExtended:
            r = Routines<&ExtendedCompareKey>();
            break;
        case krtFmtBCD:
            r = Routines<&FmtBcdCompareKey>();
            break;
        case krtGuid:
            // The two orders differ. Stored bytes 01 00 00 02 are compared from 01 on as bytes,
            // but the text starts with "02000001", so the last of the four decides first.
            r = ckfeGuidAsText ? Routines<&GuidCompareKey>() : Routines<&ByteArrayCompareKey>();
            break;
        case krtByteArray:
            r = Routines<&ByteArrayCompareKey, &ByteArrayPartialCompareKey>();
            break;
        case krtShortString:
            if (ckfeUseByteOrder)
                r = fold ? Routines<&ShortStringCompareKeyBytes<true>,
                                    &ShortStringPartialCompareKeyBytes<true>>()
                         : Routines<&ShortStringCompareKeyBytes<false>,
                                    &ShortStringPartialCompareKeyBytes<false>>();
            else
                r = ckfeCompareMBCS ? Routines<&ShortAnsiStrCompareKey, &ShortAnsiStrPartialCompareKeyMBCS>()
                                    : Routines<&ShortAnsiStrCompareKey, &ShortAnsiStrPartialCompareKeySBCS>();
            break;
        case krtNullString:
            if (ckfeUseByteOrder)
                r = fold ? Routines<&NullStringCompareKeyBytes<true>,
                                    &NullStringPartialCompareKeyBytes<true>>()
                         : Routines<&NullStringCompareKeyBytes<false>,
                                    &NullStringPartialCompareKeyBytes<false>>();
            else
                r = ckfeCompareMBCS ? Routines<&NullAnsiStrCompareKey, &NullAnsiStrPartialCompareKeyMBCS>()
                                    : Routines<&NullAnsiStrCompareKey, &NullAnsiStrPartialCompareKeySBCS>();
            break;
        case krtWideString:
            if (ckfeUseByteOrder)
                r = fold ? Routines<&WideStringCompareKeyUnits<true>,
                                    &WideStringPartialCompareKeyUnits<true>>()
                         : Routines<&WideStringCompareKeyUnits<false>,
                                    &WideStringPartialCompareKeyUnits<false>>();
            else
                r = Routines<&WideStringCompareKey, &WideStringPartialCompareKey>();
            break;
        case krtBlob:
        case krtBlobMemo:
        case krtBlobGraphic:
        case krtBlobWideMemo:
            // Blob types have no order here, so construction fails and no engine with an empty
            // compare pointer comes into being.
            throw EkrCompositeKeyFieldEngineException(
                DBIERR_NOTSUPPORTED, u"FieldType \"%s\" not supported by TkrCompositeKeyFieldEngine",
                {krFieldTypeNames[ckfeFieldType]});
    }
    ckfeCompareKey = ckfeAscend ? r.Asc : r.Desc;
    // The widths are kept only when the number fills the whole key, so a reader may treat the key
    // as that one number: a 4-byte key of krtInt32 gives 4. They say nothing about direction,
    // which ckfeAscend holds.
    ckfeIntegerWidth = r.IntegerWidth == ckfeKeyLength ? r.IntegerWidth : 0;
    ckfeIntegerSigned = r.IntegerSigned;
    ckfeFloatWidth = r.FloatWidth == ckfeKeyLength ? r.FloatWidth : 0;
    ckfePartialCompareKey = ckfeAscend ? r.PartialAsc : r.PartialDesc;
}

void TkrCompositeKeyFieldEngine::ChooseBuildKey() {
    // The plain copy is the start value; the string types replace it below, and other types keep
    // it.
    ckfeBuildKey = &DefaultBuildKey;
    switch (ckfeFieldType) {
        case krtShortString:
            ckfeBuildKey = &ShortStrBuildKey;
            if (ckfeConvert) {
                // Conversion is tested before truncation because the recoding builder also cuts to
                // KeyChars, so it covers a field that needs both.
                ckfeBuildKey = &ShortStrBuildKeyRecode<true>;
                KeySameAsRecordFormat = false;
            } else if (ckfeTruncated) {
                // Multi-byte text is recoded so that the cut falls between characters. For
                // single-byte text a shorter copy is enough: 10 characters give a build length of
                // 11, length byte included.
                if (ckfeStorageMBCS)
                    ckfeBuildKey = &ShortStrBuildKeyRecode<false>;
                else
                    ckfeBuildKeyLength = ckfeKeyChars + 1;
                KeySameAsRecordFormat = false;
            }
            break;
        case krtNullString:
            ckfeBuildKey = &NullStrBuildKey;
            if (ckfeConvert) {
                ckfeBuildKey = &NullStrBuildKeyRecode<true>;
                KeySameAsRecordFormat = false;
            } else if (ckfeTruncated) {
                // The same choice as for short strings, but here the extra byte of the build
                // length is the terminator.
                if (ckfeStorageMBCS)
                    ckfeBuildKey = &NullStrBuildKeyRecode<false>;
                else
                    ckfeBuildKeyLength = ckfeKeyChars + 1;
                KeySameAsRecordFormat = false;
            }
            break;
        case krtWideString:
            ckfeBuildKey = &WideStringBuildKey;
            if (ckfeTruncated) {
                // Two bytes per unit plus a two-byte terminator: 10 characters give 22 bytes.
                ckfeBuildKeyLength = ckfeKeyChars * 2 + 2;
                KeySameAsRecordFormat = false;
            }
            break;
        default:
            break;
    }
    // Both conditions are needed: the compare routines take their sizes from KeyLength, so a
    // longer key would make them read past the field in the record.
    if (KeySameAsRecordFormat && ckfeKeyLength == ckfeFieldLength) {
        // The record bytes are the key bytes: compare them where they stand.
        ckfeCompareFieldDirect = ckfeCompareKey;
        ckfePartialCompareFieldDirect = ckfePartialCompareKey;
    } else {
        ckfeCompareFieldDirect = &CompareFieldDirectBuildKeys;
        ckfePartialCompareFieldDirect =
            ckfePartialCompareKey != nullptr ? &PartialCompareFieldDirectBuildKeys : nullptr;
    }
}

void TkrCompositeKeyFieldEngine::ReplaceBuildKey(TkrKeyFieldBuild aBuild) noexcept {
    // For constructors of derived engines, after the base has chosen its routines. The compare of
    // built keys stays, but the direct compares must go through built keys from now on, since the
    // record bytes no longer equal the key. The build length is kept as well.
    ckfeBuildKey = aBuild;
    KeySameAsRecordFormat = false;
    ckfeCompareFieldDirect = &CompareFieldDirectBuildKeys;
    ckfePartialCompareFieldDirect =
        ckfePartialCompareKey != nullptr ? &PartialCompareFieldDirectBuildKeys : nullptr;
}

int TkrCompositeKeyFieldEngine::PartialCompareFieldDirect(const uint8_t* a, const uint8_t* b,
                                                          int32_t aPartialLen) const {
    // Types without a partial compare use the full one and ignore aPartialLen.
    return ckfePartialCompareFieldDirect != nullptr ? ckfePartialCompareFieldDirect(*this, a, b, aPartialLen)
                                                    : ckfeCompareFieldDirect(*this, a, b);
}

os::Variant TkrCompositeKeyFieldEngine::KeyAsVariant(const uint8_t* aKey) const {
    // Key text is decoded with the compare code page, because a converted key is no longer in the
    // field's storage code page.
    return VariantFromNative(ckfeFieldType, ckfeCompareCodepage, ckfeKeyUnits, ckfeFieldDecPl, aKey,
                             ckfeKeyLength);
}

void TkrCompositeKeyFieldEngine::DecodeCompareText(const uint8_t* aText, size_t aLength,
                                                   std::u16string& aOut) const {
    // With a single-byte code page each byte gives exactly one unit, so the output has the length
    // of the input. The table is filled only for 8-bit text fields, which is where the collating
    // compares call this.
    if (!ckfeCompareMBCS) {
        aOut.resize(aLength);
        for (size_t i = 0; i < aLength; ++i) aOut[i] = ckfeCompareTable[aText[i]];
        return;
    }
    os::CodePageToUtf16(std::string_view(reinterpret_cast<const char*>(aText), aLength), ckfeCompareCodepage,
                        aOut);
}

bool TkrCompositeKeyFieldEngine::SupportsFieldType(TkrFieldType aType) noexcept {
    return !krIsBlobFieldType(aType) && aType != krtBCD && aType != krtFmtBCD;
}

// --- Registry operations --------------------------------------------------------------------------------

void TkrCompositeKeyFieldEngine::Register(std::u16string_view aName, const TkrKeyFieldEngineClass& aClass) {
    KeyFieldEngineRegistry& registry = Registry();
    std::lock_guard lock(registry.Lock);
    registry.Add(aName, aClass);
}

void TkrCompositeKeyFieldEngine::Unregister(const TkrKeyFieldEngineClass& aClass) {
    KeyFieldEngineRegistry& registry = Registry();
    std::lock_guard lock(registry.Lock);
    // Removes every name whose class is aClass or derives from it, and does nothing when there is
    // none. Passing the base engine's class empties the registry.
    std::erase_if(registry.Entries, [&](const RegistryEntry& e) { return e.Class->InheritsFrom(aClass); });
}

std::u16string TkrCompositeKeyFieldEngine::RegisteredEngines() {
    KeyFieldEngineRegistry& registry = Registry();
    std::lock_guard lock(registry.Lock);
    // Lists the names in sorted order, separated by commas. A name that is empty or contains a
    // space, comma or quote is put in quotes, with inner quotes doubled: A"B becomes "A""B".
    std::u16string text;
    bool first = true;
    for (const RegistryEntry& entry : registry.Entries) {
        if (!first) text += u',';
        first = false;
        const bool quote = entry.Name.empty() || entry.Name.find_first_of(u" ,\"") != std::u16string::npos;
        if (quote) {
            text += u'"';
            for (char16_t c : entry.Name) {
                if (c == u'"') text += u'"';
                text += c;
            }
            text += u'"';
        } else {
            text += entry.Name;
        }
    }
    return text;
}

std::unique_ptr<TkrCompositeKeyFieldEngine> TkrCompositeKeyFieldEngine::CreateEngine(
    const TkrKeyFieldDescriptor& aDescriptor) {
    KeyFieldEngineRegistry& registry = Registry();
    std::lock_guard lock(registry.Lock);
    // The lock is held while the engine is constructed, so the class cannot be unregistered in
    // between. An engine constructor must therefore not call the registry operations, or it would
    // block on its own lock.
    return FindClassOrRaise(registry, aDescriptor.KeyFieldEngine()).Create(aDescriptor);
}

void TkrCompositeKeyFieldEngine::CheckValidBase(const TkrKeyFieldDescriptor& aDescriptor) {
    // Errors of the lookup or the constructor pass to the caller as exceptions; a normal return
    // means that an engine could be built.
    CreateEngine(aDescriptor);  // construction is the check; the engine goes again
}

bool TkrCompositeKeyFieldEngine::CheckSupportsFieldType(std::u16string_view aEngineName, TkrFieldType aType) {
    KeyFieldEngineRegistry& registry = Registry();
    std::lock_guard lock(registry.Lock);
    const TkrKeyFieldEngineClass* found = registry.Find(aEngineName);
    // An unknown name answers false here, whereas CreateEngine raises an error for it.
    return found != nullptr && found->SupportsFieldType(aType);
}

// --- Derived engines ------------------------------------------------------------------------------------

TkrNumbersOnlyCKFE::TkrNumbersOnlyCKFE(const TkrKeyFieldDescriptor& aDescriptor)
    : TkrCompositeKeyFieldEngine(aDescriptor) {
    // The base constructor has finished by now, so its chosen builder can be replaced; its compare
    // routine is kept and orders the digit strings as text, so "10" comes before "9".
    switch (FieldType()) {
        case krtShortString:
            ReplaceBuildKey(&NumbersOnlyShortStrBuildKey);
            break;
        case krtNullString:
            ReplaceBuildKey(&NumbersOnlyNullStrBuildKey);
            break;
        case krtWideString:
            ReplaceBuildKey(&NumbersOnlyWideStringBuildKey);
            break;
        default:
            break;  // other types keep the plain key
    }
}

bool TkrNumbersOnlyCKFE::SupportsFieldType(TkrFieldType aType) noexcept {
    return krFieldTypeIn(aType, krStringFieldTypes);
}

TkrDateOnlyCKFE::TkrDateOnlyCKFE(const TkrKeyFieldDescriptor& aDescriptor)
    : TkrCompositeKeyFieldEngine(aDescriptor) {
    // The builder reads and writes an 8-byte double, so another field type must be refused before
    // it is installed.
    if (FieldType() != krtDateTime) krDictionaryAssertionFailure(kUnit);
    ReplaceBuildKey(&DateOnlyBuildKey);
}

bool TkrDateOnlyCKFE::SupportsFieldType(TkrFieldType aType) noexcept { return aType == krtDateTime; }

TkrDateOnlyProcessCKFE::TkrDateOnlyProcessCKFE(const TkrKeyFieldDescriptor& aDescriptor)
    : TkrCompositeKeyFieldEngine(aDescriptor) {
    if (FieldType() != krtDateTime) krDictionaryAssertionFailure(kUnit);
    // The builder is shared by the week, month and year engines; they differ in the Process method
    // it calls for each key.
    ReplaceBuildKey(&DateOnlyProcessBuildKey);
}

int64_t TkrDateOnlyWeekCKFE::Process(int64_t aDay) const noexcept {
    // Goes back to the Monday of the week: day 14 gives 14 - 13 % 7 = 8, and day 8 stays 8. Days
    // below 8, zero and negatives included, give 1, which also keeps the remainder from being
    // negative.
    return aDay < 8 ? 1 : aDay - (aDay - 1) % 7;  // day 1, 0001-01-01, is a Monday
}

int64_t TkrDateOnlyMonthCKFE::Process(int64_t aDay) const noexcept {
    // Day 32 is 0001-02-01, so everything before it, zero and negatives included, belongs to day
    // 1. Later days are split into a date and put together again with day 1 of the month.
    if (aDay < 32) return 1;
    int64_t year;
    int month, day;
    krDateFromDayNumber(aDay, year, month, day);
    return krDayNumberFromDate(year, month, 1);
}

int64_t TkrDateOnlyYearCKFE::Process(int64_t aDay) const noexcept {
    // Year 1 has 365 days, so day 366 is 0002-01-01 and all earlier days give 1.
    if (aDay < 366) return 1;
    int64_t year;
    int month, day;
    krDateFromDayNumber(aDay, year, month, day);
    return krDayNumberFromDate(year, 1, 1);
}

// --- Calendar -------------------------------------------------------------------------------------------

// Days from 1970-01-01 (civil calendar arithmetic over 400-year eras).
int64_t krDayNumberFromDate(int64_t aYear, int aMonth, int aDay) noexcept {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last, where it moves no other month. The month must be 1 to 12. For 0001-01-01: y
    // = 0, doy = 306, doe = 306, and 306 - 719468 + 719163 = 1.
    const int64_t y = aYear - (aMonth <= 2 ? 1 : 0);
    // Integer division truncates toward zero; subtracting 399 makes it round down for negative
    // years. Year -1 gives era -1 and yoe 399, so yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The formula gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
    // April and 1532 / 5 = 306 for January.
    const int64_t doy = (153 * (aMonth + (aMonth > 2 ? -3 : 9)) + 2) / 5 + aDay - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t fromEpoch = era * 146097 + doe - 719468;
    return fromEpoch + 719163;  // 0001-01-01 is day 1
}

void krDateFromDayNumber(int64_t aDayNumber, int64_t& aYear, int& aMonth, int& aDay) noexcept {
    // The inverse of krDayNumberFromDate, using the same March-based years. Day 1 gives z = 306,
    // era 0, yoe 0, doy 306 and mp 10, which is 1 January of year 1.
    const int64_t z = aDayNumber - 719163 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The divisions take out the leap days before dividing by 365. On the last day of an era,
    // 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would reach
    // 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    aDay = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Turns the March-based month back: 0 to 9 are March to December, 10 and 11 are January and
    // February, for which the next line adds the year back.
    aMonth = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    aYear = yoe + era * 400 + (aMonth <= 2 ? 1 : 0);
}

}  // namespace kr
