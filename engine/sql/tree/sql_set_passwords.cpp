/*
 * Changes a session's password list as the mode and the stored passwords say, and copies,
 * compares, prints and streams that request. ExecuteDirect and Bind both go through Apply: the
 * first returns any refusal as a code, the second tolerates changes already made and raises the
 * rest. Clear is the common way to drop passwords, wiping each before its memory is released. Two
 * separate functions check the prefixes of temporary table names.
 */
#include "engine/sql/tree/sql_set_passwords.h"

#include "engine/foundation/assertions.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/server/engine_interface.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlBase";
constexpr int32_t kModeCount = 4;
constexpr uint32_t kErrNameNotUnique = 10009;
constexpr uint32_t kErrObjectNotFound = 8712;
}  // namespace

TkrSqlSetPasswords::~TkrSqlSetPasswords() { Clear(); }

void TkrSqlSetPasswords::AddPassword(const TTokenRecord* aToken) {
    std::u16string_view quoted = TokenRecText(aToken);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (quoted.size() >= 2 && quoted.front() == u'\'' && quoted.back() == u'\'')
        quoted = quoted.substr(1, quoted.size() - 2);
    std::u16string password;
    password.reserve(quoted.size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        password.push_back(quoted[i]);
        // Skips the second quote of a pair: the literal 'it''s' is stored as it's, and '''' as a
        // single quote.
        if (quoted[i] == u'\'' && i + 1 < quoted.size() && quoted[i + 1] == u'\'') ++i;
    }
    FPasswordList.push_back(std::move(password));
}

void TkrSqlSetPasswords::AddPassword(std::u16string_view aPassword) { FPasswordList.emplace_back(aPassword); }

void TkrSqlSetPasswords::Clear() noexcept {
    for (std::u16string& password : FPasswordList) krSecureWipe(password);
    FPasswordList.clear();
}

// A refusal does not stop the loop. If adding a gives 10009 and adding b gives 0, b is still
// added; the result is 10009 on the first application and 0 when aAgain is set.
uint32_t TkrSqlSetPasswords::Apply(TkrAbstractSession& aSession, bool aAgain) {
    uint32_t result = 0;
    auto keep = [&](uint32_t aCode, uint32_t aAlreadySo) {
        // Applied again, a password already added or already removed is the state asked for.
        if (aAgain && aCode == aAlreadySo) return;
        if (result == 0) result = aCode;
    };
    // Replacing is removal followed by adding, so this step must stay ahead of the add loop, or
    // the new passwords would be removed as well.
    if (FMode == spRemoveAll || FMode == spReplaceWithList) keep(aSession.PasswordRemoveAll(), 0);
    if (FMode == spAddList || FMode == spReplaceWithList)
        for (const std::u16string& password : FPasswordList)
            keep(aSession.PasswordAdd(password), kErrNameNotUnique);
    if (FMode == spRemoveList)
        for (const std::u16string& password : FPasswordList)
            keep(aSession.PasswordRemove(password), kErrObjectNotFound);
    return result;
}

uint32_t TkrSqlSetPasswords::ExecuteDirect(TkrSqlAbstractDatabase* aDatabase) {
    if (aDatabase == nullptr || aDatabase->Session() == nullptr) krAssertionFailure(kUnit, __LINE__);
    return Apply(*aDatabase->Session(), false);
}

void TkrSqlSetPasswords::Bind(bool, TkrSqlContext*) {
    TkrSqlDatabaseProxy* proxy = Database();
    // The database must have been set, with an open server database and session, before the
    // statement is bound.
    if (proxy == nullptr || proxy->ServerDatabase() == nullptr) krAssertionFailure(kUnit, __LINE__);
    TkrSqlAbstractDatabase* database = proxy->ServerDatabase();
    if (database->Session() == nullptr) krAssertionFailure(kUnit, __LINE__);
    krCheck(Apply(*database->Session(), true));
}

void TkrSqlSetPasswords::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlSetPasswords&>(aSource);
    // Wipes the old passwords first; plain assignment of the list would overwrite or free them
    // unwiped.
    Clear();
    FMode = source.FMode;
    FPasswordList = source.FPasswordList;
}

bool TkrSqlSetPasswords::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlSetPasswords>()) return false;
    const auto& other = static_cast<const TkrSqlSetPasswords&>(aNode);
    return FMode == other.FMode && FPasswordList == other.FPasswordList;
}

std::u16string TkrSqlSetPasswords::ToString() const {
    std::u16string text = u"SET PASSWORDS";
    // An empty list prints no mode word, so adding nothing reads the same as removing all.
    if (FPasswordList.empty()) return text;
    if (FMode == spAddList) text += u" ADD";
    if (FMode == spRemoveList) text += u" REMOVE";
    for (std::size_t i = 0; i < FPasswordList.size(); ++i) text += i == 0 ? u" '***'" : u", '***'";
    return text;
}

void TkrSqlSetPasswords::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    const int32_t mode = aStream.ReadInt();
    // Checked before the cast, which narrows to uint8_t: 256 would otherwise turn into 0,
    // spRemoveAll.
    if (mode < 0 || mode >= kModeCount)
        throw EkrInternalSQLException(u"Invalid SET PASSWORDS mode in node stream: %d", {mode});
    FMode = static_cast<TkrSqlSetPasswordsMode>(mode);
    // Each password takes at least its int32 length.
    const int32_t count = aStream.ReadCount(4);
    for (int32_t i = 0; i < count; ++i) {
        std::u16string password = aStream.ReadLString();
        FPasswordList.push_back(password);
        // The list holds its own copy, so the local one is wiped before it goes out of scope.
        krSecureWipe(password);
    }
}

// The order of mode, count and passwords must match LoadFromStream.
void TkrSqlSetPasswords::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(static_cast<int32_t>(FMode));
    aStream.WriteInt(static_cast<int32_t>(FPasswordList.size()));
    for (const std::u16string& password : FPasswordList) aStream.WriteLString(password);
}

void CheckLocalTempTableName(const TTokenRecord* aName) {
    const std::u16string_view name = RemoveEnclosingQuotes(TokenRecText(aName));
    // The empty test guards front(), which needs at least one character. Names with ## or ### pass
    // too, as only the first character counts.
    if (name.empty() || name.front() != u'#')
        throw EkrInternalSQLException(
            u"The name of a local temporary table must start with either a # or a ## prefix");
}

void CheckGlobalTempTableName(const TTokenRecord* aName) {
    const std::u16string_view name = RemoveEnclosingQuotes(TokenRecText(aName));
    // A name shorter than three characters gives a shorter piece, which differs from ### and is
    // refused.
    if (name.substr(0, 3) != u"###")
        throw EkrInternalSQLException(u"The name of a global temporary table must start with a ### prefix");
}

}  // namespace kr
