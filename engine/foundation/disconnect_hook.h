#pragma once
// The process-wide hook that disconnects outside holders (remote clients) of an object's interfaces.
// The remoting layer installs its routine while it runs and removes it when it ends; engine objects hand
// themselves to krDisconnectObject just before they go. Without a routine the call answers E_NOTIMPL and
// does nothing else.
#include "engine/foundation/objects.h"
#include "platform/com_result.h"

namespace kr {

using TkrDisconnectObjectRoutine = os::HRESULT (*)(IInterface* aObject);

// Installs aRoutine (nullptr removes it).
void krSetDisconnectObjectHook(TkrDisconnectObjectRoutine aRoutine) noexcept;
// The routine's answer for aObject, or E_NOTIMPL while none is installed.
os::HRESULT krDisconnectObject(IInterface* aObject);

}  // namespace kr
