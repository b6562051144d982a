/*
 * Renders exception messages as UTF-8 on demand and turns errno values into a thrown EOSError,
 * optionally prefixed with the caller's context.
 */
#include "platform/exceptions.h"

#include <cstring>

#include "platform/text.h"

namespace kr::os {

const char* Exception::what() const noexcept {
    if (what_.empty() && !message_.empty()) {
        try {
            what_ = Utf16ToUtf8(message_);
        } catch (...) {
            // what() is noexcept, so a failed conversion answers fixed text; what_ stays empty and
            // the next call tries again.
            return "exception";
        }
    }
    return what_.c_str();
}

std::u16string SysErrorMessage(int error_code) {
    char buffer[256];
    const char* text = strerror_r(error_code, buffer, sizeof buffer);  // GNU form
    return Utf8ToUtf16(text ? text : "");
}

void RaiseOSError(int error_code, const std::u16string& context) {
    std::u16string text = SysErrorMessage(error_code);
    if (!context.empty()) text = context + u": " + text;
    throw EOSError(error_code, std::move(text));
}

void RaiseLastOSError(const std::u16string& context) { RaiseOSError(errno, context); }

}  // namespace kr::os
