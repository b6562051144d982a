/*
 * Turns a caught exception into an error code, a text for the peer and a message for the log.
 * Registered converters get the first chance; otherwise the exception is rethrown and sorted by
 * the handler that catches it. Data supplied by the sender is then appended to the text, in an
 * encoding chosen by the peer's version. The code and text go into the thread's last converted
 * slot, the exception goes to the crash report, and the log entry is written last, if there is a
 * log.
 */
#include "engine/foundation/exception_conversion.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <typeinfo>
#include <vector>

#include "engine/foundation/crash_report.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data_stream.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/interlocked.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/text.h"

namespace kr {

namespace {

// Peers below this version read the older custom-detail forms.
constexpr int32_t kCurrentFormsVersion = 41200;

std::shared_mutex gConvertersLock;
std::vector<TkrExceptionConverter>& Converters() {
    // The vector is created on first use and never deleted, so conversions during process exit can
    // still read it.
    static auto* converters = new std::vector<TkrExceptionConverter>();
    return *converters;
}

bool AskConverters(const std::exception_ptr& aException, uint32_t& aCode, std::u16string& aText) {
    // The lock is held while the converters run. A converter must therefore not add or remove
    // converters, which needs the same lock exclusively; in return, once a removal has finished,
    // no conversion is still inside the removed converter.
    std::shared_lock guard(gConvertersLock);
    for (TkrExceptionConverter converter : Converters())
        if (converter(aException, aCode, aText)) return true;
    return false;
}

std::u16string DemangledName(const std::type_info& aType) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. If it fails,
    // the mangled name is used as it is.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(aType.name(), nullptr, nullptr, &status),
                                                std::free);
    return os::Utf8ToUtf16(status == 0 && name ? name.get() : aType.name());
}

// Code, text and the message for the log, by the kind of exception.
struct Conversion {
    uint32_t code = 0;
    std::u16string text;
    std::u16string message;
};

void ConvertForeign(Conversion& aResult, const std::exception_ptr& aException) {
    std::u16string className;
    std::u16string message;
    krExceptionClassAndMessage(aException, className, message);
    const std::u16string_view aClassName = className;
    const std::u16string_view aMessage = message;
    aResult.code = DBIERR_KR_UNKNOWNEXCP;
    // The log gets the bare message, while the text for the peer also names the class and repeats
    // both parts as custom infos.
    aResult.message.assign(aMessage);
    aResult.text = os::Format(u"Unexpected exception object raised: [%s] %s", {aClassName, aMessage}) +
                   kreCustomInfo(u"Exception.Class", aClassName) +
                   kreCustomInfo(u"Exception.Message", aMessage);
}

// Rethrows the exception so that the handlers can sort it by type. Their order matters: an engine
// exception keeps its own code, and only what no earlier handler takes ends up as foreign.
Conversion Classify(const std::exception_ptr& aException, bool aOldPeer) {
    Conversion result;
    try {
        std::rethrow_exception(aException);
    } catch (IkrException& e) {
        // IkrException offers no message here, so it is read through os::Exception when the object
        // is one as well; otherwise the message stays empty.
        const auto* platform = dynamic_cast<const os::Exception*>(&e);
        if (platform != nullptr) result.message = platform->Message();
        result.code = e.GetErrorCode();
        // A code of 0 would look like no error to the caller, so it becomes 15520 and the message
        // serves as the text.
        if (result.code == 0) {
            result.code = DBIERR_KR_UNKNOWN;
            // An exception with a code but without an extended message skips the next branch and
            // leaves the text empty: 10255 alone gives just 10255.
            result.text = result.message;
        } else if (e.GetExtendedMsg()) {
            result.text = e.GetErrorString();
            const TkrCustomInfos& infos = e.GetCustomInfos();
            for (int i = 0; i < infos.Count(); ++i) {
                // Older peers expect a U+00FE character just inside both ends of each block.
                result.text.append(aOldPeer ? u"<[--!\u00FE" : u"<[--!");
                result.text.append(infos.Names(i)).append(u"=").append(infos.ValueFromIndex(i));
                result.text.append(aOldPeer ? u"\u00FE!--]>" : u"!--]>");
            }
        }
    } catch (const os::EOSError& e) {
        const std::u16string className = os::AsciiToUtf16(e.ClassName());
        result.code = DBIERR_OSUNKNOWN;
        result.message = e.Message();
        result.text = e.Message() + kreCustomInfo(u"OSError", os::IntToStr(e.ErrorCode())) +
                      kreCustomInfo(u"Exception.Class", className) +
                      kreCustomInfo(u"Exception.Message", e.Message());
    } catch (const os::EOutOfMemory& e) {
        // The text stays empty for lack of memory; the code tells the peer enough, and the message
        // still reaches the log.
        result.code = DBIERR_NOMEMORY;
        result.message = e.Message();
    } catch (const std::bad_alloc& e) {
        result.code = DBIERR_NOMEMORY;
        result.message = os::Utf8ToUtf16(e.what());
    } catch (...) {
        ConvertForeign(result, aException);
    }
    return result;
}

}  // namespace

void krExceptionClassAndMessage(const std::exception_ptr& aException, std::u16string& aClassName,
                                std::u16string& aMessage) {
    try {
        std::rethrow_exception(aException);
    } catch (const os::Exception& e) {
        // Platform exceptions name themselves, such as EConvertError; other standard ones are
        // named by their dynamic C++ type, such as std::runtime_error.
        aClassName = os::AsciiToUtf16(e.ClassName());
        aMessage = e.Message();
    } catch (const std::exception& e) {
        aClassName = DemangledName(typeid(e));
        aMessage = os::Utf8ToUtf16(e.what());
    } catch (...) {
        // A thrown value of another type, an int for example, offers neither name nor message. The
        // output is still set, so nothing from the caller's earlier use remains.
        aClassName = u"(unknown exception object)";
        aMessage.clear();
    }
}

void krAddExceptionConverter(TkrExceptionConverter aConverter) {
    if (aConverter == nullptr) return;
    std::unique_lock guard(gConvertersLock);
    // Duplicates are not filtered: a converter added twice is asked twice, and one removal takes
    // out both entries.
    Converters().push_back(aConverter);
}

void krRemoveExceptionConverter(TkrExceptionConverter aConverter) {
    std::unique_lock guard(gConvertersLock);
    std::erase(Converters(), aConverter);
}

TkrLogPriority krConvertedExceptionPriority(uint32_t aErrorCode) noexcept {
    // The category comes from the low 16 bits of the code, while the comparisons with single codes
    // below use the full value.
    const uint8_t category = ErrCat(static_cast<uint16_t>(aErrorCode));
    if (category == ERRCAT_OS) return lpFatal;
    if (category == ERRCAT_DATACORRUPT || category == ERRCAT_VERSION) return lpError;
    if (aErrorCode == DBIERR_KR_UNKNOWN || aErrorCode == DBIERR_KR_UNKNOWNEXCP ||
        aErrorCode == DBIERR_KR_UNKNOWNMSG)
        return lpError;
    if (category == ERRCAT_LOCKCONFLICT) return lpInfo;
    if (aErrorCode == DBIERR_KR_GENERALTIMEOUT || aErrorCode == DBIERR_KR_SQLSIGNAL) return lpInfo;
    return lpWarn;
}

namespace {

// Every converted exception goes to the crash report, which also decides whether it is fatal (a write
// failure, 9218, suspends the server). Nothing of the report's own failures reaches the boundary.
void ReportToCrashLog(const std::exception_ptr& aException) noexcept {
    if (!aException) return;
    try {
        std::rethrow_exception(aException);
    } catch (const std::exception& e) {
        // The inner try is needed because the catch-all below does not cover exceptions thrown
        // from a sibling handler; one that escaped this noexcept function would end the process.
        try {
            krReportException(e);
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace

uint32_t ConvertException(const std::exception_ptr& aException, TkrBaseLog* aLog, IkrExceptionData* aSender,
                          int32_t aMinVersion) {
    const int32_t version = aMinVersion != 0 ? aMinVersion : krGetCurrentThreadKrMinVersion();
    // 41199 still selects the older forms, 41200 the current ones.
    const bool oldPeer = version < kCurrentFormsVersion;

    Conversion conversion;
    if (AskConverters(aException, conversion.code, conversion.text)) {
        std::u16string className;  // the log shows the exception's own message
        krExceptionClassAndMessage(aException, className, conversion.message);
    } else {
        // Replaces the whole struct, so nothing remains of a code or text that a declining
        // converter may have written.
        conversion = Classify(aException, oldPeer);
    }

    std::u16string details;
    if (aSender != nullptr) {
        // Encode below needs a codec, which is installed here the first time a sender brings data.
        if (!krHasExceptionDataCodec()) krInstallExceptionDataCodec();
        Ref<IkrExceptionDataContainer> data = krCreateExceptionDataContainer(u"ExceptionData", aSender, {});
        aSender->GetExceptionData(*data, false);
        if (data->GetValueCount() > 0) {
            // With no text of its own the reply starts with this marker, which lets the receiver
            // show the standard message of the code instead of the bare data block.
            if (conversion.text.empty()) conversion.text = oldPeer ? u"<[!\u00FEOrg\u00FE!>" : u"<[!Org!]>";
            conversion.text += kreCustomInfo(u"$ExceptionData$", data->Encode(version));
            details = data->ToString();
        }
    }

    EkrBaseException::SetLastConvertedException(conversion.code, conversion.text);
    ReportToCrashLog(aException);

    if (aLog != nullptr) {
        std::u16string logText = conversion.message;
        // The log gets the sender's data in readable form; the encoded form goes only into the
        // text for the peer.
        if (!details.empty()) logText.append(u"\r\n").append(details);
        aLog->WriteString(os::Format(u"Exception Cvt: %s", {logText}), conversion.code,
                          krConvertedExceptionPriority(conversion.code), csDefault, 0, BIAS_UNSPECIFIED);
    }
    return conversion.code;
}

}  // namespace kr
