#pragma once
// The command handler's message table (private to the folder): each family file adds its routines.
#include <unordered_map>

#include "engine/remoting/command_handler.h"

namespace kr {

struct TkrMessageTable {
    std::unordered_map<TkrMsgID, TkrServerCommandHandler::Routine> Routines;

    void Add(TkrMsgID aMsgID, TkrServerCommandHandler::Routine aRoutine) {
        Routines.emplace(aMsgID, aRoutine);
    }
    // A member routine as a table entry.
    template <void (TkrServerCommandHandler::*Member)(const TkrDataMessage&)>
    static void Call(TkrServerCommandHandler& aHandler, const TkrDataMessage& aMessage) {
        (aHandler.*Member)(aMessage);
    }
    static void AddSessionRoutines(TkrMessageTable& aTable);
    static void AddDatabaseRoutines(TkrMessageTable& aTable);
    static void AddTransContextRoutines(TkrMessageTable& aTable);
    static void AddTaskRoutines(TkrMessageTable& aTable);
    static void AddCursorRoutines(TkrMessageTable& aTable);
    static void AddBatchRoutines(TkrMessageTable& aTable);
    static void AddStatementRoutines(TkrMessageTable& aTable);
};

// Replies with a stream built by aWrite only on success: the result with an empty body otherwise.
template <class Write>
void krReplyStream(const TkrDataMessage& aMessage, uint32_t aResult, Write&& aWrite) {
    TkrReplyWriter writer(aMessage.dmMsg);
    if (aResult == 0) aWrite(static_cast<TkrWriter&>(writer));
    writer.Error = aResult;
    writer.Send();
}

// Replies with the result and an empty body.
inline void krReplyEmpty(const TkrDataMessage& aMessage, uint32_t aResult) {
    TkrBaseTransport::Reply(aMessage.dmMsg, aResult, nullptr, 0);
}

// tAStrList: a list of ANSI strings.
void krWriteAnsiList(TkrWriter& aWriter, const os::StringList& aList);

}  // namespace kr
