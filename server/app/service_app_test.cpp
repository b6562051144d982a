/*
 * Tests the parts of the service front end that need no systemd: the unit text, the unit name, the
 * help text, and the calls of CheckService that end before systemctl is reached. The helpers build
 * parameter lists, produce a unit from fixed defaults and pick single settings out of its text. No
 * test here installs, starts or stops a service.
 */
#include "server/app/service_app.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/foundation/exceptions.h"
#include "platform/text.h"

namespace kr {
namespace {

std::vector<std::u16string> Params(std::initializer_list<const char16_t*> aList) {
    return std::vector<std::u16string>(aList.begin(), aList.end());
}

// The name, title, program and home folder are fixed, so a case differs only by its switches. The
// space in the home folder shows that the /CONFIG argument is quoted as a whole.
std::string Unit(std::initializer_list<const char16_t*> aList) {
    return TkrServiceApp::UnitText(Params(aList), u"Quorrel_Data_service",
                                   u"Quorrel Systems KR SQL Server 64bit V4", "/opt/kr/qdata64",
                                   "/var/lib/kr home");
}

std::string Line(const std::string& aText, const std::string& aKey) {
    const size_t at = aText.find("\n" + aKey + "=");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + aKey.size() + 2;
    return aText.substr(start, aText.find('\n', start) - start);
}

// The cases cover the defaults, the "-" form of a switch with a ".\" account, both ways to run as
// root, and escaping. /DISPLAYNAME shows up as the description when no /DESCRIPTION is given.
TEST(ServiceApp, TheUnitRunsTheProgramAsItsServiceWithItsFolder) {
    const struct {
        std::initializer_list<const char16_t*> Switches;
        std::string ExecStart, User, Description;
    } cases[] = {
        {{u"/INSTALL", u"/USERNAME:korvid"},
         R"("/opt/kr/qdata64" "/ServiceName:Quorrel_Data_service" "/CONFIG:/var/lib/kr home")",
         "korvid",
         "Quorrel Systems KR SQL Server 64bit V4"},
        {{u"/INSTALL", u"-username:.\\korvid", u"/SERVICENAME:Second", u"/DESCRIPTION:The second one"},
         R"("/opt/kr/qdata64" "/ServiceName:Second" "/CONFIG:/var/lib/kr home")",
         "korvid",
         "The second one"},
        {{u"/INSTALL", u"/LOCALSYSTEMACCOUNT"},
         R"("/opt/kr/qdata64" "/ServiceName:Quorrel_Data_service" "/CONFIG:/var/lib/kr home" /ALLOWSYSTEM)",
         "root",
         "Quorrel Systems KR SQL Server 64bit V4"},
        {{u"/INSTALL", u"/USERNAME:root", u"/ALLOWSYSTEM", u"/DISPLAYNAME:Shown"},
         R"("/opt/kr/qdata64" "/ServiceName:Quorrel_Data_service" "/CONFIG:/var/lib/kr home" /ALLOWSYSTEM)",
         "root",
         "Shown"},
        // Characters the unit would read as its own are escaped.
        {{u"/INSTALL", u"/USERNAME:korvid", u"/SERVICENAME:a%b$c\"d"},
         R"("/opt/kr/qdata64" "/ServiceName:a%%b$$c\"d" "/CONFIG:/var/lib/kr home")",
         "korvid",
         "Quorrel Systems KR SQL Server 64bit V4"},
    };
    for (const auto& c : cases) {
        const std::string text = Unit(c.Switches);
        // Adds the whole unit text to a failure message, since the cases share the same checks.
        SCOPED_TRACE(text);
        EXPECT_EQ(Line(text, "ExecStart"), c.ExecStart);
        EXPECT_EQ(Line(text, "User"), c.User);
        EXPECT_EQ(Line(text, "Description"), c.Description);
        EXPECT_EQ(Line(text, "Type"), "notify");
        EXPECT_EQ(Line(text, "WantedBy"), "multi-user.target");
    }
}

TEST(ServiceApp, AnUnusableAccountInstallsNothing) {
    const std::initializer_list<const char16_t*> refused[] = {
        {u"/INSTALL"},                                // no account
        {u"/INSTALL", u"/USERNAME:root"},             // root without /ALLOWSYSTEM
        {u"/INSTALL", u"/USERNAME:DOMAIN\\someone"},  // not a local account
        {u"/INSTALL", u"/USERNAME:-rf"},              // not an account name
        {u"/INSTALL", u"/USERNAME:a b"},
        {u"/INSTALL", u"/USERNAME:korvid", u"/DESCRIPTION:two\nlines"},
    };
    // UnitText raises before it returns any text, and CheckService writes the file only
    // afterwards, so a refusal here means that no unit is written.
    for (const auto& switches : refused) EXPECT_THROW(Unit(switches), EkrBaseException);
}

TEST(ServiceApp, UnitNamesAreMadeOfLettersAndDigits) {
    EXPECT_EQ(TkrServiceApp::UnitName(u"Quorrel_Data_service"), "Quorrel_Data_service.service");
    EXPECT_EQ(TkrServiceApp::UnitName(u"../x y"), "___x_y.service");
    // 300 letters are cut to 128; ".service" adds 8, so the name has 136 characters.
    EXPECT_EQ(TkrServiceApp::UnitName(std::u16string(300, u'a')).size(), 128u + 8u);
}

// The run function only counts its calls. A count of 0 shows that no path taken here enters
// service mode.
TEST(ServiceApp, AccountSwitchesAndPasswordsAreRefusedWithoutRunningAnything) {
    int runs = 0;
    const auto run = [&] {
        ++runs;
        return 0;
    };
    for (const char16_t* refused :
         {u"/ADDUSER", u"/REMOVEUSER", u"/ADDGROUP:staff", u"/SETFULLACCESS:/srv", u"/SETPRIVILEGES:x",
          u"/REMOVEPRIVILEGES", u"/REMOVEGROUP:g", u"/PASSWORD:secret"}) {
        // /INSTALL stands first in each list, so the case also shows that the refusal comes before
        // the install, whatever the order of the switches.
        const auto outcome = TkrServiceApp::CheckService(Params({u"/INSTALL", refused}), u"S", u"T", run);
        EXPECT_TRUE(outcome.Handled) << os::Utf16ToUtf8(refused);
        EXPECT_EQ(outcome.ExitCode, 1);
    }
    EXPECT_EQ(runs, 0);
    // /INTERACTIVE and a user's start without switches go on as a desktop run.
    EXPECT_FALSE(TkrServiceApp::CheckService(Params({u"/INTERACTIVE", u"/STOP"}), u"S", u"T", run).Handled);
    // Holds when the tests are not started by the service manager themselves; otherwise
    // CheckService would call run and report the work as done.
    EXPECT_FALSE(TkrServiceApp::CheckService(Params({}), u"S", u"T", run).Handled);
}

TEST(ServiceApp, TheHelpListsEverySwitchOnALineOfItsOwn) {
    const std::u16string help = TkrServiceApp::KnownParams();
    // The line end is part of the search because some switches are also mentioned in the
    // explanations of others, as /INTERACTIVE is under /STOP.
    for (const char16_t* line : {u"/INTERACTIVE\r\n", u"/INSTALL\r\n", u"/STOP\r\n", u"/RESET\r\n",
                                 u"/WRITECONFIG:pathandfilename\r\n", u"/ALLOWSYSTEM\r\n"})
        EXPECT_NE(help.find(line), std::u16string::npos) << os::Utf16ToUtf8(line);
    EXPECT_EQ(help.substr(help.size() - 2), u"\r\n");
}

}  // namespace
}  // namespace kr
