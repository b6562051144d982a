/*
 * Runs the table proxy and its field proxies against tables the tests create, and compares what
 * comes back with literal rows, exact messages or the result of the plain value conversion. Most
 * tests create a table through the fixture, open a proxy on it, put rows or raw bytes in, and read
 * them back by position, index or iteration. Others cover a proxy's life: destroy notifications,
 * reuse for another owner, and a cursor that is freed elsewhere. Index 0 is the sequential access
 * index, so generated keys start at 1. The cancel flag and the ANSI code page outlive a proxy, so
 * the tests that change them set them back.
 */
#include "engine/sql/proxy/sql_table_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/sql/proxy/sql_field_proxy_read.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/storage/deadline.h"
#include "platform/codepage.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// Adds nothing to the fixture but the suite's name. Googletest builds a new fixture object for
// each test, and the tests count on a clean start when they create a table named t again and
// again.
class SqlTableProxyTest : public ProxyFixture {};

// Pins the generated names, which other code looks up by text: a number per kind of key, the index
// order and the size given to a string column without one.
TEST_F(SqlTableProxyTest, CreateTableNamesItsKeysAndSizesStrings) {
    // a INT primary key, b NVARCHAR without size, unique.
    Create(u"t", {{u"a", krtInt32}, {u"b", krtWideString}}, {2, 1, 0, 0, 0, -1, 2, 0, 1, 1, 0, -1});
    auto table = Open(u"t");
    ASSERT_NE(table, nullptr);
    // The column was created as b and is found as B, so field lookup ignores case; 255 is the size
    // filled in for the missing one.
    EXPECT_EQ(table->FieldByName(u"B")->GetSize(), 255);
    ASSERT_EQ(table->IndexCount(), 3);
    EXPECT_EQ(table->IndexName(0), u"Sequential Access Index");
    EXPECT_EQ(table->IndexName(1), u"$SQL$PRIMARYKEY$INDEX#0");
    EXPECT_EQ(table->IndexName(2), u"$SQL$UNIQUE$INDEX#0");
    EXPECT_EQ(table->DefaultIndex(), u"$SQL$PRIMARYKEY$INDEX#0");
    EXPECT_TRUE(table->HasDefaultIndex());
    const TkrMainIndicesDescriptor& indices = *table->Cursor()->acGetTableDescriptor()->IndicesDescriptor();
    // Starts at 1 to pass over the sequential access index, which is not a generated key. No
    // constraint names were given, so each constraint is named after its index.
    for (int32_t i = 1; i < 3; ++i) {
        EXPECT_EQ(indices.IndexDescriptor(i).Desc(), u"SQL generated key");
        EXPECT_EQ(indices.IndexDescriptor(i).Dups(), idNull);
        EXPECT_EQ(indices.IndexDescriptor(i).ConstraintName(), indices.IndexDescriptor(i).Name());
    }
    // The table has three indices, 0 to 2, so 3 is the first number past the end; it yields a
    // marker text and not an exception.
    EXPECT_EQ(table->IndexName(3), u"$$$UnKnOwN$$$");
    // Number 0 is taken by the existing unique index, so the next free name ends in 1.
    EXPECT_EQ(table->UniqueKeyName(u"$SQL$UNIQUE$INDEX#"), u"$SQL$UNIQUE$INDEX#1");
    // The name is asked for in lower case and comes back in its stored spelling.
    EXPECT_EQ(table->IndexNameByProperty(u"$sql$unique$index#0", false), u"$SQL$UNIQUE$INDEX#0");
    EXPECT_EQ(RaisedMessage([&] { table->IndexNameByProperty(u"nope", false); }),
              u"No such constraint found:\"nope\"");
}

TEST_F(SqlTableProxyTest, CreateTableRefusals) {
    Create(u"#t", {{u"a", krtInt32}});
    // The temporary table was created as #t and is found as #T, so its name is matched without
    // regard to case.
    EXPECT_TRUE(Proxy->TableExists(u"#T", u""));
    EXPECT_EQ(RaisedMessage([&] {
                  Create(u"#t", {{u"a", krtInt32}});
              }),
              u"Temporary table \"#t\" already exists");
    EXPECT_EQ(RaisedMessage([&] {
                  Create(u"#META", {{u"a", krtInt32}});
              }),
              u"\"#META\" is a reserved table name");
    // The key is put on a BLOB column, which cannot be ordered; the message names the column.
    EXPECT_EQ(RaisedMessage([&] {
                  Create(u"t", {{u"a", krtBlob}}, {1, 0, 0, 0, 0, -1});
              }),
              u"Columns of large object type are not allowed in contexts where ordering is required: a.");
    EXPECT_FALSE(Proxy->TableExists(u"t", u"")) << "a refused definition builds nothing";
    EXPECT_EQ(RaisedCode([&] { Create(u"", {{u"a", krtInt32}}); }), DBIERR_INVALIDTABLENAME);
    Create(u"t", {{u"a", krtInt32}});
    // Only the fact of an error is checked here, not which code the engine gives.
    EXPECT_NE(RaisedCode([&] {
                  Create(u"t", {{u"a", krtInt32}});
              }),
              0u)
        << "a stored table is never overwritten";

    // The default is set on the definition itself, and CreateTable is called without the fixture's
    // helper. The text abc cannot become an INT, and the mismatch is reported when the table is
    // created, not at the first insert that would use the default.
    auto defs = Defs({{u"n", krtInt32}});
    defs->GetField(0).fdDefaultType = dtLiteral;
    defs->GetField(0).fdDefaultValue = os::Variant(u"abc");
    TkrSqlTableCreateOptions options;
    EXPECT_EQ(RaisedMessage([&] { Proxy->CreateTable(nullptr, u"d", *defs, {}, options, {}, {}, {}); }),
              u"Type mismatch in DEFAULT expression for field \"n\"");
}

// The first check has no name and receives a generated one, while the second keeps its own; both
// come back in the order they were given.
TEST_F(SqlTableProxyTest, ChecksTravelAsNameAndCondition) {
    Create(u"c", {{u"x", krtInt32}}, {}, {{u"", u"x>0"}, {u"Positive", u"x<9"}});
    auto table = Open(u"c");
    auto& validations =
        static_cast<TkrFieldsValidationsDescriptor&>(*table->FieldsDescriptor().Validations());
    ASSERT_EQ(validations.ValidationCount(), 2);
    // The cast holds because the table was created with CHECK constraints and no other validation,
    // as the count above confirms.
    auto& first = static_cast<const TkrSqlCheckValidationDescriptor&>(validations.ValidationDescriptor(0));
    EXPECT_EQ(first.Name(), u"$SQL$DEFAULTCHECK0");
    EXPECT_EQ(first.Constraint(), u"x>0");
    EXPECT_EQ(first.ErrorMessage(), u"CHECK CONSTRAINT \"x>0\" failed");
    EXPECT_EQ(validations.ValidationDescriptor(1).Name(), u"Positive");
}

// Opening by another spelling must still report the stored name, since the proxy's name turns up
// in messages and in the references of other tables.
TEST_F(SqlTableProxyTest, TableByNameKeepsTheStoredSpellingAndStartsAllNull) {
    Create(u"Orders", {{u"a", krtInt32}, {u"b", krtNullString, 10}, {u"n", krtAutoInc}});
    auto table = Open(u"orders");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->Name(), u"Orders");
    // No record has been read yet, so the proxy's buffer must already hold a row of NULLs and not
    // leftover bytes.
    for (int32_t i = 0; i < table->FieldCount(); ++i) EXPECT_TRUE(table->FieldC(i)->GetValue().IsNull());
    // An auto-increment column presents itself as a plain krtWord32 to code that handles values;
    // its real type is available separately.
    TkrSqlFieldProxy* autoInc = table->FieldByName(u"N");
    EXPECT_EQ(autoInc->GetType(), krtWord32);
    EXPECT_EQ(autoInc->GetRealType(), krtAutoInc);
    // An unknown name gives null and is left to the caller, while an index out of range raises.
    // With three columns, -1 and 3 are the nearest values outside the range.
    EXPECT_EQ(table->FieldByName(u"nosuch"), nullptr);
    EXPECT_EQ(RaisedMessage([&] { table->FieldC(-1); }), u"Field Index out of range (-1)");
    EXPECT_EQ(RaisedMessage([&] { table->FieldC(3); }), u"Field Index out of range (3)");
    // The sixth argument decides what a missing table does: false gives null, true raises the
    // engine's error.
    EXPECT_EQ(Proxy->TableByName(nullptr, u"", u"missing", u"", somReadOnly, false, u""), nullptr);
    EXPECT_NE(RaisedCode([&] { Proxy->TableByName(nullptr, u"", u"missing", u"", somReadOnly, true, u""); }),
              0u);
}

TEST_F(SqlTableProxyTest, PositioningAndRecordIdentifiers) {
    Create(u"t", {{u"a", krtInt32}}, {1, 0, 0, 0, 0, -1});
    auto table = Open(u"t");
    // The values go in unsorted, so insertion order (3, 1, 2) and key order (1, 2, 3) can be told
    // apart in the reads that follow.
    for (int v : {3, 1, 2}) Insert(*table, {os::Variant(v)});
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"3", "1", "2"}))
        << "the sequential index keeps the order";
    // A plain index is no default index, so the proxy stays on sequential order until SetIndex is
    // called.
    EXPECT_FALSE(table->HasDefaultIndex());
    EXPECT_EQ(table->CurrentIndexName(), u"$$$UnKnOwN$$$");
    table->SetIndex(u"$SQL$INDEX#0");
    EXPECT_EQ(table->GetCurrentIndexIndex(), 1);
    // The first 61 characters run up to and include "Reason: "; what comes after is the engine's
    // own text and is left open.
    EXPECT_EQ(RaisedMessage([&] { table->SetIndex(u"nosuch"); }).substr(0, 61),
              u"Unable to set active index to \"nosuch\" on table \"t\". Reason: ");
    // The refused name must not disturb the active index; the sorted read below confirms it is
    // still in use.
    EXPECT_EQ(table->CurrentIndexName(), u"$SQL$INDEX#0");
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"1", "2", "3"}));
    // Rows has read to the end, so there is no next row, the proxy reports no record, and the
    // record identifier is 0.
    EXPECT_FALSE(table->Next());
    EXPECT_TRUE(table->NoRecord());
    EXPECT_EQ(table->GetCurrentRecordID(), 0);
    ASSERT_TRUE(table->Last());
    EXPECT_EQ(Row(*table), "3");
    const int64_t id = table->GetCurrentRecordID();
    EXPECT_NE(id, 0);
    ASSERT_TRUE(table->First());
    // The cursor stands on row 1 when the identifier of row 3 is used, so reading 3 afterwards
    // shows that the call moved to it. The return value is an error code, with 0 for success.
    EXPECT_EQ(table->GetRecordByIDDirect(id), 0u);
    EXPECT_EQ(Row(*table), "3");
    EXPECT_EQ(table->GetRecordCount(), 3u);
}

// A count the engine cannot finish raises its code: an answer of 0 would pass for an empty table.
TEST_F(SqlTableProxyTest, RecordCountRaisesTheEngineError) {
    Create(u"t", {{u"a", krtInt32}}, {1, 0, 0, 0, 0, -1});
    auto table = Open(u"t");
    table->SetIndex(u"$SQL$INDEX#0");
    // Enough keys for several leaves: the walk that counts a range checks for cancellation between them.
    for (int v = 1; v <= 3000; ++v) Insert(*table, {os::Variant(v)});
    // Both ends belong to the range, so 2 to 2999 is 2998 rows, the count expected at the end of
    // the test.
    table->SetRange({os::Variant(2)}, {os::Variant(2999)}, 1, 1, true, true, 0);
    // The inserts above go to the cursor directly and set no deadline of their own: on a slow build the
    // one left by the table's open may have passed. The counts run without a limit, as under a request
    // that sets none, so that only the cancellation can stop them.
    krSetThreadDeadline(0, true);
    // The flag belongs to the thread and would cancel later work too. RaisedCode catches the
    // exception, so the line that clears the flag is reached even though the count fails.
    std::atomic<bool>& cancel = *krThreadCancelFlag();
    cancel = true;
    const uint32_t code = RaisedCode([&] { table->GetRecordCount(); });
    cancel = false;
    EXPECT_EQ(code, 15461u);
    // The same count now succeeds, which shows that the cancelled one left the range and the
    // cursor usable.
    EXPECT_EQ(table->GetRecordCount(), 2998u);
}

// Iterate takes two flags at the end: the first walks backwards, the second copies each row into
// the proxy's own buffer. Each of the four combinations is tried once.
TEST_F(SqlTableProxyTest, IterateWithoutCopyLeavesTheOwnBufferAlone) {
    Create(u"t", {{u"a", krtInt32}}, {1, 0, 0, 0, 0, -1});
    auto table = Open(u"t");
    table->SetIndex(u"$SQL$INDEX#0");
    for (int v : {1, 2, 3}) Insert(*table, {os::Variant(v)});
    // A value that no row holds: if it is still there after the walk, the own buffer was not
    // written.
    table->FieldC(0)->SetValue(os::Variant(42));
    std::vector<int> seen;
    table->Iterate(
        [&](void*) {
            seen.push_back(table->FieldC(0)->GetValue().AsInt32());
            // Returning false stops the walk. After row 1 one value has been seen and it goes on;
            // after row 2 there are two and it ends, so row 3 is not visited.
            return seen.size() < 2;
        },
        nullptr, false, false);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    // After a walk in place the proxy has no current record, and its fields read the own buffer
    // again, where 42 still stands.
    EXPECT_TRUE(table->NoRecord());
    EXPECT_EQ(table->FieldC(0)->GetValue().AsInt32(), 42);
    seen.clear();
    table->Iterate(
        [&](void*) {
            seen.push_back(table->FieldC(0)->GetValue().AsInt32());
            return true;
        },
        nullptr, true, true);
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
    // The walk went backwards, so the last row copied is the one with key 1.
    EXPECT_EQ(table->FieldC(0)->GetValue().AsInt32(), 1) << "a copying iteration leaves the last row";
    seen.clear();
    table->Iterate(
        [&](void*) {
            seen.push_back(table->FieldC(0)->GetValue().AsInt32());
            return true;
        },
        nullptr, true, false);
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
    seen.clear();
    table->Iterate(
        [&](void*) {
            seen.push_back(table->FieldC(0)->GetValue().AsInt32());
            return true;
        },
        nullptr, false, true);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"1", "2", "3"}))
        << "the rows read in place are unchanged";
}

// The null flags of eleven fields take two bytes after the record: each row nulls another set, and every
// read (the row's value, IsNull, the value written into a variant) sees each field's own flag, in place
// and on a walk.
TEST_F(SqlTableProxyTest, EveryReadSeesItsFieldsOwnNullFlag) {
    // Field 0 is the key and is never NULL. Fields 1 to 10 are named a to j and alternate between
    // INT and text, because the character code of a is odd and that of b is even.
    std::vector<Column> columns{{u"k", krtInt32}};
    for (char16_t c = u'a'; c < u'a' + 10; ++c)
        columns.push_back({std::u16string(1, c), c % 2 == 0 ? krtNullString : krtInt32, 8});
    Create(u"t", columns, {1, 0, 0, 0, 0, -1});
    auto table = Open(u"t");
    table->SetIndex(u"$SQL$INDEX#0");
    // Row k nulls field i (1 to 10) when bit i of its mask is set.
    const std::vector<uint32_t> masks{0x000, 0x7FE, 0x002, 0x400, 0x100, 0x200, 0x2AA, 0x554};
    // Mask 0x000 nulls nothing and 0x7FE nulls all ten fields. 0x002 and 0x400 null just the first
    // and the last, 0x100 and 0x200 fields 8 and 9. 0x2AA nulls the odd fields and 0x554 the even
    // ones, so neighbouring flags differ.
    for (size_t k = 0; k < masks.size(); ++k) {
        std::vector<os::Variant> values{os::Variant(static_cast<int32_t>(k))};
        for (int32_t i = 1; i <= 10; ++i)
            values.push_back((masks[k] >> i) & 1 ? os::Variant::Null() : os::Variant(i * 10));
        Insert(*table, values);
    }
    // Finds the expected mask through the key in the current row, so it works for any order of
    // rows. The ASSERT leaves only this lambda, which is why the callers also count rows.
    const auto check = [&](const char* aHow) {
        const auto k = static_cast<size_t>(table->FieldC(0)->GetValue().AsInt32());
        ASSERT_LT(k, masks.size());
        for (int32_t i = 1; i <= 10; ++i) {
            const bool null = (masks[k] >> i) & 1;
            TkrSqlFieldProxy* field = table->FieldC(i);
            // The variant starts with a number, so a NULL that fails to overwrite it is noticed.
            os::Variant into(7);
            field->GetValueInto(into);
            EXPECT_EQ(field->IsNull(), null) << aHow << " row " << k << " field " << i;
            EXPECT_EQ(field->GetValue().IsNull(), null) << aHow << " row " << k << " field " << i;
            EXPECT_EQ(into.IsNull(), null) << aHow << " row " << k << " field " << i;
            if (!null) {
                EXPECT_EQ(field->GetValue().AsInt32(), i * 10) << aHow << " row " << k;
            }
        }
    };
    size_t rows = 0;
    for (bool more = table->First(); more; more = table->Next(), ++rows) check("Next");
    // Without this count, a walk that visited no row would pass.
    EXPECT_EQ(rows, masks.size());
    rows = 0;
    table->Iterate(
        [&](void*) {
            check("Iterate");
            ++rows;
            return true;
        },
        nullptr, false, false);
    EXPECT_EQ(rows, masks.size());
    // Copied field by field through the stored bytes into a record whose fields held NULL or another
    // value, each field takes its own NULL flag and bytes, and reads and ReadInto see them.
    Create(u"u", columns);
    auto copy = Open(u"u");
    for (bool more = table->First(); more; more = table->Next()) {
        copy->Insert();
        for (int32_t i = 0; i < table->FieldCount(); ++i) {
            // Each field is dirtied first: fields 0, 3, 6 and 9 with NULL, the others with 98.
            // SetStoredBytes then has to correct the NULL flag in both directions as well as the
            // bytes.
            copy->FieldNC(i)->SetValue(i % 3 == 0 ? os::Variant::Null() : os::Variant(98));
            copy->FieldNC(i)->SetStoredBytes(table->FieldC(i)->StoredBytes());
        }
        EXPECT_EQ(copy->Post(), 0u);
    }
    // The check lambda holds table by reference, so after the swap it reads the copied rows
    // without being changed.
    table.swap(copy);
    rows = 0;
    for (bool more = table->First(); more; more = table->Next(), ++rows) {
        check("copied");
        for (int32_t i = 1; i <= 10; ++i) {
            os::Variant into(u"text");
            table->FieldC(i)->ReadInto(into, nullptr);
            EXPECT_EQ(into, table->FieldC(i)->GetValue()) << "copied field " << i;
        }
    }
    EXPECT_EQ(rows, masks.size());
}

// The fixed-size numbers are read straight from their stored bytes: each field, at the edges of its range,
// gives what the value conversion gives for the same bytes (kind and value), whether read fresh or into a
// variant that held a text, an array or another number.
TEST_F(SqlTableProxyTest, NumberReadsGiveTheConversionsValue) {
    // Pairs a field type with bytes as they lie in the record. The number of bytes has to match
    // the width of the type, because exactly that many are copied into the field.
    struct Case {
        TkrFieldType Type;
        std::vector<uint8_t> Stored;
    };
    const std::vector<Case> cases{
        {krtBoolean, {2}},
        {krtByte, {0xFF}},
        {krtInt8, {0x80}},
        {krtWord16, {0xFF, 0xFF}},
        {krtInt16, {0x00, 0x80}},
        {krtInt32, {0x00, 0x00, 0x00, 0x80}},
        {krtWord32, {0xFF, 0xFF, 0xFF, 0x7F}},
        {krtWord32, {0x00, 0x00, 0x00, 0x80}},
        {krtAutoInc, {0xFE, 0xFF, 0xFF, 0xFF}},
        {krtInt64, {0x01, 0, 0, 0, 0, 0, 0, 0x80}},
        {krtDouble, {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
        {krtCurrency, {0xF0, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {krtBCD, {0x10, 0x27, 0, 0, 0, 0, 0, 0}},
    };
    std::vector<Column> columns;
    // Each case gets a column of its own, f0, f1 and so on, so the trace names the case that
    // failed.
    for (size_t i = 0; i < cases.size(); ++i)
        columns.push_back({u"f" + os::IntToStr(static_cast<int32_t>(i)), cases[i].Type});
    Create(u"t", columns);
    auto table = Open(u"t");
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto index = static_cast<int32_t>(i);
        TkrSqlFieldProxy* field = table->FieldC(index);
        SCOPED_TRACE(os::Utf16ToUtf8(field->Name()));
        // The bytes go straight into the record so that no write conversion takes part. The flag
        // has to be cleared by hand afterwards, because a new proxy's row is all NULL and the
        // field would read as NULL whatever its bytes.
        std::memcpy(field->GetFieldBuffer(), cases[i].Stored.data(), cases[i].Stored.size());
        table->FieldsDescriptor().SetRecordFieldNull(index, table->RecordBuffer(), false);
        // The expected value uses GetType, not the type in the table of cases, so the
        // auto-increment column is converted as krtWord32, the type its proxy presents.
        const os::Variant expected = VariantFromNative(field->GetType(), 0, 0, 0, cases[i].Stored.data(),
                                                       static_cast<int32_t>(cases[i].Stored.size()));
        const os::Variant fresh = field->GetValue();
        // The kind is checked apart from the value, as an equal value in a variant of another kind
        // would also be a difference.
        EXPECT_EQ(fresh.Type(), expected.Type());
        EXPECT_EQ(os::Variant::Compare(fresh, expected), 0);
        for (os::Variant into :
             {os::Variant(std::u16string(40, u'z')), os::Variant::ArrayOf({os::Variant(1)}), os::Variant(2.5),
              os::Variant::Null()}) {
            field->GetValueInto(into);
            EXPECT_EQ(into.Type(), expected.Type());
            EXPECT_EQ(os::Variant::Compare(into, expected), 0);
        }
    }
}

// A number written to a number field lands as the bytes the value conversion writes, whether it is
// stored as it is (an integer into an integer or double field, a double into a double field) or
// converted (a wider integer, a double into an integer), and the field stops being NULL; a value out of
// the field's range is still refused with the field's name, leaving the field as it was.
TEST_F(SqlTableProxyTest, NumberWritesStoreTheConversionsBytes) {
    struct Case {
        int32_t Field;
        os::Variant Value;
    };
    Create(u"t", {{u"i", krtInt32}, {u"l", krtInt64}, {u"d", krtDouble}});
    auto table = Open(u"t");
    // The values cover the direct routes and the converting ones. The number 2^53 + 1 has no exact
    // double, so the field and the conversion must round it the same way.
    const std::vector<Case> cases{
        {0, os::Variant(-5)},
        {0, os::Variant::FromInt64(7)},
        {0, os::Variant(2.5)},
        {0, os::Variant(true)},
        {1, os::Variant(-1)},
        {1, os::Variant::FromInt64(INT64_MIN)},
        {1, os::Variant(-2.7)},
        {1, os::Variant::FromInt16(-3)},
        {2, os::Variant(-0.5)},
        {2, os::Variant(3)},
        {2, os::Variant::FromInt64((int64_t{1} << 53) + 1)},
        {2, os::Variant::FromCurrency(os::Currency{12345})},
    };
    for (const Case& c : cases) {
        TkrSqlFieldProxy* field = table->FieldC(c.Field);
        SCOPED_TRACE(os::Utf16ToUtf8(field->Name() + u" <- " + c.Value.AsString()));
        // The field is made NULL first, so that the later check proves SetValue cleared the flag.
        field->SetFieldToNull();
        // Field and expected buffer start with the same pattern, so a byte that one side writes
        // and the other leaves shows up in the comparison.
        std::memset(field->GetFieldBuffer(), 0xAB, static_cast<size_t>(field->GetPhysicalSize()));
        std::vector<uint8_t> expected(static_cast<size_t>(field->GetPhysicalSize()), 0xAB);
        VariantToNative(field->GetType(), 0, 0, 0, c.Value, expected.data(),
                        static_cast<int32_t>(expected.size()));
        // SetValue returns true when it stored a value; at the end of the test it returns false
        // for NULL.
        EXPECT_TRUE(field->SetValue(c.Value));
        EXPECT_FALSE(field->IsNull());
        EXPECT_EQ(std::vector<uint8_t>(field->GetFieldBuffer(), field->GetFieldBuffer() + expected.size()),
                  expected);
    }
    TkrSqlFieldProxy* narrow = table->FieldC(0);
    // The 9 is there to be kept: 2^40 does not fit into 32 bits, and the refused write must leave
    // the old value in place.
    narrow->SetValue(os::Variant(9));
    const std::u16string message =
        RaisedMessage([&] { narrow->SetValue(os::Variant::FromInt64(int64_t{1} << 40)); });
    EXPECT_TRUE(message.ends_with(u" [Field: i]")) << os::Utf16ToUtf8(message);
    EXPECT_EQ(narrow->GetValue().AsInt32(), 9);
    EXPECT_FALSE(narrow->SetValue(os::Variant::Null()));
    EXPECT_TRUE(narrow->IsNull());
}

// Texts of a single-byte code page are decoded straight from the record too: a ShortString, a
// NullString and a fixed-length text (padded) read as the value conversion reads their bytes, before and
// after the process's ANSI code page changed, fresh and into a variant holding a longer text or a number.
TEST_F(SqlTableProxyTest, TextReadsGiveTheConversionsValue) {
    Create(u"t", {{u"s", krtShortString, 12}, {u"n", krtNullString, 12}, {u"f", krtShortString, 8, 8}});
    auto table = Open(u"t");
    // 0x80 is the euro sign in 1252 and another letter in 1251.
    const std::string text = "a\x80z";
    for (int32_t i = 0; i < 3; ++i) {
        TkrSqlFieldProxy* field = table->FieldC(i);
        uint8_t* buffer = field->GetFieldBuffer();
        // Clearing the whole buffer gives the NullString its terminating zero and makes the rest
        // of the field predictable.
        std::memset(buffer, 0, static_cast<size_t>(field->FieldBufferLength()));
        // A ShortString keeps its length in the first byte and the text after it, while a
        // NullString begins with the text. The three bytes fit either column size.
        if (field->GetType() == krtShortString) {
            buffer[0] = static_cast<uint8_t>(text.size());
            std::memcpy(buffer + 1, text.data(), text.size());
        } else {
            std::memcpy(buffer, text.data(), text.size());
        }
        table->FieldsDescriptor().SetRecordFieldNull(i, table->RecordBuffer(), false);
    }
    // The fixed-length column must report a value here, as it is handed to the conversion below
    // and the padding depends on it.
    EXPECT_GT(table->FieldC(2)->GetDecimals(), 0);
    // Remembered because the code page belongs to the whole process; the last line of the test
    // puts it back.
    const uint32_t ansi = os::AnsiCodePage();
    // Goes to 1251 and back to 1252, so a decoding kept from an earlier code page would give a
    // wrong letter in the second or third turn.
    for (const uint32_t codePage : {1252u, 1251u, 1252u}) {
        os::SetAnsiCodePage(codePage);
        for (int32_t i = 0; i < 3; ++i) {
            TkrSqlFieldProxy* field = table->FieldC(i);
            SCOPED_TRACE(os::Utf16ToUtf8(field->Name()) + " in " + std::to_string(codePage));
            const os::Variant expected =
                VariantFromNative(field->GetType(), field->GetCodepage(), field->GetSize(),
                                  field->GetDecimals(), field->GetFieldBuffer(), field->FieldBufferLength());
            const os::Variant fresh = field->GetValue();
            EXPECT_EQ(fresh.Type(), expected.Type());
            EXPECT_EQ(fresh.StringRef(), expected.StringRef());
            // One variant already holds a longer text, so leftover characters would show; the
            // other holds a number and has to change its kind.
            for (os::Variant into : {os::Variant(std::u16string(40, u'z')), os::Variant(5)}) {
                field->GetValueInto(into);
                EXPECT_EQ(into.Type(), expected.Type());
                EXPECT_EQ(into.StringRef(), expected.StringRef());
            }
        }
    }
    // The loop ended with 1252, so byte 0x80 is expected as the euro sign.
    EXPECT_EQ(table->FieldC(0)->GetValue().StringRef(), u"a\u20ACz");
    // Three characters and five blanks make up the fixed length of 8.
    EXPECT_EQ(table->FieldC(2)->GetValue().StringRef(), u"a\u20ACz     ") << "a fixed-length text is padded";
    os::SetAnsiCodePage(ansi);
}

TEST_F(SqlTableProxyTest, DestroyNotificationsRunOnceInOrder) {
    Create(u"t", {{u"a", krtInt32}});
    auto table = Open(u"t");
    std::vector<int> calls;
    TkrSqlTableProxy* sender = nullptr;
    // The addresses of these variables serve as keys for adding and removing notifications; their
    // values are not used.
    int tagA = 0, tagB = 0, tagC = 0;
    table->AddDestroyNotifification(&tagA, [&](TkrSqlTableProxy* aSender) {
        calls.push_back(1);
        sender = aSender;
    });
    table->AddDestroyNotifification(&tagB, [&](TkrSqlTableProxy*) { calls.push_back(2); });
    table->AddDestroyNotifification(&tagC, [&](TkrSqlTableProxy*) { calls.push_back(3); });
    // Removing the middle one shows that the others keep their order and still run.
    table->RemoveDestroyNotifification(&tagB);
    // Kept for comparison only: the object is gone after the reset, so the pointer must not be
    // followed.
    TkrSqlTableProxy* raw = table.get();
    table.reset();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    EXPECT_EQ(sender, raw);
}

// A result table's proxy reset for another owner is in the state of a new proxy on the same cursor: a
// stale alias, owner, index name, record buffer, field value or flag would reach the next statement.
TEST_F(SqlTableProxyTest, AResetResultProxyIsInANewProxysState) {
    // One proxy is used and dirtied and a second of the same definition is left new, so the reset
    // is measured against a real new proxy and not against a list of expected values.
    const auto defs = Defs({{u"a", krtInt32}, {u"s", krtNullString, 10}});
    int oldOwner = 0, newOwner = 0;
    std::unique_ptr<TkrSqlTableProxy> used = Proxy->CreateTemporaryTableWithoutIndex(&oldOwner, *defs);
    const std::unique_ptr<TkrSqlTableProxy> fresh = Proxy->CreateTemporaryTableWithoutIndex(&newOwner, *defs);
    Insert(*used, {os::Variant(7), os::Variant(u"seven")});
    // From here to First, each setter leaves one piece of state that a reset has to undo; a new
    // property of the proxy belongs in this block and in the comparisons below.
    used->SetAlias(u"d");
    used->SetIndex(u"");
    used->SetIsOld(true);
    used->SetIsReadOnly(true);
    used->FieldNC(1)->SetSlaveField(fresh->FieldNC(1));
    used->FieldNC(0)->SetExactReference(true);
    used->FieldNC(0)->SetCalculatedField(true);
    std::vector<uint8_t> other(used->RecordBufferOrg(), used->RecordBufferOrg() + used->RecordLen());
    // Points the proxy at a foreign buffer, so that the reset has to return it to its own.
    used->SetRecordBuffer(other.data());
    ASSERT_TRUE(used->First());
    ASSERT_TRUE(used->ResetForReuse(&newOwner));
    EXPECT_EQ(used->Owner(), &newOwner);
    EXPECT_EQ(used->Alias(), fresh->Alias());
    EXPECT_EQ(used->CurrentIndexName(), fresh->CurrentIndexName());
    EXPECT_EQ(used->IsOld(), fresh->IsOld());
    EXPECT_EQ(used->IsReadOnly(), fresh->IsReadOnly());
    EXPECT_EQ(used->NoRecord(), fresh->NoRecord());
    EXPECT_EQ(used->RecordBuffer(), used->RecordBufferOrg());
    // The comparison goes past the record itself because the NULL flags lie behind it; equal
    // record bytes alone would not prove that the fields are NULL.
    EXPECT_TRUE(std::equal(used->RecordBufferOrg(), used->RecordBufferOrg() + used->RecordLen() + 8,
                           fresh->RecordBufferOrg()))
        << "the own buffer holds a new proxy's all-NULL row";
    for (int32_t i = 0; i < used->FieldCount(); ++i) {
        EXPECT_TRUE(used->FieldNC(i)->IsNull()) << i;
        EXPECT_EQ(used->FieldNC(i)->SlaveField(), nullptr) << i;
        EXPECT_EQ(used->FieldNC(i)->ExactReference(), fresh->FieldNC(i)->ExactReference()) << i;
        EXPECT_EQ(used->FieldNC(i)->CalculatedField(), fresh->FieldNC(i)->CalculatedField()) << i;
    }
    // The rows are the caller's to empty; the proxy still reads them.
    EXPECT_EQ(Rows(*used), (std::vector<std::string>{"7,seven"}));
}

// Each case puts the proxy into one state that outside code depends on. ResetForReuse must then
// return false, and the caller has to give the proxy up instead of reusing it.
TEST_F(SqlTableProxyTest, AResultProxyHoldingItsUsersStateIsNotReset) {
    const auto defs = Defs({{u"a", krtInt32}});
    int owner = 0, tag = 0;
    const struct {
        const char* What;
        std::function<void(TkrSqlTableProxy&)> Hold;
    } cases[] = {
        {"a destroy notification",
         [&](TkrSqlTableProxy& aTable) { aTable.AddDestroyNotifification(&tag, [](TkrSqlTableProxy*) {}); }},
        {"an external index",
         [](TkrSqlTableProxy& aTable) { ASSERT_TRUE(aTable.AddExternalIndex(u"x", {u"a"})); }},
        {"a batch under way", [](TkrSqlTableProxy& aTable) { aTable.BeginBatchPostMode(); }},
        {"a handed-out cursor", [](TkrSqlTableProxy& aTable) { aTable.SetLeaveCursorOpen(true); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.What);
        std::unique_ptr<TkrSqlTableProxy> table = Proxy->CreateTemporaryTableWithoutIndex(&owner, *defs);
        Insert(*table, {os::Variant(1)});
        table->SetAlias(u"d");
        entry.Hold(*table);
        // Asks for another owner than the present one, so a reset that began its work before
        // refusing would show in the owner or the alias.
        EXPECT_FALSE(table->ResetForReuse(nullptr));
        EXPECT_EQ(table->Owner(), &owner) << "nothing changed";
        EXPECT_EQ(table->Alias(), u"d");
        // Takes the state back before the proxy is destroyed, so that no batch or handed-out
        // cursor is left open. Removing the notification is done in each case, including those
        // that added none.
        if (table->InBatchPostMode()) table->EndBatchPostMode(true);
        if (table->LeaveCursorOpen()) {
            table->SetLeaveCursorOpen(false);
        }
        table->RemoveDestroyNotifification(&tag);
    }
}

TEST_F(SqlTableProxyTest, ACursorFreedElsewhereIsNotTouchedAgain) {
    Create(u"t", {{u"a", krtInt32}});
    auto table = Open(u"t");
    // The cursor goes away behind the proxy's back; destroying the proxy afterwards must not free
    // it a second time.
    table->Cursor()->Free();
    EXPECT_NO_THROW(table.reset());
}

// The refusal covers the proxy's own row. Ranges and foreign record buffers stay writable, because
// neither changes the row a reader sees.
TEST_F(SqlTableProxyTest, ReadOnlyProxiesRefuseWritesToTheirOwnRow) {
    Create(u"t", {{u"a", krtInt32}}, {1, 0, 0, 0, 0, -1});
    auto table = Open(u"t", somReadOnly);
    EXPECT_TRUE(table->IsReadOnly());
    EXPECT_EQ(RaisedMessage([&] { table->FieldC(0)->SetValue(os::Variant(1)); }),
              u"The value of column t.a cannot be modified in this context");
    EXPECT_NO_THROW(table->SetRange1(os::Variant(1))) << "a range is built in the record buffer";
    // Leaves room behind the record for the NULL flags, which a write through the field also
    // changes.
    std::vector<uint8_t> other(static_cast<size_t>(table->RecordLen()) + 8);
    table->SetRecordBuffer(other.data());
    EXPECT_NO_THROW(table->FieldC(0)->SetValue(os::Variant(1)));
    // Lets go of the foreign buffer before it dies: other was declared after table and is
    // therefore destroyed first.
    table->SetRecordBuffer(nullptr);
}

TEST_F(SqlTableProxyTest, BlobWritesTruncateAndNullDeletes) {
    Create(u"t", {{u"a", krtInt32}, {u"m", krtBlobMemo}, {u"w", krtBlobWideMemo}, {u"g", krtBlob}});
    auto table = Open(u"t");
    TkrSqlFieldProxy* memo = table->FieldC(1);
    memo->SetValue(os::Variant(u"abcdef"));
    // The field stores a number that names the BLOB. It is kept here to tell whether later writes
    // reuse the same BLOB.
    const int64_t blob = memo->GetBLOBNo();
    ASSERT_NE(blob, 0);
    // A shorter text goes into the same BLOB, which has to be cut to 2 bytes; if it kept its 6,
    // the old tail cdef would still be read.
    memo->SetValue(os::Variant(u"ab"));
    EXPECT_EQ(memo->GetBLOBNo(), blob);
    uint32_t length = 0;
    ASSERT_EQ(table->Cursor()->sbcBlobGetLength(1, blob, length, false), 0u);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(memo->GetValue().AsString(), u"ab");
    table->FieldC(2)->SetValue(os::Variant(u"wide"));
    EXPECT_EQ(table->FieldC(2)->GetValue().AsString(), u"wide");
    table->FieldC(3)->SetValue(os::Variant(std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(table->FieldC(3)->GetValue().AsBytes(), (std::vector<uint8_t>{1, 2, 3}));

    memo->SetValue(os::Variant::Null());
    EXPECT_TRUE(memo->IsNull());
    // Asking for the length by the remembered number now fails, which shows that writing NULL
    // deleted the BLOB and did not merely clear the field.
    EXPECT_NE(table->Cursor()->sbcBlobGetLength(1, blob, length, false), 0u) << "the BLOB is gone";
    // A write the engine refuses raises its code: here the field names the BLOB that is gone.
    memo->SetBLOBNo(blob);
    EXPECT_NE(RaisedCode([&] { memo->SetValue(os::Variant(u"abc")); }), 0u);
    // Clears the stale number, so the field no longer names a BLOB that does not exist.
    memo->SetBLOBNo(0);
    table->FieldC(3)->SetValue(os::Variant(u""));
    EXPECT_TRUE(table->FieldC(3)->IsNull());
}

TEST_F(SqlTableProxyTest, ConversionErrorsNameTheField) {
    Create(u"t", {{u"a", krtInt16}});
    auto table = Open(u"t");
    const std::u16string message = RaisedMessage([&] { table->FieldC(0)->SetValue(os::Variant(u"xyz")); });
    // Only the ending is compared, because the text before it comes from the value conversion.
    EXPECT_TRUE(message.ends_with(u" [Field: a]")) << os::Utf16ToUtf8(message);
}

TEST_F(SqlTableProxyTest, TemporaryTablesAreOpenedAsCopiesAndDeleted) {
    Create(u"#tmp", {{u"a", krtInt32}});
    auto first = Open(u"#TMP");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsTemp());
    // The row is written through the first proxy, and the second, opened afterwards, reads it:
    // both work on the same rows.
    Insert(*first, {os::Variant(7)});
    auto second = Open(u"#tmp");
    EXPECT_EQ(Rows(*second), (std::vector<std::string>{"7"}));
    EXPECT_EQ(Open(u"#other"), nullptr);
    // Both proxies are released before the table is deleted, so no open cursor is left on it.
    first.reset();
    second.reset();
    EXPECT_EQ(Proxy->DeleteTableEx(u"#tmp"), 0u);
    // The second deletion returns an error code and does not raise, which also proves that the
    // first one removed the table.
    EXPECT_EQ(Proxy->DeleteTableEx(u"#tmp"), DBIERR_NOSUCHTABLE);
}

}  // namespace
}  // namespace kr
