#pragma once
// Command-line switches and "NAME:value" parameters of the running program.
//
// The parameters are those after the program name. They are read from the process's own command line
// on first use; a program (or a test) may set them explicitly with krSetCommandLineParams. Each query
// also has a form over a given parameter list.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// The switch characters of the engine's programs.
inline constexpr std::u16string_view krDefaultSwitchChars = u"-/";

// Replaces the parameters seen by the queries below (parameters 1 to n, without the program name).
void krSetCommandLineParams(std::vector<std::u16string> aParams);
// The current parameters (a copy: other threads may replace them).
std::vector<std::u16string> krCommandLineParams();

// True when a parameter is a switch character followed by exactly `aName`, ignoring case.
bool krFindCmdLineSwitch(std::u16string_view aName);
bool krFindCmdLineSwitch(std::span<const std::u16string> aParams, std::u16string_view aName);

// Finds the first parameter that starts with a switch character (any first character when
// `aSwitchChars` is empty) followed by `aName`. When a ":" follows the name, `aValue` receives
// everything after it and the result is true (ignoring case, at least one character must follow the
// colon); otherwise the search ends with false. So "/CONFIG:/data" gives "/data" for CONFIG, and a
// parameter "/CONFIGX" before it ends the search. `aValue` is empty whenever the result is false.
bool krFindCmdLineParam(std::u16string_view aName, std::u16string_view aSwitchChars, bool aIgnoreCase,
                        std::u16string& aValue);
// With the switch characters "-" and "/", ignoring case.
bool krFindCmdLineParam(std::u16string_view aName, std::u16string& aValue);
bool krFindCmdLineParam(std::span<const std::u16string> aParams, std::u16string_view aName,
                        std::u16string_view aSwitchChars, bool aIgnoreCase, std::u16string& aValue);

}  // namespace kr
