/*
 * Holds GROUP BY columns as nodes that can be copied, compared, looked up by name and streamed,
 * and turns a collation name into a locale id. The id, once found, is stored in the column, and
 * copies and the stream form carry it, so a resolved column needs no second look-up. The free
 * functions serve the other query code: they settle the locale two columns compare under and build
 * names for look-ups and plan lines. krRegisterSqlQueryNodeClasses has to run before columns are
 * read back from a stream.
 */
#include "engine/sql/query/sql_group_columns.h"

#include <cstdio>
#include <mutex>

#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/locales.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/expr_node.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/text.h"

namespace kr {

namespace {

// Upper-cases both names without a locale descriptor, so letters outside ASCII can match too,
// unlike with SameTextAscii in ContainsColumn.
bool SameNameLocale(std::u16string_view a, std::u16string_view b) {
    return LocaleUpperCase(a, nullptr) == LocaleUpperCase(b, nullptr);
}

std::u16string Trimmed(std::u16string_view aText) {
    const size_t first = aText.find_first_not_of(u' ');
    if (first == std::u16string_view::npos) return {};
    return std::u16string(aText.substr(first, aText.find_last_not_of(u' ') - first + 1));
}

}  // namespace

// --- TkrSqlGroupColumn ------------------------------------------------------------------------------------

TkrSqlGroupColumn::TkrSqlGroupColumn(TkrSqlNode* aParent) : TkrSqlBaseColumn(aParent) {}

// Defined here because the header just forward-declares TkrSqlCompareFlags, and unique_ptr needs
// the complete type to delete it.
TkrSqlGroupColumn::~TkrSqlGroupColumn() = default;

void TkrSqlGroupColumn::SetCompareFlags(std::unique_ptr<TkrSqlCompareFlags> aFlags) {
    FCompareFlags = std::move(aFlags);
}

// FLocaleInt goes in by reference and keeps the id found, which is why this getter is not const.
uint32_t TkrSqlGroupColumn::Locale() { return krCollationLocale(FLocaleInt, CollationNameStr()); }

std::u16string TkrSqlGroupColumn::QualifiedName(TkrSqlContext*) const {
    const std::u16string table = TableNameStr();
    return table.empty() ? FieldNameStr() : table + u"." + FieldNameStr();
}

void TkrSqlGroupColumn::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlGroupColumn&>(aSource);
    AssignNames(source);
    // The collation travels with the copy: a copied query groups as the original does.
    FCompareFlags = source.FCompareFlags ? CloneNodeAs(*source.FCompareFlags, this) : nullptr;
    // An id already found goes along; 0 stays 0, and the copy then looks the name up on its own
    // first Locale call.
    FLocaleInt = source.FLocaleInt;
    FCollationName = source.FCollationName;
}

// A missing qualifier is not a wildcard here: b differs from t.b, while ContainsColumn takes an
// unqualified group column for any table.
bool TkrSqlGroupColumn::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlGroupColumn>()) return false;
    const auto& other = static_cast<const TkrSqlGroupColumn&>(aNode);
    return SameNameLocale(TableNameStr(), other.TableNameStr()) &&
           SameNameLocale(FieldNameStr(), other.FieldNameStr());
}

// Reads in the order SaveToStream writes; a change to one needs the same change in the other, or
// the fields that follow are misread.
void TkrSqlGroupColumn::LoadFromStream(TkrSqlPSMReader& aStream) {
    TkrSqlBaseColumn::LoadFromStream(aStream);
    std::unique_ptr<TkrSqlNode> flags = aStream.ReadNodeOpt(this);
    // No node at all is valid and stands for a column without compare switches; a node of another
    // class would break the cast below.
    if (flags != nullptr && !flags->Is<TkrSqlCompareFlags>()) RaiseNotCompatible(*flags);
    FCompareFlags.reset(static_cast<TkrSqlCompareFlags*>(flags.release()));
    FLocaleInt = aStream.ReadInt();
    SetCollationNameStr(aStream.ReadLString());
}

void TkrSqlGroupColumn::SaveToStream(TkrSqlPSMWriter& aStream) const {
    TkrSqlBaseColumn::SaveToStream(aStream);
    aStream.WriteNodeOpt(FCompareFlags.get());
    aStream.WriteInt(FLocaleInt);
    aStream.WriteLString(CollationNameStr());
}

std::u16string TkrSqlGroupColumn::ToString() const {
    const std::u16string table = TableNameStr();
    return table.empty() ? u" " + FieldNameStr() : u" " + table + u"." + FieldNameStr();
}

void TkrSqlGroupColumn::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) {
    aCallback(*this, aUserData);
}

// --- TkrSqlGroupColumnList --------------------------------------------------------------------------------

bool TkrSqlGroupColumnList::Contains(TkrSqlContext*, std::u16string_view aColName) const {
    // Answered before the loop, so an empty list contains "*" as well.
    if (aColName == u"*") return true;
    for (int32_t i = 0; i < Count(); ++i)
        if (SameNameLocale(Column(i)->FieldNameStr(), aColName)) return true;
    return false;
}

bool TkrSqlGroupColumnList::ContainsColumn(std::u16string_view aTableName,
                                           std::u16string_view aColumnName) const {
    for (int32_t i = 0; i < Count(); ++i) {
        const TkrSqlGroupColumn* column = Column(i);
        if (!SameTextAscii(column->FieldNameStr(), aColumnName)) continue;
        const std::u16string table = column->TableNameStr();
        // On a table mismatch the loop goes on, as a later column may have the same name: with
        // x.b, t.b a search for t and b ends at the second.
        if (table.empty() || SameTextAscii(table, aTableName)) return true;
    }
    return false;
}

std::unique_ptr<TkrSqlNode> TkrSqlGroupColumnList::Clone(TkrSqlNode* aParent) const {
    auto copy = std::make_unique<TkrSqlGroupColumnList>(aParent);
    for (int32_t i = 0; i < Count(); ++i) copy->Add(GetItem(i)->Clone(copy.get()));
    return copy;
}

// --- Helpers ----------------------------------------------------------------------------------------------

uint32_t krCollationLocale(int32_t& aLocaleInt, std::u16string_view aCollationName) {
    if (aLocaleInt == 0 && !aCollationName.empty()) {
        // The result is 64 bits wide so that -1 stays apart from the 32-bit ids.
        const int64_t id = krCollationToLocaleId(aCollationName);
        // A failed look-up is not remembered: every read of an unknown collation raises.
        if (id == -1) throw EkrInternalSQLException(u"Unknown collation:%s", {aCollationName});
        aLocaleInt = static_cast<int32_t>(id);
    }
    return static_cast<uint32_t>(aLocaleInt);
}

// A missing descriptor and locale id 0 both mean no locale and fit anything. So 0 against 1033
// holds and chooses 1033, while 1033 against 1031 fails and chooses none.
bool LocalesCompatible(const TkrLocaleDescriptor* aA, const TkrLocaleDescriptor* aB,
                       const TkrLocaleDescriptor*& aChosen) {
    bool result = true;
    aChosen = aA;
    if (aA != nullptr && aA->Locale() != 0) {
        if (aB != nullptr && aB->Locale() != 0) result = aA->IsEqual(*aB);
    } else {
        aChosen = aB;
    }
    if (!result || (aChosen != nullptr && aChosen->Locale() == 0)) aChosen = nullptr;
    return result;
}

bool LocalesCompatible(const TkrLocaleDescriptor* aA, const TkrLocaleDescriptor* aB) {
    const TkrLocaleDescriptor* chosen = nullptr;
    return LocalesCompatible(aA, aB, chosen);
}

// aText must not view the string passed as aTail, which is overwritten before the first part is
// read. An empty answer does not prove that aCh is missing: ".name" gives one too.
std::u16string SplitAtCharUpper(std::u16string_view aText, char16_t aCh, std::u16string& aTail) {
    const size_t at = aText.find(aCh);
    if (at == std::u16string_view::npos) {
        aTail = LocaleUpperCase(aText, nullptr);
        return {};
    }
    aTail = LocaleUpperCase(aText.substr(at + 1), nullptr);
    return LocaleUpperCase(aText.substr(0, at), nullptr);
}

std::u16string ParenthesizedOrEmpty(std::u16string_view aText) {
    return aText.empty() ? std::u16string() : u" (" + std::u16string(aText) + u")";
}

std::u16string ProxyDisplayName(const TkrSqlTableProxy& aProxy) {
    const std::u16string name = aProxy.Name() + ParenthesizedOrEmpty(aProxy.Alias());
    if (!Trimmed(name).empty()) return name;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&aProxy)));
    return u"#INTERNAL_" + std::u16string(hex, hex + std::char_traits<char>::length(hex));
}

void krRegisterSqlQueryNodeClasses() {
    static std::once_flag once;
    // Callers that arrive during the first call wait until it has finished, so the classes are
    // registered when any call returns.
    std::call_once(once, [] {
        // Group columns hold compare switches, which are expression nodes.
        krRegisterSqlExpressionNodeClasses();
        RegisterSqlNodeClass<TkrSqlGroupColumn>();
        RegisterSqlNodeClass<TkrSqlGroupColumnList>();
    });
}

}  // namespace kr
