#include "engine/foundation/portal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/foundation/assertions.h"
#include "platform/sync.h"

namespace kr {
namespace {

using namespace std::chrono_literals;
constexpr int32_t kFree = TkrInternalReadWritePortal::krPortalFree;

TEST(Portal, NestingOnOneThreadLeavesItFree) {
    TkrInternalReadWritePortal portal;
    portal.BeginRead();
    portal.BeginRead();
    EXPECT_EQ(portal.Counter(), kFree - 1);  // one slot for the outermost read
    portal.EndRead();
    portal.EndRead();
    EXPECT_EQ(portal.Counter(), kFree);

    EXPECT_TRUE(portal.BeginWrite());
    EXPECT_EQ(portal.Counter(), 0);
    portal.BeginRead();  // inside the own write: no slot
    EXPECT_EQ(portal.Counter(), 0);
    EXPECT_TRUE(portal.BeginWrite());  // nested write
    portal.EndWrite();
    portal.EndRead();
    portal.EndWrite();
    EXPECT_EQ(portal.Counter(), kFree);
    EXPECT_EQ(portal.WriterID(), 0u);

    portal.BeginRead();
    EXPECT_TRUE(portal.BeginWrite());  // upgrade; nobody came between
    EXPECT_EQ(portal.Counter(), -1);   // the own read slot stays counted
    portal.EndWrite();
    portal.EndRead();
    EXPECT_EQ(portal.Counter(), kFree);
    EXPECT_EQ(portal.Generation(), 2u);
}

TEST(Portal, ReaderWaitsForTheOutermostWriteToEnd) {
    TkrInternalReadWritePortal portal;
    portal.BeginWrite();
    portal.BeginWrite();
    std::atomic<bool> read{false};
    std::thread reader([&] {
        portal.BeginRead();
        read = true;
        portal.EndRead();
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(read);
    portal.EndWrite();
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(read);  // the inner level ended, not the write
    portal.EndWrite();
    reader.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(portal.Counter(), kFree);
}

// Either way of ending a read wakes the writer waiting behind the last reader.
TEST(Portal, WriterWaitsForEveryReader) {
    for (const bool keptAlive : {false, true}) {
        SCOPED_TRACE(keptAlive ? "EndReadKeptAlive" : "EndRead");
        TkrInternalReadWritePortal portal;
        constexpr int kReaders = 8;
        std::barrier holding(kReaders + 1);
        os::Event release(true, false);
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i) {
            readers.emplace_back([&] {
                portal.BeginRead();
                holding.arrive_and_wait();
                release.WaitFor(os::INFINITE);
                if (keptAlive)
                    portal.EndReadKeptAlive();
                else
                    portal.EndRead();
            });
        }
        holding.arrive_and_wait();
        EXPECT_EQ(portal.Counter(), kFree - kReaders);
        std::atomic<bool> written{false};
        std::thread writer([&] {
            EXPECT_TRUE(portal.BeginWrite());
            written = true;
            portal.EndWrite();
        });
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(written);
        release.Set();
        writer.join();
        for (auto& reader : readers) reader.join();
        EXPECT_TRUE(written);
        EXPECT_EQ(portal.Counter(), kFree);
    }
}

// A holds a read section; B starts a write and waits behind it; A upgrades and gets in first (its own
// slot was the last one). B's BeginWrite then answers false: another writer came between.
TEST(Portal, WriteGenerationTellsAnInterveningWriter) {
    TkrInternalReadWritePortal portal;
    portal.BeginRead();
    bool bUndisturbed = true;
    std::thread b([&] {
        bUndisturbed = portal.BeginWrite();
        portal.EndWrite();
    });
    while (portal.ReadersMayEnter()) std::this_thread::yield();  // B is trying
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(portal.BeginWrite());
    portal.EndWrite();
    portal.EndRead();
    b.join();
    EXPECT_FALSE(bUndisturbed);
    EXPECT_EQ(portal.Counter(), kFree);
    EXPECT_EQ(portal.Generation(), 2u);
}

TEST(Portal, UpgradeRaceBetweenTwoReaders) {
    TkrInternalReadWritePortal portal;
    std::barrier both(2);
    std::atomic<int> undisturbed{0};
    auto body = [&] {
        portal.BeginRead();
        both.arrive_and_wait();
        if (portal.BeginWrite()) undisturbed.fetch_add(1);
        portal.EndWrite();
        portal.EndRead();
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    EXPECT_EQ(undisturbed, 1);
    EXPECT_EQ(portal.Counter(), kFree);
}

TEST(Portal, EndWriteByAnotherThreadIsAnAssertionFailure) {
    TkrInternalReadWritePortal portal;
    portal.BeginWrite();
    std::thread([&] {
        try {
            portal.EndWrite();
            ADD_FAILURE();
        } catch (const EAssertionFailed& e) {
            EXPECT_EQ(e.Message(), u"Assertion failure (krllSyncPortal, line 325)");
        }
    }).join();
    portal.EndWrite();
}

TEST(Portal, CreateAndReadFromTwoThreadsLeavesOnePortal) {
    for (int round = 0; round < 100; ++round) {
        TkrInternalReadWritePortal* shared = nullptr;
        std::barrier start(2), holding(2);
        TkrInternalReadWritePortal* heldBy[2] = {};
        auto body = [&](int aThread) {
            start.arrive_and_wait();
            TkrInternalReadWritePortal& held = TkrInternalReadWritePortal::CreateAndRead(shared);
            heldBy[aThread] = &held;
            holding.arrive_and_wait();  // both hold it for reading at once
            held.EndRead();
        };
        std::thread a(body, 0), b(body, 1);
        a.join();
        b.join();
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(heldBy[0], shared);
        EXPECT_EQ(heldBy[1], shared);
        EXPECT_EQ(shared->Counter(), kFree);
        krFreeAndNil(shared);
    }
}

// Destroying a portal waits for the reader or writer to leave, including the signals it sends after
// giving the counter back: the owner may free the portal while the holder is still in End. First a
// holder that stays inside keeps the destruction waiting until it leaves; then many rounds free the
// portal while the holder is in End (a sanitizer build shows a destructor that returns too early).
TEST(Portal, DestructionWaitsUntilTheHolderIsOut) {
    for (const bool write : {false, true}) {
        auto* portal = krNew<TkrInternalReadWritePortal>();
        std::barrier inside(2);
        os::Event release(true, false);
        std::atomic<bool> left{false}, destroyed{false};
        std::thread holder([&] {
            write ? (void)portal->BeginWrite() : portal->BeginRead();
            inside.arrive_and_wait();
            release.WaitFor(os::INFINITE);
            left = true;
            write ? portal->EndWrite() : portal->EndRead();
        });
        inside.arrive_and_wait();
        std::thread destroyer([&] {
            krFree(portal);
            // The holder was let go before the destructor could return.
            if (!left) ADD_FAILURE() << "the portal was destroyed while " << (write ? "written" : "read");
            destroyed = true;
        });
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(destroyed) << (write ? "write" : "read");
        release.Set();
        holder.join();
        destroyer.join();
        EXPECT_TRUE(destroyed);

        for (int round = 0; round < 300; ++round) {
            portal = krNew<TkrInternalReadWritePortal>();
            std::barrier held(2), go(2);
            std::thread racer([&] {
                write ? (void)portal->BeginWrite() : portal->BeginRead();
                held.arrive_and_wait();
                go.arrive_and_wait();
                write ? portal->EndWrite() : portal->EndRead();
            });
            held.arrive_and_wait();
            go.arrive_and_wait();
            krFree(portal);  // the destructor's own write waits for the holder
            racer.join();
        }
    }
}

// A thread keeps its own nesting per portal while it moves between portals, and a portal made where an
// earlier one was freed starts with no memory of the earlier one's readers.
TEST(Portal, NestingStaysWithItsPortal) {
    TkrInternalReadWritePortal other;
    for (int round = 0; round < 20; ++round) {
        auto* portal = krNew<TkrInternalReadWritePortal>();
        portal->BeginRead();
        other.BeginRead();
        portal->BeginRead();  // nested: no second slot
        other.BeginRead();
        EXPECT_EQ(portal->Counter(), kFree - 1);
        EXPECT_EQ(other.Counter(), kFree - 1);
        portal->EndRead();
        other.EndRead();
        EXPECT_EQ(portal->Counter(), kFree - 1);  // still held by the outer read
        portal->EndRead();
        other.EndRead();
        EXPECT_EQ(portal->Counter(), kFree);
        EXPECT_EQ(other.Counter(), kFree);
        EXPECT_TRUE(portal->BeginWrite());
        portal->EndWrite();
        krFree(portal);
    }
}

// More threads than the portal keeps chains, coming and going: their per-thread records pass from
// thread to thread, and a record in use by one thread is never taken for another's.
TEST(Portal, ThreadsComingAndGoingKeepTheirOwnNesting) {
    TkrInternalReadWritePortal portal;
    int64_t a = 0, b = 0;
    std::atomic<bool> broken{false};
    for (int wave = 0; wave < 3; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 40; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    if ((i + t) % 10 == 0) {
                        portal.BeginRead();
                        portal.BeginWrite();  // upgrade
                        ++a;
                        ++b;
                        portal.EndWrite();
                        portal.EndRead();
                        continue;
                    }
                    portal.BeginRead();
                    portal.BeginRead();
                    portal.EndRead();
                    // Still inside the outer read: a writer cannot be in.
                    if (__atomic_load_n(&a, __ATOMIC_RELAXED) != __atomic_load_n(&b, __ATOMIC_RELAXED))
                        broken = true;
                    if (portal.Counter() >= kFree) broken = true;
                    portal.EndRead();
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_FALSE(broken);
    EXPECT_EQ(a, 3 * 40 * 30);
    EXPECT_EQ(portal.Counter(), kFree);
}

// A thread keeps its record of a portal claimed between its sections and gives it back when it ends, so
// that threads coming one after another share the records of a chain.
TEST(Portal, ARecordKeptBetweenSectionsGoesBackWhenItsThreadEnds) {
    TkrInternalReadWritePortal portal;
    std::barrier read(2), checked(2);
    std::thread reader([&] {
        for (int i = 0; i < 3; ++i) {
            portal.BeginRead();
            portal.EndRead();
        }
        read.arrive_and_wait();
        checked.arrive_and_wait();
    });
    read.arrive_and_wait();
    EXPECT_EQ(portal.ClaimedThreadStateCount(), 1u);  // kept, though outside any section
    EXPECT_EQ(portal.Counter(), kFree);
    checked.arrive_and_wait();
    reader.join();
    EXPECT_EQ(portal.ClaimedThreadStateCount(), 0u);

    for (int t = 0; t < 50; ++t) {
        std::thread([&, t] {
            portal.BeginRead();
            if (t % 2 == 0) {
                EXPECT_TRUE(portal.BeginWrite());  // an upgrade keeps the record too
                portal.EndWrite();
            }
            portal.EndRead();
        }).join();
    }
    EXPECT_LE(portal.ThreadStateCount(), 16u);  // at most one in each of the 16 chains
    EXPECT_EQ(portal.ClaimedThreadStateCount(), 0u);
    EXPECT_EQ(portal.Counter(), kFree);
}

// A thread that moves on to more portals than it keeps records for gives back the record of the one it
// used longest ago; one whose sections are still open stays its own and is found again, with its nesting.
TEST(Portal, AThreadMovingOnGivesBackTheRecordsOfPortalsItLeft) {
    constexpr size_t kKept = TkrInternalReadWritePortal::krKeptThreadStates;
    std::vector<std::unique_ptr<TkrInternalReadWritePortal>> portals;
    for (size_t i = 0; i < kKept + 2; ++i) portals.push_back(std::make_unique<TkrInternalReadWritePortal>());
    std::thread([&] {
        for (size_t i = 0; i <= kKept; ++i) {
            portals[i]->BeginRead();
            portals[i]->EndReadKeptAlive();
        }
        EXPECT_EQ(portals[0]->ClaimedThreadStateCount(), 0u);  // the oldest, given back
        for (size_t i = 1; i <= kKept; ++i) EXPECT_EQ(portals[i]->ClaimedThreadStateCount(), 1u) << i;

        // Sections open in all of them at once, ended in the reverse order, each twice deep.
        for (auto& portal : portals) {
            portal->BeginRead();
            portal->BeginRead();
        }
        for (auto& portal : portals) EXPECT_EQ(portal->Counter(), kFree - 1);
        for (auto it = portals.rbegin(); it != portals.rend(); ++it) {
            (*it)->EndRead();
            EXPECT_EQ((*it)->Counter(), kFree - 1);  // the outer section still holds its slot
            (*it)->EndRead();
            EXPECT_EQ((*it)->Counter(), kFree);
        }
        size_t claimed = 0;
        for (auto& portal : portals) {
            EXPECT_LE(portal->ClaimedThreadStateCount(), 1u);
            claimed += portal->ClaimedThreadStateCount();
        }
        EXPECT_EQ(claimed, kKept);
        // A writer is not held up by what the thread keeps.
        for (auto& portal : portals) {
            std::thread([&] {
                EXPECT_TRUE(portal->BeginWrite());
                portal->EndWrite();
            }).join();
        }
    }).join();
    for (auto& portal : portals) EXPECT_EQ(portal->ClaimedThreadStateCount(), 0u);
}

// A portal destroyed while threads keep its records (the destroying thread among them): each thread frees
// its record when it moves on or ends, and a portal made afterwards, perhaps where the old one was, is
// new to every thread (a sanitizer build shows a record freed twice or touched after its free).
TEST(Portal, DestroyedWhileThreadsKeepItsRecords) {
    constexpr size_t kKept = TkrInternalReadWritePortal::krKeptThreadStates;
    for (int round = 0; round < 20; ++round) {
        auto* portal = krNew<TkrInternalReadWritePortal>();
        std::barrier kept(4), destroyed(4);
        auto body = [&](bool aMoveOn) {
            portal->BeginRead();
            portal->EndRead();
            kept.arrive_and_wait();
            destroyed.arrive_and_wait();
            if (!aMoveOn) return;  // frees the record at its end
            for (size_t i = 0; i <= kKept; ++i) {
                TkrInternalReadWritePortal other;
                other.BeginRead();
                EXPECT_EQ(other.Counter(), kFree - 1);
                other.EndRead();
            }
        };
        std::thread a(body, true), b(body, false), c(body, round % 2 == 0);
        portal->BeginRead();
        portal->EndRead();
        kept.arrive_and_wait();
        EXPECT_EQ(portal->ClaimedThreadStateCount(), 4u);
        krFree(portal);  // nobody is inside: no wait
        destroyed.arrive_and_wait();
        a.join();
        b.join();
        c.join();
        TkrInternalReadWritePortal next;
        next.BeginRead();
        next.BeginRead();
        EXPECT_EQ(next.Counter(), kFree - 1);
        next.EndRead();
        next.EndRead();
        EXPECT_EQ(next.Counter(), kFree);
    }
}

// Readers and writers hammering one portal: writers are alone, readers see consistent data.
TEST(Portal, MixedLoadKeepsWritersExclusive) {
    TkrInternalReadWritePortal portal;
    int64_t a = 0, b = 0;
    std::atomic<int> writersInside{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 5 == 0) {
                    portal.BeginWrite();
                    if (writersInside.fetch_add(1) != 0) broken = true;
                    ++a;
                    ++b;
                    writersInside.fetch_sub(1);
                    portal.EndWrite();
                } else {
                    portal.BeginRead();
                    if (__atomic_load_n(&a, __ATOMIC_RELAXED) != __atomic_load_n(&b, __ATOMIC_RELAXED))
                        broken = true;
                    // Both ends of a read, so that writers also wait behind reads that skip the leaving mark.
                    if (i % 2 == 0)
                        portal.EndRead();
                    else
                        portal.EndReadKeptAlive();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(a, 6 * 400);
    EXPECT_EQ(portal.Counter(), kFree);
}

}  // namespace
}  // namespace kr
