#pragma once
// The filter engines of a remote cursor. A TkrRemoteFilterEngine stands for a filter the server
// evaluates, by the server's filter id: it passes every buffer (the server already applied it), relays its
// activation to the server, and removes the server's filter when it ends (unless disconnected first). A
// filter the server cannot take is evaluated by the client with the filter engine of its descriptor's
// class over the cursor's fields (TkrRemoteFieldsSource).
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/client/remote_requests.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/server/cursor_fields_source.h"

namespace kr {

class TkrRemoteFilterEngine : public TkrBaseFilterEngine {
  public:
    // aMsgHigh: 0x360 for record filters, 0x369 for key filters (activate +3, deactivate +4, remove +5).
    TkrRemoteFilterEngine(const TkrBaseFilterDescriptor& aDescriptor, IkrFieldsSource* aFieldsSource,
                          TkrAbstractTimeoutObject* aCursor, const TkrRemoteLink& aLink, uint32_t aServerID,
                          TkrMsgID aMsgHigh);
    ~TkrRemoteFilterEngine() override;

    uint32_t ServerID() const noexcept { return rfeServerID; }
    std::unique_ptr<TkrBaseFilterDescriptor> CreateDescriptor() const override;
    bool MatchesBuffer(const uint8_t*) override { return true; }
    uint32_t ActivateFilter(TkrFilterID aID) override { return rfeSwitch(aID, true); }
    uint32_t DeactivateFilter(TkrFilterID aID) override { return rfeSwitch(aID, false); }
    void Disconnect() override { rfeConnected = false; }
    bool IsEvalLocal() const override { return false; }
    bool IsEvalRemote() const override { return true; }

  private:
    uint32_t rfeSwitch(TkrFilterID aID, bool aActive);

    TkrAbstractTimeoutObject* rfeCursor;
    TkrRemoteLink rfeLink;
    uint32_t rfeServerID;
    TkrMsgID rfeMsgHigh;
    bool rfeConnected = true;
    std::vector<uint8_t> rfeDescriptor;  // the descriptor's stream form, for CreateDescriptor
};

// The fields a client-side filter reads: the cursor's table fields, BLOBs read through the cursor.
class TkrRemoteFieldsSource final : public TkrForwardingFieldsSource {
  public:
    explicit TkrRemoteFieldsSource(TkrAbstractCursor* aCursor)
        : TkrForwardingFieldsSource(aCursor), rfsCursor(aCursor) {}
    os::Variant GetFieldAsVariant(const uint8_t* aBuffer, int32_t aField) const override {
        return rfsCursor->GetFieldAsVariantSelf(aBuffer, aField);
    }
    bool BlobsSupported() const override { return true; }

  protected:
    const IkrFieldsSource* Target() const override;

  private:
    TkrAbstractCursor* rfsCursor;
};

}  // namespace kr
