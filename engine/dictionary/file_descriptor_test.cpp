/*
 * Tests the file list and the single file descriptor: extension rules, block sizes, notifications,
 * renaming, validation and streaming. List tests work on the files descriptor of a TestDictionary,
 * while a file built with a null parent covers what works without a dictionary. FileWatcher stands
 * in for an item that refers to files by number; it logs the notifications it gets and can refuse
 * a removal. The stream tests save to bytes, then load them into another dictionary, partly after
 * editing them.
 */
#include "engine/dictionary/file_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/dictionary/core_descriptor_test_support.h"

namespace kr {
namespace {

using namespace testing;

// Records the file notifications it gets, like the descriptors that refer to files by number.
class FileWatcher : public TkrDictionaryItem {
  public:
    // Registers itself while being built, so a test creates it after the files whose setup it
    // should not log.
    explicit FileWatcher(TkrDescriptorOwner* aParent) : TkrDictionaryItem(aParent) {
        diAddToFileChangeNotifies();
    }
    void diFileChangeNotify(bool aBefore, int32_t aOld, int32_t aNew) override {
        // An entry reads before:old:new, with 1 for the call before the change and 0 for the one
        // after. Logging comes ahead of the refusal, so a refused removal still leaves its entry.
        Calls.push_back(std::to_string(aBefore) + ":" + std::to_string(aOld) + ":" + std::to_string(aNew));
        if (aBefore && aOld == Uses && aNew == -1)
            krRaiseDictionary(DBIERR_KR_DICT_OBJINUSE,
                              u"Cannot remove file %d because it is still referenced by an index", {Uses});
    }
    std::vector<std::string> Calls;
    // -2 is neither a position nor the -1 for "none", so by default no removal is refused.
    int32_t Uses = -2;
};

TEST(FileDescriptors, AddingChecksExtensions) {
    TestDictionary dictionary;
    TkrFilesDescriptor& files = *dictionary.Files;
    // "IDX" is a valid identifier, but the list is empty and the first file must have no
    // extension.
    EXPECT_EQ(ErrorCodeOf([&] { files.AddFile(u"IDX", krbs4k, u""); }), 10042u);
    EXPECT_TRUE(
        Contains(MessageOf([&] { files.AddFile(u"IDX", krbs4k, u""); }), u"Invalid file extension: \"IDX\""));
    TkrFileDescriptor& base = files.AddFile(u"", krbs8k, u"Data/DataDict File");
    EXPECT_EQ(base.Number(), 0);
    EXPECT_EQ(base.BlockSizeBytes(), 8192);
    EXPECT_EQ(base.InitialSize(), 4);
    EXPECT_EQ(base.GrowSize(), 1);
    // With a base file present, the empty extension fails the identifier check before the
    // duplicate search runs, hence 10042 and not 10009.
    EXPECT_EQ(ErrorCodeOf([&] { files.AddFile(u"", krbs4k, u""); }), 10042u);
    EXPECT_EQ(ErrorCodeOf([&] { files.AddFile(u"a;b", krbs4k, u""); }), 10042u);
    files.AddFile(u"BLB", krbs4k, u"");
    EXPECT_EQ(ErrorCodeOf([&] { files.AddFile(u"blb", krbs4k, u""); }), 10009u);
    EXPECT_TRUE(Contains(MessageOf([&] { files.AddFile(u"blb", krbs4k, u""); }),
                         u"Duplicated file extension: \"blb\""));
    files.AddFile(u"$TMP", krbs16k, u"");
    EXPECT_EQ(files.FileCount(), 3);
    EXPECT_EQ(files.GetFileFromExt(u"Blb"), 1);
    EXPECT_EQ(files.GetFileFromExt(u""), 0);
    EXPECT_EQ(files.GetFileFromExt(u"IDX"), -1);
    // The usable size comes from the dictionary root above the file, which here takes 64 bytes off
    // the block.
    EXPECT_EQ(files.FileDescriptor(1).UsableBlockSize(), 4096 - 64);
}

TEST(FileDescriptors, BlockSizes) {
    // Without a parent the setters still work, but UsableBlockSize has no root to ask.
    TkrFileDescriptor file(nullptr, u"X");
    file.SetBlockSizeBytes(16384);
    EXPECT_EQ(file.BlockSize(), krbs16k);
    file.SetBlockSizeBytes(65536);
    EXPECT_EQ(file.BlockSize(), krbs64k);
    EXPECT_EQ(ErrorCodeOf([&] { file.SetBlockSizeBytes(12000); }), 10004u);
    EXPECT_TRUE(
        Contains(MessageOf([&] { file.SetBlockSizeBytes(12000); }), u"12000 is not a valid BlockSize"));
    // krbs4M is a value of the enum but lies outside the sizes a file may have. The next check
    // shows that the refused call left 64k in place.
    EXPECT_EQ(ErrorCodeOf([&] { file.SetBlockSize(krbs4M); }), 10004u);
    EXPECT_EQ(file.BlockSize(), krbs64k);
    EXPECT_EQ(ErrorCodeOf([&] { file.UsableBlockSize(); }), 8712u);  // no dictionary above
    EXPECT_EQ(ErrorCodeOf([&] { file.SetGrowSize(0); }), 10004u);
}

TEST(FileDescriptors, ListChangesNotifyAndRenumber) {
    TestDictionary dictionary;
    TkrFilesDescriptor& files = *dictionary.Files;
    files.AddFile(u"", krbs4k, u"");
    files.AddFile(u"IX1", krbs4k, u"");
    FileWatcher watcher(&dictionary);

    // Inserting at 1 pushes IX1 from position 1 to 2, and its number must follow.
    files.InsertFileAt(1, u"BLB", krbs4k, u"");
    EXPECT_EQ(files.FileDescriptor(2).Extension(), u"IX1");
    EXPECT_EQ(files.FileDescriptor(2).Number(), 2);
    files.InsertFileAt(3, u"IX2", krbs4k, u"");  // at the end: only the before-notification
    files.MoveFile(3, 1);
    EXPECT_EQ(files.FileDescriptor(1).Extension(), u"IX2");
    EXPECT_EQ(files.FileDescriptor(3).Number(), 3);
    // Three changes give five entries: two for the insertion at 1, one for the insertion at the
    // end and two for the move from 3 to 1.
    EXPECT_EQ(watcher.Calls, (std::vector<std::string>{"1:-1:1", "0:-1:1", "1:-1:3", "1:3:1", "0:3:1"}));

    EXPECT_EQ(ErrorCodeOf([&] { files.MoveFile(0, 1); }), 9999u);
    // Four files allow moves within 1 to 3. The source 1 is fine, so the message names the target
    // 4.
    EXPECT_TRUE(Contains(MessageOf([&] { files.MoveFile(1, 4); }), u"Index out of bounds: 4"));
    // Position 4 would append to the four files; 5 is the first one out of range.
    EXPECT_EQ(ErrorCodeOf([&] { files.InsertFileAt(5, u"IX3", krbs4k, u""); }), 9999u);

    watcher.Calls.clear();
    // From here on the watcher refuses to let file 2 go, so RemoveFile(2) must fail and leave four
    // files.
    watcher.Uses = 2;
    EXPECT_EQ(ErrorCodeOf([&] { files.RemoveFile(2); }), 15502u);
    EXPECT_EQ(files.FileCount(), 4);
    EXPECT_EQ(ErrorCodeOf([&] { files.RemoveFile(0); }), 15502u);
    EXPECT_TRUE(Contains(MessageOf([&] { files.RemoveFile(0); }), u"Cannot remove the base file descriptor"));
    files.RemoveFile(7);  // out of range: nothing
    files.RemoveFile(1);
    EXPECT_EQ(files.FileCount(), 3);
    EXPECT_EQ(files.FileDescriptor(1).Extension(), u"BLB");
    EXPECT_EQ(files.FileDescriptor(1).Number(), 1);
    // The refused removal shows only its first call. Removing file 0 or 7 logs nothing, because
    // both end before any notification.
    EXPECT_EQ(watcher.Calls, (std::vector<std::string>{"1:2:-1", "1:1:-1", "0:1:-1"}));

    watcher.Calls.clear();
    // Without this reset the watcher would refuse position 2 and Clear would raise.
    watcher.Uses = -2;
    files.Clear(true);
    EXPECT_EQ(files.FileCount(), 0);
    // All calls before the change come first, then all calls after it, each round running from the
    // last file down to file 0.
    EXPECT_EQ(watcher.Calls,
              (std::vector<std::string>{"1:2:-1", "1:1:-1", "1:0:-1", "0:2:-1", "0:1:-1", "0:0:-1"}));
}

TEST(FileDescriptors, Renaming) {
    TestDictionary dictionary;
    TkrFilesDescriptor& files = *dictionary.Files;
    files.AddFile(u"", krbs4k, u"");
    files.AddFile(u"blb", krbs4k, u"");
    files.AddFile(u"IDX", krbs4k, u"");
    files.RenameFile(1, u"BLB");  // a change of case only
    EXPECT_EQ(files.FileDescriptor(1).Extension(), u"BLB");
    // File 2 already has "IDX", and the comparison ignores case.
    EXPECT_EQ(ErrorCodeOf([&] { files.RenameFile(1, u"idx"); }), 10009u);
    EXPECT_EQ(ErrorCodeOf([&] { files.RenameFile(0, u"DAT"); }), 9999u);
    EXPECT_EQ(ErrorCodeOf([&] { files.RenameFile(3, u"DAT"); }), 9999u);
    EXPECT_EQ(ErrorCodeOf([&] { files.RenameFile(1, u""); }), 10042u);
    files.RenameFile(u"idx", u"IX");
    EXPECT_EQ(files.FileDescriptor(2).Extension(), u"IX");
    // The failed lookup returns -1, which the message then shows as the index.
    EXPECT_TRUE(Contains(MessageOf([&] { files.RenameFile(u"NONE", u"X"); }), u"Index out of bounds: -1"));
}

TEST(FileDescriptors, CheckValid) {
    TestDictionary dictionary;
    TkrFilesDescriptor& files = *dictionary.Files;
    // An empty list is invalid, as a table needs at least its base file.
    EXPECT_EQ(ErrorCodeOf([&] { files.CheckValid(true); }), 10003u);
    files.AddFile(u"", krbs4k, u"");
    files.AddFile(u"A", krbs4k, u"");
    files.CheckValid(true);
}

TEST(FileDescriptors, StreamRoundTrip) {
    TestDictionary dictionary;
    TkrFilesDescriptor& files = *dictionary.Files;
    // Sizes differ from the defaults 4 and 1, so a value lost in the stream would show up after
    // loading.
    files.AddFile(u"", krbs8k, u"Data/DataDict File").SetInitialSize(16);
    files.AddFile(u"BLB", krbs32k, u"Blobs").SetGrowSize(8);
    const std::vector<uint8_t> bytes = SaveItem(files);

    TestDictionary other;
    LoadItem(*other.Files, bytes);
    EXPECT_TRUE(other.Files->IsEqual(files));
    EXPECT_EQ(other.Files->FileDescriptor(1).BlockSize(), krbs32k);
    EXPECT_EQ(other.Files->FileDescriptor(0).InitialSize(), 16);
    EXPECT_EQ(other.Files->FileDescriptor(1).GrowSize(), 8);
    EXPECT_EQ(other.Files->FileDescriptor(1).Number(), 1);
    other.Files->FileDescriptor(1).SetDesc(u"Other");
    EXPECT_FALSE(other.Files->IsEqual(files));

    // One below the lowest client version that can receive a file list.
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(files, 19999); }), 12039u);

    // The file record: header, version 1, description, block size in bytes, initial and grow size.
    TkrFileDescriptor single(nullptr, u"X");
    single.SetBlockSizeBytes(16384);
    const std::vector<uint8_t> record = SaveItem(single);
    const std::vector<uint8_t> tail{0x02, 0x01, 0x12, 0x00, 0x00, 0x00, 0x00,
                                    0x03, 0x00, 0x40, 0x02, 0x04, 0x02, 0x01};
    // Stops the test if the record is too short, since end() - tail.size() would then point before
    // its beginning. Only the end is compared because the base class writes its own part first.
    ASSERT_GE(record.size(), tail.size());
    EXPECT_EQ(std::vector<uint8_t>(record.end() - tail.size(), record.end()), tail);
}

TEST(FileDescriptors, StreamOddities) {
    // A first file written with an extension reads back without one.
    TestDictionary dictionary;
    TkrFilesDescriptor& files = *dictionary.Files;
    files.AddFile(u"", krbs4k, u"");
    files.AddFile(u"X", krbs4k, u"");
    std::vector<uint8_t> bytes = SaveItem(files);
    // The first extension is the empty wide string (12 00 00 00 00) after the class name; make it "Q".
    const std::vector<uint8_t> className{'T', 'k', 'r', 'F', 'i', 'l', 'e', 'D', 'e',
                                         's', 'c', 'r', 'i', 'p', 't', 'o', 'r'};
    // Steps past the first class name to the extension of file 0. The name of the list's own class
    // does not match, as it has an "s" after "File".
    auto at = std::search(bytes.begin(), bytes.end(), className.begin(), className.end()) + className.size();
    ASSERT_EQ(*at, 0x12);
    // Erasing invalidates the iterator, so the returned one is needed for the insertion.
    at = bytes.erase(at, at + 5);
    bytes.insert(at, {0x06, 0x01, 'Q'});
    TestDictionary other;
    LoadItem(*other.Files, bytes);
    EXPECT_EQ(other.Files->FileDescriptor(0).Extension(), u"");

    // Unknown class names and block sizes are refused.
    std::vector<uint8_t> badClass = SaveItem(files);
    auto name = std::search(badClass.begin(), badClass.end(), className.begin(), className.end());
    // Swapping one letter keeps the name's length, so the rest of the stream still reads correctly
    // and the class lookup is what fails.
    name[3] = 'X';
    EXPECT_EQ(ErrorCodeOf([&] {
                  TestDictionary t;
                  LoadItem(*t.Files, badClass);
              }),
              15499u);
    EXPECT_TRUE(Contains(MessageOf([&] {
                             TestDictionary t;
                             LoadItem(*t.Files, badClass);
                         }),
                         u"FileDescriptor class is not supported: TkrXileDescriptor"));
}

}  // namespace
}  // namespace kr
