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

std::string krDiscoveryNarrow(std::u16string_view aText) {
    std::string result;
    for (char16_t c : aText) result.push_back(c < 0x100 ? static_cast<char>(c) : '?');
    return result;
}

std::u16string krDiscoveryWiden(std::string_view aText) {
    std::u16string result;
    for (char c : aText) result.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return result;
}

Ref<IkrBroadcastReply> krParseDiscoveryAnswer(const char* aData, size_t aLength, size_t aNameAt,
                                              std::u16string_view aNameSuffix) {
    if (aNameAt >= aLength) return {};
    const std::string_view name(aData + aNameAt);
    if (name.empty()) return {};
    // The GUID and the version follow the name, each behind a zero byte that the datagram carries.
    const size_t guidAt = aNameAt + name.size() + 1;
    if (guidAt > aLength) return {};
    const std::string_view guid(aData + guidAt);
    const size_t versionAt = guidAt + guid.size() + 1;
    const std::string_view version =
        versionAt <= aLength ? std::string_view(aData + versionAt) : std::string_view();
    os::Guid id{};
    if (!guid.empty() && !os::Guid::TryParse(krDiscoveryWiden(guid), id)) return {};
    Ref<TkrBroadcastReply> reply =
        krMakeRef<TkrBroadcastReply>(krDiscoveryWiden(name) + std::u16string(aNameSuffix),
                                     krDiscoveryWiden(guid), krDiscoveryWiden(version));
    return Ref<IkrBroadcastReply>(reply.get());
}

}  // namespace kr
