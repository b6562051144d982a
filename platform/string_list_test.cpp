/*
 * Drives StringList and CaseFoldCompare through their public calls and compares the outcome with
 * literal expectations. Most tests build a list on the stack, change it step by step and compare
 * its whole contents through Lines, so later expectations in a test rest on the calls before them.
 * Tables of cases with one loop cover the comparison, line splitting and stream encodings. Refused
 * operations go through ExpectListError, which also pins the exact message text, so rewording an
 * error in the list breaks tests here.
 */
#include "platform/string_list.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace kr::os {
namespace {

std::vector<std::u16string> Lines(const StringList& list) {
    std::vector<std::u16string> lines;
    for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
    return lines;
}

// Passes only when the action raises EStringListError with exactly this message. Another exception
// type is not caught here and ends the calling test as failed, while a missing error or a wrong
// text is a non-fatal failure, so the remaining checks still run.
void ExpectListError(const std::function<void()>& action, std::u16string_view message) {
    try {
        action();
        ADD_FAILURE() << "no error raised";
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.Message(), message);
    }
}

TEST(StringListTest, UnsortedListKeepsOrderAndChecksIndexes) {
    StringList list;
    int a = 1, b = 2;
    EXPECT_EQ(list.Add(u"b"), 0);
    EXPECT_EQ(list.AddObject(u"a", &a), 1);
    list.InsertObject(0, u"c", &b);
    // Index 3 equals Count at this point, which an insertion accepts as "append".
    list.Insert(3, u"d");
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"c", u"b", u"a", u"d"}));
    EXPECT_EQ(list.ObjectAs<int>(0), &b);
    EXPECT_EQ(list.IndexOfObject(&a), 2);
    list.Delete(1);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"c", u"a", u"d"}));

    ExpectListError([&] { list.Strings(3); }, u"List index out of bounds (3)");
    ExpectListError([&] { list.Objects(-1); }, u"List index out of bounds (-1)");
    // Count is 3 after the deletion. Insertion accepts 0 to 3, so 4 is its first bad index, while
    // reading and deleting already refuse 3.
    ExpectListError([&] { list.Insert(4, u"x"); }, u"List index out of bounds (4)");
    ExpectListError([&] { list.Delete(3); }, u"List index out of bounds (3)");
    // The message carries the index that is out of range, 9, and not the valid first argument.
    ExpectListError([&] { list.Exchange(0, 9); }, u"List index out of bounds (9)");
    ExpectListError([&] { list.SetCapacity(2); }, u"List capacity out of bounds (2)");
}

TEST(StringListTest, ExchangeAndMove) {
    StringList list;
    list.SetText(u"a\nb\nc\nd");
    // The target is the index the entry has afterwards: "a" leaves 0, "b" and "c" close up, and
    // "a" lands at 2.
    list.Move(0, 2);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"b", u"c", u"a", u"d"}));
    list.Move(3, 0);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"d", u"b", u"c", u"a"}));
    list.Exchange(0, 3);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
    // Unlike Insert, Move does not take Count as a target, because the number of entries stays the
    // same.
    ExpectListError([&] { list.Move(1, 4); }, u"List index out of bounds (4)");
}

TEST(StringListTest, SortedListAddsInOrderUnderEachDuplicatesMode) {
    struct Case {
        DuplicatesMode mode;
        std::vector<std::u16string> expected;
        bool raises;
    };
    const Case cases[] = {
        {dupIgnore, {u"apple", u"Banana", u"cherry"}, false},
        {dupAccept, {u"apple", u"banana", u"Banana", u"cherry"}, false},  // inserted at the equal's index
        {dupError, {u"apple", u"Banana", u"cherry"}, true},
    };
    for (const Case& c : cases) {
        StringList list(true, c.mode);
        list.Add(u"cherry");
        list.Add(u"apple");
        list.Add(u"Banana");
        if (c.raises) {
            ExpectListError([&] { list.Add(u"banana"); }, u"String list does not allow duplicates");
        } else {
            // Both modes answer 1, for different reasons: dupIgnore gives the index of the listed
            // "Banana", dupAccept the place where "banana" went in. Only the comparison of the
            // lines below tells them apart.
            EXPECT_EQ(list.Add(u"banana"), 1);
        }
        // The cast makes the failure message show a number; an enum based on uint8_t would be
        // streamed as a character.
        EXPECT_EQ(Lines(list), c.expected) << static_cast<int>(c.mode);
    }
}

TEST(StringListTest, SortedListRefusesPositionalChangesWithoutLosingData) {
    StringList list(true);
    // SetText is allowed on a sorted list, since it gives no positions: the lines b, a, c are
    // stored as a, b, c. The three refused calls must leave exactly that behind.
    list.SetText(u"b\na\nc");
    ExpectListError([&] { list.Insert(0, u"x"); }, u"Operation not allowed on sorted list");
    ExpectListError([&] { list.SetString(0, u"x"); }, u"Operation not allowed on sorted list");
    ExpectListError([&] { list.Move(0, 2); }, u"Operation not allowed on sorted list");
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"a", u"b", u"c"}));
}

TEST(StringListTest, FindIgnoresCaseByUnicodeFolding) {
    StringList list(true);
    // Folded order is KELVIN, mitte, Straße, zebra, Ärger. The last comes after "zebra" because ä
    // is U+00E4, above z, and no locale rule places it near a.
    list.SetText(u"\u00C4rger\nzebra\nStra\u00DFe\nKELVIN\nmitte");
    int index = -1;
    const struct {
        std::u16string_view key;
        std::u16string_view found;  // empty: not found
    } cases[] = {
        {u"\u00E4RGER", u"\u00C4rger"},  // Ä / ä
        {u"ZEBRA", u"zebra"},
        {u"STRASSE", u""},                 // simple folding does not expand ß
        {u"stra\u1E9Ee", u"Stra\u00DFe"},  // capital sharp s folds to ß
        {u"\u212Aelvin", u"KELVIN"},       // Kelvin sign folds to k
        {u"Mitt", u""},
    };
    for (const auto& c : cases) {
        const bool found = list.Find(c.key, index);
        EXPECT_EQ(found, !c.found.empty()) << Utf16ToAscii(c.key);
        // After a miss the index is an insertion point and may equal Count, so it must not be used
        // to read a string.
        if (found) {
            EXPECT_EQ(list[index], c.found);
        }
    }
    // "n" belongs between "mitte" at 1 and "Straße" at 2, so the index is 2 and the entry before
    // it is "mitte".
    EXPECT_FALSE(list.Find(u"n", index));
    EXPECT_EQ(list[index - 1], u"mitte");  // insertion point

    // Unsorted lists search linearly and answer Count when the string is missing.
    StringList unsorted;
    unsorted.SetText(u"b\nA");
    EXPECT_TRUE(unsorted.Find(u"a", index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(unsorted.Find(u"c", index));
    EXPECT_EQ(index, 2);
}

TEST(StringListTest, CaseFoldCompareAfterLongEqualPrefixes) {
    // Texts that begin alike for more than one block of four units and first differ at every offset of
    // a block, in case, in letters, in length, or inside a surrogate pair.
    const std::u16string p = u"__kr_result_Table_00";
    // The prefix is 20 units long, five blocks of four, so the first unit of each suffix opens a
    // new block and the suffix position is the offset within it. Keep the length a multiple of
    // four when changing the prefix, or the cases no longer hit the offsets they are meant for.
    const struct {
        std::u16string a;
        std::u16string b;
        int order;
    } cases[] = {
        {p + u"12", p + u"12", 0},
        {p + u"ABCD", p + u"abcd", 0},
        {p + u"abcX", p + u"ABCy", -1},
        {p + u"aXcd", p + u"Abcd", 1},
        {p + u"abc", p + u"abcd", -1},
        {p + u"abcde", p + u"ABCD", 1},
        {p + u"a_", p + u"aB", -1},  // '_' sorts below 'b' but above 'B'
        {p, p + u"\u00C4", -1},
        {p + u"\u00C4x", p + u"\u00E4X", 0},
        {p + u"\U00010400", p + u"\U00010428", 0},  // same lead surrogate, trails fold together
        {p + u"\U00010400b", p + u"\U00010428A", 1},
        {p + u"\U00010401", p + u"\U00010428", 1},
        {u"\U00010400", u"\U00010428", 0},
        {u"", u"", 0},
    };
    for (const auto& c : cases) {
        // This expects exactly -1, 0 or 1, which is stricter than the sign promised in the header;
        // returning a difference of code points would fail here.
        EXPECT_EQ(CaseFoldCompare(c.a, c.b), c.order) << Utf16ToUtf8(c.a) << " / " << Utf16ToUtf8(c.b);
        // Swapping the arguments must negate the result, a property that sorting and binary search
        // depend on.
        EXPECT_EQ(CaseFoldCompare(c.b, c.a), -c.order) << Utf16ToUtf8(c.b) << " / " << Utf16ToUtf8(c.a);
    }

    // A sorted list of such names keeps them in folded order and finds each in any case.
    StringList list(true, dupIgnore);
    // Six names go in and five stay: "A1" equals the listed "a1" and is dropped under dupIgnore.
    // "A10" sorts before "a2" because the digits compare as characters, 1 below 2.
    for (const std::u16string_view tail : {u"b2", u"A10", u"a1", u"B1", u"a2", u"A1"})
        list.AddObject(p + std::u16string(tail), nullptr);
    EXPECT_EQ(Lines(list),
              (std::vector<std::u16string>{p + u"a1", p + u"A10", p + u"a2", p + u"B1", p + u"b2"}));
    int index = -1;
    EXPECT_TRUE(list.Find(u"__KR_RESULT_TABLE_00A10", index));
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(list.Find(p + u"b1", index));
    EXPECT_EQ(index, 3);
    // A proper prefix sorts before its extensions, so the bare "a" would go in front of "a1", at
    // 0. "A11" falls between "A10" at 1 and "a2" at 2.
    EXPECT_FALSE(list.Find(p + u"a", index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(list.Find(p + u"A11", index));
    EXPECT_EQ(index, 2);
}

TEST(StringListTest, CaseSensitivityChangesOrderAndMatching) {
    StringList list(true, dupAccept, true);
    list.SetText(u"b\nB\na\nA");
    // By code unit the capitals (from 0x41) come before the small letters (from 0x61).
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"A", u"B", u"a", u"b"}));
    EXPECT_EQ(list.IndexOf(u"b"), 3);
    EXPECT_EQ(list.IndexOf(u"c"), -1);
    list.SetCaseSensitive(false);  // sorted again, stable
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"A", u"a", u"B", u"b"}));
    // "B" and "b" are now equal, at 2 and 3, and a binary search may land on either, so the test
    // accepts both indexes.
    EXPECT_LE(list.IndexOf(u"b"), 3);
    EXPECT_GE(list.IndexOf(u"b"), 2);
}

TEST(StringListTest, SortingKeepsObjectsWithTheirStrings) {
    StringList list;
    int one = 1, two = 2, three = 3;
    list.AddObject(u"c", &three);
    list.AddObject(u"a", &one);
    list.AddObject(u"b", &two);
    // The objects were attached in the order three, one, two; sorting has to move each pointer
    // together with its string.
    list.SetSorted(true);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    EXPECT_EQ(*list.ObjectAs<int>(0), 1);
    EXPECT_EQ(*list.ObjectAs<int>(2), 3);
}

TEST(StringListTest, NameValueAccess) {
    StringList list;
    list.SetText(u"Host=alpha\nport=5432\nflag\n=anonymous\nPath=a=b");
    EXPECT_EQ(list.Names(0), u"Host");
    EXPECT_EQ(list.Names(2), u"");
    EXPECT_EQ(list.ValueFromIndex(2), u"");
    EXPECT_EQ(list.ValueFromIndex(4), u"a=b");
    EXPECT_EQ(list.Values(u"HOST"), u"alpha");
    // Names is empty both for "flag" and for "=anonymous", but a lookup of the empty name skips
    // "flag", which has no separator, and finds the line that begins with one.
    EXPECT_EQ(list.Values(u""), u"anonymous");
    EXPECT_EQ(list.Values(u"flag"), u"");  // a line without separator has no name
    EXPECT_EQ(list.IndexOfName(u"Port"), 1);

    list.SetValue(u"PORT", u"6000");    // replaces the line, with the name as given
    list.SetValue(u"user", u"sys");     // adds one
    list.SetValue(u"host", u"");        // deletes it
    // Index 1 is "flag" only because deleting "Host=alpha" moved the later lines up by one.
    list.SetValueFromIndex(1, u"off");  // "flag" gets a value and thus a name-less form
    EXPECT_EQ(Lines(list),
              (std::vector<std::u16string>{u"PORT=6000", u"=off", u"=anonymous", u"Path=a=b", u"user=sys"}));

    list.SetNameValueSeparator(u':');
    list.SetText(u"a:1");
    EXPECT_EQ(list.Values(u"A"), u"1");
}

TEST(StringListTest, SetValueOnSortedListKeepsTheOrder) {
    StringList list(true);
    list.SetText(u"b=2\nc=3");
    list.SetValue(u"a", u"1");
    list.SetValue(u"c", u"0");
    // The name matches "b=2" without regard to case, and the whole line becomes "B=9", which still
    // sorts between "a=1" and "c=0".
    list.SetValue(u"B", u"9");
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"a=1", u"B=9", u"c=0"}));
}

TEST(StringListTest, TextSplitsOnEveryLineBreakAndJoinsWithCrLf) {
    const struct {
        std::u16string_view text;
        std::vector<std::u16string> lines;
    } cases[] = {
        {u"", {}},
        {u"a", {u"a"}},
        {u"a\r\nb", {u"a", u"b"}},
        {u"a\nb\rc\r\n", {u"a", u"b", u"c"}},
        {u"\r\n", {u""}},
        {u"a\r\rb", {u"a", u"", u"b"}},
        {u"a\n\r\nb", {u"a", u"", u"b"}},  // LF then CR LF: two breaks
        {u"a\n\n", {u"a", u""}},
    };
    StringList list;
    for (const auto& c : cases) {
        // The same list serves all cases, so each call must also drop the lines of the case before
        // it.
        list.SetText(c.text);
        EXPECT_EQ(Lines(list), c.lines) << Utf16ToAscii(c.text);
    }
    list.SetText(u"x\ny");
    // The input used a bare LF; the line breaks of the source text are not remembered.
    EXPECT_EQ(list.Text(), u"x\r\ny\r\n");
    list.SetTrailingLineBreak(false);
    EXPECT_EQ(list.Text(), u"x\r\ny");
}

TEST(StringListTest, NotificationsAreSuspendedDuringUpdates) {
    StringList list;
    std::vector<std::string> events;
    list.SetOnChanging([&](StringList& sender) {
        EXPECT_EQ(&sender, &list);
        events.push_back("changing:" + std::to_string(sender.Count()));
    });
    list.SetOnChange(
        [&](StringList& sender) { events.push_back("change:" + std::to_string(sender.Count())); });

    // The count recorded by each handler shows its timing: 0 before the string is stored, 1 after.
    list.Add(u"a");
    EXPECT_EQ(events, (std::vector<std::string>{"changing:0", "change:1"}));
    events.clear();

    list.BeginUpdate();
    list.BeginUpdate();
    list.Add(u"b");
    list.Delete(0);
    // This closes only the inner level, so the following Add is still silent. The outer EndUpdate
    // then reports once, with Count 2 for the remaining "b" and "c".
    list.EndUpdate();
    list.Add(u"c");
    list.EndUpdate();
    EXPECT_EQ(events, (std::vector<std::string>{"changing:1", "change:2"}));
    events.clear();

    // Removing two old lines and adding three new ones yields a single pair of events, so handlers
    // never see the list half filled.
    list.SetText(u"x\ny\nz");  // one batch
    EXPECT_EQ(events, (std::vector<std::string>{"changing:2", "change:3"}));
    events.clear();

    list.EndUpdate();  // unmatched: ignored
    EXPECT_EQ(list.UpdateCount(), 0);
    StringList empty;
    empty.SetOnChange([&](StringList&) { events.push_back("empty"); });
    empty.Clear();  // nothing to clear: no events
    EXPECT_TRUE(events.empty());

    {
        StringList dying;
        dying.Add(u"a");
        // The handlers are set after the Add, so an event recorded here could come only from the
        // destructor.
        dying.SetOnChange([&](StringList&) { events.push_back("dying"); });
        dying.SetOnChanging([&](StringList&) { events.push_back("dying"); });
    }
    EXPECT_TRUE(events.empty());
}

TEST(StringListTest, AssignCopiesLinesObjectsAndSettings) {
    StringList source(true, dupAccept, true);
    int object = 7;
    source.AddObject(u"b", &object);
    source.Add(u"A");
    source.SetNameValueSeparator(u':');

    StringList target;
    target.Add(u"old");
    target.Assign(&source);
    EXPECT_TRUE(target.Equals(source));
    EXPECT_TRUE(target.Sorted());
    EXPECT_TRUE(target.CaseSensitive());
    EXPECT_EQ(target.Duplicates(), dupAccept);
    EXPECT_EQ(target.NameValueSeparator(), u':');
    EXPECT_EQ(target.ObjectAs<int>(target.IndexOf(u"b")), &object);

    // Doubling needs the dupAccept taken over from the source; under dupIgnore the count would
    // stay at 2. The source of the loop grows while it is read, which AddStrings has to cope with.
    target.AddStrings(target);  // a list added to itself doubles
    EXPECT_EQ(target.Count(), 4);

    // This is an EConvertError, which ExpectListError does not catch, hence the explicit try
    // block.
    try {
        target.Assign(nullptr);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), u"Cannot assign a nil to a StringList");
    }
}

TEST(StringListTest, LoadFromStreamHonoursByteOrderMarks) {
    // Byte strings with embedded NULs are given a length, as construction from a bare literal
    // stops at the first NUL. Literals are split after some \x escapes because such an escape
    // swallows every hex digit that follows: "\xFF" "b" must not become one escape.
    const struct {
        std::string bytes;
        TextEncoding fallback;
        std::vector<std::u16string> lines;
    } cases[] = {
        {"a\r\n\xC3\xA9", TextEncoding::Utf8, {u"a", u"\u00E9"}},
        {"\xEF\xBB\xBF"
         "b\n",
         TextEncoding::Utf16LE,
         {u"b"}},
        {std::string("\xFF\xFE"
                     "c\0\n\0d\0",
                     8),
         TextEncoding::Utf8,
         {u"c", u"d"}},
        {std::string("\xFE\xFF\0A\0\r", 6), TextEncoding::Utf8, {u"A"}},
        {std::string("x\0y", 3), TextEncoding::Utf16LE, {u"x"}},  // odd last byte ignored
        {"\xFF\xFE"
         "A",
         TextEncoding::Utf8,
         {}},
        {"a\xFF"
         "b",
         TextEncoding::Utf8,
         {u"a\uFFFDb"}},  // ill-formed UTF-8
    };
    for (const auto& c : cases) {
        BytesStream stream(c.bytes.data(), c.bytes.size());
        StringList list;
        list.LoadFromStream(stream, c.fallback);
        EXPECT_EQ(Lines(list), c.lines);
    }

    // Loading starts at the stream's position.
    BytesStream stream("skip:one\ntwo", 12);
    // Position 5 is just past "skip:", so the first line read is "one".
    stream.SetPosition(5);
    StringList list;
    list.LoadFromStream(stream);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"one", u"two"}));
}

TEST(StringListTest, SaveToStreamWritesExactBytes) {
    StringList list;
    list.SetText(u"\u00E9\nz");
    const struct {
        TextEncoding encoding;
        bool bom;
        std::string bytes;
    } cases[] = {
        {TextEncoding::Utf8, false, "\xC3\xA9\r\nz\r\n"},
        {TextEncoding::Utf8, true, "\xEF\xBB\xBF\xC3\xA9\r\nz\r\n"},
        {TextEncoding::Utf16LE, true, std::string("\xFF\xFE\xE9\0\r\0\n\0z\0\r\0\n\0", 14)},
    };
    for (const auto& c : cases) {
        BytesStream stream;
        list.SaveToStream(stream, c.encoding, c.bom);
        EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), c.bytes);
        // Loading reads from the current position, so the stream is rewound first. The load uses
        // the default UTF-8 fallback, so a UTF-16 case can be read back only if it was written
        // with a byte-order mark.
        stream.SetPosition(0);
        StringList back;
        back.LoadFromStream(stream);
        EXPECT_TRUE(back.Equals(list));
    }
}

TEST(StringListTest, SubclassComparisonDrivesSortingAndSearch) {
    // Orders by length first, the way a specialised list might replace the comparison.
    class ByLength final : public StringList {
      public:
        ByLength() : StringList(true) {}

      protected:
        // Returning -1 or 1 avoids subtracting the sizes, which are unsigned and would wrap. Equal
        // lengths go to the base comparison, so "BB" still matches "bb".
        int CompareStrings(std::u16string_view a, std::u16string_view b) const override {
            if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
            return StringList::CompareStrings(a, b);
        }
    };
    ByLength list;
    list.SetText(u"ccc\na\nbb\nB");
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"a", u"B", u"bb", u"ccc"}));
    EXPECT_EQ(list.IndexOf(u"BB"), 2);
}

TEST(CaseFoldCompareTest, OrdersByFoldedCodePoints) {
    EXPECT_EQ(CaseFoldCompare(u"abc", u"ABC"), 0);
    EXPECT_LT(CaseFoldCompare(u"ab", u"ABC"), 0);
    EXPECT_GT(CaseFoldCompare(u"b", u"A"), 0);
    EXPECT_EQ(CaseFoldCompare(u"\U00010400", u"\U00010428"), 0);  // Deseret capital and small long i
    // U+10428 is stored with the lead surrogate 0xD801, which is below 0xFFFD; comparing code
    // units would give the opposite order.
    EXPECT_GT(CaseFoldCompare(u"\U00010428", u"\uFFFD"), 0);      // by code point, not code unit
    EXPECT_TRUE(CaseFoldEquals(u"\u03A3", u"\u03C2"));            // sigma and final sigma fold alike
}

}  // namespace
}  // namespace kr::os
