/*
 * Checks the name helpers on plain values, then runs delete and move against real files in a
 * temporary folder, looking at the error code, the OS error and the context text. The steps of the
 * second test build on each other, since each leaves the files as the next one needs them.
 */
#include "engine/storage/file_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "engine/foundation/errors.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace kr {
namespace {

TEST(FileHelpersTest, JoinAndExtension) {
    EXPECT_EQ(krJoinFolderAndName(u"/data", u"t.kr1"), u"/data/t.kr1");
    EXPECT_EQ(krJoinFolderAndName(u"/data/", u"t.kr1"), u"/data/t.kr1");
    // A closing backslash counts as a separator and is kept as it is, with no slash added.
    EXPECT_EQ(krJoinFolderAndName(u"C:\\data\\", u"t.kr1"), u"C:\\data\\t.kr1");
    EXPECT_EQ(krJoinFolderAndName(u"", u"t.kr1"), u"t.kr1");
    EXPECT_EQ(krFileNameWithExt(u"journal", u"n$2"), u"journal.n$2");
    EXPECT_EQ(krFileNameWithExt(u"name", u""), u"name.");
}

TEST(FileHelpersTest, DeleteAndMoveRaiseFileManagementErrors) {
    // The thread id in the name keeps runs on different threads in separate folders.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kr_file_helpers_test_" + std::to_string(os::CurrentThreadId()));
    std::filesystem::create_directories(dir);
    const auto a = dir / "a.tmp", b = dir / "b.tmp";
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";

    try {
        krMoveFileOrRaise(a, b);  // never replaces an existing file
        // FAIL() returns from the test, so a move that succeeds ends it here.
        FAIL();
    } catch (const EkrFileManagementException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_RENAMEFILE);
        EXPECT_EQ(e.GetOSError(), static_cast<uint32_t>(EEXIST));
        EXPECT_NE(
            e.Message().find(u"RenameFile (from \"" + os::PathToText(a) + u"\" to \"" + os::PathToText(b)),
            std::u16string::npos)
            << os::Utf16ToUtf8(e.Message());
    }
    // The refused move must leave its source in place, because the second move needs it.
    EXPECT_TRUE(std::filesystem::exists(a));
    krDeleteFileOrRaise(b);
    krMoveFileOrRaise(a, b);
    EXPECT_FALSE(std::filesystem::exists(a));
    krDeleteFileOrRaise(b);
    try {
        // The file was deleted just above, so this delete must report ENOENT.
        krDeleteFileOrRaise(b);
        FAIL();
    } catch (const EkrFileManagementException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_DELETEFILE);
        EXPECT_EQ(e.GetOSError(), static_cast<uint32_t>(ENOENT));
        EXPECT_NE(e.Message().find(u"DeleteFile (\"" + os::PathToText(b) + u"\")"), std::u16string::npos);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kr
