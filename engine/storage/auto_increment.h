#pragma once
// The auto-increment engine "kr1xDefault": the last value handed out lives in a 4-byte header section of
// the table file (named by the auto-increment descriptor), so that taking a value is a change of the
// header in the caller's storage transaction and a rollback gives it back. A new table stores the
// creation marker (first value - step, modulo 2^32), so that the first value handed out is the first
// value. A value beyond 32 bits raises 9731 "Maximum AutoInc value has been reached" and stores
// nothing; the creation marker is the one exception (the first value after a wrapped marker).
#include <cstdint>
#include <span>

#include "engine/storage/storage_engine_registry.h"

namespace kr {

class TkrSimpleAutoIncEngine : public TkrBaseAutoIncEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // First value and step from a TkrAdvAutoIncDescriptor (else 1 and 1); with a transaction (a new
    // table) the section is created and holds the creation marker, without one it is looked up.
    TkrSimpleAutoIncEngine(TkrBaseAutoIncDescriptor* aDescriptor, std::span<TkrBlockAccess* const> aFiles,
                           TkrBaseTransaction* aTransaction);

    uint32_t NextAutoIncValue(TkrBaseTransaction* aTransaction) override;
    uint32_t ReadAutoIncValue(TkrBaseTransaction* aTransaction) override;
    void SetAutoIncValue(TkrBaseTransaction* aTransaction, uint32_t aValue) override;

    uint16_t aieHeaderSection = 0;
    uint32_t aieInitialValue = 1;
    uint32_t aieStep = 1;
};

}  // namespace kr
