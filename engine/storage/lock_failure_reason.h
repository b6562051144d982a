#pragma once
// The list of reasons why a lock could not be granted, which lock requests fill for the error they raise.
#include "platform/string_list.h"

namespace kr {

// One text line per reason why a lock could not be granted, and whether the conflicting lock is held by
// the requesting session itself.
class TkrLockFailureReason : public os::StringList {
  public:
    bool SameSession = false;
    // Empties the list and clears SameSession.
    void Clear() {
        os::StringList::Clear();
        SameSession = false;
    }
};

}  // namespace kr
