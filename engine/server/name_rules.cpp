/*
 * Classifies table names by their temporary prefix or brackets, and validates table, alias and
 * stored-procedure names. Names with child parts are cut at the first colon, the root and each
 * later part are checked separately, and the first nonzero code ends the walk. The identifier
 * rules themselves sit in krCheckValidIdent; the code here picks the error code and handles an
 * empty name.
 */
#include "engine/server/name_rules.h"

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/identifiers.h"

namespace kr {

namespace {

// Splits at the first colon: "a:b:c" gives "a" and rest "b:c". aRest is empty for both "a" and
// "a:", so only aHasRest tells them apart.
std::u16string_view Head(std::u16string_view aName, std::u16string_view& aRest, bool& aHasRest) {
    const size_t colon = aName.find(u':');
    aHasRest = colon != std::u16string_view::npos;
    aRest = aHasRest ? aName.substr(colon + 1) : std::u16string_view();
    return aName.substr(0, colon);
}

// Replaces a failure only when the name is empty; success and failures of non-empty names pass
// through unchanged.
uint32_t EmptyAs(uint32_t aCode, std::u16string_view aName, uint32_t aResult) {
    if (aResult != 0 && aName.empty()) return EkrBaseException::krSetMessage(aCode, u"");
    return aResult;
}

}  // namespace

bool krTableNameIsTempGlobal(std::u16string_view aTableName) noexcept {
    const size_t n = aTableName.size();
    if (n > 2 && aTableName.front() == u'<' && aTableName.back() == u'>') return true;
    // The length test must come first, as it keeps index 3 in range for "###".
    return n > 3 && aTableName.substr(0, 3) == u"###" && aTableName[3] != u'#';
}

bool krTableNameIsTempDatabase(std::u16string_view aTableName) noexcept {
    return aTableName.size() > 2 && aTableName.substr(0, 2) == u"##" && aTableName[2] != u'#';
}

bool krTableNameIsTempStatement(std::u16string_view aTableName) noexcept {
    return aTableName.size() >= 2 && aTableName[0] == u'#' && aTableName[1] != u'#';
}

uint32_t krCheckValidRootTableName(std::u16string_view aName, bool aExistingTable, bool aAllowReserved) {
    std::u16string_view rest;
    bool hasRest = false;
    const std::u16string_view root = Head(aName, rest, hasRest);
    uint32_t result;
    if (hasRest) {
        result = EkrBaseException::krSetMessage(
            DBIERR_INVALIDTABLENAME,
            std::u16string(krcOrgMessageMarker()) + u" Child name separators \":\" are not allowed.");
    } else if (root.size() > 2 && root.front() == u'<' && root.back() == u'>') {
        // "<abc>" is checked as "abc"; "<>" is too short for this branch and is checked with its
        // brackets.
        result = krCheckValidIdent(root.substr(1, root.size() - 2), DBIERR_INVALIDTABLENAME, false,
                                   aAllowReserved);
    } else {
        result = krCheckValidIdent(root, DBIERR_INVALIDTABLENAME, false, aAllowReserved);
    }
    return aExistingTable ? EmptyAs(DBIERR_NOSUCHTABLE, aName, result) : result;
}

uint32_t krCheckValidRelativeTableName(std::u16string_view aName) {
    std::u16string_view rest;
    bool hasRest = false;
    const std::u16string_view head = Head(aName, rest, hasRest);
    uint32_t result = 0;
    if (head != u"." && head != u"..") result = krCheckValidIdent(head, DBIERR_INVALIDTABLENAME, false, true);
    // Each call drops at least the colon, so the recursion ends; "a:" still gets a second call,
    // with an empty part.
    if (result == 0 && hasRest) result = krCheckValidRelativeTableName(rest);
    return result;
}

uint32_t krCheckValidTableName(std::u16string_view aName, bool aExistingTable, bool aAllowReserved) {
    std::u16string_view rest;
    bool hasRest = false;
    const std::u16string_view root = Head(aName, rest, hasRest);
    // Passes false because emptiness is judged below on the whole name: ":x" has an empty root but
    // is not an empty name.
    uint32_t result = krCheckValidRootTableName(root, false, aAllowReserved);
    if (result == 0 && hasRest) result = krCheckValidRelativeTableName(rest);
    return aExistingTable ? EmptyAs(DBIERR_NOSUCHTABLE, aName, result) : result;
}

uint32_t krCheckValidAliasName(std::u16string_view aName, bool aExisting) {
    const uint32_t result = krCheckValidIdent(aName, DBIERR_INVALIDALIASNAME, false, true);
    return aExisting ? EmptyAs(DBIERR_UNKNOWNDB, aName, result) : result;
}

uint32_t krCheckValidStoredProcName(std::u16string_view aName, bool aExisting) {
    const uint32_t result = krCheckValidIdent(aName, DBIERR_INVALIDNAME, false, true);
    return aExisting ? EmptyAs(DBIERR_OBJNOTFOUND, aName, result) : result;
}

}  // namespace kr
