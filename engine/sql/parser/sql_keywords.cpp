/*
 * Maps between the token kinds of the SQL dialect and their text, in both directions. One table,
 * indexed by kind, gives the text of a kind; an index computed from that table at compile time
 * gives the kind of a word in whatever letter case it is written. A lookup picks a bucket from the
 * word's length and first character, then compares the word with the few names in it. Everything
 * here is constant data, so the functions need no set-up call and can run on several threads at
 * once.
 */
#include "engine/sql/parser/sql_keywords.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace kr {

namespace {

// The position in this table is the token kind, so the order must stay in step with the kind
// constants. Too many entries do not compile, but a missing one leaves an empty name at the end
// and shifts the later names to wrong kinds without an error. Reserved and non-reserved words are
// recognized elsewhere by a first and a last kind, so a new word has to go inside the range it
// belongs to.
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

// The keywords by name, for the scanner's lookups, built while compiling: the names in buckets by their
// length and by the low five bits of their first character, so that both letter cases of 'A'..'Z' share a
// bucket (so do a few other characters, whose names the comparison then tells apart); a bucket mostly
// holds one name. Each name is kept in small letters beside the mask of its letters: a key character c is
// the name's n when (c | mask) == n, so four characters compare at once.
// It answers as a ternary search tree of the same names searched with 'a'..'z' folded to capitals does:
// a bucket lists its names from the latest kind down, so a later kind of the same name hides an earlier.
constexpr std::size_t kKeywordMaxLength = 48;
// Keeps each bucket number Build computes inside kBuckets, and keeps Find from turning away a real
// keyword for its length. The check covers the bracketed names too, the longest of which has 33
// characters.
static_assert(LongestTokenName() <= kKeywordMaxLength);

// Gives the size of the character arrays in TKeywordIndex. It stands outside the class because a
// constexpr member function cannot be used in a constant expression until its class is complete.
constexpr std::size_t KeywordChars() {
    std::size_t chars = 0;
    for (int kind = krSqlFirstReservedWord; kind < krSqlTokenKindCount; ++kind)
        chars += kTokenNames[kind].size();
    return chars;
}

class TKeywordIndex {
  public:
    // A counting sort in three passes: count the names per bucket, turn the counts into start
    // positions, then put each name at the next free place of its bucket. With counts 2, 0, 3 the
    // starts become 0, 2, 2, 5, and the empty bucket gets an empty range.
    static constexpr TKeywordIndex Build() {
        TKeywordIndex index;
        uint16_t counts[kBuckets] = {};
        for (int kind = krSqlFirstReservedWord; kind < krSqlTokenKindCount; ++kind) {
            const std::u16string_view name = kTokenNames[kind];
            if (!name.empty()) ++counts[Bucket(name[0], name.size())];
        }
        uint16_t next[kBuckets] = {};
        for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
            // next moves on as names are placed, while fFirst keeps the starts that Find needs.
            next[bucket] = index.fFirst[bucket];
            index.fFirst[bucket + 1] = static_cast<uint16_t>(index.fFirst[bucket] + counts[bucket]);
        }
        uint16_t chars = 0;
        for (int kind = krSqlTokenKindCount - 1; kind >= krSqlFirstReservedWord; --kind) {
            const std::u16string_view name = kTokenNames[kind];
            if (name.empty()) continue;
            index.fNames[next[Bucket(name[0], name.size())]++] = TName{static_cast<int16_t>(kind), chars};
            for (const char16_t c : name) {
                // Only letters get the mask 0x20. 'S' (0x53) is stored as 's' (0x73), which both
                // 'S' and 's' give when the mask is or-ed in. '_' and '#' get the mask 0 and must
                // match exactly; with 0x20 the control character 0x03 would pass for '#' (0x23).
                const char16_t mask = c >= u'A' && c <= u'Z' ? 0x20 : 0;
                index.fLowered[chars] = static_cast<char16_t>(c | mask);
                index.fMasks[chars] = mask;
                ++chars;
            }
        }
        return index;
    }

    int Find(const char16_t* aText, std::size_t aLength) const noexcept {
        // The subtraction is unsigned, so length 0 wraps to the largest value and is refused
        // before aText[0] is read. Length 48 passes as 47, and 49 is refused. The answer 0 means
        // no keyword; as a kind it is the one named <eof>.
        if (aLength - 1 >= kKeywordMaxLength) return 0;  // also when empty
        const std::size_t bucket = Bucket(aText[0], aLength);
        for (std::size_t i = fFirst[bucket]; i < fFirst[bucket + 1]; ++i)
            if (SameFolded(aText, fNames[i].Offset, aLength)) return fNames[i].Kind;
        return 0;
    }

  private:
    struct TName {
        int16_t Kind = 0;
        uint16_t Offset = 0;  // of the name in fLowered and fMasks
    };
    // One group of 32 for each length from 0 to 48, so that the length can be used without
    // subtracting 1; the group of length 0 stays empty.
    static constexpr std::size_t kBuckets = (kKeywordMaxLength + 1) * 32;
    static constexpr std::size_t kNames = krSqlTokenKindCount - krSqlFirstReservedWord;
    static constexpr std::size_t kChars = KeywordChars();
    static_assert(kChars <= UINT16_MAX && kNames <= UINT16_MAX);

    // "SELECT" and "select" both land in 6 * 32 + 19 = 211, as 'S' (83) and 's' (115) have the
    // same low five bits, 19.
    static constexpr std::size_t Bucket(char16_t aFirst, std::size_t aLength) noexcept {
        return aLength * 32 + (aFirst & 31u);
    }
    // The copy through memcpy allows a key at an address not aligned for 64 bits. The byte order
    // does not matter, since key, mask and name are loaded alike.
    static uint64_t Word(const char16_t* aChars) noexcept {
        uint64_t word;
        std::memcpy(&word, aChars, sizeof word);
        return word;
    }
    // The key's aLength characters folded equal those of the name at aOffset (of that length). From four
    // characters on they compare four at a time, the last four overlapping the ones before.
    bool SameFolded(const char16_t* aKey, std::size_t aOffset, std::size_t aLength) const noexcept {
        const char16_t* lowered = fLowered + aOffset;
        const char16_t* masks = fMasks + aOffset;
        if (aLength < 4) {
            for (std::size_t i = 0; i < aLength; ++i)
                if ((aKey[i] | masks[i]) != lowered[i]) return false;
            return true;
        }
        // With length 6 the loop compares characters 0 to 3 and the last step 2 to 5. With length
        // 4 or 8 the loop stops one group early and the last step takes that group. No read goes
        // past the end of the key or of the name.
        for (std::size_t i = 0; i + 4 < aLength; i += 4)
            if ((Word(aKey + i) | Word(masks + i)) != Word(lowered + i)) return false;
        const std::size_t last = aLength - 4;
        return (Word(aKey + last) | Word(masks + last)) == Word(lowered + last);
    }

    uint16_t fFirst[kBuckets + 1] = {};  // bucket b's names are fNames[fFirst[b]] up to fNames[fFirst[b + 1]]
    TName fNames[kNames] = {};
    char16_t fLowered[kChars] = {};
    char16_t fMasks[kChars] = {};
};

// Defined after the class because Build returns the class by value and needs it complete.
constexpr TKeywordIndex kKeywordIndex = TKeywordIndex::Build();

}  // namespace

// The view refers to the constant table and stays valid for the whole program. A kind outside the
// table gives an empty view.
std::u16string_view SqlTokenName(int aKind) {
    if (aKind < 0 || aKind >= krSqlTokenKindCount) return {};
    return kTokenNames[aKind];
}

int SqlKeywordKind(const char16_t* aText, std::size_t aLength) { return kKeywordIndex.Find(aText, aLength); }

// A non-reserved word has a kind as well, so finding one is not enough: the kind must lie in the
// reserved range. A word that is no keyword comes back as 0 and goes through the same test.
bool IsReservedKeyword(std::u16string_view aName) {
    const int kind = SqlKeywordKind(aName.data(), aName.size());
    return kind >= krSqlFirstReservedWord && kind <= krSqlLastReservedWord;
}

}  // namespace kr
