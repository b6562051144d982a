// Builder of data types: the numeric, character, national character, date and time, Boolean, binary,
// RECREV and GUID types with their sizes, character sets, collations and compare options.
#include "engine/sql/builder/build_data_type.h"

#include <cstdint>

#include "engine/foundation/assertions.h"
#include "engine/sql/builder/sql_builder.h"

namespace kr {

namespace {

// A size, precision, code page or locale written in the text.
int32_t Number(TkrSqlBuilder& aBuilder) {
    // The INT32_MAX limit keeps the cast from changing the value. AUTOINC does not use this
    // helper, because its start and step may go up to UINT32_MAX.
    return static_cast<int32_t>(TkrSqlBuilder::UnsignedValue(aBuilder.Take(), INT32_MAX));
}

// LargeObjectLength: the length in parentheses is accepted and not kept.
void LargeObjectLength(TkrSqlBuilder& aBuilder) {
    // The three tokens are the two parentheses and the number between them. The number is skipped
    // unread, so no range limit applies to it.
    if (aBuilder.Opt()) aBuilder.Skip(3);
}

// CharLength: ( n ), 1 when not written.
int32_t CharLength(TkrSqlBuilder& aBuilder) {
    // The default makes CHAR the same as CHAR(1), and VARCHAR without a length also gets 1.
    if (!aBuilder.Opt()) return 1;
    aBuilder.Skip();
    const int32_t length = Number(aBuilder);
    aBuilder.Skip();
    return length;
}

// Opt(VARYING): whether it was written.
bool Varying(TkrSqlBuilder& aBuilder) {
    // Must be asked after the base keyword is skipped and before CharLength, since VARYING stands
    // between the keyword and the length.
    if (!aBuilder.Opt()) return false;
    aBuilder.Skip();
    return true;
}

// NumericPrecision: [ ( p [ , s ] ) ], precision 16 and scale 0 when not written.
void NumericPrecision(TkrSqlBuilder& aBuilder, TkrSqlDataType& aType) {
    // The defaults go in first and are then overwritten by what was written: NUMERIC gives 16 and
    // 0, NUMERIC(10) gives 10 and 0, and NUMERIC(10, 2) gives 10 and 2. The scale can only appear
    // inside the parentheses, after a precision.
    aType.Size = 16;
    aType.Decimals = 0;
    if (!aBuilder.Opt()) return;
    aBuilder.Skip();
    aType.Size = Number(aBuilder);
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        aType.Decimals = Number(aBuilder);
    }
    aBuilder.Skip();
}

// Consumes one numeric type and sets its field type, plus size, scale or increment where the type
// has them. Fields that a type does not use keep their initial values.
void NumericType(TkrSqlBuilder& aBuilder, TkrSqlDataType& aType) {
    // The types of the single-keyword alternatives 0 to 9.
    static constexpr TkrFieldType kIntegers[] = {krtByte,  krtByte,  krtWord16, krtWord32, krtInt32,
                                                 krtInt32, krtInt16, krtInt8,   krtInt64,  krtInt64};
    const int32_t kind = aBuilder.Alt();
    // These ten alternatives take no parameters, so a single skip and a table lookup are enough;
    // kind 6 gives krtInt16. The table order must match the grammar, and some neighbours share a
    // type, as 4 and 5 do with krtInt32.
    if (kind >= 0 && kind < 10) {
        aBuilder.Skip();
        aType.FieldType = kIntegers[kind];
        return;
    }
    switch (kind) {
        case 10:  // AUTOINC [ ( start [ , step ] ) ]
            aBuilder.Skip();
            aType.FieldType = krtAutoInc;
            if (aBuilder.Opt()) {
                aBuilder.Skip();
                // UINT32_MAX fits easily in int64_t, so the full unsigned range is kept here.
                // Column definitions later narrow the value and refuse anything above INT32_MAX.
                aType.IncStart =
                    static_cast<int64_t>(TkrSqlBuilder::UnsignedValue(aBuilder.Take(), UINT32_MAX));
                // A step can only follow a start. AUTOINC(5) sets IncStart to 5 and leaves IncStep
                // alone; the closing parenthesis is skipped after both cases.
                if (aBuilder.Opt()) {
                    aBuilder.Skip();
                    aType.IncStep =
                        static_cast<int64_t>(TkrSqlBuilder::UnsignedValue(aBuilder.Take(), UINT32_MAX));
                }
                aBuilder.Skip();
            }
            return;
        case 11:  // FLOAT [ ( n ) ]
            aBuilder.Skip();
            aType.FieldType = krtSingle;
            if (aBuilder.Opt()) {
                aBuilder.Skip();
                // The number in FLOAT(n) is kept in Decimals, and the field type stays krtSingle
                // for every n.
                aType.Decimals = Number(aBuilder);
                aBuilder.Skip();
            }
            return;
        case 12:  // REAL
            aBuilder.Skip();
            aType.FieldType = krtDouble;
            return;
        case 13:  // DOUBLE PRECISION
            aBuilder.Skip(2);
            aType.FieldType = krtDouble;
            return;
        case 14:
            aBuilder.Skip();
            aType.FieldType = krtExtended;
            return;
        case 15:  // MONEY
            aBuilder.Skip();
            aType.FieldType = krtCurrency;
            aType.Size = 16;
            aType.Decimals = 4;
            return;
        case 16:  // NUMERIC, DECIMAL, DEC
            // Which of the three words was written makes no difference, but the choice still has
            // to be read. Without this call the Opt in NumericPrecision would get the answer meant
            // for the keyword.
            aBuilder.Alt();
            aBuilder.Skip();
            NumericPrecision(aBuilder, aType);
            // Picks the type from the precision just read, so it must follow NumericPrecision.
            // NUMERIC(16, 4) still fits krtBCD, while NUMERIC(18, 2) and NUMERIC(10, 6) become
            // krtFmtBCD. BCD and FMTBCD below name their type outright and skip this test.
            aType.FieldType = aType.Size > 16 || aType.Decimals > 4 ? krtFmtBCD : krtBCD;
            return;
        case 17:  // BCD
            aBuilder.Skip();
            NumericPrecision(aBuilder, aType);
            aType.FieldType = krtBCD;
            return;
        case 18:  // FMTBCD
            aBuilder.Skip();
            NumericPrecision(aBuilder, aType);
            aType.FieldType = krtFmtBCD;
            return;
        default:
            krAssertionFailure(u"build_data_type", __LINE__);
    }
}

// For character types Decimals does not hold a scale but marks fixed length: CHAR(20) gives Size
// 20 and Decimals 1, VARCHAR(20) gives Size 20 and Decimals 0.
void SetCharacterType(TkrSqlDataType& aType, TkrFieldType aFieldType, int32_t aSize, bool aFixed) {
    aType.FieldType = aFieldType;
    aType.Size = aSize;
    aType.Decimals = aFixed ? 1 : 0;
}

void CharacterType(TkrSqlBuilder& aBuilder, TkrSqlDataType& aType) {
    switch (aBuilder.Alt()) {
        case 0:  // TEXT
        case 3:  // CLOB
            aBuilder.Skip();
            LargeObjectLength(aBuilder);
            // Large text has no declared limit in the result: the size is 0 even when a length was
            // written, because LargeObjectLength drops it.
            SetCharacterType(aType, krtBlobMemo, 0, false);
            break;
        case 1:  // CHARACTER LARGE OBJECT
        case 2:  // CHAR LARGE OBJECT
            aBuilder.Skip(3);
            LargeObjectLength(aBuilder);
            SetCharacterType(aType, krtBlobMemo, 0, false);
            break;
        case 4:  // SHORTSTRING
            aBuilder.Skip();
            SetCharacterType(aType, krtShortString, CharLength(aBuilder), false);
            break;
        case 5: {  // CHAR [VARYING], CHARACTER [VARYING], VARCHAR
            const bool varchar = aBuilder.Alt() == 2;
            aBuilder.Skip();
            // VARCHAR is varying by itself and has no optional VARYING word, so the short circuit
            // is needed: calling Varying there would read the Opt that belongs to the length. The
            // result is stored first because CharLength must consume its tokens afterwards.
            const bool varying = varchar || Varying(aBuilder);
            SetCharacterType(aType, krtNullString, CharLength(aBuilder), !varying);
            break;
        }
        case 6:  // SINGLECHAR
            aBuilder.Skip();
            SetCharacterType(aType, krtChar, 1, true);
            break;
        case 7:  // NULLSTRING
            aBuilder.Skip();
            SetCharacterType(aType, krtNullString, CharLength(aBuilder), false);
            break;
        default:
            krAssertionFailure(u"build_data_type", __LINE__);
    }
    // Shared by all the character types above, large objects included. It has to be read before
    // returning, since a collate clause may come next and is read by krBuildDataType. National
    // types have no such clause.
    if (aBuilder.Opt()) {  // CharacterSetClause
        if (aBuilder.Alt() == 0) {
            aBuilder.Skip(2);
            aType.CharacterSet = aBuilder.Take();
        } else {
            aBuilder.Skip();
            aType.CodePage = Number(aBuilder);
        }
    }
}

void NationalCharacterType(TkrSqlBuilder& aBuilder, TkrSqlDataType& aType) {
    switch (aBuilder.Alt()) {
        case 0: {  // NCHAR [VARYING], NVARCHAR, NATIONAL CHARACTER|CHAR [VARYING]
            // Form 0 is NCHAR, 1 is NVARCHAR, and 2 is NATIONAL followed by CHARACTER or CHAR. In
            // form 2 the second word is a choice of its own, read and skipped below before VARYING
            // can be asked for.
            const int32_t form = aBuilder.Alt();
            aBuilder.Skip();
            if (form == 2) {
                aBuilder.Alt();
                aBuilder.Skip();
            }
            const bool varying = form == 1 || Varying(aBuilder);
            SetCharacterType(aType, krtWideString, CharLength(aBuilder), !varying);
            break;
        }
        case 1:  // NTEXT
        case 4:  // NCLOB
            aBuilder.Skip();
            LargeObjectLength(aBuilder);
            SetCharacterType(aType, krtBlobWideMemo, 0, false);
            break;
        case 2:  // NATIONAL CHARACTER LARGE OBJECT
            aBuilder.Skip(4);
            LargeObjectLength(aBuilder);
            SetCharacterType(aType, krtBlobWideMemo, 0, false);
            break;
        case 3:  // NCHAR LARGE OBJECT
            aBuilder.Skip(3);
            LargeObjectLength(aBuilder);
            SetCharacterType(aType, krtBlobWideMemo, 0, false);
            break;
        case 5:  // NSINGLECHAR
            aBuilder.Skip();
            SetCharacterType(aType, krtWideChar, 1, true);
            break;
        default:
            krAssertionFailure(u"build_data_type", __LINE__);
    }
}

// Only BYTEARRAY keeps a size, and its length is mandatory, so it is read without an Opt; the two
// tokens skipped there are the keyword and the opening parenthesis.
void BinaryType(TkrSqlBuilder& aBuilder, TkrSqlDataType& aType) {
    switch (aBuilder.Alt()) {
        case 0:  // BLOB
            aBuilder.Skip();
            LargeObjectLength(aBuilder);
            aType.FieldType = krtBlob;
            break;
        case 1:  // BINARY LARGE OBJECT
            aBuilder.Skip(3);
            LargeObjectLength(aBuilder);
            aType.FieldType = krtBlob;
            break;
        case 2:  // IMAGE
            aBuilder.Skip();
            LargeObjectLength(aBuilder);
            aType.FieldType = krtBlobGraphic;
            break;
        case 3:  // BYTEARRAY ( n )
            aBuilder.Skip(2);
            aType.FieldType = krtByteArray;
            aType.Size = Number(aBuilder);
            aBuilder.Skip();
            break;
        default:
            krAssertionFailure(u"build_data_type", __LINE__);
    }
}

}  // namespace

// Stores either a collation name token or a locale number in aType, then the compare options.
// aFlagsParent becomes the parent of the flags object, if one is made.
void krBuildCollateClause(TkrSqlBuilder& aBuilder, TkrSqlNode* aFlagsParent, TkrSqlDataType& aType) {
    if (aBuilder.Alt() == 0) {
        aBuilder.Skip();
        aType.CollationName = aBuilder.Take();
    } else {
        aBuilder.Skip();
        aType.Locale = Number(aBuilder);
    }
    // CompareOptions: IGNORE (KANA TYPE | NONSPACE | SYMBOLS | WIDTH) ..., then USE STRING SORT.
    auto flags = [&]() -> TkrSqlCompareFlags& {
        // Creates the flags on the first option only, so CompareFlags stays null for a clause
        // without options. Callers that want an object in that case must add it, as the column
        // definition builder does.
        if (!aType.CompareFlags) aType.CompareFlags = std::make_unique<TkrSqlCompareFlags>(aFlagsParent);
        return *aType.CompareFlags;
    };
    while (aBuilder.RepNext()) {
        aBuilder.Skip();
        switch (aBuilder.Alt()) {
            case 0:
                aBuilder.Skip(2);
                flags().FIgnoreKanaType = true;
                break;
            case 1:
                aBuilder.Skip();
                flags().FIgnoreNonSpace = true;
                break;
            case 2:
                aBuilder.Skip();
                flags().FIgnoreSymbols = true;
                break;
            default:
                aBuilder.Skip();
                flags().FIgnoreWidth = true;
                break;
        }
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip(3);
        flags().FUseStringSort = true;
    }
}

// Entry point for a data type wherever it is written. Alt picks the family and one helper consumes
// its words; the result is returned by value, together with ownership of any compare flags.
TkrSqlDataType krBuildDataType(TkrSqlBuilder& aBuilder, TkrSqlNode* aFlagsParent) {
    TkrSqlDataType type;
    switch (aBuilder.Alt()) {
        case 0:
            NumericType(aBuilder, type);
            break;
        case 1:  // StringType: a character or national character type, then [CollateClause]
            if (aBuilder.Alt() == 0)
                CharacterType(aBuilder, type);
            else
                NationalCharacterType(aBuilder, type);
            // A collate clause is possible only after string types, so its Opt is read only in
            // this case.
            if (aBuilder.Opt()) krBuildCollateClause(aBuilder, aFlagsParent, type);
            break;
        case 2: {  // DATE, TIME, DATETIME | TIMESTAMP
            const int32_t kind = aBuilder.Alt();
            // DATETIME and TIMESTAMP are a further choice within kind 2. The result is the same
            // krtDateTime, but the choice must be read to keep later reads in step.
            if (kind == 2) aBuilder.Alt();
            aBuilder.Skip();
            type.FieldType = kind == 0 ? krtDate : kind == 1 ? krtTime : krtDateTime;
            break;
        }
        case 3:  // BOOL, BOOLEAN
            aBuilder.Alt();
            aBuilder.Skip();
            type.FieldType = krtBoolean;
            break;
        case 4:
            BinaryType(aBuilder, type);
            break;
        case 5:  // RECREV, GUID
            // Alt looks at the choice without consuming the word, so the skip that follows serves
            // both RECREV and GUID.
            type.FieldType = aBuilder.Alt() == 0 ? krtRecRev : krtGuid;
            aBuilder.Skip();
            break;
        default:
            krAssertionFailure(u"build_data_type", __LINE__);
    }
    return type;
}

}  // namespace kr
