#pragma once
// Internal consistency checks. A failed check raises EAssertionFailed with the text
// "Assertion failure (<unit>, line <line>)", naming the unit and line the check belongs to.
#include <string_view>

#include "platform/exceptions.h"

namespace kr {

class EAssertionFailed : public os::Exception {
  public:
    using os::Exception::Exception;
    const char* ClassName() const noexcept override { return "EAssertionFailed"; }
};

[[noreturn]] void krAssertionFailure(std::u16string_view aUnit, int aLine);

}  // namespace kr
