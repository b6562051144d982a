/*
 * Decodes the variant arguments of a record notification into a TkrRecordNotification and passes
 * it to the dictionary's reference handler. Initialize has to run first, since Notify answers 0
 * while there is no handler. Notify asks the handler whether it wants the action before it looks
 * at the arguments, so a malformed list is noticed only for a wanted action. Refusals by the
 * handler come back as its return code, malformed arguments as exceptions.
 */
#include "engine/storage/ref_integrity_engine.h"

#include "engine/dictionary/engine_cursor.h"
#include "engine/foundation/errors.h"
#include "engine/storage/deadline.h"

namespace kr {

namespace {

// A record buffer passed by its address; a missing one is a malformed request.
const uint8_t* RecordArgument(std::span<const os::Variant> aArgs, size_t aIndex) {
    // A list that is too short and an address of 0 both end as nullptr, so one test refuses both.
    // The record is not copied: the caller's buffer must stay in place until Notify returns.
    const auto* record =
        aIndex < aArgs.size()
            ? reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(aArgs[aIndex].AsUInt64()))
            : nullptr;
    if (record == nullptr) throw EkrBaseRefIntegrityEngineException(DBIERR_INVALIDPARAM);
    return record;
}

// Trailing arguments may be left off; a missing reference number counts as 0.
int64_t OptionalInt64(std::span<const os::Variant> aArgs, size_t aIndex) {
    return aIndex < aArgs.size() ? aArgs[aIndex].AsInt64() : 0;
}

// The destructor gives the hold back even when the handler throws. Copying is deleted because a
// copy would release the same hold twice.
struct TkrDeadlineHold {
    TkrDeadlineHold() { krHoldThreadDeadline(); }
    ~TkrDeadlineHold() { krReleaseDeadlineHold(); }
    TkrDeadlineHold(const TkrDeadlineHold&) = delete;
    TkrDeadlineHold& operator=(const TkrDeadlineHold&) = delete;
};

}  // namespace

void TkrRefIntegrityEngine::Initialize(TkrDictionaryItem* aDescriptor, TkrCursor* aCursor) {
    // This check is what makes the static_cast below valid.
    if (aDescriptor == nullptr || !aDescriptor->IsOfClass(TkrRefIntegrityDescriptor::ClassInfo))
        throw os::EConvertError(u"Invalid class typecast");
    if (aCursor == nullptr) throw EkrBaseRefIntegrityEngineException(DBIERR_INVALIDPARAM);
    rieHandler = std::make_unique<TkrRefIntegrityHandler>(
        static_cast<const TkrRefIntegrityDescriptor&>(*aDescriptor), *aCursor);
}

uint32_t TkrRefIntegrityEngine::Notify(TkrEngineAction aAction, bool aBefore,
                                       std::span<const os::Variant> aArgs) {
    const int action = static_cast<int>(aAction);
    if (!rieHandler || !rieHandler->Wants(action, aBefore)) return 0;
    TkrRecordNotification args;
    switch (action) {
        case krRecordInsertAction:
            args.LockType = aArgs.empty() ? krltNoLock : static_cast<TkrLockType>(aArgs[0].AsInt64());
            args.NewRecord = RecordArgument(aArgs, 1);
            args.RefNr = OptionalInt64(aArgs, 2);
            break;
        case krRecordModifyAction:
            args.NewRecord = RecordArgument(aArgs, 0);
            args.OldRecord = RecordArgument(aArgs, 1);
            args.ReleaseLock = aArgs.size() > 2 && aArgs[2].AsBoolean();
            args.RefNr = OptionalInt64(aArgs, 3);
            break;
        case krRecordDeleteAction:
            // The record being deleted travels as the old one; NewRecord keeps its default.
            args.OldRecord = RecordArgument(aArgs, 0);
            args.RefNr = OptionalInt64(aArgs, 1);
            break;
        default:
            break;  // the handler answers that it does not support the action
    }
    // Taken after decoding, so a bad argument throws before any hold exists, and kept until the
    // handler has returned.
    const TkrDeadlineHold hold;
    return rieHandler->Notify(action, aBefore, args);
}

void krRegisterRefIntegrityEngines() { TkrRegisterableClasses::Register<TkrRefIntegrityEngine>(); }

}  // namespace kr
