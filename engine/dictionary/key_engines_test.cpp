/*
 * Pins the key engines by building keys from fixture records and checking their bytes, their order
 * and the values read back. The usual path is to describe fields and a key, make the engine with
 * CreateFor, fill records, build keys, and then compare keys and records through the same engine,
 * because both must give the same order. The larger tests do this for many records with random or
 * extreme values. The global operator new is replaced for the whole program, with counting off
 * until a test turns it on, so that a compare can be shown to allocate nothing.
 */
#include "engine/dictionary/key_engines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <thread>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/key_engine_test_support.h"
#include "engine/foundation/exception_data.h"
#include "platform/date_time.h"

// Counts the allocations of the calling thread while a test asks for it, so that a test can show that
// comparing built keys takes no memory.
namespace {
// Kept per thread so that work on other threads cannot add to the count. Plain types with constant
// initial values need no allocation on first use, which matters inside operator new.
thread_local bool tCountAllocations = false;
thread_local long tAllocations = 0;
}  // namespace

namespace {
void* CountedAllocate(std::size_t aSize) noexcept {
    if (tCountAllocations) ++tAllocations;
    // malloc(0) may return null, which would look like a failed allocation, so an empty request
    // asks for one byte.
    return std::malloc(aSize == 0 ? 1 : aSize);
}
// The throwing forms of operator new may not return null. The nothrow forms call CountedAllocate
// directly and pass the null on.
void* CountedNew(std::size_t aSize) {
    if (void* p = CountedAllocate(aSize)) return p;
    throw std::bad_alloc();
}
}  // namespace

// These replace the global allocation functions, so they are in force for every test here, not
// just for the one that counts. The forms for over-aligned types are not among them, and such
// allocations are not counted.
void* operator new(std::size_t aSize) { return CountedNew(aSize); }
void* operator new[](std::size_t aSize) { return CountedNew(aSize); }
void* operator new(std::size_t aSize, const std::nothrow_t&) noexcept { return CountedAllocate(aSize); }
void* operator new[](std::size_t aSize, const std::nothrow_t&) noexcept { return CountedAllocate(aSize); }
// The memory comes from malloc, so each form of delete has to give it back with free; the size and
// nothrow arguments change nothing.
void operator delete(void* aP) noexcept { std::free(aP); }
void operator delete[](void* aP) noexcept { std::free(aP); }
void operator delete(void* aP, std::size_t) noexcept { std::free(aP); }
void operator delete[](void* aP, std::size_t) noexcept { std::free(aP); }
void operator delete(void* aP, const std::nothrow_t&) noexcept { std::free(aP); }
void operator delete[](void* aP, const std::nothrow_t&) noexcept { std::free(aP); }

namespace kr {
namespace {

using namespace testing;

TEST(CompKeyEngine, KeyLayoutIsNullBitmapThenFields) {
    KeyFixture f;
    f.AddField(u"A", krtInt32);
    f.AddField(u"B", krtShortString, 20);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    f.AddKeyField(key, u"A");
    f.AddKeyField(key, u"B");
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    // One bitmap byte, four for the Int32, and a length byte plus 20 characters for the
    // ShortString. B therefore starts at 1 + 4 = 5.
    ASSERT_EQ(engine->KeyLength(), 1 + 4 + 21);
    EXPECT_EQ(engine->FieldsOffset(), 1);
    EXPECT_EQ(engine->GetKeyFieldOffset(1), 5);

    uint8_t* cleared = engine->AllocKey();
    EXPECT_EQ(cleared[0], 0xFF);
    EXPECT_TRUE(std::all_of(cleared + 1, cleared + engine->KeyLength(), [](uint8_t b) { return b == 0; }));
    engine->FreeKey(cleared);
    // FreeKey sets the caller's pointer to null, and the BuildKey call further down passes it on
    // in that state.
    EXPECT_EQ(cleared, nullptr);

    // A is null and B is not, so BuildKey turns off bit 1 alone: 0xFF & ~0x02 = 0xFD. A keeps the
    // four zeros of the cleared key, and B follows as its length 2 and its text.
    const Buffer k = KeyFixture::Key(*engine, f.Record({os::Variant::Null(), u"ab"}));
    // Bit 0 (A) null, bit 1 (B) clear; the spare bits of the bitmap byte stay set as in a cleared key.
    const Buffer expected = {0xFD, 0, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0,
                             0,    0, 0, 0, 0, 0, 0,   0,   0, 0, 0, 0, 0};
    EXPECT_EQ(k, expected);
    EXPECT_TRUE(engine->KeyContainsNulls(k.data()));
    // Record and key are both null here. BuildKey refuses the missing record before it writes to
    // the key, so neither pointer is followed.
    EXPECT_EQ(engine->BuildKey(nullptr, cleared, 0, false), DBIERR_INVALIDPARAM);

    // The no-null form has no bitmap.
    TkrCompKeyDescriptor& noNull = f.AddCompKey(&TkrNoNullCompKeyDescriptor::ClassInfo);
    noNull.Add(u"A");
    noNull.Add(u"B");
    const auto noNullEngine = TkrBaseKeyEngine::CreateFor(noNull);
    EXPECT_EQ(&noNullEngine->ClassType(), &TkrNoNullCompKeyEngine::ClassInfo);
    // Without the bitmap byte the length drops from 26 to 25 and A starts at offset 0, its 7
    // stored low byte first.
    ASSERT_EQ(noNullEngine->KeyLength(), 25);
    const Buffer n = KeyFixture::Key(*noNullEngine, f.Record({7, u"ab"}));
    EXPECT_EQ(Buffer(n.begin(), n.begin() + 7), (Buffer{7, 0, 0, 0, 2, 'a', 'b'}));
    // The first key byte is now 7. Read as a bitmap it would mark both fields null, so this shows
    // that value bytes are not taken for null bits.
    EXPECT_FALSE(noNullEngine->KeyContainsNulls(n.data()));
}

TEST(CompKeyEngine, NullsGoWhereTheKeyFieldSaysInEitherDirection) {
    struct Case {
        TkrNullBehaviour Nulls;
        bool Ascend;
        int NullAgainstValue;
    };
    // nbTop and nbBottom hold in both directions, while nbAsAscend lets nulls follow the
    // direction: first when the field ascends, last when it descends.
    const Case cases[] = {
        {nbTop, true, -1},    {nbTop, false, -1},     {nbBottom, true, 1},
        {nbBottom, false, 1}, {nbAsAscend, true, -1}, {nbAsAscend, false, 1},
    };
    for (const Case& c : cases) {
        KeyFixture f;
        f.AddField(u"A", krtInt32);
        f.AddField(u"B", krtInt32);
        TkrCompKeyDescriptor& key = f.AddCompKey();
        f.AddKeyField(key, u"A", c.Ascend, c.Nulls);
        f.AddKeyField(key, u"B");
        const auto engine = TkrBaseKeyEngine::CreateFor(key);
        // B is 5 beside the null and 1 beside the values, so a compare that passed over A would
        // give 1 and fail the rows that expect -1.
        const Buffer nullA = f.Record({os::Variant::Null(), 5});
        // A null field is stored as zeros. The two extremes and 0 show that its place comes from
        // the null bit and not from those zeros.
        for (int value : {-2147483647, 0, 2147483647}) {
            const Buffer withA = f.Record({value, 1});
            const Buffer k1 = KeyFixture::Key(*engine, nullA), k2 = KeyFixture::Key(*engine, withA);
            EXPECT_EQ(engine->CompareKey(k1.data(), k2.data()), c.NullAgainstValue);
            EXPECT_EQ(engine->CompareKey(k2.data(), k1.data()), -c.NullAgainstValue);
            EXPECT_EQ(engine->CompareRecord(nullA.data(), withA.data()), c.NullAgainstValue);
        }
        // Two nulls are equal and the next field decides.
        const Buffer otherNull = f.Record({os::Variant::Null(), 6});
        // B sorts ascending in every case, so 5 against 6 gives -1 whichever way A sorts.
        EXPECT_EQ(engine->CompareRecord(nullA.data(), otherNull.data()), -1);
    }
}

TEST(CompKeyEngine, NullFiltersLeaveRecordsOutUnlessIgnored) {
    KeyFixture f;
    f.AddField(u"A", krtInt32);
    TkrCompKeyDescriptor& noNulls = f.AddCompKey();
    f.AddKeyField(noNulls, u"A", true, nbFilterNull);
    TkrCompKeyDescriptor& onlyNulls = f.AddCompKey();
    // The reverse of the key above: only records with a null in A get a key.
    f.AddKeyField(onlyNulls, u"A", true, nbFilterNonNull);
    const auto withoutNulls = TkrBaseKeyEngine::CreateFor(noNulls);
    const auto withNulls = TkrBaseKeyEngine::CreateFor(onlyNulls);
    const Buffer nullRecord = f.Record({os::Variant::Null()}), valueRecord = f.Record({3});
    // One buffer serves both engines, because each key is one bitmap byte and an Int32.
    Buffer key(withoutNulls->KeyLength());
    // A result of 1 means left out, not failed. With the last argument true the null filter is
    // ignored and the same record gets a key.
    EXPECT_EQ(withoutNulls->BuildKey(nullRecord.data(), key.data(), 0, false), 1u);
    EXPECT_EQ(withoutNulls->BuildKey(nullRecord.data(), key.data(), 0, true), 0u);
    EXPECT_EQ(withoutNulls->BuildKey(valueRecord.data(), key.data(), 0, false), 0u);
    EXPECT_EQ(withNulls->BuildKey(valueRecord.data(), key.data(), 0, false), 1u);
    EXPECT_EQ(withNulls->BuildKey(nullRecord.data(), key.data(), 0, false), 0u);
}

TEST(CompKeyEngine, FieldCountAndPartialLengthSelectWhatIsCompared) {
    KeyFixture f;
    f.AddField(u"A", krtInt32);
    f.AddField(u"B", krtShortString, 10);
    f.AddField(u"C", krtInt32);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    f.AddKeyField(key, u"A");
    f.AddKeyField(key, u"B");
    f.AddKeyField(key, u"C");
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    // r1 differs from r2 in B's first character and from r3 in its second. C runs the other way, 9
    // against 1, so a compare that reached C by mistake would give 1 where 0 is expected.
    const Buffer r1 = f.Record({1, u"xa", 9}), r2 = f.Record({1, u"ya", 1}), r3 = f.Record({1, u"xb", 1});
    const Buffer k1 = KeyFixture::Key(*engine, r1), k2 = KeyFixture::Key(*engine, r2),
                 k3 = KeyFixture::Key(*engine, r3);
    struct Case {
        const Buffer* A;
        const Buffer* B;
        int32_t FieldCount;
        int32_t PartialLen;
        int Expected;
    };
    // In the row with count 5 the partial length cuts the count to 2, so A and B are compared
    // whole and "xa" before "xb" gives -1. In the last row B already decides, before the partial
    // field is reached.
    const Case cases[] = {
        {&r1, &r2, 1, 0, 0},                       // only A
        {&r1, &r2, 1, 1, -1},                      // A, then B's first character
        {&r1, &r3, 1, 1, 0},                       // "xa" and "xb" agree on one character
        {&r1, &r3, 1, 2, -1},                      // but not on two
        {&r1, &r3, 0, 1, 0},                       // no full field: A's first "character"
        {&r1, &r3, 2, 0, -1},                      // A and B
        {&r1, &r3, 5, 1, -1},                      // at most n - 1 full fields before the partial one
        {&r1, &r2, 0, 0, -1},                      // everything
        {&r3, &r1, 2, krPartialLengthOfFirst, 1},  // A, B, and C: the partial field is the last one
    };
    const Buffer* keyOf[] = {&k1, &k2, &k3};
    // Finds the built key of a record by the record's address, so that one table row drives both
    // the key compare and the record compare.
    auto keyFor = [&](const Buffer* aRecord) { return keyOf[aRecord == &r1 ? 0 : (aRecord == &r2 ? 1 : 2)]; };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.FieldCount << " fields, partial " << c.PartialLen);
        EXPECT_EQ(engine->CompareKey(keyFor(c.A)->data(), keyFor(c.B)->data(), c.FieldCount, c.PartialLen),
                  c.Expected);
        EXPECT_EQ(engine->CompareRecord(c.A->data(), 0, c.B->data(), 0, c.FieldCount, c.PartialLen),
                  c.Expected);
    }
}

TEST(CompKeyEngine, KeysReadBackAsValuesAndText) {
    KeyFixture f;
    f.AddField(u"A", krtInt32);
    f.AddField(u"B", krtWideString, 10);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    f.AddKeyField(key, u"A");
    f.AddKeyField(key, u"B");
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    const Buffer k = KeyFixture::Key(*engine, f.Record({os::Variant::Null(), u"ab'c"}));
    // A null appears as the bare word NULL, and the quote inside the text is doubled so that it
    // cannot be taken for the closing one.
    EXPECT_EQ(engine->KeyAsString(k.data()), u"NULL, 'ab''c'");
    const os::Variant all = engine->KeyAsVariant(k.data(), -1);
    ASSERT_TRUE(all.IsArray());
    EXPECT_TRUE(all.ArrayElement(0).IsNull());
    EXPECT_EQ(engine->KeyAsVariant(k.data(), 1).AsString(), u"ab'c");
    // The key has fields 0 and 1, so 2 is the first index past them. The -1 used above is no error
    // but asks for all fields.
    EXPECT_EQ(ErrorCodeOf([&] { engine->KeyAsVariant(k.data(), 2); }), DBIERR_INVALIDDESCNUM);

    const Ref<IkrExceptionDataContainer> data = krCreateExceptionDataContainer(u"Key", nullptr, {});
    engine->KeyAsExceptionData(k.data(), *data);
    ASSERT_EQ(data->GetValueCount(), 2);
    EXPECT_EQ(data->GetValue(1)->GetName(), u"B");

    // A key of one field reads as the plain value.
    TkrCompKeyDescriptor& single = f.AddCompKey();
    f.AddKeyField(single, u"A");
    const auto singleEngine = TkrBaseKeyEngine::CreateFor(single);
    const Buffer s = KeyFixture::Key(*singleEngine, f.Record({42}));
    // Asking for all fields gives an array only from two key fields on; here it gives the number
    // itself.
    EXPECT_EQ(singleEngine->KeyAsVariant(s.data(), -1).AsInt32(), 42);
    EXPECT_EQ(singleEngine->KeyAsString(s.data()), u"42");
}

TEST(CompKeyEngine, FiltersReadKeyFieldsThroughTheFieldsSource) {
    KeyFixture f;
    f.AddField(u"Num", krtInt32);
    f.AddField(u"Name", krtShortString, 20);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    f.AddKeyField(key, u"Num");
    f.AddKeyField(key, u"Name");
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    // Num is left null so that one key covers both answers: a value with a pointer into the key,
    // and a null without one.
    const Buffer k = KeyFixture::Key(*engine, f.Record({os::Variant::Null(), u"abc"}));
    TkrFieldType type;
    int32_t size;
    bool isNull;
    const uint8_t* value;
    uint16_t codePage;
    // The index -1 would fail on its own, but it is ignored when a name is given, and "NAME" finds
    // "Name" because ASCII case does not count.
    ASSERT_TRUE(engine->GetFieldForFilter(-1, u"NAME", k.data(), type, size, isNull, value, codePage));
    EXPECT_EQ(type, krtShortString);
    EXPECT_EQ(size, 3);  // the string's length, the pointer at its first character
    // The pointer leads into k itself. The length is passed along because a text that fills its
    // field has no zero after it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), 3), "abc");
    ASSERT_TRUE(engine->GetFieldForFilter(0, u"", k.data(), type, size, isNull, value, codePage));
    EXPECT_TRUE(isNull);
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(engine->GetFieldForFilter(2, u"", k.data(), type, size, isNull, value, codePage));
    // The valid index 0 does not rescue an unknown name.
    EXPECT_FALSE(engine->GetFieldForFilter(0, u"Missing", k.data(), type, size, isNull, value, codePage));
    // Units count characters and leave out the length byte: 20 here, while the field takes 21
    // bytes in the key.
    EXPECT_EQ(engine->GetFieldDescriptor(1)->GetFieldUnits(), 20);
}

// A record passes when field 0 is not 13.
bool NotThirteen(void*, const uint8_t* aRecord) {
    // Takes the first four bytes of the record, so it suits only records whose first field is an
    // Int32. memcpy makes no demand on the record's alignment.
    int32_t value;
    std::memcpy(&value, aRecord, 4);
    return value != 13;
}

TEST(CompKeyEngine, TheIndexFilterKeepsRecordsOutButNotCompares) {
    KeyFixture f;
    f.AddField(u"A", krtInt32);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    f.AddKeyField(key, u"A");
    key.SetFilter(std::make_unique<TkrCallbackFilterDescriptor>(nullptr, &NotThirteen));
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    ASSERT_NE(engine->Filter(), nullptr);
    const Buffer thirteen = f.Record({13}), twelve = f.Record({12});
    Buffer k(engine->KeyLength());
    EXPECT_EQ(engine->BuildKey(thirteen.data(), k.data(), 0, false), 1u);
    EXPECT_EQ(engine->BuildKey(twelve.data(), k.data(), 0, false), 0u);
    // CompareRecord does not ask the filter: 13 still sorts after 12, although BuildKey returned 1
    // for it.
    EXPECT_EQ(engine->CompareRecord(thirteen.data(), twelve.data()), 1);
}

// 10,000 random records: the order of their built keys is the order of the records.
TEST(CompKeyEngine, RecordOrderIsKeyOrder) {
    KeyFixture f;
    f.AddField(u"Group", krtInt16);
    f.AddField(u"Code", krtShortString, 12);
    f.AddField(u"Phone", krtNullString, 16);
    f.AddField(u"At", krtDateTime);
    f.AddField(u"Amount", krtDouble);
    f.AddField(u"Title", krtWideString, 12).AddLocaleDescriptor().SetLocale(1031);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    // The six key fields mix directions, null places, a length override, named key-field engines
    // and text with case ignored, so that an error in one of them is not hidden by a uniform key.
    f.AddKeyField(key, u"Group", false, nbBottom);
    // The override of three characters is shorter than many of the codes generated below, and the
    // key and record compares must treat the rest of the text alike.
    f.AddKeyField(key, u"Code", true, nbTop).SetOverrideLengthChars(3);
    f.AddKeyField(key, u"Phone", true, nbAsAscend, u"NumbersOnly");
    f.AddKeyField(key, u"At", false, nbTop, u"DateOnlyWeek");
    f.AddKeyField(key, u"Amount", true, nbBottom);
    static_cast<TkrTextKeyFieldDescriptor&>(f.AddKeyField(key, u"Title")).SetIgnoreCase(true);
    const auto engine = TkrBaseKeyEngine::CreateFor(key);

    // A fixed seed makes a failure repeat with the same records. Reducing by % keeps the numbers
    // the same with every standard library, which the library's own distributions do not promise.
    std::mt19937 random(20240521);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Turns about one value in eight into a null, drawn separately for each field.
    auto orNull = [&](os::Variant v) { return pick(8) == 0 ? os::Variant::Null() : v; };
    // Some of these words differ only in case or umlaut, where a compare by character code and a
    // collation part ways.
    const char16_t* titles[] = {u"Äpfel", u"apfel", u"Birne", u"birne", u"Zebra", u"älter", u"Öl", u"ol"};
    // NaN has no order by value and -0.0 equals 0.0, so these are the numbers on which two compare
    // paths could most easily disagree.
    const double amounts[] = {-1.5, 0.0, 2.25, std::nan(""), 1e9, -0.0};
    constexpr int kCount = 10000;
    std::vector<Buffer> records, keys;
    for (int i = 0; i < kCount; ++i) {
        std::u16string code, phone;
        // The limit is drawn anew on each turn, so lengths run from two to five. Only three
        // letters are in use, which makes equal codes frequent and lets the later fields decide.
        for (int c = 0; c < 2 + pick(4); ++c) code += static_cast<char16_t>(u'a' + pick(3));
        // About a third of the places are dashes, so two phones can differ in their dashes alone.
        for (int c = 0; c < 6; ++c) phone += pick(3) == 0 ? u'-' : static_cast<char16_t>(u'0' + pick(3));
        records.push_back(f.Record({orNull(pick(4)), orNull(code), orNull(phone),
                                    orNull(os::Variant::FromDate(44200 + pick(60) + pick(1000) / 1000.0)),
                                    orNull(amounts[pick(6)]), orNull(titles[pick(8)])}));
        keys.push_back(KeyFixture::Key(*engine, records.back()));
    }
    std::vector<int> byKey(kCount), byRecord(kCount);
    std::iota(byKey.begin(), byKey.end(), 0);
    std::iota(byRecord.begin(), byRecord.end(), 0);
    // A stable sort keeps equal items in index order, so the two permutations match when the
    // compares agree. With std::sort, ties could come out differently and fail the test without a
    // real difference.
    std::stable_sort(byKey.begin(), byKey.end(),
                     [&](int a, int b) { return engine->CompareKey(keys[a].data(), keys[b].data()) < 0; });
    std::stable_sort(byRecord.begin(), byRecord.end(), [&](int a, int b) {
        return engine->CompareRecord(records[a].data(), records[b].data()) < 0;
    });
    EXPECT_EQ(byKey, byRecord);
    // The sorts ask only whether a result is below 0. This pass compares the exact results for
    // neighbours, so that equal in one path and different in the other is noticed.
    for (int i = 0; i + 1 < kCount; ++i) {
        const int a = byKey[i], b = byKey[i + 1];
        ASSERT_EQ(engine->CompareKey(keys[a].data(), keys[b].data()),
                  engine->CompareRecord(records[a].data(), records[b].data()));
    }
}

// Keys without nulls take a shorter compare; pinned against the record compare, which checks every
// field's null bit, on keys of one field, of two and of nine (a bitmap of two bytes), with and without
// nulls on either side and at every field count.
TEST(CompKeyEngine, KeysWithoutNullsCompareAsTheGeneralPathDoes) {
    KeyFixture f;
    f.AddField(u"A", krtInt64);
    f.AddField(u"B", krtShortString, 6);
    for (int i = 0; i < 7; ++i)
        f.AddField(u"C" + std::u16string(1, static_cast<char16_t>(u'0' + i)), krtInt32);
    TkrCompKeyDescriptor& one = f.AddCompKey();
    f.AddKeyField(one, u"A", false, nbBottom);
    TkrCompKeyDescriptor& two = f.AddCompKey();
    f.AddKeyField(two, u"B", true, nbTop);
    f.AddKeyField(two, u"A", false, nbAsAscend);
    // Nine key fields: C6 is key field 8, so its null bit is bit 0 of the second bitmap byte.
    TkrCompKeyDescriptor& nine = f.AddCompKey();
    f.AddKeyField(nine, u"A");
    f.AddKeyField(nine, u"B");
    for (int i = 0; i < 7; ++i)
        f.AddKeyField(nine, u"C" + std::u16string(1, static_cast<char16_t>(u'0' + i)), i % 2 == 0, nbBottom);
    const os::Variant null = os::Variant::Null();
    const os::Variant longs[] = {null, static_cast<long long>(INT64_MIN), -1LL, 0LL,
                                 1LL,  static_cast<long long>(INT64_MAX)};
    const os::Variant texts[] = {null, u"", u"ab", u"b"};
    const os::Variant ints[] = {null, -5, 7};
    std::vector<Buffer> records;
    // Makes 6 * 4 * 3 = 72 records. Only A, B and C6 vary while C0 to C5 stay the same, so a
    // compare of nine fields can run on to the last one.
    for (const os::Variant& a : longs)
        for (const os::Variant& b : texts)
            for (const os::Variant& c : ints) records.push_back(f.Record({a, b, 1, 2, 3, 4, 5, 6, c}));
    for (TkrCompKeyDescriptor* descriptor : {&one, &two, &nine}) {
        const auto engine = TkrBaseKeyEngine::CreateFor(*descriptor);
        const int32_t n = engine->MaxFieldCount();
        std::vector<Buffer> keys;
        for (const Buffer& record : records) keys.push_back(KeyFixture::Key(*engine, record));
        // Takes each pair in both orders and each record against itself, so wrong signs and false
        // differences both show.
        for (size_t i = 0; i < records.size(); ++i)
            for (size_t j = 0; j < records.size(); ++j) {
                const uint8_t* a = keys[i].data();
                const uint8_t* b = keys[j].data();
                ASSERT_EQ(engine->CompareKey(a, b),
                          engine->CompareRecord(records[i].data(), records[j].data()))
                    << n << " fields, records " << i << " and " << j;
                // Starts at 1 because a count of 0 without a partial length means the whole key,
                // which was compared just before.
                for (int32_t count = 1; count <= n; ++count)
                    ASSERT_EQ(engine->CompareKey(a, b, count, 0),
                              engine->CompareRecord(records[i].data(), 0, records[j].data(), 0, count, 0))
                        << n << " fields, " << count << " compared, records " << i << " and " << j;
            }
    }
}

// An index orders keys of one plain integer or float by the integer form alone: its ordinals must order
// every pair of keys exactly as CompareKey does, in both directions, with nulls on either side and at the
// bounds of each type (for floats: infinities, both zeros, the smallest subnormals and NaNs of either sign).
TEST(CompKeyEngine, IntegerFormOrdersKeysAsCompareKeyDoes) {
    struct Case {
        TkrFieldType Type;
        uint8_t Width;
        bool Signed;
        bool Float;
        std::vector<os::Variant> Values;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const float tinyF = std::numeric_limits<float>::denorm_min();
    // The integers sit at the ends of each type and where the sign bit or the next byte comes in,
    // such as 127 and 128 or 255 and 256. A wrong width or signedness would break the order there.
    const Case cases[] = {
        {krtInt8, 1, true, false, {-128, -1, 0, 1, 127}},
        {krtByte, 1, false, false, {0, 1, 127, 128, 255}},
        {krtInt16, 2, true, false, {-32768, -1, 0, 255, 256, 32767}},
        {krtWord16, 2, false, false, {0, 1, 255, 256, 32768, 65535}},
        {krtInt32, 4, true, false, {INT32_MIN, -65536, -1, 0, 65536, INT32_MAX}},
        {krtWord32, 4, false, false, {0, 1, 65536, 2147483648LL, 4294967295LL}},
        {krtInt64, 8, true, false, {INT64_MIN, -4294967296LL, -1, 0, 4294967296LL, INT64_MAX}},
        {krtDouble,
         8,
         false,
         true,
         {-inf, -1e300, -1.5, -tiny, -0.0, 0.0, tiny, 1.25, 1e300, inf, nan, -nan}},
        {krtSingle,
         4,
         false,
         true,
         {float(-inf), -3e38f, -1.5f, -tinyF, -0.0f, 0.0f, tinyF, 1.25f, 3e38f, float(inf), float(nan),
          float(-nan)}},
    };
    const TkrNullBehaviour nullPlaces[] = {nbTop, nbBottom, nbAsAscend};
    for (const Case& c : cases) {
        KeyFixture f;
        f.AddField(u"A", c.Type);
        // The flag says whether a null key may be added for this descriptor; a key without a
        // bitmap has no place to store a null.
        std::vector<std::pair<TkrCompKeyDescriptor*, bool>> keys;  // with nulls
        // Each direction gets three keys with a bitmap, one per null place, and one without, so
        // every type is tried on eight keys.
        for (const bool ascend : {true, false}) {
            for (const TkrNullBehaviour nulls : nullPlaces) {
                TkrCompKeyDescriptor& key = f.AddCompKey();
                f.AddKeyField(key, u"A", ascend, nulls);
                keys.emplace_back(&key, true);
            }
            TkrCompKeyDescriptor& noNull = f.AddCompKey(&TkrNoNullCompKeyDescriptor::ClassInfo);
            noNull.Add(u"A").SetAscend(ascend);
            keys.emplace_back(&noNull, false);
        }
        std::vector<Buffer> records;
        for (const os::Variant& value : c.Values) records.push_back(f.Record({value}));
        for (const auto& [descriptor, withNulls] : keys) {
            const auto engine = TkrBaseKeyEngine::CreateFor(*descriptor);
            const TkrIntegerKeyForm form = engine->IntegerKeyForm();
            ASSERT_EQ(form.Width, c.Width) << "type " << static_cast<int>(c.Type);
            // Signed is false for the float types even though they hold negative values; Float
            // marks them instead.
            ASSERT_EQ(form.Signed, c.Signed) << "type " << static_cast<int>(c.Type);
            ASSERT_EQ(form.Float, c.Float) << "type " << static_cast<int>(c.Type);
            std::vector<Buffer> built;
            for (const Buffer& record : records) built.push_back(KeyFixture::Key(*engine, record));
            if (withNulls) built.push_back(KeyFixture::Key(*engine, f.Record({os::Variant::Null()})));
            for (size_t i = 0; i < built.size(); ++i)
                for (size_t j = 0; j < built.size(); ++j) {
                    // Turns two ordinals into -1, 0 or 1, so ordinals must be equal exactly where
                    // CompareKey gives 0, and not just ordered the same way elsewhere.
                    const auto x = form.OrdinalOf(built[i].data()), y = form.OrdinalOf(built[j].data());
                    ASSERT_EQ((x > y) - (x < y), engine->CompareKey(built[i].data(), built[j].data()))
                        << "type " << static_cast<int>(c.Type) << ", keys " << i << " and " << j;
                }
        }
    }
    // Keys of any other form have none.
    KeyFixture f;
    f.AddField(u"A", krtInt32);
    f.AddField(u"B", krtExtended);
    f.AddField(u"C", krtShortString, 8);
    TkrCompKeyDescriptor& two = f.AddCompKey();
    f.AddKeyField(two, u"A");
    // The same field a second time: each is a plain integer, so it is the number of key fields
    // alone that rules out the form.
    f.AddKeyField(two, u"A");
    TkrCompKeyDescriptor& extended = f.AddCompKey();
    f.AddKeyField(extended, u"B");
    TkrCompKeyDescriptor& text = f.AddCompKey();
    f.AddKeyField(text, u"C");
    for (TkrCompKeyDescriptor* descriptor : {&two, &extended, &text})
        EXPECT_EQ(TkrBaseKeyEngine::CreateFor(*descriptor)->IntegerKeyForm().Width, 0);
}

TEST(CompKeyEngine, ComparingBuiltKeysTakesNoMemory) {
    KeyFixture f;
    f.AddField(u"A", krtInt32);
    f.AddField(u"B", krtShortString, 20);
    f.AddField(u"C", krtWideString, 40).AddLocaleDescriptor().SetLocale(1033);
    f.AddField(u"D", krtNullString, 40).AddLocaleDescriptor().SetLocale(1036);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    for (const char16_t* name : {u"A", u"B", u"C", u"D"}) f.AddKeyField(key, name);
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    // The keys agree in A, B and C and differ by accents in D, so a compare runs through all four
    // field engines before it is decided.
    const Buffer k1 = KeyFixture::Key(*engine, f.Record({1, u"abc", u"Müller, Hans", u"élève"}));
    const Buffer k2 = KeyFixture::Key(*engine, f.Record({1, u"abc", u"Müller, Hans", u"eleve"}));
    engine->CompareKey(k1.data(), k2.data());  // warms the thread's collators and scratch text
    // Counting covers the loop alone: the first compare came before it, and counting stops ahead
    // of the EXPECT lines, which may allocate.
    tAllocations = 0;
    tCountAllocations = true;
    int sum = 0;
    for (int i = 0; i < 1000; ++i) sum += engine->CompareKey(k1.data(), k2.data());
    tCountAllocations = false;
    // Each of the 1000 compares has to give 1. Using the sum also keeps the calls from counting as
    // unused work.
    EXPECT_EQ(sum, 1000);
    EXPECT_EQ(tAllocations, 0);

    // The counter does see the thread's allocations.
    tCountAllocations = true;
    // Guards against a counter that sees nothing, which would make the 0 above worthless. The
    // string object itself is allocated, so the count must rise.
    const auto text = std::make_unique<std::u16string>(100, u'x');
    tCountAllocations = false;
    EXPECT_GT(tAllocations, 0);
}

TEST(CompKeyEngine, OneEngineServesManyThreads) {
    KeyFixture f;
    f.AddField(u"Name", krtShortString, 20).AddLocaleDescriptor().SetLocale(1031);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    f.AddKeyField(key, u"Name");
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    // By character code "Ä" comes after "A". Under the field's locale the words first differ at
    // "g" against "z", so "Ärger" is expected before "Arzt".
    const Buffer a = KeyFixture::Key(*engine, f.Record({u"Ärger"})),
                 b = KeyFixture::Key(*engine, f.Record({u"Arzt"}));
    // The threads only count mismatches and the check is made once at the end. The counter is
    // atomic because all four may raise it at the same time.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Engine and keys are shared without a lock, so a compare must not change either in a
            // way that other threads notice. With both directions this makes up to 4 * 2000 * 2 =
            // 16000 compares.
            for (int i = 0; i < 2000; ++i)
                if (engine->CompareKey(a.data(), b.data()) != -1 ||
                    engine->CompareKey(b.data(), a.data()) != 1)
                    ++wrong;
        });
    // The threads hold references to the engine, the keys and the counter, so they must end before
    // the counter is read and the test returns. Destroying a std::thread that was not joined would
    // also end the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A key descriptor class for which no engine is registered.
class TkrOrphanKeyDescriptor : public TkrBaseKeyDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    TkrOrphanKeyDescriptor() : TkrBaseKeyDescriptor(nullptr) {}
    uint32_t bkdGetKeyLen() const override { return 4; }
};
const TkrOrphanKeyDescriptor::Class TkrOrphanKeyDescriptor::ClassInfo{
    {u"TkrOrphanKeyDescriptor", &TkrBaseKeyDescriptor::ClassInfo, nullptr}, nullptr};

TEST(KeyEngineBase, EnginesAreFoundByTheDescriptorsClassName) {
    const TkrOrphanKeyDescriptor orphan;
    // The engine is looked up under the descriptor's class name with its ending changed,
    // TkrOrphanKeyDescriptor to TkrOrphanKeyEngine. Renaming one class of such a pair alone
    // therefore breaks the lookup.
    EXPECT_EQ(ErrorCodeOf([&] { TkrBaseKeyEngine::CreateFor(orphan); }), DBIERR_KR_UNSUPSUBENGINE);
    EXPECT_TRUE(Contains(MessageOf([&] { TkrBaseKeyEngine::CreateFor(orphan); }),
                         u"Unknown Key engine: \"TkrOrphanKeyEngine\""));
    std::unique_ptr<TkrBaseKeyEngine> engine;
    // The same failure comes back as a return code instead of an exception, and the pointer stays
    // null.
    EXPECT_EQ(TkrBaseKeyEngine::TryCreateFor(orphan, engine), DBIERR_KR_UNSUPSUBENGINE);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(ErrorCodeOf([&] { TkrBaseKeyEngine::CheckValidBaseFromDescriptor(orphan); }),
              DBIERR_KR_UNSUPSUBENGINE);

    KeyFixture f;
    f.AddField(u"A", krtExtended);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    key.Add(u"A");
    EXPECT_EQ(TkrBaseKeyEngine::TryCreateFor(key, engine), 0u);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(&engine->ClassType(), &TkrCompKeyEngine::ClassInfo);
    // The composite constructor sets this while it goes through the key fields; a single
    // krtExtended field is enough.
    EXPECT_TRUE(engine->ContainsExtended());
    EXPECT_TRUE(engine->SupportsReindex());
    const Ref<IkrExceptionDataContainer> data = krCreateExceptionDataContainer(u"Engine", nullptr, {});
    engine->GetExceptionData(*data);
    EXPECT_EQ(data->GetValue(0)->GetName(), u"KeyLength");
}

TEST(RefKeyEngine, KeysAreSignedReferenceNumbers) {
    TkrDataDictionary d;
    // The reference leads into the dictionary d, which therefore has to outlive it.
    const TkrBaseKeyDescriptor& key =
        d.IndicesDescriptor()->IndexDescriptor(0).KeyDescriptor();  // the sequential index
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    ASSERT_EQ(&engine->ClassType(), &TkrRefKeyEngine::ClassInfo);
    ASSERT_EQ(engine->KeyLength(), 8);
    Buffer minus(8), plus(8);
    // This index has no filter, so the record is not read and may be null; the key comes from the
    // reference number alone.
    ASSERT_EQ(engine->BuildKey(nullptr, minus.data(), -5, false), 0u);
    ASSERT_EQ(engine->BuildKey(nullptr, plus.data(), 3, false), 0u);
    // -5 in two's complement with the low byte first.
    EXPECT_EQ(minus, (Buffer{0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Compared byte by byte, 0xFB would come after 0x03. As signed numbers -5 is below 3.
    EXPECT_EQ(engine->CompareKey(minus.data(), plus.data()), -1);
    // The record pointers are not read, so 7 against 2 decides by itself.
    EXPECT_EQ(engine->CompareRecord(nullptr, 7, nullptr, 2), 1);
    EXPECT_EQ(engine->CompareRecord(nullptr, nullptr), 0);
    const TkrIntegerKeyForm form = engine->IntegerKeyForm();
    EXPECT_LT(form.OrdinalOf(minus.data()), form.OrdinalOf(plus.data()));
    EXPECT_EQ(engine->KeyAsVariant(minus.data(), -1).AsInt64(), -5);
    EXPECT_EQ(ErrorCodeOf([&] { engine->KeyAsVariant(minus.data(), 1); }), DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(engine->GetFieldFromName(u"refnr"), 0);
    TkrFieldType type;
    int32_t size;
    bool isNull;
    const uint8_t* value;
    uint16_t codePage;
    // The name wins over the index 5, which would fail alone, just as index 1 does below.
    EXPECT_TRUE(engine->GetFieldForFilter(5, u"REFNR", plus.data(), type, size, isNull, value, codePage));
    EXPECT_EQ(type, krtInt64);
    EXPECT_EQ(value, plus.data());
    EXPECT_FALSE(engine->GetFieldForFilter(1, u"", plus.data(), type, size, isNull, value, codePage));
    // The descriptor returned is the engine itself, so the name comes from its own GetFieldName.
    EXPECT_EQ(engine->GetFieldDescriptor(0)->GetFieldName(), u"RefNr");
}

}  // namespace
}  // namespace kr
