#include "engine/sql/parser/sql_keywords.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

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
// slots, about a third of them used), probed from a hash of the name's length and of its first two and last
// two characters taken without their letter case; only a slot of the key's length has its name compared,
// with 'a'..'z' folded to capitals.
// It answers as a ternary search tree of the same names searched with that folding does (a later kind
// of the same name replaces an earlier one), mostly in one probe.
class TKeywordIndex {
  public:
    TKeywordIndex() {
        for (int kind = krSqlFirstReservedWord; kind < krSqlTokenKindCount; ++kind) Insert(kind);
        // The names in small letters, each beside its mask of the letters: a key character c is the
        // name's n when (c | mask) == (n | mask), so four characters compare at once.
        for (TSlot& slot : fSlots) {
            if (slot.Kind == 0) continue;
            slot.Offset = static_cast<uint16_t>(fLowered.size());
            for (const char16_t c : kTokenNames[slot.Kind]) {
                const char16_t mask = c >= u'A' && c <= u'Z' ? 0x20 : 0;
                fLowered.push_back(static_cast<char16_t>(c | mask));
                fMasks.push_back(mask);
            }
        }
    }
    int Find(const char16_t* aText, std::size_t aLength) const {
        if (aLength == 0 || aLength > kMaxLength) return 0;
        for (std::size_t slot = Hash(aText, aLength);; slot = (slot + 1) & kMask) {
            const TSlot entry = fSlots[slot];
            if (entry.Kind == 0) return 0;
            if (entry.Length == aLength && SameFolded(aText, entry.Offset, aLength)) return entry.Kind;
        }
    }

  private:
    struct TSlot {
        int16_t Kind = 0;  // 0: empty
        uint16_t Length = 0;
        uint16_t Offset = 0;  // of the name in fLowered and fMasks
    };
    static constexpr std::size_t kSlots = 1024;
    static constexpr std::size_t kMask = kSlots - 1;
    static constexpr int kSlotBits = 10;
    static constexpr std::size_t kMaxLength = 48;
    static_assert(kSlots == std::size_t{1} << kSlotBits);
    static_assert(kSlots >= 2 * krSqlTokenKindCount);
    static_assert(LongestTokenName() <= kMaxLength);

    // A character with bit 5 set: both letter cases of 'A'..'Z' hash alike (so do a few other pairs,
    // which only share slots; the names are compared exactly).
    static uint32_t Caseless(char16_t aChar) noexcept { return static_cast<uint32_t>(aChar) | 0x20u; }
    // The key's characters folded equal those of the name at aOffset.
    bool SameFolded(const char16_t* aKey, std::size_t aOffset, std::size_t aLength) const noexcept {
        const char16_t* lowered = fLowered.data() + aOffset;
        const char16_t* masks = fMasks.data() + aOffset;
        std::size_t i = 0;
        for (; i + 4 <= aLength; i += 4) {
            uint64_t key, name, mask;
            std::memcpy(&key, aKey + i, sizeof key);
            std::memcpy(&name, lowered + i, sizeof name);
            std::memcpy(&mask, masks + i, sizeof mask);
            if ((key | mask) != name) return false;
        }
        for (; i < aLength; ++i)
            if ((aKey[i] | masks[i]) != lowered[i]) return false;
        return true;
    }
    static std::size_t Hash(const char16_t* aKey, std::size_t aLength) noexcept {
        const std::size_t second = aLength > 1 ? 1 : 0;
        uint32_t hash = static_cast<uint32_t>(aLength) * 0x9E3779B1u;
        hash ^= Caseless(aKey[0]) * 0x85EBCA77u;
        hash ^= Caseless(aKey[second]) * 0xC2B2AE3Du;
        hash ^= Caseless(aKey[aLength - 1]) * 0x27D4EB2Fu;
        hash ^= Caseless(aKey[aLength - 1 - second]) * 0x165667B1u;
        hash ^= hash >> 13;
        return (hash * 0x9E3779B1u) >> (32 - kSlotBits);
    }
    void Insert(int aKind) {
        const std::u16string_view name = kTokenNames[aKind];
        if (name.empty()) return;
        for (std::size_t slot = Hash(name.data(), name.size());; slot = (slot + 1) & kMask) {
            if (fSlots[slot].Kind == 0 || kTokenNames[fSlots[slot].Kind] == name) {
                fSlots[slot] = TSlot{static_cast<int16_t>(aKind), static_cast<uint16_t>(name.size())};
                return;
            }
        }
    }

    TSlot fSlots[kSlots] = {};
    std::u16string fLowered;
    std::u16string fMasks;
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
