#pragma once
// For tests: the engine error code that a call raises.
#include <cstdint>
#include <functional>

#include "engine/foundation/exceptions.h"

namespace kr::test_support {

// The code of the EkrBaseException that aCall raises, or 0 when it raises nothing.
inline uint32_t RaisedErrorCode(const std::function<void()>& aCall) {
    try {
        aCall();
    } catch (const EkrBaseException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

}  // namespace kr::test_support
