#pragma once
// A transport for tests that serve messages without a network: every client-side operation does
// nothing (a request is never answered), and what it says of its connections is set by the test.
// Tests derive from it to receive the answers of btProcess (btInternalReply) or to act as a discovery.
#include <string>

#include "engine/transport/transport_base.h"

namespace kr::test_support {

class NullTransport : public TkrBaseDirectTransport {
    KR_OS_CLASS(NullTransport, TkrBaseDirectTransport)
  public:
    using TkrBaseDirectTransport::TkrBaseDirectTransport;

    // The answers of IsConnected, ConnectionCount and GetName.
    bool Connected = false;
    int32_t Connections = 0;
    std::u16string DisplayName = u"Null";

    uint32_t EstablishConnection(TkrTransportID, const std::u16string&, const std::u16string&, int32_t,
                                 int32_t, int32_t&, TkrSessionID&) override {
        return 0;
    }
    void Request(TkrTransportID, TkrSessionID, int32_t, TkrMsgID, uint32_t, const void*, uint32_t,
                 TkrReplyCallback, void*) override {}
    void Post(TkrTransportID, TkrSessionID, int32_t, TkrMsgID, const void*, uint32_t, uint32_t) override {}
    void Broadcast(TkrMsgID, int32_t, const void*, uint32_t, uint32_t) override {}
    void TerminateConnection(TkrTransportID, TkrSessionID, uint32_t) override {}
    bool IsConnected() override { return Connected; }
    int32_t ConnectionCount() override { return Connections; }
    std::u16string GetName() override { return DisplayName; }
};

}  // namespace kr::test_support
