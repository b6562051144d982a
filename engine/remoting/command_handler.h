#pragma once
// The server command handler: turns each engine request a transport receives into one call of the
// engine interface and answers it through TkrBaseTransport::Reply on the receiving thread.
//
// Dispatch goes through one message table (id -> routine), built once for the class. An id without a
// routine is offered to the plug-in command handlers; a request nobody answers gets 15522 from the
// transport. A routine reads the whole body first (a malformed one raises 9986 and nothing of the engine
// is called), writes the request log when logging is enabled, looks its object up by id in the
// request's session (9990 for an id that is not a live object of the family there), calls the engine and
// replies once. Exceptions that escape a routine go to the transport, which converts them.
//
// Request log: a header block (the message name, then one line per logged field), the result line
// ("-OK-" or "*ERROR* $<hex code> [<text>]") and result lines after success. Passwords are never logged;
// password literals in logged texts are masked, control characters escaped.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/transport/transport_base.h"
#include "platform/string_list.h"

namespace kr {

class TkrBaseServerEngine;
class TkrAbstractSession;
class TkrAbstractCursor;
class TkrServerCommandHandler;

// The request log of one routine; does nothing (and allocates nothing) while logging is off.
class TkrRequestLog {
  public:
    // aName is the logged message name; the session line follows unless aSessionLine is false.
    TkrRequestLog(TkrServerCommandHandler& aHandler, std::u16string_view aName,
                  const TkrDataMessage& aMessage, bool aSessionLine = true);
    bool Enabled() const noexcept { return fEnabled; }
    // "  <label padded to 10>[<value>]" lines of the header block.
    void Hex(std::u16string_view aLabel, uint32_t aValue);
    void Int(std::u16string_view aLabel, int64_t aValue);
    void Str(std::u16string_view aLabel, std::u16string_view aValue);
    void Bool(std::u16string_view aLabel, bool aValue);
    // Writes the header block (once); Result writes it first when still pending.
    void Header();
    void Result(uint32_t aResult);
    // A line of its own, and the outcome line of a further step ("-OK-" or the error line).
    void Note(std::u16string_view aText);
    void Outcome(uint32_t aResult) { Result(aResult); }
    // A result line, written at once.
    void ResultHex(std::u16string_view aLabel, uint32_t aValue);
    void ResultStr(std::u16string_view aLabel, std::u16string_view aValue);
    void ResultInt(std::u16string_view aLabel, int64_t aValue);
    // A bookmark dump: the bytes, the header's fields, the key bytes and (with a cursor) the decoded
    // bookmark. Only the bytes within aSize are read; nothing for a negative size.
    void Bookmark(const uint8_t* aData, int64_t aSize, TkrAbstractCursor* aCursor);
    // A record dump at debug priority (records carry user data): the bytes and, with a cursor whose
    // record fits in aSize, one line per field. Nothing for a negative size.
    void Record(const uint8_t* aData, int64_t aSize, TkrAbstractCursor* aCursor);

  private:
    void Add(std::u16string_view aLabel, std::u16string_view aValue);
    static std::u16string Line(std::u16string_view aLabel, std::u16string_view aValue);
    TkrServerCommandHandler& fHandler;
    bool fEnabled;
    bool fHeaderDone = false;
    os::StringList fLines;
};

// Text as it may appear in a log line: password literals masked, control characters as "#<code>".
std::u16string krLogSafeText(std::u16string_view aText);
std::u16string krOpenModeName(uint8_t aMode);
std::u16string krShareModeName(uint8_t aMode);

class TkrServerCommandHandler : public TkrBaseCommandHandler {
    KR_OS_CLASS(TkrServerCommandHandler, TkrBaseCommandHandler)

  public:
    using Routine = void (*)(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage);

    explicit TkrServerCommandHandler(os::Component* aOwner);
    ~TkrServerCommandHandler() override;

    TkrBaseServerEngine* ServerEngine() const noexcept { return schServerEngine; }
    void SetServerEngine(TkrBaseServerEngine* aEngine) { schSetServerEngine(aEngine); }

    void bchProcess(const TkrDataMessage& aMessage) override;
    uint32_t bchAddSession(TkrBaseTransport* aTransport, const std::u16string& aUserName,
                           const std::u16string& aPassword, const std::u16string& aRemoteAddress,
                           int32_t aTimeOut, int32_t aClientVersion, TkrSessionID& aSessionID,
                           int32_t& aServerVersion) override;
    uint32_t bchRemoveSession(TkrBaseTransport* aTransport, TkrSessionID aSessionID) override;
    void bchSessionFailed(TkrBaseTransport* aTransport, TkrSessionID aSessionID) override;
    os::Guid bchGetServerGuid() override;
    std::u16string bchGetServerName() override;

    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;
    bool scIsStateParent(TkrComponent* aComponent) override;

    // The routine of a message id, or nullptr.
    static Routine RoutineFor(TkrMsgID aMsgID);

  protected:
    virtual void schSetServerEngine(TkrBaseServerEngine* aEngine);

  private:
    friend class TkrRequestLog;
    friend struct TkrMessageTable;

    // --- Session family ---
    void SessionAliasAdd(const TkrDataMessage& aMessage);
    void SessionAliasDelete(const TkrDataMessage& aMessage);
    void SessionAliasModify(const TkrDataMessage& aMessage);
    void SessionAliasGetList(const TkrDataMessage& aMessage);
    void SessionAliasGetPath(const TkrDataMessage& aMessage);
    void SessionAliasAdd3(const TkrDataMessage& aMessage);
    void SessionAliasDelete3(const TkrDataMessage& aMessage);
    void SessionAliasModify3(const TkrDataMessage& aMessage);
    void SessionAliasGetPath3(const TkrDataMessage& aMessage);
    void SessionCloseInactiveFolders(const TkrDataMessage& aMessage);
    void SessionCloseInactiveTables(const TkrDataMessage& aMessage);
    void SessionDatabaseOpen(const TkrDataMessage& aMessage);
    void SessionDatabaseOpen2(const TkrDataMessage& aMessage);
    void SessionGetRegisteredEngines(const TkrDataMessage& aMessage);
    void SessionPasswordAdd(const TkrDataMessage& aMessage);
    void SessionPasswordRemove(const TkrDataMessage& aMessage);
    void SessionPasswordRemoveAll(const TkrDataMessage& aMessage);
    void SessionTransContextCreate(const TkrDataMessage& aMessage);
    void SessionSetTimeout(const TkrDataMessage& aMessage);
    void SessionFailed(const TkrDataMessage& aMessage);
    void SessionFailedPermanent(const TkrDataMessage& aMessage);
    void SessionOptionClear(const TkrDataMessage& aMessage);
    void SessionOptionSet(const TkrDataMessage& aMessage);
    void SessionOptionGet(const TkrDataMessage& aMessage);
    void SessionOptionGetEffective(const TkrDataMessage& aMessage);
    void SessionOptionList(const TkrDataMessage& aMessage);
    void SessionOptionListEffective(const TkrDataMessage& aMessage);

    void schSessionFailed(const TkrDataMessage& aMessage, bool aPermanent);
    // Session removal and failure: log, look the session up and run aStep on it (9990 on an exception).
    template <class Step>
    uint32_t schOnSession(std::u16string_view aName, TkrSessionID aSessionID, Step&& aStep);

  public:
    // Writes the log header, looks the request's session up, calls aCall with it, logs the result and
    // replies with an empty body.
    template <class Call>
    void schSessionCall(const TkrDataMessage& aMessage, TkrRequestLog& aLog, Call&& aCall);

  private:
    TkrBaseServerEngine* schServerEngine = nullptr;
};

}  // namespace kr
