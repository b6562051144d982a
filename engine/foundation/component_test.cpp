#include "engine/foundation/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/foundation/component_info.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/event_log.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/persistent.h"
#include "engine/foundation/state_component.h"
#include "engine/foundation/typed_values.h"
#include "platform/format.h"
#include "platform/text.h"

namespace kr {
namespace {

// A component that counts the notifications it receives and has one setting of its own in its stream.
class Probe : public TkrComponent {
    KR_OS_CLASS(Probe, TkrComponent)

  public:
    explicit Probe(os::Component* aOwner) : TkrComponent(aOwner) {}
    Probe(os::Component* aOwner, std::u16string aName) : TkrComponent(aOwner) { SetName(std::move(aName)); }

    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override {
        if (aOp == krn_Destroy) ++fDestroyNotes;
        if (aOp == krn_Release) {
            ++fReleaseNotes;
            fReleaseSender = aSender;
        }
        TkrComponent::krcNotification(aSender, aOp, aParam);
    }
    void GetStatsCaptions(os::StringList& aList) override {
        aList.Add(u"Requests");
        TkrComponent::GetStatsCaptions(aList);
    }
    void GetStatsValues(os::StringList& aList) override {
        aList.Add(os::IntToStr(fValue));
        TkrComponent::GetStatsValues(aList);
    }
    void SaveSettingsToStream(TkrWriter& aWriter) override {
        TkrComponent::SaveSettingsToStream(aWriter);
        aWriter.WriteInteger(fValue);
    }
    void LoadSettingsFromStream(TkrReader& aReader) override {
        TkrComponent::LoadSettingsFromStream(aReader);
        fValue = aReader.ReadInteger();
    }

    int fDestroyNotes = 0;
    int fReleaseNotes = 0;
    TkrComponent* fReleaseSender = nullptr;
    int32_t fValue = 0;
};

class IgnoredProbe : public Probe {
    KR_OS_CLASS(IgnoredProbe, Probe)

  public:
    using Probe::Probe;
};

std::u16string RaisedMessage(const TkrComponent& aComponent, uint32_t aCode) {
    try {
        aComponent.krcCheck(aCode);
    } catch (const EkrComponentException& e) {
        return e.Message();
    }
    return u"(nothing raised)";
}

TEST(Component, DisplayNames) {
    auto probe = krNewComponent<Probe>();
    EXPECT_EQ(probe->krcGetDisplayName(), u"Probe");
    probe->SetName(u"Main");
    EXPECT_EQ(probe->krcGetDisplayName(), u"Main");
    probe->krcSetDisplayName(u"MAIN");
    EXPECT_EQ(probe->krcGetDisplayName(), u"MAIN");
    EXPECT_FALSE(probe->krcIsDisplayNameStored());
    probe->krcSetDisplayName(u"probe");
    EXPECT_FALSE(probe->krcIsDisplayNameStored());
    probe->krcSetDisplayName(u"Main module");
    EXPECT_TRUE(probe->krcIsDisplayNameStored());
    EXPECT_EQ(probe->krcGetVersion(), u"4.5015 " + std::u16string(krEditionText));
    EXPECT_EQ(probe->GetDisplayOnlyValue(u"anything"), u"(not implemented)");
}

TEST(Component, RaisingHelpersNameTheComponent) {
    auto probe = krNewComponent<Probe>();
    EXPECT_NO_THROW(probe->krcCheck(0));
    EXPECT_EQ(RaisedMessage(*probe, DBIERR_KR_INCOMPATSTREAM),
              u"KorvidDB: <unnamed Probe instance>: Incompatible stream [$3C8A/15498]");
    probe->SetName(u"Main");
    EXPECT_EQ(RaisedMessage(*probe, DBIERR_KR_INCOMPATSTREAM),
              u"KorvidDB: Main: Incompatible stream [$3C8A/15498]");
    try {
        probe->krcError(u"Value %d is wrong", {7});
        FAIL();
    } catch (const EkrComponentException& e) {
        EXPECT_EQ(e.Message(), u"KorvidDB: Main: Value 7 is wrong [no error code]");
        EXPECT_EQ(e.GetErrorCode(), 0u);
    }
    EXPECT_EQ(EkrComponentException(nullptr, u"x").Message(), u"KorvidDB: <nil pointer>: x [no error code]");
    // The code-only form takes the thread's last converted text for that code.
    EkrBaseException::krSetMessage(DBIERR_KR_INCOMPATSTREAM, u"Block 3 is damaged");
    EXPECT_EQ(RaisedMessage(*probe, DBIERR_KR_INCOMPATSTREAM),
              u"KorvidDB: Main: Block 3 is damaged [$3C8A/15498]");
}

TEST(Component, IdentifiersResolveOnlyToLiveComponents) {
    auto probe = krNewComponent<Probe>();
    std::vector<uint32_t> ids(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] { ids[i] = probe->GetComponentID(); });
    for (auto& thread : threads) thread.join();
    for (uint32_t id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_NE(ids[0], 0u);
    EXPECT_EQ(TkrComponent::LookupByComponentID(ids[0]), probe.get());
    probe.reset();
    try {
        TkrComponent::LookupByComponentID(ids[0]);
        FAIL() << "a freed component was found";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_INVALIDHNDL);
    }
    EXPECT_THROW(TkrComponent::LookupByComponentID(0xFFFFFFF0u), EkrBaseException);
}

// Lookups on another thread while the component goes: each finds the component or reports the
// identifier as invalid, and never reads the identifier's container after it was freed.
TEST(Component, LookupRacingDestructionIsSafe) {
    for (int round = 0; round < 200; ++round) {
        auto probe = krNewComponent<Probe>();
        const uint32_t id = probe->GetComponentID();
        TkrComponent* const expected = probe.get();
        std::atomic<bool> started{false};
        std::atomic<int> wrong{0};
        std::thread lookup([&] {
            started = true;
            for (int i = 0; i < 100; ++i) {
                try {
                    if (TkrComponent::LookupByComponentID(id) != expected) ++wrong;
                } catch (const EkrBaseException& e) {
                    if (e.GetErrorCode() != DBIERR_INVALIDHNDL) ++wrong;
                }
            }
        });
        while (!started) std::this_thread::yield();
        probe.reset();
        lookup.join();
        ASSERT_EQ(wrong, 0);
    }
}

TEST(Component, DependenciesAreMutualAndEndWithEitherSide) {
    auto a = krNewComponent<Probe>(u"A");
    auto b = krNewComponent<Probe>(u"B");
    a->krcAddDependingOn(b.get());
    EXPECT_TRUE(a->krcHasDependent(b.get()));
    EXPECT_TRUE(b->krcHasDependent(a.get()));
    a->krcAddDependingOn(b.get());
    EXPECT_EQ(b->krcDependentCount(), 1);
    a->krcAddDependingOn(a.get());
    EXPECT_EQ(a->krcDependentCount(), 1);

    b->krcNotifyDependents(krn_Release, nullptr, nullptr);
    EXPECT_EQ(a->fReleaseNotes, 1);
    EXPECT_EQ(a->fReleaseSender, b.get());
    b->krcNotifyDependents(krn_Release, nullptr, a.get());
    EXPECT_EQ(a->fReleaseNotes, 1);

    a.reset();  // BeforeDestruction and the destructor both ask; B hears once
    EXPECT_EQ(b->fDestroyNotes, 1);
    EXPECT_EQ(b->krcDependentCount(), 0);
}

TEST(Component, IterationListsTheConnectedGroupByDisplayName) {
    auto c = krNewComponent<Probe>(u"Charlie");
    auto a = krNewComponent<Probe>(u"alpha");
    auto b = krNewComponent<Probe>(u"Bravo");
    auto twin = krNewComponent<Probe>(u"ALPHA");
    auto ignored = krNewComponent<IgnoredProbe>(u"Ignored");
    auto behindIgnored = krNewComponent<Probe>(u"Delta");
    // Bravo - alpha - Charlie - {ALPHA, Ignored - Delta}: alpha is always reached before its twin.
    b->krcAddDependingOn(a.get());
    a->krcAddDependingOn(c.get());
    c->krcAddDependingOn(twin.get());
    c->krcAddDependingOn(ignored.get());
    ignored->krcAddDependingOn(behindIgnored.get());

    auto names = [](const TkrIterationList& aList) {
        std::vector<std::u16string> result;
        for (int32_t i = 0; i < aList.Count(); ++i) result.push_back(aList.Component(i)->Name());
        return result;
    };
    // The component named like one already listed (in another case) is neither listed nor followed.
    EXPECT_EQ(names(*b->IterateDependents()),
              (std::vector<std::u16string>{u"alpha", u"Bravo", u"Charlie", u"Delta", u"Ignored"}));
    // An ignored class is neither listed nor followed.
    EXPECT_EQ(names(*b->IterateDependentsEx({u"ignoredprobe"})),
              (std::vector<std::u16string>{u"alpha", u"Bravo", u"Charlie"}));
}

TEST(Component, ABroadcastReachesEveryConnectedComponentOnce) {
    auto a = krNewComponent<Probe>(u"A");
    auto b = krNewComponent<Probe>(u"B");
    auto c = krNewComponent<Probe>(u"C");
    a->krcAddDependingOn(b.get());
    b->krcAddDependingOn(c.get());
    c->krcAddDependingOn(a.get());
    b->krcNotifyBroadcast(krn_Release, nullptr);
    for (Probe* probe : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(probe->fReleaseNotes, 1) << os::Utf16ToUtf8(probe->Name());
        EXPECT_EQ(probe->fReleaseSender, b.get());
    }
}

TEST(Component, InformationObjectsForgetTheirComponent) {
    auto probe = krNewComponent<Probe>(u"Main");
    probe->fValue = 5;
    Ref<IInterface> info;
    EXPECT_EQ(probe->krcCreateInstance(nullptr, os::GuidLiteral("{00000000-0000-0000-0000-000000000001}"),
                                       nullptr, IInterface::IID, info),
              os::E_NOTIMPL);
    EXPECT_FALSE(info);
    Ref<IInterface> outer = probe->krcGetComponentInfo();
    EXPECT_EQ(probe->krcCreateInstance(nullptr, CLSID_krComponentInfo, outer.get(), IInterface::IID, info),
              os::E_NOTIMPL);
    outer = nullptr;
    ASSERT_EQ(
        probe->krcCreateInstance(nullptr, CLSID_krComponentInfo, nullptr, IkrComponentInfo31000::IID, info),
        os::S_OK);
    auto details = Ref<IkrComponentInfo31000>::Adopt(static_cast<IkrComponentInfo31000*>(info.Detach()));
    EXPECT_EQ(details->GetName(), u"Main");
    EXPECT_EQ(details->GetClassName(), u"Probe");
    EXPECT_EQ(details->GetStatsCaptions(), TkrStringArray{u"Requests"});
    EXPECT_EQ(details->GetStatsValues(), TkrStringArray{u"5"});
    EXPECT_EQ(probe->krcGetComponentInfo(), probe->krcGetComponentInfo());
    probe.reset();
    EXPECT_EQ(details->GetName(), u"");
    EXPECT_TRUE(details->GetStatsValues().empty());
}

TEST(Component, ExceptionData) {
    auto probe = krNewComponent<Probe>(u"Main");
    probe->krcSetDisplayName(u"Main module");
    probe->SetDisplayCategory(u"Engines");
    probe->fValue = 3;
    Ref<IkrExceptionDataContainer> data = krCreateExceptionDataContainer(u"ExceptionData", nullptr, {});
    probe->GetExceptionData(*data, false);
    EXPECT_EQ(data->ToString(),
              u"ExceptionData:\r\n  ClassName: Probe\r\n  DisplayName: Main module\r\n  DisplayCategory: "
              u"Engines\r\n"
              u"  Stats:\r\n    Requests: 3\r\n");
}

TEST(Component, SettingsStreams) {
    auto a = krNewComponent<Probe>(u"Alpha");
    auto b = krNewComponent<Probe>(u"Beta");
    a->krcAddDependingOn(b.get());
    a->fValue = 11;
    b->fValue = 22;
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        a->IterateDependents()->SaveSettingsToStream(writer);
    }

    // Another tree: Beta is missing, Gamma is new; Alpha reads its block.
    auto alpha = krNewComponent<Probe>(u"ALPHA");
    auto gamma = krNewComponent<Probe>(u"Gamma");
    alpha->krcAddDependingOn(gamma.get());
    gamma->fValue = 99;
    stream.SetPosition(0);
    {
        TkrReader reader(stream);
        // The block is read by the entry of the same name, ignoring case; its own header then wants
        // exactly its name, which "ALPHA" is not: that is an assertion.
        EXPECT_ANY_THROW(alpha->IterateDependents()->LoadSettingsFromStream(reader));
    }
    alpha->SetName(u"Alpha");
    stream.SetPosition(0);
    {
        TkrReader reader(stream);
        alpha->IterateDependents()->LoadSettingsFromStream(reader);
    }
    EXPECT_EQ(alpha->fValue, 11);
    EXPECT_EQ(gamma->fValue, 99);

    // Version 1: the names first, then the blocks in that order.
    TkrMemoryStream old;
    {
        TkrWriter writer(old);
        writer.WriteInteger(int32_t{1});
        writer.WriteString(u"Gamma\r\nAlpha\r\n");
        gamma->fValue = 5;
        gamma->SaveSettingsToStream(writer);
        alpha->fValue = 6;
        alpha->SaveSettingsToStream(writer);
    }
    gamma->fValue = alpha->fValue = 0;
    old.SetPosition(0);
    {
        TkrReader reader(old);
        alpha->IterateDependents()->LoadSettingsFromStream(reader);
    }
    EXPECT_EQ(gamma->fValue, 5);
    EXPECT_EQ(alpha->fValue, 6);

    for (int32_t version : {3, 0}) {
        TkrMemoryStream bad;
        {
            TkrWriter writer(bad);
            writer.WriteInteger(version);
        }
        bad.SetPosition(0);
        TkrReader reader(bad);
        try {
            alpha->IterateDependents()->LoadSettingsFromStream(reader);
            ADD_FAILURE() << version;
        } catch (const EkrComponentException& e) {
            EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_INCOMPATSTREAM);
        }
    }
}

TEST(Component, ABlockSizeBeyondTheStreamIsRefused) {
    auto alpha = krNewComponent<Probe>(u"Alpha");
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        writer.WriteInteger(int32_t{2});
        writer.WriteListBegin();
        writer.WriteString(u"Alpha");
        writer.WriteInteger(int32_t{0x7FFFFFF0});
    }
    stream.SetPosition(0);
    TkrReader reader(stream);
    EXPECT_THROW(alpha->IterateDependents()->LoadSettingsFromStream(reader), EkrComponentException);
}

// The bytes a writer produced for one component's (or one module tree's) settings.
template <class Source>
std::string SettingsBytes(Source& aSource) {
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        aSource.SaveSettingsToStream(writer);
    }
    return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size32()));
}

// Settings files outlive the program that wrote them: every level's block is pinned byte by byte.
// 02 n: integer n (vaInt8); 06 len chars: a short string (vaString); 08/09: False/True; 01 ... 00: a list.
TEST(Component, ASettingsBlockOfAnotherComponentIsAnIncompatibleStream) {
    auto alpha = krNewComponent<Probe>(u"Alpha");
    auto beta = krNewComponent<Probe>(u"Beta");
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        beta->SaveSettingsToStream(writer);
    }
    stream.SetPosition(0);
    TkrReader reader(stream);
    try {
        alpha->LoadSettingsFromStream(reader);
        ADD_FAILURE() << "a block named Beta was read by Alpha";
    } catch (const EkrComponentException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_INCOMPATSTREAM);
    }
}

TEST(Component, SettingsStreamBytes) {
    auto alpha = krNewComponent<Probe>(u"Alpha");
    auto beta = krNewComponent<Probe>(u"Beta");
    alpha->fValue = 11;
    beta->fValue = 22;
    const std::string alphaBlock(
        "\x02\x01\x06\x05"
        "Alpha\x02\x0B",
        11);
    const std::string betaBlock(
        "\x02\x01\x06\x04"
        "Beta\x02\x16",
        10);
    EXPECT_EQ(SettingsBytes(*alpha), alphaBlock);  // header: integer 1 and the name; then the probe's own

    // A module tree: integer 2, then a list of (name, block size, block) in display-name order.
    beta->krcAddDependingOn(alpha.get());
    std::unique_ptr<TkrIterationList> modules = beta->IterateDependents();
    EXPECT_EQ(SettingsBytes(*modules), std::string("\x02\x02\x01\x06\x05"
                                                   "Alpha\x02\x0B",
                                                   12) +
                                           alphaBlock +
                                           std::string("\x06\x04"
                                                       "Beta\x02\x0A",
                                                       8) +
                                           betaBlock + std::string(1, '\0'));

    // A state component: the header, then integer 1, EventLogEnabled and Active.
    auto module = krNewComponent<TkrStateComponent>();
    module->SetName(u"Module");
    module->SetEventLogEnabled(true);
    EXPECT_EQ(SettingsBytes(*module), std::string("\x02\x01\x06\x06"
                                                  "Module\x02\x01\x09\x08",
                                                  14));
    module->Open();
    EXPECT_EQ(SettingsBytes(*module).back(), '\x09');

    // A file log: the header, then integer 2 and the file name.
    auto log = krNewComponent<TkrEventLog>();
    log->SetName(u"Log");
    log->SetFileName(u"/tmp/a.log");
    EXPECT_EQ(SettingsBytes(*log), std::string("\x02\x01\x06\x03"
                                               "Log\x02\x02\x06\x0A"
                                               "/tmp/a.log",
                                               21));
}

TEST(Component, OwnedComponentsEndWithTheirOwner) {
    auto owner = krNewComponent<Probe>(u"Owner");
    Probe& child = os::MakeOwned<Probe>(*owner, u"Child");
    auto watcher = krNewComponent<Probe>(u"Watcher");
    child.krcAddDependingOn(watcher.get());
    owner.reset();
    EXPECT_EQ(watcher->fDestroyNotes, 1);
    EXPECT_EQ(watcher->krcDependentCount(), 0);
}

TEST(Component, ClassRegistry) {
    EXPECT_EQ(TkrRegisterableComponent::FindRegisteredClass(u"tkreventlog"), &TkrEventLog::StaticClass());
    try {
        TkrRegisterableComponent::rcRegister<TkrEventLog>();
        FAIL();
    } catch (const EkrBaseLogException& e) {
        EXPECT_EQ(
            e.Message(),
            u"KorvidDB: <nil pointer>: The class \"TkrEventLog\" is already registered [no error code]");
    }
    os::StringList logs;
    TkrRegisterableComponent::GetRegisteredClasses(TkrStreamEventLog::StaticClass(), logs);
    ASSERT_EQ(logs.Count(), 1);
    EXPECT_EQ(logs[0], u"TkrEventLog");
    TkrRegisterableComponent::GetRegisteredClasses(TkrBaseLog::StaticClass(), logs);
    EXPECT_EQ(logs.Count(), 2);

    TkrRegisterableComponent::rcRegister(Probe::StaticClass(),
                                         TkrRegisterableComponent::StaticExceptionClass());
    EXPECT_EQ(TkrRegisterableComponent::FindRegisteredClass(u"PROBE"), &Probe::StaticClass());
    TkrRegisterableComponent::rcUnregister(Probe::StaticClass());
    EXPECT_EQ(TkrRegisterableComponent::FindRegisteredClass(u"Probe"), nullptr);
}

TEST(Component, FindClassRecursiveWalksTheAncestors) {
    os::RegisterClass(Probe::StaticClass());
    auto ignored = krNewComponent<IgnoredProbe>();
    // No "IgnoredProbe" itself: the ancestor Probe answers for the empty suffix.
    EXPECT_EQ(ignored->FindClassRecursive(u""), &Probe::StaticClass());
    EXPECT_EQ(ignored->FindClassRecursive(u"Editor"), nullptr);
    os::UnregisterClass(Probe::StaticClass());
}

TEST(Component, IntToStrGroupsThousands) {
    EXPECT_EQ(krIntToStr(0), u"0");
    EXPECT_EQ(krIntToStr(999), u"999");
    EXPECT_EQ(krIntToStr(1234567), u"1,234,567");
    EXPECT_EQ(krIntToStr(-1000), u"-1,000");
    EXPECT_EQ(krIntToStr(INT64_MIN), u"-9,223,372,036,854,775,808");
}

class Described : public TkrLifetimeTrackedPersistent {
    KR_OS_CLASS(Described, TkrLifetimeTrackedPersistent)
};

TEST(Persistent, CountsNothingAndDescribesItself) {
    auto object = std::make_unique<Described>();
    EXPECT_EQ(object->AddRef(), -1);
    EXPECT_EQ(object->Release(), -1);
    IInterface* self = nullptr;
    EXPECT_EQ(object->QueryInterface(TkrPersistent::IID_TkrPersistent, &self), os::S_OK);
    EXPECT_EQ(self, static_cast<IInterface*>(object.get()));
    EXPECT_EQ(object->QueryInterface(IkrLogData::IID, &self), os::E_NOINTERFACE);
    EXPECT_EQ(self, nullptr);

    Ref<IkrExceptionDataContainer> data = krCreateExceptionDataContainer(u"ExceptionData", nullptr, {});
    object->GetExceptionData(*data, false);
    EXPECT_EQ(data->ToString(), u"ExceptionData:\r\n  ClassName: Described\r\n");

    Ref<IkrLifetimeMonitorRef> monitor = object->GetLifetimeMonitor();
    EXPECT_EQ(monitor, object->GetLifetimeMonitor());
    EXPECT_TRUE(monitor->IsAlive());
    object.reset();
    EXPECT_FALSE(monitor->IsAlive());
}

}  // namespace
}  // namespace kr
