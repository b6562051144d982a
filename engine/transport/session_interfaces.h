#pragma once
// The interfaces through which engine code reaches the client session of the request it serves: its id,
// requests and posts back to the client, named data that lives as long as the session, and (for the
// transport) the disconnection. TkrBaseTransport::GetSessionCallback hands them out.
#include <cstdint>
#include <string>

#include "engine/foundation/intrusive_ptr.h"
#include "engine/foundation/plugin_base.h"
#include "engine/foundation/session_requests.h"
#include "engine/transport/transport_types.h"

namespace kr {

class IkrSessionInfo : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{6D0B2B0E-3B71-4C8A-9E44-5C7D2B8E1A01}");
    virtual TkrSessionID GetSessionID() = 0;

  protected:
    ~IkrSessionInfo() = default;
};

class IkrSessionDataStore : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{6D0B2B0E-3B71-4C8A-9E44-5C7D2B8E1A02}");
    // The interface stored under aName when there is one (aData is then ignored); else stores aData and
    // answers nullptr.
    virtual Ref<IInterface> AddData(const std::u16string& aName, const Ref<IInterface>& aData) = 0;
    virtual Ref<IInterface> RemoveData(const std::u16string& aName) = 0;
    virtual Ref<IInterface> GetData(const std::u16string& aName) = 0;

  protected:
    ~IkrSessionDataStore() = default;
};

class IkrSessionCallback : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{6D0B2B0E-3B71-4C8A-9E44-5C7D2B8E1A03}");
    virtual void Request(int32_t aThreadPriority, TkrMsgID aMsgID, uint32_t aTimeOut, const void* aData,
                         uint32_t aDataLen, TkrReplyCallback aReplyCallback, void* aReplyCookie) = 0;
    virtual void Post(int32_t aThreadPriority, TkrMsgID aMsgID, const void* aData, uint32_t aDataLen,
                      uint32_t aTimeOut) = 0;

  protected:
    ~IkrSessionCallback() = default;
};

class IkrInternalSessionCallback : public IkrSessionCallback {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{6D0B2B0E-3B71-4C8A-9E44-5C7D2B8E1A04}");
    // Later sends find nothing; the notifiers hear of the disconnection.
    virtual void Disconnect() = 0;

  protected:
    ~IkrInternalSessionCallback() = default;
};

}  // namespace kr
