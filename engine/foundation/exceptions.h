#pragma once
// Engine exceptions. EkrBaseException carries an error code of the engine's table (errors.h), a message
// built from that code and an optional text of the raiser's own, named custom details, the
// operating-system error behind it and an exception-data tree (exception_data.h).
//
// Message: "KorvidDB: <processed text> [$<code in hexadecimal>/<code in decimal>]", or
// "KorvidDB: <text> [no error code]" for the forms without a code.
//
// The message text doubles as a transport form: custom details travel inside it as blocks
// "<[--!name=value!--]>" that the constructors take out again, and "<[!Org!]>" in a text stands for the
// code's own message.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/intrusive_ptr.h"
#include "platform/exceptions.h"

namespace kr {

namespace os {
class FormatArg;
}

class IkrExceptionDataContainer;

// Named custom details of an exception, in the order they were set. Names compare without regard to
// case; setting a name again replaces its value.
class TkrCustomInfos {
  public:
    int Count() const noexcept { return static_cast<int>(fItems.size()); }
    bool IsEmpty() const noexcept { return fItems.empty(); }
    const std::u16string& Names(int aIndex) const { return fItems.at(aIndex).first; }
    const std::u16string& ValueFromIndex(int aIndex) const { return fItems.at(aIndex).second; }
    int IndexOfName(std::u16string_view aName) const noexcept;
    // The value of aName; empty when there is none.
    std::u16string_view Values(std::u16string_view aName) const noexcept;
    void SetValue(std::u16string_view aName, std::u16string_view aValue);
    void Delete(int aIndex) { fItems.erase(fItems.begin() + aIndex); }
    void Clear() noexcept { fItems.clear(); }
    // "name=value" lines, each followed by CR LF.
    std::u16string Text() const;

  private:
    friend class EkrBaseException;  // takes the details out of a text in bulk
    std::vector<std::pair<std::u16string, std::u16string>> fItems;
};

class IkrBaseException {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{A62E7C83-AD20-4BF1-BB24-0E4B9ABF4105}");
    virtual uint32_t GetErrorCode() const noexcept = 0;

  protected:
    ~IkrBaseException() = default;
};

class IkrException : public IkrBaseException {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{F6E104CC-017F-458F-8398-4721FAE6D45F}");
    virtual const std::u16string& GetErrorString() const noexcept = 0;
    virtual std::u16string GetProcessedErrorString() const = 0;
    virtual bool GetExtendedMsg() const noexcept = 0;
    virtual uint32_t GetOSError() const noexcept = 0;
    virtual TkrCustomInfos& GetCustomInfos() noexcept = 0;
    virtual Ref<IkrExceptionDataContainer> GetExceptionData() = 0;

  protected:
    ~IkrException() = default;
};

class EkrBaseException : public os::Exception, public IkrException {
  public:
    using FormatArgs = std::initializer_list<os::FormatArg>;

    // The code alone. When the thread's last converted code (krSetMessage) is this code and its text
    // is not empty, that text becomes the raiser's text.
    explicit EkrBaseException(uint32_t aErrorCode);
    EkrBaseException(uint32_t aErrorCode, std::u16string_view aAltMsg);
    EkrBaseException(uint32_t aErrorCode, std::u16string_view aAltMsg, FormatArgs aArgs);
    // Without a code ("[no error code]").
    explicit EkrBaseException(std::u16string_view aMsg);
    EkrBaseException(std::u16string_view aMsg, FormatArgs aArgs);

    EkrBaseException(const EkrBaseException&);
    EkrBaseException(EkrBaseException&&) noexcept;
    EkrBaseException& operator=(const EkrBaseException&);
    EkrBaseException& operator=(EkrBaseException&&) noexcept;
    ~EkrBaseException() override;

    const char* ClassName() const noexcept override { return "EkrBaseException"; }

    uint32_t GetErrorCode() const noexcept override { return beErrorCode; }
    const std::u16string& GetErrorString() const noexcept override { return beErrorString; }
    // The raiser's text with the code's message put in for the marker (or as the whole text when the
    // text is empty); see the implementation for the exact rules.
    std::u16string GetProcessedErrorString() const override;
    bool GetExtendedMsg() const noexcept override { return beExtendedMsg; }
    uint32_t GetOSError() const noexcept override { return beOSError; }
    TkrCustomInfos& GetCustomInfos() noexcept override { return beCustomInfos; }
    const TkrCustomInfos& CustomInfos() const noexcept { return beCustomInfos; }
    // Created on first use: a root container named "ExceptionData".
    Ref<IkrExceptionDataContainer> GetExceptionData() override;
    // The tree when one was created or received; nullptr otherwise (creates nothing).
    IkrExceptionDataContainer* ExceptionDataIfAny() const noexcept { return beExceptionData.get(); }
    void SetExceptionData(const Ref<IkrExceptionDataContainer>& aData);

    // Marks the exception as caused by operating-system error aOSError while doing aAction: sets the
    // OS error and the custom details "OSError" and "Action" (krCreateOSError uses it).
    void SetOSErrorInfo(uint32_t aOSError, std::u16string_view aAction);

    // The thread's last converted slot. krSetMessage stores code and text and answers the code; the
    // next exception constructed on the thread consumes the text (the code stays).
    static uint32_t krSetMessage(uint32_t aErrorCode, std::u16string_view aAltMsg);
    static uint32_t krSetMessage(uint32_t aErrorCode, std::u16string_view aAltMsg, FormatArgs aArgs);
    static void SetLastConvertedException(uint32_t aErrorCode, std::u16string_view aCustomMessage);
    static void GetLastConvertedException(uint32_t& aErrorCode, std::u16string& aCustomMessage);

    // Takes the custom-detail blocks out of aText (older "<[--!þ...þ!--]>" blocks first) into aInfos.
    // A block without "=" or with an empty name or value adds nothing.
    static void ExtractCustomInfos(std::u16string& aText, TkrCustomInfos& aInfos);

  protected:
    // For derived classes that compose their own message (component exceptions): nothing is set; call
    // beInit and then beComposeMessage from the derived constructor, where beMsgForErrorCode already
    // answers for the derived class.
    struct DeferMessage {};
    explicit EkrBaseException(DeferMessage);

    // The text of a code; the base class answers the error table's message.
    virtual std::u16string beMsgForErrorCode(uint32_t aErrorCode) const;

    // Sets the code and the raiser's text (none: aText nullptr, and the code-only rule applies when
    // aHasCode), extracts the custom details and clears the thread's last converted text.
    void beInit(bool aHasCode, uint32_t aErrorCode, const std::u16string* aText);
    // Sets the message: "KorvidDB: " + aInsert + the adjusted processed text + the code part.
    void beComposeMessage(std::u16string_view aInsert = {});

  private:
    uint32_t beErrorCode = 0;
    bool beHasCode = false;
    bool beExtendedMsg = false;
    uint32_t beOSError = 0;
    std::u16string beErrorString;
    TkrCustomInfos beCustomInfos;
    Ref<IkrExceptionDataContainer> beExceptionData;
};

// Exception classes that add nothing but their name.
#define KR_DECLARE_EXCEPTION(Name, Base)                                  \
    class Name : public Base {                                            \
      public:                                                             \
        using Base::Base;                                                 \
        const char* ClassName() const noexcept override { return #Name; } \
    }

// Raises EkrBaseException(aErrorCode) when the code is not 0.
[[noreturn]] void krRaiseError(uint32_t aErrorCode);
inline void krCheck(uint32_t aErrorCode) {
    if (aErrorCode != 0) krRaiseError(aErrorCode);
}

// The custom-detail block for one name and value, in the form the thread's peer reads (older form
// below protocol version 41200).
std::u16string kreCustomInfo(std::u16string_view aName, std::u16string_view aValue);
// The marker that stands for the code's own message inside a text.
std::u16string_view krcOrgMessageMarker();

// --- Operating-system errors ------------------------------------------------------------------------

// aFormat formatted with the platform's Format.
std::u16string krFormatText(std::u16string_view aFormat, std::initializer_list<os::FormatArg> aArgs);

// The text of an OS error: "Operating system error in <context>: <system text> ($<hex>/<dec>)" and the
// forms without context or without error number.
std::u16string krOSErrorText(int aOSError, std::u16string_view aContext);

// Creates (does not raise) an exception of class E for the thread's last OS error (errno), with the
// code aErrorCode (11047 when 0), the OS error and the custom details "OSError" and "Action". Custom
// details in the context are taken out of it into the exception.
template <class E = EkrBaseException>
E krCreateOSError(uint32_t aErrorCode, std::u16string_view aContext) {
    const int osError = errno;
    std::u16string context(aContext);
    TkrCustomInfos contextInfos;
    EkrBaseException::ExtractCustomInfos(context, contextInfos);
    E exception(aErrorCode != 0 ? aErrorCode : uint32_t{11047}, krOSErrorText(osError, context));
    // "OSError" and "Action" come first, the context's own details after them.
    exception.SetOSErrorInfo(static_cast<uint32_t>(osError), context);
    for (int i = 0; i < contextInfos.Count(); ++i)
        exception.GetCustomInfos().SetValue(contextInfos.Names(i), contextInfos.ValueFromIndex(i));
    return exception;
}
template <class E = EkrBaseException>
E krCreateOSError(uint32_t aErrorCode, std::u16string_view aContextFormat,
                  std::initializer_list<os::FormatArg> aArgs) {
    const int osError = errno;  // formatting must not lose it
    std::u16string context = krFormatText(aContextFormat, aArgs);
    errno = osError;
    return krCreateOSError<E>(aErrorCode, context);
}

// Not silent: raises krCreateOSError(aErrorCode, aContext). Silent: raises the platform's silent abort
// when the thread's last OS error is not 0, else returns.
void krRaiseLastOSError(bool aSilent, std::u16string_view aContext, uint32_t aErrorCode);
[[noreturn]] void krRaiseLastOSError(std::u16string_view aContext, uint32_t aErrorCode);
// A literal context must not be taken for the silent flag (a pointer converts to bool).
[[noreturn]] inline void krRaiseLastOSError(const char16_t* aContext, uint32_t aErrorCode) {
    krRaiseLastOSError(std::u16string_view(aContext), aErrorCode);
}
[[noreturn]] void krRaiseLastOSError();                      // context "[unknown]", code 0
void krRaiseLastOSError(bool aSilent, uint32_t aErrorCode);  // context "[unknown]"
// Raises as krRaiseLastOSError(aContext, 0) when aResult is false; answers aResult.
bool krCheckOSResult(bool aResult, std::u16string_view aContext);

// --- Process and thread state shared with the crash reports -----------------------------------------

// What crash reports show of the session a thread works for; session code fills it and installs it for
// the thread while it works (empty texts and a 0 id are not shown).
struct TkrExceptionHookInfo {
    std::u16string ehiUserName;
    std::u16string ehiConnectedFrom;
    // The text of the statement at work: a view of the statement's own text, set and cleared by the
    // statement around each of its operations (and cleared before that text is freed).
    std::u16string_view ehiQuery;
    uint32_t ehiSessionID = 0;
    std::u16string ehiClient;
};

// A crash-report hook is installed.
extern std::atomic<bool> krHasExceptionHook;
// Once set, operations that check it refuse with error 15443.
extern std::atomic<bool> krFatalException;
std::u16string krExceptionHookModeName();
void krSetExceptionHookModeName(std::u16string_view aName);
// Stores aInfo as the thread's hook information when krHasExceptionHook is set, else stores none.
void krSetExceptionHookInfo(TkrExceptionHookInfo* aInfo);
TkrExceptionHookInfo* krCurrentHookInfo();

}  // namespace kr
