#include "engine/foundation/breath_callback.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/foundation/assertions.h"

namespace kr {
namespace {

TEST(BreathCallback, PerThreadInstallAndAssertions) {
    int calls = 0;
    const TkrBreathCallback callback{[](void* aObject) { ++*static_cast<int*>(aObject); }, &calls};
    krInvokeBreathCallback();  // none installed: nothing
    krBeginBreathCallback(callback);
    krInvokeBreathCallback();
    std::thread([] { krInvokeBreathCallback(); }).join();  // another thread has its own slot
    EXPECT_EQ(calls, 1);
    try {
        krBeginBreathCallback(callback);
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), u"Assertion failure (krllSync, line 638)");
    }
    krEndBreathCallback();
    try {
        krEndBreathCallback();
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), u"Assertion failure (krllSync, line 645)");
    }
    try {
        krBeginBreathCallback(TkrBreathCallback{});
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), u"Assertion failure (krllSync, line 640)");
    }
}

}  // namespace
}  // namespace kr
