// The task family (0x501 to 0x5FF): following, cancelling and closing the tasks of long operations.
#include "engine/foundation/errors.h"
#include "engine/remoting/family_members.h"

namespace kr {

namespace {

using H = TkrServerCommandHandler;
using Task = TkrAbstractTaskInfo;

// The status of engines before version 30500: the first eight fields, 26 bytes.
inline constexpr size_t kFixedStatusSize = 26;

// The 26-byte reply is sent whatever the lookup or the task answers, so an unknown task id gives
// its error code together with a full body.
void GetStatus(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[kFixedStatusSize] = {};
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    TkrRequestLog log(aHandler, u"TaskGetStatus", aMessage);
    log.Hex(u"TaskID", id);
    TkrTaskStatus status;
    const uint32_t result = krCallObject<Task>(aMessage, log, id, [&](Task& aTask) {
        bool completed = false;
        return aTask.GetStatus(completed, status);
    });
    const uint32_t values[] = {status.tsStartTime, status.tsSnapshotTime, status.tsTotalRecs,
                               status.tsRecsRead,  status.tsRecsWritten,  status.tsErrorCode};
    // Values go out little-endian at offsets 0 to 20, for example tsErrorCode (i = 5) at 4 * 5 =
    // 20. The two single bytes then take 24 and 25, which fills kFixedStatusSize exactly.
    for (size_t i = 0; i < 6; ++i) krPutLE32(reply + 4 * i, values[i]);
    reply[24] = status.tsPercentDone;
    reply[25] = status.tsFinished ? 1 : 0;
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void GetStatus30500(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    TkrRequestLog log(aHandler, u"TaskGetStatus30500", aMessage);
    log.Hex(u"TaskID", id);
    TkrTaskStatus status;
    // GetStatus needs a place for completed, but the flag sent to the client is status.tsFinished.
    const uint32_t result = krCallObject<Task>(aMessage, log, id, [&](Task& aTask) {
        bool completed = false;
        return aTask.GetStatus(completed, status);
    });
    krReplyStream(aMessage, result, [&](TkrWriter& aWriter) {
        // The order of these writes is the reply format. The six unsigned values are widened to 64
        // bits, so one above 2147483647 does not turn negative.
        for (uint32_t value : {status.tsStartTime, status.tsSnapshotTime, status.tsTotalRecs,
                               status.tsRecsRead, status.tsRecsWritten, status.tsErrorCode})
            aWriter.WriteInteger(int64_t{value});
        aWriter.WriteInteger(int32_t{status.tsPercentDone});
        aWriter.WriteBoolean(status.tsFinished);
        aWriter.WriteString(status.tsErrorMessage);
    });
}

void Cancel(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    TkrRequestLog log(aHandler, u"TaskCancel", aMessage);
    log.Hex(u"TaskID", id);
    // The reply has no body; the code from the lookup or from Cancel is the whole answer.
    const uint32_t result = krCallObject<Task>(aMessage, log, id, [](Task& aTask) { return aTask.Cancel(); });
    TkrBaseTransport::Reply(aMessage.dmMsg, result, nullptr, 0);
}

}  // namespace

void TkrMessageTable::AddTaskRoutines(TkrMessageTable& aTable) {
    aTable.Add(0x501, &GetStatus);
    aTable.Add(0x502, &Cancel);
    aTable.Add(0x503, &GetStatus30500);
    // The shared members are placed relative to the base 0x500; 0x5FF, which ends a task's handle,
    // comes from here and not from the Add calls above.
    krAddFamilyMembers<Task, krTaskFamily>(aTable, 0x500);
}

}  // namespace kr
