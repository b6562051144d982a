// A session freed from another connection while calls on it are under way: the calls keep the session
// in memory until they are done and answer plainly, and the session still goes once the last is out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/foundation/object_registry.h"
#include "engine/remoting/remoting_test_support.h"
#include "engine/server/engine_interface.h"

namespace kr::test_remoting {
namespace {

class SessionRace : public HandlerFixture {
  protected:
    SessionRace() {
        // The memory log is for one thread; these tests only read answers.
        Log->SetEnabled(false);
        Other->SetCommandHandler(Handler.get());
    }
    ~SessionRace() override { Other.reset(); }

    // A second connection to the same handler.
    TkrComponentOwned<HarnessTransport> Other = krNewComponent<HarnessTransport>();
};

TEST_F(SessionRace, AHeldSessionOutlivesItsFreeAndGoesWithTheHold) {
    const TkrSessionID id = Login(u"");
    TkrServerObjectHold<TkrAbstractSession> hold;
    ASSERT_EQ(TkrAbstractSession::AcquireByID(id, hold), 0u);
    const int32_t sessions = Engine->SessionCount();

    std::thread closer([&] { EXPECT_EQ(Handler->bchRemoveSession(Other.get(), id), 0u); });
    closer.join();
    // Freed, not yet destroyed: the held session refuses work and is no longer found.
    EXPECT_TRUE(hold->Destroying());
    EXPECT_EQ(Transport->Send(id, 0x143, {}).Error, DBIERR_INVALIDHNDL);
    TkrServerObjectHold<TkrAbstractSession> again;
    EXPECT_EQ(TkrAbstractSession::AcquireByID(id, again), DBIERR_INVALIDHNDL);
    EXPECT_FALSE(again);
    EXPECT_NE(TkrObjectRegistry::Instance().Find(id), nullptr);

    hold.Reset();
    EXPECT_EQ(TkrObjectRegistry::Instance().Find(id), nullptr);
    EXPECT_LE(Engine->SessionCount(), sessions);
}

// Calls on a session over one connection while another connection removes it, many rounds. Each call
// answers what it answers on a quiet session, "another thread is inside", "cancelled" or "invalid
// handle"; nothing touches the freed session
// (the sanitizer builds of this program catch that).
TEST_F(SessionRace, CallsWhileAnotherConnectionRemovesTheSession) {
    const struct Call {
        TkrMsgID Msg;
        std::string Body;
    } calls[] = {
        {0x143, {}},                                                      // PasswordRemoveAll
        {0x1F0, Body().U32(2000)},                                        // SetTimeout
        {0x1F5, Tagged([](TkrWriter& w) { w.WriteString(u"Colour"); })},  // OptionGet
        {0x131, Body().U8(setEncryptionEngines)},                         // GetRegisteredClassList
        {0x1F7, {}},                                                      // OptionList
    };
    // What each call answers on a quiet session.
    uint32_t quiet[std::size(calls)];
    for (size_t i = 0; i < std::size(calls); ++i) {
        quiet[i] = Send(calls[i].Msg, calls[i].Body).Error;
        ASSERT_NE(quiet[i], DBIERR_INVALIDHNDL) << std::hex << calls[i].Msg;
    }
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        const TkrSessionID id = Login(u"");
        std::atomic<bool> started{false};
        std::thread caller([&] {
            for (int i = 0;; ++i) {
                const size_t k = static_cast<size_t>(i) % std::size(calls);
                const Call& call = calls[k];
                const uint32_t error = Transport->Send(id, call.Msg, call.Body).Error;
                started.store(true);
                if (error == DBIERR_INVALIDHNDL) return;
                ASSERT_TRUE(error == quiet[k] || error == DBIERR_REENTERED ||
                            error == DBIERR_KR_GENERALTIMEOUT)
                    << std::hex << call.Msg << " answered " << std::dec << error;
            }
        });
        while (!started.load()) std::this_thread::yield();
        // Every other round the connection drops first (the session fails, then goes).
        if (round % 2 == 1) Handler->bchSessionFailed(Other.get(), id);
        uint32_t removed = 0;
        do {
            removed = Handler->bchRemoveSession(Other.get(), id);
        } while (removed == DBIERR_REENTERED);
        EXPECT_TRUE(removed == 0 || removed == DBIERR_INVALIDHNDL) << removed;
        caller.join();
        EXPECT_EQ(TkrObjectRegistry::Instance().Find(id), nullptr) << "round " << round;
    }
}

}  // namespace
}  // namespace kr::test_remoting
