// qdata64: the data server program. The server shell is not assembled yet; until then the program
// reports its version and exits.
#include <cstdio>

#include "engine/foundation/engine_version.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::printf("qdata64 - KorvidDB data server, engine version %d.%04d\n",
                static_cast<int>(kr::krVersionMajor), static_cast<int>(kr::krVersionMinor));
    std::printf("The server shell is not built yet; nothing is served.\n");
    return 0;
}
