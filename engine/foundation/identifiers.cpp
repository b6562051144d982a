#include "engine/foundation/identifiers.h"

#include <string_view>

#include "engine/foundation/exceptions.h"

namespace kr {

namespace {

TkrCharSet MakeIdentCharSet() {
    TkrCharSet set;
    for (char c : std::string_view(" !#$%&()+-.[]^_{}~@")) set.set(static_cast<uint8_t>(c));
    for (char c = '0'; c <= '9'; ++c) set.set(static_cast<uint8_t>(c));
    for (char c = 'A'; c <= 'Z'; ++c) set.set(static_cast<uint8_t>(c));
    for (char c = 'a'; c <= 'z'; ++c) set.set(static_cast<uint8_t>(c));
    return set;
}

bool InSet(const TkrCharSet& aSet, char16_t c) { return c < 256 && aSet.test(c); }

uint32_t Refuse(uint32_t aErrorCode, std::u16string_view aReason) {
    std::u16string text(krcOrgMessageMarker());
    text.append(aReason);
    return EkrBaseException::krSetMessage(aErrorCode, text);
}

}  // namespace

const TkrCharSet& krIdentCharSet() {
    static const TkrCharSet set = MakeIdentCharSet();
    return set;
}

uint32_t krCheckValidIdent(std::u16string_view aIdent, uint32_t aErrorCode, bool aEmptyAllowed,
                           bool aReservedAllowed) {
    if (aIdent.empty()) return aEmptyAllowed ? 0 : Refuse(aErrorCode, u" Empty string is not allowed.");
    if (aIdent.front() == u' ' || aIdent.back() == u' ') {
        return Refuse(aErrorCode, u" Leading/trailing spaces are not allowed.");
    }
    if (aIdent.size() > krMaxIdentLength) {
        return Refuse(aErrorCode, u" Maximum length of 128 characters has been exceeded.");
    }
    for (char16_t c : aIdent) {
        if (!InSet(krIdentCharSet(), c)) {
            std::u16string reason = u" \"";
            reason.push_back(c);
            reason.append(u"\" is not a valid character.");
            return Refuse(aErrorCode, reason);
        }
    }
    if (aIdent.front() == u'$' && !aReservedAllowed)
        return Refuse(aErrorCode, u" Reserved Identifier not allowed.");
    return 0;
}

std::u16string krSanitizeIdentifier(std::u16string_view aIdent, const TkrCharSet& aAllowedSet) {
    std::u16string result(aIdent.substr(0, krMaxIdentLength));
    size_t lead = 0;
    while (lead < result.size() && result[lead] == u' ') result[lead++] = u'_';
    for (char16_t& c : result) {
        if (!InSet(aAllowedSet, c)) c = u'_';
    }
    for (size_t i = result.size(); i > 0 && result[i - 1] == u' '; --i) result[i - 1] = u'_';
    return result;
}

std::u16string krSanitizeIdentifier(std::u16string_view aIdent) {
    return krSanitizeIdentifier(aIdent, krIdentCharSet());
}

}  // namespace kr
