/*
 * Keeps one server and one tray icon per home folder by means of lock files in that folder, and
 * prints the help for the command line switches. The home folder gives the instance name, which
 * gives the lock file names, so instances with different home folders don't block each other. A
 * lock that can't be had raises os::EOSError with a text for the user.
 */
#include "server/app/startup.h"

#include <cstdio>

#include "engine/foundation/command_line.h"
#include "engine/foundation/home_folder.h"
#include "platform/exceptions.h"
#include "platform/file.h"
#include "platform/text.h"
#include "server/app/service_app.h"

namespace kr {

namespace {

// Two separate locks, so a server and its tray icon can run side by side for the same home folder.
os::LockFile gServerLock;
os::LockFile gTrayLock;

// A lock file's name: the prefix and the instance name, cut to what a file name may hold (the file lies
// in the home folder itself, so the cut name still belongs to this folder alone).
std::string LockFileName(std::string_view aPrefix) {
    std::string name = std::string(aPrefix) + os::Utf16ToUtf8(InstanceMutexName());
    // Cut before ".lock" is added, so the whole name has at most 205 bytes, below the usual limit
    // of 255.
    if (name.size() > 200) name.resize(200);
    return name + ".lock";
}

void Acquire(os::LockFile& aLock, std::string_view aPrefix, std::u16string_view aCreateText,
             std::u16string_view aHeldText) {
    // A repeated call in the process that already holds the lock does nothing.
    if (aLock.Locked()) return;
    int error = 0;
    switch (aLock.Acquire(krServerHomeFolder(), LockFileName(aPrefix), error)) {
        case os::LockFile::Result::Acquired:
            return;
        case os::LockFile::Result::Held:
            throw os::EOSError(error, std::u16string(aHeldText));
        case os::LockFile::Result::Failed:
            // Only this text gets the error number appended, as in "error code: 13"; the text for
            // a held lock is complete as it stands.
            throw os::EOSError(error, std::u16string(aCreateText) + os::Utf8ToUtf16(std::to_string(error)));
    }
}

}  // namespace

std::filesystem::path krServerHomeFolder() { return krResolveHomeFolder(u"KorvidDB4/krServer"); }

std::u16string InstanceMutexName() {
    std::u16string name = os::PathToText(krServerHomeFolder());
    // Leaves no path separators, so the result can be part of a file name: "/var/lib/kr" becomes
    // "_var_lib_kr", and the server's lock file "Server___var_lib_kr.lock".
    for (char16_t& c : name)
        if (c == u':' || c == u'\\' || c == u'/') c = u'_';
    return name;
}

void AcquireServerInstanceMutex() {
    Acquire(gServerLock, "Server__", u"Could not create server mutex, error code: ",
            u"Another instance of KorvidDB Server is already running");
}

void AcquireTrayInstanceMutex() {
    Acquire(gTrayLock, "Tray__", u"Could not create tray icon mutex, error code: ",
            u"The tray icon for this instance is already active.");
}

void ReleaseInstanceMutexes() {
    gServerLock.Release();
    gTrayLock.Release();
}

std::u16string SwitchHelpText() {
    return TkrServiceApp::KnownParams() + u"\r\n/NOICON\r\n  no tray icon and user interface";
}

// Answers true when the help was asked for and printed, false when there was nothing to do.
bool ShowSwitchHelp() {
    if (!krFindCmdLineSwitch(u"HELP") && !krFindCmdLineSwitch(u"?")) return false;
    std::string text = os::Utf16ToUtf8(SwitchHelpText());
    std::string out;
    // The help text ends its lines with CR LF; dropping the CR leaves the plain line feeds a
    // terminal here expects.
    for (char c : text)
        if (c != '\r') out += c;
    std::fputs(out.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return true;
}

}  // namespace kr
