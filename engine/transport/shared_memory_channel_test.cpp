/*
 * Runs the channels and the dictionary on real shared-memory objects, with threads and forked
 * processes as the other end. A writer that sends several parts needs its own thread, because
 * WritePart blocks until the reader hands the section back. Crashes are played by children killed
 * with SIGKILL, which run no destructors; they call release() so that the channel is not closed in
 * the normal way before that. Random names and ports keep runs apart, and objects that outlive
 * their owners are unlinked by the tests.
 */
#include "engine/transport/shared_memory_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/foundation/exceptions.h"
#include "platform/exceptions.h"
#include "platform/os_test_support.h"

namespace kr {
namespace {

constexpr os::SharedScope kScope = os::SharedScope::Local;

std::string ChannelName() { return "test_" + os::RandomNamePart(); }

// The i / 251 term keeps the bytes from repeating every 256, which would make all parts look
// alike. Byte 0 is 0, but byte 65536 is 7 * 65536 + 261, which is 5 modulo 256, so swapped or
// repeated parts show up.
std::vector<uint8_t> Pattern(size_t aSize) {
    std::vector<uint8_t> bytes(aSize);
    for (size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

void Kill(pid_t aChild) {
    ::kill(aChild, SIGKILL);
    ::waitpid(aChild, nullptr, 0);
}

TEST(SharedMemoryChannel, FramesTravelInPartsOf65536Bytes) {
    struct Case {
        uint32_t Length;  // the whole frame
        uint32_t Parts;
    };
    // The lengths count the header. The first case has no payload, the second fills one part
    // exactly, 65537 leaves one byte for a second part, and 3 * 65536 + 5 leaves five bytes for a
    // fourth.
    for (const Case c : {Case{krHeaderSize, 1}, Case{65536, 1}, Case{65537, 2}, Case{3 * 65536 + 5, 4}}) {
        const std::string name = ChannelName();
        // The reader has to come first: it creates the object that Open looks for.
        auto reader = TkrSharedMemoryChannel::Create(kScope, name);
        auto writer = TkrSharedMemoryChannel::Open(kScope, name);
        const std::vector<uint8_t> payload = Pattern(c.Length - krHeaderSize);
        TkrBaseHeader header;
        header.bhMsgID = 0x401;
        header.bhMsgType = krMsgRequest;
        // The same frame is sent twice: the loop below takes the first apart by hand, and
        // krReadSharedMemoryFrame reads the second.
        std::thread write([&] {
            krWriteSharedMemoryFrame(*writer, header, nullptr, 0, payload.data(),
                                     static_cast<uint32_t>(payload.size()));
            krWriteSharedMemoryFrame(*writer, header, nullptr, 0, payload.data(),
                                     static_cast<uint32_t>(payload.size()));
        });
        // The parts as they lie in the section.
        uint32_t parts = 0, total = 0;
        // Filled from the first part; until then its length means nothing, which is why the loop
        // also tests parts == 0.
        TkrBaseHeader first;
        std::vector<uint8_t> received;
        while (parts == 0 || total < first.bhLength) {
            uint32_t length = 0;
            const uint8_t* part = reader->ReadPart(length, 5000);
            if (parts++ == 0) {
                // Header and bytes are copied out before Unlock, after which the writer may
                // overwrite the section.
                first = krDecodeHeader(part);
                received.assign(part + krHeaderSize, part + length);
            } else {
                received.insert(received.end(), part, part + length);
            }
            total += length;
            reader->Unlock();
        }
        EXPECT_EQ(parts, c.Parts) << c.Length;
        EXPECT_EQ(first.bhParts, c.Parts) << c.Length;
        EXPECT_EQ(first.bhLength, c.Length);
        EXPECT_EQ(received, payload);
        // And read whole.
        TkrBaseHeader h;
        std::vector<uint8_t> whole;
        // The limit of 1048576 bytes is well above the longest frame here, 196613 bytes, so it
        // plays no role.
        krReadSharedMemoryFrame(*reader, 1 << 20, h, whole, 5000);
        write.join();
        EXPECT_EQ(h.bhMsgID, 0x401u);
        EXPECT_EQ(whole, payload);
        EXPECT_FALSE(reader->Disconnected());
    }
}

// Each case differs from a good frame in one respect, and the reader must answer with an exception
// and a channel that is disconnected for both ends.
TEST(SharedMemoryChannel, HostilePartsBreakTheChannel) {
    auto frame = [](uint32_t aLength, uint32_t aParts) {
        TkrBaseHeader h;
        h.bhLength = aLength;
        h.bhParts = aParts;
        // Holds at least a whole header, so that a length of 8 can be announced in a part that is
        // long enough to decode, and at most one section.
        std::vector<uint8_t> part(std::min<uint32_t>(std::max(aLength, krHeaderSize), 65536), 0);
        krEncodeHeader(h, part.data());
        return part;
    };
    struct Case {
        const char* What;
        std::vector<std::vector<uint8_t>> Parts;
    };
    const std::vector<uint8_t> full(65536, 1);
    // 65537 bytes need two parts, a full one and one of a single byte. The first two cases send
    // just that and announce a wrong count; the fifth announces the right count and sends two
    // bytes where one is left.
    const std::vector<Case> cases{
        {"one part announced for 65537 bytes", {frame(65537, 1), {1}}},
        {"three parts announced for 65537 bytes", {frame(65537, 3), {1}}},
        {"no part announced", {frame(100, 0)}},
        {"a first part shorter than announced", {[&] {
             // Announces 200 bytes but is cut to 100.
             std::vector<uint8_t> part = frame(200, 1);
             part.resize(100);
             return part;
         }()}},
        {"a second part longer than the rest", {frame(65537, 2), std::vector<uint8_t>(2, 1)}},
        {"a length below the header", {frame(8, 1)}},
        {"a payload above the limit", {frame(65536 * 2, 2), full}},
    };
    for (const Case& c : cases) {
        const std::string name = ChannelName();
        auto reader = TkrSharedMemoryChannel::Create(kScope, name);
        auto writer = TkrSharedMemoryChannel::Open(kScope, name);
        std::thread write([&] {
            // The reader may break the channel while a later part waits for its turn. An exception
            // that left the thread function would end the whole test program.
            try {
                for (const auto& part : c.Parts)
                    writer->WritePart(part.data(), static_cast<uint32_t>(part.size()), 2000);
            } catch (const EkrBaseException&) {
                // The reader broke the channel.
            }
        });
        TkrBaseHeader h;
        std::vector<uint8_t> payload;
        // The last case is well formed but announces 131072 bytes, which is over the limit of
        // 65536 even without the header.
        EXPECT_THROW(krReadSharedMemoryFrame(*reader, 65536, h, payload, 2000), EkrBaseException) << c.What;
        EXPECT_TRUE(reader->Disconnected()) << c.What;
        write.join();
        EXPECT_TRUE(writer->Disconnected()) << c.What;
        // The break is lasting: a later write fails too.
        EXPECT_THROW(writer->WritePart("x", 1, 100), EkrBaseException) << c.What;
    }
}

TEST(SharedMemoryChannel, ChannelsAreExclusiveAndOwnerOnly) {
    const std::string name = ChannelName();
    auto reader = TkrSharedMemoryChannel::Create(kScope, name);
    // Caught by hand because the error code matters: a taken name must be told apart from other
    // failures. The creator is this running process, so the name is not taken over.
    try {
        TkrSharedMemoryChannel::Create(kScope, name);
        ADD_FAILURE() << "a second listener on one name";
    } catch (const os::EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), EEXIST);
    }
    // Destroying the reading end removes the name, so the writer's Open finds nothing.
    reader.reset();
    EXPECT_THROW(TkrSharedMemoryChannel::Open(kScope, name), os::EOSError) << "gone with its reader";
    EXPECT_NE(krSharedMemoryGeneratedName(), krSharedMemoryGeneratedName()) << "a random part";
}

// A listener killed before it could remove its name leaves the name behind: the next listener takes it
// over, while a name whose creator runs, or one that is not a set-up channel, stays refused.
TEST(SharedMemoryChannel, ANameLeftByAKilledListenerIsTakenOverByTheNext) {
    const std::string name = ChannelName();
    // release() gives up ownership without running the destructor, so the channel is still there
    // when the child is killed.
    const pid_t child =
        os::test_support::StartForkedChild([&] { TkrSharedMemoryChannel::Create(kScope, name).release(); });
    ASSERT_GT(child, 0);
    Kill(child);
    auto reader = TkrSharedMemoryChannel::Create(kScope, name);
    EXPECT_FALSE(reader->Disconnected());
    // The new creator is this process, which is alive, so the takeover that worked a moment ago is
    // refused.
    EXPECT_THROW(TkrSharedMemoryChannel::Create(kScope, name), os::EOSError) << "its creator runs";
    reader.reset();

    const std::string raw = ChannelName();
    auto section = os::SharedSection::Create(os::SharedObjectName(kScope, raw), 1 << 17);
    // Without this the name would go with the section and Create would simply succeed. The unlink
    // at the end of the test removes it.
    section->KeepName();
    section.reset();
    try {
        // The section has no control block and so no creator that could be known to be gone; the
        // EEXIST is passed on.
        TkrSharedMemoryChannel::Create(kScope, raw);
        ADD_FAILURE() << "a section that is not a channel was taken over";
    } catch (const os::EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), EEXIST);
    }
    ::shm_unlink(os::SharedObjectName(kScope, raw).c_str());
}

TEST(SharedMemoryChannel, AKilledWriterEndsTheReadMidFrame) {
    const std::string name = ChannelName();
    auto reader = TkrSharedMemoryChannel::Create(kScope, name);
    const pid_t child = os::test_support::StartForkedChild([&] {
        auto writer = TkrSharedMemoryChannel::Open(kScope, name);
        TkrBaseHeader h;
        // Two parts are announced and one is sent, so the reader is left waiting for the last
        // byte.
        h.bhLength = 65537;
        h.bhParts = 2;
        std::vector<uint8_t> part(65536);
        krEncodeHeader(h, part.data());
        writer->WritePart(part.data(), 65536);
        writer.release();  // stays open until the process dies
    });
    ASSERT_GT(child, 0);
    std::thread killer([&] {
        // The delay gives the reader time to take the first part, so that the kill meets it
        // waiting for the second.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Kill(child);
    });
    const auto started = std::chrono::steady_clock::now();
    TkrBaseHeader h;
    std::vector<uint8_t> payload;
    EXPECT_THROW(krReadSharedMemoryFrame(*reader, 1 << 20, h, payload), EkrBaseException);
    killer.join();
    // The wait for a second part may last krSharedMemoryWriteTimeout, 5 seconds. Ending within 3
    // shows that the dead writer was noticed, not that the time ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(reader->Disconnected());
}

TEST(SharedMemoryChannel, AKilledReaderFailsTheWriter) {
    const std::string name = ChannelName();
    const pid_t child =
        os::test_support::StartForkedChild([&] { TkrSharedMemoryChannel::Create(kScope, name).release(); });
    ASSERT_GT(child, 0);
    auto writer = TkrSharedMemoryChannel::Open(kScope, name);
    writer->WritePart("first", 5, 1000);  // the section starts out free
    Kill(child);
    EXPECT_TRUE(writer->Disconnected());
    const auto started = std::chrono::steady_clock::now();
    // Nobody has handed the section back since the first part, so this write has to wait. It may
    // take 5 seconds, and the bound of 2 shows that the reader's death ended it.
    EXPECT_THROW(writer->WritePart("second", 6, 5000), EkrBaseException);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The writer's destructor removes the name here, as the creator is gone and the channel is
    // private.
    writer.reset();
    EXPECT_THROW(TkrSharedMemoryChannel::Open(kScope, name), os::EOSError)
        << "the killed creator's name goes with its peer";
}

// Channels of killed processes that no peer opened are removed by a sweep over their names' prefix, and
// so are sections that a killed maker named as its own before it could set them up; a channel whose
// creator runs, an unset section of a running maker and one that names no maker stay.
TEST(SharedMemoryChannel, ASweepRemovesTheChannelsOfKilledCreatorsOnly) {
    // The random part confines the sweep to objects of this test.
    const std::string prefix = "sweep_" + os::RandomNamePart() + "_";
    const pid_t child = os::test_support::StartForkedChild([&] {
        for (int i = 0; i < 3; ++i)
            TkrSharedMemoryChannel::Create(kScope, prefix + std::to_string(i)).release();
    });
    ASSERT_GT(child, 0);
    Kill(child);
    auto live = TkrSharedMemoryChannel::Create(kScope, prefix + "live");
    // Makes an object with a name and a size but no control block, as a maker leaves it that dies
    // before the setup.
    auto unset = [&](const std::string& aName, size_t aSize) {
        const std::string object = os::SharedObjectName(kScope, prefix + aName);
        const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(aSize)), 0);
        ::close(fd);
        return object;
    };
    // Two of these names begin with a process id, one of the killed child and one of this process;
    // the third has none.
    const std::string killedMaker = unset(std::to_string(child) + "_unset", 0);
    const std::string runningMaker = unset(std::to_string(::getpid()) + "_unset", 1 << 12);
    const std::string noMaker = unset("raw", 1 << 12);

    // With false, just the three channels go, whose control blocks name the killed child. The
    // unset sections stay, even the killed maker's.
    EXPECT_EQ(os::RemoveSectionsOfGoneCreators(kScope, prefix, false), 3u) << "no maker read from a name";
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(TkrSharedMemoryChannel::Open(kScope, prefix + std::to_string(i)), os::EOSError);
    // With true the process id in the name counts as well, which adds the killed maker's section.
    EXPECT_EQ(os::RemoveSectionsOfGoneCreators(kScope, prefix, true), 1u);
    EXPECT_NE(::shm_unlink(killedMaker.c_str()), 0) << "removed";
    EXPECT_NO_THROW(TkrSharedMemoryChannel::Open(kScope, prefix + "live"));
    EXPECT_EQ(os::RemoveSectionsOfGoneCreators(kScope, prefix, true), 0u);
    // A successful unlink proves that the sweep left the object there, and cleans it up too.
    EXPECT_EQ(::shm_unlink(runningMaker.c_str()), 0) << "its maker runs: left alone";
    EXPECT_EQ(::shm_unlink(noMaker.c_str()), 0) << "not a channel, no maker named: left alone";
}

class SharedMemoryDictionaryTest : public ::testing::Test {
  protected:
    SharedMemoryDictionaryTest() {
        uint8_t random[16];
        os::Guid::Create().ToBytes(random);
        // Two random bytes give 0 to 65535, so the port lies between 20000 and 59999: bytes 0x10
        // and 0x27 make 10000 and port 30000.
        Port = static_cast<uint16_t>(20000 + (random[0] | random[1] << 8) % 40000);
    }
    // The dictionary keeps its name when its users go, so the fixture has to unlink it.
    ~SharedMemoryDictionaryTest() override {
        ::shm_unlink(os::SharedObjectName(
                         kScope, "TkrSharedMemoryDictionary_" + std::to_string(Port) + "_SharedMemory")
                         .c_str());
    }
    // More than a getter: Servers also frees the stale entries, which the tests below count on.
    std::vector<std::u16string> Names(TkrSharedMemoryDictionary& aDictionary) {
        std::vector<std::u16string> names;
        for (const auto& server : aDictionary.Servers()) names.push_back(server.Name);
        return names;
    }
    uint16_t Port = 0;
};

TEST_F(SharedMemoryDictionaryTest, ListsLiveServersAndDropsKilledAndMalformedOnes) {
    const os::Guid alphaID = os::Guid::Create();
    const pid_t alpha = os::test_support::StartForkedChild([&] {
        // The channel comes before Add, or the entry would be dropped at the next check. The
        // dictionary object is a temporary; the entry stays in shared memory after it.
        TkrSharedMemoryChannel::Create(kScope, krSharedMemoryListenName(Port, u"Alpha")).release();
        TkrSharedMemoryDictionary(kScope, Port).Add(u"Alpha", alphaID, 45015);
    });
    ASSERT_GT(alpha, 0);
    auto beta = TkrSharedMemoryChannel::Create(kScope, krSharedMemoryListenName(Port, u"Beta"));
    TkrSharedMemoryDictionary dictionary(kScope, Port);
    const os::Guid betaID = os::Guid::Create();
    dictionary.Add(u"Beta", betaID, 45015);
    // Were the old entry not removed first, the list below would hold three servers.
    dictionary.Add(u"Beta", betaID, 45015);  // replaces its own entry
    const auto servers = dictionary.Servers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].Name, u"Alpha");
    EXPECT_EQ(servers[0].ID, alphaID);
    EXPECT_EQ(servers[0].Version, 45015);
    EXPECT_EQ(servers[1].Name, u"Beta");

    // Malformed entries and one of a server without a listen channel.
    auto plant = [&](int aIndex, std::string_view aName) {
        // Written straight into the table, past Add, which would not store such entries as they
        // are needed here.
        uint8_t* entry = dictionary.Entry(aIndex);
        std::memset(entry, 0, TkrSharedMemoryDictionary::kEntrySize);
        std::memset(entry, 0xFF, 4);
        entry[4] = static_cast<uint8_t>(aName.size());
        std::memcpy(entry + 5, aName.data(), aName.size());
    };
    // Refused in turn for an empty name, a slash, control characters and bytes that are not UTF-8.
    // The last name is well formed, but no channel answers to it.
    plant(10, "");
    plant(11, "a/b");
    plant(12, "\x01\x02");
    plant(13, "\xFF\xFE");
    plant(14, "Nobody");
    EXPECT_EQ(Names(dictionary), (std::vector<std::u16string>{u"Alpha", u"Beta"}));
    for (int i = 10; i <= 14; ++i) EXPECT_EQ(dictionary.Entry(i)[0], 0) << "freed " << i;

    // Alpha's entry falls because the creator of its channel is dead. Checking does not remove the
    // channel's name, so the test unlinks it at the end.
    Kill(alpha);
    EXPECT_EQ(Names(dictionary), (std::vector<std::u16string>{u"Beta"}));
    // The name matches in spite of its case, so it is the GUID that protects the entry here; the
    // next Remove has both right.
    dictionary.Remove(u"BETA", os::Guid::Create());
    EXPECT_EQ(Names(dictionary).size(), 1u) << "another GUID removes nothing";
    dictionary.Remove(u"BETA", betaID);
    EXPECT_TRUE(Names(dictionary).empty());
    ::shm_unlink(os::SharedObjectName(kScope, krSharedMemoryListenName(Port, u"Alpha")).c_str());
}

TEST_F(SharedMemoryDictionaryTest, AFullDictionaryRefusesAnotherServer) {
    TkrSharedMemoryDictionary dictionary(kScope, Port);
    // Keeps the channels open: each Add checks the whole table and would free the entries of
    // servers whose channel had gone.
    std::vector<std::unique_ptr<TkrSharedMemoryChannel>> channels;
    for (int i = 0; i < TkrSharedMemoryDictionary::kEntries; ++i) {
        // Two letters make 256 different names: 0 gives SAA, 27 gives SBB and 255 gives SVJ.
        const std::u16string name = u"S" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                    std::u16string(1, static_cast<char16_t>(u'A' + i / 26));
        channels.push_back(TkrSharedMemoryChannel::Create(kScope, krSharedMemoryListenName(Port, name)));
        dictionary.Add(name, os::Guid::Create(), 45015);
    }
    // Late has a live channel like the others, so the lack of a free entry is what refuses it.
    channels.push_back(TkrSharedMemoryChannel::Create(kScope, krSharedMemoryListenName(Port, u"Late")));
    try {
        dictionary.Add(u"Late", os::Guid::Create(), 45015);
        ADD_FAILURE() << "no free entry";
    } catch (const EkrBaseException& e) {
        EXPECT_NE(e.Message().find(u"SharedMemoryDictionary is full"), std::u16string::npos);
    }
}

}  // namespace
}  // namespace kr
