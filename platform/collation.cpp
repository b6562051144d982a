/*
 * Turns an LCID and comparison flags into a configured ICU collator, then compares strings or
 * builds sort keys with it. The public functions ask Collator for an entry; it looks in a small
 * per-thread cache first and falls back to a mutex-guarded process-wide map that builds the entry
 * on first use. The entry also says whether text must be folded for width or kana before ICU sees
 * it. Comparison and sort keys must use the same entry and the same folding, or the keys would
 * stop ordering as the strings compare.
 */
#include "platform/collation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/ucol.h>

#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace kr::os {

namespace {

// A flag missing from this mask is rejected by NormalizeFlags, so a new flag has to be added here
// as well as given its effect in BuildCollator.
constexpr uint32_t kKnownFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS |
                                 SORT_DIGITSASNUMBERS | LINGUISTIC_IGNORECASE | LINGUISTIC_IGNOREDIACRITIC |
                                 SORT_STRINGSORT | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH |
                                 NORM_LINGUISTIC_CASING;

std::u16string NumberText(uint32_t value) { return AsciiToUtf16(std::to_string(value)); }

// Folds the synonyms into the flags they stand for; raises on unknown flags.
uint32_t NormalizeFlags(uint32_t flags) {
    if ((flags & ~kKnownFlags) != 0) throw EConvertError(u"Invalid comparison flags: " + NumberText(flags));
    if (flags & LINGUISTIC_IGNORECASE) flags |= NORM_IGNORECASE;
    if (flags & LINGUISTIC_IGNOREDIACRITIC) flags |= NORM_IGNORENONSPACE;
    // Dropping the synonyms lets equal requests share one collator: 0x30 becomes 0x33 above and
    // leaves here as 0x03, the same as NORM_IGNORECASE | NORM_IGNORENONSPACE.
    return flags & ~(LINGUISTIC_IGNORECASE | LINGUISTIC_IGNOREDIACRITIC | NORM_LINGUISTIC_CASING);
}

// One configured collator, built once and shared read-only by every thread (ICU collators are safe for
// concurrent use of their const operations).
struct CollatorEntry {
    std::unique_ptr<icu::Collator> collator;
    bool fold_width = false;  // the collator's levels still see width: fold it away first
    bool fold_kana = false;
    uint32_t ansi_code_page = 0;  // for 8-bit text: the locale's, else the process's
};

// Expects flags that went through NormalizeFlags; the LINGUISTIC_ synonyms have no effect here. On
// any failure it throws, and the half-built entry is released with its unique_ptr.
std::unique_ptr<CollatorEntry> BuildCollator(LCID lcid, uint32_t flags) {
    const std::string name = LocaleNameFromLcid(lcid);
    if (name.empty()) throw EConvertError(u"Locale not supported: " + NumberText(lcid));
    auto entry = std::make_unique<CollatorEntry>();
    UErrorCode status = U_ZERO_ERROR;
    entry->collator.reset(icu::Collator::createInstance(icu::Locale(name.c_str()), status));
    if (U_FAILURE(status) || !entry->collator) {
        throw EConvertError(u"No collation for locale " + NumberText(lcid) + u": " +
                            AsciiToUtf16(u_errorName(status)));
    }
    icu::Collator& collator = *entry->collator;
    const bool ignore_case = flags & NORM_IGNORECASE;
    const bool ignore_nonspace = flags & NORM_IGNORENONSPACE;
    const bool ignore_symbols = flags & NORM_IGNORESYMBOLS;
    // Case is a tertiary difference and accents secondary ones; width and kana type are tertiary too
    // (quaternary for kana under Japanese), so the first two flags ignore them as well.
    UColAttributeValue strength = UCOL_QUATERNARY;
    if (ignore_nonspace) {
        strength = UCOL_PRIMARY;
        // Primary strength drops case along with accents, so the separate case level brings case
        // back when only accents are to be ignored: "Resume" and "resume" then still differ.
        collator.setAttribute(UCOL_CASE_LEVEL, ignore_case ? UCOL_OFF : UCOL_ON, status);
    } else if (ignore_case) {
        strength = UCOL_SECONDARY;
    } else if (ignore_symbols) {
        strength = UCOL_TERTIARY;  // the quaternary level would bring the ignored symbols back
    }
    if (ignore_symbols) {
        collator.setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, status);
        // The variable range reaches up through currency signs, so "$100" equals "100" and not
        // just "a b" equals "ab".
        collator.setMaxVariable(UCOL_REORDER_CODE_CURRENCY, status);
    } else if (!(flags & SORT_STRINGSORT) && strength == UCOL_QUATERNARY) {
        // Word sort: punctuation and blanks only break ties. Below the quaternary level that would make
        // "co-op" equal "coop", so with case or accents ignored punctuation stays significant.
        collator.setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, status);
        // The range stops at punctuation, so symbols and currency signs keep their full weight in
        // word sort.
        collator.setMaxVariable(UCOL_REORDER_CODE_PUNCTUATION, status);
    } else {
        collator.setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, status);
    }
    collator.setAttribute(UCOL_STRENGTH, strength, status);
    if (flags & SORT_DIGITSASNUMBERS) collator.setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    // ICU calls do nothing once status holds a failure, so this one check covers all the attribute
    // calls above.
    if (U_FAILURE(status)) {
        throw EConvertError(u"Collation setup failed for locale " + NumberText(lcid) + u": " +
                            AsciiToUtf16(u_errorName(status)));
    }
    // The strength constants rise from primary to quaternary. With NORM_IGNORECASE |
    // NORM_IGNOREWIDTH the strength is secondary, so fold_width stays false and the text is not
    // copied.
    const bool tertiary_seen = strength >= UCOL_TERTIARY;
    entry->fold_width = tertiary_seen && (flags & NORM_IGNOREWIDTH);
    entry->fold_kana = tertiary_seen && (flags & NORM_IGNOREKANATYPE);
    entry->ansi_code_page = LocaleAnsiCodePage(lcid);
    // Resolved once, when the entry is built, and kept as long as the entry.
    if (entry->ansi_code_page == CP_ACP) entry->ansi_code_page = AnsiCodePage();
    return entry;
}

// The locale fills the high half and the flags the low half: 1033 with flags 1 gives
// 0x0000040900000001. The widening must come before the shift, since shifting a 32-bit value by 32
// is undefined.
uint64_t CacheKey(LCID lcid, uint32_t flags) { return (uint64_t{lcid} << 32) | flags; }

// The shared collators; entries are never removed, so references to them stay valid.
const CollatorEntry& SharedCollator(LCID lcid, uint32_t flags) {
    static std::mutex mutex;
    static std::unordered_map<uint64_t, std::unique_ptr<CollatorEntry>> collators;
    const uint32_t normalized = NormalizeFlags(flags);
    // Held through the build too, so threads that ask for the same new collator wait for one build
    // instead of making several.
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<CollatorEntry>& entry = collators[CacheKey(lcid, normalized)];
    if (!entry) {
        try {
            entry = BuildCollator(lcid, normalized);
        } catch (...) {
            // The lookup above inserted an empty entry; removing it keeps failed locales from
            // piling up in the map. The reference `entry` is dead after this.
            collators.erase(CacheKey(lcid, normalized));
            throw;
        }
    }
    return *entry;
}

// Each thread remembers the collators it used last, so that a comparison takes no lock.
struct ThreadCollatorCache {
    struct Slot {
        uint64_t key = 0;
        // Not owned; null marks an unused slot, so a key of 0 needs no special meaning.
        const CollatorEntry* entry = nullptr;
    };
    std::array<Slot, 16> slots;
    size_t next = 0;
};
thread_local ThreadCollatorCache t_collators;

const CollatorEntry& Collator(LCID lcid, uint32_t flags) {
    // Resolved on each call and before the key is formed, so a changed default locale takes effect
    // at once despite the caches.
    if (PrimaryLangId(LangIdFromLcid(lcid)) == 0) lcid = DefaultLocale();  // a designator
    // Made from the flags as given, so synonyms may take separate slots that point to the same
    // shared entry. Invalid flags never reach a slot, because SharedCollator throws first.
    const uint64_t key = CacheKey(lcid, flags);
    for (const auto& slot : t_collators.slots) {
        if (slot.entry != nullptr && slot.key == key) return *slot.entry;
    }
    const CollatorEntry& entry = SharedCollator(lcid, flags);
    t_collators.slots[t_collators.next] = {key, &entry};
    // Slots are replaced in turn: the seventeenth distinct key overwrites the first.
    t_collators.next = (t_collators.next + 1) % t_collators.slots.size();
    return entry;
}

int32_t CheckedLength(size_t length) {
    // ICU takes signed 32-bit lengths and reads -1 as "zero-terminated", so an unchecked cast
    // could change the meaning of a huge length.
    if (length > static_cast<size_t>(INT32_MAX)) throw EConvertError(u"Text too long for comparison");
    return static_cast<int32_t>(length);
}

// Applies the width and kana folds a collator needs (NeedsPreparing); text without kana or width forms
// (all below U+3000) is passed through untouched.
std::u16string_view Prepare(const CollatorEntry& entry, std::u16string_view text, std::u16string& buffer) {
    bool relevant = false;
    for (char16_t unit : text) {
        if (unit >= 0x3000) {
            relevant = true;
            break;
        }
    }
    if (!relevant) return text;
    if (entry.fold_width) {
        // Width goes first, so that half-width katakana reach the kana step as ordinary katakana:
        // U+FF71 becomes U+30A2 and then U+3042. This fold may shorten the text, as a half-width
        // letter and its voiced mark become one unit.
        FoldWidth(text, buffer);
    } else {
        buffer.assign(text);
    }
    if (entry.fold_kana) ToHiraganaInPlace(buffer.data(), buffer.size());
    // The view points into the caller's buffer and holds until that buffer is written again.
    return buffer;
}

bool NeedsPreparing(const CollatorEntry& entry) { return entry.fold_width || entry.fold_kana; }

int Compare(const CollatorEntry& entry, std::u16string_view a, std::u16string_view b) {
    if (NeedsPreparing(entry)) {
        // Two buffers, because both prepared views must be alive during the comparison; being
        // thread_local, they keep their capacity between calls.
        thread_local std::u16string buffer_a;
        thread_local std::u16string buffer_b;
        a = Prepare(entry, a, buffer_a);
        b = Prepare(entry, b, buffer_b);
    }
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        entry.collator->compare(a.data(), CheckedLength(a.size()), b.data(), CheckedLength(b.size()), status);
    if (U_FAILURE(status))
        throw EConvertError(u"String comparison failed: " + AsciiToUtf16(u_errorName(status)));
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// Bytes {1, 2, 3, 4} give 0x01020304, so packed versions compare numerically, major byte first.
uint32_t PackVersion(const UVersionInfo version) {
    return (uint32_t{version[0]} << 24) | (uint32_t{version[1]} << 16) | (uint32_t{version[2]} << 8) |
           uint32_t{version[3]};
}

}  // namespace

int CompareString(LCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b) {
    return Compare(Collator(lcid, flags), a, b);
}

int CompareAnsiString(LCID lcid, uint32_t flags, std::string_view a, std::string_view b, uint32_t code_page) {
    const CollatorEntry& entry = Collator(lcid, flags);
    if (code_page == CP_ACP) code_page = entry.ansi_code_page;
    // Kept apart from the buffers in Compare, which may read these strings while it writes its
    // folded copies.
    thread_local std::u16string wide_a;
    thread_local std::u16string wide_b;
    CodePageToUtf16(a, code_page, wide_a);
    CodePageToUtf16(b, code_page, wide_b);
    return Compare(entry, wide_a, wide_b);
}

size_t GetSortKey(LCID lcid, uint32_t flags, std::u16string_view text, uint8_t* key, size_t capacity) {
    const CollatorEntry& entry = Collator(lcid, flags);
    if (NeedsPreparing(entry)) {
        thread_local std::u16string buffer;
        text = Prepare(entry, text, buffer);
    }
    // The capacity may be clamped, because it only limits what ICU writes; the text length must
    // not be, so that one is checked instead.
    const int32_t clamped = static_cast<int32_t>(std::min(capacity, static_cast<size_t>(INT32_MAX)));
    const int32_t length = entry.collator->getSortKey(text.data(), CheckedLength(text.size()), key, clamped);
    // Even empty text has a key with at least its closing 0 byte, so a length of 0 means failure.
    if (length <= 0) throw EConvertError(u"Sort key could not be built");
    return static_cast<size_t>(length);
}

std::vector<uint8_t> GetSortKey(LCID lcid, uint32_t flags, std::u16string_view text) {
    // A first guess that often saves the second call: 28 units get 128 bytes. If it is too small,
    // the returned length is the exact size for the retry.
    std::vector<uint8_t> key(text.size() * 4 + 16);
    size_t length = GetSortKey(lcid, flags, text, key.data(), key.size());
    if (length > key.size()) {
        key.resize(length);
        length = GetSortKey(lcid, flags, text, key.data(), key.size());
    }
    key.resize(length);
    return key;
}

uint32_t CollationVersion(LCID lcid) {
    UVersionInfo version;
    // Goes through the caches like a comparison, so an unknown locale raises here too.
    Collator(lcid, 0).collator->getVersion(version);
    return PackVersion(version);
}

uint32_t UnicodeCollationVersion() {
    // Computed on the first call, with the initialization guarded by the language. If the collator
    // cannot be opened, the zeroed info packs to 0 and that answer is kept.
    static const uint32_t version = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* root = ucol_open("", &status);
        UVersionInfo info{};
        if (U_SUCCESS(status)) ucol_getUCAVersion(root, info);
        ucol_close(root);
        return PackVersion(info);
    }();
    return version;
}

}  // namespace kr::os
