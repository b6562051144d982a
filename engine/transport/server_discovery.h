#pragma once
// Finding servers: the replies that answer a transport's discovery broadcast, the handler that collects
// their names, and the broadcast that a transport keeps running while it looks. The network transports
// send the broadcasts; the base transport collects names and chooses among them.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/objects.h"
#include "engine/foundation/padlock.h"
#include "platform/guid.h"
#include "platform/string_list.h"

namespace kr {

class TkrBaseTransport;

class IkrBroadcastReply : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{6D0B2B0E-3B71-4C8A-9E44-5C7D2B8E1A11}");
    virtual std::u16string GetServerName() = 0;
    virtual os::Guid GetServerID() = 0;
    virtual int32_t GetServerVersion() = 0;

  protected:
    ~IkrBroadcastReply() = default;
};

class IkrBroadcastReplyHandler : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{6D0B2B0E-3B71-4C8A-9E44-5C7D2B8E1A12}");
    virtual void ReplyReceived(const Ref<IkrBroadcastReply>& aReply) = 0;

  protected:
    ~IkrBroadcastReplyHandler() = default;
};

class IkrActiveBroadcast : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{6D0B2B0E-3B71-4C8A-9E44-5C7D2B8E1A13}");
    virtual void Suspend() = 0;
    virtual void Resume() = 0;
    virtual void Stop() = 0;

  protected:
    ~IkrActiveBroadcast() = default;
};

class TkrBroadcastReply : public TkrInterfacedObject, public IkrBroadcastReply {
  public:
    TkrBroadcastReply(std::u16string aName, const os::Guid& aID, int32_t aVersion)
        : brServerName(std::move(aName)), brServerID(aID), brServerVersion(aVersion) {}
    // From texts: an empty GUID text gives the all-zero GUID, a version that is no number gives 0.
    TkrBroadcastReply(std::u16string aName, std::u16string_view aID, std::u16string_view aVersion);

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }
    std::u16string GetServerName() override { return brServerName; }
    os::Guid GetServerID() override { return brServerID; }
    int32_t GetServerVersion() override { return brServerVersion; }

  protected:
    ~TkrBroadcastReply() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    std::u16string brServerName;
    os::Guid brServerID{};
    int32_t brServerVersion = 0;
};

// A broadcast that sends nothing (transports without discovery).
class TkrNullActiveBroadcast : public TkrInterfacedObject, public IkrActiveBroadcast {
  public:
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }
    void Suspend() override {}
    void Resume() override {}
    void Stop() override {}

  protected:
    ~TkrNullActiveBroadcast() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;
};

// Collects the names of the servers that answer, each once, in order.
class TkrGetServerNamesHandler : public TkrInterfacedObject, public IkrBroadcastReplyHandler {
  public:
    explicit TkrGetServerNamesHandler(TkrBaseTransport* aTransport) : gsnhTransport(aTransport) {}

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }
    void ReplyReceived(const Ref<IkrBroadcastReply>& aReply) override;
    // Broadcasts every quarter of aTimeout for aTimeout ms, then copies the names found into aList.
    void GetServerNames(os::StringList& aList, uint32_t aTimeout);

  protected:
    ~TkrGetServerNamesHandler() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    TkrPadlock gsnhLock;
    os::StringList gsnhList{true};
    TkrBaseTransport* gsnhTransport;
};

// Discovery datagrams carry 8-bit text: characters above 0xFF become '?', bytes widen as they are.
std::string krDiscoveryNarrow(std::u16string_view aText);
std::u16string krDiscoveryWiden(std::string_view aText);
// The reply of a discovery answer whose zero-ended name text starts at aData + aNameAt, followed by the
// zero-ended GUID text and version text (either may be missing at the end of the datagram); the name
// gets aNameSuffix. Null when the name is empty or the GUID text is no GUID.
Ref<IkrBroadcastReply> krParseDiscoveryAnswer(const char* aData, size_t aLength, size_t aNameAt,
                                              std::u16string_view aNameSuffix = {});

}  // namespace kr
