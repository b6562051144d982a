#include "engine/foundation/breath_callback.h"

#include "engine/foundation/assertions.h"

namespace kr {

namespace {
thread_local TkrBreathCallback tBreathCallback;
constexpr std::u16string_view kUnit = u"krllSync";
}  // namespace

void krBeginBreathCallback(const TkrBreathCallback& aCallback) {
    if (tBreathCallback.Routine != nullptr) krAssertionFailure(kUnit, 638);
    if (aCallback.Routine == nullptr) krAssertionFailure(kUnit, 640);
    tBreathCallback = aCallback;
}

void krEndBreathCallback() {
    if (tBreathCallback.Routine == nullptr) krAssertionFailure(kUnit, 645);
    tBreathCallback = TkrBreathCallback{};
}

void krInvokeBreathCallback() {
    const TkrBreathCallback callback = tBreathCallback;
    if (callback.Routine != nullptr) callback.Routine(callback.Object);
}

bool krBreathCallbackInstalled() noexcept { return tBreathCallback.Routine != nullptr; }

}  // namespace kr
