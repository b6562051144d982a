#pragma once
// ConvertException: the one routine that turns any caught exception into an error code at a boundary
// (command handler, transports, server engine, state changes). It answers the code the boundary
// reports, leaves a text with the exception's details in the thread's last converted slot (so that the
// reply, or the next engine exception of that code on the thread, carries it) and can write the
// exception to a log with a priority that follows the code.
//
// Codes: an engine exception keeps its code (15520 when it has none); an operating-system error gives
// 11047, running out of memory 9473 and anything else 15521.
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

#include "engine/foundation/exception_data.h"
#include "engine/foundation/loggable_component.h"

namespace kr {

// A converter answers true, with the code and text, for an exception it handles. Converters are asked
// first, in the order they were added. None is registered by the engine.
using TkrExceptionConverter = bool (*)(const std::exception_ptr& aException, uint32_t& aCode,
                                       std::u16string& aText);
void krAddExceptionConverter(TkrExceptionConverter aConverter);
void krRemoveExceptionConverter(TkrExceptionConverter aConverter);

// aMinVersion is the peer's minimum protocol version (0: the calling thread's); below 41200 the texts
// take the older forms.
uint32_t ConvertException(const std::exception_ptr& aException, TkrBaseLog* aLog = nullptr,
                          IkrExceptionData* aSender = nullptr, int32_t aMinVersion = 0);

// The same for a sender of any class: its exception data is used when it implements IkrExceptionData.
template <class T>
requires(!std::is_convertible_v<T*, IkrExceptionData*> && std::is_polymorphic_v<T>) uint32_t
    ConvertException(const std::exception_ptr& aException, TkrBaseLog* aLog, T* aSender,
                     int32_t aMinVersion = 0) {
    return ConvertException(aException, aLog, dynamic_cast<IkrExceptionData*>(aSender), aMinVersion);
}

// For use inside a catch block.
inline uint32_t ConvertCurrentException(TkrBaseLog* aLog = nullptr, IkrExceptionData* aSender = nullptr,
                                        int32_t aMinVersion = 0) {
    return ConvertException(std::current_exception(), aLog, aSender, aMinVersion);
}

// The class name and message of any exception (a foreign class is named by its C++ type).
void krExceptionClassAndMessage(const std::exception_ptr& aException, std::u16string& aClassName,
                                std::u16string& aMessage);

// The log priority of a converted code: operating-system errors lpFatal; data corruption, versions and
// 15520 to 15522 lpError; lock conflicts, time-outs (15461) and SQL signals (15507) lpInfo; else lpWarn.
TkrLogPriority krConvertedExceptionPriority(uint32_t aErrorCode) noexcept;

}  // namespace kr
