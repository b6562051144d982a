/*
 * Sends message bodies through a test transport to TkrServerCommandHandler and checks the error
 * code, the reply bytes and the number of replies. Bodies come in two layouts: fixed offsets built
 * with Body() and tagged values written through a TkrWriter by Tagged(). The log tests switch the
 * event log on, throw away what TakeLog() returns at that point and only then send, so that the
 * lines they search belong to their own requests. Component registration and krLogSafeText need no
 * session and are tested without the fixture.
 */
#include "engine/remoting/command_handler.h"

#include <gtest/gtest.h>

#include "engine/remoting/remoting_test_support.h"
#include "engine/remoting/request_bodies.h"

namespace kr::test_remoting {
namespace {

// Answers the single id 0x7777 and leaves aHandled untouched for others, so the ids tried later in
// the test still count as unanswered although this plug-in is attached and started.
class TestPlugin : public TkrBasePluginCommandHandler {
    KR_OS_CLASS(TestPlugin, TkrBasePluginCommandHandler)
  public:
    using TkrBasePluginCommandHandler::TkrBasePluginCommandHandler;
    int Seen = 0;
    void bpchProcess(const TkrDataMessage& aMessage, bool& aHandled) override {
        if (aMessage.dmMsg != 0x7777) return;
        ++Seen;
        TkrBaseTransport::Reply(aMessage.dmMsg, 0, "plug", 4);
        aHandled = true;
    }
};

using CommandHandler = HandlerFixture;

TEST_F(CommandHandler, AnIdWithoutARoutineGoesToThePluginsElse15522) {
    // Sent once before a plug-in exists: this failure is what proves that the later success for
    // the same id comes from the plug-in.
    Answer answer = Send(0x7777);
    EXPECT_EQ(answer.Error, DBIERR_KR_UNKNOWNMSG);
    EXPECT_EQ(answer.Msg, 0x7777u);
    auto plugin = krNewComponent<TestPlugin>();
    plugin->SetCommandHandler(Handler.get());
    plugin->SetState(krsStarted);
    answer = Send(0x7777);
    EXPECT_EQ(answer.Error, 0u);
    EXPECT_EQ(answer.Data, "plug");
    EXPECT_EQ(plugin->Seen, 1);
    // The members that belong to the remoting layer stay unanswered here.
    for (TkrMsgID id : {0x161u, 0x261u, 0x3E1u, 0x4E1u, 0x5E1u, 0x961u, 0x1201u})
        EXPECT_EQ(Send(id).Error, DBIERR_KR_UNKNOWNMSG) << std::hex << id;
}

TEST_F(CommandHandler, ASessionOfNobodyIsAnInvalidHandleWithAnEmptyOrZeroedBody) {
    const TkrSessionID stranger = Session + 1000;
    // ReplySize is the body expected along with the error: a routine with a fixed-size answer
    // sends that many zero bytes (256 for 0x105, 4 for 0x121), the others send nothing.
    struct Case {
        TkrMsgID Msg;
        std::string Body;
        size_t ReplySize;
    } cases[] = {
        {0x104, {}, 0},
        {0x105, Body().SStr("x"), 256},
        {0x121, Body().SStr("Path").SStr("x").U8(2).U8(1).U32(1000), 4},
        {0x151, Body().U32(1000), 4},
        {0x1F7, {}, 0},
        {0x1F0, Body().U32(5), 0},
    };
    for (const Case& c : cases) {
        const Answer answer = Transport->Send(stranger, c.Msg, c.Body);
        EXPECT_EQ(answer.Error, DBIERR_INVALIDHNDL) << std::hex << c.Msg;
        // A string of ReplySize zero characters checks length and content at once, so a leftover
        // value in a failed reply would show up.
        EXPECT_EQ(answer.Data, std::string(c.ReplySize, '\0')) << std::hex << c.Msg;
        EXPECT_EQ(answer.Replies, 1);
    }
}

TEST_F(CommandHandler, FixedBodyReaderRefusesShortBodiesAndTails) {
    std::string bytes(10, '\1');
    TkrDataMessage message;
    message.dmData = bytes.data();
    message.dmDataLen = 10;
    const TkrFixedBody body(message, 8);
    // Offset 6 is the last place where four bytes fit into ten (6 to 9); the minimum of 8 given to
    // the constructor does not limit later reads.
    EXPECT_EQ(body.U32(6), 0x01010101u);
    // An empty range at the very end (10, 0) is valid. The SIZE_MAX rows catch a check done by
    // plain addition: 4 + SIZE_MAX wraps to 3 and SIZE_MAX + 1 wraps to 0, both of which would
    // seem to fit into ten bytes.
    struct Case {
        size_t Offset, Length;
        bool Ok;
    } cases[] = {{0, 10, true},  {10, 0, true},        {9, 2, false},
                 {11, 0, false}, {4, SIZE_MAX, false}, {SIZE_MAX, 1, false}};
    for (const Case& c : cases) {
        if (c.Ok)
            EXPECT_NO_THROW(body.Require(c.Offset, c.Length));
        else
            EXPECT_THROW(body.Require(c.Offset, c.Length), EkrBaseException);
    }
    EXPECT_THROW(body.SStr(0), EkrBaseException) << "a short string takes 256 bytes";
    EXPECT_THROW(TkrFixedBody(message, 11), EkrBaseException);
    message.dmDataLen = -5;
    EXPECT_THROW(TkrFixedBody(message, 1), EkrBaseException) << "a negative length is no body";
}

TEST_F(CommandHandler, TaggedBodyTakesOnlyTheTagsOfEachType) {
    // An integer field sent as a string, a 64-bit integer where a tInt belongs, a cut string.
    const std::string bodies[] = {
        Tagged([](TkrWriter& w) {
            w.WriteString(u"Path");
            w.WriteString(u"x");
            w.WriteString(u"0");
        }),
        Tagged([](TkrWriter& w) {
            w.WriteString(u"Path");
            w.WriteString(u"x");
            // 1 << 40 does not fit into 32 bits, so the writer cannot store it in a narrower
            // integer form.
            w.WriteInteger(int64_t{1} << 40);
        }),
        Tagged([](TkrWriter& w) { w.WriteString(u"Path-and-more"); }).substr(0, 5),
    };
    for (const std::string& body : bodies) EXPECT_EQ(Send(0x122, body).Error, DBIERR_INVALIDPARAM);
}

TEST_F(CommandHandler, RequestLogLinesAndNoPasswords) {
    Handler->SetEventLogEnabled(true);
    TakeLog();
    Send(0x1F4, Tagged([](TkrWriter& w) {
             // A raw line break in a value would split the log line and let a client forge an
             // entry; the expected text has it as #13#10 inside the brackets.
             w.WriteString(u"Mode\r\nInjected");
             w.WriteString(u"A");
         }));
    Send(0x141, Tagged([](TkrWriter& w) { w.WriteString(u"s3cr3t-pw"); }));
    // The unknown option is sent to get an error line into the same log that holds the successful
    // outcome.
    Send(0x1F5, Tagged([](TkrWriter& w) { w.WriteString(u"NoSuchOption"); }));
    const std::vector<std::u16string> lines = TakeLog();
    std::u16string all;
    // The separator keeps a search from matching across the end of one line and the start of the
    // next.
    for (const auto& line : lines) all += line + u"|";
    const std::u16string session = u"  SessionID [" + [this] {
        char b[16];
        std::snprintf(b, sizeof b, "%X", Session);
        return std::u16string(b, b + std::char_traits<char>::length(b));
    }() + u"]";
    EXPECT_NE(all.find(u"SessionOptionSet"), std::u16string::npos) << os::Utf16ToUtf8(all);
    EXPECT_NE(all.find(session), std::u16string::npos) << os::Utf16ToUtf8(all);
    EXPECT_NE(all.find(u"  Name      [Mode#13#10Injected]"), std::u16string::npos) << os::Utf16ToUtf8(all);
    EXPECT_NE(all.find(u"  Value     [A]"), std::u16string::npos);
    EXPECT_NE(all.find(u"SessionPasswordAdd"), std::u16string::npos);
    EXPECT_EQ(all.find(u"s3cr3t"), std::u16string::npos) << "no password in any log line";
    EXPECT_NE(all.find(u"-OK-"), std::u16string::npos);
    EXPECT_NE(all.find(u"*ERROR* $"), std::u16string::npos) << os::Utf16ToUtf8(all);
}

TEST_F(CommandHandler, AnUnknownObjectIsLoggedWithItsErrorText) {
    Handler->SetEventLogEnabled(true);
    TakeLog();
    Transport->Send(Session + 1000, 0x1F7, {});
    std::u16string all;
    for (const auto& line : TakeLog()) all += line + u"|";
    EXPECT_NE(all.find(u"SessionOptionList"), std::u16string::npos) << os::Utf16ToUtf8(all);
    // $2706 is 9990 in hexadecimal, the code for an id that is not a live object.
    EXPECT_NE(all.find(u"*ERROR* $2706 [Invalid handle to the function.]"), std::u16string::npos)
        << os::Utf16ToUtf8(all);
}

TEST(CommandHandlerClass, IsInTheComponentClassRegistryOnce) {
    EXPECT_EQ(TkrRegisterableComponent::FindRegisteredClass(u"TkrServerCommandHandler"),
              &TkrServerCommandHandler::StaticClass());
    os::StringList handlers;
    TkrRegisterableComponent::GetRegisteredClasses(TkrBaseCommandHandler::StaticClass(), handlers);
    EXPECT_EQ(handlers.IndexOf(u"TkrServerCommandHandler"), 0) << "registered once, the only handler class";
    EXPECT_EQ(handlers.Count(), 1);
    // Caught by hand instead of with EXPECT_THROW because the text of the exception is checked
    // too.
    try {
        TkrRegisterableComponent::rcRegister(TkrServerCommandHandler::StaticClass(),
                                             krComponentExceptionClassOf<EkrCommandHandlerException>());
        FAIL() << "a second registration is refused";
    } catch (const EkrCommandHandlerException& e) {
        EXPECT_NE(e.GetErrorString().find(u"is already registered"), std::u16string::npos);
    }
}

TEST(LogSafeText, MasksPasswordLiteralsAndEscapesControls) {
    // Codes are written in decimal: the tab becomes #9, and DEL (0x7F) counts as a control
    // character and becomes #127.
    EXPECT_EQ(krLogSafeText(u"a\tb\x7f"), u"a#9b#127");
    const std::u16string masked = krLogSafeText(u"ALTER USER x PASSWORD 'hunter2'");
    EXPECT_EQ(masked.find(u"hunter2"), std::u16string::npos) << os::Utf16ToUtf8(masked);
}

}  // namespace
}  // namespace kr::test_remoting
