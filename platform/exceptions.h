#pragma once
// Exceptions raised by the platform layer. Each carries the class name that the rest of the system
// reports for a foreign exception ("EConvertError", "EOSError", ...) and a UTF-16 message.
#include <cstdint>
#include <exception>
#include <string>

namespace kr::os {

class Exception : public std::exception {
  public:
    explicit Exception(std::u16string message) : message_(std::move(message)) {}
    // The platform class name of this exception, as shown to users and peers.
    virtual const char* ClassName() const noexcept { return "Exception"; }
    const std::u16string& Message() const noexcept { return message_; }
    void SetMessage(std::u16string message) {
        message_ = std::move(message);
        what_.clear();
    }
    const char* what() const noexcept override;

  private:
    std::u16string message_;
    mutable std::string what_;  // UTF-8 rendering made on first use of what()
};

#define KR_OS_EXCEPTION(Name, Base)                                       \
    class Name : public Base {                                            \
      public:                                                             \
        using Base::Base;                                                 \
        const char* ClassName() const noexcept override { return #Name; } \
    }

KR_OS_EXCEPTION(EConvertError, Exception);  // text or value conversion failed
KR_OS_EXCEPTION(EVariantError, Exception);  // variant operation failed
KR_OS_EXCEPTION(EVariantTypeCastError, EVariantError);
KR_OS_EXCEPTION(EVariantOverflowError, EVariantError);
KR_OS_EXCEPTION(EStreamError, Exception);  // stream read, write or seek failed
KR_OS_EXCEPTION(EReadError, EStreamError);
KR_OS_EXCEPTION(EWriteError, EStreamError);
KR_OS_EXCEPTION(EFOpenError, EStreamError);
KR_OS_EXCEPTION(EFCreateError, EStreamError);
KR_OS_EXCEPTION(EStringListError, Exception);
KR_OS_EXCEPTION(EListError, Exception);
KR_OS_EXCEPTION(EComponentError, Exception);
KR_OS_EXCEPTION(EClassNotFound, Exception);
KR_OS_EXCEPTION(EInvalidPointer, Exception);
KR_OS_EXCEPTION(EOutOfMemory, Exception);
KR_OS_EXCEPTION(EAbort, Exception);

#undef KR_OS_EXCEPTION

// An operating-system call failed. `ErrorCode` is the errno value.
class EOSError : public Exception {
  public:
    EOSError(int error_code, std::u16string message)
        : Exception(std::move(message)), error_code_(error_code) {}
    const char* ClassName() const noexcept override { return "EOSError"; }
    int ErrorCode() const noexcept { return error_code_; }

  private:
    int error_code_;
};

// Text of an errno value ("No such file or directory").
std::u16string SysErrorMessage(int error_code);

// Raises EOSError for `error_code` with "<context>: <system text>" (or just the system text when the
// context is empty).
[[noreturn]] void RaiseOSError(int error_code, const std::u16string& context = {});
// Same with the current errno.
[[noreturn]] void RaiseLastOSError(const std::u16string& context = {});

}  // namespace kr::os
