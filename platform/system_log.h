#pragma once
// The system log (syslog(3)) as the stand-in for the original platform's event log: entries go out
// under a source name (the ident) with the daemon facility and the process id. Tests put a capture in
// place of the system's log through the same interface.
#include <string>
#include <string_view>

namespace kr::os {

// syslog levels used by the engine.
inline constexpr int kSyslogError = 3;        // LOG_ERR
inline constexpr int kSyslogWarning = 4;      // LOG_WARNING
inline constexpr int kSyslogInformation = 6;  // LOG_INFO

class SystemLogSink {
  public:
    virtual ~SystemLogSink() = default;
    // One entry: aIdent is the source name, aLevel a syslog level, aMessage UTF-8 without NUL characters.
    virtual void Write(std::string_view aIdent, int aLevel, std::string_view aMessage) = 0;
};

// The sink in use: syslog(3) unless a capture was put in place.
SystemLogSink& SystemLog();
// Puts a capture in place (nullptr: back to syslog(3)); answers the one before (nullptr for syslog).
SystemLogSink* SetSystemLogSink(SystemLogSink* aSink);

}  // namespace kr::os
