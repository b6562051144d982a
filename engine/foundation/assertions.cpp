#include "engine/foundation/assertions.h"

#include <string>

namespace kr {

void krAssertionFailure(std::u16string_view aUnit, int aLine) {
    std::u16string text(u"Assertion failure (");
    text.append(aUnit).append(u", line ");
    for (char c : std::to_string(aLine)) text += static_cast<char16_t>(c);
    text += u')';
    throw EAssertionFailed(std::move(text));
}

}  // namespace kr
