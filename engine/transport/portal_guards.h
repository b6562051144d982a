/*
 * Ties a read or write hold of a portal to a C++ scope: the constructor begins it and the
 * destructor ends it, on early return and on exception alike.
 */
#pragma once
// Scoped holds of a reader/writer portal.
#include "engine/foundation/portal.h"

namespace kr {

class TkrPortalReadGuard {
  public:
    explicit TkrPortalReadGuard(TkrInternalReadWritePortal& aPortal) : fPortal(aPortal) {
        fPortal.BeginRead();
    }
    ~TkrPortalReadGuard() { fPortal.EndRead(); }
    // A copy would end the same hold twice, so guards cannot be copied.
    TkrPortalReadGuard(const TkrPortalReadGuard&) = delete;
    TkrPortalReadGuard& operator=(const TkrPortalReadGuard&) = delete;

  private:
    // Not owned; the portal must outlive the guard.
    TkrInternalReadWritePortal& fPortal;
};

class TkrPortalWriteGuard {
  public:
    explicit TkrPortalWriteGuard(TkrInternalReadWritePortal& aPortal) : fPortal(aPortal) {
        fPortal.BeginWrite();
    }
    ~TkrPortalWriteGuard() { fPortal.EndWrite(); }
    TkrPortalWriteGuard(const TkrPortalWriteGuard&) = delete;
    TkrPortalWriteGuard& operator=(const TkrPortalWriteGuard&) = delete;

  private:
    TkrInternalReadWritePortal& fPortal;
};

}  // namespace kr
