// Data types compiled from SQL text: "DECLARE v <type>", with a test rule for DECLARE that keeps the type.
#include "engine/sql/builder/build_data_type.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/sql/builder/build_test_support.h"

namespace kr {
namespace {

using test_build::TkrExprProbe;

TkrSqlDataType gDeclared;

std::unique_ptr<TkrSqlRootNode> BuildDeclareProbe(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto probe = std::make_unique<TkrExprProbe>(aParent);
    aBuilder.Skip();  // DECLARE
    aBuilder.List([&] { aBuilder.UnquotedName(); });
    EXPECT_EQ(aBuilder.Alt(), 0);
    gDeclared = krBuildDataType(aBuilder, probe.get());
    EXPECT_FALSE(aBuilder.Opt());  // no DEFAULT
    return probe;
}

struct Declared {
    std::u16string Source;
    std::unique_ptr<TTokenList> Tokens;
    std::unique_ptr<TkrSqlBlock> Block;
};

// Compiles "DECLARE v " + aType; gDeclared holds the type afterwards.
Declared Declare(std::u16string_view aType) {
    Declared d;
    d.Source = u"DECLARE v " + std::u16string(aType);
    TkrSQLTokenizer tokenizer;
    EXPECT_TRUE(tokenizer.Tokenize(d.Source.data(), d.Source.size(), false, false, d.Tokens));
    TkrSQLParser parser(d.Tokens.get());
    if (!parser.Parse()) throw EkrInternalSQLException(u"syntax error");
    parser.SetSource(d.Source);
    // Only the probe: DECLARE has a rule of its own in the table of the process.
    TkrSqlBuilderRules rules;
    rules.SetStatementRule(TkrSqlStatementKind::Declare, &BuildDeclareProbe);
    TkrSqlBuilder builder(parser, rules);
    d.Block = builder.CompileBlock();
    return d;
}

TEST(DataTypeBuild, TypeTable) {
    struct Case {
        const char16_t* Text;
        TkrFieldType Type;
        int32_t Size;
        int32_t Decimals;
    };
    const Case cases[] = {
        {u"TINYINT", krtByte, 0, 0},
        {u"BYTE", krtByte, 0, 0},
        {u"WORD", krtWord16, 0, 0},
        {u"DWORD", krtWord32, 0, 0},
        {u"INT", krtInt32, 0, 0},
        {u"INTEGER", krtInt32, 0, 0},
        {u"SMALLINT", krtInt16, 0, 0},
        {u"SHORTINT", krtInt8, 0, 0},
        {u"LARGEINT", krtInt64, 0, 0},
        {u"BIGINT", krtInt64, 0, 0},
        {u"FLOAT", krtSingle, 0, 0},
        {u"FLOAT(7)", krtSingle, 0, 7},
        {u"REAL", krtDouble, 0, 0},
        {u"DOUBLE PRECISION", krtDouble, 0, 0},
        {u"EXTENDED", krtExtended, 0, 0},
        {u"MONEY", krtCurrency, 16, 4},
        {u"NUMERIC", krtBCD, 16, 0},
        {u"DECIMAL(10, 2)", krtBCD, 10, 2},
        {u"DEC(17)", krtFmtBCD, 17, 0},
        {u"DECIMAL(10, 5)", krtFmtBCD, 10, 5},
        {u"BCD(20, 6)", krtBCD, 20, 6},
        {u"FMTBCD", krtFmtBCD, 16, 0},
        {u"FMTBCD(8, 2)", krtFmtBCD, 8, 2},
        {u"TEXT", krtBlobMemo, 0, 0},
        {u"CHARACTER LARGE OBJECT(100)", krtBlobMemo, 0, 0},
        {u"CHAR LARGE OBJECT", krtBlobMemo, 0, 0},
        {u"CLOB(5)", krtBlobMemo, 0, 0},
        {u"SHORTSTRING", krtShortString, 1, 0},
        {u"SHORTSTRING(40)", krtShortString, 40, 0},
        {u"CHAR", krtNullString, 1, 1},
        {u"CHAR(10)", krtNullString, 10, 1},
        {u"CHARACTER(3)", krtNullString, 3, 1},
        {u"CHAR VARYING(8)", krtNullString, 8, 0},
        {u"CHARACTER VARYING(9)", krtNullString, 9, 0},
        {u"VARCHAR(20)", krtNullString, 20, 0},
        {u"VARCHAR", krtNullString, 1, 0},
        {u"SINGLECHAR", krtChar, 1, 1},
        {u"NULLSTRING(4)", krtNullString, 4, 0},
        {u"NCHAR(5)", krtWideString, 5, 1},
        {u"NATIONAL CHARACTER(6)", krtWideString, 6, 1},
        {u"NATIONAL CHAR", krtWideString, 1, 1},
        {u"NCHAR VARYING(7)", krtWideString, 7, 0},
        {u"NVARCHAR(20)", krtWideString, 20, 0},
        {u"NATIONAL CHARACTER VARYING(2)", krtWideString, 2, 0},
        {u"NATIONAL CHAR VARYING", krtWideString, 1, 0},
        {u"NTEXT", krtBlobWideMemo, 0, 0},
        {u"NATIONAL CHARACTER LARGE OBJECT(9)", krtBlobWideMemo, 0, 0},
        {u"NCHAR LARGE OBJECT", krtBlobWideMemo, 0, 0},
        {u"NCLOB", krtBlobWideMemo, 0, 0},
        {u"NSINGLECHAR", krtWideChar, 1, 1},
        {u"DATE", krtDate, 0, 0},
        {u"TIME", krtTime, 0, 0},
        {u"DATETIME", krtDateTime, 0, 0},
        {u"TIMESTAMP", krtDateTime, 0, 0},
        {u"BOOL", krtBoolean, 0, 0},
        {u"BOOLEAN", krtBoolean, 0, 0},
        {u"BLOB(1000)", krtBlob, 0, 0},
        {u"BINARY LARGE OBJECT", krtBlob, 0, 0},
        {u"IMAGE", krtBlobGraphic, 0, 0},
        {u"BYTEARRAY(16)", krtByteArray, 16, 0},
        {u"RECREV", krtRecRev, 0, 0},
        {u"GUID", krtGuid, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Text, c.Text + std::char_traits<char16_t>::length(c.Text)));
        Declared d = Declare(c.Text);
        EXPECT_EQ(gDeclared.FieldType, c.Type);
        EXPECT_EQ(gDeclared.Size, c.Size);
        EXPECT_EQ(gDeclared.Decimals, c.Decimals);
        EXPECT_EQ(gDeclared.CharacterSet, nullptr);
        EXPECT_EQ(gDeclared.CollationName, nullptr);
        EXPECT_EQ(gDeclared.CompareFlags, nullptr);
    }
}

TEST(DataTypeBuild, AutoIncStartAndStep) {
    Declared a = Declare(u"AUTOINC");
    EXPECT_EQ(gDeclared.FieldType, krtAutoInc);
    EXPECT_EQ(gDeclared.IncStart, 1);
    EXPECT_EQ(gDeclared.IncStep, 1);
    Declared b = Declare(u"AUTOINC(100)");
    EXPECT_EQ(gDeclared.IncStart, 100);
    EXPECT_EQ(gDeclared.IncStep, 1);
    Declared c = Declare(u"AUTOINC(4294967295, 5)");
    EXPECT_EQ(gDeclared.IncStart, 4294967295);
    EXPECT_EQ(gDeclared.IncStep, 5);
}

TEST(DataTypeBuild, CharacterSetCollationAndCompareOptions) {
    Declared a =
        Declare(u"VARCHAR(10) CHARACTER SET 'WIN1252' COLLATE 'DE_DE' IGNORE KANA TYPE IGNORE WIDTH");
    EXPECT_EQ(TokenRecUnquoted(gDeclared.CharacterSet), u"WIN1252");
    EXPECT_EQ(TokenRecUnquoted(gDeclared.CollationName), u"DE_DE");
    ASSERT_NE(gDeclared.CompareFlags, nullptr);
    EXPECT_TRUE(gDeclared.CompareFlags->FIgnoreKanaType);
    EXPECT_TRUE(gDeclared.CompareFlags->FIgnoreWidth);
    EXPECT_FALSE(gDeclared.CompareFlags->FIgnoreNonSpace);
    EXPECT_FALSE(gDeclared.CompareFlags->FIgnoreSymbols);
    EXPECT_FALSE(gDeclared.CompareFlags->FUseStringSort);

    Declared b = Declare(u"CHAR(2) CODEPAGE 1250 LOCALE 1031 IGNORE NONSPACE IGNORE SYMBOLS USE STRING SORT");
    EXPECT_EQ(gDeclared.CodePage, 1250);
    EXPECT_EQ(gDeclared.Locale, 1031);
    EXPECT_EQ(gDeclared.CharacterSet, nullptr);
    ASSERT_NE(gDeclared.CompareFlags, nullptr);
    EXPECT_TRUE(gDeclared.CompareFlags->FIgnoreNonSpace);
    EXPECT_TRUE(gDeclared.CompareFlags->FIgnoreSymbols);
    EXPECT_TRUE(gDeclared.CompareFlags->FUseStringSort);
    EXPECT_EQ(gDeclared.CompareFlags->Parent(), b.Block->Statement(0));

    Declared c = Declare(u"NVARCHAR(3) COLLATE 'EN_US'");
    EXPECT_EQ(TokenRecUnquoted(gDeclared.CollationName), u"EN_US");
    EXPECT_EQ(gDeclared.CompareFlags, nullptr);
}

// Sizes, precisions, code pages and locales beyond 32 bits (and AUTOINC values beyond 32 unsigned bits) are
// refused rather than wrapped.
TEST(DataTypeBuild, NumbersOutOfRange) {
    const char16_t* texts[] = {u"CHAR(4294967297)",
                               u"VARCHAR(2147483648)",
                               u"DECIMAL(10, 9999999999)",
                               u"BYTEARRAY(3000000000)",
                               u"CHAR(1) CODEPAGE 2147483648",
                               u"CHAR LOCALE 99999999999",
                               u"AUTOINC(4294967296)",
                               u"FLOAT(2147483648)"};
    for (const char16_t* text : texts) {
        SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
        const std::u16string error = test_expr::ErrorOf([&] { Declare(text); });
        EXPECT_EQ(error.rfind(u"Value out of range at line 1, pos ", 0), 0u);
    }
    EXPECT_EQ(test_expr::ErrorOf([&] { Declare(u"CHAR(4294967297)"); }),
              u"Value out of range at line 1, pos 16");
    Declared d = Declare(u"VARCHAR(2147483647)");
    EXPECT_EQ(gDeclared.Size, 2147483647);
}

}  // namespace
}  // namespace kr
