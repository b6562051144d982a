#include "engine/foundation/state_component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/event_log.h"
#include "engine/foundation/event_log_test_support.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "platform/date_time.h"
#include "platform/string_list.h"

namespace kr {
namespace {

using test_support::MemoryLog;

std::u16string StateName(TkrState aState) { return std::u16string(krMapStateToString(aState)); }

// Records every hook in order; hooks can be told to fail.
class Recorder : public TkrStateComponent {
    KR_OS_CLASS(Recorder, TkrStateComponent)

  public:
    explicit Recorder(os::Component* aOwner) : TkrStateComponent(aOwner) {}
    Recorder(os::Component* aOwner, std::u16string aName, std::vector<std::u16string>* aCalls = nullptr)
        : TkrStateComponent(aOwner), fCalls(aCalls != nullptr ? aCalls : &fOwnCalls) {
        SetName(std::move(aName));
    }

    std::vector<std::u16string>& Calls() { return *fCalls; }
    bool fFailStarting = false;
    bool fFailStopping = false;
    TkrComponent* fParent = nullptr;
    bool fShowStats = false;

    bool scIsStateParent(TkrComponent* aComponent) override {
        return aComponent != nullptr && aComponent == fParent;
    }

  protected:
    void Note(std::u16string aText) { fCalls->push_back(Name() + u"." + aText); }
    void scInitializing() override { Note(u"scInitializing"); }
    void scDeactivating() override { Note(u"scDeactivating"); }
    void scStarting() override {
        Note(u"scStarting");
        if (fFailStarting) throw std::runtime_error("port in use");
    }
    void scStopping() override {
        Note(u"scStopping");
        if (fFailStopping) krcError(u"cannot stop");
    }
    void scStarted() override { Note(u"scStarted"); }
    void scStopped() override { Note(u"scStopped"); }
    bool scStateChanging(TkrState aOld, TkrState aNew) override {
        Note(u"scStateChanging(" + StateName(aOld) + u", " + StateName(aNew) + u")");
        return TkrStateComponent::scStateChanging(aOld, aNew);
    }
    void scStateChanged(TkrState aOld, TkrState aNew) override {
        Note(u"scStateChanged(" + StateName(aOld) + u", " + StateName(aNew) + u")");
        TkrStateComponent::scStateChanged(aOld, aNew);
    }
    void scStateTransitionChanged(TkrStateTransition aTransition) override {
        Note(u"scStateTransitionChanged(" + std::u16string(krMapStateTransitionToString(aTransition)) + u")");
        TkrStateComponent::scStateTransitionChanged(aTransition);
    }
    bool scShowUpTime() override { return fShowStats; }
    bool scShowLastStartErrorInStats() override { return fShowStats; }

  private:
    std::vector<std::u16string> fOwnCalls;
    std::vector<std::u16string>* fCalls = &fOwnCalls;
};

std::vector<std::u16string> Prefixed(std::u16string_view aName,
                                     std::initializer_list<std::u16string_view> aCalls) {
    std::vector<std::u16string> result;
    for (std::u16string_view call : aCalls)
        result.push_back(std::u16string(aName) + u"." + std::u16string(call));
    return result;
}

TEST(StateComponent, TheWholeSequenceOnStartAndStop) {
    auto c = krNewComponent<Recorder>(u"C");
    c->Open();
    EXPECT_EQ(c->State(), krsStarted);
    EXPECT_EQ(
        c->Calls(),
        Prefixed(u"C",
                 {u"scStateTransitionChanged(Initializing)", u"scStateChanging(Inactive, Stopped)",
                  u"scInitializing", u"scStateChanged(Inactive, Stopped)", u"scStopped",
                  u"scStateTransitionChanged(None)", u"scStateTransitionChanged(Starting)",
                  u"scStateChanging(Stopped, Started)", u"scStarting", u"scStateChanged(Stopped, Started)",
                  u"scStarted", u"scStateTransitionChanged(None)"}));
    EXPECT_TRUE(c->Active());
    EXPECT_TRUE(c->ActiveRuntime());
    EXPECT_NE(c->StartTime(), 0);

    c->Calls().clear();
    c->Close();
    EXPECT_EQ(c->State(), krsInactive);
    EXPECT_EQ(c->Calls(),
              Prefixed(u"C", {u"scStateTransitionChanged(Stopping)", u"scStateChanging(Started, Stopped)",
                              u"scStopping", u"scStateChanged(Started, Stopped)", u"scStopped",
                              u"scStateTransitionChanged(None)", u"scStateTransitionChanged(Deactivating)",
                              u"scStateChanging(Stopped, Inactive)", u"scDeactivating",
                              u"scStateChanged(Stopped, Inactive)", u"scStateTransitionChanged(None)"}));
    EXPECT_EQ(c->StartTime(), 0);
    EXPECT_FALSE(c->ActiveRuntime());
}

// Another thread (statistics, remote administration) watches the state while it changes.
TEST(StateComponent, StateAndStatisticsCanBeReadWhileTheStateChanges) {
    auto c = krNewComponent<Recorder>(u"C");
    c->fShowStats = true;
    std::atomic<bool> stop{false};
    std::atomic<int> invalid{0};
    std::thread watcher([&] {
        while (!stop) {
            const TkrState state = c->State();
            if (state != krsInactive && state != krsStopped && state != krsStarted) ++invalid;
            if (c->StateTransition() > krstStopping) ++invalid;
            os::StringList values;
            c->GetStatsValues(values);
            if (values.Count() != 2 || !values[1].empty()) ++invalid;
            (void)c->Enabled();
        }
    });
    for (int i = 0; i < 200; ++i) {
        c->Open();
        c->Close();
    }
    stop = true;
    watcher.join();
    EXPECT_EQ(invalid, 0);
    EXPECT_EQ(c->State(), krsInactive);
}

TEST(StateComponent, AFailingStartLeavesItInactiveWithItsErrorLogged) {
    auto log = krNewComponent<MemoryLog>();
    auto c = krNewComponent<Recorder>(u"C");
    c->SetEventLog(log.get());
    c->SetEventLogEnabled(true);
    c->fFailStarting = true;
    EXPECT_THROW(c->Open(), std::runtime_error);
    EXPECT_EQ(c->State(), krsInactive);
    EXPECT_EQ(c->LastStartError(), u"port in use");  // the exception's message
    ASSERT_EQ(log->fEntries.size(), 1u);
    EXPECT_EQ(log->fEntries[0]->GetMsg(),
              u"Error while changing state (Stopped -> Started): std::runtime_error: port in use");
    EXPECT_EQ(log->fEntries[0]->GetPriority(), lpError);
    EXPECT_EQ(log->fEntries[0]->GetMsgNumber(), DBIERR_KR_UNKNOWNEXCP);
    // scStopping ran after the failed scStarting, then the walk down.
    const std::vector<std::u16string>& calls = c->Calls();
    auto at = std::find(calls.begin(), calls.end(), u"C.scStarting");
    ASSERT_NE(at, calls.end());
    EXPECT_EQ(*(at + 1), u"C.scStopping");
    EXPECT_EQ(calls.back(), u"C.scStateTransitionChanged(None)");
    EXPECT_NE(std::find(calls.begin(), calls.end(), u"C.scDeactivating"), calls.end());

    // A start clears the last error; the error also shows in the statistics.
    c->fShowStats = true;
    os::StringList captions, values;
    c->GetStatsCaptions(captions);
    c->GetStatsValues(values);
    ASSERT_EQ(captions.Count(), 2);
    EXPECT_EQ(captions[0], u"Uptime");
    EXPECT_EQ(captions[1], u"Last Start Error");
    EXPECT_EQ(values[0], u"");
    EXPECT_EQ(values[1], u"port in use");
    c->fFailStarting = false;
    c->Open();
    EXPECT_EQ(c->LastStartError(), u"");
    c->SetEventLog(nullptr);
}

TEST(StateComponent, ErrorsWhileClosingAreSwallowed) {
    auto c = krNewComponent<Recorder>(u"C");
    c->Open();
    c->fFailStopping = true;
    EXPECT_NO_THROW(c->Close());
    EXPECT_EQ(c->State(), krsInactive);
    c->fFailStopping = false;

    // Stopping on its own reports the error and ends Inactive too.
    c->Open();
    c->fFailStopping = true;
    try {
        c->SetState(krsStopped);
        FAIL();
    } catch (const EkrStateComponentException& e) {
        EXPECT_EQ(e.Message(), u"KorvidDB: C: cannot stop [no error code]");
    }
    EXPECT_EQ(c->State(), krsInactive);
}

TEST(StateComponent, DisabledComponentsDoNotStart) {
    auto c = krNewComponent<Recorder>(u"C");
    c->Open();
    c->SetEnabled(false);  // stops and deactivates first
    EXPECT_EQ(c->State(), krsInactive);
    try {
        c->Open();
        FAIL();
    } catch (const EkrStateComponentException& e) {
        EXPECT_EQ(e.Message(), u"KorvidDB: C: The Component is disabled. [no error code]");
    }
    EXPECT_EQ(c->State(), krsInactive);
    EXPECT_EQ(c->LastStartError(), u"KorvidDB: C: The Component is disabled. [no error code]");
}

// Vetoes every state change of the components it depends on.
class Veto : public TkrStateComponent {
    KR_OS_CLASS(Veto, TkrStateComponent)

  public:
    explicit Veto(os::Component* aOwner) : TkrStateComponent(aOwner) {}
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override {
        if (aOp == krn_StateChanging && fVeto) throw EkrAbortStateChange();
        TkrStateComponent::krcNotification(aSender, aOp, aParam);
    }
    bool fVeto = true;
};

TEST(StateComponent, ADependentCanVetoAChange) {
    auto c = krNewComponent<Recorder>(u"C");
    auto veto = krNewComponent<Veto>();
    c->krcAddDependingOn(veto.get());
    EXPECT_NO_THROW(c->Open());
    EXPECT_EQ(c->State(), krsInactive);
    EXPECT_EQ(c->StateTransition(), krstNone);
    veto->fVeto = false;
    c->Open();
    EXPECT_EQ(c->State(), krsStarted);
    veto->fVeto = true;
    c->Close();  // vetoed as well
    EXPECT_EQ(c->State(), krsStarted);
    veto->fVeto = false;
}

TEST(StateComponent, DependentsFollowTheirStateParent) {
    std::vector<std::u16string> calls;
    auto parent = krNewComponent<Recorder>(u"P", &calls);
    auto child = krNewComponent<Recorder>(u"K", &calls);
    child->fParent = parent.get();
    child->krcAddDependingOn(parent.get());

    // Starting the child starts its parent first.
    child->Open();
    EXPECT_EQ(parent->State(), krsStarted);
    auto index = [&](std::u16string_view aCall) {
        return std::find(calls.begin(), calls.end(), aCall) - calls.begin();
    };
    EXPECT_LT(index(u"P.scInitializing"), index(u"K.scInitializing"));
    EXPECT_LT(index(u"P.scStarting"), index(u"K.scStarting"));

    // Stopping the parent stops the child first.
    calls.clear();
    parent->Close();
    EXPECT_EQ(child->State(), krsInactive);
    EXPECT_LT(index(u"K.scStopping"), index(u"P.scStopping"));
    EXPECT_LT(index(u"K.scDeactivating"), index(u"P.scDeactivating"));

    // Starting the parent alone leaves the child.
    parent->Open();
    EXPECT_EQ(child->State(), krsInactive);

    // A parent that fails to start fails the child's start.
    parent->Close();
    parent->fFailStarting = true;
    EXPECT_THROW(child->Open(), std::runtime_error);
    EXPECT_EQ(child->State(), krsInactive);
    EXPECT_EQ(child->StateTransition(), krstNone);
    EXPECT_EQ(parent->State(), krsInactive);
    EXPECT_EQ(child->LastStartError(), u"port in use");
}

class Module : public TkrStateComponent {
    KR_OS_CLASS(Module, TkrStateComponent)

  public:
    explicit Module(os::Component* aOwner) : TkrStateComponent(aOwner) { SetName(u"Module"); }
};

TEST(StateComponent, SettingsStreamAndConfiguration) {
    auto module = krNewComponent<Module>();
    module->SetEventLogEnabled(true);
    module->Open();
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        module->SaveSettingsToStream(writer);
    }
    auto other = krNewComponent<Module>();
    stream.SetPosition(0);
    {
        TkrReader reader(stream);
        other->LoadSettingsFromStream(reader);
    }
    EXPECT_TRUE(other->EventLogEnabled());
    EXPECT_EQ(other->SavedActive(), 1);
    EXPECT_EQ(other->State(), krsInactive);

    // The block after the component header must be version 1.
    TkrMemoryStream bad;
    {
        TkrWriter writer(bad);
        writer.WriteInteger(int32_t{1});
        writer.WriteString(u"Module");
        writer.WriteInteger(int32_t{2});
    }
    bad.SetPosition(0);
    TkrReader reader(bad);
    try {
        other->LoadSettingsFromStream(reader);
        FAIL();
    } catch (const EkrStateComponentException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_INCOMPATSTREAM);
    }

    TkrSettings settings;
    module->GetConfigSettings(settings);
    ASSERT_EQ(settings.Count(), 2);
    EXPECT_EQ(settings.Setting(0).Name(), u"Active");
    EXPECT_EQ(settings.Setting(0).DefaultValue().AsString(), u"false");
    EXPECT_EQ(settings.Setting(1).Name(), u"EventLogEnabled");
    EXPECT_EQ(settings.Setting(1).SettingType(), krstBoolean);
}

TEST(StateComponent, NamesTablesAndChecks) {
    EXPECT_EQ(krMapStateToString(static_cast<TkrState>(9)), u"");
    EXPECT_EQ(krMapStateTransitionToString(krstInvalid), u"Invalid");
    EXPECT_EQ(krNextStateStep(krsInactive, krsStarted), krsStopped);
    EXPECT_EQ(krNextStateStep(krsUnsupported, krsStarted), krsUnsupported);
    EXPECT_EQ(krNextStateStep(krsStarted, krsInactive), krsStopped);
    EXPECT_EQ(krStateTransitionOf(krsInactive, krsStarted), krstInvalid);
    EXPECT_EQ(krStateTransitionOf(krsStopped, krsInactive), krstDeactivating);
    EXPECT_TRUE(krIsUpwardTransition(krstStarting));
    EXPECT_FALSE(krIsUpwardTransition(krstStopping));

    auto c = krNewComponent<Recorder>(u"C");
    EXPECT_NO_THROW(c->scCheckInactive());
    EXPECT_THROW(c->scCheckStarted(), EkrStateComponentException);
    c->Open();
    EXPECT_NO_THROW(c->scCheckStarted());
    EXPECT_THROW(c->scCheckInactiveOrStopped(), EkrStateComponentException);
    try {
        c->scCheckInactive();
        FAIL();
    } catch (const EkrStateComponentException& e) {
        EXPECT_EQ(e.GetErrorString(), u"This component must be inactive when performing this operation.");
    }

    Ref<IkrExceptionDataContainer> data = krCreateExceptionDataContainer(u"ExceptionData", nullptr, {});
    c->GetExceptionData(*data, false);
    EXPECT_TRUE(data->ToString().ends_with(u"  State: Started\r\n  StateTransition: None\r\n"));

    Ref<IInterface> info;
    ASSERT_EQ(
        c->krcCreateInstance(nullptr, CLSID_krComponentInfo, nullptr, IkrStateComponentInfo31000::IID, info),
        os::S_OK);
    EXPECT_EQ(static_cast<IkrStateComponentInfo31000*>(info.get())->GetState(), krsStarted);
}

TEST(StateComponent, UpTime) {
    const os::DateTime start = os::EncodeDate(2024, 1, 1);
    EXPECT_EQ(TkrStateComponent::krFormatUpTime(start, start + 1 + os::EncodeTime(2, 3, 4, 0)),
              u"1.02:03:04");
    EXPECT_EQ(TkrStateComponent::krFormatUpTime(start, start + 3 + os::EncodeTime(4, 5, 6, 0)),
              u"3.04:05:06");
    EXPECT_EQ(TkrStateComponent::krFormatUpTime(start, start), u"0.00:00:00");
}

}  // namespace
}  // namespace kr
