// qdata64: the data server program. The server shell is not assembled yet; until then the program puts
// its process-wide services in place (the heap extension its setting names, the crash-report hook and
// the system log), reports its version and exits.
#include <cstdio>
#include <exception>
#include <memory>

#include "engine/foundation/component.h"
#include "engine/foundation/crash_report.h"
#include "engine/foundation/engine_version.h"
#include "engine/foundation/heap_standard.h"
#include "engine/foundation/system_event_log.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    try {
        kr::krLoadHeapExtensionFromSetting();
        // Fatal signals and the failures the engine's boundaries convert are reported from here on.
        kr::TkrExceptionHook hook;
        auto systemLog = kr::krNewComponent<kr::TkrWinEventLog>();
        systemLog->blSetEnabled(true);
        std::printf("qdata64 - KorvidDB data server, engine version %d.%04d\n",
                    static_cast<int>(kr::krVersionMajor), static_cast<int>(kr::krVersionMinor));
        std::printf("The server shell is not built yet; nothing is served.\n");
        systemLog->blSetEnabled(false);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qdata64: %s\n", e.what());
        return 1;
    }
}
