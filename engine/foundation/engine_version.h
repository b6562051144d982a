#pragma once
// The engine's version, defined once here. Every other form of it derives from this number: the
// protocol version threads report, the client version copies and stored dictionaries are written for,
// the highest table-file stamp the engine opens, the text programs show, and the package version of the
// build (CMakeLists.txt reads it from this file).
#include <cstdint>

namespace kr {

// The engine's own version: major * 10000 + minor * 100 + release (4.50.15), shown as "4.5015".
inline constexpr int32_t krVersionNumber = 45015;
// The major part of the shown form ("4" of "4.5015").
inline constexpr int32_t krVersionMajor = krVersionNumber / 10000;
// The four digits after the point of the shown form ("5015" of "4.5015").
inline constexpr int32_t krVersionMinor = krVersionNumber % 10000;

}  // namespace kr
