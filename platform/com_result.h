#pragma once
// Result codes of COM-style interfaces. A result is a signed 32-bit value: 0 and other non-negative values
// report success, negative values report failure. The numeric values are those the peers of this system
// (clients, plug-ins and remote servers) exchange on the wire, so they must never change.
#include <cstdint>

namespace kr::os {

using HRESULT = int32_t;

namespace detail {
constexpr HRESULT MakeResult(uint32_t bits) noexcept { return static_cast<HRESULT>(bits); }
}  // namespace detail

// Success.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;

// General failures.
inline constexpr HRESULT E_NOTIMPL = detail::MakeResult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = detail::MakeResult(0x80004002u);
inline constexpr HRESULT E_POINTER = detail::MakeResult(0x80004003u);
inline constexpr HRESULT E_ABORT = detail::MakeResult(0x80004004u);
inline constexpr HRESULT E_FAIL = detail::MakeResult(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = detail::MakeResult(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = detail::MakeResult(0x80070005u);
inline constexpr HRESULT E_HANDLE = detail::MakeResult(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = detail::MakeResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = detail::MakeResult(0x80070057u);

// Class objects and their registration.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = detail::MakeResult(0x80040110u);
inline constexpr HRESULT CO_E_OBJNOTREG = detail::MakeResult(0x800401FBu);
inline constexpr HRESULT CO_E_OBJISREG = detail::MakeResult(0x800401FCu);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = detail::MakeResult(0x800401FDu);

// Remote calls.
inline constexpr HRESULT RPC_E_INVALID_DATAPACKET = detail::MakeResult(0x80010009u);
inline constexpr HRESULT RPC_E_CLIENT_CANTUNMARSHAL_DATA = detail::MakeResult(0x8001000Cu);
inline constexpr HRESULT RPC_E_INVALID_PARAMETER = detail::MakeResult(0x80010010u);
inline constexpr HRESULT RPC_E_INVALIDMETHOD = detail::MakeResult(0x80010107u);
inline constexpr HRESULT RPC_E_DISCONNECTED = detail::MakeResult(0x80010108u);
inline constexpr HRESULT RPC_E_VERSION_MISMATCH = detail::MakeResult(0x80010110u);
inline constexpr HRESULT RPC_E_INVALID_HEADER = detail::MakeResult(0x80010111u);
inline constexpr HRESULT RPC_E_INVALID_OBJREF = detail::MakeResult(0x8001011Du);

// Late-bound calls and variant arrays.
inline constexpr HRESULT DISP_E_EXCEPTION = detail::MakeResult(0x80020009u);
inline constexpr HRESULT DISP_E_BADINDEX = detail::MakeResult(0x8002000Bu);

constexpr bool SUCCEEDED(HRESULT result) noexcept { return result >= 0; }
constexpr bool FAILED(HRESULT result) noexcept { return result < 0; }

}  // namespace kr::os
