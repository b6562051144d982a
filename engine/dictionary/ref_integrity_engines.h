#pragma once
// Referential-integrity engines: what a server cursor runs to keep its table's references (the
// "RefIntegrity" descriptor, ref_integrity_descriptors.h) true. The cursor tells its handler of every
// record insert, modification and deletion, before and after; for each reference that wants to hear of
// it, the reference engine fills a range over the target index of a second cursor (on the target table)
// with the record's source values and runs the reference's actions on the matching target records:
// deleting them, clearing or defaulting their key fields, copying new key values into them, refusing the
// operation while they exist, or refusing it when none exists. A refusal answers an error code whose
// message names both sides: "Referential Integrity Violation. Orders(CustomerID) -> Customers(ID): Master
// record missing." The cursor then fails the operation, and the nested transaction level it was asked for
// takes the changes back.
//
// Every change an action makes goes through the target cursor's own record operation, with that table's
// defaults, validations and referential integrity, so actions propagate along chains of references. The
// chain is bounded: an action that would change records more than krMaxCascadeDepth levels deep on one
// thread answers 10004 instead (unless it finds nothing to change). Actions that change records first collect
// the matching records and then change each one that still matches, so that a change which leaves a record in
// the range (a default equal to the old key, a cleared null key) neither loops nor fails. Lock and time-out
// errors of the existence tests pass through as they are.
//
// Engines are found by their descriptor's class name with "Descriptor" replaced by "Engine" in the
// registry of their kind (15503 "Unknown %s engine" with "Reference", "TargetCursor", "Source" or
// "Action"); the class found is kept on the descriptor. One handler serves one source cursor on one thread
// at a time; only the close request of a target cursor's table may come from another thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/field_mappers.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/foundation/padlock.h"

namespace kr {

class TkrRefIntegrityHandler;
class TkrReferenceEngine;
class TkrCompKeyDescriptor;

KR_DECLARE_EXCEPTION(EkrRefIntegrityHandlerException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrReferenceEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseTargetCursorEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseSourceEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseActionEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrClearDeleteActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrSetDefaultDeleteActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrCascadeModifyActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrClearModifyActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrSetDefaultModifyActionEngineException, EkrBaseActionEngineException);

// The record actions, by their ordinals among the server's engine actions (TkrEngineAction), of which
// there are krEngineActionSlots.
inline constexpr int krRecordInsertAction = 35;
inline constexpr int krRecordModifyAction = 36;
inline constexpr int krRecordDeleteAction = 37;
inline constexpr int krEngineActionSlots = 42;
// A set of engine actions: bit i for the action of ordinal i.
using TkrActionSet = uint64_t;
constexpr TkrActionSet krActionBit(int aAction) noexcept { return TkrActionSet{1} << aAction; }

// Levels of record changes that actions may cascade through on one thread.
inline constexpr int32_t krMaxCascadeDepth = 32;

// What a source value is written for.
enum TkrValueUseType : uint8_t { vutRangeStart, vutRangeEnd, vutCompare, vutRecordModify, vutRecordDelete };

// What a record notification carries: insert (lock type, new record, reference number), modify (new
// record, old record - the cursor's record buffer -, release-lock flag, reference number), delete (the
// record being deleted as OldRecord, its reference number).
struct TkrRecordNotification {
    TkrLockType LockType = krltNoLock;
    const uint8_t* NewRecord = nullptr;
    const uint8_t* OldRecord = nullptr;
    bool ReleaseLock = false;
    int64_t RefNr = 0;
};

// --- Target cursors -------------------------------------------------------------------------------------

class TkrBaseTargetCursorEngine : public TkrObject {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseTargetCursorEngine, TkrReferenceEngine&,
                                       const TkrBaseTargetCursorDescriptor&>;
    static const Class ClassInfo;
    static TkrDescriptorRegistry& GetList();
    static std::unique_ptr<TkrBaseTargetCursorEngine> CreateFor(
        TkrReferenceEngine& aParent, const TkrBaseTargetCursorDescriptor& aDescriptor);

    TkrBaseTargetCursorEngine(TkrReferenceEngine& aParent, const TkrBaseTargetCursorDescriptor& aDescriptor);
    // Disconnects the close request, then frees the cursor.
    ~TkrBaseTargetCursorEngine() override;

    TkrReferenceEngine& Parent() const noexcept { return *btceParent; }
    const TkrBaseTargetCursorDescriptor& Descriptor() const noexcept { return *btceDescriptor; }

    // Uses bracket every access to Cursor: the cursor is closed on request only while none runs.
    void BeginUse();
    void EndUse() noexcept;
    // The target cursor, opened on first use (a failure raises the decorated code), switched to the
    // target index and given the close-request handler.
    IkrRefIntegrityCursor& Cursor();
    bool CursorOpen() const noexcept { return static_cast<bool>(btceCursor); }
    // The server needs the target table closed: the cursor is freed unless a use is running.
    virtual void RequestClose();

  protected:
    virtual uint32_t OpenCursor(IkrRefIntegrityCursor& aSourceCursor, TkrRefIntegrityCursorPtr& aCursor) = 0;

  private:
    TkrReferenceEngine* btceParent;
    const TkrBaseTargetCursorDescriptor* btceDescriptor;
    Ref<TkrRequestCloseHandlerEvent> btceRequestClose;
    TkrPadlock btcePadlock;
    std::atomic<int32_t> btceInUse{0};
    TkrRefIntegrityCursorPtr btceCursor;
};

// Duplicates the source cursor.
class TkrCloneTargetCursorEngine : public TkrBaseTargetCursorEngine {
  public:
    static const Class ClassInfo;
    using TkrBaseTargetCursorEngine::TkrBaseTargetCursorEngine;

  protected:
    uint32_t OpenCursor(IkrRefIntegrityCursor& aSourceCursor, TkrRefIntegrityCursorPtr& aCursor) override;
};

// Opens the named table in the source cursor's database.
class TkrTableTargetCursorEngine : public TkrBaseTargetCursorEngine {
  public:
    static const Class ClassInfo;
    using TkrBaseTargetCursorEngine::TkrBaseTargetCursorEngine;

  protected:
    uint32_t OpenCursor(IkrRefIntegrityCursor& aSourceCursor, TkrRefIntegrityCursorPtr& aCursor) override;
};

// Opens "<source table's full name>:<name>" for names beginning with ".", else "<root name>:<name>".
class TkrRelativeTargetCursorEngine : public TkrBaseTargetCursorEngine {
  public:
    static const Class ClassInfo;
    using TkrBaseTargetCursorEngine::TkrBaseTargetCursorEngine;

  protected:
    uint32_t OpenCursor(IkrRefIntegrityCursor& aSourceCursor, TkrRefIntegrityCursorPtr& aCursor) override;
};

// --- Sources --------------------------------------------------------------------------------------------

class TkrBaseSourceEngine : public TkrObject {
  public:
    using Class =
        TkrDescriptorClassOf<TkrBaseSourceEngine, TkrReferenceEngine&, const TkrBaseSourceDescriptor&>;
    static const Class ClassInfo;
    static TkrDescriptorRegistry& GetList();
    static std::unique_ptr<TkrBaseSourceEngine> CreateFor(TkrReferenceEngine& aParent,
                                                          const TkrBaseSourceDescriptor& aDescriptor);

    TkrBaseSourceEngine(TkrReferenceEngine& aParent, const TkrBaseSourceDescriptor& aDescriptor);

    const TkrBaseSourceDescriptor& Descriptor() const noexcept { return *bseDescriptor; }
    // Names for messages.
    virtual std::u16string GetSourceName() const = 0;
    virtual std::u16string GetTargetName() const = 0;
    // Binds the source to field aTargetField of the target cursor's table.
    virtual void Initialize(int32_t aTargetField, IkrRefIntegrityCursor& aTargetCursor);
    // Writes the source value of aSourceBuffer into the target field of aTargetBuffer; aSourceIsNull
    // (when given) tells whether the source was null. An error code on failure.
    virtual uint32_t SetValueTo(TkrValueUseType aType, uint8_t* aTargetBuffer, const uint8_t* aSourceBuffer,
                                bool* aSourceIsNull) = 0;
    // Makes the target field null.
    virtual uint32_t ClearField(TkrValueUseType aType, uint8_t* aTargetBuffer);
    // The target cursor's server-side default of the target field, or null without one.
    virtual uint32_t SetFieldToDefault(TkrValueUseType aType, IkrRefIntegrityCursor& aTargetCursor,
                                       uint8_t* aTargetBuffer);

  protected:
    TkrReferenceEngine* bseParent;
    const TkrBaseSourceDescriptor* bseDescriptor;
    const TkrFieldsDescriptor* bseSourceFields;
    const TkrFieldsDescriptor* bseTargetFields = nullptr;
    int32_t bseTargetField = -1;
    int32_t bseTargetOffset = 0;
};

class TkrFieldSourceEngine : public TkrBaseSourceEngine {
  public:
    static const Class ClassInfo;
    // The descriptor's field must exist in the source table (10004 otherwise).
    TkrFieldSourceEngine(TkrReferenceEngine& aParent, const TkrBaseSourceDescriptor& aDescriptor);

    std::u16string GetSourceName() const override { return fseSourceName; }
    std::u16string GetTargetName() const override { return fseTargetName; }
    // Also makes the field mapper from the source field to the target field (fail mode).
    void Initialize(int32_t aTargetField, IkrRefIntegrityCursor& aTargetCursor) override;
    // Null makes the target null; otherwise the mapper converts (no mapper: 10002).
    uint32_t SetValueTo(TkrValueUseType aType, uint8_t* aTargetBuffer, const uint8_t* aSourceBuffer,
                        bool* aSourceIsNull) override;

  private:
    int32_t fseSourceField;
    int32_t fseSourceOffset;
    std::u16string fseSourceName;
    std::u16string fseTargetName;
    TkrMappingMethod fseMapper;
    std::unique_ptr<TkrBaseFieldMapper> fseMapperInst;
};

// --- Actions --------------------------------------------------------------------------------------------

class TkrBaseActionEngine : public TkrObject {
  public:
    using Class =
        TkrDescriptorClassOf<TkrBaseActionEngine, TkrReferenceEngine&, const TkrBaseActionDescriptor&>;
    static const Class ClassInfo;
    static TkrDescriptorRegistry& GetList();
    static std::unique_ptr<TkrBaseActionEngine> CreateFor(TkrReferenceEngine& aParent,
                                                          const TkrBaseActionDescriptor& aDescriptor);

    // Asks the source cursor for nested transaction levels.
    TkrBaseActionEngine(TkrReferenceEngine& aParent, const TkrBaseActionDescriptor& aDescriptor);

    TkrReferenceEngine& Parent() const noexcept { return *baeParent; }
    const TkrBaseActionDescriptor& Descriptor() const noexcept { return *baeDescriptor; }
    // Runs the action on the ranged target cursor; an error code refuses the record operation.
    virtual uint32_t Execute(int aAction, bool aBefore, const TkrRecordNotification& aArgs);
    virtual TkrActionSet RequiredBeforeActions() const noexcept { return 0; }
    virtual TkrActionSet RequiredAfterActions() const noexcept { return 0; }
    // After a modification: the range is built from the new record (else from the old one).
    virtual bool WantsNewOnAfterModify() const noexcept { return false; }

  protected:
    // 0 when a matching target record exists, 8706 when none does, another code on failure.
    uint32_t ExistenceTest();
    // For an action that would change records beyond krMaxCascadeDepth levels: 0 when the range is
    // empty (nothing would change), else 10004 (or the test's failure).
    uint32_t CascadeBeyondLimit();

  private:
    TkrReferenceEngine* baeParent;
    const TkrBaseActionDescriptor* baeDescriptor;
};

// Deletes the matching target records (after a deletion).
class TkrCascadeDeleteActionEngine : public TkrBaseActionEngine {
  public:
    static const Class ClassInfo;
    using TkrBaseActionEngine::TkrBaseActionEngine;
    TkrActionSet RequiredAfterActions() const noexcept override { return krActionBit(krRecordDeleteAction); }
    uint32_t Execute(int aAction, bool aBefore, const TkrRecordNotification& aArgs) override;
};

// Changes each matching target record: collects them first, then applies ApplySource to every source of
// each record that still matches and writes it.
class TkrModifyingActionEngine : public TkrBaseActionEngine {
  public:
    using TkrBaseActionEngine::TkrBaseActionEngine;
    uint32_t Execute(int aAction, bool aBefore, const TkrRecordNotification& aArgs) override;

  protected:
    virtual uint32_t ApplySource(TkrBaseSourceEngine& aSource, IkrRefIntegrityCursor& aTargetCursor,
                                 uint8_t* aTargetRecord, const TkrRecordNotification& aArgs) = 0;
    // Raises the action's own exception with aCode.
    [[noreturn]] virtual void RaiseSourceError(uint32_t aCode) const = 0;
};

#define KR_REF_INTEGRITY_MODIFYING_ACTION(Name, Actions)                                             \
    class Name : public TkrModifyingActionEngine {                                                   \
      public:                                                                                        \
        static const Class ClassInfo;                                                                \
        using TkrModifyingActionEngine::TkrModifyingActionEngine;                                    \
        TkrActionSet RequiredAfterActions() const noexcept override { return krActionBit(Actions); } \
                                                                                                     \
      protected:                                                                                     \
        uint32_t ApplySource(TkrBaseSourceEngine& aSource, IkrRefIntegrityCursor& aTargetCursor,     \
                             uint8_t* aTargetRecord, const TkrRecordNotification& aArgs) override;   \
        [[noreturn]] void RaiseSourceError(uint32_t aCode) const override;                           \
    }

// Clears the target key fields of the matching records (after a deletion).
KR_REF_INTEGRITY_MODIFYING_ACTION(TkrClearDeleteActionEngine, krRecordDeleteAction);
// Sets them to their defaults (after a deletion).
KR_REF_INTEGRITY_MODIFYING_ACTION(TkrSetDefaultDeleteActionEngine, krRecordDeleteAction);
// Copies the new source values into them (after a modification).
KR_REF_INTEGRITY_MODIFYING_ACTION(TkrCascadeModifyActionEngine, krRecordModifyAction);
// Clears them (after a modification).
KR_REF_INTEGRITY_MODIFYING_ACTION(TkrClearModifyActionEngine, krRecordModifyAction);
// Sets them to their defaults (after a modification).
KR_REF_INTEGRITY_MODIFYING_ACTION(TkrSetDefaultModifyActionEngine, krRecordModifyAction);

#undef KR_REF_INTEGRITY_MODIFYING_ACTION

// Refuses the deletion (before it) while matching records exist: 9734.
class TkrBlockDeleteActionEngine : public TkrBaseActionEngine {
  public:
    static const Class ClassInfo;
    using TkrBaseActionEngine::TkrBaseActionEngine;
    TkrActionSet RequiredBeforeActions() const noexcept override { return krActionBit(krRecordDeleteAction); }
    uint32_t Execute(int aAction, bool aBefore, const TkrRecordNotification& aArgs) override;
};

// Refuses the change of the source key (after it) while records match the old key: 9734.
class TkrBlockModifyActionEngine : public TkrBaseActionEngine {
  public:
    static const Class ClassInfo;
    using TkrBaseActionEngine::TkrBaseActionEngine;
    TkrActionSet RequiredAfterActions() const noexcept override { return krActionBit(krRecordModifyAction); }
    uint32_t Execute(int aAction, bool aBefore, const TkrRecordNotification& aArgs) override;
};

// Refuses an insertion or a change (after it) when no record matches the new key: 9733. Other failures
// of the test (locks, time-outs) are answered as they are.
class TkrTargetRequiredActionEngine : public TkrBaseActionEngine {
  public:
    static const Class ClassInfo;
    using TkrBaseActionEngine::TkrBaseActionEngine;
    TkrActionSet RequiredAfterActions() const noexcept override {
        return krActionBit(krRecordInsertAction) | krActionBit(krRecordModifyAction);
    }
    bool WantsNewOnAfterModify() const noexcept override { return true; }
    uint32_t Execute(int aAction, bool aBefore, const TkrRecordNotification& aArgs) override;
};

// --- References -----------------------------------------------------------------------------------------

class TkrReferenceEngine : public TkrObject {
  public:
    using Class =
        TkrDescriptorClassOf<TkrReferenceEngine, TkrRefIntegrityHandler&, const TkrReferenceDescriptor&>;
    static const Class ClassInfo;
    static TkrDescriptorRegistry& GetList();
    static std::unique_ptr<TkrReferenceEngine> CreateFor(TkrRefIntegrityHandler& aParent,
                                                         const TkrReferenceDescriptor& aDescriptor);

    // The target cursor engine, the source engines and the action engines in order, then the mapping.
    TkrReferenceEngine(TkrRefIntegrityHandler& aParent, const TkrReferenceDescriptor& aDescriptor);
    ~TkrReferenceEngine() override;

    TkrRefIntegrityHandler& Parent() const noexcept { return *reParent; }
    const TkrReferenceDescriptor& Descriptor() const noexcept { return *reDescriptor; }
    TkrBaseTargetCursorEngine& TargetCursor() const noexcept { return *reTargetCursor; }
    int32_t SourceCount() const noexcept { return static_cast<int32_t>(reSources.size()); }
    TkrBaseSourceEngine& Sources(int32_t aIndex) const { return *reSources.at(aIndex); }
    bool Prepared() const noexcept { return reTargetCursorPrepared; }
    // The two record buffers in the target table's layout (valid while prepared): the range start and
    // end values; the modifying actions read records into the first.
    uint8_t* TargetRecordBuffer1() noexcept { return reTargetRecordBuffer1.data(); }
    uint8_t* TargetRecordBuffer2() noexcept { return reTargetRecordBuffer2.data(); }
    // The target index's number in its table, and the table's bookmark size for it (while prepared).
    int32_t TargetIndexNumber() const noexcept { return reTargetIndexNumber; }
    uint32_t TargetBookmarkSize() const;

    virtual void BuildActionMapping();
    virtual void AddActionMapping(TkrBaseActionEngine& aAction, bool aBefore, TkrActionSet aActions);
    // Opens the target cursor, finds the target index (9997; not composite: 10023; fewer key fields than
    // sources: 10004) and binds the sources to its key fields.
    virtual void PrepareTarget();
    virtual void UnprepareTarget() noexcept;
    // Sets the target range from aRecord's source values; false when a skip-on-null source is null.
    virtual bool SetTargetRange(const uint8_t* aRecord, bool& aSomeSourceNull);
    // Whether the source values of the two records differ under the target index's rules.
    virtual bool SourceKeyChanged(const uint8_t* aNewRecord, const uint8_t* aOldRecord);
    virtual uint32_t Notify(int aAction, bool aBefore, const TkrRecordNotification& aArgs);
    // "Referential Integrity Violation. <source>(<fields>) -> <target>(<fields>): <message>" as the
    // thread's pending text for aErrorCode; answers aErrorCode.
    virtual uint32_t DecorateError(uint32_t aErrorCode);

  private:
    TkrRefIntegrityHandler* reParent;
    const TkrReferenceDescriptor* reDescriptor;
    const TkrFieldsDescriptor* reFieldsDescriptor = nullptr;
    bool reTargetCursorPrepared = false;
    int32_t reTargetRecordLength = 0;
    std::vector<uint8_t> reTargetRecordBuffer1;
    std::vector<uint8_t> reTargetRecordBuffer2;
    const TkrCompKeyDescriptor* reTargetKeyDescriptor = nullptr;
    int32_t reTargetIndexNumber = -1;
    // [before][action]: the action engines to run, in descriptor order.
    std::array<std::array<std::vector<TkrBaseActionEngine*>, krEngineActionSlots>, 2> reActionMapping;
    std::vector<std::unique_ptr<TkrBaseSourceEngine>> reSources;
    std::vector<std::unique_ptr<TkrBaseActionEngine>> reActions;
    // Last, so that it goes first even when construction fails: it unprepares the state above.
    std::unique_ptr<TkrBaseTargetCursorEngine> reTargetCursor;
};

// --- The handler of a cursor ----------------------------------------------------------------------------

class TkrRefIntegrityHandler : public TkrObject {
  public:
    // The handler of aTable's "RefIntegrity" descriptor for aCursor; nullptr when the table has none.
    static std::unique_ptr<TkrRefIntegrityHandler> CreateFor(const TkrBaseTableDescriptor& aTable,
                                                             IkrRefIntegrityCursor& aCursor);
    // One reference engine per reference, in order. The descriptor and the cursor outlive the handler.
    TkrRefIntegrityHandler(const TkrRefIntegrityDescriptor& aDescriptor, IkrRefIntegrityCursor& aCursor);
    ~TkrRefIntegrityHandler() override;

    const TkrRefIntegrityDescriptor& Descriptor() const noexcept { return *rieDescriptor; }
    IkrRefIntegrityCursor& Cursor() const noexcept { return *rieCursor; }
    int32_t ReferenceCount() const noexcept { return static_cast<int32_t>(rieReferences.size()); }
    TkrReferenceEngine& References(int32_t aIndex) const { return *rieReferences.at(aIndex); }

    // Some reference wants to hear of the action (one bit test).
    bool Wants(int aAction, bool aBefore) const noexcept {
        return aAction >= 0 && aAction < 64 && (rieActions[aBefore ? 1 : 0] & krActionBit(aAction)) != 0;
    }
    void AddAction(int aAction, bool aBefore) noexcept {
        rieActions[aBefore ? 1 : 0] |= krActionBit(aAction);
    }
    // Tells the references from the last to the first; the first non-zero answer is the result. Errors of
    // the engines' own set-up raise.
    uint32_t Notify(int aAction, bool aBefore, const TkrRecordNotification& aArgs);

  private:
    const TkrRefIntegrityDescriptor* rieDescriptor;
    IkrRefIntegrityCursor* rieCursor;
    std::array<TkrActionSet, 2> rieActions{};
    std::vector<std::unique_ptr<TkrReferenceEngine>> rieReferences;
};

}  // namespace kr
