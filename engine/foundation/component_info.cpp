#include "engine/foundation/component_info.h"

#include "engine/foundation/loggable_component.h"
#include "platform/string_list.h"

namespace kr {

namespace {

TkrStringArray ToArray(const os::StringList& aList) {
    TkrStringArray result;
    result.reserve(static_cast<size_t>(aList.Count()));
    for (int i = 0; i < aList.Count(); ++i) result.push_back(aList[i]);
    return result;
}

}  // namespace

IInterface* TkrComponentInfo::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrComponentInfoDisconnect::IID) return static_cast<IkrComponentInfoDisconnect*>(this);
    if (aIID == IkrComponentInfo31000::IID) return static_cast<IkrComponentInfo31000*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

void TkrComponentInfo::Disconnect() {
    std::lock_guard guard(ciLock);
    ciComponent = nullptr;
}

std::u16string TkrComponentInfo::GetClassName() {
    return WithComponent(std::u16string(), [](TkrComponent& c) { return std::u16string(c.ClassName()); });
}

std::u16string TkrComponentInfo::GetName() {
    return WithComponent(std::u16string(), [](TkrComponent& c) { return c.Name(); });
}

std::u16string TkrComponentInfo::GetDisplayName() {
    return WithComponent(std::u16string(), [](TkrComponent& c) { return c.krcGetDisplayName(); });
}

std::u16string TkrComponentInfo::GetDisplayCategory() {
    return WithComponent(std::u16string(), [](TkrComponent& c) { return c.DisplayCategory(); });
}

TkrStringArray TkrComponentInfo::GetStatsCaptions() {
    return WithComponent(TkrStringArray(), [](TkrComponent& c) {
        os::StringList list;
        c.GetStatsCaptions(list);
        return ToArray(list);
    });
}

TkrStringArray TkrComponentInfo::GetStatsValues() {
    return WithComponent(TkrStringArray(), [](TkrComponent& c) {
        os::StringList list;
        c.GetStatsValues(list);
        return ToArray(list);
    });
}

TkrLoggableComponentInfo::TkrLoggableComponentInfo(TkrLoggableComponent* aComponent)
    : TkrComponentInfo(aComponent) {}

IInterface* TkrLoggableComponentInfo::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrLoggableComponentInfo31000::IID) return static_cast<IkrLoggableComponentInfo31000*>(this);
    return TkrComponentInfo::ioFindInterface(aIID);
}

bool TkrLoggableComponentInfo::GetLogEnabled() {
    return WithComponent(
        false, [](TkrComponent& c) { return static_cast<TkrLoggableComponent&>(c).lcGetLogEnabled(); });
}

Ref<IInterface> TkrLoggableComponentInfo::GetEventLogInfo() {
    return WithComponent(Ref<IInterface>(), [](TkrComponent& c) {
        Ref<IInterface> info;
        if (TkrBaseLog* log = static_cast<TkrLoggableComponent&>(c).EventLog())
            log->krcCreateInstance(nullptr, CLSID_krComponentInfo, nullptr, IInterface::IID, info);
        return info;
    });
}

}  // namespace kr
