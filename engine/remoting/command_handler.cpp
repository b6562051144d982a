/*
 * Receives the messages of a transport and passes each to the routine registered for its number,
 * or to the base handler when there is none. Opening, removing and failing sessions have entry
 * points of their own, which work on the attached server engine and answer DBIERR_NOSERVERSW
 * without one. A request log, made per request, gathers the parameters as lines, writes them once
 * as a block and then adds the outcome. The engine is tracked as a dependency, so its destruction
 * switches the handler off before the pointer is cleared.
 */
#include "engine/remoting/command_handler.h"

#include <algorithm>
#include <cstdio>

#include "engine/foundation/crash_report.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/remoting/message_table.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/engine_interface.h"
#include "platform/codepage.h"
#include "platform/text.h"

namespace kr {

namespace {

// Widens byte by byte without a code page, which is right for 7-bit text such as the digits and
// hex produced here.
std::u16string Ascii(std::string_view aText) { return std::u16string(aText.begin(), aText.end()); }

std::u16string HexText(uint32_t aValue) {
    char buffer[16];
    // A 32-bit value needs at most 8 hex digits and the closing zero, so 16 characters suffice.
    // There is no padding: 42 becomes "2A".
    std::snprintf(buffer, sizeof buffer, "%X", aValue);
    return Ascii(buffer);
}

}  // namespace

// Makes text from outside fit for one log line. Passwords are masked first, while the text still
// has its original characters; control characters are then spelled out, so a line break becomes
// "#13#10" and cannot start a new log entry.
std::u16string krLogSafeText(std::u16string_view aText) {
    std::u16string masked = krRedactPasswords(aText);
    std::u16string out;
    out.reserve(masked.size());
    for (char16_t c : masked) {
        if (c < 0x20 || c == 0x7F) {
            out += u'#';
            out += Ascii(std::to_string(static_cast<unsigned>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

std::u16string krOpenModeName(uint8_t aMode) {
    static const char16_t* const kNames[] = {u"omReadOnly", u"omWriteOnly", u"omReadWrite", u"omNone"};
    // The names are indexed by the mode's value, so their order must match it. A value beyond the
    // list is shown as its number: 7 gives "7".
    return aMode < 4 ? std::u16string(kNames[aMode]) : Ascii(std::to_string(aMode));
}

std::u16string krShareModeName(uint8_t aMode) {
    static const char16_t* const kNames[] = {u"smExclusive", u"smShared", u"smShareRead"};
    return aMode < 3 ? std::u16string(kNames[aMode]) : Ascii(std::to_string(aMode));
}

// The begin and end marks are written for an empty list too, so a reader finds a complete list.
// Names are converted to the system code page.
void krWriteAnsiList(TkrWriter& aWriter, const os::StringList& aList) {
    aWriter.WriteListBegin();
    for (int i = 0; i < aList.Count(); ++i)
        aWriter.WriteAnsiString(os::Utf16ToCodePage(aList[i], os::CP_ACP));
    aWriter.WriteListEnd();
}

// --- Request log ---

TkrRequestLog::TkrRequestLog(TkrServerCommandHandler& aHandler, std::u16string_view aName,
                             const TkrDataMessage& aMessage, bool aSessionLine)
    : fHandler(aHandler), fEnabled(aHandler.lcGetLogEnabled() && aHandler.EventLog() != nullptr) {
    // Whether the log is on is settled once, here. When it is off, the other methods return
    // without formatting or storing anything.
    if (!fEnabled) return;
    fLines.Add(std::u16string(aName));
    if (aSessionLine) Hex(u"SessionID", aMessage.dmSessionID);
}

// Pads labels to 10 characters so the values line up: "UserID" gets four blanks before its
// bracket. Longer labels run straight into the bracket.
std::u16string TkrRequestLog::Line(std::u16string_view aLabel, std::u16string_view aValue) {
    std::u16string line = u"  ";
    line += aLabel;
    if (aLabel.size() < 10) line.append(10 - aLabel.size(), u' ');
    line += u'[';
    line += aValue;
    line += u']';
    return line;
}

void TkrRequestLog::Add(std::u16string_view aLabel, std::u16string_view aValue) {
    // Lines offered after the header has been written are dropped, since the block they belong to
    // is already in the log.
    if (fEnabled && !fHeaderDone) fLines.Add(Line(aLabel, aValue));
}

void TkrRequestLog::Hex(std::u16string_view aLabel, uint32_t aValue) {
    if (fEnabled) Add(aLabel, HexText(aValue));
}
void TkrRequestLog::Int(std::u16string_view aLabel, int64_t aValue) {
    if (fEnabled) Add(aLabel, Ascii(std::to_string(aValue)));
}
void TkrRequestLog::Str(std::u16string_view aLabel, std::u16string_view aValue) {
    // Text values pass through the masking here, unlike the numbers, which cannot hold a password
    // or a control character.
    if (fEnabled) Add(aLabel, krLogSafeText(aValue));
}
void TkrRequestLog::Bool(std::u16string_view aLabel, bool aValue) {
    if (fEnabled) Add(aLabel, aValue ? u"True" : u"False");
}

// Writes the gathered lines in a single call, so they stay together as one entry. A second call
// does nothing, which lets a routine write the header early and still call Result.
void TkrRequestLog::Header() {
    if (!fEnabled || fHeaderDone) return;
    fHeaderDone = true;
    fHandler.lcLogs(fLines, 0, lpInfo, csDefault, 0, 0x0FFFFFFF);
}

void TkrRequestLog::Result(uint32_t aResult) {
    if (!fEnabled) return;
    // Makes sure the request's lines stand before its outcome when the routine has not written
    // them yet.
    Header();
    if (aResult == 0) {
        fHandler.lcLog(u"-OK-", 0, lpInfo, csDefault, 0, 0x0FFFFFFF);
        return;
    }
    uint32_t lastCode = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(lastCode, text);
    // The last converted exception may stem from an earlier failure. Its text is used just when
    // its code equals this result; otherwise the general text for the code is taken.
    if (lastCode != aResult || text.empty()) text = std::u16string(krGetErrorString(aResult));
    fHandler.lcLog(u"*ERROR* $" + HexText(aResult) + u" [" + krLogSafeText(text) + u"]", 0, lpInfo, csDefault,
                   0, 0x0FFFFFFF);
}

void TkrRequestLog::Note(std::u16string_view aText) {
    if (fEnabled) fHandler.lcLog(aText, 0, lpInfo, csDefault, 0, 0x0FFFFFFF);
}

void TkrRequestLog::ResultHex(std::u16string_view aLabel, uint32_t aValue) {
    if (fEnabled) fHandler.lcLog(Line(aLabel, HexText(aValue)), 0, lpInfo, csDefault, 0, 0x0FFFFFFF);
}

void TkrRequestLog::ResultStr(std::u16string_view aLabel, std::u16string_view aValue) {
    if (fEnabled) fHandler.lcLog(Line(aLabel, krLogSafeText(aValue)), 0, lpInfo, csDefault, 0, 0x0FFFFFFF);
}

void TkrRequestLog::ResultInt(std::u16string_view aLabel, int64_t aValue) {
    if (fEnabled) ResultStr(aLabel, Ascii(std::to_string(aValue)));
}

// --- The handler ---

namespace {

// The handler is known to the component class registry for as long as the program runs.
struct CommandHandlerRegistration {
    // Runs during static initialisation, so the class is registered before main; the destructor
    // takes it out again at exit.
    CommandHandlerRegistration() {
        TkrRegisterableComponent::rcRegister(TkrServerCommandHandler::StaticClass(),
                                             krComponentExceptionClassOf<EkrCommandHandlerException>());
    }
    ~CommandHandlerRegistration() {
        TkrRegisterableComponent::rcUnregister(TkrServerCommandHandler::StaticClass());
    }
} gCommandHandlerRegistration;

}  // namespace

TkrServerCommandHandler::TkrServerCommandHandler(os::Component* aOwner) : TkrBaseCommandHandler(aOwner) {}

TkrServerCommandHandler::~TkrServerCommandHandler() = default;

// The table is built at the first call and not changed afterwards. C++ guards the initialisation
// of a local static, so threads arriving together see one finished table. An unknown number gives
// a null routine.
TkrServerCommandHandler::Routine TkrServerCommandHandler::RoutineFor(TkrMsgID aMsgID) {
    static const TkrMessageTable table = [] {
        TkrMessageTable built;
        TkrMessageTable::AddSessionRoutines(built);
        TkrMessageTable::AddDatabaseRoutines(built);
        TkrMessageTable::AddTransContextRoutines(built);
        TkrMessageTable::AddTaskRoutines(built);
        TkrMessageTable::AddCursorRoutines(built);
        TkrMessageTable::AddBatchRoutines(built);
        TkrMessageTable::AddStatementRoutines(built);
        return built;
    }();
    const auto it = table.Routines.find(aMsgID);
    return it == table.Routines.end() ? nullptr : it->second;
}

void TkrServerCommandHandler::bchProcess(const TkrDataMessage& aMessage) {
    if (Routine routine = RoutineFor(aMessage.dmMsg)) {
        routine(*this, aMessage);
        return;
    }
    TkrBaseCommandHandler::bchProcess(aMessage);
}

void TkrServerCommandHandler::schSetServerEngine(TkrBaseServerEngine* aEngine) {
    // Setting the same engine again is accepted even while the handler is active. A real change
    // needs an inactive handler, and the check comes before the old engine is given up.
    if (aEngine == schServerEngine) return;
    scCheckInactive();
    krcRemoveDependingOn(schServerEngine);
    schServerEngine = aEngine;
    krcAddDependingOn(aEngine);
}

void TkrServerCommandHandler::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrBaseCommandHandler::krcNotification(aSender, aOp, aParam);
    if (aOp == krn_Destroy && aSender != nullptr && aSender == schServerEngine) {
        // Switching off comes first, while the engine pointer is still set, because the shutdown
        // may need it. Only then is the dependency dropped and the pointer cleared.
        SetActive(false);
        krcRemoveDependingOn(schServerEngine);
        schServerEngine = nullptr;
    }
}

bool TkrServerCommandHandler::scIsStateParent(TkrComponent* aComponent) {
    return (aComponent != nullptr && aComponent == schServerEngine) ||
           TkrBaseCommandHandler::scIsStateParent(aComponent);
}

os::Guid TkrServerCommandHandler::bchGetServerGuid() {
    // The read lock keeps the engine pointer steady between the test and its use. The local struct
    // releases it on every way out, after the return value has been built.
    krcDependents().BeginRead();
    struct End {
        TkrServerCommandHandler* H;
        ~End() { H->krcDependents().EndRead(); }
    } end{this};
    return schServerEngine != nullptr ? schServerEngine->ServerGuid() : os::Guid{};
}

std::u16string TkrServerCommandHandler::bchGetServerName() {
    krcDependents().BeginRead();
    struct End {
        TkrServerCommandHandler* H;
        ~End() { H->krcDependents().EndRead(); }
    } end{this};
    return schServerEngine != nullptr ? schServerEngine->ServerName() : std::u16string();
}

// Opens a session and reports its id and the server's version. Both outputs are set before the
// engine is asked, so a failure leaves id 0 and this program's own version number.
uint32_t TkrServerCommandHandler::bchAddSession(TkrBaseTransport* aTransport, const std::u16string& aUserName,
                                                const std::u16string& aPassword,
                                                const std::u16string& aRemoteAddress, int32_t aTimeOut,
                                                int32_t aClientVersion, TkrSessionID& aSessionID,
                                                int32_t& aServerVersion) {
    // No session exists yet, so the log gets an empty message and is told to leave out the session
    // line.
    TkrDataMessage none;
    TkrRequestLog log(*this, u"AddSession", none, false);
    log.Str(u"UserID", aUserName);
    log.Int(u"Timeout", aTimeOut);
    log.Int(u"ClientVers", aClientVersion);
    aSessionID = 0;
    aServerVersion = krEngineVersionNumber;
    uint32_t result = DBIERR_NOSERVERSW;
    if (schServerEngine != nullptr) {
        TkrAbstractSession* session = nullptr;
        // The timeout changes to unsigned here, so -1 would reach the engine as 0xFFFFFFFF.
        result = schServerEngine->SessionOpenEx(session, aUserName, aPassword, aRemoteAddress,
                                                static_cast<uint32_t>(aTimeOut), aClientVersion);
        if (result == 0 && session != nullptr) {
            aServerVersion = session->ServerVersion();
            aSessionID = session->RemoteID();
            // Plugins are given the lower of the two versions, the one both sides know: a client
            // at 25 and a server at 20 give 20. They are told just about sessions that were really
            // opened.
            bchNotifyPluginsAddSession(aTransport, aUserName, aSessionID,
                                       std::min(aClientVersion, aServerVersion));
        }
    }
    log.Result(result);
    return result;
}

// Shared frame for work on an existing session: finds it by id, runs the step on it, turns
// exceptions into codes and logs the result. The step is skipped when the session cannot be
// acquired, and that code is returned instead.
template <class Step>
uint32_t TkrServerCommandHandler::schOnSession(std::u16string_view aName, TkrSessionID aSessionID,
                                               Step&& aStep) {
    TkrDataMessage message;
    message.dmSessionID = aSessionID;
    TkrRequestLog log(*this, aName, message);
    uint32_t result = DBIERR_NOSERVERSW;
    if (schServerEngine != nullptr) {
        try {
            // The hold lives inside the try block, so it is gone before the result is logged, also
            // when the step throws.
            TkrServerObjectHold<TkrAbstractSession> session;
            result = TkrAbstractSession::AcquireByID(aSessionID, session);
            if (result == 0) result = aStep(*session);
        } catch (const EkrBaseException& e) {
            // A refusal the client can act on (another thread inside: try again) keeps its code.
            result = e.GetErrorCode();
        } catch (const std::exception&) {
            // Other standard exceptions carry no engine code, so the client is told that the
            // session handle is not valid.
            result = DBIERR_INVALIDHNDL;
        }
    }
    log.Result(result);
    return result;
}

uint32_t TkrServerCommandHandler::bchRemoveSession(TkrBaseTransport* aTransport, TkrSessionID aSessionID) {
    return schOnSession(u"RemoveSession", aSessionID, [&](TkrAbstractSession& aSession) {
        // Plugins are told before the close, while the session can still be asked for its version.
        bchNotifyPluginsRemoveSession(aTransport, aSessionID, aSession.MinVersion());
        return aSession.Close();
    });
}

void TkrServerCommandHandler::bchSessionFailed(TkrBaseTransport* aTransport, TkrSessionID aSessionID) {
    // The code from schOnSession is not passed on, as this method returns nothing; a session that
    // cannot be found shows up just in the log. The base handler runs before the session is marked
    // as failed.
    schOnSession(u"SessionFailed", aSessionID, [&](TkrAbstractSession& aSession) {
        TkrBaseCommandHandler::bchSessionFailed(aTransport, aSessionID);
        aSession.Failed(true);
        return 0u;
    });
}

}  // namespace kr
