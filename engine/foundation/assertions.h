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

// Called after a routine that must raise (an exception class's raise routine reached through a pointer)
// has returned: an internal fault, reported as an assertion failure instead of running on.
[[noreturn]] inline void krRaiseRoutineReturned() { krAssertionFailure(u"krllExceptions", 0); }

}  // namespace kr
