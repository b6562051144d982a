#include "engine/sql/parser/sql_keywords.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kr {

namespace {

constexpr std::u16string_view kTokenNames[krSqlTokenKindCount] = {
    u"<eof>",
    u"<identifier>",
    u"<float_literal>",
    u"<unsigned_integer_literal>",
    u"<character_string_literal>",
    u"<quoted_temp_name>",
    u"<quoted_name>",
    u"<bracketed_binary_string_literal>",
    u"<comment1>",
    u"<comment2>",
    u"<comment3>",
    u"<white_space>",
    u"%%",
    u"::",
    u"<=",
    u">=",
    u"<>",
    u"||",
    u"%",
    u"&",
    u"/",
    u";",
    u"?",
    u":",
    u".",
    u"=",
    u")",
    u"(",
    u"*",
    u"<",
    u">",
    u",",
    u"+",
    u"-",
    u"COUNT",
    u"ALL",
    u"DISTINCT",
    u"MIN",
    u"MAX",
    u"SUM",
    u"AVG",
    u"MED",
    u"STD",
    u"LIST",
    u"ANY",
    u"SOME",
    u"ALTER",
    u"SYSTEMPASSWORD",
    u"TO",
    u"IF",
    u"EXISTS",
    u"WITH",
    u"BESTFIT",
    u"IGNORE",
    u"TABLE",
    u"COLUMN",
    u"SET",
    u"DEFAULT",
    u"DROP",
    u"CONSTRAINT",
    u"NOT",
    u"NULL",
    u"CAST",
    u"AS",
    u"ASSERT",
    u"ORDER",
    u"EMPTY",
    u"PRIMARY",
    u"UNIQUE",
    u"CHECK",
    u"REFERENCES",
    u"ON",
    u"UPDATE",
    u"DELETE",
    u"BETWEEN",
    u"AND",
    u"TRUE",
    u"FALSE",
    u"UNKNOWN",
    u"LEAVE",
    u"START",
    u"COMMIT",
    u"ROLLBACK",
    u"ELSE",
    u"END",
    u"OR",
    u"ITERATE",
    u"CREATE",
    u"MEMORY",
    u"ALIAS",
    u"FROM",
    u"PATH",
    u"SCRIPT",
    u"NET",
    u"ASSEMBLY",
    u"AUTHORIZATION",
    u"FUNCTION",
    u"RETURNS",
    u"RETURN",
    u"EXTERNAL",
    u"IN",
    u"OUT",
    u"INOUT",
    u"LANGUAGE",
    u"SQL",
    u"DETERMINISTIC",
    u"NO",
    u"CONTAINS",
    u"READS",
    u"MODIFIES",
    u"CALLED",
    u"PROCEDURE",
    u"INDEX",
    u"GLOBAL",
    u"LOCAL",
    u"CHARACTER",
    u"LOCALE",
    u"LIKE",
    u"TRIGGER",
    u"INSERT",
    u"OF",
    u"REFERENCING",
    u"ROW",
    u"FOR",
    u"EACH",
    u"WHEN",
    u"TEXT",
    u"LARGE",
    u"CHAR",
    u"CLOB",
    u"SHORTSTRING",
    u"VARYING",
    u"VARCHAR",
    u"SINGLECHAR",
    u"NULLSTRING",
    u"NCHAR",
    u"NVARCHAR",
    u"NATIONAL",
    u"NTEXT",
    u"NCLOB",
    u"NSINGLECHAR",
    u"COLLATE",
    u"BLOB",
    u"BINARY",
    u"IMAGE",
    u"BYTEARRAY",
    u"TINYINT",
    u"BYTE",
    u"WORD",
    u"DWORD",
    u"INT",
    u"INTEGER",
    u"SMALLINT",
    u"SHORTINT",
    u"LARGEINT",
    u"BIGINT",
    u"AUTOINC",
    u"FLOAT",
    u"REAL",
    u"DOUBLE",
    u"PRECISION",
    u"EXTENDED",
    u"MONEY",
    u"NUMERIC",
    u"DECIMAL",
    u"DEC",
    u"DATETIME",
    u"TIMESTAMP",
    u"DATE",
    u"TIME",
    u"BOOL",
    u"BOOLEAN",
    u"RECREV",
    u"GUID",
    u"DECLARE",
    u"CURSOR",
    u"FETCH",
    u"INTO",
    u"WHERE",
    u"CALL",
    u"ENABLE",
    u"DISABLE",
    u"EXECUTE",
    u"IMMEDIATE",
    u"STARTS",
    u"THEN",
    u"ELSEIF",
    u"CASE",
    u"VALUES",
    u"INTERVAL",
    u"IS",
    u"CROSS",
    u"JOIN",
    u"NATURAL",
    u"INNER",
    u"LEFT",
    u"RIGHT",
    u"FULL",
    u"USING",
    u"ESCAPE",
    u"SIMILAR",
    u"MATCH",
    u"INTERSECT",
    u"REPEAT",
    u"UNTIL",
    u"GROUP",
    u"CHARACTER_LENGTH",
    u"CHAR_LENGTH",
    u"OCTET_LENGTH",
    u"COALESCE",
    u"EXTRACT",
    u"NULLIF",
    u"POSITION",
    u"SUBSTRING",
    u"OVERLAY",
    u"SYSTEM_ROW#",
    u"TRIM",
    u"LEADING",
    u"TRAILING",
    u"BOTH",
    u"SELECT",
    u"BY",
    u"HAVING",
    u"DEFAULT_ALIAS",
    u"PASSWORDS",
    u"BEGIN",
    u"ATOMIC",
    u"FOREIGN",
    u"UNION",
    u"EXCEPT",
    u"SIGNAL",
    u"TRY",
    u"CATCH",
    u"WHILE",
    u"DO",
    u"YEAR",
    u"MONTH",
    u"DAY",
    u"HOUR",
    u"MINUTE",
    u"SECOND",
    u"#B",
    u"#F",
    u"#I",
    u"#L",
    u"#OPT",
    u"#S",
    u"#T",
    u"#V",
    u"ABSOLUTE",
    u"ADD",
    u"AFTER",
    u"ASC",
    u"BCD",
    u"BEFORE",
    u"BLOCK",
    u"BLOCKSIZE",
    u"CASCADE",
    u"CHARACTERS",
    u"CLOSE",
    u"CLR",
    u"CODEPAGE",
    u"COLLATION",
    u"CURRENT",
    u"CURRENT_DATE",
    u"CURRENT_DATETIME",
    u"CURRENT_TIME",
    u"CURRENT_TIMESTAMP",
    u"CURRENT_USER",
    u"DATA",
    u"DAYOFYEAR",
    u"DESC",
    u"DESCRIPTION",
    u"ENCRYPT",
    u"ENCRYPTION",
    u"ENFORCE",
    u"ENGINE",
    u"FIRST",
    u"FMTBCD",
    u"GROW",
    u"GROWSIZE",
    u"INITIAL",
    u"INITIALSIZE",
    u"INPUT",
    u"ISODAYOFMONTH",
    u"ISODAYOFWEEK",
    u"ISODAYOFYEAR",
    u"ISOMONTH",
    u"ISOWEEK",
    u"ISOWEEKOFMONTH",
    u"ISOYEAR",
    u"KANA",
    u"KEY",
    u"LAST",
    u"LOCALTIME",
    u"LOCALTIMESTAMP",
    u"LOGMESSAGE",
    u"N",
    u"NAME",
    u"NEW",
    u"NEWGUID",
    u"NEXT",
    u"NONSPACE",
    u"NORESTRICT",
    u"NULLS",
    u"OBJECT",
    u"OCTETS",
    u"OLD",
    u"ONLY",
    u"OPEN",
    u"OUTER",
    u"PARTIAL",
    u"PERCENT",
    u"PLACING",
    u"PRIOR",
    u"QUARTER",
    u"RELATIVE",
    u"REMOVE",
    u"RENAME",
    u"RESTRICT",
    u"ROUTINE",
    u"SERIALIZABLE",
    u"SESSION_USER",
    u"SIMPLE",
    u"SIZE",
    u"SNAPSHOT",
    u"SORT",
    u"STORAGE",
    u"STRING",
    u"SYMBOLS",
    u"TEMPORARY",
    u"TOP",
    u"TRANSACTION",
    u"TYPE",
    u"U",
    u"UESCAPE",
    u"USE",
    u"USER",
    u"VIEW",
    u"WIDTH",
    u"WORK",
    u"X",
};

constexpr std::size_t LongestTokenName() {
    std::size_t longest = 0;
    for (const std::u16string_view name : kTokenNames) longest = std::max(longest, name.size());
    return longest;
}

// The keywords by name, for the scanner's lookups: an open-addressing table of the kinds (a power of two
// slots, about a third of them used), probed from a hash of the name with 'a'..'z' folded to capitals.
// It answers as a ternary search tree of the same names searched with that folding does (a later kind
// of the same name replaces an earlier one), in one or two probes.
class TKeywordIndex {
  public:
    TKeywordIndex() {
        for (int kind = krSqlFirstReservedWord; kind < krSqlTokenKindCount; ++kind) Insert(kind);
    }
    int Find(const char16_t* aText, std::size_t aLength) const {
        if (aLength == 0 || aLength > kMaxLength) return 0;
        // Folded and hashed in one pass; a slot's name is compared only when its length is the key's.
        char16_t folded[kMaxLength];
        uint32_t hash = kHashSeed;
        for (std::size_t i = 0; i < aLength; ++i) {
            const char16_t c = aText[i];
            folded[i] = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
            hash = (hash ^ folded[i]) * kHashPrime;
        }
        for (std::size_t slot = Finish(hash);; slot = (slot + 1) & kMask) {
            const int kind = fSlots[slot];
            if (kind == 0) return 0;
            const std::u16string_view name = kTokenNames[kind];
            if (name.size() == aLength && std::memcmp(name.data(), folded, aLength * sizeof(char16_t)) == 0)
                return kind;
        }
    }

  private:
    static constexpr std::size_t kSlots = 1024;
    static constexpr std::size_t kMask = kSlots - 1;
    static constexpr std::size_t kMaxLength = 48;
    static_assert(kSlots >= 2 * krSqlTokenKindCount);
    static_assert(LongestTokenName() <= kMaxLength);

    static constexpr uint32_t kHashSeed = 2166136261u;
    static constexpr uint32_t kHashPrime = 16777619u;
    static std::size_t Finish(uint32_t aHash) { return (aHash ^ (aHash >> 15)) & kMask; }
    static std::size_t Hash(std::u16string_view aKey) {
        uint32_t hash = kHashSeed;
        for (const char16_t c : aKey) hash = (hash ^ c) * kHashPrime;
        return Finish(hash);
    }
    void Insert(int aKind) {
        const std::u16string_view name = kTokenNames[aKind];
        if (name.empty()) return;
        for (std::size_t slot = Hash(name);; slot = (slot + 1) & kMask) {
            if (fSlots[slot] == 0 || kTokenNames[fSlots[slot]] == name) {
                fSlots[slot] = static_cast<int16_t>(aKind);
                return;
            }
        }
    }

    int16_t fSlots[kSlots] = {};
};

const TKeywordIndex& KeywordIndex() {
    static const TKeywordIndex index;
    return index;
}

}  // namespace

std::u16string_view SqlTokenName(int aKind) {
    if (aKind < 0 || aKind >= krSqlTokenKindCount) return {};
    return kTokenNames[aKind];
}

int SqlKeywordKind(const char16_t* aText, std::size_t aLength) { return KeywordIndex().Find(aText, aLength); }

bool IsReservedKeyword(std::u16string_view aName) {
    const int kind = SqlKeywordKind(aName.data(), aName.size());
    return kind >= krSqlFirstReservedWord && kind <= krSqlLastReservedWord;
}

}  // namespace kr
