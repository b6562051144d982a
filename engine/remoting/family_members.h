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

// Writes the log header, looks the object up in the request's session, calls aCall with it and logs
// the result, which it answers.
template <class T, class Call>
uint32_t krCallObject(const TkrDataMessage& aMessage, TkrRequestLog& aLog, uint32_t aID, Call&& aCall) {
    aLog.Header();
    T* object = nullptr;
    uint32_t result = TkrAbstractServerObject::LookupByID(aMessage.dmSessionID, aID, object);
    if (result == 0) result = aCall(*object);
    aLog.Result(result);
    return result;
}

template <class Call>
uint32_t krCallCursor(const TkrDataMessage& aMessage, TkrRequestLog& aLog, uint32_t aID, Call&& aCall) {
    return krCallObject<TkrAbstractCursor>(aMessage, aLog, aID, aCall);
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
