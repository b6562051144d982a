#pragma once
// What the routines of the object families (database, cursor, statement, task, transaction context)
// share (private to the folder): the lookup of the addressed object with its log, and the members every
// family has (SetTimeout, the six option messages, Close).
#include <string_view>
#include <type_traits>

#include "engine/remoting/message_table.h"
#include "engine/remoting/request_bodies.h"
#include "engine/server/engine_interface.h"

namespace kr {

// A family: its log name prefix and the label of its id line.
struct TkrFamily {
    std::u16string_view Name;
    std::u16string_view IdLabel;
};
inline constexpr TkrFamily krDatabaseFamily{u"Database", u"DBaseID"};
inline constexpr TkrFamily krCursorFamily{u"Cursor", u"CursorID"};
inline constexpr TkrFamily krStatementFamily{u"Stmt", u"StmtID"};
inline constexpr TkrFamily krTaskFamily{u"Task", u"TaskID"};
inline constexpr TkrFamily krTransContextFamily{u"TransContext", u"TransCtx"};

// A request log of family F: the header name, then the session line and the object's id line.
template <const TkrFamily& F>
struct TkrObjectLog : TkrRequestLog {
    TkrObjectLog(TkrServerCommandHandler& aHandler, std::u16string_view aName, const TkrDataMessage& aMessage,
                 uint32_t aID)
        : TkrRequestLog(aHandler, aName, aMessage) {
        Hex(F.IdLabel, aID);
    }
};

// Calls aCall with the object of class T that has id aID in session aSessionID, and answers its result.
//
// Every object but a task shares its session's lock, and whatever frees one runs under that lock: its
// Close over another connection, its database's Close, a transaction context's, and the cleanup of a
// failed session, which runs once the last thread has left the lock. So the session is held (it stays
// in memory whatever another connection does) and locked first, the object is looked up only then, and
// it stays as it is until the call gives the lock back. Other objects a call names (a source cursor, a
// target database) are looked up inside aCall, under the same lock, and nothing found is used once the
// call is over. An unknown id answers 9990 before the lock is asked for, so a busy session does not
// hide it. A refusal of the lock (another thread inside, a cancelled or failed session) passes on as
// the exception the objects' own frames raise, and so do those of aCall, once the lock is given back.
//
// Tasks carry no lock: they are followed, cancelled and closed while their session is busy. Their call
// holds the session and the task instead: a Free meanwhile (the task's Close, the session's cleanup)
// ends the task's work at once and leaves its destruction to the task's hold, given back before the
// session's.
template <class T, class Call>
uint32_t krWithObject(TkrSessionID aSessionID, uint32_t aID, Call&& aCall) {
    TkrServerObjectHold<TkrAbstractSession> session;
    uint32_t result = TkrAbstractSession::AcquireByID(aSessionID, session);
    if (result != 0) return result;
    if constexpr (std::is_base_of_v<TkrAbstractTaskInfo, T>) {
        TkrServerObjectHold<T> task;
        result = TkrAbstractServerObject::AcquireByID(aSessionID, aID, task);
        return result != 0 ? result : aCall(*task);
    } else {
        T* object = nullptr;
        result = TkrAbstractServerObject::LookupByID(aSessionID, aID, object);
        if (result != 0) return result;
        return session->atoLockedPassing([&]() -> uint32_t {
            const uint32_t found = TkrAbstractServerObject::LookupByID(aSessionID, aID, object);
            return found != 0 ? found : aCall(*object);
        });
    }
}

// Writes the log header, calls aCall with the object the request names (krWithObject) and logs the
// result, which it answers.
template <class T, class Call>
uint32_t krCallObject(const TkrDataMessage& aMessage, TkrRequestLog& aLog, uint32_t aID, Call&& aCall) {
    aLog.Header();
    const uint32_t result = krWithObject<T>(aMessage.dmSessionID, aID, aCall);
    aLog.Result(result);
    return result;
}

template <class Call>
uint32_t krCallCursor(const TkrDataMessage& aMessage, TkrRequestLog& aLog, uint32_t aID, Call&& aCall) {
    return krCallObject<TkrAbstractCursor>(aMessage, aLog, aID, aCall);
}

// One step of a request on its cursor, a call of its own (krWithObject): the log header when still
// pending, aStep, the line of its outcome and, when it succeeded, aThen with the cursor still under the
// call (the dumps of what the step read or wrote). A cancellation the lock reports at the end of the
// call gets a line of its own.
template <class Step, class Then>
uint32_t krCursorStep(const TkrDataMessage& aMessage, TkrRequestLog& aLog, uint32_t aID, Step&& aStep,
                      Then&& aThen) {
    aLog.Header();
    bool logged = false;
    uint32_t stepped = 0;
    const uint32_t result =
        krWithObject<TkrAbstractCursor>(aMessage.dmSessionID, aID, [&](TkrAbstractCursor& aCursor) {
            stepped = aStep(aCursor);
            aLog.Outcome(stepped);
            logged = true;
            if (stepped == 0) aThen(aCursor);
            return stepped;
        });
    if (!logged || result != stepped) aLog.Outcome(result);
    return result;
}

inline std::u16string krMemberName(const TkrFamily& aFamily, std::u16string_view aMember) {
    std::u16string name(aFamily.Name);
    name += aMember;
    return name;
}

template <class T, const TkrFamily& F>
void krFamilySetTimeout(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 8);
    const uint32_t id = body.U32(0), timeout = body.U32(4);
    TkrRequestLog log(aHandler, krMemberName(F, u"SetTimeout"), aMessage);
    log.Hex(F.IdLabel, id);
    log.Int(u"Timeout", timeout);
    const uint32_t result = krCallObject<T>(aMessage, log, id, [&](T& aObject) {
        aObject.atoSetTimeout(timeout);
        return 0u;
    });
    TkrBaseTransport::Reply(aMessage.dmMsg, result, nullptr, 0);
}

template <class T, const TkrFamily& F>
void krFamilyOptionClear(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string name = body.Str();
    TkrRequestLog log(aHandler, krMemberName(F, u"OptionClear"), aMessage);
    log.Hex(F.IdLabel, id);
    log.Str(u"Name", name);
    const uint32_t result =
        krCallObject<T>(aMessage, log, id, [&](T& aObject) { return aObject.OptionClear(name); });
    TkrBaseTransport::Reply(aMessage.dmMsg, result, nullptr, 0);
}

template <class T, const TkrFamily& F>
void krFamilyOptionSet(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string name = body.Str(), value = body.Str();
    TkrRequestLog log(aHandler, krMemberName(F, u"OptionSet"), aMessage);
    log.Hex(F.IdLabel, id);
    log.Str(u"Name", name);
    log.Str(u"Value", value);
    const uint32_t result =
        krCallObject<T>(aMessage, log, id, [&](T& aObject) { return aObject.OptionSet(name, value); });
    TkrBaseTransport::Reply(aMessage.dmMsg, result, nullptr, 0);
}

template <class T, const TkrFamily& F, bool Effective>
void krFamilyOptionGet(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string name = body.Str();
    TkrRequestLog log(aHandler, krMemberName(F, Effective ? u"OptionGetEffective" : u"OptionGet"), aMessage);
    log.Hex(F.IdLabel, id);
    log.Str(u"Name", name);
    std::u16string value;
    const uint32_t result = krCallObject<T>(aMessage, log, id, [&](T& aObject) {
        return Effective ? aObject.OptionGetEffective(name, value) : aObject.OptionGet(name, value);
    });
    krReplyStream(aMessage, result, [&](TkrWriter& aWriter) { aWriter.WriteString(value); });
}

template <class T, const TkrFamily& F, bool Effective>
void krFamilyOptionList(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    TkrRequestLog log(aHandler, krMemberName(F, Effective ? u"OptionListEffective" : u"OptionList"),
                      aMessage);
    log.Hex(F.IdLabel, id);
    os::StringList list;
    const uint32_t result = krCallObject<T>(aMessage, log, id, [&](T& aObject) {
        return Effective ? aObject.OptionListEffective(list) : aObject.OptionList(list);
    });
    krReplyStream(aMessage, result, [&](TkrWriter& aWriter) { krWriteAnsiList(aWriter, list); });
}

template <class T, const TkrFamily& F>
void krFamilyClose(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    TkrRequestLog log(aHandler, krMemberName(F, u"Close"), aMessage);
    log.Hex(F.IdLabel, id);
    const uint32_t result = krCallObject<T>(aMessage, log, id, [](T& aObject) { return aObject.Close(); });
    TkrBaseTransport::Reply(aMessage.dmMsg, result, nullptr, 0);
}

// The members of a family at x.F0 (for timeout objects), x.F3 to x.F8 and x.FF.
template <class T, const TkrFamily& F>
void krAddFamilyMembers(TkrMessageTable& aTable, TkrMsgID aHigh) {
    if constexpr (std::is_base_of_v<TkrAbstractTimeoutObject, T>)
        aTable.Add(aHigh | 0xF0, &krFamilySetTimeout<T, F>);
    aTable.Add(aHigh | 0xF3, &krFamilyOptionClear<T, F>);
    aTable.Add(aHigh | 0xF4, &krFamilyOptionSet<T, F>);
    aTable.Add(aHigh | 0xF5, &krFamilyOptionGet<T, F, false>);
    aTable.Add(aHigh | 0xF6, &krFamilyOptionGet<T, F, true>);
    aTable.Add(aHigh | 0xF7, &krFamilyOptionList<T, F, false>);
    aTable.Add(aHigh | 0xF8, &krFamilyOptionList<T, F, true>);
    aTable.Add(aHigh | 0xFF, &krFamilyClose<T, F>);
}

}  // namespace kr
