#pragma once
// Information objects: reference-counted descriptions of a component for remote administration. They
// hold the component without counting it; Disconnect (called when the component goes) makes them
// forget it, after which they answer empty values. Calls and Disconnect are serialised, so a component
// never goes while one of its information calls runs.
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/component.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/text_utils.h"

namespace kr {

class TkrLoggableComponent;

class IkrComponentInfoDisconnect : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{FC7190C6-1D67-4DB0-84D2-3ED4F22D8DEA}");
    virtual void Disconnect() = 0;

  protected:
    ~IkrComponentInfoDisconnect() = default;
};

class IkrComponentInfo31000 : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{62C02ED7-4544-43EC-A717-8E8DB13A0062}");
    virtual std::u16string GetClassName() = 0;
    virtual std::u16string GetName() = 0;
    virtual std::u16string GetDisplayName() = 0;
    virtual std::u16string GetDisplayCategory() = 0;
    virtual TkrStringArray GetStatsCaptions() = 0;
    virtual TkrStringArray GetStatsValues() = 0;

  protected:
    ~IkrComponentInfo31000() = default;
};

class IkrLoggableComponentInfo31000 : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{A777D270-3FF8-4CF2-929A-659CDBA2C02C}");
    virtual bool GetLogEnabled() = 0;
    // The attached log's own information object; nullptr without a log.
    virtual Ref<IInterface> GetEventLogInfo() = 0;

  protected:
    ~IkrLoggableComponentInfo31000() = default;
};

class TkrComponentInfo : public TkrInterfacedObject,
                         public IkrComponentInfoDisconnect,
                         public IkrComponentInfo31000 {
  public:
    explicit TkrComponentInfo(TkrComponent* aComponent) : ciComponent(aComponent) {}

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    void Disconnect() override;
    std::u16string GetClassName() override;
    std::u16string GetName() override;
    std::u16string GetDisplayName() override;
    std::u16string GetDisplayCategory() override;
    TkrStringArray GetStatsCaptions() override;
    TkrStringArray GetStatsValues() override;

  protected:
    ~TkrComponentInfo() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

    // Runs aBody with the component while it is connected; answers aBody's result, or aDefault.
    template <class T, class Body>
    T WithComponent(T aDefault, Body&& aBody) {
        std::lock_guard guard(ciLock);
        return ciComponent != nullptr ? aBody(*ciComponent) : aDefault;
    }

  private:
    std::recursive_mutex ciLock;
    TkrComponent* ciComponent;
};

class TkrLoggableComponentInfo : public TkrComponentInfo, public IkrLoggableComponentInfo31000 {
  public:
    explicit TkrLoggableComponentInfo(TkrLoggableComponent* aComponent);

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    bool GetLogEnabled() override;
    Ref<IInterface> GetEventLogInfo() override;

  protected:
    ~TkrLoggableComponentInfo() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;
};

}  // namespace kr
