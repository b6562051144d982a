/*
 * Exercises the wide string lists from the bottom up: first the comparers and transformers alone,
 * then lists built on them, checked for storage, search, sorting, growth, events, line splitting,
 * streams, files and component properties. A transformer shapes a string before it is stored or
 * looked up, and the comparer then decides order and equality, so the expected lines are the
 * transformed ones. A list made without arguments orders by raw bytes, which explains several
 * expected orders. Tests share no state, but within a test the steps build on the list left by
 * earlier ones.
 */
#include "engine/foundation/wide_string_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "engine/foundation/typed_values.h"
#include "platform/collation.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace kr {
namespace {

// Reads through Strings, so the result holds the stored, already transformed text in list order.
std::vector<std::u16string> Lines(const TkrWideStrings& list) {
    std::vector<std::u16string> lines;
    for (int32_t i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
    return lines;
}

// Sorts the words under a comparer.
std::vector<std::u16string> SortedBy(Ref<IkrWideStringComparer> comparer, std::vector<std::u16string> words) {
    // The words go in while the list is still unsorted, so they are appended as they come and the
    // duplicates mode plays no part. SetSorted(true) then sorts them in one pass under the
    // comparer.
    TkrWideStringList list(std::move(comparer));
    for (const auto& word : words) list.Add(word);
    list.SetSorted(true);
    return Lines(list);
}

TEST(WideStringComparers, ByteOrdinalAndLocaleOrdersDiffer) {
    const std::vector<std::u16string> words = {u"b", u"\u0100", u"A", u"a", u"B", u"ab", u"abc"};
    // Bytes: the low byte of each unit first, so U+0100 (00 01) comes before everything.
    EXPECT_EQ(SortedBy(krMakeRef<TkrWideStringByteComparer>(), words),
              (std::vector<std::u16string>{u"\u0100", u"A", u"B", u"a", u"ab", u"abc", u"b"}));
    // Ordinal, for comparison: code unit by code unit.
    std::vector<std::u16string> ordinal = words;
    // std::sort compares whole char16_t values here: U+0100 is 256 and lands after "b" (98),
    // whereas its low byte 00 puts it first under the byte comparer.
    std::sort(ordinal.begin(), ordinal.end());
    EXPECT_EQ(ordinal, (std::vector<std::u16string>{u"A", u"B", u"a", u"ab", u"abc", u"b", u"\u0100"}));
    // Locale: letters in dictionary order, case and accent as later differences.
    EXPECT_EQ(SortedBy(krMakeRef<TkrWideStringCompareStringWComparer>(1033, 0), words),
              (std::vector<std::u16string>{u"a", u"A", u"\u0100", u"ab", u"abc", u"b", u"B"}));
    auto ignoreCase = krMakeRef<TkrWideStringCompareStringWComparer>(1033, os::NORM_IGNORECASE);
    EXPECT_EQ(ignoreCase->Compare(u"abc", u"ABC"), 0);
    EXPECT_EQ(ignoreCase->Compare(u"", u""), 0);
    EXPECT_EQ(ignoreCase->Compare(u"", u"a"), -1);
    EXPECT_EQ(ignoreCase->Compare(u"a", u""), 1);
}

TEST(WideStringTransformers, EachRewritesAsDefined) {
    EXPECT_EQ(krMakeRef<TkrWideStringNullTransformer>()->Transform(u"Ab"), u"Ab");
    // A mapping can lengthen the text: the six units of the input become seven, because U+00DF
    // maps to two letters.
    EXPECT_EQ(krMakeRef<TkrWideStringUpperCaseTransformer>(1033)->Transform(u"stra\u00DFe"), u"STRASSE");
    EXPECT_EQ(krMakeRef<TkrWideStringLowerCaseTransformer>(1055)->Transform(u"I"), u"\u0131");  // Turkish
    EXPECT_EQ(krMakeRef<TkrWideStringPreComposeTransformer>()->Transform(u"e\u0301"), u"\u00E9");
    EXPECT_EQ(krMakeRef<TkrWideStringPreComposeTransformer>()->Transform(u""), u"");
    EXPECT_THROW(krMakeRef<TkrWideStringFoldStringTransformer>(0)->Transform(u"x"), EkrBaseException);

    auto truncate = krMakeRef<TkrWideStringTruncateTransformer>(3);
    // The input is a, b, D83D, DE00, c. Cutting at three units leaves D83D without its partner, so
    // it goes too and the result has two units, fewer than the maximum.
    EXPECT_EQ(truncate->Transform(u"ab\U0001F600c"), u"ab");  // the third unit is a high surrogate
    EXPECT_EQ(truncate->Transform(u"abcdef"), u"abc");
    EXPECT_EQ(krMakeRef<TkrWideStringTruncateTransformer>(0)->Transform(u"abc"), u"");

    // Order counts: "hello" becomes "HELLO" first and is then cut to "HEL". The hub shares the
    // truncate object through its reference count, and the elements are converted to the interface
    // type the vector holds.
    auto hub = krMakeRef<TkrWideStringTransformerHub>(TkrWideStringTransformers{
        Ref<IkrWideStringTransformer>(krMakeRef<TkrWideStringUpperCaseTransformer>(1033)),
        Ref<IkrWideStringTransformer>(truncate)});
    EXPECT_EQ(hub->Transform(u"hello"), u"HEL");

    try {
        // The flags check is the first base class, so it throws before the reference-counted base
        // is constructed.
        krMakeRef<TkrWideStringLocaleMappingTransformer>(1033, os::LCMAP_SORTKEY);
        FAIL();
    } catch (const EkrWideStringLocaleMappingTransformerException& e) {
        EXPECT_EQ(e.GetErrorCode(), 12289u);
        EXPECT_EQ(e.GetErrorString(),
                  u"LCMAP_SORTKEY is not supported by TkrWideStringLocaleMappingTransformer");
    }
}

TEST(WideStringList, TransformerShapesStorageAndSearch) {
    // The comparer stays the case-sensitive byte comparer. Searches ignore case only because key
    // and stored line are both upper-cased, "abc" being looked up as "ABC".
    TkrWideStringList list(nullptr, krMakeRef<TkrWideStringUpperCaseTransformer>(1033));
    list.Add(u"Abc");
    list.Add(u"name=Value");
    EXPECT_EQ(list.Strings(0), u"ABC");
    EXPECT_EQ(list.IndexOf(u"abc"), 0);
    EXPECT_EQ(list.IndexOfName(u"Name"), 1);
    EXPECT_EQ(list.Values(u"name"), u"VALUE");
    EXPECT_EQ(list.Names(1), u"NAME");
    // No line has this name yet, so one is appended, and the transformer rewrites name and value
    // alike.
    list.SetValues(u"other", u"x");
    EXPECT_EQ(list.Strings(2), u"OTHER=X");
    // An empty value removes the line instead of storing "NAME=", which takes the count from three
    // back to two.
    list.SetValues(u"name", u"");
    EXPECT_EQ(list.IndexOfName(u"name"), -1);
    EXPECT_EQ(list.Count(), 2);
}

TEST(WideStringList, SortedListsAndDuplicates) {
    TkrWideStringList list;
    list.SetSorted(true);
    EXPECT_EQ(list.Add(u"m"), 0);
    EXPECT_EQ(list.Add(u"c"), 0);
    EXPECT_EQ(list.Add(u"x"), 2);
    EXPECT_EQ(list.Add(u"m"), 1);  // ignored: the existing index
    EXPECT_EQ(list.Count(), 3);
    list.SetDuplicates(dupAccept);
    list.Add(u"m");
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"c", u"m", u"m", u"x"}));
    list.SetDuplicates(dupError);
    EXPECT_THROW(list.Add(u"c"), os::EStringListError);
    int32_t index = -1;
    // The list is c, m, m, x. "n" is absent, so the index is where it would go: after both m's, at
    // 3.
    EXPECT_FALSE(list.Find(u"n", index));
    EXPECT_EQ(index, 3);
    EXPECT_EQ(list.IndexOf(u"x"), 3);
    EXPECT_THROW(list.Insert(0, u"a"), os::EStringListError);
    EXPECT_THROW(list.SetStrings(0, u"a"), os::EStringListError);
    // Insert and SetStrings are refused on a sorted list, but Exchange is not; the lines now read
    // x, m, m, c, no longer in comparer order.
    list.Exchange(0, 3);  // allowed on a sorted list
    EXPECT_EQ(list.Strings(0), u"x");
}

TEST(WideStringList, SortMatchesTheComparer) {
    TkrWideStringList list;
    std::vector<std::u16string> expected;
    for (int i = 0; i < 500; ++i) {
        // The two factors repeat after 26 and 300 steps, so all 500 words differ. The second unit
        // runs past U+01FF, where byte order and code unit order part: U+0200 (00 02) sorts before
        // U+01FF (FF 01).
        std::u16string word = {static_cast<char16_t>(u'a' + (i * 7919) % 26),
                               static_cast<char16_t>(0x100 + (i * 31) % 300)};
        list.Add(word);
        expected.push_back(word);
    }
    list.Sort();
    auto byte = krMakeRef<TkrWideStringByteComparer>();
    std::sort(expected.begin(), expected.end(),
              [&](const std::u16string& a, const std::u16string& b) { return byte->Compare(a, b) < 0; });
    EXPECT_EQ(Lines(list), expected);
}

TEST(WideStringList, IndexErrorsAndGrowth) {
    TkrWideStringList list;
    // On an empty list even index 0 is out of range.
    for (int32_t bad : {0, -1}) {
        try {
            list.Delete(bad);
            FAIL();
        } catch (const os::EStringListError& e) {
            EXPECT_EQ(e.Message(),
                      u"List index out of bounds (" + os::AsciiToUtf16(std::to_string(bad)) + u")");
        }
    }
    EXPECT_THROW(list.Insert(1, u"x"), os::EStringListError);
    std::vector<int32_t> capacities;
    for (int i = 0; i < 100; ++i) {
        list.Add(u"x");
        if (capacities.empty() || capacities.back() != list.GetCapacity())
            capacities.push_back(list.GetCapacity());
    }
    // Capacity grows by 4 up to 12, then by 16 up to 76, then by a quarter rounded down: 76 + 19 =
    // 95, 95 + 23 = 118.
    EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
    list.SetCapacity(10);
    EXPECT_EQ(list.Count(), 10);
    int object = 0;
    list.AddObject(u"o", &object);
    EXPECT_EQ(list.IndexOfObject(&object), 10);
    list.Move(10, 0);
    EXPECT_EQ(list.Objects(0), &object);
    EXPECT_EQ(list.Strings(0), u"o");
}

TEST(WideStringList, EventsAndUpdates) {
    int changing = 0;
    int changed = 0;
    {
        TkrWideStringList list;
        list.SetOnChanging([&](TkrWideStringList&) { ++changing; });
        list.SetOnChange([&](TkrWideStringList&) { ++changed; });
        list.Add(u"a");
        EXPECT_EQ(changing, 1);
        EXPECT_EQ(changed, 1);
        // Replacing "a" with three lines counts as a single change, since the events fire once for
        // the whole update.
        list.SetText(u"x\ny\nz");  // one update
        EXPECT_EQ(changing, 2);
        EXPECT_EQ(changed, 2);
        list.Clear();
        list.Clear();  // empty: no events
        EXPECT_EQ(changed, 3);
        list.Add(u"keep");
    }
    EXPECT_EQ(changing, 4);  // destruction fires nothing
    EXPECT_EQ(changed, 4);
}

TEST(WideStringList, TextSplitsAtEveryBreak) {
    TkrWideStringList list;
    list.SetText(u"a\r\nb\r");
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"a", u"b"}));
    list.SetText(u"1\n2\u000B3\u000C4\u20285\u20296\r\r7");
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"1", u"2", u"3", u"4", u"5", u"6", u"", u"7"}));
    // The explicit length keeps the U+0000, at which the pointer-only constructor would stop.
    list.SetText(std::u16string(u"p\0q", 3));
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"p", u"q"}));
    list.SetText(u"a\nb");
    EXPECT_EQ(list.GetText(), u"a\u2028b");
    EXPECT_EQ(list.GetSeparatedText(u", "), u"a, b");
}

TEST(WideStringList, StreamsInEveryEncoding) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool forceUnicode;
        std::vector<std::u16string> lines;
    };
    // An odd last byte of UTF-16 input is dropped: FF FE 41 yields no line, and the trailing 43 in
    // the third case vanishes. In the 8-bit case 80 becomes the euro sign, as in code page 1252.
    const Case cases[] = {
        {{0xFE, 0xFF, 0x00, 0x41}, false, {u"A"}},
        {{0xFF, 0xFE, 0x41}, false, {}},
        {{0xFF, 0xFE, 0x41, 0x00, 0x0A, 0x00, 0x42, 0x00, 0x43}, false, {u"A", u"B"}},
        {{0x41, 0x00, 0x42, 0x00}, true, {u"AB"}},
        {{0xE9, 0x0D, 0x0A, 0x80}, false, {u"\u00E9", u"\u20AC"}},
        {{0x41}, false, {u"A"}},
        {{}, false, {}},
    };
    for (const Case& c : cases) {
        os::BytesStream stream(c.bytes);
        TkrWideStringList list;
        // Loading replaces the old contents, even when the stream is empty.
        list.Add(u"stale");
        list.LoadFromStream(stream, c.forceUnicode);
        EXPECT_EQ(Lines(list), c.lines);
    }
    TkrWideStringList list;
    list.SetText(u"a\nb\u00E9");
    os::BytesStream unicode;
    list.SaveToStream(unicode, true, true);
    EXPECT_EQ(unicode.Bytes(), (std::vector<uint8_t>{0xFF, 0xFE, 'a', 0, 0x28, 0x20, 'b', 0, 0xE9, 0}));
    os::BytesStream ansi;
    list.SaveToStream(ansi, false, false, 1252);
    // The break between the lines turns into a question mark, so these bytes would load back as
    // one line.
    EXPECT_EQ(ansi.Bytes(), (std::vector<uint8_t>{'a', '?', 'b', 0xE9}));  // no line separator in 1252
    os::BytesStream back(unicode.Bytes());
    TkrWideStringList reloaded;
    reloaded.LoadFromStream(back);
    EXPECT_TRUE(reloaded.Equals(list));
}

TEST(WideStringList, FilesAndProperties) {
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kr_wsl_" + std::to_string(getpid()));
    TkrWideStringList list;
    list.SetText(u"one\ntwo");
    // The defaults write UTF-16 with FF FE in front, which lets LoadFromFile recognise the
    // encoding without being told.
    list.SaveToFile(file);
    TkrWideStringList loaded;
    loaded.LoadFromFile(file);
    EXPECT_TRUE(loaded.Equals(list));
    std::filesystem::remove(file);

    EXPECT_TRUE(list.StoresWideStringsProperty(nullptr));
    EXPECT_FALSE(TkrWideStringList().StoresWideStringsProperty(nullptr));
    EXPECT_FALSE(list.StoresWideStringsProperty(&loaded));
    TkrWideStringList different;
    EXPECT_TRUE(list.StoresWideStringsProperty(&different));
    os::BytesStream stream;
    {
        TkrWriter writer(stream);
        list.WriteWideStringsProperty(writer);
        writer.WriteString(u"short\nform");
        // Flushed so that both values are in the stream before the reader starts on it.
        writer.FlushBuffer();
    }
    stream.SetPosition(0);
    TkrReader reader(stream);
    different.ReadWideStringsProperty(reader);
    EXPECT_TRUE(different.Equals(list));
    // The second value is the plain string; reading it replaces the lines of the first and splits
    // at the LF.
    different.ReadWideStringsProperty(reader);
    EXPECT_EQ(Lines(different), (std::vector<std::u16string>{u"short", u"form"}));
}

TEST(WideStringList, AddStringsAndBytes) {
    os::StringList source;
    source.Add(u"x");
    source.Add(u"y");
    TkrWideStringList list;
    list.AddStrings(source);
    // Adding a list to itself doubles it once; a loop that took the growing count as its limit
    // would not end.
    list.AddStrings(list);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"x", u"y", u"x", u"y"}));
    list.Add(std::string_view("\xE9"), 1252);
    // The same byte decodes by code page: E9 is U+00E9 in 1252 but the Cyrillic U+0439 in 1251.
    list.Add(std::string_view("\xE9"), 1251);
    list.Add(std::string_view("\xE9"), krWideStringsDefaultCodePage);
    EXPECT_EQ(list.Strings(4), u"\u00E9");
    EXPECT_EQ(list.Strings(5), u"\u0439");
    EXPECT_EQ(list.Strings(6), u"\u00E9");
}

}  // namespace
}  // namespace kr
