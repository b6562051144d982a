#include "engine/transport/server_discovery.h"

#include "engine/transport/transport_base.h"
#include "platform/format.h"
#include "platform/thread.h"

namespace kr {

TkrBroadcastReply::TkrBroadcastReply(std::u16string aName, std::u16string_view aID,
                                     std::u16string_view aVersion)
    : brServerName(std::move(aName)) {
    if (!aID.empty()) brServerID = os::StringToGUID(aID);
    int32_t version = 0;
    brServerVersion = os::TryStrToInt(aVersion, version) ? version : 0;
}

IInterface* TkrBroadcastReply::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrBroadcastReply::IID) return static_cast<IkrBroadcastReply*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

IInterface* TkrNullActiveBroadcast::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrActiveBroadcast::IID) return static_cast<IkrActiveBroadcast*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

IInterface* TkrGetServerNamesHandler::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrBroadcastReplyHandler::IID) return static_cast<IkrBroadcastReplyHandler*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

void TkrGetServerNamesHandler::ReplyReceived(const Ref<IkrBroadcastReply>& aReply) {
    if (!aReply) return;
    std::lock_guard guard(gsnhLock);
    gsnhList.Add(aReply->GetServerName());
}

void TkrGetServerNamesHandler::GetServerNames(os::StringList& aList, uint32_t aTimeout) {
    {
        std::lock_guard guard(gsnhLock);
        gsnhList.Clear();
    }
    Ref<IkrActiveBroadcast> broadcast =
        gsnhTransport->BeginBroadcast(Ref<IkrBroadcastReplyHandler>(this), aTimeout / 4);
    os::Sleep(aTimeout);
    if (broadcast) broadcast->Stop();
    broadcast = nullptr;
    std::lock_guard guard(gsnhLock);
    for (int i = 0; i < gsnhList.Count(); ++i) aList.Add(gsnhList[i]);
}

}  // namespace kr
