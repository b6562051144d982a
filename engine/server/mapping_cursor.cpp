#include "engine/server/mapping_cursor.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "engine/dictionary/bookmark_handler.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_value_engines.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/validation_engines.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"

namespace kr {

namespace {

constexpr std::u16string_view kNotSupported = u"%s is not supported by %s";

bool HasOption(TkrInsertOptions aOptions, TkrInsertOption aOption) noexcept {
    return (aOptions & (1u << aOption)) != 0;
}

// Raises the read-original override of a cursor for the length of a scope.
class ReadOrgOverride {
  public:
    explicit ReadOrgOverride(TkrServerBaseCursor& aCursor) : rooCursor(aCursor) {
        aCursor.sbcBeginReadOrgOverride();
    }
    ~ReadOrgOverride() { rooCursor.sbcEndReadOrgOverride(); }
    ReadOrgOverride(const ReadOrgOverride&) = delete;
    ReadOrgOverride& operator=(const ReadOrgOverride&) = delete;

  private:
    TkrServerBaseCursor& rooCursor;
};

}  // namespace

// ---- mapping handler ----

TkrBaseMappingHandler::TkrBaseMappingHandler(std::unique_ptr<TkrDataDictionary> aDictionary,
                                             TkrBaseTableDescriptor* aTableDescriptor)
    : bmhDictionary(std::move(aDictionary)),
      bmhTableDescriptor(aTableDescriptor != nullptr ? aTableDescriptor : bmhDictionary.get()) {}

TkrBaseMappingHandler::~TkrBaseMappingHandler() = default;

// ---- mapping filter engine ----

const TkrMappingFilterEngine::Class TkrMappingFilterEngine::ClassInfo{
    {u"TkrMappingFilterEngine", &TkrBaseFilterEngine::ClassInfo, nullptr}, nullptr};

TkrMappingFilterEngine::TkrMappingFilterEngine(TkrServerMappingCursor* aMappingCursor,
                                               const std::unique_ptr<TkrBaseFilterEngine>* aFilter)
    : TkrBaseFilterEngine(nullptr, nullptr), mfMappingCursor(aMappingCursor), mfFilter(aFilter) {
    if (aMappingCursor != nullptr)
        mfTempRecord.resize(static_cast<size_t>(aMappingCursor->OuterRecordLength()));
}

TkrMappingFilterEngine::TkrMappingFilterEngine(TkrServerMappingCursor& aMappingCursor,
                                               TkrBaseFilterEngine* aFilter)
    : TkrBaseFilterEngine(nullptr, nullptr),
      mfMappingCursor(&aMappingCursor),
      mfFixed(aFilter),
      mfTempRecord(static_cast<size_t>(aMappingCursor.OuterRecordLength())) {}

bool TkrMappingFilterEngine::bfGetActive() const {
    const TkrBaseFilterEngine* watched = Watched();
    return watched != nullptr && watched->Active();
}

std::unique_ptr<TkrBaseFilterEngine> TkrMappingFilterEngine::Duplicate(IkrFieldsSource*) const {
    return std::make_unique<TkrMappingFilterEngine>(nullptr, nullptr);
}

std::unique_ptr<TkrBaseFilterDescriptor> TkrMappingFilterEngine::CreateDescriptor() const {
    throw EkrMappingFilterEngine(DBIERR_NOTSUPPORTED, kNotSupported,
                                 {std::u16string_view(u"CreateDescriptor"), ClassType().Name});
}

bool TkrMappingFilterEngine::MatchesBuffer(const uint8_t* aBuffer) {
    TkrBaseFilterEngine* watched = Watched();
    if (watched == nullptr || !watched->Active()) return true;
    if (mfMappingCursor == nullptr) return watched->MatchesBuffer(aBuffer);
    // A record that cannot be shown cannot be judged either.
    if (const uint32_t code = mfMappingCursor->MappingHandler()->MapRecordOut(aBuffer, mfTempRecord.data()))
        throw EkrMappingFilterEngine(code);
    return watched->MatchesBuffer(mfTempRecord.data());
}

bool TkrMappingFilterEngine::IsEvalLocal() const {
    const TkrBaseFilterEngine* watched = Watched();
    return watched != nullptr && watched->IsEvalLocal();
}

bool TkrMappingFilterEngine::IsEvalRemote() const {
    const TkrBaseFilterEngine* watched = Watched();
    return watched != nullptr && watched->IsEvalRemote();
}

// ---- construction and end ----

void TkrServerMappingCursor::InnerCursorFree::operator()(TkrServerBaseCursor* aCursor) const noexcept {
    try {
        aCursor->Free();
    } catch (...) {
        // The cursor is gone whatever its end reported; nothing is left to undo.
    }
}

TkrServerMappingCursor::TkrServerMappingCursor(TkrServerBaseCursor* aCursor,
                                               std::unique_ptr<TkrBaseMappingHandler> aMapper)
    : TkrServerBaseCursor(aCursor->Database(), aCursor->Timeout(), aCursor->OpenMode()),
      smcOwnedCursor(aCursor),
      smcCursor(aCursor),
      smcMappingHandler(std::move(aMapper)) {
    // The database frees its cursors in the order they came; should the inner one go first, this flag
    // tells.
    smcCursor->asoDestroyFlag = &smcCursorGone;
    try {
        if (!smcMappingHandler) krAssertionFailure(u"mapping_cursor.cpp", __LINE__);
        smcChooseInnerIndex();
        smcPrepareOuterTable();
        if (smcInnerIndexID >= 0)
            smcTakeOverIndex();
        else
            smcOuterIndexID = smcInnerIndexID;
        const TkrFieldsDescriptor& inner = smcCursor->acGetTableDescriptor()->FieldsDescriptor();
        smcRecordBufferInner.resize(static_cast<size_t>(inner.RecordLength()) + 8);
        inner.InitRecord(smcRecordBufferInner.data());
        const TkrFieldsDescriptor& outer = smcMappingHandler->TableDescriptor()->FieldsDescriptor();
        smcOuterRecordLength = outer.RecordLength();
        smcRecordBufferOuter.resize(static_cast<size_t>(smcOuterRecordLength) + 8);
        outer.InitRecord(smcRecordBufferOuter.data());
        // The inner cursor's navigation consults whatever filters this cursor holds at the time.
        TkrFilterID filterID = 0;
        smcCursor->sbcFilterAddCustom(std::make_unique<TkrMappingFilterEngine>(this, &sbcFilter), filterID);
        TkrKeyFilterID keyFilterID = 0;
        smcCursor->sbcKeyFilterAddCustomEngine(
            std::make_unique<TkrMappingFilterEngine>(nullptr, &sbcKeyFilter), keyFilterID);
    } catch (...) {
        smcFreeOwned();
        throw;
    }
}

void TkrServerMappingCursor::AfterConstruction() {
    TkrServerBaseCursor::AfterConstruction();
    smcMappingHandler->Initialize(this);
}

void TkrServerMappingCursor::PrepareDestroy() {
    TkrServerBaseCursor::PrepareDestroy();
    smcFreeOwned();
}

TkrServerMappingCursor::~TkrServerMappingCursor() { smcFreeOwned(); }

void TkrServerMappingCursor::smcFreeOwned() noexcept {
    // Whatever was built over the outer layout goes before the handler that owns the layout.
    sbcFilter.reset();
    sbcKeyFilter.reset();
    sbcDefaultValueHandler.reset();
    sbcDefaultValueHandlerClient.reset();
    sbcValidationsHandler.reset();
    smcBookmarkHandler.reset();
    smcKeyEngine.reset();
    smcMappingHandler.reset();
    // An inner cursor its database freed first is not freed again.
    if (smcCursorGone.load())
        (void)smcOwnedCursor.release();
    else
        smcOwnedCursor.reset();
    smcCursor = nullptr;
}

bool TkrServerMappingCursor::smcIndexUsable(int32_t aIndex) const {
    const TkrMainIndicesDescriptor* indices = smcCursor->acGetTableDescriptor()->IndicesDescriptor();
    if (indices == nullptr || aIndex < 0 || aIndex >= indices->IndexCount()) return false;
    const TkrBaseKeyDescriptor& key = indices->IndexDescriptor(aIndex).KeyDescriptor();
    if (key.Filter() != nullptr) return false;
    if (dynamic_cast<const TkrRefKeyDescriptor*>(&key) != nullptr) return true;
    const auto* composite = dynamic_cast<const TkrCompKeyDescriptor*>(&key);
    if (composite == nullptr || composite->KeyFieldCount() == 0) return false;
    for (int32_t i = 0; i < composite->KeyFieldCount(); ++i)
        if (smcMappingHandler->MapFieldNoOut(composite->KeyFields(i).FieldNumber()) < 0) return false;
    return true;
}

void TkrServerMappingCursor::smcChooseInnerIndex() {
    krCheck(smcCursor->sbcGetIndexID(smcInnerIndexID));
    if (smcInnerIndexID >= 0 && smcIndexUsable(smcInnerIndexID)) return;
    const TkrMainIndicesDescriptor* indices = smcCursor->acGetTableDescriptor()->IndicesDescriptor();
    const int32_t count = indices != nullptr ? indices->IndexCount() : 0;
    // Candidates in order, each once: reference keys, the default index, every other usable index.
    std::vector<int32_t> candidates;
    const auto consider = [&](int32_t aIndex) {
        if (smcIndexUsable(aIndex) &&
            std::find(candidates.begin(), candidates.end(), aIndex) == candidates.end())
            candidates.push_back(aIndex);
    };
    for (int32_t i = 0; i < count; ++i)
        if (dynamic_cast<const TkrRefKeyDescriptor*>(&indices->IndexDescriptor(i).KeyDescriptor()) != nullptr)
            consider(i);
    if (count > 0) consider(indices->DefaultIndex());
    for (int32_t i = 0; i < count; ++i) consider(i);
    for (const int32_t candidate : candidates) {
        // A switch the table refuses (an index that must be rebuilt first) leaves the next candidate.
        if (smcCursor->sbcSwitchToIndex(u"", candidate, false) == 0) {
            krCheck(smcCursor->sbcGetIndexID(smcInnerIndexID));
            if (smcInnerIndexID >= 0) return;
        }
    }
    // An index the outer layout cannot show is not kept: the records come in storage order.
    if (smcInnerIndexID >= 0) {
        krCheck(smcCursor->sbcSwitchToIndex(u"", -1, false));
        krCheck(smcCursor->sbcGetIndexID(smcInnerIndexID));
    }
}

void TkrServerMappingCursor::smcPrepareOuterTable() {
    TkrBaseTableDescriptor& outer = *smcMappingHandler->TableDescriptor();
    if (TkrBaseRecordDescriptor* record = outer.RecordDescriptor()) record->SetFileNumber(0);
    if (TkrBaseAutoIncDescriptor* autoInc = outer.AutoIncDescriptor()) autoInc->SetFileNumber(0);
    if (TkrBaseBlobDescriptor* blob = outer.BlobDescriptor()) blob->SetFileNumber(0);
    outer.RemoveIndicesDescriptor();
}

void TkrServerMappingCursor::smcTakeOverIndex() {
    const TkrMainIndicesDescriptor& innerIndices = *smcCursor->acGetTableDescriptor()->IndicesDescriptor();
    const TkrIndexDescriptor& source = innerIndices.IndexDescriptor(smcInnerIndexID);
    TkrBaseTableDescriptor& outer = *smcMappingHandler->TableDescriptor();
    TkrMainIndicesDescriptor& indices = outer.AddIndicesDescriptor(
        &static_cast<const TkrMainIndicesDescriptor::Class&>(innerIndices.ClassType()));
    indices.SetIndicesEngine(innerIndices.IndicesEngine());
    TkrIndexDescriptor& index =
        indices.AddIndex(source.Name(), 0, source.Dups(), source.Desc(),
                         &static_cast<const TkrBaseKeyDescriptor::Class&>(source.KeyDescriptor().ClassType()),
                         &static_cast<const TkrIndexDescriptor::Class&>(source.ClassType()));
    index.Assign(source);
    if (auto* composite = dynamic_cast<TkrCompKeyDescriptor*>(&index.KeyDescriptor())) {
        for (int32_t i = 0; i < composite->KeyFieldCount(); ++i) {
            TkrKeyFieldDescriptor& keyField = composite->KeyFields(i);
            keyField.SetFieldNumber(smcMappingHandler->MapFieldNoOut(keyField.FieldNumber()));
        }
    }
    // Keys and bookmarks pass between the two sides byte for byte: the layouts of the key must agree.
    if (index.KeyDescriptor().KeyLen() != source.KeyDescriptor().KeyLen())
        krAssertionFailure(u"mapping_cursor.cpp", __LINE__);
    smcKeyEngine = TkrBaseKeyEngine::CreateFor(index.KeyDescriptor());
    smcOuterIndexID = 0;
    smcBookmarkHandler = std::make_unique<TkrBookmarkHandler>(smcOuterIndexID, smcKeyEngine.get());
    smcBookmarkBuffer.resize(static_cast<size_t>(smcBookmarkHandler->BookmarkSize()));
}

// ---- shared steps ----

template <class Op>
uint32_t TkrServerMappingCursor::smcGuarded(Op&& aOp) {
    try {
        return aOp();
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

template <class Read>
uint32_t TkrServerMappingCursor::smcReadMapped(PkrByteArray aData, Read&& aRead) {
    return smcGuarded([&] {
        uint32_t code = aRead(aData != nullptr ? smcRecordBufferInner.data() : nullptr);
        if (code == 0 && aData != nullptr)
            code = smcMappingHandler->MapRecordOut(smcRecordBufferInner.data(), aData);
        return code;
    });
}

uint32_t TkrServerMappingCursor::smcMapFieldIn(int32_t aFieldNo, int32_t& aInnerField) {
    aInnerField = -1;
    if (aFieldNo == -1) return 0;
    if (aFieldNo >= 0 && aFieldNo < smcMappingHandler->TableDescriptor()->FieldsDescriptor().FieldCount()) {
        aInnerField = smcMappingHandler->MapFieldNoIn(aFieldNo);
        if (aInnerField >= 0) return 0;
        aInnerField = -1;
    }
    return EkrBaseException::krSetMessage(DBIERR_INVALIDDESCNUM, u"Invalid field number: %d", {aFieldNo});
}

template <class Op>
uint32_t TkrServerMappingCursor::smcOnBlobField(int32_t aFieldNo, Op&& aOp) {
    int32_t inner = -1;
    if (const uint32_t code = smcMapFieldIn(aFieldNo, inner)) return code;
    return aOp(inner);
}

uint32_t TkrServerMappingCursor::smcNotSupported(std::u16string_view aOperation) {
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, kNotSupported, {aOperation, ClassName()});
}

// ---- layout and identity ----

// Once prepared for destruction the cursor has no layout any more.
TkrDataDictionary* TkrServerMappingCursor::ac_GetDictionary() {
    return smcMappingHandler ? smcMappingHandler->Dictionary() : nullptr;
}

TkrBaseTableDescriptor* TkrServerMappingCursor::acGetTableDescriptor() {
    return smcMappingHandler ? smcMappingHandler->TableDescriptor() : nullptr;
}

std::u16string TkrServerMappingCursor::acGetFullName() { return smcCursor->acGetFullName(); }
std::u16string TkrServerMappingCursor::sbcGetRootName() { return smcCursor->sbcGetRootName(); }
std::u16string TkrServerMappingCursor::sbcExtractPassword() { return smcCursor->sbcExtractPassword(); }
TkrIndexPathPosition TkrServerMappingCursor::sbcGetPosition() { return smcCursor->sbcGetPosition(); }

void TkrServerMappingCursor::sbcSetOnRequestClose(Ref<IkrRequestCloseHandler> aHandler) {
    std::lock_guard guard(smcPadLock);
    TkrServerBaseCursor::sbcSetOnRequestClose(std::move(aHandler));
}

uint32_t TkrServerMappingCursor::sbcRenameField(int32_t aFieldNo, std::u16string_view aNewName) {
    TkrFieldsDescriptor& fields = smcMappingHandler->TableDescriptor()->FieldsDescriptor();
    if (aFieldNo < 0 || aFieldNo >= fields.FieldCount()) return DBIERR_INVALIDDESCNUM;
    return smcGuarded([&] {
        fields.FieldDescriptor(aFieldNo).ChangeName(aNewName);
        return 0u;
    });
}

void TkrServerMappingCursor::sbcBeginReadOrgOverride() {
    TkrServerBaseCursor::sbcBeginReadOrgOverride();
    smcCursor->sbcBeginReadOrgOverride();
}

void TkrServerMappingCursor::sbcEndReadOrgOverride() {
    TkrServerBaseCursor::sbcEndReadOrgOverride();
    smcCursor->sbcEndReadOrgOverride();
}

// ---- index, keys and ranges ----

uint32_t TkrServerMappingCursor::sbcSwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, bool) {
    if (aIndexName.empty() || aIndexID == -1) return 0;
    return smcNotSupported(u"sbcSwitchToIndex");
}

uint32_t TkrServerMappingCursor::sbcGetIndexID(int32_t& aIndexID) {
    aIndexID = smcOuterIndexID;
    return 0;
}

void TkrServerMappingCursor::sbcRangeSet(int32_t, int32_t, bool, PkrByteArray, bool, int32_t, int32_t, bool,
                                         PkrByteArray, bool) {
    throw EkrBaseException(DBIERR_NOTSUPPORTED, kNotSupported,
                           {std::u16string_view(u"sbcRangeSet"), ClassName()});
}

uint32_t TkrServerMappingCursor::sbcSetToKey(TkrSearchKeyAction, int32_t, int32_t, bool, PkrByteArray) {
    return smcNotSupported(u"sbcSetToKey");
}

uint32_t TkrServerMappingCursor::sbcRecordGetForKey(int32_t, int32_t, bool, PkrByteArray, PkrByteArray, bool,
                                                    bool) {
    return smcNotSupported(u"sbcRecordGetForKey");
}

uint32_t TkrServerMappingCursor::sbcCompareKeys(int32_t, int32_t, bool, PkrByteArray, bool, PkrByteArray,
                                                TkrValueRelationship& aResult) {
    aResult = 0;
    return smcNotSupported(u"sbcCompareKeys");
}

IkrFieldsSource* TkrServerMappingCursor::sbcGetKeyFieldsSource() {
    // Key filters name the fields of the outer layout; the key bytes are the same on both sides.
    if (smcKeyEngine) return smcKeyEngine.get();
    return smcCursor->sbcGetKeyFieldsSource();
}

// ---- positioning and bookmarks ----

void TkrServerMappingCursor::sbcSetToBegin() { smcCursor->sbcSetToBegin(); }
void TkrServerMappingCursor::sbcSetToEnd() { smcCursor->sbcSetToEnd(); }

uint32_t TkrServerMappingCursor::sbcSetToCursor(TkrAbstractCursor* aCursor) {
    if (auto* mapping = dynamic_cast<TkrServerMappingCursor*>(aCursor)) aCursor = mapping->InnerCursor();
    return smcCursor->sbcSetToCursor(aCursor);
}

uint32_t TkrServerMappingCursor::sbcSetToFilter(TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter,
                                                bool aForward) {
    if (aFilter == nullptr) return smcCursor->sbcSetToFilter(nullptr, aKeyFilter, aForward);
    TkrMappingFilterEngine mapped(*this, aFilter);
    return smcCursor->sbcSetToFilter(&mapped, aKeyFilter, aForward);
}

uint32_t TkrServerMappingCursor::sbcGetBookmarkSize(uint32_t& aSize) {
    return smcCursor->sbcGetBookmarkSize(aSize);
}

uint32_t TkrServerMappingCursor::sbcGetBookmark(PkrByteArray aBookmark, uint32_t aSize) {
    const uint32_t code = smcCursor->sbcGetBookmark(aBookmark, aSize);
    if (code == 0 && smcBookmarkHandler && aSize >= static_cast<uint32_t>(smcBookmarkHandler->BookmarkSize()))
        smcBookmarkHandler->Restamp(aBookmark, smcOuterIndexID);
    return code;
}

uint32_t TkrServerMappingCursor::sbcCompareBookmarks(PkrByteArray aBookmark1, PkrByteArray aBookmark2,
                                                     uint32_t aSize, TkrValueRelationship& aCompResult) {
    if (!smcBookmarkHandler)
        return smcCursor->sbcCompareBookmarks(aBookmark1, aBookmark2, aSize, aCompResult);
    int result = 0;
    const uint32_t code = smcBookmarkHandler->CompareBookmarks(
        aBookmark1, aBookmark2, static_cast<int32_t>(std::min<uint32_t>(aSize, INT32_MAX)), result);
    aCompResult = static_cast<TkrValueRelationship>(result);
    return code;
}

uint32_t TkrServerMappingCursor::sbcSetToBookmark(PkrByteArray aBookmark, uint32_t aSize) {
    if (!smcBookmarkHandler ||
        smcBookmarkHandler->CheckBookmark(aBookmark,
                                          static_cast<int32_t>(std::min<uint32_t>(aSize, INT32_MAX))) != 0)
        return smcCursor->sbcSetToBookmark(aBookmark, aSize);
    std::copy_n(aBookmark, smcBookmarkBuffer.size(), smcBookmarkBuffer.begin());
    smcBookmarkHandler->Restamp(smcBookmarkBuffer.data(), smcInnerIndexID);
    return smcCursor->sbcSetToBookmark(smcBookmarkBuffer.data(),
                                       static_cast<uint32_t>(smcBookmarkBuffer.size()));
}

uint32_t TkrServerMappingCursor::sbcBookmarkAsVariant(PkrByteArray aBookmark, uint32_t aSize,
                                                      os::Variant& aVariant) {
    if (!smcBookmarkHandler) return smcCursor->sbcBookmarkAsVariant(aBookmark, aSize, aVariant);
    return smcBookmarkHandler->BookmarkAsVariant(
        aBookmark, static_cast<int32_t>(std::min<uint32_t>(aSize, INT32_MAX)), aVariant);
}

uint32_t TkrServerMappingCursor::sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) {
    return smcCursor->sbcRecNoGet(aRecNo, aFlipOrder);
}
uint32_t TkrServerMappingCursor::sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) {
    return smcCursor->sbcRecNoSet(aRecNo, aFlipOrder);
}
int64_t TkrServerMappingCursor::sacGetRefNr() { return smcCursor->sacGetRefNr(); }
void TkrServerMappingCursor::sacSetRefNr(int64_t aRefNr) { smcCursor->sacSetRefNr(aRefNr); }

// ---- records ----

uint32_t TkrServerMappingCursor::sbcRecordGet(TkrLockType aLockType, PkrByteArray aData) {
    return smcReadMapped(aData,
                         [&](PkrByteArray aInner) { return smcCursor->sbcRecordGet(aLockType, aInner); });
}

uint32_t TkrServerMappingCursor::sbcRecordGetNext(TkrLockType aLockType, PkrByteArray aData) {
    return smcReadMapped(aData,
                         [&](PkrByteArray aInner) { return smcCursor->sbcRecordGetNext(aLockType, aInner); });
}

uint32_t TkrServerMappingCursor::sbcRecordGetPrior(TkrLockType aLockType, PkrByteArray aData) {
    return smcReadMapped(
        aData, [&](PkrByteArray aInner) { return smcCursor->sbcRecordGetPrior(aLockType, aInner); });
}

uint32_t TkrServerMappingCursor::sacGetRecordByID(int64_t aRefNr, PkrByteArray aRecordBuffer) {
    return smcReadMapped(aRecordBuffer,
                         [&](PkrByteArray aInner) { return smcCursor->sacGetRecordByID(aRefNr, aInner); });
}

uint32_t TkrServerMappingCursor::sbcRecordDelete(PkrByteArray aData) {
    return smcReadMapped(aData, [&](PkrByteArray aInner) { return smcCursor->sbcRecordDelete(aInner); });
}

uint32_t TkrServerMappingCursor::sbcRecordInsert(TkrLockType aLockType, TkrInsertOptions aInsertOptions,
                                                 PkrByteArray aData) {
    if (aData == nullptr) return DBIERR_INVALIDPARAM;
    return smcGuarded([&] {
        if (HasOption(aInsertOptions, ioSetDefault) && sbcDefaultValueHandler)
            sbcDefaultValueHandler->SetDefaultValuesInsert(aData);
        if (HasOption(aInsertOptions, ioValidate) && sbcValidationsHandler)
            sbcValidationsHandler->ValidateRecord(nullptr, aData);
        uint8_t* inner = smcRecordBufferInner.data();
        smcCursor->acGetTableDescriptor()->FieldsDescriptor().InitRecord(inner);
        if (const uint32_t code = smcMappingHandler->MapRecordIn(aData, inner)) return code;
        return smcCursor->sbcRecordInsert(aLockType, aInsertOptions, inner);
    });
}

uint32_t TkrServerMappingCursor::sbcRecordModify(PkrByteArray aData, bool aReleaseLock) {
    if (aData == nullptr) return DBIERR_INVALIDPARAM;
    return smcGuarded([&] {
        if (sbcDefaultValueHandler) sbcDefaultValueHandler->SetDefaultValuesModify(aData);
        uint8_t* inner = smcRecordBufferInner.data();
        if (sbcValidationsHandler) {
            // The stored record as it was before the transaction, against which the change is judged; its
            // read also leaves the stored inner record in the inner buffer.
            uint32_t code = 0;
            {
                const ReadOrgOverride original(*this);
                code = sbcRecordGet(krltNoLock, smcRecordBufferOuter.data());
            }
            if (code != 0) return code;
            sbcValidationsHandler->ValidateRecord(smcRecordBufferOuter.data(), aData);
        } else if (const uint32_t code = smcCursor->sbcRecordGet(krltNoLock, inner)) {
            return code;
        }
        // Inner fields without outer counterpart keep what is stored.
        if (const uint32_t code = smcMappingHandler->MapRecordIn(aData, inner)) return code;
        return smcCursor->sbcRecordModify(inner, aReleaseLock);
    });
}

namespace {

// What the record iterator of an inner iteration needs: where the mapped record goes and whom to tell.
struct TkrMappedIteration {
    TkrBaseMappingHandler* Handler;
    uint8_t* Target;
    TkrKeyIterator KeyIterator;
    TkrRecordIterator RecIterator;
    void* Cookie;

    static TkrKeyIteratorResult Key(void* aCookie, int64_t aRefNr, const uint8_t* aKey) {
        const auto& self = *static_cast<const TkrMappedIteration*>(aCookie);
        return self.KeyIterator(self.Cookie, aRefNr, aKey);
    }
    static TkrRecordIteratorResult Record(void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
        const auto& self = *static_cast<const TkrMappedIteration*>(aCookie);
        if (const uint32_t code = self.Handler->MapRecordOut(aRecord, self.Target))
            throw EkrBaseException(code);
        return self.RecIterator != nullptr ? self.RecIterator(self.Cookie, aRefNr, self.Target) : rirContinue;
    }
};

}  // namespace

void TkrServerMappingCursor::sbcIterate(PkrByteArray* aData, TkrKeyIterator aKeyIterator,
                                        TkrRecordIterator aRecIterator, bool aBackward, void* aCookie) {
    TkrMappedIteration iteration{
        smcMappingHandler.get(),
        aData != nullptr && *aData != nullptr ? *aData : smcRecordBufferOuter.data(),
        aKeyIterator,
        aRecIterator,
        aCookie,
    };
    PkrByteArray inner = smcRecordBufferInner.data();
    smcCursor->sbcIterate(&inner, aKeyIterator != nullptr ? &TkrMappedIteration::Key : nullptr,
                          &TkrMappedIteration::Record, aBackward, &iteration);
}

uint32_t TkrServerMappingCursor::sbcRecordIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) {
    return smcCursor->sbcRecordIsLocked(aLockType, aLockPresent);
}
uint32_t TkrServerMappingCursor::sbcRecordLockRelease(bool aAllLocks) {
    return smcCursor->sbcRecordLockRelease(aAllLocks);
}
uint32_t TkrServerMappingCursor::sbcGetRecordCount(TkrRecordCountOption aOption, uint32_t& aRecCount,
                                                   bool aEstimate) {
    return smcCursor->sbcGetRecordCount(aOption, aRecCount, aEstimate);
}

uint32_t TkrServerMappingCursor::GetRecordCountExAsync(TkrRecordCountOption,
                                                       TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    return smcNotSupported(u"GetRecordCountExAsync");
}

uint32_t TkrServerMappingCursor::sbcDeleteRecords() { return smcCursor->sbcDeleteRecords(); }

uint32_t TkrServerMappingCursor::sbcRecordInsertBatch(TkrCustomMemoryStream&) {
    return smcNotSupported(u"sbcRecordInsertBatch");
}

uint32_t TkrServerMappingCursor::sbcCopyRecords(TkrAbstractCursor*, TkrBlobCopyMode, int32_t, bool) {
    return smcNotSupported(u"sbcCopyRecords");
}

uint32_t TkrServerMappingCursor::sbcDuplicate(TkrOpenMode, TkrAbstractCursor*& aNewCursor, bool) {
    aNewCursor = nullptr;
    return smcNotSupported(u"sbcDuplicate");
}

// ---- auto-increment, locks, transactions, password, table streams ----

uint32_t TkrServerMappingCursor::sbcAutoIncGet() { return smcCursor->sbcAutoIncGet(); }
uint32_t TkrServerMappingCursor::sbcAutoIncSet(uint32_t aValue) { return smcCursor->sbcAutoIncSet(aValue); }
uint32_t TkrServerMappingCursor::sbcAutoIncSetDirect(uint32_t aValue) {
    return smcCursor->sbcAutoIncSetDirect(aValue);
}
uint32_t TkrServerMappingCursor::sbcBeginContentLock(bool aExclusive, bool aConditional) {
    return smcCursor->sbcBeginContentLock(aExclusive, aConditional);
}
void TkrServerMappingCursor::sbcEndContentLock() { smcCursor->sbcEndContentLock(); }
uint32_t TkrServerMappingCursor::sbcCheckTransactionState() { return smcCursor->sbcCheckTransactionState(); }
uint32_t TkrServerMappingCursor::sbcChangePassword(std::u16string_view aNewPassword) {
    return smcCursor->sbcChangePassword(aNewPassword);
}
TkrLockPresent TkrServerMappingCursor::sbcTableIsLocked(TkrLockType aLockType) {
    return smcCursor->sbcTableIsLocked(aLockType);
}
uint32_t TkrServerMappingCursor::sbcTableLockAcquire(TkrLockType aLockType) {
    return smcCursor->sbcTableLockAcquire(aLockType);
}
uint32_t TkrServerMappingCursor::sbcTableLockRelease(TkrLockType aLockType, bool aAllLocks) {
    return smcCursor->sbcTableLockRelease(aLockType, aAllLocks);
}
uint32_t TkrServerMappingCursor::sbcTableStreamGetList(os::StringList& aStreams, bool aInternal) {
    return smcCursor->sbcTableStreamGetList(aStreams, aInternal);
}
uint32_t TkrServerMappingCursor::sbcTableStreamWrite(std::u16string_view aName, os::Stream& aStream,
                                                     bool aInternal) {
    return smcCursor->sbcTableStreamWrite(aName, aStream, aInternal);
}
uint32_t TkrServerMappingCursor::sbcTableStreamRead(std::u16string_view aName, os::Stream& aStream,
                                                    bool aInternal) {
    return smcCursor->sbcTableStreamRead(aName, aStream, aInternal);
}
uint32_t TkrServerMappingCursor::sbcTableStreamDelete(std::u16string_view aName, bool aInternal) {
    return smcCursor->sbcTableStreamDelete(aName, aInternal);
}

// ---- BLOBs ----

uint32_t TkrServerMappingCursor::sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr) {
    aBlobNr = 0;
    return smcOnBlobField(aFieldNo,
                          [&](int32_t aInner) { return smcCursor->sbcBlobCreate(aInner, aBlobNr); });
}

uint32_t TkrServerMappingCursor::sbcBlobCreateFile(int32_t aFieldNo, std::u16string_view aFileName,
                                                   int64_t& aBlobNr) {
    aBlobNr = 0;
    return smcOnBlobField(
        aFieldNo, [&](int32_t aInner) { return smcCursor->sbcBlobCreateFile(aInner, aFileName, aBlobNr); });
}

uint32_t TkrServerMappingCursor::sbcBlobCreateLink(int32_t aFieldNo, std::u16string_view aTableName,
                                                   int64_t aTableBlobNr, int64_t& aBlobNr) {
    aBlobNr = 0;
    return smcOnBlobField(aFieldNo, [&](int32_t aInner) {
        return smcCursor->sbcBlobCreateLink(aInner, aTableName, aTableBlobNr, aBlobNr);
    });
}

uint32_t TkrServerMappingCursor::sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr) {
    return smcOnBlobField(aFieldNo,
                          [&](int32_t aInner) { return smcCursor->sbcBlobDelete(aInner, aBlobNr); });
}

uint32_t TkrServerMappingCursor::sbcBlobFree(int32_t aFieldNo, int64_t aBlobNr) {
    return smcOnBlobField(aFieldNo, [&](int32_t aInner) { return smcCursor->sbcBlobFree(aInner, aBlobNr); });
}

uint32_t TkrServerMappingCursor::sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength,
                                                  bool aReadOrg) {
    aLength = 0;
    return smcOnBlobField(aFieldNo, [&](int32_t aInner) {
        return smcCursor->sbcBlobGetLength(aInner, aBlobNr, aLength, aReadOrg);
    });
}

bool TkrServerMappingCursor::sbcBlobIsLink(int32_t aFieldNo, int64_t aBlobNr, std::u16string& aSrcTableName,
                                           int64_t& aSrcTableBlobNr) {
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    bool link = false;
    // A field that names no BLOB field holds no link; the reason stays set for the thread.
    smcOnBlobField(aFieldNo, [&](int32_t aInner) {
        link = smcCursor->sbcBlobIsLink(aInner, aBlobNr, aSrcTableName, aSrcTableBlobNr);
        return 0u;
    });
    return link;
}

uint32_t TkrServerMappingCursor::sbcBlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) {
    aModified = false;
    return smcOnBlobField(
        aFieldNo, [&](int32_t aInner) { return smcCursor->sbcBlobModified(aInner, aBlobNr, aModified); });
}

uint32_t TkrServerMappingCursor::sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset,
                                             uint32_t aLen, os::Stream& aStream, bool aReadOrg) {
    return smcOnBlobField(aFieldNo, [&](int32_t aInner) {
        return smcCursor->sbcBlobRead(aInner, aBlobNr, aOffset, aLen, aStream, aReadOrg);
    });
}

uint32_t TkrServerMappingCursor::sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) {
    return smcOnBlobField(
        aFieldNo, [&](int32_t aInner) { return smcCursor->sbcBlobTruncate(aInner, aBlobNr, aBlobLength); });
}

uint32_t TkrServerMappingCursor::sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset,
                                              uint32_t aLen, const void* aBlob) {
    return smcOnBlobField(aFieldNo, [&](int32_t aInner) {
        return smcCursor->sbcBlobWrite(aInner, aBlobNr, aOffset, aLen, aBlob);
    });
}

namespace {

// A mapping cursor as the source of a BLOB copy stands for its inner cursor, with the field translated.
uint32_t CopySourceOf(TkrServerBaseCursor*& aSourceCursor, int32_t& aSourceField) {
    auto* mapping = dynamic_cast<TkrServerMappingCursor*>(aSourceCursor);
    if (mapping == nullptr) return 0;
    int32_t inner = -1;
    if (const uint32_t code = mapping->smcMapFieldIn(aSourceField, inner)) return code;
    aSourceCursor = mapping->InnerCursor();
    aSourceField = inner;
    return 0;
}

}  // namespace

uint32_t TkrServerMappingCursor::sbcBlobCopyPrim(TkrServerBaseCursor* aSourceCursor, int32_t aSourceField,
                                                 int64_t aSourceBlobNr, int32_t aTargetField,
                                                 int64_t& aTargetBlobNr, uint32_t aMaxLength) {
    aTargetBlobNr = 0;
    if (const uint32_t code = CopySourceOf(aSourceCursor, aSourceField)) return code;
    return smcOnBlobField(aTargetField, [&](int32_t aInner) {
        return smcCursor->sbcBlobCopyPrim(aSourceCursor, aSourceField, aSourceBlobNr, aInner, aTargetBlobNr,
                                          aMaxLength);
    });
}

uint32_t TkrServerMappingCursor::sbcBlobCopyContentPrim(TkrServerBaseCursor* aSourceCursor,
                                                        int32_t aSourceField, int64_t aSourceBlobNr,
                                                        int32_t aTargetField, int64_t aTargetBlobNr) {
    if (const uint32_t code = CopySourceOf(aSourceCursor, aSourceField)) return code;
    return smcOnBlobField(aTargetField, [&](int32_t aInner) {
        return smcCursor->sbcBlobCopyContentPrim(aSourceCursor, aSourceField, aSourceBlobNr, aInner,
                                                 aTargetBlobNr);
    });
}

}  // namespace kr
