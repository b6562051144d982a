#include "platform/power_loss.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/os_test_support.h"

namespace kr::os {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test_support::TempFolder;

constexpr int kSeeds = 60;

Bytes Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const fs::path& path, int64_t offset, const Bytes& bytes, bool flush) {
    File file = File::Open(path, faReadWrite, fcOpenAlways, fsExclusive);
    file.WriteAt(offset, bytes.data(), bytes.size());
    if (flush) file.Flush();
}

// A folder holding "base" (4 sectors of 'a', durable before the simulator starts) for each seed.
template <class Work, class Check>
void ForEachCut(Work work, Check check) {
    for (int seed = 0; seed < kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempFolder folder;
        Write(folder / "base", 0, Bytes(2048, 'a'), true);
        PowerLossSimulator simulator(folder.Path());
        work(folder, simulator);
        check(folder, simulator.Cut(static_cast<uint64_t>(seed)));
    }
}

TEST(PowerLossTest, FlushedWritesSurviveEveryCut) {
    ForEachCut(
        [](TempFolder& folder, PowerLossSimulator&) {
            Write(folder / "base", 512, Bytes(1024, 'b'), true);
            Write(folder / "base", 2048, Bytes(100, 'c'), true);
        },
        [](TempFolder& folder, const PowerCut& cut) {
            Bytes expected(2048, 'a');
            std::fill(expected.begin() + 512, expected.begin() + 1536, 'b');
            expected.insert(expected.end(), 100, 'c');
            EXPECT_EQ(expected, Read(folder / "base"));
            EXPECT_EQ(0, cut.Kept + cut.Dropped + cut.Torn);
        });
}

// A write of three sectors not flushed: kept, lost, or torn at a sector boundary (the sectors before it or
// after it arrived), and never anything else.
TEST(PowerLossTest, UnflushedWriteIsKeptDroppedOrTorn) {
    int kept = 0, dropped = 0, torn = 0;
    ForEachCut(
        [](TempFolder& folder, PowerLossSimulator&) { Write(folder / "base", 256, Bytes(1536, 'n'), false); },
        [&](TempFolder& folder, const PowerCut& cut) {
            const Bytes now = Read(folder / "base");
            ASSERT_EQ(2048u, now.size());
            Bytes whole(2048, 'a');
            std::fill(whole.begin() + 256, whole.begin() + 1792, 'n');
            if (now == whole) {
                ++kept;
                EXPECT_EQ(1, cut.Kept);
            } else if (now == Bytes(2048, 'a')) {
                ++dropped;
                EXPECT_EQ(1, cut.Dropped);
            } else {
                ++torn;
                EXPECT_EQ(1, cut.Torn);
                // Each sector is old or new as a whole, and the new ones are one run at an end.
                for (size_t sector = 0; sector < 4; ++sector) {
                    const Bytes old(whole.size(), 'a');
                    const auto at = [&](const Bytes& b) {
                        return Bytes(
                            b.begin() + static_cast<long>(sector * 512) + (sector == 0 ? 256 : 0),
                            b.begin() + static_cast<long>(sector * 512 + 512) - (sector == 3 ? 256 : 0));
                    };
                    EXPECT_TRUE(at(now) == at(whole) || at(now) == at(old)) << sector;
                }
                EXPECT_TRUE(now[256] == 'n' || now[1791] == 'n');
            }
        });
    EXPECT_GT(kept, 0);
    EXPECT_GT(dropped, 0);
    EXPECT_GT(torn, 0);
}

// A rename and a new file not made durable by a folder flush may be lost (the first changes of names
// arrive in order); after the flush every cut keeps them, whatever became of unflushed data.
TEST(PowerLossTest, UnflushedRenameCanBeLost) {
    int lost = 0, kept = 0;
    ForEachCut(
        [](TempFolder& folder, PowerLossSimulator&) {
            Write(folder / "new", 0, Bytes(10, 'x'), true);
            RenameFile(folder / "base", folder / "moved");
        },
        [&](TempFolder& folder, const PowerCut& cut) {
            const bool moved = fs::exists(folder / "moved");
            EXPECT_NE(moved, fs::exists(folder / "base"));
            if (moved) {
                EXPECT_TRUE(fs::exists(folder / "new"));  // in order: the create came first
            }
            if (fs::exists(folder / "new")) {
                EXPECT_EQ(Bytes(10, 'x'), Read(folder / "new"));
            }
            EXPECT_EQ(Bytes(2048, 'a'), Read(folder / (moved ? "moved" : "base")));
            (moved ? kept : lost) += 1;
            EXPECT_EQ(moved ? 0 : fs::exists(folder / "new") ? 1 : 2, cut.NamesLost);
        });
    EXPECT_GT(lost, 0);
    EXPECT_GT(kept, 0);
    ForEachCut(
        [](TempFolder& folder, PowerLossSimulator&) {
            RenameFile(folder / "base", folder / "moved");
            FlushFolder(folder.Path());
        },
        [](TempFolder& folder, const PowerCut& cut) {
            EXPECT_TRUE(fs::exists(folder / "moved"));
            EXPECT_FALSE(fs::exists(folder / "base"));
            EXPECT_EQ(0, cut.NamesLost);
        });
}

// The test hook that leaves a flush out: the flush makes nothing durable, so some cut loses the write.
TEST(PowerLossTest, IgnoredFlushMakesNothingDurable) {
    int lost = 0;
    ForEachCut(
        [](TempFolder& folder, PowerLossSimulator& simulator) {
            simulator.IgnoreFlushes(
                [](const std::string& name, uint64_t nth) { return name == "base" && nth == 2; });
            Write(folder / "base", 0, Bytes(512, 'f'), true);    // flush 1: durable
            Write(folder / "base", 512, Bytes(512, 'g'), true);  // flush 2: left out
        },
        [&](TempFolder& folder, const PowerCut&) {
            const Bytes now = Read(folder / "base");
            EXPECT_EQ(Bytes(512, 'f'), Bytes(now.begin(), now.begin() + 512));
            lost += now[512] == 'a' ? 1 : 0;
        });
    EXPECT_GT(lost, 0);
}

// A cut built aside: the image holds the cut's folder; the watched folder keeps what the processes see,
// and changes made there after the cut reach neither.
TEST(PowerLossTest, ACutBuiltAsideLeavesTheWatchedFolderAlone) {
    TempFolder folder, image;
    Write(folder / "base", 0, Bytes(2048, 'a'), true);
    Write(image / "stale", 0, Bytes(1, 's'), false);
    PowerLossSimulator simulator(folder.Path());
    Write(folder / "journal", 0, Bytes(512, 'j'), true);
    FlushFolder(folder.Path());
    simulator.CutInto(1, image.Path());
    DeleteFile(folder / "journal");  // by another thread, after the cut
    EXPECT_EQ(Bytes(512, 'j'), Read(image / "journal"));
    EXPECT_EQ(Bytes(2048, 'a'), Read(image / "base"));
    EXPECT_FALSE(fs::exists(image / "stale"));
    EXPECT_FALSE(fs::exists(folder / "journal"));
    EXPECT_EQ(Bytes(2048, 'a'), Read(folder / "base"));
}

}  // namespace
}  // namespace kr::os
