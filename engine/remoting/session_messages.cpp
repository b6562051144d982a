// The session family (0x101 to 0x1F8): each routine acts on the engine session of the request.
#include <cstring>

#include "engine/foundation/errors.h"
#include "engine/remoting/message_table.h"
#include "engine/remoting/request_bodies.h"
#include "engine/server/engine_interface.h"

namespace kr {

// Writes the header, looks the session up, calls aCall with it, logs the result and replies with an empty
// body.
template <class Call>
void TkrServerCommandHandler::schSessionCall(const TkrDataMessage& aMessage, TkrRequestLog& aLog,
                                             Call&& aCall) {
    // Callers add their parameters to aLog before calling this. The header is written ahead of the
    // lookup, so a request with an unknown session is still logged, along with its error.
    aLog.Header();
    // The hold lasts to the end of the routine, so it spans the call, the logging and the reply.
    TkrServerObjectHold<TkrAbstractSession> session;
    uint32_t result = TkrAbstractSession::AcquireByID(aMessage.dmSessionID, session);
    // aCall runs only after a successful acquire, since it is handed the dereferenced hold. What
    // it returns becomes the result of the request, so it must give 0 for success.
    if (result == 0) result = aCall(*session);
    aLog.Result(result);
    // Success and failure share this one reply; a client tells them apart by the result code, as
    // the body is empty either way.
    TkrBaseTransport::Reply(aMessage.dmMsg, result, nullptr, 0);
}

namespace {

std::u16string ClassListTypeName(uint8_t aType) {
    static const char16_t* const kNames[] = {u"setAutoIncEngines",     u"setBlobEngines",
                                             u"setIndicesEngines",     u"setEncryptionEngines",
                                             u"setDefaultDescriptors", u"setValidationDescriptors",
                                             u"setRecordDescriptors",  u"setRIActionDescriptors"};
    // An unknown type is logged as "?" here; refusing it is left to SessionGetRegisteredEngines,
    // which tests the same limit of 8.
    return aType < 8 ? std::u16string(kNames[aType]) : std::u16string(u"?");
}

// A session routine whose tagged body is one string, logged under aLabel.
template <class Call>
void SessionOneString(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage,
                      std::u16string_view aName, std::u16string_view aLabel, Call&& aCall) {
    // The body is read before the session is acquired, so one that cannot be read has changed
    // nothing. The tests expect DBIERR_INVALIDPARAM for such bodies.
    TkrTaggedBody body(aMessage);
    const std::u16string text = body.Str();
    TkrRequestLog log(aHandler, aName, aMessage);
    log.Str(aLabel, text);
    // Capturing text and aCall by reference is enough, because schSessionCall runs the lambda
    // before it returns.
    aHandler.schSessionCall(aMessage, log,
                            [&](TkrAbstractSession& aSession) { return aCall(aSession, text); });
}

// A session routine whose tagged body is one string and whose reply is one string (on success).
template <class Call>
void SessionStringToString(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage,
                           std::u16string_view aName, std::u16string_view aLabel,
                           std::u16string_view aResultLabel, Call&& aCall) {
    TkrTaggedBody body(aMessage);
    const std::u16string text = body.Str();
    TkrRequestLog log(aHandler, aName, aMessage);
    log.Str(aLabel, text);
    // This repeats the steps of schSessionCall because that helper replies with an empty body,
    // while here the string has to be sent back.
    log.Header();
    TkrServerObjectHold<TkrAbstractSession> session;
    std::u16string value;
    uint32_t result = TkrAbstractSession::AcquireByID(aMessage.dmSessionID, session);
    if (result == 0) result = aCall(*session, text, value);
    log.Result(result);
    // With an empty aResultLabel the value stays out of the result log; the two option getters use
    // this.
    if (result == 0 && !aResultLabel.empty()) log.ResultStr(aResultLabel, value);
    // The writer lambda supplies the body; on failure the client gets the error code and, as the
    // tests check for a refused option, no data.
    krReplyStream(aMessage, result, [&](TkrWriter& aWriter) { aWriter.WriteString(value); });
}

// Shared end of both alias modify messages. They differ in how the body is read, and both arrive
// here with the same decoded values.
void SessionAliasModifyCommon(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage,
                              std::u16string_view aName, const std::u16string& aAlias,
                              const std::u16string& aNewName, const std::u16string& aNewPath, bool aEnforce,
                              bool aLogEnforce) {
    TkrRequestLog log(aHandler, aName, aMessage);
    log.Str(u"Alias", aAlias);
    log.Str(u"NewName", aNewName);
    log.Str(u"NewPath", aNewPath);
    // The fixed form carries no such field and passes false for aLogEnforce, so its log does not
    // show a parameter the client never sent.
    if (aLogEnforce) log.Bool(u"Enforce", aEnforce);
    aHandler.schSessionCall(aMessage, log, [&](TkrAbstractSession& aSession) {
        return aSession.AliasModify(aAlias, aNewName, aNewPath, aEnforce);
    });
}

}  // namespace

void TkrServerCommandHandler::SessionAliasAdd(const TkrDataMessage& aMessage) {
    // A fixed body is a row of string slots of krShortStringSize bytes. Two of them make 512
    // bytes, with the alias at 0 and the path at 256.
    const TkrFixedBody body(aMessage, 2 * krShortStringSize);
    const std::u16string alias = body.SStr(0), path = body.SStr(256);
    TkrRequestLog log(*this, u"SessionAliasAdd", aMessage);
    log.Str(u"Alias", alias);
    log.Str(u"Path", path);
    // This form has no enforce flag, so AliasAdd gets false; SessionAliasAdd3 lets the client
    // choose.
    schSessionCall(aMessage, log,
                   [&](TkrAbstractSession& aSession) { return aSession.AliasAdd(alias, path, false); });
}

void TkrServerCommandHandler::SessionAliasDelete(const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, krShortStringSize);
    const std::u16string alias = body.SStr(0);
    TkrRequestLog log(*this, u"SessionAliasDelete", aMessage);
    log.Str(u"Alias", alias);
    schSessionCall(aMessage, log, [&](TkrAbstractSession& aSession) { return aSession.AliasDelete(alias); });
}

void TkrServerCommandHandler::SessionAliasModify(const TkrDataMessage& aMessage) {
    // Three slots, 768 bytes: the alias at 0, the new name at 256 and the new path at 512. As each
    // is read by offset, the order in which the arguments below are evaluated does not matter.
    const TkrFixedBody body(aMessage, 3 * krShortStringSize);
    SessionAliasModifyCommon(*this, aMessage, u"SessionAliasModify", body.SStr(0), body.SStr(256),
                             body.SStr(512), false, false);
}

void TkrServerCommandHandler::SessionAliasGetList(const TkrDataMessage& aMessage) {
    TkrRequestLog log(*this, u"SessionAliasGetList", aMessage);
    log.Header();
    TkrList aliases;
    // The list holds untyped pointers to descriptors that this routine must delete. Doing it in a
    // destructor covers an exception as well as a normal return. The guard is declared after
    // aliases and so is destroyed before it, while the items can still be reached; the reply has
    // been written by then.
    struct FreeAliases {
        TkrList& List;
        ~FreeAliases() {
            for (int32_t i = 0; i < List.Count(); ++i) delete static_cast<TkrAliasDescriptor*>(List.Items(i));
        }
    } freeAliases{aliases};
    TkrServerObjectHold<TkrAbstractSession> session;
    uint32_t result = TkrAbstractSession::AcquireByID(aMessage.dmSessionID, session);
    if (result == 0) result = session->AliasGetList(aliases);
    log.Result(result);
    // The list carries no count: each alias is two strings, name then path, and the end tag closes
    // it. With no aliases the two list tags are all that is sent.
    krReplyStream(aMessage, result, [&](TkrWriter& aWriter) {
        aWriter.WriteListBegin();
        for (int32_t i = 0; i < aliases.Count(); ++i) {
            const auto* alias = static_cast<const TkrAliasDescriptor*>(aliases.Items(i));
            aWriter.WriteString(alias->adAlias);
            aWriter.WriteString(alias->adPath);
        }
        aWriter.WriteListEnd();
    });
}

void TkrServerCommandHandler::SessionAliasGetPath(const TkrDataMessage& aMessage) {
    // Zeroed at the start because the whole buffer is sent even on failure, when the client gets
    // 256 zero bytes with the error.
    uint8_t reply[krShortStringSize] = {};
    const TkrFixedBody body(aMessage, krShortStringSize);
    const std::u16string alias = body.SStr(0);
    TkrRequestLog log(*this, u"SessionAliasGetPath", aMessage);
    log.Str(u"Alias", alias);
    log.Header();
    TkrServerObjectHold<TkrAbstractSession> session;
    std::u16string path;
    uint32_t result = TkrAbstractSession::AcquireByID(aMessage.dmSessionID, session);
    if (result == 0) result = session->AliasGetPath(alias, path);
    // The reply slot has one length byte and room for 255 characters. A path of 300 characters
    // arrives with length 255 and its first 255 characters; SessionAliasGetPath3 returns it whole.
    if (result == 0) krPutShortString(reply, path);
    log.Result(result);
    if (result == 0) log.ResultStr(u"Path", path);
    // The size is that of the buffer, not of the path, so this message has one reply length for
    // any result.
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void TkrServerCommandHandler::SessionAliasAdd3(const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    // The tagged body is read in sequence, so these calls must keep the order of the message.
    // Initializers in one declaration run from left to right, so the alias is read before the
    // path.
    const std::u16string alias = body.Str(), path = body.Str();
    const bool enforce = body.Bool();
    TkrRequestLog log(*this, u"SessionAliasAdd3", aMessage);
    log.Str(u"Alias", alias);
    log.Str(u"Path", path);
    log.Bool(u"Enforce", enforce);
    schSessionCall(aMessage, log,
                   [&](TkrAbstractSession& aSession) { return aSession.AliasAdd(alias, path, enforce); });
}

void TkrServerCommandHandler::SessionAliasDelete3(const TkrDataMessage& aMessage) {
    SessionOneString(*this, aMessage, u"SessionAliasDelete3", u"Alias",
                     [](TkrAbstractSession& aSession, const std::u16string& aAlias) {
                         return aSession.AliasDelete(aAlias);
                     });
}

void TkrServerCommandHandler::SessionAliasModify3(const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    // The strings are read into variables first, not inside the call below: the order in which
    // function arguments are evaluated is unspecified, and the sequential reads could then be
    // swapped.
    const std::u16string alias = body.Str(), newName = body.Str(), newPath = body.Str();
    const bool enforce = body.Bool();
    SessionAliasModifyCommon(*this, aMessage, u"SessionAliasModify3", alias, newName, newPath, enforce, true);
}

void TkrServerCommandHandler::SessionAliasGetPath3(const TkrDataMessage& aMessage) {
    // The reply is a tagged string, so the 255-character limit of the fixed form does not apply.
    SessionStringToString(*this, aMessage, u"SessionAliasGetPath3", u"Alias", u"Path",
                          [](TkrAbstractSession& aSession, const std::u16string& aAlias,
                             std::u16string& aPath) { return aSession.AliasGetPath(aAlias, aPath); });
}

void TkrServerCommandHandler::SessionCloseInactiveFolders(const TkrDataMessage& aMessage) {
    TkrRequestLog log(*this, u"SessionCloseInactiveFolders", aMessage);
    schSessionCall(aMessage, log,
                   [](TkrAbstractSession& aSession) { return aSession.CloseInactiveFolders(); });
}

void TkrServerCommandHandler::SessionCloseInactiveTables(const TkrDataMessage& aMessage) {
    TkrRequestLog log(*this, u"SessionCloseInactiveTables", aMessage);
    schSessionCall(aMessage, log,
                   [](TkrAbstractSession& aSession) { return aSession.CloseInactiveTables(); });
}

namespace {

// Common form of both open messages, so that OpenDatabase need not know which one came in. A
// TransContextID of 0 means that the client named no context. The modes stay plain bytes here and
// are cast to their enums at the open call.
struct DatabaseOpenRequest {
    std::u16string AliasType, Alias;
    uint32_t TransContextID = 0;
    uint8_t OpenMode = 0, ShareMode = 0;
    uint32_t Timeout = 0;
};

// What an opened database answers: its id and that of the transaction context it uses.
struct OpenedDatabase {
    // TransContextID stays 0 if the opened database reports no transaction context.
    uint32_t DatabaseID = 0, TransContextID = 0;
};

// Logs the request, holds and locks the session, looks a named transaction context up and opens the
// database; the ids are read before the session's lock is given back (a Free from another connection, or
// the cleanup of a session failed meanwhile, waits for it).
uint32_t OpenDatabase(const TkrDataMessage& aMessage, const DatabaseOpenRequest& aRequest,
                      TkrRequestLog& aLog, OpenedDatabase& aOpened) {
    aLog.Str(u"AliasType", aRequest.AliasType);
    aLog.Str(u"Alias", aRequest.Alias);
    aLog.Str(u"OpenMode", krOpenModeName(aRequest.OpenMode));
    aLog.Str(u"ShareMode", krShareModeName(aRequest.ShareMode));
    aLog.Int(u"Timeout", aRequest.Timeout);
    aLog.Header();
    TkrServerObjectHold<TkrAbstractSession> session;
    // Cleared before anything can fail, so that a refused open cannot hand back ids left in the
    // caller's structure.
    aOpened = {};
    uint32_t result = TkrAbstractSession::AcquireByID(aMessage.dmSessionID, session);
    // This first lookup just turns away an id that names no context. Its pointer is dropped on
    // purpose: the context may be freed before the session's lock is taken.
    if (result == 0 && aRequest.TransContextID != 0) {
        TkrAbstractTransContext* context = nullptr;
        result = TkrAbstractServerObject::LookupByID(aMessage.dmSessionID, aRequest.TransContextID, context);
    }
    if (result == 0)
        result = session->atoLockedPassing([&]() -> uint32_t {
            // The context is looked up again under the lock, and this is the pointer that
            // DatabaseOpen receives. It stays null if the client named none.
            TkrAbstractTransContext* context = nullptr;
            if (aRequest.TransContextID != 0)
                if (const uint32_t found = TkrAbstractServerObject::LookupByID(
                        aMessage.dmSessionID, aRequest.TransContextID, context))
                    return found;
            TkrAbstractDatabase* database = nullptr;
            const uint32_t code =
                session->DatabaseOpen(database, aRequest.AliasType, aRequest.Alias, context,
                                      static_cast<TkrOpenMode>(aRequest.OpenMode),
                                      static_cast<TkrShareMode>(aRequest.ShareMode), aRequest.Timeout);
            if (code != 0) return code;
            // A success code without a database is turned into an error, as the id is read through
            // the pointer next.
            if (database == nullptr) return DBIERR_INVALIDHNDL;
            aOpened.DatabaseID = database->RemoteID();
            if (database->TransContext() != nullptr)
                aOpened.TransContextID = database->TransContext()->RemoteID();
            return 0u;
        });
    aLog.Result(result);
    return result;
}

}  // namespace

void TkrServerCommandHandler::SessionDatabaseOpen(const TkrDataMessage& aMessage) {
    uint8_t reply[4] = {};
    // The 518 bytes are two string slots (512), the open mode at 512, the share mode at 513 and a
    // four-byte timeout at 514 to 517.
    const TkrFixedBody body(aMessage, 518);
    // The values fill the members in the order of their declaration; the 0 in third place is
    // TransContextID, which this message cannot carry. Reordering the members of
    // DatabaseOpenRequest would break this line.
    DatabaseOpenRequest request{body.SStr(0), body.SStr(256), 0, body.U8(512), body.U8(513), body.U32(514)};
    TkrRequestLog log(*this, u"SessionDatabaseOpen", aMessage);
    OpenedDatabase opened;
    const uint32_t result = OpenDatabase(aMessage, request, log, opened);
    if (result == 0) {
        krPutLE32(reply, opened.DatabaseID);
        log.ResultHex(u"DBaseID", opened.DatabaseID);
    }
    // The four bytes go out on failure too, and are then zero.
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void TkrServerCommandHandler::SessionDatabaseOpen2(const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    DatabaseOpenRequest request;
    request.AliasType = body.Str();
    request.Alias = body.Str();
    // Ids travel as signed integers in the tagged form; the cast gives back the unsigned id. The
    // reply below casts the other way.
    request.TransContextID = static_cast<uint32_t>(body.Int());
    request.OpenMode = static_cast<uint8_t>(body.Int());
    request.ShareMode = static_cast<uint8_t>(body.Int());
    request.Timeout = static_cast<uint32_t>(body.Int());
    TkrRequestLog log(*this, u"SessionDatabaseOpen2", aMessage);
    OpenedDatabase opened;
    const uint32_t result = OpenDatabase(aMessage, request, log, opened);
    // True if the request named no context. The reply then has to tell the client the id of the
    // context the database uses, since the client does not know it yet.
    const bool own = request.TransContextID == 0;
    const uint32_t ownContextID = own ? opened.TransContextID : 0;
    if (result == 0) {
        if (own) log.ResultHex(u"TransCtx", ownContextID);
        log.ResultHex(u"DBaseID", opened.DatabaseID);
    }
    // The Boolean comes first because it decides what follows: true means a context id and then
    // the database id, false means the database id alone. A reader that skips it would take the
    // one for the other.
    krReplyStream(aMessage, result, [&](TkrWriter& aWriter) {
        aWriter.WriteBoolean(own);
        if (own) aWriter.WriteInteger(static_cast<int32_t>(ownContextID));
        aWriter.WriteInteger(static_cast<int32_t>(opened.DatabaseID));
    });
}

void TkrServerCommandHandler::SessionGetRegisteredEngines(const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 1);
    const uint8_t type = body.U8(0);
    TkrRequestLog log(*this, u"SessionGetRegisteredEngines", aMessage);
    log.Str(u"SubEngine", ClassListTypeName(type));
    log.Header();
    os::StringList names;
    TkrServerObjectHold<TkrAbstractSession> session;
    // The type is checked before the session is acquired, so the cast to TkrClassListType below
    // sees 0 to 7 alone; 8 and above end in DBIERR_INVALIDPARAM with an empty list of names.
    uint32_t result =
        type < 8 ? TkrAbstractSession::AcquireByID(aMessage.dmSessionID, session) : DBIERR_INVALIDPARAM;
    if (result == 0) result = session->GetRegisteredClassList(static_cast<TkrClassListType>(type), names);
    log.Result(result);
    krReplyStream(aMessage, result, [&](TkrWriter& aWriter) {
        aWriter.WriteListBegin();
        for (int i = 0; i < names.Count(); ++i) aWriter.WriteString(names[i]);
        aWriter.WriteListEnd();
    });
}

void TkrServerCommandHandler::SessionPasswordAdd(const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const std::u16string password = body.Str();
    // The password is deliberately absent from the log parameters: unlike the alias and option
    // routines, this one makes no log.Str call for its text. SessionPasswordRemove does the same.
    TkrRequestLog log(*this, u"SessionPasswordAdd", aMessage);
    schSessionCall(aMessage, log,
                   [&](TkrAbstractSession& aSession) { return aSession.PasswordAdd(password); });
}

void TkrServerCommandHandler::SessionPasswordRemove(const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const std::u16string password = body.Str();
    TkrRequestLog log(*this, u"SessionPasswordRemove", aMessage);
    schSessionCall(aMessage, log,
                   [&](TkrAbstractSession& aSession) { return aSession.PasswordRemove(password); });
}

void TkrServerCommandHandler::SessionPasswordRemoveAll(const TkrDataMessage& aMessage) {
    TkrRequestLog log(*this, u"SessionPasswordRemoveAll", aMessage);
    // Needs nothing from the message but its session id, so no body is read.
    schSessionCall(aMessage, log, [](TkrAbstractSession& aSession) { return aSession.PasswordRemoveAll(); });
}

void TkrServerCommandHandler::SessionTransContextCreate(const TkrDataMessage& aMessage) {
    uint8_t reply[4] = {};
    const TkrFixedBody body(aMessage, 4);
    const uint32_t timeout = body.U32(0);
    TkrRequestLog log(*this, u"SessionTransContextCreate", aMessage, false);
    log.Int(u"Timeout", timeout);
    log.Header();
    TkrServerObjectHold<TkrAbstractSession> session;
    uint32_t contextID = 0;
    uint32_t result = TkrAbstractSession::AcquireByID(aMessage.dmSessionID, session);
    if (result == 0)
        result = session->atoLockedPassing([&]() -> uint32_t {
            TkrAbstractTransContext* context = nullptr;
            const uint32_t code = session->TransContextCreate(context, timeout);
            // The id is copied out here because the context pointer must not be used once the lock
            // is given back.
            if (code == 0 && context != nullptr) contextID = context->RemoteID();
            return code;
        });
    log.Result(result);
    // Without a new context the reply stays four zero bytes, so a client has to look at the result
    // before it uses the id.
    if (result == 0 && contextID != 0) {
        krPutLE32(reply, contextID);
        log.ResultHex(u"TransCtx", contextID);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void TkrServerCommandHandler::SessionSetTimeout(const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4);
    const uint32_t timeout = body.U32(0);
    TkrRequestLog log(*this, u"SessionSetTimeout", aMessage);
    log.Int(u"Timeout", timeout);
    // Setting the timeout yields no code of its own, so the lambda returns 0 and the request can
    // fail only at the acquire.
    schSessionCall(aMessage, log, [&](TkrAbstractSession& aSession) {
        aSession.atoSetTimeout(timeout);
        return 0u;
    });
}

void TkrServerCommandHandler::SessionFailed(const TkrDataMessage& aMessage) {
    schSessionFailed(aMessage, false);
}

void TkrServerCommandHandler::SessionFailedPermanent(const TkrDataMessage& aMessage) {
    schSessionFailed(aMessage, true);
}

// Both failure messages end here and differ by the flag alone. The request itself answers 0 once
// the session is found; it is the later requests of that session that are refused.
void TkrServerCommandHandler::schSessionFailed(const TkrDataMessage& aMessage, bool aPermanent) {
    TkrRequestLog log(*this, aPermanent ? u"SessionFailedPermanent" : u"SessionFailed", aMessage);
    schSessionCall(aMessage, log, [aPermanent](TkrAbstractSession& aSession) {
        aSession.Failed(aPermanent);
        return 0u;
    });
}

void TkrServerCommandHandler::SessionOptionClear(const TkrDataMessage& aMessage) {
    SessionOneString(*this, aMessage, u"SessionOptionClear", u"Name",
                     [](TkrAbstractSession& aSession, const std::u16string& aName) {
                         return aSession.OptionClear(aName);
                     });
}

void TkrServerCommandHandler::SessionOptionSet(const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    // Two reads in sequence: the name has to come before the value, as in the message.
    const std::u16string name = body.Str(), value = body.Str();
    TkrRequestLog log(*this, u"SessionOptionSet", aMessage);
    log.Str(u"Name", name);
    log.Str(u"Value", value);
    schSessionCall(aMessage, log,
                   [&](TkrAbstractSession& aSession) { return aSession.OptionSet(name, value); });
}

namespace {

// The flag is a template argument, so each instance has its list call fixed when it is compiled;
// logging, acquire and reply are the same for both.
template <bool Effective>
void SessionOptionListCommon(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage,
                             std::u16string_view aName) {
    TkrRequestLog log(aHandler, aName, aMessage);
    log.Header();
    TkrServerObjectHold<TkrAbstractSession> session;
    os::StringList list;
    uint32_t result = TkrAbstractSession::AcquireByID(aMessage.dmSessionID, session);
    if (result == 0) result = Effective ? session->OptionListEffective(list) : session->OptionList(list);
    log.Result(result);
    // Entries are written as Ansi strings, so a client reads them with ReadAnsiString, unlike the
    // alias list with its ReadString.
    krReplyStream(aMessage, result, [&](TkrWriter& aWriter) { krWriteAnsiList(aWriter, list); });
}

}  // namespace

void TkrServerCommandHandler::SessionOptionGet(const TkrDataMessage& aMessage) {
    // The empty result label keeps the option's value out of the result log; the name is still
    // logged.
    SessionStringToString(*this, aMessage, u"SessionOptionGet", u"Name", {},
                          [](TkrAbstractSession& aSession, const std::u16string& aName,
                             std::u16string& aValue) { return aSession.OptionGet(aName, aValue); });
}
void TkrServerCommandHandler::SessionOptionGetEffective(const TkrDataMessage& aMessage) {
    SessionStringToString(*this, aMessage, u"SessionOptionGetEffective", u"Name", {},
                          [](TkrAbstractSession& aSession, const std::u16string& aName,
                             std::u16string& aValue) { return aSession.OptionGetEffective(aName, aValue); });
}
void TkrServerCommandHandler::SessionOptionList(const TkrDataMessage& aMessage) {
    SessionOptionListCommon<false>(*this, aMessage, u"SessionOptionList");
}
void TkrServerCommandHandler::SessionOptionListEffective(const TkrDataMessage& aMessage) {
    SessionOptionListCommon<true>(*this, aMessage, u"SessionOptionListEffective");
}

// Binds the message numbers to the routines. Clients send these numbers, so a number has to stay
// with its routine and body layout; a changed layout gets a number of its own, as 0x121 and 0x122
// show. Each routine is passed to Call as a template argument, which turns the member functions
// into separate functions that Add can take by address.
void TkrMessageTable::AddSessionRoutines(TkrMessageTable& aTable) {
    using H = TkrServerCommandHandler;
    aTable.Add(0x101, &Call<&H::SessionAliasAdd>);
    aTable.Add(0x102, &Call<&H::SessionAliasDelete>);
    aTable.Add(0x103, &Call<&H::SessionAliasModify>);
    aTable.Add(0x104, &Call<&H::SessionAliasGetList>);
    aTable.Add(0x105, &Call<&H::SessionAliasGetPath>);
    aTable.Add(0x106, &Call<&H::SessionAliasAdd3>);
    aTable.Add(0x107, &Call<&H::SessionAliasDelete3>);
    aTable.Add(0x108, &Call<&H::SessionAliasModify3>);
    aTable.Add(0x109, &Call<&H::SessionAliasGetPath3>);
    aTable.Add(0x111, &Call<&H::SessionCloseInactiveFolders>);
    aTable.Add(0x112, &Call<&H::SessionCloseInactiveTables>);
    aTable.Add(0x121, &Call<&H::SessionDatabaseOpen>);
    aTable.Add(0x122, &Call<&H::SessionDatabaseOpen2>);
    aTable.Add(0x131, &Call<&H::SessionGetRegisteredEngines>);
    aTable.Add(0x141, &Call<&H::SessionPasswordAdd>);
    aTable.Add(0x142, &Call<&H::SessionPasswordRemove>);
    aTable.Add(0x143, &Call<&H::SessionPasswordRemoveAll>);
    aTable.Add(0x151, &Call<&H::SessionTransContextCreate>);
    aTable.Add(0x1F0, &Call<&H::SessionSetTimeout>);
    aTable.Add(0x1F1, &Call<&H::SessionFailed>);
    aTable.Add(0x1F2, &Call<&H::SessionFailedPermanent>);
    aTable.Add(0x1F3, &Call<&H::SessionOptionClear>);
    aTable.Add(0x1F4, &Call<&H::SessionOptionSet>);
    aTable.Add(0x1F5, &Call<&H::SessionOptionGet>);
    aTable.Add(0x1F6, &Call<&H::SessionOptionGetEffective>);
    aTable.Add(0x1F7, &Call<&H::SessionOptionList>);
    aTable.Add(0x1F8, &Call<&H::SessionOptionListEffective>);
}

}  // namespace kr
