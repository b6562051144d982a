/*
 * Exercises File and the free file functions against the real file system: share modes, creation
 * modes, positional and scattered transfers, temporary files, renaming and name lookup. Each test
 * works in its own temporary folder, where the fixture's helpers create files and read them back
 * through File itself. Lock rules are checked between two opens in one process and also from a
 * forked child, which reports by its exit code. Two tests install a fault hook to record or
 * shorten transfers and put the earlier hook back before they check the results.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os_test_support.h"

namespace kr::os {
namespace {

namespace fs = std::filesystem;

using test_support::ExpectOSError;

class FileTest : public ::testing::Test {
  protected:
    // Creates the file or empties an existing one, writes the contents at offset 0 and answers the
    // full path. The File is closed on return, so its locks are gone before the test opens the
    // path again.
    fs::path Make(const std::string& name, std::string_view contents = "") {
        const fs::path path = folder_ / name;
        File file = File::Open(path, faWrite, fcCreateAlways, fsDenyNone);
        file.WriteAt(0, contents.data(), contents.size());
        return path;
    }

    // Sizes the string from the open file and expects one ReadAt to fill it. The open itself
    // raises if an exclusive or read-denying open still holds the file.
    static std::string ReadAll(const fs::path& path) {
        File file = File::Open(path, faRead, fcOpenExisting, fsDenyNone);
        std::string text(static_cast<size_t>(file.Size()), '\0');
        EXPECT_EQ(file.ReadAt(0, text.data(), text.size()), text.size());
        return text;
    }

    // Counts entries of every kind, so a name left behind by a temporary file shows up as a number
    // above 0.
    size_t EntriesInFolder() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

    test_support::TempFolder temp_;
    // Refers into temp_, so temp_ has to stay declared before it.
    const fs::path& folder_ = temp_.Path();
};

TEST_F(FileTest, ShareModesBetweenTwoOpens) {
    // Two opens of one file, the first still held during the second; `allowed` tells whether the
    // second should succeed.
    struct Case {
        FileAccess first_access;
        FileShare first_share;
        FileAccess second_access;
        FileShare second_share;
        bool allowed;
    };
    const Case cases[] = {
        // An exclusive open excludes every other open, and waits for none to be there.
        {faRead, fsExclusive, faRead, fsDenyNone, false},
        {faReadWrite, fsExclusive, faWrite, fsDenyNone, false},
        {faRead, fsDenyNone, faRead, fsExclusive, false},
        // Two opens for writing never coexist.
        {faReadWrite, fsDenyNone, faReadWrite, fsDenyNone, false},
        {faWrite, fsDenyNone, faWrite, fsDenyNone, false},
        {faReadWrite, fsDenyWrite, faWrite, fsDenyNone, false},
        // Readers that deny nothing join anything but an exclusive or read-denying open.
        {faReadWrite, fsDenyNone, faRead, fsDenyNone, true},
        {faReadWrite, fsDenyWrite, faRead, fsDenyNone, true},
        {faRead, fsDenyWrite, faRead, fsDenyNone, true},
        {faWrite, fsDenyRead, faRead, fsDenyNone, false},
        // Deny write keeps writers out, both ways round, but lets other readers in.
        {faRead, fsDenyWrite, faReadWrite, fsDenyNone, false},
        {faReadWrite, fsDenyNone, faRead, fsDenyWrite, false},
        {faRead, fsDenyWrite, faRead, fsDenyWrite, true},
        // Deny read keeps readers out; a writer that denies nothing is still refused by its write.
        {faRead, fsDenyNone, faWrite, fsDenyRead, false},
        {faWrite, fsDenyRead, faWrite, fsDenyNone, false},
    };
    const fs::path path = Make("shared.dat", "data");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.first_access) << "/" << int(c.first_share) << " then "
                                        << int(c.second_access) << "/" << int(c.second_share));
        // Lives until the end of the iteration, so it is held during the second open and its locks
        // are gone before the next case.
        File first = File::Open(path, c.first_access, fcOpenExisting, c.first_share);
        try {
            File second = File::Open(path, c.second_access, fcOpenExisting, c.second_share);
            // Reached only when the second open succeeded. A refusal goes to the handler, where
            // the same flag must be false; an exception of another type escapes and fails the
            // test.
            EXPECT_TRUE(c.allowed);
        } catch (const ESharingViolation& e) {
            EXPECT_FALSE(c.allowed);
            EXPECT_EQ(e.ErrorCode(), kSharingViolation);
            EXPECT_STREQ(e.ClassName(), "ESharingViolation");
            EXPECT_NE(std::string(e.what()).find("shared.dat"), std::string::npos) << e.what();
        }
    }
    // Closing releases the locks.
    { File writer = File::Open(path, faReadWrite, fcOpenExisting, fsExclusive); }
    // The block above closed its File on leaving, so this exclusive open succeeds only if
    // destruction gave the locks back. This File is a temporary and closes at the end of the
    // statement.
    File::Open(path, faReadWrite, fcOpenExisting, fsExclusive);
}

// Opens an existing file and closes it again: 0 opened, 1 sharing violation, 2 other failure.
int OpenOutcome(const fs::path& path, FileAccess access, FileShare share) {
    // Exceptions become numbers because the answer may have to cross a process boundary as an exit
    // code.
    try {
        File::Open(path, access, fcOpenExisting, share);
        return 0;
    } catch (const ESharingViolation&) {
        return 1;
    } catch (...) {
        return 2;
    }
}

// Runs `child` in a forked process and answers its exit code; the wait is bounded.
template <class Child>
int RunInChildProcess(Child child) {
    // The child works on a copy of the parent's memory, so the callable may use what it captured
    // by reference, but nothing it changes there reaches the parent.
    const pid_t pid = ::fork();
    // _exit ends the child without running the exit handlers and static destructors it inherited
    // from the test program. Only the low 8 bits of the value reach the parent, so results must
    // stay within 0 to 255.
    if (pid == 0) ::_exit(child());
    EXPECT_GT(pid, 0);
    int status = 0;
    // Polls without blocking every 10 ms, 2000 times at most, which is about 20 seconds. A child
    // ended by a signal has no exit code and answers -1.
    for (int waited_ms = 0; waited_ms < 20000; waited_ms += 10) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The child has been killed and waited for by now, so no zombie process stays behind.
    ADD_FAILURE() << "child process did not finish";
    return -1;
}

TEST_F(FileTest, SecondProcessCannotOpenForWriting) {
    const fs::path path = Make("table.kr1", "block");
    // The child opens the path anew after the fork, so its open stands as a second one beside the
    // parent's, which stays held.
    const auto try_open = [&path](FileAccess access, FileShare share) {
        return RunInChildProcess([&] { return OpenOutcome(path, access, share); });
    };
    {
        File writer = File::Open(path, faReadWrite, fcOpenExisting, fsDenyWrite);
        EXPECT_EQ(try_open(faReadWrite, fsDenyWrite), 1);
        EXPECT_EQ(try_open(faWrite, fsDenyNone), 1);
        EXPECT_EQ(try_open(faRead, fsDenyNone), 0) << "a plain reader may look";
    }
    {
        File exclusive = File::Open(path, faRead, fcOpenExisting, fsExclusive);
        EXPECT_EQ(try_open(faRead, fsDenyNone), 1);
    }
    // Both blocks have closed their files, so even an exclusive open gets through. It would fail
    // if a finished child or an earlier open had left a lock.
    EXPECT_EQ(try_open(faReadWrite, fsExclusive), 0) << "locks end with the open";
}

TEST_F(FileTest, CreationModes) {
    // One creation mode tried on a missing or an existing file. A `size_after` of -1 means that
    // the path must still be missing afterwards.
    struct Case {
        FileCreation creation;
        bool exists;
        int error;           // 0: opens
        int64_t size_after;  // of a file that held "abc", or of a new one
    };
    const Case cases[] = {
        {fcCreateNew, false, 0, 0},
        {fcCreateNew, true, EEXIST, 3},
        {fcCreateAlways, false, 0, 0},
        {fcCreateAlways, true, 0, 0},
        {fcOpenExisting, false, ENOENT, -1},
        {fcOpenExisting, true, 0, 3},
        {fcOpenAlways, false, 0, 0},
        {fcOpenAlways, true, 0, 3},
        {fcTruncateExisting, false, ENOENT, -1},
        {fcTruncateExisting, true, 0, 0},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "creation " << int(c.creation) << " exists " << c.exists);
        // Each round has a name of its own (c0, c1 and so on), so no case meets a file that
        // another one left.
        const fs::path path = folder_ / ("c" + std::to_string(round++));
        // Make puts the folder in front itself, so it gets the bare file name.
        if (c.exists) Make(path.filename().native(), "abc");
        if (c.error != 0) {
            ExpectOSError(c.error, [&] { File::Open(path, faReadWrite, c.creation, fsDenyNone); });
        } else {
            File file = File::Open(path, faReadWrite, c.creation, fsDenyNone);
            EXPECT_EQ(file.Size(), c.size_after);
        }
        // Looks at the disk as well, after the File has closed. For fcCreateNew on an existing
        // file this shows that the EEXIST refusal left the 3 bytes of "abc" alone.
        if (c.size_after >= 0) {
            EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), c.size_after);
        } else {
            EXPECT_FALSE(FileExists(path));
        }
    }
}

TEST_F(FileTest, RefusedOpenNeverEmptiesTheFile) {
    const fs::path path = Make("keep.dat", "precious");
    File holder = File::Open(path, faReadWrite, fcOpenExisting, fsDenyWrite);
    // Both modes empty a file, but they may do so only once the share locks are held. If the
    // system truncated the file as part of the open, the refusal would come too late and the size
    // would be 0 instead of 8.
    for (FileCreation creation : {fcCreateAlways, fcTruncateExisting}) {
        EXPECT_THROW(File::Open(path, faReadWrite, creation, fsDenyNone), ESharingViolation);
        EXPECT_EQ(fs::file_size(path), 8u);
    }
}

TEST_F(FileTest, PositionalReadsAndWrites) {
    File file = File::Open(folder_ / "io.dat", faReadWrite, fcCreateNew, fsExclusive, /*write_through=*/true);
    EXPECT_TRUE(file.WriteThrough());
    file.WriteAt(0, "0123456789", 10);
    file.WriteAt(20, "xy", 2);  // beyond the end: the gap reads as zeros
    EXPECT_EQ(file.Size(), 22);

    char buffer[32];
    std::memset(buffer, '?', sizeof buffer);
    // The file has 22 bytes, so 16 asked at offset 8 give 22 - 8 = 14: "89", the ten zeros of the
    // gap at 10 to 19, then "xy".
    EXPECT_EQ(file.ReadAt(8, buffer, 16), 14u) << "short only at the end of the file";
    EXPECT_EQ(std::string(buffer, 14), std::string("89") + std::string(10, '\0') + "xy");
    // At the end or beyond it a read answers 0 and does not raise, and so does a read of 0 bytes.
    EXPECT_EQ(file.ReadAt(22, buffer, 4), 0u);
    EXPECT_EQ(file.ReadAt(1000, buffer, 4), 0u);
    EXPECT_EQ(file.ReadAt(3, buffer, 0), 0u);

    file.SetEndOfFile(4);
    EXPECT_EQ(file.Size(), 4);
    // Cut to 4 and grown again to 6: bytes 4 and 5 must come back as zeros, not as the "45" that
    // stood there before.
    file.SetEndOfFile(6);
    EXPECT_EQ(file.ReadAt(0, buffer, 10), 6u);
    EXPECT_EQ(std::string(buffer, 6), std::string("0123\0\0", 6));
    file.Flush();

    // Scattered: the bytes fill the buffers one after another, empty ones passed over, and stop at the end.
    file.WriteAt(6, "6789", 4);
    char a[3];
    char b[4];
    char c[8];
    const IoBuffer buffers[] = {{a, sizeof a}, {nullptr, 0}, {b, sizeof b}, {c, sizeof c}};
    // The file now holds "0123", two zeros and "6789", ten bytes. From offset 1 nine are left:
    // three fill a, four fill b and two go into c.
    EXPECT_EQ(file.ReadAtV(1, buffers), 9u);
    EXPECT_EQ(std::string(a, 3), std::string("123"));
    // The literal is split because "\0" followed directly by "67" would be read as the single
    // octal escape \067.
    EXPECT_EQ(std::string(b, 4), std::string("\0\0"
                                             "67",
                                             4));
    EXPECT_EQ(std::string(c, 2), std::string("89"));
    EXPECT_EQ(file.ReadAtV(10, buffers), 0u);
    ExpectOSError(EINVAL, [&] { file.ReadAtV(-1, buffers); });

    ExpectOSError(EINVAL, [&] { file.ReadAt(-1, buffer, 1); });
    ExpectOSError(EINVAL, [&] { file.WriteAt(-1, buffer, 1); });
    ExpectOSError(EINVAL, [&] { file.SetEndOfFile(-1); });
}

// Gathered writes and scattered reads of many buffers, past the count one system call takes: every byte
// lands in its place and comes back in order, and a read past the end stops there.
TEST_F(FileTest, ManyBuffersMoveEveryByteInOrder) {
    File file = File::Open(folder_ / "many.bin", faReadWrite, fcCreateAlways, fsExclusive);
    // The last count is above IOV_MAX, the most buffers one vectored system call accepts, so that
    // transfer has to be split and continued at the right offset.
    for (const size_t count : {size_t{3}, size_t{64}, size_t{65}, size_t{IOV_MAX} + 300}) {
        SCOPED_TRACE(count);
        std::vector<unsigned char> bytes(count * 3);
        // The count is mixed into the pattern, so bytes left from the round before would not pass
        // for this round's.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + count);
        std::vector<IoBuffer> out;
        for (size_t i = 0; i < count; ++i) out.push_back({bytes.data() + i * 3, 3});
        // Emptied first, so that the size below counts this round alone: a gap of 5 bytes plus 3
        // for each buffer, 14 for a count of 3.
        file.SetEndOfFile(0);
        file.WriteAtV(5, out);
        ASSERT_EQ(static_cast<int64_t>(5 + bytes.size()), file.Size());
        // Read back in pieces of 2 bytes with an empty buffer after each, one piece more than the file has.
        std::vector<unsigned char> back(bytes.size() + 2, 0xEE);
        std::vector<IoBuffer> in;
        for (size_t i = 0; i < back.size(); i += 2) {
            in.push_back({back.data() + i, 2});
            in.push_back({nullptr, 0});
        }
        ASSERT_EQ(bytes.size(), file.ReadAtV(5, in));
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
        // The read buffer was filled with 0xEE beforehand; the byte just after the data still has
        // it, so the read stopped where the file ends.
        EXPECT_EQ(0xEE, back[bytes.size()]);
    }
}

// A read-only reopen reads the file this open has (also once renamed or deleted) with what this open
// writes later, and closing it keeps this open's share locks.
TEST_F(FileTest, ReopenForReadingSharesTheFileNotTheLocks) {
    const fs::path path = Make("data.bin", "abcdef");
    File file = File::Open(path, faReadWrite, fcOpenExisting, fsExclusive);
    File reader = file.ReopenForReading();
    ASSERT_TRUE(reader.IsOpen());
    // The reopen has a descriptor of its own, so closing either File leaves the other usable.
    EXPECT_NE(file.Handle(), reader.Handle());
    EXPECT_EQ(faRead, reader.Access());
    char buffer[8] = {};
    ExpectOSError(EBADF, [&] { reader.WriteAt(0, "x", 1); });
    // Written after `reader` was made; the read through it further down must show these bytes.
    file.WriteAt(2, "XY", 2);
    const fs::path renamed = folder_ / "renamed.bin";
    RenameFile(path, renamed);
    Make("data.bin", "other");  // a new file under the old name is not the one reopened
    File later = file.ReopenForReading();
    // Reopening by the stored path would find the new file with the five bytes of "other". Six
    // bytes with the later write in them show that the original file was reached.
    ASSERT_EQ(6u, later.ReadAt(0, buffer, 6));
    EXPECT_EQ("abXYef", std::string(buffer, 6));
    // Removing the last name does not free the data while a descriptor is open, so `reader` goes
    // on reading it.
    DeleteFile(renamed);
    ASSERT_EQ(6u, reader.ReadAt(0, buffer, 6));
    EXPECT_EQ("abXYef", std::string(buffer, 6));
    // Closing reopens drops no lock of the exclusive open.
    fs::remove(folder_ / "data.bin");
    File again = File::Open(folder_ / "data.bin", faReadWrite, fcCreateAlways, fsExclusive);
    File second = again.ReopenForReading();
    // With classic process-owned record locks, closing any descriptor of a file drops all locks
    // the process has on it. This close would bring that out, and the open below would then
    // succeed.
    second.Close();
    ExpectOSError(kSharingViolation,
                  [&] { File::Open(folder_ / "data.bin", faRead, fcOpenExisting, fsDenyNone); });
    // Reopening a File that holds nothing gives another closed one instead of raising.
    EXPECT_FALSE(File().ReopenForReading().IsOpen());
}

TEST_F(FileTest, LargeTransferRoundTrips) {
    // The odd 17 bytes and the start at offset 5 keep both ends of the transfer off block
    // boundaries.
    std::vector<unsigned char> data(3 * 1024 * 1024 + 17);
    // The first term repeats every 256 bytes; i >> 12 adds one more for each 4096, so neighbouring
    // pages differ and a swapped or repeated one is noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
    File file = File::Open(folder_ / "big.dat", faReadWrite, fcCreateNew, fsExclusive);
    file.WriteAt(5, data.data(), data.size());
    std::vector<unsigned char> back(data.size());
    EXPECT_EQ(file.ReadAt(5, back.data(), back.size()), back.size());
    EXPECT_EQ(back, data);
}

// Gathered writes put the buffers' bytes one after another, past the system's limit of buffers per call
// and across empty ones; under a test hook they are the one write of their bytes joined.
TEST_F(FileTest, GatheredWritesEqualOneWriteOfTheJoinedBytes) {
    File file = File::Open(folder_ / "gathered.dat", faReadWrite, fcCreateNew, fsExclusive);
    std::vector<std::vector<unsigned char>> parts;
    std::vector<unsigned char> joined;
    std::vector<IoBuffer> buffers;
    for (int i = 0; i < 2500; ++i) {
        // Each part is a run of one byte value, 1 to 13 long, and empty when i % 7 is 3. So i = 3
        // gives no bytes, and i = 4 gives five bytes of value 4.
        parts.emplace_back(i % 7 == 3 ? 0 : 1 + i % 13, static_cast<unsigned char>(i));
        joined.insert(joined.end(), parts.back().begin(), parts.back().end());
    }
    // The buffers only point into `parts`, which must stay alive and unchanged through both
    // writes.
    for (auto& part : parts) buffers.push_back({part.data(), part.size()});
    file.WriteAtV(3, buffers);
    // The write started at 3, so the first three bytes read back are the gap and are left out of
    // the comparison.
    std::vector<unsigned char> back(joined.size() + 3);
    EXPECT_EQ(file.ReadAt(0, back.data(), back.size()), back.size());
    EXPECT_EQ(std::vector<unsigned char>(back.begin() + 3, back.end()), joined);

    // Static, because a lambda without captures can reach it only that way. It outlives the test,
    // hence the clear before use.
    static std::vector<std::pair<int64_t, size_t>> writes;
    writes.clear();
    const FileFaultHook before = SetFileFaultHook(
        [](FileOperation aOperation, const std::filesystem::path&, int64_t aOffset, size_t aCount) {
            if (aOperation == FileOperation::Write) writes.emplace_back(aOffset, aCount);
            // A default FileFault asks for nothing, and the write goes on as usual.
            return FileFault{};
        });
    file.WriteAtV(100, buffers);
    // The earlier hook goes back before the checks, so the reads below and later tests do not meet
    // this one.
    SetFileFaultHook(before);
    EXPECT_EQ(writes, (std::vector<std::pair<int64_t, size_t>>{{100, joined.size()}}));
    EXPECT_EQ(file.ReadAt(100, back.data(), joined.size()), joined.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), back.begin()));
    ExpectOSError(EINVAL, [&] { file.WriteAtV(-1, buffers); });
}

// Scattered reads reach the test hook as reads do: a failure it asks for raises, and short transfers it
// asks for are continued until every byte is in its buffer.
TEST_F(FileTest, ScatteredReadsMeetTheFaultHook) {
    File file = File::Open(folder_ / "scattered.dat", faReadWrite, fcCreateNew, fsExclusive);
    std::vector<unsigned char> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 13);
    file.WriteAt(0, bytes.data(), bytes.size());
    std::vector<unsigned char> back(bytes.size());
    std::vector<IoBuffer> in;
    // Ten buffers of 100 bytes. A transfer cut off at 150 ends in the middle of the second one, so
    // the next call has to resume inside a buffer and not at its start.
    for (size_t i = 0; i < back.size(); i += 100) in.push_back({back.data() + i, 100});

    static std::vector<std::pair<int64_t, size_t>> reads;
    // Read by the hook at each call, so the test can switch from short transfers to failures
    // without installing another hook.
    static int error;
    reads.clear();
    const FileFaultHook before = SetFileFaultHook(
        [](FileOperation aOperation, const std::filesystem::path&, int64_t aOffset, size_t aCount) {
            if (aOperation != FileOperation::Read) return FileFault{};
            reads.emplace_back(aOffset, aCount);
            // The first value is the error to raise, 0 for none; the second caps the bytes that
            // one transfer moves.
            return error != 0 ? FileFault{error} : FileFault{0, 150};
        });
    error = 0;
    const size_t got = file.ReadAtV(0, in);
    error = EIO;
    // The hook records a call before it fails it, so this one adds the eighth entry, at offset 0
    // for all 1000 bytes.
    ExpectOSError(EIO, [&] { file.ReadAtV(0, in); });
    SetFileFaultHook(before);
    EXPECT_EQ(got, bytes.size());
    EXPECT_EQ(back, bytes);
    // Seven calls of at most 150 bytes, each asked for what was still to read, then the failed one.
    ASSERT_EQ(reads.size(), 8u);
    // Six calls move 150 bytes each, 900 together, and the seventh the last 100. The entry for i =
    // 2 is offset 300 with 700 bytes still to read.
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(reads[i], std::make_pair(int64_t(i * 150), bytes.size() - i * 150));
    EXPECT_EQ(reads[7], std::make_pair(int64_t{0}, bytes.size()));
}

TEST_F(FileTest, ReadOnlyHandleRefusesChangesAndClosedHandleRefusesAll) {
    const fs::path path = Make("ro.dat", "abc");
    for (FileShare share : {fsDenyNone, fsExclusive}) {  // the exclusive one holds a writable descriptor
        // The access asked for has to decide, not the mode of the descriptor. With a writable
        // descriptor the system itself would accept these changes, so File must refuse them before
        // they get there.
        File file = File::Open(path, faRead, fcOpenExisting, share);
        ExpectOSError(EBADF, [&] { file.WriteAt(0, "x", 1); });
        ExpectOSError(EBADF, [&] { file.SetEndOfFile(0); });
        ExpectOSError(EBADF, [&] { file.PunchHole(0, 1); });
    }
    // Opens the file anew to show that none of the refused calls changed it.
    EXPECT_EQ(ReadAll(path), "abc");

    File file = File::Open(path, faRead, fcOpenExisting, fsDenyNone);
    // The move leaves its source closed: IsOpen answers false, and a read raises EBADF like one on
    // a File closed by hand.
    File moved = std::move(file);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
    char c;
    ExpectOSError(EBADF, [&] { file.ReadAt(0, &c, 1); });
    moved.Close();
    ExpectOSError(EBADF, [&] { moved.Size(); });
    moved.Close();  // a second close does nothing
}

TEST_F(FileTest, ExclusiveReadOfAFileWithoutWriteRightsStillKeepsWritersOut) {
    // Permission bits do not bind root, so the check runs in a child process as an ordinary user.
    ::chmod(folder_.c_str(), 0777);
    // The child creates this file under its new user, so it owns it and may change its mode. For
    // that the folder has to be writable to everyone.
    const fs::path path = folder_ / "locked.dat";
    const int result = RunInChildProcess([&] {
        // The group goes first, because after giving up root's user id the process may no longer
        // change its group. Codes 10 to 13 tell which step failed and cannot be mistaken for the 0
        // to 2 of OpenOutcome.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        try {
            // The File is a temporary, closed at the end of the statement, so it holds no lock
            // when the reader opens.
            File::Open(path, faWrite, fcCreateNew, fsDenyNone).WriteAt(0, "abc", 3);
            if (::chmod(path.c_str(), 0444) != 0) return 11;
            File reader = File::Open(path, faRead, fcOpenExisting, fsExclusive);  // no writable descriptor
            // Write rights come back before the second open, so only the reader's lock can refuse
            // it. A refusal by the permission bits would give 2 instead of 1.
            if (::chmod(path.c_str(), 0644) != 0) return 12;
            return OpenOutcome(path, faReadWrite, fsDenyNone);
        } catch (...) {
            return 13;
        }
    });
    EXPECT_EQ(result, 1) << "1: refused as a sharing violation";
}

TEST_F(FileTest, FoldersAreNotOpenedAsFiles) {
    // Linux lets a folder be opened for reading, so the plain system call would succeed here and
    // the refusal has to be made separately.
    ExpectOSError(EISDIR, [&] { File::Open(folder_, faRead, fcOpenExisting, fsDenyNone); });
}

TEST_F(FileTest, TemporaryFileHasNoNameAndIsGoneAfterClose) {
    {
        File temp = CreateTemporaryFile(folder_);
        temp.WriteAt(0, "scratch", 7);
        char back[7];
        EXPECT_EQ(temp.ReadAt(0, back, 7), 7u);
        EXPECT_EQ(std::string(back, 7), "scratch");
        struct stat info {};
        // With no path to ask by, the descriptor is asked. A link count of 0 means that the system
        // frees the storage once the last descriptor closes.
        ASSERT_EQ(::fstat(temp.Handle(), &info), 0);
        EXPECT_EQ(info.st_nlink, 0u) << "no name links to it";
        EXPECT_EQ(EntriesInFolder(), 0u);
    }
    EXPECT_EQ(EntriesInFolder(), 0u);
    ExpectOSError(ENOENT, [&] { CreateTemporaryFile(folder_ / "missing"); });

    // The fallback for file systems without unnamed files leaves no name behind either.
    const int fd = detail::CreateNamedThenUnlinked(folder_);
    // Calling the fallback directly tests it also where unnamed files are supported. It hands over
    // a raw descriptor, which the test has to close itself.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(EntriesInFolder(), 0u);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_nlink, 0u);
    ::close(fd);
}

TEST_F(FileTest, PunchHoleZeroesTheRangeAndKeepsTheSize) {
    std::vector<unsigned char> data(256 * 1024, 0xFF);
    File file = File::Open(folder_ / "sparse.dat", faReadWrite, fcCreateNew, fsExclusive);
    file.WriteAt(0, data.data(), data.size());
    // Lack of support comes back as false and not as an exception, so callers have to look at the
    // result.
    if (!file.PunchHole(64 * 1024, 64 * 1024)) GTEST_SKIP() << "file system cannot punch holes";
    EXPECT_EQ(file.Size(), 256 * 1024);
    std::vector<unsigned char> back(data.size());
    ASSERT_EQ(file.ReadAt(0, back.data(), back.size()), back.size());
    for (size_t i = 0; i < back.size(); ++i) {
        // The hole covers bytes 65536 to 131071. Its neighbours at 65535 and 131072 must still be
        // 0xFF, which catches a range rounded outwards.
        const bool in_hole = i >= 64 * 1024 && i < 128 * 1024;
        ASSERT_EQ(back[i], in_hole ? 0 : 0xFF) << "at " << i;
    }
    // The system's fallocate refuses a length of 0, but an empty range must count as done here.
    EXPECT_TRUE(file.PunchHole(0, 0));
}

TEST_F(FileTest, RenameNeverReplacesAnExistingTarget) {
    using Rename = void (*)(const fs::path&, const fs::path&);
    // Both ways of renaming are held to the same rules; naming RenameByLink directly tests it
    // whichever way RenameFile takes.
    for (Rename rename : {Rename{&RenameFile}, Rename{&detail::RenameByLink}}) {
        const fs::path from = Make("from.dat", "new");
        const fs::path to = Make("to.dat", "old");
        // The plain POSIX rename would silently replace the target, so the existing file has to be
        // detected without a gap between check and rename.
        ExpectOSError(EEXIST, [&] { rename(from, to); });
        EXPECT_EQ(ReadAll(from), "new");
        EXPECT_EQ(ReadAll(to), "old");

        const fs::path fresh = folder_ / "fresh.dat";
        rename(from, fresh);
        EXPECT_FALSE(FileExists(from));
        EXPECT_EQ(ReadAll(fresh), "new");
        // The source went away with the rename above, so a missing source raises ENOENT.
        ExpectOSError(ENOENT, [&] { rename(from, folder_ / "other.dat"); });
        // The next round renames to the same name and would meet EEXIST if this file stayed.
        DeleteFile(fresh);
        DeleteFile(to);
    }
}

TEST_F(FileTest, ExistsAndDelete) {
    const fs::path file = Make("here.dat");
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(DirectoryExists(file));
    EXPECT_TRUE(DirectoryExists(folder_));
    // Each function answers for its own kind: a folder that exists is still no file.
    EXPECT_FALSE(FileExists(folder_));
    DeleteFile(file);
    EXPECT_FALSE(FileExists(file));
    ExpectOSError(ENOENT, [&] { DeleteFile(file); });
}

TEST_F(FileTest, ForceDirectoriesCreatesEveryMissingParent) {
    const fs::path deep = folder_ / "a" / "b" / "c";
    ForceDirectories(deep);
    EXPECT_TRUE(DirectoryExists(deep));
    ForceDirectories(deep);  // existing is fine
    const fs::path file = Make("plain");
    // "plain" is a file, so nothing can be created below it. Naming the file itself raises too,
    // although the path exists, because the caller is promised a folder.
    EXPECT_THROW(ForceDirectories(file / "sub"), EOSError);
    EXPECT_THROW(ForceDirectories(file), EOSError) << "a file is not a folder";
    EXPECT_THROW(ForceDirectories(fs::path()), EOSError);
}

TEST_F(FileTest, FindFileCaseInsensitive) {
    ForceDirectories(folder_ / "Data");
    const fs::path table = Make("Data/Table.KR1", "x");
    // In UTF-8 this letter takes two bytes, and its two cases differ in the second one, so folding
    // only ASCII letters would miss the match below.
    const fs::path umlaut = Make("\xC3\x84rger.txt");  // Ärger.txt
    // These two names differ only in case, so the file system must tell them apart. "T" comes
    // before "t" in byte order, which makes Twin.dat the answer for TWIN.dat.
    Make("Twin.dat");
    Make("twin.DAT");

    // A path asked for and the real name on disk expected back; nullopt means that no match is
    // found, which raises nothing.
    struct Case {
        fs::path asked;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {table, table},                           // exact
        {folder_ / "Data" / "table.KR1", table},  // only the name differs in case
        {folder_ / "data" / "table.kr1", table},  // folder and name differ in case
        {folder_ / "Data" / "missing.kr1", std::nullopt},
        {folder_ / "DATA" / "TABLE.kr1", table},
        {folder_ / "\xC3\xA4RGER.TXT", umlaut},        // ärger: non-ASCII letters fold too
        {folder_ / "TWIN.dat", folder_ / "Twin.dat"},  // several: first in byte order
        {folder_ / "missing.kr1", std::nullopt},
        {folder_ / "nodir" / "table.kr1", std::nullopt},
        {folder_ / "data" / "Table.KR1x", std::nullopt},  // same prefix is not a match
        {table / "inner", std::nullopt},                  // the folder is a file: nothing to list
        {folder_ / "data" / "TABLE.kr1" / "x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindFileCaseInsensitive(c.asked), c.found) << c.asked;
    }
    EXPECT_EQ(FindFileCaseInsensitive(fs::path()), std::nullopt);
}

TEST_F(FileTest, ExpandFileNameGivesAbsoluteNormalisedNames) {
    const fs::path cwd = fs::current_path();
    struct Case {
        std::u16string name;
        fs::path expected;
    };
    // "." disappears and ".." takes away the part before it, so /x/./y/../z becomes /x/z. At the
    // root ".." has nothing to take and stays at "/". A trailing slash goes, backslashes count as
    // separators, and a relative name starts at the current folder.
    const Case cases[] = {
        {u"/x/./y/../z", "/x/z"},
        {u"/x/y/", "/x/y"},
        {u"\\x\\y\\file.kr1", "/x/y/file.kr1"},
        {u"/", "/"},
        {u"/..", "/"},
        {u"a\\b\\..\\c", cwd / "a" / "c"},
        {u"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExpandFileName(PathFromText(c.name)), c.expected) << c.expected;
    }
    // Backslashes are turned into separators also in a path that did not come through
    // PathFromText.
    EXPECT_EQ(ExpandFileName(fs::path("x\\y")), cwd / "x" / "y");
    // The conversion is one-way: text with a backslash comes back with a slash, while the
    // non-ASCII letter survives unchanged.
    EXPECT_EQ(PathToText(PathFromText(u"a\\b\u00e9")), u"a/b\u00e9");
}

TEST_F(FileTest, FileSystemNameAndMaximumSize) {
    const std::string name = FileSystemName(folder_);
    // None of the last three parts exists, so the lookup has to climb to folder_ and must give the
    // same answer as asking for it directly.
    EXPECT_EQ(FileSystemName(folder_ / "not" / "yet" / "there.kr1"), name)
        << "looked up at the nearest folder";
    if (DirectoryExists("/dev/shm")) {
        EXPECT_EQ(FileSystemName("/dev/shm"), "tmpfs");
    }
    EXPECT_EQ(FileSystemName("/proc/self"), "") << "a file system the table does not name";
    const File open = File::Open(Make("open.kr1", "x"), faRead, fcOpenExisting, fsDenyNone);
    EXPECT_EQ(FileSystemName(open), name) << "an open file answers by its descriptor";

    EXPECT_EQ(MaxFileSize("vfat"), 4294967294);
    // INT64_MAX stands for no limit below what a signed 64-bit offset can express.
    EXPECT_EQ(MaxFileSize("ext4"), INT64_MAX);
    EXPECT_EQ(MaxFileSize("tmpfs"), INT64_MAX);
    EXPECT_EQ(MaxFileSize(""), INT64_MAX);
}

}  // namespace
}  // namespace kr::os
