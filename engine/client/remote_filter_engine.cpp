#include "engine/client/remote_filter_engine.h"

#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/server/engine_interface.h"

namespace kr {

TkrRemoteFilterEngine::TkrRemoteFilterEngine(const TkrBaseFilterDescriptor& aDescriptor,
                                             IkrFieldsSource* aFieldsSource,
                                             TkrAbstractTimeoutObject* aCursor, const TkrRemoteLink& aLink,
                                             uint32_t aServerID, TkrMsgID aMsgHigh)
    : TkrBaseFilterEngine(&aDescriptor, aFieldsSource),
      rfeCursor(aCursor),
      rfeLink(aLink),
      rfeServerID(aServerID),
      rfeMsgHigh(aMsgHigh) {
    TkrMemoryStream stream;
    if (aDescriptor.WriteToStream(stream, rfeLink.ServerVersion) == 0) {
        const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
        rfeDescriptor.assign(bytes, bytes + stream.Size());
    }
}

TkrRemoteFilterEngine::~TkrRemoteFilterEngine() {
    if (!rfeConnected) return;
    try {
        rfeLink.Bytes(rfeCursor, rfeCursor->Timeout(), rfeMsgHigh + 5,
                      TkrByteRecord().U32(rfeLink.ID).U32(rfeServerID));
    } catch (...) {
    }
}

std::unique_ptr<TkrBaseFilterDescriptor> TkrRemoteFilterEngine::CreateDescriptor() const {
    std::unique_ptr<TkrBaseFilterDescriptor> descriptor;
    TkrStaticMemoryStream stream(const_cast<uint8_t*>(rfeDescriptor.data()),
                                 static_cast<int32_t>(rfeDescriptor.size()));
    if (const uint32_t code = TkrBaseFilterDescriptor::CreateFromStream(stream, descriptor))
        throw EkrBaseException(code);
    return descriptor;
}

uint32_t TkrRemoteFilterEngine::rfeSwitch(TkrFilterID aID, bool aActive) {
    if (aID != 0 && aID != FilterID()) return DBIERR_NOSUCHFILTER;
    const uint32_t result = rfeLink.Bytes(rfeCursor, rfeCursor->Timeout(), rfeMsgHigh + (aActive ? 3 : 4),
                                          TkrByteRecord().U32(rfeLink.ID).U32(rfeServerID));
    if (result == 0) SetActive(aActive);
    return result;
}

const IkrFieldsSource* TkrRemoteFieldsSource::Target() const {
    return &rfsCursor->acGetTableDescriptor()->FieldsDescriptor();
}

}  // namespace kr
