#include "engine/foundation/objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/foundation/object_registry.h"

namespace kr {
namespace {

class IProbe : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    virtual int Value() = 0;

  protected:
    ~IProbe() = default;
};

// Counts its destructions and deactivations.
class Probe : public TkrInterfacedObject, public IProbe {
  public:
    explicit Probe(std::atomic<int>* aDestroyed, bool aKeepAlive = false,
                   std::atomic<int>* aDeactivated = nullptr)
        : TkrInterfacedObject(aKeepAlive), fDestroyed(aDestroyed), fDeactivated(aDeactivated) {}
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }
    int Value() override { return 42; }

  protected:
    ~Probe() override { fDestroyed->fetch_add(1); }
    void ioDeactivate() override {
        if (fDeactivated != nullptr) fDeactivated->fetch_add(1);
    }
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        if (aIID == IProbe::IID) return static_cast<IProbe*>(this);
        return TkrInterfacedObject::ioFindInterface(aIID);
    }

  private:
    std::atomic<int>* fDestroyed;
    std::atomic<int>* fDeactivated;
};

// Runs both bodies at once on two threads and waits for them.
void RaceTwo(const std::function<void()>& aFirst, const std::function<void()>& aSecond) {
    std::barrier start(2);
    std::thread t1([&] {
        start.arrive_and_wait();
        aFirst();
    });
    std::thread t2([&] {
        start.arrive_and_wait();
        aSecond();
    });
    t1.join();
    t2.join();
}

TEST(InterfacedObject, CountDuringAndAfterConstruction) {
    std::atomic<int> destroyed{0};
    Probe* probe = krNew<Probe>(&destroyed);
    EXPECT_EQ(probe->RefCount(), 0);
    {
        Ref<Probe> ref(probe);
        EXPECT_EQ(probe->RefCount(), 1);
        Ref<IProbe> asProbe = krQueryInterface<IProbe>(ref);
        ASSERT_TRUE(asProbe);
        EXPECT_EQ(asProbe->Value(), 42);
        EXPECT_EQ(probe->RefCount(), 2);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(InterfacedObject, FreeDestroysNowOrWhenTheLastHolderLetsGo) {
    std::atomic<int> destroyed{0};
    krNew<Probe>(&destroyed)->Free();
    EXPECT_EQ(destroyed, 1);

    Probe* held = krNew<Probe>(&destroyed);
    Ref<Probe> holder(held);
    held->Free();
    EXPECT_EQ(destroyed, 1);
    holder = nullptr;
    EXPECT_EQ(destroyed, 2);
}

TEST(InterfacedObject, KeptAliveSurvivesZeroUntilFree) {
    std::atomic<int> destroyed{0}, deactivated{0};
    Probe* probe = krNew<Probe>(&destroyed, true, &deactivated);
    Ref<Probe>(probe).Reset();  // count 1 -> 0
    EXPECT_EQ(destroyed, 0);
    EXPECT_TRUE(probe->KeptAlive());
    probe->Free();
    EXPECT_EQ(deactivated, 1);
    EXPECT_EQ(destroyed, 1);
}

TEST(InterfacedObject, TwoThreadsDroppingTheLastReferencesDestroyOnce) {
    std::atomic<int> destroyed{0};
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        Ref<Probe> a(krNew<Probe>(&destroyed));
        Ref<Probe> b = a;
        RaceTwo([&] { a = nullptr; }, [&] { b = nullptr; });
        ASSERT_EQ(destroyed, round + 1);
    }
}

// The owner frees a kept-alive object while another thread drops the last reference: whichever comes
// last destroys it, exactly once, and neither touches it after that.
TEST(InterfacedObject, FreeRacingTheLastReleaseOfAKeptAliveObject) {
    std::atomic<int> destroyed{0}, deactivated{0};
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        Probe* probe = krNew<Probe>(&destroyed, true, &deactivated);
        Ref<Probe> holder(probe);
        RaceTwo([&] { holder = nullptr; }, [&] { probe->Free(); });
        ASSERT_EQ(destroyed, round + 1);
        ASSERT_EQ(deactivated, round + 1);
    }
}

// One holder registers the object and lets go while the other drops the last reference: the release
// that ends the object sees the registration, so the identifier goes with it.
TEST(InterfacedObject, RegistrationRacingTheLastRelease) {
    auto& registry = TkrObjectRegistry::Instance();
    const std::size_t registered = registry.Count();
    std::atomic<int> destroyed{0};
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        Ref<Probe> a(krNew<Probe>(&destroyed));
        Ref<Probe> b = a;
        uint32_t id = 0;
        RaceTwo(
            [&] {
                id = registry.Register(b.get());
                b = nullptr;
            },
            [&] { a = nullptr; });
        ASSERT_EQ(destroyed, round + 1);
        ASSERT_FALSE(registry.Acquire(id));
        ASSERT_EQ(registry.Count(), registered);
    }
}

// A constructor that fails after registering itself: the memory goes back, the identifier is gone.
class FailingProbe : public Probe {
  public:
    FailingProbe(std::atomic<int>* aDestroyed, uint32_t* aId) : Probe(aDestroyed) {
        *aId = TkrObjectRegistry::Instance().Register(this);
        throw std::runtime_error("construction failed");
    }
};

TEST(InterfacedObject, FailedConstructionFreesTheObject) {
    std::atomic<int> destroyed{0};
    uint32_t id = 0;
    EXPECT_THROW(krNew<FailingProbe>(&destroyed, &id), std::runtime_error);
    EXPECT_EQ(destroyed, 1);
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(TkrObjectRegistry::Instance().Acquire(id));
}

// Raises from AfterConstruction, before or after the base has dropped the construction reference.
class ProbeFailingAfterConstruction : public Probe {
  public:
    ProbeFailingAfterConstruction(std::atomic<int>* aDestroyed, bool aBaseFirst)
        : Probe(aDestroyed), fBaseFirst(aBaseFirst) {}
    void AfterConstruction() override {
        if (fBaseFirst) Probe::AfterConstruction();
        throw std::runtime_error("after construction failed");
    }

  private:
    bool fBaseFirst;
};

TEST(InterfacedObject, RaisingAfterConstructionFreesTheObjectOnce) {
    for (const bool baseFirst : {false, true}) {
        std::atomic<int> destroyed{0};
        EXPECT_THROW(krNew<ProbeFailingAfterConstruction>(&destroyed, baseFirst), std::runtime_error);
        EXPECT_EQ(destroyed, 1) << "base first: " << baseFirst;
    }
}

TEST(InterfacedObject, UnknownInterfaceAnswersNoInterface) {
    std::atomic<int> destroyed{0};
    Ref<Probe> probe = krMakeRef<Probe>(&destroyed);
    IInterface* out = reinterpret_cast<IInterface*>(probe.get());
    EXPECT_EQ(probe->QueryInterface(IkrLifetimeMonitorRef::IID, &out), os::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(probe->RefCount(), 1);
}

TEST(InterfacedObject, ClearInterfaceRefReleasesOnce) {
    std::atomic<int> destroyed{0};
    for (int round = 0; round < 500; ++round) {
        Ref<Probe> shared = krMakeRef<Probe>(&destroyed);
        RaceTwo([&] { krClearInterfaceRef(shared); }, [&] { krClearInterfaceRef(shared); });
        ASSERT_EQ(destroyed, round + 1);
    }
}

TEST(AggregatableObject, ForwardsToTheHostAndInnerActsOnItself) {
    std::atomic<int> hostDestroyed{0};
    Ref<Probe> host = krMakeRef<Probe>(&hostDestroyed);
    IInterface* hostInterface = static_cast<TkrInterfacedObject*>(host.get());
    auto* inner = krNew<TkrAggregatableObject>(hostInterface);
    Ref<IInterface> control(inner->Inner());  // what the host keeps
    EXPECT_EQ(inner->RefCount(), 1);

    inner->AddRef();  // goes to the host
    EXPECT_EQ(host->RefCount(), 2);
    EXPECT_EQ(inner->RefCount(), 1);
    inner->Release();
    Ref<IProbe> viaHost = krQueryInterface<IProbe>(static_cast<TkrInterfacedObject*>(inner));
    EXPECT_TRUE(viaHost);  // the host answers interfaces the object lacks
    viaHost.Reset();
    EXPECT_EQ(inner->aoGetHost().get(), hostInterface);
    EXPECT_EQ(host->RefCount(), 1);

    // Without a host the object answers for itself.
    auto* alone = krNew<TkrAggregatableObject>(nullptr);
    Ref<IInterface> self(alone->Inner());
    alone->AddRef();
    EXPECT_EQ(alone->RefCount(), 2);
    alone->Release();
}

class Tracked : public TkrLifetimeTrackedObject {};

TEST(LifetimeMonitor, ReportsDeathAndIsSharedByConcurrentFirstCalls) {
    auto* tracked = krNew<Tracked>();
    Ref<IkrLifetimeMonitorRef> first, second;
    RaceTwo([&] { first = tracked->GetLifetimeMonitor(); }, [&] { second = tracked->GetLifetimeMonitor(); });
    EXPECT_TRUE(first == second);
    EXPECT_TRUE(first->IsAlive());
    tracked->Free();
    EXPECT_FALSE(first->IsAlive());
}

class LowProbe : public TkrLowObject {
  public:
    char payload[100] = {};
};

struct alignas(64) Aligned : TkrObject {
    char data[10];
};

TEST(Objects, AllocationAndNames) {
    LowProbe* low = krNew<LowProbe>();
    EXPECT_LT(reinterpret_cast<uintptr_t>(low), uint64_t{1} << 32);
    EXPECT_EQ(low->ClassName(), u"LowProbe");
    EXPECT_EQ(low->ToString(), u"LowProbe");
    krFreeAndNil(low);
    EXPECT_EQ(low, nullptr);
    krFreeAndNil(low);

    auto aligned = std::unique_ptr<Aligned>(krNew<Aligned>());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.get()) % 64, 0u);
}

// --- Registry of live objects -----------------------------------------------------------------------

TEST(ObjectRegistry, PlainObjects) {
    auto& registry = TkrObjectRegistry::Instance();
    auto object = std::unique_ptr<LowProbe>(krNew<LowProbe>());
    const uint32_t id = registry.Register(object.get());
    EXPECT_NE(id, 0u);
    EXPECT_EQ(registry.Find(id), object.get());
    EXPECT_EQ(&registry.Resolve(id), object.get());
    registry.Unregister(id);
    EXPECT_EQ(registry.Find(id), nullptr);
    EXPECT_THROW(registry.Resolve(id), std::exception);
    EXPECT_EQ(registry.Find(0), nullptr);
    EXPECT_EQ(registry.Find(0xFFFFFFFFu), nullptr);
}

// Registrations and removals in random order, many times round the table: live identifiers that share
// a home slot form probe runs that removals must keep whole, and the table grows under them.
TEST(ObjectRegistry, ChurnKeepsEveryLiveIdentifierAndForgetsTheOthers) {
    auto& registry = TkrObjectRegistry::Instance();
    const std::size_t before = registry.Count();
    std::vector<std::unique_ptr<LowProbe>> probes(1500);
    for (auto& probe : probes) probe.reset(krNew<LowProbe>());
    std::vector<std::pair<uint32_t, LowProbe*>> live;
    std::vector<uint32_t> gone;
    std::mt19937 random(7);
    std::size_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Grows to 1,500 live entries, then keeps about 600 while identifiers run on.
        const bool add =
            live.size() < 600 || (step < 3000 && live.size() < probes.size() && random() % 3 != 0);
        if (add) {
            LowProbe* probe = probes[next++ % probes.size()].get();
            if (std::any_of(live.begin(), live.end(), [&](const auto& e) { return e.second == probe; }))
                continue;
            live.emplace_back(registry.Register(probe), probe);
        } else {
            const std::size_t victim = random() % live.size();
            registry.Unregister(live[victim].first);
            gone.push_back(live[victim].first);
            live[victim] = live.back();
            live.pop_back();
        }
        if (step % 500 != 0) continue;
        for (const auto& [id, probe] : live) ASSERT_EQ(registry.Find(id), probe) << "step " << step;
        for (size_t g = gone.size() > 200 ? gone.size() - 200 : 0; g < gone.size(); ++g)
            ASSERT_EQ(registry.Find(gone[g]), nullptr) << "step " << step;
    }
    for (const auto& [id, probe] : live) {
        ASSERT_EQ(registry.Find(id), probe);
        registry.Unregister(id);
    }
    EXPECT_EQ(registry.Count(), before);
}

TEST(ObjectRegistry, CountedObjectsDieOnceAndAreThenUnknown) {
    auto& registry = TkrObjectRegistry::Instance();
    std::atomic<int> destroyed{0};
    Ref<Probe> probe = krMakeRef<Probe>(&destroyed);
    const uint32_t id = registry.Register(probe.get());
    EXPECT_EQ(registry.Register(probe.get()), id);
    {
        Ref<Probe> again = registry.AcquireAs<Probe>(id);
        EXPECT_TRUE(again == probe);
        EXPECT_EQ(probe->RefCount(), 2);
    }
    probe = nullptr;
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(registry.Acquire(id));
    EXPECT_EQ(registry.Find(id), nullptr);
}

// One thread drops the only reference while others look the identifier up: the object is destroyed
// exactly once, and a lookup either gets a live reference or nothing.
TEST(ObjectRegistry, LookupRacingTheLastReleaseIsSafe) {
    auto& registry = TkrObjectRegistry::Instance();
    std::atomic<int> destroyed{0};
    for (int round = 0; round < 300; ++round) {
        Ref<Probe> probe = krMakeRef<Probe>(&destroyed);
        const uint32_t id = registry.Register(probe.get());
        std::barrier start(3);
        auto lookup = [&] {
            start.arrive_and_wait();
            for (int i = 0; i < 50; ++i) {
                if (Ref<Probe> found = registry.AcquireAs<Probe>(id)) {
                    ASSERT_EQ(found->Value(), 42);
                }
            }
        };
        std::thread l1(lookup), l2(lookup);
        start.arrive_and_wait();
        probe = nullptr;
        l1.join();
        l2.join();
        ASSERT_EQ(destroyed, round + 1);
        ASSERT_FALSE(registry.Acquire(id));
    }
}

}  // namespace
}  // namespace kr
