#pragma once
// The exception classes of the storage and server layers that the rest of the storage code derives its
// own from. Files that only raise storage errors include this header alone.
#include "engine/foundation/exceptions.h"

namespace kr {

// Storage and server-layer errors, deadline and cancellation among them.
KR_DECLARE_EXCEPTION(EkrServerException, EkrBaseException);
// Errors that carry an operating-system error.
KR_DECLARE_EXCEPTION(EkrServerOSException, EkrServerException);
// A failed delete or rename of a file.
KR_DECLARE_EXCEPTION(EkrFileManagementException, EkrServerOSException);

}  // namespace kr
