#pragma once
// The small types every transport and command handler shares: identifiers, the data message handed
// from a transport to its command handler, and the reply callback of a request.
#include <cstddef>
#include <cstdint>

#include "engine/foundation/typed_values.h"

namespace kr {

using TkrTransportID = uint32_t;
using TkrSessionID = uint32_t;
// Windows scale, -15 to 15; 0 = leave as is.
using TkrWireThreadPriority = int8_t;

// One received message. The payload belongs to whoever filled the record and is valid only while the
// message is processed.
struct TkrDataMessage {
    TkrMsgID dmMsg = 0;
    const void* dmSource = nullptr;
    TkrSessionID dmSessionID = 0;
    uint32_t dmErrorCode = 0;
    void* dmData = nullptr;
    std::ptrdiff_t dmDataLen = 0;
};

// Called exactly once per request with the reply or an error; the data is valid only during the call.
using TkrReplyCallback = void (*)(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                  uint32_t aReplyDataLen, void* aReplyCookie);

}  // namespace kr
