#include "platform/system_log.h"

#include <syslog.h>

#include <atomic>
#include <mutex>

namespace kr::os {

namespace {

static_assert(kSyslogError == LOG_ERR && kSyslogWarning == LOG_WARNING && kSyslogInformation == LOG_INFO);

// syslog(3) keeps one ident for the process and holds on to its text: every entry opens the log under
// its own source name, under one lock, with the name kept here.
class Syslog final : public SystemLogSink {
  public:
    void Write(std::string_view aIdent, int aLevel, std::string_view aMessage) override {
        std::lock_guard guard(fLock);
        if (aIdent != fIdent || !fOpen) {
            fIdent.assign(aIdent);
            openlog(fIdent.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
            fOpen = true;
        }
        syslog(aLevel, "%.*s", static_cast<int>(aMessage.size()), aMessage.data());
    }

  private:
    std::mutex fLock;
    std::string fIdent;
    bool fOpen = false;
};

std::atomic<SystemLogSink*> gCapture{nullptr};

}  // namespace

SystemLogSink& SystemLog() {
    if (SystemLogSink* capture = gCapture.load(std::memory_order_acquire)) return *capture;
    static Syslog syslog;
    return syslog;
}

SystemLogSink* SetSystemLogSink(SystemLogSink* aSink) {
    return gCapture.exchange(aSink, std::memory_order_acq_rel);
}

}  // namespace kr::os
