/*
 * Converts between UTF-16 and numbered 8-bit code pages on top of ICU. A call resolves
 * designators, finds the page's row in a sorted table and, on first use, opens a converter to
 * decide how the page is served: by lookup tables, by ICU's UTF-8 functions or by a general
 * converter. That decision is shared by all threads and fixed once loaded, while general
 * converters are kept per thread. The buffer forms do the converting and answer the length the
 * whole text needs; the string forms build on them and convert again if their first buffer was too
 * small.
 */
#include "platform/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {

namespace {

// One row of the table. The index of a row also selects its entry in g_states and in each thread's
// converters.
struct CodePageDef {
    uint32_t code_page;
    const char* icu_name;
    const char16_t* name;
};

// Every code page the engine and its tools can name, ascending by number.
constexpr CodePageDef kCodePages[] = {
    {437, "ibm-437", u"OEM - United States"},
    {720, "ibm-720", u"OEM - Arabic"},
    {737, "ibm-737", u"OEM - Greek"},
    {775, "ibm-775", u"OEM - Baltic"},
    {850, "ibm-850", u"OEM - Multilingual Latin 1"},
    {852, "ibm-852", u"OEM - Latin 2"},
    {855, "ibm-855", u"OEM - Cyrillic"},
    {857, "ibm-857", u"OEM - Turkish"},
    {858, "ibm-858", u"OEM - Multilingual Latin 1 with euro"},
    {860, "ibm-860", u"OEM - Portuguese"},
    {861, "ibm-861", u"OEM - Icelandic"},
    {862, "ibm-862", u"OEM - Hebrew"},
    {863, "ibm-863", u"OEM - Canadian French"},
    {864, "ibm-864", u"OEM - Arabic 864"},
    {865, "ibm-865", u"OEM - Nordic"},
    {866, "ibm-866", u"OEM - Russian"},
    {869, "ibm-869", u"OEM - Modern Greek"},
    {874, "windows-874", u"ANSI/OEM - Thai"},
    {932, "windows-932", u"ANSI/OEM - Japanese Shift-JIS"},
    {936, "windows-936", u"ANSI/OEM - Simplified Chinese GBK"},
    {949, "windows-949", u"ANSI/OEM - Korean Unified Hangul"},
    {950, "windows-950", u"ANSI/OEM - Traditional Chinese Big5"},
    {1250, "windows-1250", u"ANSI - Central European"},
    {1251, "windows-1251", u"ANSI - Cyrillic"},
    {1252, "windows-1252", u"ANSI - Western European"},
    {1253, "windows-1253", u"ANSI - Greek"},
    {1254, "windows-1254", u"ANSI - Turkish"},
    {1255, "windows-1255", u"ANSI - Hebrew"},
    {1256, "windows-1256", u"ANSI - Arabic"},
    {1257, "windows-1257", u"ANSI - Baltic"},
    {1258, "windows-1258", u"ANSI/OEM - Vietnamese"},
    {10000, "macintosh", u"MAC - Roman"},
    {10006, "windows-10006", u"MAC - Greek"},
    {10007, "windows-10007", u"MAC - Cyrillic"},
    {10029, "windows-10029", u"MAC - Central European"},
    {20127, "US-ASCII", u"US-ASCII"},
    {20866, "KOI8-R", u"Russian - KOI8-R"},
    {20932, "EUC-JP", u"Japanese - EUC"},
    {21866, "KOI8-U", u"Ukrainian - KOI8-U"},
    {28591, "ISO-8859-1", u"ISO 8859-1 Latin 1"},
    {28592, "ISO-8859-2", u"ISO 8859-2 Central European"},
    {28593, "ISO-8859-3", u"ISO 8859-3 Latin 3"},
    {28594, "ISO-8859-4", u"ISO 8859-4 Baltic"},
    {28595, "ISO-8859-5", u"ISO 8859-5 Cyrillic"},
    {28596, "ISO-8859-6", u"ISO 8859-6 Arabic"},
    {28597, "ISO-8859-7", u"ISO 8859-7 Greek"},
    {28598, "ISO-8859-8", u"ISO 8859-8 Hebrew"},
    {28599, "ISO-8859-9", u"ISO 8859-9 Turkish"},
    {28603, "ISO-8859-13", u"ISO 8859-13 Estonian"},
    {28605, "ISO-8859-15", u"ISO 8859-15 Latin 9"},
    {50220, "ISO-2022-JP", u"ISO 2022 Japanese"},
    {51949, "windows-51949", u"EUC - Korean"},
    {54936, "GB18030", u"GB18030 Simplified Chinese"},
    {CP_UTF7, "UTF-7", u"Unicode UTF-7"},
    {CP_UTF8, "UTF-8", u"Unicode UTF-8"},
};
constexpr size_t kCodePageCount = std::size(kCodePages);

constexpr char16_t kReplacement = 0xFFFD;
// The table path writes this itself and OpenConverter sets it as the substitute, so both paths
// replace characters alike.
constexpr char kDefaultChar = '?';

}  // namespace

// Lookup tables of a single-byte code page: conversion then costs one or two array reads a character.
struct SingleByteTables {
    // U+FFFD marks a byte without a mapping; such a byte has no entry in from_unicode.
    std::array<char16_t, 256> to_unicode{};
    // Pages of 256 bytes indexed by the high byte of a UTF-16 unit; 0 in a page means "not mapped"
    // (U+0000 is handled apart).
    std::array<std::unique_ptr<uint8_t[]>, 256> from_unicode;
    // Every byte below 0x80 decodes to itself (true of most single-byte code pages, not of EBCDIC).
    bool ascii_as_is = false;

    // Gives the byte for one UTF-16 unit, or -1 when the code page has none. In 1252, U+20AC
    // selects page 0x20 and offset 0xAC, which holds 0x80. A page that no character falls in stays
    // null.
    int Encode(char16_t unit) const {
        const uint8_t* page = from_unicode[unit >> 8].get();
        if (page != nullptr && page[unit & 0xFF] != 0) return page[unit & 0xFF];
        // A zero entry means empty, so U+0000 cannot be found in a page and is answered here.
        return unit == 0 ? 0 : -1;
    }
};

namespace {

// Selects the conversion path. kUnavailable is what remains when the converter could not be
// opened.
enum class Kind : uint8_t { kUnavailable, kSingleByte, kUtf8, kConverter };

// Filled in by Load under `once` and read without a lock afterwards. Readers must first see
// `loaded` set or return from call_once, as FindState does.
struct CodePageState {
    std::once_flag once;
    std::atomic<bool> loaded{
        false};  // set after `once` has run: every conversion asks, most of them per text
    Kind kind = Kind::kUnavailable;
    uint32_t max_char_size = 0;
    std::unique_ptr<SingleByteTables> tables;
};

// Entry i belongs to row i of kCodePages. Static storage keeps the tables in place, so
// FindSingleByteDecoder can hand out plain pointers to them.
CodePageState g_states[kCodePageCount];
// These hold real code-page numbers, not designators; SetProcessCodePage enforces that. No other
// data is published through them, so relaxed access is enough.
std::atomic<uint32_t> g_ansi_code_page{1252};
std::atomic<uint32_t> g_oem_code_page{437};

std::u16string NumberText(uint32_t value) { return AsciiToUtf16(std::to_string(value)); }

[[noreturn]] void RaiseUnsupported(uint32_t code_page) {
    throw EConvertError(u"Unsupported code page: " + NumberText(code_page));
}

// ICU takes lengths as int32_t, so a longer input is refused instead of being cut.
int32_t CheckedLength(size_t length) {
    if (length > static_cast<size_t>(INT32_MAX))
        throw EConvertError(u"Text too long for code-page conversion");
    return static_cast<int32_t>(length);
}

// A capacity beyond INT32_MAX may simply be understated: ICU then uses less of the buffer than
// there is.
int32_t ClampCapacity(size_t capacity) {
    return static_cast<int32_t>(std::min(capacity, static_cast<size_t>(INT32_MAX)));
}

// Every error (unassigned, illegal or irregular byte sequence) becomes one U+FFFD.
void ToUnicodeReplace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* status) {
    // Later reasons are reset, close and clone notices, not bad input, and must not write a
    // character.
    if (reason > UCNV_IRREGULAR) return;
    *status = U_ZERO_ERROR;
    // The write call does nothing when handed a failed status, so the error that led here has to
    // be cleared first.
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

// Carries the callback's finding back to Utf16ToCodePage, which clears it before a conversion and
// reads it straight after. Being per thread, it cannot mix up conversions that run at the same
// time.
thread_local bool t_used_default_char = false;

// Writes the substitution character and notes that it was needed.
void FromUnicodeSubstitute(const void* context, UConverterFromUnicodeArgs* args, const UChar* units,
                           int32_t length, UChar32 code_point, UConverterCallbackReason reason,
                           UErrorCode* status) {
    // Notices such as a converter reset arrive here too and must not count as a replacement.
    if (reason <= UCNV_IRREGULAR) t_used_default_char = true;
    UCNV_FROM_U_CALLBACK_SUBSTITUTE(context, args, units, length, code_point, reason, status);
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Opens the converter of a code page set up with this layer's error handling; null when ICU lacks it.
ConverterPtr OpenConverter(const CodePageDef& def) {
    UErrorCode status = U_ZERO_ERROR;
    // Ownership is taken at once, so the early returns below close the converter.
    ConverterPtr converter(ucnv_open(def.icu_name, &status));
    if (U_FAILURE(status) || !converter) return nullptr;
    // ICU calls do nothing once the status has failed, so one check after both callback settings
    // covers them.
    ucnv_setToUCallBack(converter.get(), ToUnicodeReplace, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter.get(), FromUnicodeSubstitute, nullptr, nullptr, nullptr, &status);
    UErrorCode subst_status = U_ZERO_ERROR;  // a converter without '?' keeps its own substitute
    ucnv_setSubstChars(converter.get(), &kDefaultChar, 1, &subst_status);
    if (U_FAILURE(status)) return nullptr;
    return converter;
}

// Decodes each of the 256 byte values on its own and records the result in both directions. The
// converter is left with a different error callback, so it must not serve ordinary conversions
// afterwards; Load discards it.
std::unique_ptr<SingleByteTables> BuildSingleByteTables(UConverter* converter) {
    auto tables = std::make_unique<SingleByteTables>();
    UErrorCode callback_status = U_ZERO_ERROR;
    // Stopping turns an unmapped byte into a failed call, and the unit then keeps its initial
    // U+FFFD.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &callback_status);
    for (int byte = 0; byte < 256; ++byte) {
        char16_t unit = kReplacement;
        if (byte < 0x20 || byte == 0x7F) {
            unit = static_cast<char16_t>(byte);  // control characters map to themselves in every code page
        } else {
            const char source = static_cast<char>(byte);
            UChar decoded[4];
            UErrorCode status = U_ZERO_ERROR;
            const int32_t length = ucnv_toUChars(converter, decoded, 4, &source, 1, &status);
            // The table has room for one unit per byte, so a byte that yields several units, or a
            // surrogate, counts as unmapped.
            if (U_SUCCESS(status) && length == 1 && !U16_IS_SURROGATE(decoded[0])) unit = decoded[0];
        }
        tables->to_unicode[byte] = unit;
        // U+FFFD must not become encodable through an unmapped byte, and byte 0 cannot be stored
        // because a zero entry means empty.
        if (unit == kReplacement || unit == 0) continue;
        auto& page = tables->from_unicode[unit >> 8];
        if (!page) page = std::make_unique<uint8_t[]>(256);  // zero-filled: nothing mapped yet
        // When several bytes decode to one character, the lowest byte is kept for encoding, since
        // the loop runs upwards.
        if (page[unit & 0xFF] == 0) page[unit & 0xFF] = static_cast<uint8_t>(byte);
    }
    // Checked byte by byte because DecodeSingleByte skips the table on the strength of this flag;
    // a single differing byte would make that shortcut wrong.
    tables->ascii_as_is = true;
    for (int byte = 0; byte < 0x80; ++byte)
        if (tables->to_unicode[byte] != byte) tables->ascii_as_is = false;
    return tables;
}

// Runs under call_once. An early return leaves kUnavailable, and the page then counts as
// unsupported for the rest of the process. An exception leaves `once` unset, so the next caller
// tries again.
void Load(const CodePageDef& def, CodePageState& state) {
    ConverterPtr converter = OpenConverter(def);
    if (!converter) return;
    // UTF-8 is picked out by number because it has its own ICU functions. Its maximum is set by
    // hand: ICU's figure counts bytes per UTF-16 unit, while a character above U+FFFF takes four
    // bytes from two units.
    if (def.code_page == CP_UTF8) {
        state.kind = Kind::kUtf8;
        state.max_char_size = 4;
    } else if (ucnv_getMaxCharSize(converter.get()) == 1) {
        state.tables = BuildSingleByteTables(converter.get());
        state.kind = Kind::kSingleByte;
        state.max_char_size = 1;
    } else {
        state.kind = Kind::kConverter;
        state.max_char_size = static_cast<uint32_t>(ucnv_getMaxCharSize(converter.get()));
    }
}

// Widens the leading blocks of 16 bytes of aIn[0, aCount) that hold only bytes below 0x80 into aOut, one
// unit a byte; answers how many bytes it widened (a multiple of 16).
size_t WidenAsciiRun(const unsigned char* aIn, size_t aCount, char16_t* aOut) noexcept {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Fewer than 16 bytes at the end are left to the caller, so nothing is read past aCount.
    for (; i + 16 <= aCount; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aIn + i));
        // The mask gathers the top bit of each byte. A block with any such bit is left whole to
        // the caller: with 40 bytes and the first high byte at index 20, the answer is 16.
        if (_mm_movemask_epi8(bytes) != 0) break;
        // Interleaving with zero bytes makes 0x41 the little-endian unit 0x0041; the low eight
        // bytes go first, then the high eight.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(aOut + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(aOut + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
#else
    for (uint64_t low = 0, high = 0; i + 16 <= aCount; i += 16) {
        // Copying through memcpy allows input at any alignment. The test below looks at the top
        // bit of every byte, so the byte order of the machine does not matter.
        std::memcpy(&low, aIn + i, 8);
        std::memcpy(&high, aIn + i + 8, 8);
        if (((low | high) & 0x8080808080808080ull) != 0) break;
        for (size_t k = 0; k < 16; ++k) aOut[i + k] = aIn[i + k];
    }
#endif
    return i;
}

// Index of a code page in kCodePages, or -1.
int FindCodePage(uint32_t code_page) {
    // Texts come in runs of one code page (a column's records): the last one found is tried first.
    thread_local int t_last = -1;
    // The remembered index is set only by a successful search, so it is either -1 or a valid row,
    // and a failed search leaves it alone.
    if (t_last >= 0 && kCodePages[t_last].code_page == code_page) return t_last;
    const auto* end = kCodePages + kCodePageCount;
    // The binary search relies on kCodePages being in ascending order; a new row must go in its
    // place. It stops at the first row not below the number, so 1259 lands on 10000 and the
    // comparison afterwards rejects it.
    const auto* it = std::lower_bound(kCodePages, end, code_page,
                                      [](const CodePageDef& def, uint32_t cp) { return def.code_page < cp; });
    if (it == end || it->code_page != code_page) return -1;
    t_last = static_cast<int>(it - kCodePages);
    return t_last;
}

// The loaded state of an available code page (designators resolved), or null.
const CodePageState* FindState(uint32_t code_page, int* index_out = nullptr) {
    const int index = FindCodePage(ResolveCodePage(code_page));
    if (index < 0) return nullptr;
    CodePageState& state = g_states[index];
    // The acquire load pairs with the release store below: a thread that sees true also sees
    // everything Load wrote. Any other thread goes through call_once, which waits for a load in
    // progress.
    if (!state.loaded.load(std::memory_order_acquire)) {
        std::call_once(state.once, [&] { Load(kCodePages[index], state); });
        // Several threads may reach this store, each after loading has finished, and all write the
        // same value.
        state.loaded.store(true, std::memory_order_release);
    }
    if (state.kind == Kind::kUnavailable) return nullptr;
    if (index_out != nullptr) *index_out = index;
    return &state;
}

const CodePageState& RequireState(uint32_t code_page, int* index_out) {
    const CodePageState* state = FindState(code_page, index_out);
    // The message names the resolved number, so a caller who passed a designator learns which code
    // page was meant.
    if (state == nullptr) RaiseUnsupported(ResolveCodePage(code_page));
    return *state;
}

// ICU converters keep conversion state, so each thread keeps its own, opened on first use.
class ThreadConverters {
  public:
    // Expects an index from FindState. The converter stays owned by this thread's slot, so the
    // pointer must not be closed by the caller or passed to another thread.
    UConverter* Get(int index) {
        ConverterPtr& slot = converters_[index];
        if (!slot) {
            slot = OpenConverter(kCodePages[index]);
            if (!slot) RaiseUnsupported(kCodePages[index].code_page);
        }
        return slot.get();
    }

  private:
    std::array<ConverterPtr, kCodePageCount> converters_;
};

thread_local ThreadConverters t_converters;

void SetProcessCodePage(std::atomic<uint32_t>& setting, uint32_t code_page) {
    // The check comes before the store, so a rejected number leaves the old setting. It also
    // refuses designators; otherwise ResolveCodePage could answer with another designator instead
    // of a real code page.
    if (!IsValidCodePage(code_page)) RaiseUnsupported(code_page);
    setting.store(code_page, std::memory_order_relaxed);
}

}  // namespace

uint32_t AnsiCodePage() noexcept { return g_ansi_code_page.load(std::memory_order_relaxed); }
void SetAnsiCodePage(uint32_t code_page) { SetProcessCodePage(g_ansi_code_page, code_page); }
uint32_t OemCodePage() noexcept { return g_oem_code_page.load(std::memory_order_relaxed); }
void SetOemCodePage(uint32_t code_page) { SetProcessCodePage(g_oem_code_page, code_page); }

uint32_t ResolveCodePage(uint32_t code_page) noexcept {
    switch (code_page) {
        case CP_ACP:
        case CP_THREAD_ACP:
            return AnsiCodePage();
        case CP_OEMCP:
            return OemCodePage();
        case CP_MACCP:
            return 10000;
        default:
            return code_page;
    }
}

bool IsValidCodePage(uint32_t code_page) noexcept {
    // The designators are 0 to 3, so one comparison rejects them before FindState would resolve
    // them.
    if (code_page <= CP_THREAD_ACP) return false;
    try {
        return FindState(code_page) != nullptr;
    } catch (...) {  // only allocation can fail while loading
        return false;
    }
}

// Loads the code page if need be. On false, `info` is left untouched.
bool GetCodePageInfo(uint32_t code_page, CodePageInfo& info) {
    int index = -1;
    const CodePageState* state = FindState(code_page, &index);
    if (state == nullptr) return false;
    const CodePageDef& def = kCodePages[index];
    // Taken from the row and not from the argument, so a designator comes back resolved: CP_ACP
    // gives 1252 by default.
    info.code_page = def.code_page;
    info.max_char_size = state->max_char_size;
    info.default_char = kDefaultChar;
    info.icu_name = def.icu_name;
    info.name = def.name;
    return true;
}

// Asks for each row in turn, which loads every code page not yet used, so the first call costs far
// more than later ones. Rows without a converter are left out.
std::vector<CodePageInfo> SupportedCodePages() {
    std::vector<CodePageInfo> result;
    result.reserve(kCodePageCount);
    for (const CodePageDef& def : kCodePages) {
        CodePageInfo info;
        if (GetCodePageInfo(def.code_page, info)) result.push_back(info);
    }
    return result;
}

const SingleByteTables* FindSingleByteDecoder(uint32_t code_page) noexcept {
    try {
        const CodePageState* state = FindState(code_page);
        // The caller borrows this pointer; the tables remain owned by g_states.
        return state != nullptr && state->kind == Kind::kSingleByte ? state->tables.get() : nullptr;
    } catch (...) {  // only allocation can fail while loading
        return nullptr;
    }
}

// Writes one unit per byte without any bounds check, so `out` must have room for bytes.size()
// units. Unmapped bytes need no test, as their table entry is already U+FFFD.
void DecodeSingleByte(const SingleByteTables& decoder, std::string_view bytes, char16_t* out) noexcept {
    const auto& table = decoder.to_unicode;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    // Where bytes below 0x80 stand for themselves, a run of them widens sixteen at a time; the table
    // takes over at the first block with a byte above.
    if (decoder.ascii_as_is) i = WidenAsciiRun(in, bytes.size(), out);
    for (; i < bytes.size(); ++i) out[i] = table[in[i]];
}

size_t CodePageToUtf16(std::string_view bytes, uint32_t code_page, char16_t* out, size_t capacity) {
    // Answered before the lookup, so empty text is accepted even with an unsupported code page.
    if (bytes.empty()) return 0;
    int index = -1;
    const CodePageState& state = RequireState(code_page, &index);
    if (state.kind == Kind::kSingleByte) {
        // The input is cut to the capacity, yet the full length is answered: 70 bytes with a
        // capacity of 35 write 35 units and return 70.
        DecodeSingleByte(*state.tables, bytes.substr(0, std::min(bytes.size(), capacity)), out);
        return bytes.size();
    }
    const int32_t length = CheckedLength(bytes.size());
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    if (state.kind == Kind::kUtf8) {
        u_strFromUTF8WithSub(out, ClampCapacity(capacity), &needed, bytes.data(), length, kReplacement,
                             nullptr, &status);
    } else {
        // ICU resets the converter at the start of this call, so no shift state from an earlier
        // text reaches this one.
        needed = ucnv_toUChars(t_converters.Get(index), out, ClampCapacity(capacity), bytes.data(), length,
                               &status);
    }
    // Overflow is not treated as an error: `needed` still holds the full length, and the caller
    // compares it with the capacity.
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
        throw EConvertError(u"Conversion from code page " + NumberText(kCodePages[index].code_page) +
                            u" failed: " + AsciiToUtf16(u_errorName(status)));
    }
    return static_cast<size_t>(needed);
}

size_t Utf16ToCodePage(std::u16string_view text, uint32_t code_page, char* out, size_t capacity,
                       bool* used_default_char) {
    // Set before any return or exception, so the caller does not read a stale answer.
    if (used_default_char != nullptr) *used_default_char = false;
    if (text.empty()) return 0;
    int index = -1;
    const CodePageState& state = RequireState(code_page, &index);
    if (state.kind == Kind::kSingleByte) {
        const SingleByteTables& tables = *state.tables;
        bool replaced = false;
        size_t written = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const char16_t unit = text[i];
            int byte = tables.Encode(unit);
            // The tables hold no surrogates, so either half of a pair ends up here.
            if (byte < 0) {
                replaced = true;
                byte = kDefaultChar;
                // A surrogate pair is one character and gets one default character.
                if (U16_IS_LEAD(unit) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) ++i;
            }
            // Past the capacity only the count goes on, which gives the full length needed.
            if (written < capacity) out[written] = static_cast<char>(byte);
            ++written;
        }
        if (used_default_char != nullptr) *used_default_char = replaced;
        return written;
    }
    const int32_t length = CheckedLength(text.size());
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    bool replaced = false;
    if (state.kind == Kind::kUtf8) {
        int32_t substitutions = 0;
        // UTF-8 can hold every character, so only lone surrogates are substituted, and with U+FFFD
        // instead of '?'.
        u_strToUTF8WithSub(out, ClampCapacity(capacity), &needed, text.data(), length, kReplacement,
                           &substitutions, &status);
        replaced = substitutions > 0;
    } else {
        // The callback only ever sets this flag, so it has to be cleared for each text.
        t_used_default_char = false;
        needed = ucnv_fromUChars(t_converters.Get(index), out, ClampCapacity(capacity), text.data(), length,
                                 &status);
        replaced = t_used_default_char;
    }
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
        throw EConvertError(u"Conversion to code page " + NumberText(kCodePages[index].code_page) +
                            u" failed: " + AsciiToUtf16(u_errorName(status)));
    }
    if (used_default_char != nullptr) *used_default_char = replaced;
    return static_cast<size_t>(needed);
}

void CodePageToUtf16(std::string_view bytes, uint32_t code_page, std::u16string& out) {
    // No code page yields more UTF-16 units than it has bytes; the retry only guards that rule. A short
    // text (a field's) goes through the stack, so that the string is allocated once and never filled.
    constexpr size_t kShort = 256;
    if (bytes.size() <= kShort) {
        char16_t units[kShort];
        const size_t needed = CodePageToUtf16(bytes, code_page, units, kShort);
        // A larger answer means the stack buffer is incomplete; the text is then converted again
        // on the heap path below.
        if (needed <= kShort) {
            out.assign(units, needed);
            return;
        }
    }
    out.resize(bytes.size());
    size_t needed = CodePageToUtf16(bytes, code_page, out.data(), out.size());
    if (needed > out.size()) {
        out.resize(needed);
        needed = CodePageToUtf16(bytes, code_page, out.data(), out.size());
    }
    out.resize(needed);
}

std::u16string CodePageToUtf16(std::string_view bytes, uint32_t code_page) {
    std::u16string out;
    CodePageToUtf16(bytes, code_page, out);
    return out;
}

void Utf16ToCodePage(std::u16string_view text, uint32_t code_page, std::string& out,
                     bool* used_default_char) {
    // For empty text `info` keeps its defaults, and a maximum of 0 is raised to 1. Otherwise the
    // first size is units times maximum, plus 8 above two bytes: three units take 6 bytes in 932
    // and 3 * 4 + 8 = 20 in UTF-8.
    CodePageInfo info;
    if (!text.empty() && !GetCodePageInfo(code_page, info)) RaiseUnsupported(ResolveCodePage(code_page));
    // Stateful encodings add escape sequences beyond the per-character maximum; the retry covers them.
    out.resize(text.size() * std::max<uint32_t>(info.max_char_size, 1) + (info.max_char_size > 2 ? 8 : 0));
    size_t needed = Utf16ToCodePage(text, code_page, out.data(), out.size(), used_default_char);
    if (needed > out.size()) {
        out.resize(needed);
        // Converts from the start into a buffer of the reported size and sets used_default_char
        // afresh.
        needed = Utf16ToCodePage(text, code_page, out.data(), out.size(), used_default_char);
    }
    out.resize(needed);
}

std::string Utf16ToCodePage(std::u16string_view text, uint32_t code_page, bool* used_default_char) {
    std::string out;
    Utf16ToCodePage(text, code_page, out, used_default_char);
    return out;
}

}  // namespace kr::os
