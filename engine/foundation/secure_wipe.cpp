/*
 * Zeroes raw memory for the container overloads; zero length makes no call.
 */
#include "engine/foundation/secure_wipe.h"

#include <string.h>

namespace kr {

void krSecureWipe(void* aData, size_t aLen) noexcept {
    if (aLen > 0) explicit_bzero(aData, aLen);
}

}  // namespace kr
