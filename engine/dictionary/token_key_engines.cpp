/*
 * Builds, compares and decodes the binary index keys of full-text tokens in two layouts, one for
 * bit-array indices and one for main indices. Each constructor copies its settings from a token
 * key descriptor, and those settings fix where the parts of a key lie. InternalBuildKey writes a
 * key; the generic BuildKey of neither engine fills one. CompareKey, KeyAsVariant and, for main
 * indices, GetFieldForFilter read the same positions back, so a layout change must be made in all
 * of them and in the descriptors' key sizes. The helpers at the top hold what both layouts share:
 * cutting a token, bounding its stored length and ordering two tokens.
 */
#include "engine/dictionary/token_key_engines.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/token_index_descriptors.h"
#include "engine/foundation/errors.h"
#include "platform/collation.h"
#include "platform/exceptions.h"
#include "platform/variant.h"

namespace kr {

namespace {

// Each of the two names serves both the field view and the lookup in GetFieldFromName, so a field
// found by name is also the one its view describes.
constexpr std::u16string_view kTokenField = u"Token";
constexpr std::u16string_view kLocationField = u"Location";
constexpr std::u16string_view kNoBuildKey = u"BuildKey is not supported by TkrBitArrayTokenKeyEngine";

// The class infos below take the address of this function, so the list is fetched when it is
// called and not when the address is taken.
TkrDescriptorRegistry& Registry() { return TkrBaseKeyEngine::GetList(); }

// Checks the class before the cast. The constructors call it while initialising their base, which
// is why the plain static_casts after it are valid.
template <class D>
const D& DescriptorAs(const TkrBaseKeyDescriptor& aDescriptor) {
    if (!aDescriptor.IsOfClass(D::ClassInfo)) throw os::EConvertError(u"Invalid class typecast");
    return static_cast<const D&>(aDescriptor);
}

bool IsHighSurrogate(char16_t aUnit) noexcept { return aUnit >= 0xD800 && aUnit <= 0xDBFF; }
bool IsLowSurrogate(char16_t aUnit) noexcept { return aUnit >= 0xDC00 && aUnit <= 0xDFFF; }

// The units of aToken a key keeps: at most aMax, and never the first half of a surrogate pair alone.
uint16_t KeptLength(std::u16string_view aToken, int32_t aMax) noexcept {
    // With aMax 3, a token of two letters and a surrogate pair is cut to 3 units, then to 2, as
    // the third is the first half of the pair. With aMax 4 all four units stay. A pair with aMax 1
    // leaves length 0, an empty token.
    size_t length = std::min(aToken.size(), static_cast<size_t>(aMax));
    if (length > 0 && IsHighSurrogate(aToken[length - 1])) --length;
    return static_cast<uint16_t>(length);
}

// The token length stored at aAt, read as at most aMax (a damaged key cannot make a compare read past the
// key).
int32_t StoredLength(const uint8_t* aAt, int32_t aMax) noexcept {
    // A stored length of 65535 with aMax 20 is read as 20.
    return std::min<int32_t>(krLoadLE<uint16_t>(aAt), aMax);
}

std::u16string TokenText(const uint8_t* aUnits, int32_t aLength) {
    std::u16string text(static_cast<size_t>(aLength), u'\0');
    // The units are copied bytewise because a key may start at an odd address, where reading
    // char16_t directly is not allowed.
    std::memcpy(text.data(), aUnits, static_cast<size_t>(aLength) * 2);
    return text;
}

// Compares two tokens of aLength1 and aLength2 units at aUnits1 and aUnits2 (unaligned).
int CompareTokens(const uint8_t* aUnits1, int32_t aLength1, const uint8_t* aUnits2, int32_t aLength2,
                  uint32_t aLocale, uint32_t aFlags) {
    // Empty tokens are settled first: two are equal, and one sorts before any other token,
    // whatever the locale and flags.
    if (aLength1 == 0) return aLength2 == 0 ? 0 : -1;
    if (aLength2 == 0) return 1;
    // Without a locale the order is that of the stored bytes, not of the unit values: 0x0100,
    // stored as 00 01, comes before 0x0061, stored as 61 00. aFlags is not consulted here.
    // Existing indices are sorted this way, so another order would make their keys unfindable.
    if (aLocale == 0) {
        const int bytes =
            std::memcmp(aUnits1, aUnits2, static_cast<size_t>(std::min(aLength1, aLength2)) * 2);
        if (bytes != 0) return bytes < 0 ? -1 : 1;
        // If the shared part is equal, the shorter token comes first, as "ab" before "abc".
        return aLength1 < aLength2 ? -1 : aLength1 > aLength2 ? 1 : 0;
    }
    // Tokens of usual sizes are copied to the stack: compares run for every key an index visits.
    constexpr int32_t kStackUnits = 256;
    if (aLength1 <= kStackUnits && aLength2 <= kStackUnits) {
        // The arrays are left uninitialised on purpose of speed in this hot path; the views passed
        // on cover just the units copied in.
        std::array<char16_t, kStackUnits> token1, token2;
        std::memcpy(token1.data(), aUnits1, static_cast<size_t>(aLength1) * 2);
        std::memcpy(token2.data(), aUnits2, static_cast<size_t>(aLength2) * 2);
        return os::CompareString(aLocale, aFlags, std::u16string_view(token1.data(), aLength1),
                                 std::u16string_view(token2.data(), aLength2));
    }
    // Longer tokens are possible, since a key descriptor takes far more than 256 units; they go
    // through heap strings with the same result.
    return os::CompareString(aLocale, aFlags, TokenText(aUnits1, aLength1), TokenText(aUnits2, aLength2));
}

// An empty token is reported as Null and not as an empty string, in line with the null flag that
// GetFieldForFilter sets for it.
os::Variant TokenVariant(const uint8_t* aUnits, int32_t aLength) {
    return aLength > 0 ? os::Variant::FromString(TokenText(aUnits, aLength)) : os::Variant::Null();
}

}  // namespace

// --- TkrBitArrayTokenKeyEngine ----------------------------------------------------------------------------

const TkrBitArrayTokenKeyEngine::Class TkrBitArrayTokenKeyEngine::ClassInfo{
    {{u"TkrBitArrayTokenKeyEngine", &TkrBaseKeyEngine::ClassInfo, &Registry},
     &Class::Make<TkrBitArrayTokenKeyEngine>},
    &TkrBitArrayTokenKeyEngine::CheckValid,
    [] { return true; }};

TkrBitArrayTokenKeyEngine::TkrBitArrayTokenKeyEngine(const TkrBaseKeyDescriptor& aDescriptor)
    : TkrBaseKeyEngine(DescriptorAs<TkrBitArrayTokenKeyDescriptor>(aDescriptor)) {
    // The values are copied, so a later change to the descriptor, such as a check that aligns its
    // locale, does not reach these fields of an existing engine.
    const auto& descriptor = static_cast<const TkrBitArrayTokenKeyDescriptor&>(aDescriptor);
    batkePerField = descriptor.PerFieldIndex();
    batkeMaxTokenSize = descriptor.MaxTokenSize();
    batkeReverse = descriptor.Reverse();
    batkeLocale = descriptor.Locale();
    batkeFlags = descriptor.Flags();
}

// Passes when the descriptor has the right class and its KeyLen returns; the length itself is
// dropped.
void TkrBitArrayTokenKeyEngine::CheckValid(const TkrBaseKeyDescriptor& aDescriptor) {
    (void)DescriptorAs<TkrBitArrayTokenKeyDescriptor>(aDescriptor).KeyLen();
}

// With 20 units and PerFieldIndex the segment is at 0, the length at 2, the units at 4 to 43 and
// the extractor number at 44. Bytes between a shorter token and the end of its area are not
// written. Compares stop at the stored length, but a caller that needs the same bytes each time
// must clear the key first.
void TkrBitArrayTokenKeyEngine::InternalBuildKey(uint16_t aSegment, std::u16string_view aToken,
                                                 int16_t aFieldNumber, uint8_t* aKey) const {
    // The token is cut before it is reversed: with a limit of 3, "house" becomes "hou" and then
    // "uoh", so a reverse key does not hold the end of a longer token.
    const uint16_t length = KeptLength(aToken, batkeMaxTokenSize);
    krStoreLE<uint16_t>(aKey, aSegment);
    krStoreLE<uint16_t>(aKey + 2, length);
    uint8_t* units = aKey + TokenOffset();
    if (!batkeReverse) {
        std::memcpy(units, aToken.data(), static_cast<size_t>(length) * 2);
    } else {
        // Unit i goes to L - 1 - i; a surrogate pair moves as one character and keeps its order.
        for (int32_t i = 0; i < length;) {
            if (i + 1 < length && IsHighSurrogate(aToken[i]) && IsLowSurrogate(aToken[i + 1])) {
                // For the four units a, high, low, b, the a goes to 3, high to 4 - 2 - 1 = 1, low
                // to 4 - 1 - 1 = 2 and b to 0, giving b, high, low, a. Swapped halves would no
                // longer form a character. A lone half takes the other branch and moves as a
                // single unit.
                krStoreLE<uint16_t>(units + 2 * (length - 2 - i), aToken[i]);
                krStoreLE<uint16_t>(units + 2 * (length - 1 - i), aToken[i + 1]);
                i += 2;
            } else {
                krStoreLE<uint16_t>(units + 2 * (length - 1 - i), aToken[i]);
                ++i;
            }
        }
    }
    // The number stands behind the full token area, not behind the units in use, so CompareKey and
    // KeyAsVariant find it without the token's length.
    if (batkePerField) krStoreLE<int16_t>(units + 2 * batkeMaxTokenSize, aFieldNumber);
}

// A cleared key reads back as segment 0 with an empty token.
void TkrBitArrayTokenKeyEngine::ClearKey(uint8_t* aKey) const { std::memset(aKey, 0, KeyLength()); }

// A key here needs a segment and a token, which InternalBuildKey takes as arguments. The record
// buffer is not looked at and no key is written.
uint32_t TkrBitArrayTokenKeyEngine::BuildKey(const uint8_t*, uint8_t*, int64_t, bool) const {
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, kNoBuildKey);
}

// Orders by segment, then token, then extractor number, so the keys of one segment lie together.
// The two numeric parameters are ignored: a partial compare has no effect on this kind of key.
int TkrBitArrayTokenKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t,
                                          int32_t) const {
    const uint16_t segment1 = krLoadLE<uint16_t>(aKey1);
    const uint16_t segment2 = krLoadLE<uint16_t>(aKey2);
    if (segment1 != segment2) return segment1 < segment2 ? -1 : 1;
    const int tokens = CompareTokens(aKey1 + TokenOffset(), StoredLength(aKey1 + 2, batkeMaxTokenSize),
                                     aKey2 + TokenOffset(), StoredLength(aKey2 + 2, batkeMaxTokenSize),
                                     batkeLocale, batkeFlags);
    // Tokens that the locale and flags treat as equal count as the same key here, even if their
    // units differ.
    if (tokens != 0 || !batkePerField) return tokens;
    const int32_t fieldAt = TokenOffset() + 2 * batkeMaxTokenSize;
    // The number is read as signed, just as it was written, so -1 sorts before 0.
    const int16_t field1 = krLoadLE<int16_t>(aKey1 + fieldAt);
    const int16_t field2 = krLoadLE<int16_t>(aKey2 + fieldAt);
    return field1 < field2 ? -1 : field1 > field2 ? 1 : 0;
}

int TkrBitArrayTokenKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) const {
    return CompareKey(aKey1, aKey2, 0, 0);
}

// Value 0 is the segment, 1 the token and 2 the extractor number, which exists only with
// PerFieldIndex; without it, asking for 2 raises. -1 returns them all as an array. The token of a
// reverse index comes back in its stored, reversed form.
os::Variant TkrBitArrayTokenKeyEngine::KeyAsVariant(const uint8_t* aKey, int32_t aField) const {
    std::vector<os::Variant> values;
    values.push_back(os::Variant::FromUInt16(krLoadLE<uint16_t>(aKey)));
    values.push_back(TokenVariant(aKey + TokenOffset(), StoredLength(aKey + 2, batkeMaxTokenSize)));
    if (batkePerField)
        values.push_back(
            os::Variant::FromInt16(krLoadLE<int16_t>(aKey + TokenOffset() + 2 * batkeMaxTokenSize)));
    if (aField == -1) return os::Variant::ArrayOf(std::move(values));
    if (aField < 0 || aField >= static_cast<int32_t>(values.size()))
        throw EkrBaseKeyEngineException(DBIERR_INVALIDDESCNUM);
    return values[static_cast<size_t>(aField)];
}

// This key offers no field to filters: the lookup by name finds nothing, there is no field
// descriptor, and the output parameters stay untouched.
bool TkrBitArrayTokenKeyEngine::GetFieldForFilter(int32_t, std::u16string_view, const uint8_t*, TkrFieldType&,
                                                  int32_t&, bool&, const uint8_t*&, uint16_t&) const {
    return false;
}

int32_t TkrBitArrayTokenKeyEngine::GetFieldFromName(std::u16string_view) const { return -1; }

IkrFieldDescriptor* TkrBitArrayTokenKeyEngine::GetFieldDescriptor(int32_t) const { return nullptr; }

// --- TkrMainIndexTokenKeyEngine ---------------------------------------------------------------------------

const TkrMainIndexTokenKeyEngine::Class TkrMainIndexTokenKeyEngine::ClassInfo{
    {{u"TkrMainIndexTokenKeyEngine", &TkrBaseKeyEngine::ClassInfo, &Registry},
     &Class::Make<TkrMainIndexTokenKeyEngine>},
    &TkrMainIndexTokenKeyEngine::CheckValid,
    [] { return false; }};

// Members are initialised in the order of their declaration, so mitkeMaxTokenSize must be declared
// before mitkeTokenView, which uses it. The location view is always built but is handed out only
// with IncludeLocation.
TkrMainIndexTokenKeyEngine::TkrMainIndexTokenKeyEngine(const TkrBaseKeyDescriptor& aDescriptor)
    : TkrBaseKeyEngine(DescriptorAs<TkrMainIndexTokenKeyDescriptor>(aDescriptor)),
      mitkeMaxTokenSize(static_cast<const TkrMainIndexTokenKeyDescriptor&>(aDescriptor).MaxTokenSize()),
      mitkeIncludeLocation(static_cast<const TkrMainIndexTokenKeyDescriptor&>(aDescriptor).IncludeLocation()),
      mitkeLocale(static_cast<const TkrMainIndexTokenKeyDescriptor&>(aDescriptor).Locale()),
      mitkeFlags(static_cast<const TkrMainIndexTokenKeyDescriptor&>(aDescriptor).Flags()),
      mitkeTokenView(kTokenField, krtWideString, mitkeMaxTokenSize, *this),
      mitkeLocationView(kLocationField, krtAutoInc, 4, *this) {
    // The pointer stays null without a locale, and its users have to allow for that.
    if (mitkeLocale != 0) {
        mitkeLocaleDescriptor = std::make_unique<TkrLocaleDescriptor>(nullptr);
        mitkeLocaleDescriptor->SetLocale(mitkeLocale);
        mitkeLocaleDescriptor->SetFlags(mitkeFlags);
    }
}

TkrMainIndexTokenKeyEngine::~TkrMainIndexTokenKeyEngine() { mitkeLocaleDescriptor.reset(); }

void TkrMainIndexTokenKeyEngine::CheckValid(const TkrBaseKeyDescriptor& aDescriptor) {
    (void)DescriptorAs<TkrMainIndexTokenKeyDescriptor>(aDescriptor).KeyLen();
}

void TkrMainIndexTokenKeyEngine::InternalBuildKey(std::u16string_view aToken, uint32_t aLocation,
                                                  uint8_t* aKey) const {
    // The location takes the last four bytes whatever the token's length: with 20 units the key is
    // 46 bytes long and the location starts at 42. Without IncludeLocation, aLocation is ignored.
    if (mitkeIncludeLocation) krStoreLE<uint32_t>(aKey + KeyLength() - 4, aLocation);
    const uint16_t length = KeptLength(aToken, mitkeMaxTokenSize);
    krStoreLE<uint16_t>(aKey, length);
    std::memcpy(aKey + 2, aToken.data(), static_cast<size_t>(length) * 2);
}

void TkrMainIndexTokenKeyEngine::ClearKey(uint8_t* aKey) const { std::memset(aKey, 0, KeyLength()); }

// Returns without touching the key buffer, so the caller has to fill the key through
// InternalBuildKey.
uint32_t TkrMainIndexTokenKeyEngine::BuildKey(const uint8_t*, uint8_t*, int64_t, bool) const { return 1; }

// The location takes no part in the order: keys with the same token from different records compare
// as equal, so the index must allow duplicates.
int TkrMainIndexTokenKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t,
                                           int32_t aPartialLen) const {
    int32_t length1 = StoredLength(aKey1, mitkeMaxTokenSize);
    int32_t length2 = StoredLength(aKey2, mitkeMaxTokenSize);
    // The partial length counts UTF-16 units, not bytes, and cuts both keys: with 3, "house"
    // equals "hou". A value of 0 or less compares whole tokens.
    if (aPartialLen > 0) {
        length1 = std::min(length1, aPartialLen);
        length2 = std::min(length2, aPartialLen);
    }
    return CompareTokens(aKey1 + 2, length1, aKey2 + 2, length2, mitkeLocale, mitkeFlags);
}

int TkrMainIndexTokenKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) const {
    return CompareKey(aKey1, aKey2, 0, 0);
}

// Unlike in the bit-array engine, -1 gives the token alone and no array; the location has to be
// asked for as field 1. Its four bytes belong to the token area if no location is kept, so the
// range check relies on GetFieldCount leaving field 1 out then.
os::Variant TkrMainIndexTokenKeyEngine::KeyAsVariant(const uint8_t* aKey, int32_t aField) const {
    if (aField < -1 || aField >= GetFieldCount()) throw EkrBaseKeyEngineException(DBIERR_INVALIDDESCNUM);
    if (aField == 1) return os::Variant::FromUInt32(krLoadLE<uint32_t>(aKey + KeyLength() - 4));
    return TokenVariant(aKey + 2, StoredLength(aKey, mitkeMaxTokenSize));
}

bool TkrMainIndexTokenKeyEngine::GetFieldForFilter(int32_t aField, std::u16string_view aName,
                                                   const uint8_t* aData, TkrFieldType& aType, int32_t& aSize,
                                                   bool& aIsNull, const uint8_t*& aValue,
                                                   uint16_t& aCodePage) const {
    // A name takes precedence over the number. An unknown name turns into -1 and ends in the false
    // at the bottom.
    if (!aName.empty()) aField = GetFieldFromName(aName);
    aCodePage = 0;
    if (aField == 0) {
        aType = krtWideString;
        aValue = nullptr;
        aIsNull = true;
        aSize = 0;
        // Without key data the caller still learns the type, with the value reported as null. The
        // size counts units, so a token of 5 units gives 5 although it takes 10 bytes. aValue
        // points into the key itself and is valid only as long as that buffer.
        if (aData != nullptr) {
            aSize = StoredLength(aData, mitkeMaxTokenSize);
            aIsNull = aSize == 0;
            if (!aIsNull) aValue = aData + 2;
        }
        return true;
    }
    if (aField == 1 && mitkeIncludeLocation) {
        aType = krtAutoInc;
        aSize = 4;
        aIsNull = aData == nullptr;
        aValue = aData != nullptr ? aData + KeyLength() - 4 : nullptr;
        return true;
    }
    return false;
}

int32_t TkrMainIndexTokenKeyEngine::GetFieldFromName(std::u16string_view aName) const {
    if (krSameAsciiNames(aName, kTokenField)) return 0;
    // Without IncludeLocation the name is unknown, so a filter on it is turned down instead of
    // reading token bytes as a location.
    if (mitkeIncludeLocation && krSameAsciiNames(aName, kLocationField)) return 1;
    return -1;
}

// The views are members of the engine: the caller must not delete them or keep them longer than
// the engine lives.
IkrFieldDescriptor* TkrMainIndexTokenKeyEngine::GetFieldDescriptor(int32_t aIndex) const {
    if (aIndex == 0) return &mitkeTokenView;
    if (aIndex == 1 && mitkeIncludeLocation) return &mitkeLocationView;
    return nullptr;
}

}  // namespace kr
