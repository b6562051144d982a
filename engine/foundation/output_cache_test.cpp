/*
 * Tests the output cache: the text that values leave in the buffer, what Flush does with it with
 * and without a handler, and the bytes SaveToFile writes. The fixture gives each test a fresh
 * cache. Handlers are lambdas that capture the test's locals, so they must not be called after the
 * test body ends.
 */
#include "engine/foundation/output_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/os_test_support.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {
namespace {

std::string U8(std::u16string_view text) { return os::Utf16ToUtf8(text); }

// Binary mode keeps CR LF and the byte-order mark as they are in the file; text mode could
// translate line ends.
std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OutputCacheTest : public ::testing::Test {
  protected:
    TkrComponentOwned<TkrSimpleOutputCache> cache = krNewComponent<TkrSimpleOutputCache>();
};

TEST_F(OutputCacheTest, WriteAppendsTheTextOfEachValue) {
    struct Case {
        os::Variant value;
        const char* text;
    };
    const Case cases[] = {
        {os::Variant(u"abc"), "abc"}, {os::Variant(-42), "-42"}, {os::Variant(1.5), "1.5"},
        {os::Variant(true), "True"},  {os::Variant::Null(), ""}, {os::Variant(), ""},
    };
    for (const Case& c : cases) {
        cache->Clear();
        cache->Write(c.value);
        EXPECT_EQ(U8(cache->Text()), c.text);
        cache->WriteLn(c.value);
        // WriteLn appends to what Write left, so the text stands twice: -42 gives -42-42 and CR
        // LF.
        EXPECT_EQ(U8(cache->Text()), std::string(c.text) + c.text + "\r\n");
    }
    cache->Clear();
    cache->Write(u"x");
    cache->WriteLn(std::u16string(u"y\u00E9"));
    cache->WriteLn(os::Variant(7));
    cache->Write(std::u16string_view(u"z"));
    EXPECT_EQ(U8(cache->Text()), "xy\u00E9\r\n7\r\nz");
    cache->Clear();
    EXPECT_TRUE(cache->Text().empty());
}

TEST_F(OutputCacheTest, FlushHandsTheTextToTheHandlerAndEmptiesTheBuffer) {
    std::vector<std::u16string> flushed;
    cache->SetOnFlush([&](TkrSimpleOutputCache& sender, std::u16string_view text) {
        EXPECT_EQ(&sender, cache.get());
        // Copied, because the viewed text is gone once Flush returns.
        flushed.emplace_back(text);
    });
    cache->WriteLn(u"first");
    cache->Flush();
    cache->Write(u"second");
    cache->Flush();
    cache->Flush();  // an empty buffer is handed on too
    ASSERT_EQ(flushed.size(), 3u);
    EXPECT_EQ(U8(flushed[0]), "first\r\n");
    EXPECT_EQ(U8(flushed[1]), "second");
    EXPECT_EQ(U8(flushed[2]), "");
    EXPECT_TRUE(cache->Text().empty());

    cache->SetOnFlush(nullptr);
    // Without a handler Flush still empties the buffer, and the text is gone.
    cache->Write(u"dropped");
    cache->Flush();
    EXPECT_TRUE(cache->Text().empty());
    EXPECT_EQ(flushed.size(), 3u);
}

TEST_F(OutputCacheTest, HandlerMayWriteToTheCacheItFlushes) {
    std::u16string received;
    cache->SetOnFlush([&](TkrSimpleOutputCache& sender, std::u16string_view text) {
        // Makes the buffer grow during the call; a view into the live buffer would then dangle,
        // which is why Flush swaps the text out first.
        sender.Write(u"written while flushing, and long enough to move the buffer somewhere else");
        received.assign(text);  // still the flushed text
    });
    cache->Write(u"flushed");
    cache->Flush();
    EXPECT_EQ(U8(received), "flushed");
    EXPECT_EQ(U8(cache->Text()), "written while flushing, and long enough to move the buffer somewhere else");
}

TEST_F(OutputCacheTest, FailedFlushKeepsTheText) {
    cache->SetOnFlush([](TkrSimpleOutputCache& sender, std::u16string_view) {
        // Written before the throw, so it must end up behind the kept text.
        sender.Write(u" [retry]");
        throw std::runtime_error("sink unavailable");
    });
    cache->Write(u"output");
    EXPECT_THROW(cache->Flush(), std::runtime_error);
    EXPECT_EQ(U8(cache->Text()), "output [retry]");
}

TEST_F(OutputCacheTest, SaveToFileWritesUtf8LinesWithByteOrderMark) {
    os::test_support::TempFolder folder;
    const std::filesystem::path file = folder / "out.txt";
    struct Case {
        const char16_t* text;
        const char* bytes;
    };
    // LF, CR LF and a lone CR each end a line, so CR CR LF after a gives a and an empty line. A
    // last line without an end gets one, and empty text leaves just the mark.
    const Case cases[] = {
        {u"a\nb",
         "\xEF\xBB\xBF"
         "a\r\nb\r\n"},
        {u"a\r\nb\r\n",
         "\xEF\xBB\xBF"
         "a\r\nb\r\n"},
        {u"a\r\r\n\u00E9\u20AC",
         "\xEF\xBB\xBF"
         "a\r\n\r\n\xC3\xA9\xE2\x82\xAC\r\n"},
        {u"", "\xEF\xBB\xBF"},
    };
    for (const Case& c : cases) {
        cache->Clear();
        cache->Write(c.text);
        cache->SaveToFile(file);  // replaces the previous file
        EXPECT_EQ(ReadFileBytes(file), c.bytes) << U8(c.text);
        EXPECT_EQ(U8(cache->Text()), U8(c.text));  // the buffer stays
    }
    // The folder is not created on the way, so opening the file fails with ENOENT.
    os::test_support::ExpectOSError(ENOENT, [&] { cache->SaveToFile(folder / "missing" / "out.txt"); });
}

}  // namespace
}  // namespace kr
