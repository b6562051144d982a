#include "engine/foundation/plugin_base.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "platform/string_list.h"

namespace kr {
namespace {

// A session that answers every request by echoing it, and records what it was given.
class EchoSession : public TkrStateComponent, public IkrSessionRequests {
    KR_OS_CLASS(EchoSession, TkrStateComponent)

  public:
    explicit EchoSession(os::Component* aOwner) : TkrStateComponent(aOwner) {}

    os::HRESULT QueryInterface(const os::Guid&, IInterface** aObj) noexcept override {
        *aObj = nullptr;
        return os::E_NOINTERFACE;
    }
    int32_t AddRef() noexcept override { return -1; }
    int32_t Release() noexcept override { return -1; }

    uint32_t ProcessRequest(const void* aSource, int32_t, TkrMsgID aMsgID, uint32_t aTimeout,
                            const void* aRequestData, int32_t aRequestDataLen, void* aReply, int32_t*,
                            TkrReplyType aReplyType) override {
        fSource = aSource;
        fMsgID = aMsgID;
        fTimeout = aTimeout;
        EXPECT_EQ(aReplyType, krrtStream);
        if (auto* reply = static_cast<os::Stream*>(aReply)) {
            reply->SetSize(0);
            reply->WriteBuffer(aRequestData, aRequestDataLen);
            reply->SetPosition(0);
        }
        return fResult;
    }
    uint32_t ProcessRequestDirect(int32_t aPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                                  const void* aRequestData, int32_t aRequestDataLen, void* aReply,
                                  int32_t* aReplyLen, TkrReplyType aReplyType) override {
        return ProcessRequest(nullptr, aPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen, aReply,
                              aReplyLen, aReplyType);
    }
    void ProcessPost(const void*, int32_t, TkrMsgID, uint32_t, const void*, int32_t) override {}

    const void* fSource = nullptr;
    TkrMsgID fMsgID = 0;
    uint32_t fTimeout = 0;
    uint32_t fResult = 0;
};

class PlainSession : public TkrStateComponent {
    KR_OS_CLASS(PlainSession, TkrStateComponent)

  public:
    explicit PlainSession(os::Component* aOwner) : TkrStateComponent(aOwner) {}
};

class RemoteEngine : public TkrBasePluginEngine {
    KR_OS_CLASS(RemoteEngine, TkrBasePluginEngine)

  public:
    explicit RemoteEngine(os::Component* aOwner) : TkrBasePluginEngine(aOwner) { SetName(u"Remote"); }
    bool bpeIsRemote() const override { return true; }
};

class LocalEngine : public TkrBasePluginEngine {
    KR_OS_CLASS(LocalEngine, TkrBasePluginEngine)

  public:
    explicit LocalEngine(os::Component* aOwner) : TkrBasePluginEngine(aOwner) {}
};

TEST(PluginEngine, ARemoteEngineNeedsASessionWithRequests) {
    auto engine = krNewComponent<RemoteEngine>();
    EXPECT_EQ(engine->DisplayCategory(), u"Plugins");
    EXPECT_EQ(engine->Timeout(), 0u);
    try {
        engine->Open();
        FAIL();
    } catch (const EkrPluginEngineException& e) {
        EXPECT_EQ(e.Message(), u"KorvidDB: Remote: No Session assigend [no error code]");
    }
    EXPECT_EQ(engine->State(), krsInactive);
    EXPECT_EQ(engine->bpeProcessRequest(5000, nullptr, 0, nullptr, nullptr, krrtStream, 0),
              DBIERR_SERVERNOTFOUND);

    auto plain = krNewComponent<PlainSession>();
    engine->bpeSetSession(plain.get());
    try {
        engine->Open();
        FAIL();
    } catch (const EkrPluginEngineException& e) {
        EXPECT_EQ(e.GetErrorString(), u"The Session must support IkrSessionRequests");
    }
    EXPECT_EQ(engine->bpeProcessRequest(5000, nullptr, 0, nullptr, nullptr, krrtStream, 0),
              DBIERR_SERVERNOTFOUND);
}

TEST(PluginEngine, TheEngineFollowsItsSession) {
    auto session = krNewComponent<EchoSession>();
    auto engine = krNewComponent<RemoteEngine>();
    engine->bpeSetSession(session.get());
    engine->Open();
    EXPECT_EQ(session->State(), krsStarted);  // started first, for the engine
    EXPECT_EQ(engine->State(), krsStarted);

    // An active engine refuses another session.
    auto other = krNewComponent<EchoSession>();
    EXPECT_THROW(engine->bpeSetSession(other.get()), EkrPluginEngineException);

    session->Close();  // stops the engine first
    EXPECT_EQ(engine->State(), krsInactive);
    session->Open();
    engine->Open();
    session.reset();  // freeing the session deactivates the engine and clears the session
    EXPECT_EQ(engine->State(), krsInactive);
    EXPECT_EQ(engine->Session(), nullptr);
}

TEST(PluginEngine, RequestsGoThroughTheSession) {
    auto session = krNewComponent<EchoSession>();
    auto engine = krNewComponent<RemoteEngine>();
    engine->bpeSetSession(session.get());
    engine->SetTimeout(2500);
    std::unique_ptr<TkrRequestWriter> request = engine->CreateRequest();
    request->WriteString(u"ping");
    request->WriteInteger(int32_t{42});
    uint32_t result = 99;
    TkrReplyReader& reply = request->Request(4098, result);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(reply.ReadString(), u"ping");
    EXPECT_EQ(reply.ReadInteger(), 42);
    EXPECT_EQ(session->fMsgID, 4098u);
    EXPECT_EQ(session->fTimeout, 2500u);
    EXPECT_EQ(session->fSource, engine.get());

    session->fResult = 11114;
    TkrMemoryStream body;
    EXPECT_EQ(engine->bpeProcessStreamedRequest(4099, body, nullptr), 11114u);
}

TEST(PluginEngine, ALocalEngineHasNoSession) {
    auto engine = krNewComponent<LocalEngine>();
    auto session = krNewComponent<EchoSession>();
    EXPECT_THROW(engine->bpeSetSession(session.get()), EAssertionFailed);
    EXPECT_THROW(engine->bpeProcessRequest(1, nullptr, 0, nullptr, nullptr, krrtStream, 0), EAssertionFailed);
    engine->Open();
    EXPECT_EQ(engine->State(), krsStarted);
}

// --- Registries -------------------------------------------------------------------------------------

class RecordEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(RecordEngine, TkrBaseRegisterableEngine)

  public:
    static TkrClassRegistry& GetList() {
        static TkrClassRegistry registry;
        return registry;
    }
};
class FastRecordEngine : public RecordEngine {
    KR_OS_CLASS(FastRecordEngine, RecordEngine)
};
class SmallRecordEngine : public RecordEngine {
    KR_OS_CLASS(SmallRecordEngine, RecordEngine)
};
class IndexEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(IndexEngine, TkrBaseRegisterableEngine)

  public:
    static TkrClassRegistry& GetList() {
        static TkrClassRegistry registry;
        return registry;
    }
};
class ForgetfulEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(ForgetfulEngine, TkrBaseRegisterableEngine)
};

TEST(RegisterableEngines, AliasesFamiliesAndCase) {
    using Base = TkrBaseRegisterableEngine;
    Base::Register<FastRecordEngine>(u"kr1xDefault");
    Base::Register<FastRecordEngine>();
    Base::Register<SmallRecordEngine>();
    Base::Register<IndexEngine>(u"kr1xDefault");  // another family, another registry

    EXPECT_EQ(Base::FindEngineClass<RecordEngine>(u"KR1XDEFAULT"), &FastRecordEngine::StaticClass());
    EXPECT_EQ(Base::FindEngineClass<IndexEngine>(u"kr1xdefault"), &IndexEngine::StaticClass());
    EXPECT_EQ(Base::FindEngineClass<RecordEngine>(u"Unknown"), nullptr);

    os::StringList names;
    Base::GetRegisteredEngines<RecordEngine>(names, true);
    ASSERT_EQ(names.Count(), 3);
    EXPECT_EQ(names[0], u"FastRecordEngine");
    EXPECT_EQ(names[1], u"kr1xDefault");
    EXPECT_EQ(names[2], u"SmallRecordEngine");
    Base::GetRegisteredEngines<RecordEngine>(names, false);
    ASSERT_EQ(names.Count(), 2);
    EXPECT_EQ(names[0], u"FastRecordEngine");
    EXPECT_EQ(names[1], u"SmallRecordEngine");

    // A name already present is refused and keeps its class.
    EXPECT_THROW(Base::Register<SmallRecordEngine>(u"KR1XDEFAULT"), os::EStringListError);
    EXPECT_EQ(Base::FindEngineClass<RecordEngine>(u"kr1xDefault"), &FastRecordEngine::StaticClass());

    Base::Unregister<FastRecordEngine>();  // both of its names
    EXPECT_EQ(Base::FindEngineClass<RecordEngine>(u"kr1xDefault"), nullptr);
    EXPECT_EQ(Base::FindEngineClass<RecordEngine>(u"FastRecordEngine"), nullptr);
    Base::Unregister<SmallRecordEngine>();
    EXPECT_FALSE(RecordEngine::GetList());  // gone once empty
    Base::Unregister<IndexEngine>();
    Base::Unregister<IndexEngine>();  // nothing left: no effect

    EXPECT_THROW(Base::Register<ForgetfulEngine>(), EAssertionFailed);
}

// --- Session notifications --------------------------------------------------------------------------

class Notifier : public TkrInterfacedObject, public IkrSessionNotifier {
  public:
    Notifier(std::vector<int>& aOrder, int aNumber, bool aRaise = false)
        : fOrder(aOrder), fNumber(aNumber), fRaise(aRaise) {}
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }
    void Disconnected() override {
        fOrder.push_back(fNumber);
        if (fRaise) throw std::runtime_error("notifier failed");
    }

  private:
    std::vector<int>& fOrder;
    int fNumber;
    bool fRaise;
};

Ref<IkrSessionNotifier> MakeNotifier(std::vector<int>& aOrder, int aNumber, bool aRaise = false) {
    Ref<Notifier> notifier = krMakeRef<Notifier>(aOrder, aNumber, aRaise);
    return Ref<IkrSessionNotifier>(notifier.get());
}

TEST(SessionNotifications, RegistrationsAndDisconnection) {
    auto* notifications = krNew<TkrSessionNotifications>(nullptr);
    Ref<IInterface> holder(notifications->Inner());
    Ref<IkrSessionNotifications> api = krQueryInterface<IkrSessionNotifications>(holder.get());
    ASSERT_TRUE(api);

    EXPECT_TRUE(api->AddNotifier(nullptr).IsNull());
    api->RemoveNotifier(TkrNotifierID{});

    std::vector<int> order;
    const TkrNotifierID first = api->AddNotifier(MakeNotifier(order, 1, true));
    const TkrNotifierID second = api->AddNotifier(MakeNotifier(order, 2));
    const TkrNotifierID third = api->AddNotifier(MakeNotifier(order, 3));
    const TkrNotifierID removed = api->AddNotifier(MakeNotifier(order, 4));
    EXPECT_FALSE(first == second);
    api->RemoveNotifier(removed);
    api->RemoveNotifier(removed);                                               // a second time does nothing
    api->RemoveNotifier(TkrNotifierID{second.Notifications + 1, second.Item});  // not this object's
    EXPECT_EQ(notifications->Count(), 3);

    notifications->Disconnected();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));  // in order, each once, although the first one raised
    EXPECT_EQ(notifications->Count(), 0);
    api->RemoveNotifier(third);

    // Destroying the object tells the notifiers still registered.
    api->AddNotifier(MakeNotifier(order, 5));
    api = nullptr;
    holder = nullptr;
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5}));
}

}  // namespace
}  // namespace kr
