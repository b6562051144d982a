#pragma once
// The referential-integrity engine that the storage engine registry builds for a server cursor whose
// table has a "RefIntegrity" descriptor: the class registered as "TkrRefIntegrityEngine". The engines
// themselves (TkrRefIntegrityHandler and its tree) belong to the data dictionary, which table storage
// builds on and which cannot see this registry; this class carries them into it.
//
// Notify takes the server's arguments as variants, record buffers as their addresses (unsigned 64-bit):
// insert [lock type, new record, reference number]; modify [new record, old record, release-lock flag,
// reference number]; delete [record, reference number]. Actions no reference wants cost one bit test;
// the others run with the thread's deadline held, so that the target cursors' requests run under the
// deadline of the outer one.
#include <cstdint>
#include <memory>
#include <span>

#include "engine/dictionary/ref_integrity_engines.h"
#include "engine/storage/storage_engine_registry.h"

namespace kr {

class TkrRefIntegrityEngine : public TkrBaseRefIntegrityEngine {
    KR_OS_CLASS(TkrRefIntegrityEngine, TkrBaseRefIntegrityEngine)

  public:
    // aDescriptor must be a TkrRefIntegrityDescriptor (EConvertError otherwise) and aCursor given (9986
    // otherwise); builds the handler for the cursor.
    void Initialize(TkrDictionaryItem* aDescriptor, TkrCursor* aCursor) override;
    uint32_t Notify(TkrEngineAction aAction, bool aBefore, std::span<const os::Variant> aArgs) override;

    TkrRefIntegrityHandler* Handler() const noexcept { return rieHandler.get(); }

  private:
    std::unique_ptr<TkrRefIntegrityHandler> rieHandler;
};

// Registers TkrRefIntegrityEngine (krRegisterStorageSubEngines calls it once).
void krRegisterRefIntegrityEngines();

}  // namespace kr
