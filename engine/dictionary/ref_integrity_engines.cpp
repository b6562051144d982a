/*
 * Enforces referential integrity while records of a cursor are inserted, deleted or modified. The
 * handler owns one reference engine per reference descriptor, and that engine owns a target cursor
 * engine, source engines that carry field values over, and action engines. A notification passes
 * from the handler to the references; a reference turns the source fields into a range on the
 * target index and runs its actions on the records in that range. The target cursor is opened at
 * first use and may be closed between notifications, after which it is prepared again. Both target
 * record buffers are shared by ranges, key comparisons and modifying actions.
 */
#include "engine/dictionary/ref_integrity_engines.h"

#include <mutex>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnknownEngine = u"Unknown %s engine: \"%s\"";
constexpr std::u16string_view kCascadeTooDeep =
    u"Referential integrity actions cascade more than %d levels deep";

// Levels of record-changing actions running on this thread.
thread_local int32_t tCascadeDepth = 0;

// One level of record-changing actions; refused beyond krMaxCascadeDepth.
class TkrCascadeLevel {
  public:
    // Whether the level was entered is kept, because a refused level has not been counted and its
    // destructor must not subtract. With a limit of n, the nth nested level still enters and the
    // next one is refused. Copying is deleted since a copy would subtract a second time.
    TkrCascadeLevel() noexcept : fEntered(tCascadeDepth < krMaxCascadeDepth) {
        if (fEntered) ++tCascadeDepth;
    }
    ~TkrCascadeLevel() {
        if (fEntered) --tCascadeDepth;
    }
    TkrCascadeLevel(const TkrCascadeLevel&) = delete;
    TkrCascadeLevel& operator=(const TkrCascadeLevel&) = delete;
    bool Entered() const noexcept { return fEntered; }

  private:
    bool fEntered;
};

// The ClassInfo constants hold the address of this function and not the registry itself, so
// defining them does not require the registry to exist yet. The same holds for the three functions
// below.
TkrDescriptorRegistry& ReferenceEngineRegistry() {
    return krFamilyRegistry<TkrReferenceEngine>({{&TkrReferenceEngine::ClassInfo}});
}
TkrDescriptorRegistry& TargetCursorEngineRegistry() {
    return krFamilyRegistry<TkrBaseTargetCursorEngine>({{&TkrCloneTargetCursorEngine::ClassInfo},
                                                        {&TkrTableTargetCursorEngine::ClassInfo},
                                                        {&TkrRelativeTargetCursorEngine::ClassInfo}});
}
TkrDescriptorRegistry& SourceEngineRegistry() {
    return krFamilyRegistry<TkrBaseSourceEngine>({{&TkrFieldSourceEngine::ClassInfo}});
}
// CreateEngine finds these classes by name. An action class that is neither listed here nor
// registered elsewhere makes the creation of its reference fail with DBIERR_KR_UNSUPSUBENGINE.
TkrDescriptorRegistry& ActionEngineRegistry() {
    return krFamilyRegistry<TkrBaseActionEngine>({{&TkrCascadeDeleteActionEngine::ClassInfo},
                                                  {&TkrClearDeleteActionEngine::ClassInfo},
                                                  {&TkrSetDefaultDeleteActionEngine::ClassInfo},
                                                  {&TkrBlockDeleteActionEngine::ClassInfo},
                                                  {&TkrCascadeModifyActionEngine::ClassInfo},
                                                  {&TkrClearModifyActionEngine::ClassInfo},
                                                  {&TkrSetDefaultModifyActionEngine::ClassInfo},
                                                  {&TkrBlockModifyActionEngine::ClassInfo},
                                                  {&TkrTargetRequiredActionEngine::ClassInfo}});
}

// The engine of the descriptor's class in Engine's registry ("Descriptor" replaced by "Engine"), kept on
// the descriptor; 15503 as E with aKindWord when no class is registered under the name.
template <class Engine, class E, class Parent, class Descriptor>
std::unique_ptr<Engine> CreateEngine(Parent& aParent, const Descriptor& aDescriptor,
                                     std::u16string_view aKindWord) {
    using Class = typename Engine::Class;
    // The search by name runs once per descriptor; later cursors on the same table reuse the
    // class. The cast back is valid because a kind of descriptor passes through one instantiation
    // of this template, which also stored the class.
    const auto* engineClass = static_cast<const Class*>(aDescriptor.CachedEngineClass());
    if (engineClass == nullptr) {
        // TkrFieldSourceDescriptor, for example, leads to TkrFieldSourceEngine. The names of the
        // two classes therefore have to stay in step.
        const std::u16string name = krReplaceText(aDescriptor.ClassType().Name, u"Descriptor", u"Engine");
        const TkrDescriptorClass* found = Engine::GetList().Find(name);
        // The order matters: the cast to Class is valid only once the class is known to belong to
        // this family. A null Create marks a base class such as TkrBaseActionEngine, which cannot
        // be instantiated.
        if (found == nullptr || !found->InheritsFrom(Engine::ClassInfo) ||
            static_cast<const Class*>(found)->Create == nullptr)
            throw E(DBIERR_KR_UNSUPSUBENGINE, kUnknownEngine, {aKindWord, std::u16string_view(name)});
        engineClass = static_cast<const Class*>(found);
        // Stored after the tests, so a failed search leaves nothing behind and is repeated the
        // next time.
        aDescriptor.SetCachedEngineClass(engineClass);
    }
    return engineClass->Create(aParent, aDescriptor);
}

// Fills in the class record of a concrete engine: name, parent and registry in the inner braces,
// then the function that makes an instance of T.
template <class T>
constexpr typename T::Class EngineClass(std::u16string_view aName, const typename T::Class& aParent,
                                        TkrDescriptorRegistry& (*aRegistry)()) {
    return {{aName, &aParent, aRegistry}, &T::Class::template Make<T>};
}

// An error code with no text of its own: the standard message of the code applies.
uint32_t PlainCode(uint32_t aCode) { return EkrBaseException::krSetMessage(aCode, u""); }

// Names joined by ", ".
template <class F>
std::u16string JoinNames(int32_t aCount, F&& aName) {
    std::u16string text;
    for (int32_t i = 0; i < aCount; ++i) {
        if (i > 0) text += u", ";
        text += aName(i);
    }
    return text;
}

}  // namespace

// --- Target cursors -------------------------------------------------------------------------------------

const TkrBaseTargetCursorEngine::Class TkrBaseTargetCursorEngine::ClassInfo{
    {u"TkrBaseTargetCursorEngine", nullptr, &TargetCursorEngineRegistry}, nullptr};
const TkrBaseTargetCursorEngine::Class TkrCloneTargetCursorEngine::ClassInfo =
    EngineClass<TkrCloneTargetCursorEngine>(
        u"TkrCloneTargetCursorEngine", TkrBaseTargetCursorEngine::ClassInfo, &TargetCursorEngineRegistry);
const TkrBaseTargetCursorEngine::Class TkrTableTargetCursorEngine::ClassInfo =
    EngineClass<TkrTableTargetCursorEngine>(
        u"TkrTableTargetCursorEngine", TkrBaseTargetCursorEngine::ClassInfo, &TargetCursorEngineRegistry);
const TkrBaseTargetCursorEngine::Class TkrRelativeTargetCursorEngine::ClassInfo =
    EngineClass<TkrRelativeTargetCursorEngine>(
        u"TkrRelativeTargetCursorEngine", TkrBaseTargetCursorEngine::ClassInfo, &TargetCursorEngineRegistry);

TkrDescriptorRegistry& TkrBaseTargetCursorEngine::GetList() { return TargetCursorEngineRegistry(); }

std::unique_ptr<TkrBaseTargetCursorEngine> TkrBaseTargetCursorEngine::CreateFor(
    TkrReferenceEngine& aParent, const TkrBaseTargetCursorDescriptor& aDescriptor) {
    return CreateEngine<TkrBaseTargetCursorEngine, EkrBaseTargetCursorEngineException>(aParent, aDescriptor,
                                                                                       u"TargetCursor");
}

TkrBaseTargetCursorEngine::TkrBaseTargetCursorEngine(TkrReferenceEngine& aParent,
                                                     const TkrBaseTargetCursorDescriptor& aDescriptor)
    : btceParent(&aParent), btceDescriptor(&aDescriptor) {}

// The order keeps a close request from meeting a half-destroyed engine. After the disconnect,
// BeginUse waits for a request that holds the lock and makes a later one return at once; it has no
// matching EndUse because the engine ends here. The parent drops its pointers into the target
// table before the cursor goes, so the parent must still be alive.
TkrBaseTargetCursorEngine::~TkrBaseTargetCursorEngine() {
    if (btceRequestClose) btceRequestClose->Disconnect();
    BeginUse();  // no close request gets in any more
    btceParent->UnprepareTarget();
    btceCursor.reset();
}

// The count changes under the lock that RequestClose holds. A close is therefore either finished
// before this returns or sees the count and gives up. Counting instead of setting a flag lets uses
// overlap.
void TkrBaseTargetCursorEngine::BeginUse() {
    std::lock_guard guard(btcePadlock);
    btceInUse.fetch_add(1);
}

// Pairs with one BeginUse. Once the count is back at 0 the cursor can be closed, so a reference
// obtained from Cursor() must not be used after that.
void TkrBaseTargetCursorEngine::EndUse() noexcept {
    std::lock_guard guard(btcePadlock);
    btceInUse.fetch_sub(1);
}

// Opens the target at the first call and returns the same cursor until it is closed. The new
// cursor stays in a local variable until it is fully set up, so after a failure btceCursor is
// still empty and the next call starts again. Failures are thrown, not returned.
IkrRefIntegrityCursor& TkrBaseTargetCursorEngine::Cursor() {
    if (!btceCursor) {
        TkrRefIntegrityCursorPtr cursor;
        const uint32_t code = OpenCursor(btceParent->Parent().Cursor(), cursor);
        if (code != 0) throw EkrBaseTargetCursorEngineException(btceParent->DecorateError(code));
        if (!cursor) throw EkrBaseTargetCursorEngineException(DBIERR_INVALIDHNDL);
        // Ranges and key comparisons count fields of the target index, so the cursor has to stand
        // on that index before anyone gets to use it.
        if (const uint32_t switched =
                cursor->SwitchToIndex(btceParent->Descriptor().TargetIndex(), -1, false))
            throw EkrBaseTargetCursorEngineException(switched);
        // The handler object is made once and given to later cursors too; the destructor
        // disconnects this one object.
        if (!btceRequestClose)
            btceRequestClose =
                krMakeRef<TkrRequestCloseHandlerEvent>([this](TkrSqlAbstractCursor*) { RequestClose(); });
        cursor->sbcSetOnRequestClose(
            Ref<IkrRequestCloseHandler>(static_cast<IkrRequestCloseHandlerEvent*>(btceRequestClose.get())));
        // Opening runs without the lock. Storing the cursor needs it, because RequestClose resets
        // the same member.
        std::lock_guard guard(btcePadlock);
        btceCursor = std::move(cursor);
    }
    return *btceCursor;
}

// A request that arrives during a notification is ignored and not remembered. After a close the
// reference counts as unprepared, so the next notification opens and prepares the target again.
// UnprepareTarget comes first because the reference holds pointers into the table of the cursor
// that is about to go.
void TkrBaseTargetCursorEngine::RequestClose() {
    std::lock_guard guard(btcePadlock);
    if (btceInUse.load() != 0) return;
    btceParent->UnprepareTarget();
    btceCursor.reset();
}

// The target is the source's own table, as with a record that refers to its parent in the same
// table. A duplicate gives it a position and a range apart from the cursor being changed.
uint32_t TkrCloneTargetCursorEngine::OpenCursor(IkrRefIntegrityCursor& aSourceCursor,
                                                TkrRefIntegrityCursorPtr& aCursor) {
    return aSourceCursor.riDuplicate(aCursor);
}

uint32_t TkrTableTargetCursorEngine::OpenCursor(IkrRefIntegrityCursor& aSourceCursor,
                                                TkrRefIntegrityCursorPtr& aCursor) {
    return aSourceCursor.riCursorOpen(
        static_cast<const TkrTableTargetCursorDescriptor&>(Descriptor()).TableName(), aCursor);
}

uint32_t TkrRelativeTargetCursorEngine::OpenCursor(IkrRefIntegrityCursor& aSourceCursor,
                                                   TkrRefIntegrityCursorPtr& aCursor) {
    const std::u16string path =
        static_cast<const TkrRelativeTargetCursorDescriptor&>(Descriptor()).RelativePath();
    // A leading dot starts at the source's own table, anything else at the root. With a source
    // T:A, the path ".:Child" opens "T:A:.:Child" and the path "Child" opens "T:Child".
    const std::u16string base =
        !path.empty() && path.front() == u'.' ? aSourceCursor.ecFullName() : aSourceCursor.sbcGetRootName();
    return aSourceCursor.riCursorOpen(base + u":" + path, aCursor);
}

// --- Sources --------------------------------------------------------------------------------------------

const TkrBaseSourceEngine::Class TkrBaseSourceEngine::ClassInfo{
    {u"TkrBaseSourceEngine", nullptr, &SourceEngineRegistry}, nullptr};
const TkrBaseSourceEngine::Class TkrFieldSourceEngine::ClassInfo = EngineClass<TkrFieldSourceEngine>(
    u"TkrFieldSourceEngine", TkrBaseSourceEngine::ClassInfo, &SourceEngineRegistry);

TkrDescriptorRegistry& TkrBaseSourceEngine::GetList() { return SourceEngineRegistry(); }

std::unique_ptr<TkrBaseSourceEngine> TkrBaseSourceEngine::CreateFor(
    TkrReferenceEngine& aParent, const TkrBaseSourceDescriptor& aDescriptor) {
    return CreateEngine<TkrBaseSourceEngine, EkrBaseSourceEngineException>(aParent, aDescriptor, u"Source");
}

// The source side is taken from the handler's cursor and stays fixed. The target side is filled in
// by Initialize, since the target cursor need not be open yet.
TkrBaseSourceEngine::TkrBaseSourceEngine(TkrReferenceEngine& aParent,
                                         const TkrBaseSourceDescriptor& aDescriptor)
    : bseParent(&aParent),
      bseDescriptor(&aDescriptor),
      bseSourceFields(&aParent.Parent().Cursor().ecTableDescriptor().FieldsDescriptor()) {}

// Runs each time the target is prepared, because the field list belongs to the table of the cursor
// then open. The target field must lie between 0 and FieldCount() - 1; the check comes before the
// offset is read.
void TkrBaseSourceEngine::Initialize(int32_t aTargetField, IkrRefIntegrityCursor& aTargetCursor) {
    bseTargetFields = &aTargetCursor.ecTableDescriptor().FieldsDescriptor();
    if (aTargetField < 0 || aTargetField >= bseTargetFields->FieldCount())
        throw EkrBaseSourceEngineException(DBIERR_INVALIDDESCNUM, krsdInvalidFieldNumber, {aTargetField});
    bseTargetField = aTargetField;
    bseTargetOffset = bseTargetFields->FieldDescriptor(aTargetField).Offset();
}

uint32_t TkrBaseSourceEngine::ClearField(TkrValueUseType, uint8_t* aTargetBuffer) {
    bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, true);
    return 0;
}

// Where the target cursor sets no default for the field, the field becomes null, just as with a
// clearing action.
uint32_t TkrBaseSourceEngine::SetFieldToDefault(TkrValueUseType aType, IkrRefIntegrityCursor& aTargetCursor,
                                                uint8_t* aTargetBuffer) {
    if (aTargetCursor.sacSetDefault(aTargetBuffer, bseTargetField)) return 0;
    return ClearField(aType, aTargetBuffer);
}

TkrFieldSourceEngine::TkrFieldSourceEngine(TkrReferenceEngine& aParent,
                                           const TkrBaseSourceDescriptor& aDescriptor)
    : TkrBaseSourceEngine(aParent, aDescriptor),
      fseSourceField(static_cast<const TkrFieldSourceDescriptor&>(aDescriptor).FieldNumber()) {
    // Refuses, among others, the -1 that a new field source starts with, before the number is used
    // to reach a field.
    if (fseSourceField < 0 || fseSourceField >= bseSourceFields->FieldCount())
        throw EkrBaseSourceEngineException(DBIERR_INVALIDDESC, krsdInvalidFieldNumber, {fseSourceField});
    const TkrFieldDescriptor& field = bseSourceFields->FieldDescriptor(fseSourceField);
    fseSourceOffset = field.Offset();
    fseSourceName = field.Name();
}

void TkrFieldSourceEngine::Initialize(int32_t aTargetField, IkrRefIntegrityCursor& aTargetCursor) {
    // Has to come first: it checks the target field number and sets bseTargetFields, which the
    // next line reads.
    TkrBaseSourceEngine::Initialize(aTargetField, aTargetCursor);
    const TkrFieldDescriptor& target = bseTargetFields->FieldDescriptor(aTargetField);
    fseTargetName = target.Name();
    // The previous instance and function belong to a target that may have been closed, so both are
    // dropped before a new pair is made. CreateMapper hands the function back through its last
    // argument; the instance is kept beside it for as long as the function is used.
    fseMapperInst.reset();
    fseMapper = {};
    fseMapperInst = TkrBaseFieldMapper::CreateMapper(bseSourceFields->FieldDescriptor(fseSourceField),
                                                     &bseParent->Parent().Cursor(), target, &aTargetCursor,
                                                     nullptr, fseMapper);
}

// Carries one source field into the target record, for range keys, comparisons and cascaded values
// alike. A null source makes the target null without calling the mapper. aSourceIsNull may be
// null; it reports the null state of the source field, so a value that the mapper turns into null
// is not reported there.
uint32_t TkrFieldSourceEngine::SetValueTo(TkrValueUseType, uint8_t* aTargetBuffer,
                                          const uint8_t* aSourceBuffer, bool* aSourceIsNull) {
    const bool isNull = bseSourceFields->IsRecordFieldNullFast(fseSourceField, aSourceBuffer);
    if (aSourceIsNull != nullptr) *aSourceIsNull = isNull;
    if (isNull) return ClearField(vutRecordModify, aTargetBuffer);
    // The field is marked as filled before the mapper writes it. If the mapper answers 1,
    // ClearField below marks it null again and the call counts as a success; other codes go to the
    // caller.
    bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, false);
    if (!fseMapper) return PlainCode(DBIERR_INVALIDFLDXFORM);
    const uint32_t code = fseMapper(aSourceBuffer + fseSourceOffset, aTargetBuffer + bseTargetOffset);
    if (code == 1) return ClearField(vutRecordModify, aTargetBuffer);
    return code;
}

// --- Actions --------------------------------------------------------------------------------------------

const TkrBaseActionEngine::Class TkrBaseActionEngine::ClassInfo{
    {u"TkrBaseActionEngine", nullptr, &ActionEngineRegistry}, nullptr};

// The text of the class name is made from the C++ name, so the two cannot drift apart.
// CreateEngine depends on that text when it looks for the engine of a descriptor.
#define KR_ACTION_ENGINE_CLASS(Name)                   \
    const TkrBaseActionEngine::Class Name::ClassInfo = \
        EngineClass<Name>(u"" #Name, TkrBaseActionEngine::ClassInfo, &ActionEngineRegistry);
KR_ACTION_ENGINE_CLASS(TkrCascadeDeleteActionEngine)
KR_ACTION_ENGINE_CLASS(TkrClearDeleteActionEngine)
KR_ACTION_ENGINE_CLASS(TkrSetDefaultDeleteActionEngine)
KR_ACTION_ENGINE_CLASS(TkrBlockDeleteActionEngine)
KR_ACTION_ENGINE_CLASS(TkrCascadeModifyActionEngine)
KR_ACTION_ENGINE_CLASS(TkrClearModifyActionEngine)
KR_ACTION_ENGINE_CLASS(TkrSetDefaultModifyActionEngine)
KR_ACTION_ENGINE_CLASS(TkrBlockModifyActionEngine)
KR_ACTION_ENGINE_CLASS(TkrTargetRequiredActionEngine)
#undef KR_ACTION_ENGINE_CLASS

TkrDescriptorRegistry& TkrBaseActionEngine::GetList() { return ActionEngineRegistry(); }

std::unique_ptr<TkrBaseActionEngine> TkrBaseActionEngine::CreateFor(
    TkrReferenceEngine& aParent, const TkrBaseActionDescriptor& aDescriptor) {
    return CreateEngine<TkrBaseActionEngine, EkrBaseActionEngineException>(aParent, aDescriptor, u"Action");
}

TkrBaseActionEngine::TkrBaseActionEngine(TkrReferenceEngine& aParent,
                                         const TkrBaseActionDescriptor& aDescriptor)
    : baeParent(&aParent), baeDescriptor(&aDescriptor) {
    // Requested as soon as an action engine is built, even for one that merely tests, so the
    // source cursor knows of it before the first record is changed.
    aParent.Parent().Cursor().RequestNestedTransactions();
}

// An action without work of its own reports success.
uint32_t TkrBaseActionEngine::Execute(int, bool, const TkrRecordNotification&) { return 0; }

// Tells whether the current range holds a record: 0 means at least one, DBIERR_EOF none, and other
// codes are real failures. The caller must have set the range through the reference. No buffer is
// passed and no lock taken, since the record itself is of no interest.
uint32_t TkrBaseActionEngine::ExistenceTest() {
    IkrRefIntegrityCursor& cursor = baeParent->TargetCursor().Cursor();
    if (const uint32_t code = cursor.SetToBegin()) return code;
    return cursor.RecordGetNext(krltNoLock, nullptr);
}

// Reaching the limit is an error only if there is still something to change. A chain that ends
// exactly at the limit makes one more call on an empty range, gets DBIERR_EOF and succeeds.
uint32_t TkrBaseActionEngine::CascadeBeyondLimit() {
    const uint32_t code = ExistenceTest();
    if (code == DBIERR_EOF) return 0;
    return code != 0
               ? code
               : EkrBaseException::krSetMessage(DBIERR_INVALIDDESC, kCascadeTooDeep, {krMaxCascadeDepth});
}

// Deletes the records of the range that Notify has set. If this fails, some of them may already be
// gone, so the transaction is marked and the partial result must not be committed.
uint32_t TkrCascadeDeleteActionEngine::Execute(int, bool, const TkrRecordNotification&) {
    const TkrCascadeLevel level;
    if (!level.Entered()) return CascadeBeyondLimit();
    IkrRefIntegrityCursor& cursor = Parent().TargetCursor().Cursor();
    const uint32_t code = cursor.DeleteRecords();
    if (code != 0) cursor.TransactionCorrupted();
    return code;
}

// Works in two passes over the range: it collects bookmarks, then locks, checks, changes and
// writes back the records one by one. Subclasses supply ApplySource, which changes one key field,
// and RaiseSourceError, which throws the exception type of the action. Failures of the cursor come
// back as codes.
uint32_t TkrModifyingActionEngine::Execute(int, bool, const TkrRecordNotification& aArgs) {
    const TkrCascadeLevel level;
    if (!level.Entered()) return CascadeBeyondLimit();
    TkrReferenceEngine& reference = Parent();
    IkrRefIntegrityCursor& cursor = reference.TargetCursor().Cursor();
    // First the matching records, by bookmark: a change may leave a record in the range.
    const uint32_t size = reference.TargetBookmarkSize();
    std::vector<uint8_t> bookmarks;
    uint32_t code = cursor.SetToBegin();
    if (code != 0) return code;
    while ((code = cursor.RecordGetNext(krltNoLock, nullptr)) == 0) {
        bookmarks.resize(bookmarks.size() + size);
        // The address is worked out again for each record because resize can move the buffer.
        if ((code = cursor.GetBookmark(bookmarks.data() + bookmarks.size() - size, size)) != 0) return code;
    }
    // Running off the end of the range is the normal way out of the loop; a lock or read error
    // ends the action here, before any record has been changed.
    if (code != DBIERR_EOF) return code;
    // Then each one that still matches (an earlier change may have cascaded onto it).
    uint8_t* record = reference.TargetRecordBuffer1();
    uint8_t* range = reference.TargetRecordBuffer2();
    const int32_t count = reference.SourceCount();
    for (size_t at = 0; at < bookmarks.size(); at += size) {
        code = cursor.SetToBookmark(bookmarks.data() + at, size);
        if (code == 0) code = cursor.RecordGet(krltWriteLock, record);
        // An earlier change may have removed the record through a cascade, in which case nothing
        // is left to do for it.
        if (code == DBIERR_RECDELETED || code == DBIERR_RECNOTFOUND) continue;
        if (code != 0) return code;
        int8_t order = 0;
        // Compares the leading key fields that the sources fill. If the range was for key 7 and
        // the record has meanwhile moved to 9, order is not 0 and the record is left alone.
        code = cursor.CompareKeys(count, 0, false, record, false, range, order);
        if (code != 0 || order != 0) {
            // RecordGet took a write lock, so each way out that does not write the record has to
            // release it.
            cursor.RecordLockRelease(false);
            if (code != 0) return code;
            continue;
        }
        // All key fields are changed in the buffer before the single write, so a key of several
        // fields is not written half changed.
        for (int32_t i = 0; i < count; ++i)
            if (const uint32_t failed = ApplySource(reference.Sources(i), cursor, record, aArgs)) {
                // Comes before RaiseSourceError, which throws and would leave the record locked.
                cursor.RecordLockRelease(false);
                RaiseSourceError(failed);
            }
        if ((code = cursor.RecordModify(record, true)) != 0) {
            cursor.RecordLockRelease(false);
            return code;
        }
    }
    return 0;
}

// Defines both methods that TkrModifyingActionEngine needs. Apply is an expression over the
// parameter names, and it need not use all of them; the exception type follows from Kind, for
// example EkrClearDeleteActionEngineException for ClearDeleteAction.
#define KR_MODIFYING_ACTION_ENGINE(Kind, Apply)                                              \
    uint32_t Tkr##Kind##Engine::ApplySource(                                                 \
        TkrBaseSourceEngine& aSource, [[maybe_unused]] IkrRefIntegrityCursor& aTargetCursor, \
        uint8_t* aTargetRecord, [[maybe_unused]] const TkrRecordNotification& aArgs) {       \
        return Apply;                                                                        \
    }                                                                                        \
    void Tkr##Kind##Engine::RaiseSourceError(uint32_t aCode) const {                         \
        throw Ekr##Kind##EngineException(aCode);                                             \
    }

// Clearing and setting defaults need nothing from the changed record. CascadeModifyAction alone
// reads aArgs.NewRecord: when a key goes from 7 to 9, the records found under 7 are given 9.
KR_MODIFYING_ACTION_ENGINE(ClearDeleteAction, aSource.ClearField(vutRecordDelete, aTargetRecord))
KR_MODIFYING_ACTION_ENGINE(SetDefaultDeleteAction,
                           aSource.SetFieldToDefault(vutRecordDelete, aTargetCursor, aTargetRecord))
KR_MODIFYING_ACTION_ENGINE(CascadeModifyAction,
                           aSource.SetValueTo(vutRecordModify, aTargetRecord, aArgs.NewRecord, nullptr))
KR_MODIFYING_ACTION_ENGINE(ClearModifyAction, aSource.ClearField(vutRecordModify, aTargetRecord))
KR_MODIFYING_ACTION_ENGINE(SetDefaultModifyAction,
                           aSource.SetFieldToDefault(vutRecordModify, aTargetCursor, aTargetRecord))
#undef KR_MODIFYING_ACTION_ENGINE

uint32_t TkrBlockDeleteActionEngine::Execute(int, bool, const TkrRecordNotification&) {
    // Here a record in the range is the failure and an empty range the success. In contrast to the
    // modify counterpart, a refusal does not mark the transaction as corrupted.
    const uint32_t code = ExistenceTest();
    if (code == 0) return PlainCode(DBIERR_DETAILRECORDSEXIST);
    return code == DBIERR_EOF ? 0 : code;
}

uint32_t TkrBlockModifyActionEngine::Execute(int, bool, const TkrRecordNotification&) {
    const uint32_t code = ExistenceTest();
    if (code == DBIERR_EOF) return 0;
    // Reached for found records and for failed tests alike: if the range could not be read, nobody
    // knows whether detail records exist, so the change must not be committed either.
    Parent().TargetCursor().Cursor().TransactionCorrupted();
    return code == 0 ? PlainCode(DBIERR_DETAILRECORDSEXIST) : code;
}

// The reverse of the blocking actions: the range has to hold a record, the master that the source
// fields refer to. Without one, or if the test fails, the transaction is marked as corrupted.
uint32_t TkrTargetRequiredActionEngine::Execute(int, bool, const TkrRecordNotification&) {
    const uint32_t code = ExistenceTest();
    if (code == 0) return 0;
    Parent().TargetCursor().Cursor().TransactionCorrupted();
    // Only a range without records is a missing master; locks and time-outs say what they are.
    return code == DBIERR_EOF ? PlainCode(DBIERR_FORIEGNKEYERR) : code;
}

// --- References -----------------------------------------------------------------------------------------

const TkrReferenceEngine::Class TkrReferenceEngine::ClassInfo{
    {u"TkrReferenceEngine", nullptr, &ReferenceEngineRegistry}, &Class::Make<TkrReferenceEngine>};

TkrDescriptorRegistry& TkrReferenceEngine::GetList() { return ReferenceEngineRegistry(); }

std::unique_ptr<TkrReferenceEngine> TkrReferenceEngine::CreateFor(TkrRefIntegrityHandler& aParent,
                                                                  const TkrReferenceDescriptor& aDescriptor) {
    return CreateEngine<TkrReferenceEngine, EkrReferenceEngineException>(aParent, aDescriptor, u"Reference");
}

// The parts take the handler's cursor from this engine while they are being built, so reParent is
// set before them. The target is not opened here. The mapping comes last, as it stores plain
// pointers to the actions in reActions.
TkrReferenceEngine::TkrReferenceEngine(TkrRefIntegrityHandler& aParent,
                                       const TkrReferenceDescriptor& aDescriptor)
    : reParent(&aParent), reDescriptor(&aDescriptor) {
    reTargetCursor = TkrBaseTargetCursorEngine::CreateFor(*this, aDescriptor.TargetCursor());
    for (int32_t i = 0; i < aDescriptor.SourceCount(); ++i)
        reSources.push_back(TkrBaseSourceEngine::CreateFor(*this, aDescriptor.Sources(i)));
    for (int32_t i = 0; i < aDescriptor.ActionCount(); ++i)
        reActions.push_back(TkrBaseActionEngine::CreateFor(*this, aDescriptor.Actions(i)));
    BuildActionMapping();
}

TkrReferenceEngine::~TkrReferenceEngine() {
    // Destroyed explicitly and first, because the target's destructor calls UnprepareTarget on
    // this engine and needs its other members alive.
    reTargetCursor.reset();
    while (!reActions.empty()) reActions.pop_back();
    while (!reSources.empty()) reSources.pop_back();
}

// Meaningful only while the target is prepared; before that the index number is -1.
uint32_t TkrReferenceEngine::TargetBookmarkSize() const {
    return static_cast<uint32_t>(
        reTargetCursor->Cursor().ecTableDescriptor().BookmarkSize(reTargetIndexNumber));
}

void TkrReferenceEngine::BuildActionMapping() {
    for (const auto& action : reActions) {
        AddActionMapping(*action, true, action->RequiredBeforeActions());
        AddActionMapping(*action, false, action->RequiredAfterActions());
    }
}

// Enters the action in two places: with the handler, whose Wants can then turn away events that no
// reference needs, and in this engine's own lists. Index 1 holds the actions that run before a
// change, index 0 those after it. Actions keep the order of the descriptor within a slot.
void TkrReferenceEngine::AddActionMapping(TkrBaseActionEngine& aAction, bool aBefore, TkrActionSet aActions) {
    for (int action = 0; action < krEngineActionSlots; ++action)
        if ((aActions & krActionBit(action)) != 0) {
            reParent->AddAction(action, aBefore);
            reActionMapping[aBefore ? 1 : 0][static_cast<size_t>(action)].push_back(&aAction);
        }
}

// Ties the reference to the cursor now open: field list, buffers, key and source engines. The
// prepared flag is set at the very end, so an exception on the way leaves the reference unprepared
// and the next notification tries again.
void TkrReferenceEngine::PrepareTarget() {
    IkrRefIntegrityCursor& cursor = reTargetCursor->Cursor();
    TkrBaseTableDescriptor& table = cursor.ecTableDescriptor();
    reFieldsDescriptor = &table.FieldsDescriptor();
    reTargetRecordLength = reFieldsDescriptor->RecordLength();
    reTargetRecordBuffer1.assign(static_cast<size_t>(reTargetRecordLength), 0);
    reTargetRecordBuffer2.assign(static_cast<size_t>(reTargetRecordLength), 0);
    const TkrMainIndicesDescriptor* indices = table.IndicesDescriptor();
    // A table without indices and an unknown index name lead to the same error.
    const int32_t number = indices != nullptr ? indices->GetIndexFromName(reDescriptor->TargetIndex()) : -1;
    if (number < 0) throw EkrReferenceEngineException(DBIERR_NOSUCHINDEX);
    const TkrBaseKeyDescriptor& key = indices->IndexDescriptor(number).KeyDescriptor();
    // Has to precede the cast below, which is valid for composite keys alone.
    if (!key.IsOfClass(TkrCompKeyDescriptor::ClassInfo))
        throw EkrReferenceEngineException(DBIERR_INVALIDIDXDESC, u"A composite index is required");
    const auto& composite = static_cast<const TkrCompKeyDescriptor&>(key);
    // Fewer sources than key fields are allowed and match on the leading fields. With an index on
    // two fields and one source, all records that share the first field are in the range.
    if (composite.KeyFieldCount() < SourceCount())
        throw EkrReferenceEngineException(DBIERR_INVALIDDESC,
                                          u"The reference descriptor has more fields than the target index.");
    // Source i belongs to key field i, so the order of the sources in the descriptor decides which
    // columns are matched.
    for (int32_t i = 0; i < SourceCount(); ++i)
        reSources[i]->Initialize(composite.KeyFields(i).FieldNumber(), cursor);
    reTargetKeyDescriptor = &composite;
    reTargetIndexNumber = number;
    reTargetCursorPrepared = true;
}

// Called before the target cursor goes, as the key and field descriptors belong to its table.
// Clearing the flag makes the next range or comparison run PrepareTarget again.
void TkrReferenceEngine::UnprepareTarget() noexcept {
    reTargetCursorPrepared = false;
    reTargetKeyDescriptor = nullptr;
    reFieldsDescriptor = nullptr;
    reTargetIndexNumber = -1;
    reTargetRecordBuffer1 = {};
    reTargetRecordBuffer2 = {};
}

// Limits the target cursor to the records whose leading key fields equal the source fields of
// aRecord. Start and end receive the same values, so a source value of 7 gives the range from 7 to
// 7. A result of false means that a null source field with SkipOnNull exempts the record from the
// whole reference; no range is set then, and no action may run.
bool TkrReferenceEngine::SetTargetRange(const uint8_t* aRecord, bool& aSomeSourceNull) {
    if (!reTargetCursorPrepared) PrepareTarget();
    aSomeSourceNull = false;
    uint8_t* start = TargetRecordBuffer1();
    uint8_t* end = TargetRecordBuffer2();
    // Both buffers may hold a compared key or a record from an earlier action, so they are reset
    // before the key fields are filled in.
    reFieldsDescriptor->InitRecord(start);
    reFieldsDescriptor->InitRecord(end);
    for (const auto& source : reSources) {
        bool isNull = false;
        uint32_t code = source->SetValueTo(vutRangeStart, start, aRecord, &isNull);
        if (code == 0) code = source->SetValueTo(vutRangeEnd, end, aRecord, &isNull);
        if (code != 0) throw EkrReferenceEngineException(code);
        // A null field without SkipOnNull still takes part and is searched for as null. The caller
        // learns of it through aSomeSourceNull, since single actions can have a SkipOnNull of
        // their own.
        if (isNull) {
            aSomeSourceNull = true;
            if (source->Descriptor().SkipOnNull()) return false;
        }
    }
    const int32_t count = SourceCount();
    if (const uint32_t code =
            reTargetCursor->Cursor().RangeSet(count, 0, false, start, true, count, 0, false, end, true))
        throw EkrReferenceEngineException(code);
    return true;
}

// Compares the two records after their fields have been converted to the target's types, and with
// the target index. A difference that this index ignores, such as letter case in a
// case-insensitive one, is no change. Both buffers are overwritten, so this has to run before
// SetTargetRange and not between it and an action.
bool TkrReferenceEngine::SourceKeyChanged(const uint8_t* aNewRecord, const uint8_t* aOldRecord) {
    if (!reTargetCursorPrepared) PrepareTarget();
    uint8_t* newKey = TargetRecordBuffer1();
    uint8_t* oldKey = TargetRecordBuffer2();
    reFieldsDescriptor->InitRecord(newKey);
    reFieldsDescriptor->InitRecord(oldKey);
    for (const auto& source : reSources) {
        uint32_t code = source->SetValueTo(vutCompare, newKey, aNewRecord, nullptr);
        if (code == 0) code = source->SetValueTo(vutCompare, oldKey, aOldRecord, nullptr);
        if (code != 0) throw EkrReferenceEngineException(code);
    }
    int8_t order = 0;
    if (const uint32_t code =
            reTargetCursor->Cursor().CompareKeys(SourceCount(), 0, false, newKey, false, oldKey, order))
        throw EkrReferenceEngineException(code);
    return order != 0;
}

// Runs this reference's actions for one event. An event without actions returns before the target
// cursor is touched, so it costs no opening. The result is 0 or the decorated code of the first
// action that fails; trouble in setting the range is thrown instead.
uint32_t TkrReferenceEngine::Notify(int aAction, bool aBefore, const TkrRecordNotification& aArgs) {
    if (aAction < 0 || aAction >= krEngineActionSlots) return 0;
    const std::vector<TkrBaseActionEngine*>& actions =
        reActionMapping[aBefore ? 1 : 0][static_cast<size_t>(aAction)];
    if (actions.empty()) return 0;
    reTargetCursor->BeginUse();
    // Ends the use on each way out, including exceptions. Without that the count would stay above
    // 0 and the target cursor could no longer be closed on request.
    struct EndUse {
        TkrBaseTargetCursorEngine& Target;
        ~EndUse() { Target.EndUse(); }
    } endUse{*reTargetCursor};

    bool someNull = false;
    bool rangeFromNew = false;
    switch (aAction) {
        case krRecordInsertAction:
            if (!SetTargetRange(aArgs.NewRecord, someNull)) return 0;
            break;
        case krRecordDeleteAction:
            if (!SetTargetRange(aArgs.OldRecord, someNull)) return 0;
            break;
        case krRecordModifyAction:
            // After a modification, target records can still stand under the old key, while a
            // check of the new key needs the new one. The first action decides which range is set
            // first.
            if (!aBefore) {
                // Nothing happens while the source key stays the same under the target index's rules.
                if (!SourceKeyChanged(aArgs.NewRecord, aArgs.OldRecord)) return 0;
                rangeFromNew = actions.front()->WantsNewOnAfterModify();
            }
            // The condition groups as (aBefore || rangeFromNew): the new record is used before the
            // change, and after it if the first action wants it.
            if (!SetTargetRange(aBefore || rangeFromNew ? aArgs.NewRecord : aArgs.OldRecord, someNull))
                return 0;
            break;
        default:
            return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, u"Action not supported");
    }
    for (TkrBaseActionEngine* action : actions) {
        // someNull comes from the latest SetTargetRange, so it describes the record whose range is
        // set at this moment.
        if (someNull && action->Descriptor().SkipOnNull()) continue;
        // Changes the range when the next action wants the other record. After a change from 7 to
        // 9, an action that wants the old key works on 7, and a following one that wants the new
        // key gets a range on 9. Neighbouring actions with the same wish share one range.
        if (aAction == krRecordModifyAction && action->WantsNewOnAfterModify() != rangeFromNew) {
            rangeFromNew = !rangeFromNew;
            if (!SetTargetRange(rangeFromNew ? aArgs.NewRecord : aArgs.OldRecord, someNull)) return 0;
        }
        if (const uint32_t code = action->Execute(aAction, aBefore, aArgs)) return DecorateError(code);
    }
    return 0;
}

// Puts the names of both tables and their fields in front of the error text and returns the code
// unchanged, so callers can pass it on directly. The text has the form "Referential Integrity
// Violation. T(A) -> Customers(K): " followed by the message.
uint32_t TkrReferenceEngine::DecorateError(uint32_t aErrorCode) {
    uint32_t code = 0;
    std::u16string message;
    EkrBaseException::GetLastConvertedException(code, message);
    // The last recorded message is used only if it belongs to this code; otherwise a marker takes
    // its place, so that the text of an unrelated earlier error does not end up here.
    if (code != aErrorCode || message.empty()) message = krcOrgMessageMarker();
    std::u16string target;
    try {
        target = reDescriptor->TargetCursor().ReferencedTableName();
    } catch (const EkrBaseException&) {
        // a relative target that names no table: the message goes without the name
    }
    std::u16string text = u"Referential Integrity Violation. " + reParent->Cursor().ecFullName() + u"(" +
                          JoinNames(SourceCount(), [&](int32_t i) { return reSources[i]->GetSourceName(); }) +
                          u") -> " + target + u"(" +
                          JoinNames(SourceCount(), [&](int32_t i) { return reSources[i]->GetTargetName(); }) +
                          u"): " + message;
    EkrBaseException::SetLastConvertedException(aErrorCode, text);
    return aErrorCode;
}

// --- The handler of a cursor ----------------------------------------------------------------------------

std::unique_ptr<TkrRefIntegrityHandler> TkrRefIntegrityHandler::CreateFor(
    const TkrBaseTableDescriptor& aTable, IkrRefIntegrityCursor& aCursor) {
    const TkrRefIntegrityDescriptor* descriptor = LookupRefIntegrityDescriptor(aTable);
    // A table without referential integrity gets no handler, so the caller has to expect null.
    if (descriptor == nullptr) return nullptr;
    return std::make_unique<TkrRefIntegrityHandler>(*descriptor, aCursor);
}

// rieCursor is set before the references are made, because their source and action engines ask for
// the handler's cursor in their constructors. Descriptor and cursor are held by plain pointers and
// have to outlive the handler.
TkrRefIntegrityHandler::TkrRefIntegrityHandler(const TkrRefIntegrityDescriptor& aDescriptor,
                                               IkrRefIntegrityCursor& aCursor)
    : rieDescriptor(&aDescriptor), rieCursor(&aCursor) {
    for (int32_t i = 0; i < aDescriptor.ReferenceCount(); ++i)
        rieReferences.push_back(TkrReferenceEngine::CreateFor(*this, aDescriptor.Reference(i)));
}

TkrRefIntegrityHandler::~TkrRefIntegrityHandler() {
    while (!rieReferences.empty()) rieReferences.pop_back();
}

// Returns at once if no reference registered for this event; AddActionMapping has noted the wanted
// ones during construction.
uint32_t TkrRefIntegrityHandler::Notify(int aAction, bool aBefore, const TkrRecordNotification& aArgs) {
    if (!Wants(aAction, aBefore)) return 0;
    // References are asked from last to first, and the first code other than 0 ends the round.
    // With three references, a failure in number 2 means that 1 and 0 are not asked.
    for (auto at = rieReferences.rbegin(); at != rieReferences.rend(); ++at)
        if (const uint32_t code = (*at)->Notify(aAction, aBefore, aArgs)) return code;
    return 0;
}

}  // namespace kr
