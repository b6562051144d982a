/*
 * Drives a table cursor that lives on a server: operations are packed into a request carrying the
 * cursor's ID and sent under a message number through rcLink or its session, and the replies are
 * checked for size or range before they reach the caller. A table descriptor held by the cursor's
 * own dictionary supplies record, key and bookmark sizes, and rcIndexID selects which index those
 * sizes refer to. Filters are offered to the server first; one that it does not take is evaluated
 * here, and while such a filter is active, reads loop until a record passes and operations that
 * the server would run blind to it are refused. Changes to records notify the extenders before the
 * request, when they can veto it, and again after success.
 */
#include "engine/client/remote_cursor.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/client/remote_database.h"
#include "engine/client/remote_filter_engine.h"
#include "engine/dictionary/bookmark_handler.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/identifiers.h"

namespace kr {

namespace {

// High part of this class's message numbers, combined by OR with a low byte: 0x300 | 0xF5 gives
// 0x3F5.
constexpr TkrMsgID kCursorHigh = 0x300;
constexpr TkrMsgID kBookmarkMsg = 0x311;
// Fixed part of a bookmark, present with or without an index; an index adds its key length on top.
constexpr uint32_t kSequentialBookmarkSize = 24;
// gboBackwards is a bit position, not a mask, so it is shifted before RecordGetBatch sets or
// clears it.
constexpr uint8_t kBackwards = 1u << gboBackwards;

}  // namespace

// Finds an index by the number it carries, which need not equal its position in the descriptor. A
// table without indices, a negative ID (sequential access) and an unknown number all give nullptr,
// so callers must test the result. The pointer refers into the table descriptor and is not owned
// by the caller.
TkrIndexDescriptor* krIndexByNumber(const TkrBaseTableDescriptor& aTable, int32_t aIndexID) {
    const TkrMainIndicesDescriptor* indices = aTable.IndicesDescriptor();
    if (indices == nullptr || aIndexID < 0) return nullptr;
    for (int32_t i = 0; i < indices->IndexCount(); ++i)
        if (indices->IndexDescriptor(i).Number() == aIndexID) return &indices->IndexDescriptor(i);
    return nullptr;
}

// A key length of 10 gives 24 + 10 = 34 bytes. Sequential access and an unknown index number both
// give the bare 24, so an unknown number is not reported as an error here.
uint32_t krBookmarkSizeFor(const TkrBaseTableDescriptor& aTable, int32_t aIndexID) {
    const TkrIndexDescriptor* index = krIndexByNumber(aTable, aIndexID);
    return kSequentialBookmarkSize +
           (index != nullptr ? static_cast<uint32_t>(index->KeyDescriptor().KeyLen()) : 0);
}

// Takes the dictionary by reference and moves it only after the checks have passed: if the
// constructor throws before that, the caller still owns the dictionary. aCursorID must name a
// cursor already open on the server.
TkrRemoteCursor::TkrRemoteCursor(TkrRemoteDatabase* aDatabase, uint32_t aTimeout, uint32_t aCursorID,
                                 int32_t aIndexID, std::unique_ptr<TkrDataDictionary>& aDictionary,
                                 std::u16string_view aTableName)
    : TkrAbstractCursor(aDatabase, aTimeout),
      rcLink(aDatabase->RemoteSession(), aCursorID),
      rcIndexID(aIndexID),
      rcTableName(aTableName) {
    rcLink.Priority = aDatabase->Link().Priority;
    rcFieldsSource = std::make_unique<TkrRemoteFieldsSource>(this);
    if (aDictionary == nullptr) throw EkrBaseException(DBIERR_INVALIDPARAM);
    // A name with a colon denotes a child table: for u"orders:lines" the descriptor is the child
    // found under "lines". Without a colon the dictionary itself is the table descriptor.
    const size_t colon = rcTableName.find(u':');
    rcTableDescriptor = colon == std::u16string::npos
                            ? static_cast<TkrBaseTableDescriptor*>(aDictionary.get())
                            : &aDictionary->GetChild(std::u16string_view(rcTableName).substr(colon + 1));
    rcRecordLength = rcTableDescriptor->FieldsDescriptor().RecordLength();
    // The record travels with a 16-bit length.
    if (rcRecordLength < 0 || rcRecordLength > 0xFFFF) throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
    aDictionary->MakeReadOnly();
    // Moving the unique_ptr leaves the dictionary object where it is, so rcTableDescriptor, which
    // points at it or into it, stays valid for as long as rcDictionary holds it.
    rcDictionary = std::move(aDictionary);
    // Must follow the choice of rcTableDescriptor, whose indices it reads.
    rcCreateBookmarkHandlers();
}

// Prepares a client-side bookmark handler for the indices whose keys can be compared here. Both
// vectors get one slot per index, in descriptor order, and a slot left null tells the bookmark
// methods that this index has no local handler.
void TkrRemoteCursor::rcCreateBookmarkHandlers() {
    const TkrMainIndicesDescriptor* indices = rcTableDescriptor->IndicesDescriptor();
    const int32_t count = indices != nullptr ? indices->IndexCount() : 0;
    rcKeyEngines.resize(static_cast<size_t>(count));
    rcBookmarkHandlers.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
        std::unique_ptr<TkrBaseKeyEngine> engine;
        // A key engine that cannot be created is no error for the cursor. Both a failure code and
        // an exception leave the engine null, and the index goes without a handler.
        try {
            if (TkrBaseKeyEngine::TryCreateFor(index.KeyDescriptor(), engine) != 0) engine.reset();
        } catch (const std::exception&) {
            engine.reset();
        }
        // Keys built under another collation version are compared by the server alone.
        if (engine == nullptr || engine->NLSVersionChanged()) continue;
        // The handler receives a bare pointer to the engine. Ownership then moves into
        // rcKeyEngines, which does not change the address, so the engine must stay there as long
        // as the handler is in use.
        rcBookmarkHandlers[static_cast<size_t>(i)] =
            std::make_unique<TkrBookmarkHandler>(index.Number(), engine.get());
        rcKeyEngines[static_cast<size_t>(i)] = std::move(engine);
    }
}

// Gives the handler that fits the current index, or nullptr when the client has none for it.
// Callers must treat nullptr as "ask the server" or "not supported", not as sequential access,
// which has a handler of its own.
const TkrBookmarkHandler* TkrRemoteCursor::rcBookmarkHandler() const {
    // Sequential bookmarks involve no key, so a single handler without an engine is shared by all
    // cursors.
    static const TkrBookmarkHandler sequential(-1, nullptr);
    if (rcIndexID < 0) return &sequential;
    const TkrMainIndicesDescriptor* indices = rcTableDescriptor->IndicesDescriptor();
    // The vector is as long as the index list, so position i is valid in both. Without indices the
    // vector is empty and the null descriptor is never dereferenced.
    for (size_t i = 0; i < rcBookmarkHandlers.size(); ++i)
        if (indices->IndexDescriptor(static_cast<int32_t>(i)).Number() == rcIndexID)
            return rcBookmarkHandlers[i].get();
    return nullptr;
}

// Disconnects the filters, frees them, and closes the server's cursor last. The engines were given
// rcFieldsSource, this cursor and rcLink, so they are released while all three still exist.
TkrRemoteCursor::~TkrRemoteCursor() {
    // The server removes a cursor's filters with it.
    if (rcFilter != nullptr) rcFilter->Disconnect();
    if (rcKeyFilter != nullptr) rcKeyFilter->Disconnect();
    rcFilter.reset();
    rcKeyFilter.reset();
    // A cursor whose database or session is ending was closed on the server with them.
    if (!Database()->Destroying() && !Session()->Destroying())
        rcLink.Close(this, Timeout(), kCursorHigh | 0xFF);
}

// True only while the client itself must test records. Filters that the server evaluates do not
// count, because the records they reject never have to be tested here.
bool TkrRemoteCursor::rcLocalFilterActive() const {
    return rcFilter != nullptr && rcFilter->Active() && rcFilter->IsEvalLocal();
}

// Turns an operation name into an error text such as "RecNoGet is not supported by ..." and
// returns the code that krSetMessage gives for DBIERR_NOTSUPPORTED, so callers can return it
// directly.
uint32_t TkrRemoteCursor::rcNotWithLocalFilter(std::u16string_view aOperation) {
    std::u16string text(aOperation);
    text += u" is not supported by TkrRemoteCursor when a local filter is active";
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, text);
}

// Decides whether a fetched record may be shown to the caller; without an active local filter each
// one may. The server has already locked a record that was read with a lock, so a rejected one is
// unlocked here, or the scan would leave locks on records the caller never sees.
bool TkrRemoteCursor::rcPasses(const uint8_t* aRecord, TkrLockType aLockType) {
    if (!rcLocalFilterActive() || rcFilter->MatchesBuffer(aRecord)) return true;
    if (aLockType != krltNoLock) RecordLockRelease(false);
    return false;
}

// The cast holds because the constructor accepts nothing but a TkrRemoteDatabase and passes it to
// the base class.
TkrRemoteDatabase* TkrRemoteCursor::rcDatabase() const { return static_cast<TkrRemoteDatabase*>(Database()); }

os::HRESULT TkrRemoteCursor::CreateInstanceFor(std::u16string_view, const os::Guid&, IInterface*,
                                               const os::Guid&, Ref<IInterface>& aInterface) {
    aInterface = nullptr;
    return os::E_NOTIMPL;
}

// Stores the new value before telling the server, so later requests, which pass Timeout(), use it
// whatever the server answers. An unchanged value causes no traffic.
void TkrRemoteCursor::atoSetTimeout(uint32_t aValue) {
    if (aValue == Timeout()) return;
    TkrAbstractCursor::atoSetTimeout(aValue);
    rcLink.SetTimeout(this, kCursorHigh | 0xF0, aValue);
}

uint32_t TkrRemoteCursor::OptionClear(std::u16string_view aName) {
    return rcLink.OptionClear(this, Timeout(), kCursorHigh, aName);
}
uint32_t TkrRemoteCursor::OptionSet(std::u16string_view aName, std::u16string_view aValue) {
    return rcLink.OptionSet(this, Timeout(), kCursorHigh, aName, aValue);
}
uint32_t TkrRemoteCursor::OptionGet(std::u16string_view aName, std::u16string& aValue) {
    return rcLink.OptionGet(this, Timeout(), kCursorHigh | 0xF5, aName, aValue);
}
uint32_t TkrRemoteCursor::OptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
    return rcLink.OptionGet(this, Timeout(), kCursorHigh | 0xF6, aName, aValue);
}
uint32_t TkrRemoteCursor::OptionList(os::StringList& aList) {
    return rcLink.OptionList(this, Timeout(), kCursorHigh | 0xF7, aList);
}
uint32_t TkrRemoteCursor::OptionListEffective(os::StringList& aList) {
    return rcLink.OptionList(this, Timeout(), kCursorHigh | 0xF8, aList);
}

uint32_t TkrRemoteCursor::rcBookmarkSize() const { return krBookmarkSizeFor(*rcTableDescriptor, rcIndexID); }

// Says how many key bytes to send with a request. A direct key is an already built index key and
// has the index's key length; otherwise the caller passes a whole record and its full length is
// sent. A null key gives 0, as does a direct key under sequential access.
uint32_t TkrRemoteCursor::rcKeyLength(bool aDirectKey, const void* aKeyData) const {
    if (aKeyData == nullptr) return 0;
    if (!aDirectKey) return static_cast<uint32_t>(rcRecordLength);
    const TkrIndexDescriptor* index = krIndexByNumber(*rcTableDescriptor, rcIndexID);
    return index != nullptr ? static_cast<uint32_t>(index->KeyDescriptor().KeyLen()) : 0;
}

// --- Positioning ---

uint32_t TkrRemoteCursor::SetToBegin() { return rcLink.IdOnly(this, Timeout(), 0x301); }
uint32_t TkrRemoteCursor::SetToEnd() { return rcLink.IdOnly(this, Timeout(), 0x303); }
uint32_t TkrRemoteCursor::RangeReset() { return rcLink.IdOnly(this, Timeout(), 0x375); }

// Cursor IDs have meaning only within one session, so the other cursor must be remote and share
// this one's session. A null cursor or one of another class fails the cast and gets the same
// error. Setting a cursor to itself succeeds without a request.
uint32_t TkrRemoteCursor::SetToCursor(TkrAbstractCursor* aCursor) {
    if (aCursor == this) return 0;
    auto* other = dynamic_cast<TkrRemoteCursor*>(aCursor);
    if (other == nullptr || other->Session() != Session()) return DBIERR_DIFFERENTTABLES;
    return rcLink.Bytes(this, Timeout(), 0x302, TkrByteRecord().U32(rcLink.ID).U32(other->RemoteID()));
}

// Tries the server first and falls back to SetToFilterLocal on two codes: not supported, and a
// stream the other side cannot take. An active local filter also ends up in the fallback, since
// the server would ignore it when choosing the record. Invalid arguments take the same path, and
// SetToFilterLocal refuses them with its own message. Other errors go straight back to the caller.
uint32_t TkrRemoteCursor::SetToFilter(TkrBaseFilterDescriptor* aFilter, TkrBaseFilterDescriptor* aKeyFilter,
                                      bool aForward) {
    uint32_t result = 0;
    if (aFilter == nullptr || aKeyFilter != nullptr) {
        result = EkrBaseException::krSetMessage(
            DBIERR_NOTSUPPORTED,
            u"TkrRemoteCursor.SetToFilter requires aFilter and does not support aKeyFilter");
    } else if (rcLocalFilterActive()) {
        result = rcNotWithLocalFilter(u"SetToFilter");
    } else {
        TkrMemoryStream request;
        uint8_t id[4];
        // The request is raw bytes in a fixed order: cursor ID in little-endian, the filter
        // description, then one direction byte.
        krPutLE32(id, rcLink.ID);
        request.WriteBuffer(id, 4);
        result = aFilter->WriteToStream(request, rcLink.ServerVersion);
        if (result == 0) {
            const uint8_t forward = aForward ? 1 : 0;
            request.WriteBuffer(&forward, 1);
            result = rcLink.Session->rsRequest(this, rcLink.Priority, 0x304, Timeout(), request.Memory(),
                                               static_cast<uint32_t>(request.Size()), nullptr);
        }
    }
    // What the server cannot do, the client does.
    if (result == DBIERR_NOTSUPPORTED || result == DBIERR_KR_INCOMPATSTREAM)
        result = SetToFilterLocal(aFilter, aKeyFilter, aForward);
    return result;
}

// --- Bookmarks and record numbers ---

uint32_t TkrRemoteCursor::GetBookmark(PkrByteArray aBookmark, uint32_t aSize) {
    if (aBookmark == nullptr && aSize > 0) return DBIERR_INVALIDPARAM;
    return rcLink.Exact(this, Timeout(), kBookmarkMsg, TkrByteRecord().U32(rcLink.ID).U32(aSize), aBookmark,
                        aSize);
}

// Compares locally when the current index has a handler, which saves a round trip. Otherwise the
// server decides, for example when the index was built under another collation version. The result
// is -1, 0 or 1 on both paths, and 0 if the server path fails.
uint32_t TkrRemoteCursor::CompareBookmarks(PkrByteArray aBookmark1, PkrByteArray aBookmark2, uint32_t aSize,
                                           TkrValueRelationship& aCompResult) {
    aCompResult = 0;
    // The size is written as a signed 32-bit integer further on, so anything above 0x7FFFFFFF is
    // refused before the cast.
    if (aBookmark1 == nullptr || aBookmark2 == nullptr || aSize > 0x7FFFFFFF) return DBIERR_INVALIDPARAM;
    if (const TkrBookmarkHandler* handler = rcBookmarkHandler()) {
        int result = 0;
        const uint32_t code =
            handler->CompareBookmarks(aBookmark1, aBookmark2, static_cast<int32_t>(aSize), result);
        // The handler may return any signed number, so only its sign is kept: -7 becomes -1.
        aCompResult = static_cast<TkrValueRelationship>(result < 0 ? -1 : result > 0 ? 1 : 0);
        return code;
    }
    uint8_t relation = 0;
    TkrMemoryStream request;
    {
        TkrWriter w(request);
        w.WriteInteger(static_cast<int32_t>(rcLink.ID));
        w.WriteInteger(static_cast<int32_t>(aSize));
        for (const uint8_t* bookmark : {aBookmark1, aBookmark2}) {
            w.WriteListBegin();
            w.Write(bookmark, static_cast<int32_t>(aSize));
            w.WriteListEnd();
        }
        // The writer buffers its output, so it must be flushed before request.Memory() and
        // request.Size() are read below.
        w.FlushBuffer();
    }
    TkrReplyBytes reply;
    const uint32_t result =
        rcLink.Session->rsRequest(this, rcLink.Priority, 0x312, Timeout(), request.Memory(),
                                  static_cast<uint32_t>(request.Size()), &reply);
    if (result != 0) return result;
    if (reply.size() != 1) return DBIERR_KR_INCOMPATSTREAM;
    relation = reply[0];
    // The byte is signed: 0xFF reads as -1, while 0x02 is out of range and rejects the reply.
    const auto value = static_cast<int8_t>(relation);
    if (value < -1 || value > 1) return DBIERR_KR_INCOMPATSTREAM;
    aCompResult = value;
    return 0;
}

// With a local handler, a bookmark that is too short or fails its check costs no round trip.
// Without one, the bytes go to the server as they are, and its answer alone decides.
uint32_t TkrRemoteCursor::SetToBookmark(PkrByteArray aBookmark, uint32_t aSize) {
    if (aBookmark == nullptr || aSize > 0x7FFFFFFF) return DBIERR_INVALIDPARAM;
    // A bookmark of another index or a damaged one is refused here; the server checks it again.
    if (const TkrBookmarkHandler* handler = rcBookmarkHandler()) {
        if (aSize < static_cast<uint32_t>(handler->BookmarkSize())) return DBIERR_INVALIDPARAM;
        if (const uint32_t code = handler->CheckBookmark(aBookmark, static_cast<int32_t>(aSize))) return code;
    }
    return rcLink.Typed(
        this, Timeout(), 0x313,
        [&](TkrWriter& w) {
            w.WriteInteger(static_cast<int32_t>(aSize));
            w.WriteListBegin();
            w.Write(aBookmark, static_cast<int32_t>(aSize));
            w.WriteListEnd();
        },
        nullptr);
}

// Works only with a local handler, as there is no request for it: an index whose slot is null
// gives the not-supported error. The variant is emptied first, so a failure leaves no old value in
// it.
uint32_t TkrRemoteCursor::BookmarkAsVariant(PkrByteArray aBookmark, uint32_t aSize, os::Variant& aVariant) {
    aVariant = os::Variant();
    if (aBookmark == nullptr || aSize > 0x7FFFFFFF) return DBIERR_INVALIDPARAM;
    if (const TkrBookmarkHandler* handler = rcBookmarkHandler())
        return handler->BookmarkAsVariant(aBookmark, static_cast<int32_t>(aSize), aVariant);
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED,
                                          u"BookmarkAsVariant requires a BookmarkHandler");
}

uint32_t TkrRemoteCursor::RecNoSupported() {
    return rcLocalFilterActive() ? rcNotWithLocalFilter(u"RecNo") : 0;
}

// A record number counts positions the way the server sees them. With a local filter active it
// would include records that the client hides, so the three record number methods refuse.
uint32_t TkrRemoteCursor::RecNoGet(uint32_t& aRecNo, bool aFlipOrder) {
    aRecNo = 0;
    if (rcLocalFilterActive()) return rcNotWithLocalFilter(u"RecNoGet");
    return rcLink.ExactU32(this, Timeout(), 0x316, TkrByteRecord().U32(rcLink.ID).Flag(aFlipOrder), aRecNo);
}

uint32_t TkrRemoteCursor::RecNoSet(uint32_t aRecNo, bool aFlipOrder) {
    if (rcLocalFilterActive()) return rcNotWithLocalFilter(u"RecNoSet");
    return rcLink.Bytes(this, Timeout(), 0x317, TkrByteRecord().U32(rcLink.ID).U32(aRecNo).Flag(aFlipOrder));
}

// --- Records ---

uint8_t* TkrRemoteCursor::rcRecordTarget(PkrByteArray aData, std::vector<uint8_t>& aScratch) const {
    if (aData != nullptr || !rcLocalFilterActive()) return aData;
    aScratch.assign(static_cast<size_t>(rcRecordLength) + 8, 0);
    return aScratch.data();
}

// Common path of RecordGet, RecordGetNext and RecordGetPrior. It requests a record, checks the
// reply's size, copies the record and lets rcPasses judge it. A rejected record makes the next and
// prior messages go round again, while reading the current record (0x321) fails instead, because
// repeating it would return the same record.
uint32_t TkrRemoteCursor::rcFetch(TkrMsgID aMsgID, TkrLockType aLockType, PkrByteArray aData) {
    // A local filter needs every record; a scan for one that passes ends at the filter time-out.
    std::vector<uint8_t> scratch;
    uint8_t* target = rcRecordTarget(aData, scratch);
    const bool scan = aMsgID != 0x321;
    // The deadline covers the whole scan, not one request. It is computed even for a time-out of
    // 0, but the test in the loop then ignores it, so 0 means no limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rcFilterTimeout);
    // The constructor has limited the record length to 0xFFFF, which is why it fits the 16-bit
    // field below. A length of 0 tells the server that no record is wanted.
    const uint32_t length = target != nullptr ? static_cast<uint32_t>(rcRecordLength) : 0;
    // A lock must be taken by the server: a record queued behind a change does not answer it.
    if (aLockType != krltNoLock) rcLink.Session->rsDropQueued();
    TkrReplyBytes reply;
    for (;;) {
        const uint32_t result = rcLink.Bytes(this, Timeout(), aMsgID,
                                             TkrByteRecord()
                                                 .U32(rcLink.ID)
                                                 .U8(static_cast<uint8_t>(aLockType))
                                                 .U16(length)
                                                 .U16(rcBookmarkSize()),
                                             &reply);
        if (result != 0) return result;
        if (reply.size() != length) {
            // The record queued behind an insert or modify answers a RecordGet without buffer too: taken
            // and dropped. Any other length is not an answer to this request.
            if (!(length == 0 && reply.size() == static_cast<size_t>(rcRecordLength)))
                return DBIERR_KR_INCOMPATSTREAM;
        } else if (length > 0) {
            std::memcpy(target, reply.data(), length);
        }
        // The request is the same in each round: the server's cursor has moved on, so sending it
        // again yields the following record. With length 0 there is nothing to test, and the first
        // good reply ends the loop.
        if (length == 0 || rcPasses(target, aLockType)) break;
        if (!scan) return DBIERR_NOCURRREC;
        if (rcFilterTimeout != 0 && std::chrono::steady_clock::now() >= until) return DBIERR_KR_FILTERTIMEOUT;
    }
    // The extenders hear of the read once, after the scan. They get the caller's pointer, which is
    // null when the record went to scratch.
    const TkrNotifyArg args[] = {static_cast<int32_t>(aLockType), static_cast<void*>(aData), int64_t{0}};
    NotifyExtenders(eaRecordGet, false, args);
    return 0;
}

uint32_t TkrRemoteCursor::RecordGet(TkrLockType aLockType, PkrByteArray aData) {
    return rcFetch(0x321, aLockType, aData);
}
uint32_t TkrRemoteCursor::RecordGetNext(TkrLockType aLockType, PkrByteArray aData) {
    return rcFetch(0x322, aLockType, aData);
}
uint32_t TkrRemoteCursor::RecordGetPrior(TkrLockType aLockType, PkrByteArray aData) {
    return rcFetch(0x323, aLockType, aData);
}

// Sends a record for insert or modify. aHead writes the one field that differs between the two,
// the lock type or the release flag, and it must come right after the cursor ID because the fields
// are read by position. A successful change carries no data back, so a non-empty reply is treated
// as a protocol error.
template <class Head>
uint32_t TkrRemoteCursor::rcChange(TkrMsgID aMsgID, PkrByteArray aData, Head&& aHead) {
    if (aData == nullptr) return DBIERR_INVALIDPARAM;
    TkrReplyBytes reply;
    TkrMemoryStream request;
    {
        TkrWriter w(request);
        w.WriteInteger(static_cast<int32_t>(rcLink.ID));
        aHead(w);
        w.WriteInteger(rcRecordLength);
        w.WriteListBegin();
        w.Write(aData, rcRecordLength);
        w.WriteListEnd();
        w.WriteInteger(static_cast<int32_t>(rcBookmarkSize()));
        // Without the flush the request could be sent with its tail still in the writer's buffer.
        w.FlushBuffer();
    }
    const uint32_t result =
        rcLink.Session->rsRequest(this, rcLink.Priority, aMsgID, Timeout(), request.Memory(),
                                  static_cast<uint32_t>(request.Size()), &reply);
    if (result != 0) return result;
    return reply.empty() ? 0 : DBIERR_KR_INCOMPATSTREAM;
}

// A locked insert leaves the caller holding the new record, so with a local filter the record must
// pass it; one that would be hidden at once is refused before the extenders or the server hear of
// it. An insert without a lock is not tested.
uint32_t TkrRemoteCursor::RecordInsert(TkrLockType aLockType, PkrByteArray aData) {
    const TkrNotifyArg args[] = {static_cast<int32_t>(aLockType), static_cast<void*>(aData), int64_t{0}};
    if (aLockType != krltNoLock && aData != nullptr && rcLocalFilterActive() &&
        !rcFilter->MatchesBuffer(aData))
        return DBIERR_RECLOCKFAILED;
    // A non-zero code from an extender is a veto: it is returned as the result and nothing is
    // sent. The codes of the later notification are ignored, as the change is already made.
    if (const uint32_t veto = NotifyExtenders(eaRecordInsert, true, args)) return veto;
    const uint32_t result =
        rcChange(0x331, aData, [&](TkrWriter& w) { w.WriteInteger(static_cast<int32_t>(aLockType)); });
    if (result == 0) NotifyExtenders(eaRecordInsert, false, args);
    return result;
}

// The local filter is consulted only if the lock is kept, that is when aReleaseLock is false,
// since the caller then stays on a record that must remain visible. When the lock is released, the
// record may be changed into one the filter rejects.
uint32_t TkrRemoteCursor::RecordModify(PkrByteArray aData, bool aReleaseLock) {
    const TkrNotifyArg args[] = {static_cast<void*>(aData), static_cast<void*>(nullptr), aReleaseLock,
                                 int64_t{0}};
    if (!aReleaseLock && aData != nullptr && rcLocalFilterActive() && !rcFilter->MatchesBuffer(aData))
        return DBIERR_RECLOCKFAILED;
    if (const uint32_t veto = NotifyExtenders(eaRecordModify, true, args)) return veto;
    const uint32_t result = rcChange(0x332, aData, [&](TkrWriter& w) { w.WriteBoolean(aReleaseLock); });
    if (result == 0) NotifyExtenders(eaRecordModify, false, args);
    return result;
}

// With a local filter active the current record is first read under a write lock, so it cannot
// change between the test and the delete. That read also fills the caller's buffer; without a
// local filter, the buffer is left untouched.
uint32_t TkrRemoteCursor::RecordDelete(PkrByteArray aData) {
    if (rcLocalFilterActive()) {
        // Only a record the filter passes is deleted: it is read again first (8709 when rejected).
        std::vector<uint8_t> scratch(static_cast<size_t>(rcRecordLength) + 8, 0);
        if (const uint32_t read = RecordGet(krltWriteLock, aData != nullptr ? aData : scratch.data()))
            return read;
    }
    const TkrNotifyArg before[] = {static_cast<void*>(nullptr), int64_t{0}};
    if (const uint32_t veto = NotifyExtenders(eaRecordDelete, true, before)) return veto;
    // No record is asked back: the server's table cursor deletes the current record without writing the
    // buffer, so a record sent back would be zeros over the caller's; the caller's buffer stays as it is,
    // as on the local engine.
    TkrReplyBytes reply;
    // The 16-bit 0 is the record length asked for, so a correct reply is empty and any bytes in it
    // are an error.
    const uint32_t result =
        rcLink.Bytes(this, Timeout(), 0x333, TkrByteRecord().U32(rcLink.ID).U16(0), &reply);
    if (result != 0) return result;
    if (!reply.empty()) return DBIERR_KR_INCOMPATSTREAM;
    const TkrNotifyArg after[] = {static_cast<void*>(aData), int64_t{0}};
    NotifyExtenders(eaRecordDelete, false, after);
    return 0;
}

// --- Locks and auto-increment values ---

uint32_t TkrRemoteCursor::rcLockPresent(TkrMsgID aMsgID, TkrLockType aLockType,
                                        TkrLockPresent& aLockPresent) {
    aLockPresent = lpNotAtAll;
    uint8_t present = 0;
    const uint32_t result =
        rcLink.Exact(this, Timeout(), aMsgID,
                     TkrByteRecord().U32(rcLink.ID).U8(static_cast<uint8_t>(aLockType)), &present, 1);
    if (result != 0) return result;
    if (present > lpYesByAnother) return DBIERR_KR_INCOMPATSTREAM;
    aLockPresent = static_cast<TkrLockPresent>(present);
    return 0;
}

uint32_t TkrRemoteCursor::RecordIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) {
    return rcLockPresent(0x341, aLockType, aLockPresent);
}
uint32_t TkrRemoteCursor::TableIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) {
    return rcLockPresent(0x3B1, aLockType, aLockPresent);
}

uint32_t TkrRemoteCursor::RecordLockRelease(bool aAllLocks) {
    return rcLink.Bytes(this, Timeout(), 0x342, TkrByteRecord().U32(rcLink.ID).Bool(aAllLocks));
}

uint32_t TkrRemoteCursor::TableLockAcquire(TkrLockType aLockType) {
    return rcLink.Bytes(this, Timeout(), 0x3B2,
                        TkrByteRecord().U32(rcLink.ID).U8(static_cast<uint8_t>(aLockType)));
}

uint32_t TkrRemoteCursor::TableLockRelease(TkrLockType aLockType, bool aAllLocks) {
    return rcLink.Bytes(this, Timeout(), 0x3B3,
                        TkrByteRecord().U32(rcLink.ID).U8(static_cast<uint8_t>(aLockType)).Bool(aAllLocks));
}

uint32_t TkrRemoteCursor::AutoIncGet(uint32_t& aValue) {
    aValue = 0;
    return rcLink.ExactU32(this, Timeout(), 0x351, TkrByteRecord().U32(rcLink.ID), aValue);
}

uint32_t TkrRemoteCursor::AutoIncSet(uint32_t aValue) {
    return rcLink.Bytes(this, Timeout(), 0x352, TkrByteRecord().U32(rcLink.ID).U32(aValue));
}

// --- Filters ---

uint32_t TkrRemoteCursor::rcAddFilter(TkrMsgID aMsgID, TkrBaseFilterDescriptor* aFilter, uint32_t& aID) {
    aID = 0;
    if (aFilter == nullptr) return DBIERR_INVALIDPARAM;
    TkrMemoryStream request;
    uint8_t id[4];
    krPutLE32(id, rcLink.ID);
    request.WriteBuffer(id, 4);
    const uint32_t written = aFilter->WriteToStream(request, rcLink.ServerVersion);
    if (written != 0) return written;
    TkrReplyBytes reply;
    const uint32_t result =
        rcLink.Session->rsRequest(this, rcLink.Priority, aMsgID, Timeout(), request.Memory(),
                                  static_cast<uint32_t>(request.Size()), &reply);
    if (result != 0) return result;
    if (reply.size() != 4) return DBIERR_KR_INCOMPATSTREAM;
    aID = krGetLE32(reply.data());
    return 0;
}

uint32_t TkrRemoteCursor::rcFilterCall(TkrMsgID aMsgID, uint32_t aValue) {
    return rcLink.Bytes(this, Timeout(), aMsgID, TkrByteRecord().U32(rcLink.ID).U32(aValue));
}

// Adds an engine to a slot that may be empty, hold one engine or hold a hub. The first filter is
// stored alone, the second wraps both in a hub, and the third joins that hub. Code reading the
// slot must therefore expect either shape, as Duplicate does.
void TkrRemoteCursor::rcJoin(std::unique_ptr<TkrBaseFilterEngine>& aSlot,
                             std::unique_ptr<TkrBaseFilterEngine> aEngine) {
    if (aSlot == nullptr) {
        aSlot = std::move(aEngine);
    } else if (auto* hub = dynamic_cast<TkrFilterEngineHub*>(aSlot.get())) {
        hub->AddFilter(std::move(aEngine));
    } else {
        aSlot = std::make_unique<TkrFilterEngineHub>(std::move(aSlot), std::move(aEngine));
    }
}

// Any failure code from rcAddFilter, not only "not supported", leads to evaluation by the client.
// The filter then works more slowly, since rejected records still cross the connection. The caller
// gets the engine's FilterID, not the server's ID, and must use that one to activate or remove the
// filter.
uint32_t TkrRemoteCursor::FilterAddCustom(TkrBaseFilterDescriptor* aFilter, TkrFilterID& aFilterID) {
    aFilterID = 0;
    if (aFilter == nullptr) return DBIERR_INVALIDPARAM;
    uint32_t serverID = 0;
    std::unique_ptr<TkrBaseFilterEngine> engine;
    try {
        if (rcAddFilter(0x361, aFilter, serverID) == 0)
            engine = std::make_unique<TkrRemoteFilterEngine>(*aFilter, rcFieldsSource.get(), this, rcLink,
                                                             serverID, 0x360);
        else
            // The server cannot take it: the client evaluates it.
            engine = TkrBaseFilterEngine::CreateFor(*aFilter, rcFieldsSource.get());
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
    aFilterID = engine->FilterID();
    rcJoin(rcFilter, std::move(engine));
    return 0;
}

// Unlike FilterAddCustom there is no fallback to the client: if the server declines, the call
// fails. Whatever code the server gave, the caller sees the not-supported error naming the
// filter's class.
uint32_t TkrRemoteCursor::KeyFilterAddCustom(TkrBaseFilterDescriptor* aKeyFilter,
                                             TkrKeyFilterID& aKeyFilterID) {
    aKeyFilterID = 0;
    if (aKeyFilter == nullptr) return DBIERR_INVALIDPARAM;
    uint32_t serverID = 0;
    if (rcAddFilter(0x36A, aKeyFilter, serverID) != 0)
        return EkrBaseException::krSetMessage(
            DBIERR_NOTSUPPORTED,
            aKeyFilter->ClassName() + u" was not supported as a KeyFilter by the server");
    try {
        auto engine = std::make_unique<TkrRemoteFilterEngine>(*aKeyFilter, rcFieldsSource.get(), this, rcLink,
                                                              serverID, 0x369);
        aKeyFilterID = engine->FilterID();
        rcJoin(rcKeyFilter, std::move(engine));
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
    return 0;
}

// The server and the client's own scan loops both keep this limit. The client's copy changes only
// after the server has accepted the value, so the two stay equal when the request fails.
uint32_t TkrRemoteCursor::FilterSetTimeout(uint32_t aTimeout) {
    if (aTimeout == rcFilterTimeout) return 0;
    const uint32_t result = rcFilterCall(0x362, aTimeout);
    if (result == 0) rcFilterTimeout = aTimeout;
    return result;
}

uint32_t TkrRemoteCursor::FilterActivate(TkrFilterID aFilterID) {
    return rcFilter == nullptr ? DBIERR_NOSUCHFILTER : rcFilter->ActivateFilter(aFilterID);
}
uint32_t TkrRemoteCursor::FilterDeactivate(TkrFilterID aFilterID) {
    return rcFilter == nullptr ? DBIERR_NOSUCHFILTER : rcFilter->DeactivateFilter(aFilterID);
}
// ID 0 stands for all filters, and removing all succeeds even if there are none, whereas a
// specific ID without any filter is an error. The slot is passed along with the ID because the
// engine being asked may be the very one that sits in it.
uint32_t TkrRemoteCursor::FilterRemove(TkrFilterID aFilterID) {
    if (aFilterID != 0)
        return rcFilter == nullptr ? DBIERR_NOSUCHFILTER : rcFilter->RemoveFilter(aFilterID, rcFilter);
    // All of them; a remote engine removes the server's filter as it goes.
    rcFilter.reset();
    return 0;
}
uint32_t TkrRemoteCursor::KeyFilterActivate(TkrKeyFilterID aKeyFilterID) {
    return rcKeyFilter == nullptr ? DBIERR_NOSUCHFILTER : rcKeyFilter->ActivateFilter(aKeyFilterID);
}
uint32_t TkrRemoteCursor::KeyFilterDeactivate(TkrKeyFilterID aKeyFilterID) {
    return rcKeyFilter == nullptr ? DBIERR_NOSUCHFILTER : rcKeyFilter->DeactivateFilter(aKeyFilterID);
}
uint32_t TkrRemoteCursor::KeyFilterRemove(TkrKeyFilterID aKeyFilterID) {
    if (aKeyFilterID != 0)
        return rcKeyFilter == nullptr ? DBIERR_NOSUCHFILTER
                                      : rcKeyFilter->RemoveFilter(aKeyFilterID, rcKeyFilter);
    rcKeyFilter.reset();
    return 0;
}

// Positions on the first matching record, or the last one when going backwards, by adding a
// temporary client filter and scanning from one end. Filters already active stay in force during
// the scan, and so does the filter time-out.
uint32_t TkrRemoteCursor::SetToFilterLocal(TkrBaseFilterDescriptor* aFilter,
                                           TkrBaseFilterDescriptor* aKeyFilter, bool aForward) {
    if (aFilter == nullptr || aKeyFilter != nullptr)
        return EkrBaseException::krSetMessage(
            DBIERR_NOTSUPPORTED,
            u"TkrRemoteCursor.SetToFilterLocal requires aFilter and does not support aKeyFilter");
    std::unique_ptr<TkrBaseFilterEngine> engine;
    try {
        engine = TkrBaseFilterEngine::CreateFor(*aFilter, rcFieldsSource.get());
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
    // The ID is read before the engine is moved away; afterwards the local pointer is empty.
    const TkrFilterID id = engine->FilterID();
    rcJoin(rcFilter, std::move(engine));
    uint32_t result = FilterActivate(id);
    if (result == 0) {
        // Starting beyond the end record means the first next or prior call lands on a real
        // record. The null buffer is enough, as the local filter makes rcFetch read into scratch.
        result = aForward ? SetToBegin() : SetToEnd();
        if (result == 0)
            result = aForward ? RecordGetNext(krltNoLock, nullptr) : RecordGetPrior(krltNoLock, nullptr);
        // Reaching the end of the table here means that nothing matched, so the caller is told
        // there is no current record.
        if (result == DBIERR_EOF || result == DBIERR_BOF) result = DBIERR_NOCURRREC;
    }
    // Runs on success and failure alike, so that the temporary filter does not affect later reads.
    // Its code is dropped to keep the search result.
    FilterRemove(id);
    return result;
}

// --- Indexes, keys, ranges ---

uint32_t TkrRemoteCursor::SwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, bool aPosnOnRec) {
    if (const uint32_t check = krCheckValidIdent(aIndexName, DBIERR_INVALIDINDEXNAME, true, true))
        return check;
    int32_t newID = 0;
    const uint32_t result = rcLink.Typed(
        this, Timeout(), 0x378,
        [&](TkrWriter& w) {
            w.WriteString(aIndexName);
            w.WriteInteger(aIndexID);
            w.WriteBoolean(aPosnOnRec);
        },
        [&](TkrReader& r) { newID = r.ReadInteger(); });
    if (result != 0) return result;
    // Sequential access, or an index of the table.
    if (newID != -1 && krIndexByNumber(*rcTableDescriptor, newID) == nullptr) return DBIERR_KR_INCOMPATSTREAM;
    rcIndexID = newID;
    // Key filters were made for the old index.
    if (rcKeyFilter != nullptr) rcKeyFilter->DeactivateFilter(0);
    return 0;
}

uint32_t TkrRemoteCursor::GetIndexID(int32_t& aIndexID) {
    aIndexID = rcIndexID;
    return 0;
}

// The key bytes come last, without a length field of their own: aDirectKey tells which kind of key
// they are, and with it how many to expect.
uint32_t TkrRemoteCursor::SetToKey(TkrSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                                   bool aDirectKey, PkrByteArray aKeyData) {
    return rcLink.Bytes(this, Timeout(), 0x373,
                        TkrByteRecord()
                            .U32(rcLink.ID)
                            .I32(aFieldCount)
                            .I32(aPartialLen)
                            .U8(static_cast<uint8_t>(aSearchAction))
                            .Flag(aDirectKey)
                            .Bytes(aKeyData, rcKeyLength(aDirectKey, aKeyData)));
}

// Finds a record by key and, with a local filter, keeps asking for further matches until one
// passes. The loop ends with a record that passes, an error from the server such as no further
// match, or the filter time-out.
uint32_t TkrRemoteCursor::RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                          PkrByteArray aKeyData, PkrByteArray aData, bool aMatchFirst,
                                          bool aFirstCall) {
    // A local filter needs each record found; one it rejects makes the server look for the next match.
    std::vector<uint8_t> scratch;
    uint8_t* target = rcRecordTarget(aData, scratch);
    const uint32_t length = target != nullptr ? static_cast<uint32_t>(rcRecordLength) : 0;
    // The bookmark size accompanies a record only; without a target both lengths are sent as 0.
    const uint32_t bookmark = target != nullptr ? rcBookmarkSize() : 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rcFilterTimeout);
    TkrByteRecord request;
    request.U32(rcLink.ID)
        .I32(aFieldCount)
        .I32(aPartialLen)
        .Bool(aMatchFirst)
        .Bool(aFirstCall)
        .U16(length)
        .U16(bookmark)
        .Flag(aDirectKey)
        .Bytes(aKeyData, rcKeyLength(aDirectKey, aKeyData));
    TkrReplyBytes reply;
    for (;;) {
        const uint32_t result = rcLink.Bytes(this, Timeout(), 0x374, request, &reply);
        if (result != 0) return result;
        if (reply.size() != length) return DBIERR_KR_INCOMPATSTREAM;
        if (length > 0) std::memcpy(target, reply.data(), length);
        const TkrNotifyArg args[] = {static_cast<int32_t>(krltNoLock), static_cast<void*>(target),
                                     int64_t{0}};
        NotifyExtenders(eaRecordGet, false, args);
        if (length == 0 || rcPasses(target, krltNoLock)) return 0;
        if (rcFilterTimeout != 0 && std::chrono::steady_clock::now() >= until) return DBIERR_KR_FILTERTIMEOUT;
        // Byte 13 is aFirstCall: the cursor ID, field count and partial length take 4 bytes each,
        // and aMatchFirst occupies byte 12. Clearing it makes the server continue from the match
        // just rejected instead of finding it again. Inserting a field before it in the request
        // means changing this offset.
        request.PutU8(13, 0);  // not the first call any more
    }
}

// The two keys travel back to back at the end, so both lengths are sent ahead of them to show
// where the first one stops. A direct key of 12 bytes and a record of 100 give lengths 12 and 100
// and 112 bytes of key data. A null key contributes length 0.
uint32_t TkrRemoteCursor::RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                   PkrByteArray aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                   int32_t aPartialLen2, bool aDirectKey2, PkrByteArray aKeyData2,
                                   bool aKeyIncl2) {
    const uint32_t length1 = rcKeyLength(aDirectKey1, aKeyData1),
                   length2 = rcKeyLength(aDirectKey2, aKeyData2);
    return rcLink.Bytes(this, Timeout(), 0x376,
                        TkrByteRecord()
                            .U32(rcLink.ID)
                            .I32(aFieldCount1)
                            .I32(aPartialLen1)
                            .U32(length1)
                            .Bool(aKeyIncl1)
                            .Flag(aDirectKey1)
                            .I32(aFieldCount2)
                            .I32(aPartialLen2)
                            .U32(length2)
                            .Bool(aKeyIncl2)
                            .Flag(aDirectKey2)
                            .Bytes(aKeyData1, length1)
                            .Bytes(aKeyData2, length2));
}

// The server makes the comparison, even when a local key engine exists. Either side may be a
// direct key or a whole record, independently of the other, which is why each has its own length
// and flag.
uint32_t TkrRemoteCursor::CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                      PkrByteArray aKeyData1, bool aDirectKey2, PkrByteArray aKeyData2,
                                      TkrValueRelationship& aResult) {
    aResult = 0;
    const uint32_t length1 = rcKeyLength(aDirectKey1, aKeyData1),
                   length2 = rcKeyLength(aDirectKey2, aKeyData2);
    uint8_t relation = 0;
    const uint32_t result = rcLink.Exact(this, Timeout(), 0x377,
                                         TkrByteRecord()
                                             .U32(rcLink.ID)
                                             .I32(aFieldCount)
                                             .I32(aPartialLen)
                                             .U32(length1)
                                             .Flag(aDirectKey1)
                                             .U32(length2)
                                             .Flag(aDirectKey2)
                                             .Bytes(aKeyData1, length1)
                                             .Bytes(aKeyData2, length2),
                                         &relation, 1);
    if (result != 0) return result;
    // Read as a signed byte, so 0xFF means -1; values outside -1 to 1 are refused and aResult
    // stays 0.
    const auto value = static_cast<int8_t>(relation);
    if (value < -1 || value > 1) return DBIERR_KR_INCOMPATSTREAM;
    aResult = value;
    return 0;
}

// --- Duplicate, password ---

uint32_t TkrRemoteCursor::Duplicate(TkrOpenMode aOpenMode, TkrAbstractCursor*& aNewCursor) {
    aNewCursor = nullptr;
    uint8_t reply[8];
    const uint32_t result = rcLink.Exact(
        this, Timeout(), 0x3C1, TkrByteRecord().U32(rcLink.ID).U8(static_cast<uint8_t>(aOpenMode)), reply, 8);
    if (result != 0) return result;
    const uint32_t id = krGetLE32(reply);
    const auto indexID = static_cast<int32_t>(krGetLE32(reply + 4));
    try {
        auto dictionary = std::make_unique<TkrDataDictionary>();
        dictionary->Assign(*rcDictionary);
        auto* copy =
            krNewServerObject<TkrRemoteCursor>(rcDatabase(), Timeout(), id, indexID, dictionary, rcTableName);
        // The client's own filters go with the copy (the server copied its own).
        uint32_t result = 0;
        if (rcLocalFilterActive()) {
            std::vector<TkrBaseFilterEngine*> engines;
            if (auto* hub = dynamic_cast<TkrFilterEngineHub*>(rcFilter.get()))
                for (int32_t i = 0; i < hub->FilterCount(); ++i) engines.push_back(&hub->Filter(i));
            else
                engines.push_back(rcFilter.get());
            // A hub can hold engines of both kinds, so each is tested on its own and only the
            // active ones evaluated by the client are re-created. After the first failure the
            // remaining engines are skipped.
            for (TkrBaseFilterEngine* engine : engines) {
                if (result != 0 || !engine->Active() || !engine->IsEvalLocal()) continue;
                std::unique_ptr<TkrBaseFilterDescriptor> descriptor = engine->CreateDescriptor();
                TkrFilterID filterID = 0;
                // The copy offers the filter to the server again, so it may end up evaluated
                // there. The new filter's ID belongs to the copy and may differ from the
                // original's.
                result = copy->FilterAddCustom(descriptor.get(), filterID);
                if (result == 0) result = copy->FilterActivate(filterID);
            }
        }
        if (result != 0) {
            copy->Free();
            return result;
        }
        aNewCursor = copy;
        return 0;
    } catch (...) {
        // If the constructor throws, the copy's destructor does not run and no object owns the new
        // server cursor. A temporary link closes it by its ID, or it would stay open on the
        // server.
        TkrRemoteLink(rcLink.Session, id).Close(this, Timeout(), kCursorHigh | 0xFF);
        return asoConvertException(std::current_exception());
    }
}

uint32_t TkrRemoteCursor::ChangePassword(std::u16string_view aNewPassword) {
    return rcLink.Typed(
        this, Timeout(), 0x3C2, [&](TkrWriter& w) { w.WriteWideString(aNewPassword); }, nullptr);
}

// --- Counts ---

uint32_t TkrRemoteCursor::rcTask(TkrMsgID aMsgID, const TkrByteRecord& aRequest,
                                 TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    uint32_t id = 0;
    const uint32_t result = rcLink.ExactU32(this, Timeout(), aMsgID, aRequest, id);
    if (result != 0) return result;
    return rcDatabase()->rdTaskFor(id, aTaskInfo);
}

// Without a local filter the server counts. With one, the client walks the whole table, so the
// call costs a request for each record and notifies the extenders of every one that passes;
// aEstimate has no effect then.
uint32_t TkrRemoteCursor::GetRecordCount(uint32_t& aRecCount, bool aEstimate) {
    aRecCount = 0;
    if (rcLocalFilterActive()) {
        // The client counts what the filter passes, without a deadline, and returns to where it stood.
        const uint32_t saved = rcFilterTimeout;
        // Only the client's copy is cleared, which switches off the deadline in rcFetch. The
        // server is not told, and the saved value is put back before returning.
        rcFilterTimeout = 0;
        std::vector<uint8_t> mark(rcBookmarkSize());
        uint32_t result = GetBookmark(mark.data(), static_cast<uint32_t>(mark.size()));
        if (result == 0) result = SetToBegin();
        uint32_t count = 0;
        while (result == 0 && (result = RecordGetNext(krltNoLock, nullptr)) == 0) ++count;
        // The end of the table is how a complete count stops, so it is not an error. Any other
        // code is returned, and aRecCount then stays 0.
        if (result == DBIERR_EOF) result = 0;
        const uint32_t back = SetToBookmark(mark.data(), static_cast<uint32_t>(mark.size()));
        rcFilterTimeout = saved;
        // A failure to return to the old position is reported only if the count itself succeeded,
        // and the count is withheld in that case.
        if (result == 0) result = back;
        if (result == 0) aRecCount = count;
        return result;
    }
    if (aEstimate) return GetRecordCountEx(rcoServerFilteredKeyCount, aRecCount, true);
    return rcLink.ExactU32(this, Timeout(), 0x3D1, TkrByteRecord().U32(rcLink.ID), aRecCount);
}

// A client-filtered count goes through GetRecordCount with aEstimate false. That value matters:
// GetRecordCount calls back into this method only for an estimate, and then with the server
// option, so the two cannot call each other endlessly.
uint32_t TkrRemoteCursor::GetRecordCountEx(TkrRecordCountOption aOption, uint32_t& aRecCount,
                                           bool aEstimate) {
    aRecCount = 0;
    if (aOption == rcoClientFilteredKeyCount) return GetRecordCount(aRecCount, false);
    uint8_t option = static_cast<uint8_t>(aOption);
    // The estimate flag travels in the top bit of the option byte: option 1 would be sent as 0x81.
    // An older server gets the plain option.
    if (aEstimate && rcLink.ServerVersion >= 30200) option |= 0x80;
    return rcLink.ExactU32(this, Timeout(), 0x3D3, TkrByteRecord().U32(rcLink.ID).U8(option), aRecCount);
}

uint32_t TkrRemoteCursor::GetRecordCountAsync(TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    if (rcLocalFilterActive()) return rcNotWithLocalFilter(u"GetRecordCountAsync");
    return rcTask(0x3D2, TkrByteRecord().U32(rcLink.ID), aTaskInfo);
}

// The client-filtered option is redirected to GetRecordCountAsync, which refuses while a local
// filter is active, because a server task cannot apply it.
uint32_t TkrRemoteCursor::GetRecordCountExAsync(TkrRecordCountOption aOption,
                                                TkrAbstractTaskInfo*& aTaskInfo) {
    if (aOption == rcoClientFilteredKeyCount) return GetRecordCountAsync(aTaskInfo);
    return rcTask(0x3D4, TkrByteRecord().U32(rcLink.ID).U8(static_cast<uint8_t>(aOption)), aTaskInfo);
}

// --- Batches, copies ---

uint32_t TkrRemoteCursor::RecordGetBatch(int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions,
                                         TkrMemoryStream& aStream, int32_t aMaxRecords, bool aForward) {
    aStream.SetPosition(0);
    aStream.SetSize(0);
    if (rcLocalFilterActive()) return rcNotWithLocalFilter(u"RecordGetBatch");
    // aForward overrides whatever direction bit the caller put into aOptions.
    const uint8_t options = aForward ? (aOptions & ~kBackwards) : (aOptions | kBackwards);
    TkrByteRecord request;
    request.U32(rcLink.ID).I32(aCutoffSize);
    // The record limit is an extra field in the middle of the request, so it goes with a different
    // message number (0x385 rather than 0x381). Both choices test aMaxRecords > 0 and must stay in
    // step.
    if (aMaxRecords > 0) request.I32(aMaxRecords);
    request.U8(options);
    TkrReplyBytes reply;
    const uint32_t result = rcLink.Bytes(this, Timeout(), aMaxRecords > 0 ? 0x385 : 0x381, request, &reply);
    // A reply can come together with an error code, and its data is still handed over. The count
    // is checked against the size before anyone relies on it: 20 bytes leave 12 after the head, so
    // at most 3 records can be claimed.
    if (!reply.empty()) {
        // The batch's head: its own code and its record count, each record at least its 4-byte length.
        if (reply.size() < 8 || krGetLE32(reply.data() + 4) > (reply.size() - 8) / 4)
            return DBIERR_KR_INCOMPATSTREAM;
        aStream.WriteBuffer(reply.data(), static_cast<int64_t>(reply.size()));
        aStream.SetPosition(0);
    }
    return result;
}

// The caller's stream is used as the request itself, without a copy. Its first four bytes are
// overwritten with the cursor ID, so the caller must reserve them; a stream shorter than the
// 8-byte head is refused.
uint32_t TkrRemoteCursor::RecordInsertBatch(TkrCustomMemoryStream& aStream) {
    if (aStream.Size() < 8) return DBIERR_INVALIDPARAM;
    aStream.SetPosition(0);
    uint8_t id[4];
    krPutLE32(id, rcLink.ID);
    aStream.WriteBuffer(id, 4);
    aStream.SetPosition(0);
    return rcLink.Session->rsRequest(this, rcLink.Priority, 0x382, Timeout(), aStream.Memory(),
                                     static_cast<uint32_t>(aStream.Size()), nullptr);
}

// Serves both copy calls. A null aCheckValFields means the short form, and a pointer adds the flag
// to the request. The server copies between two of its own cursors, so both must belong to one
// session and no records pass through the client. A local filter on the source is refused because
// the server would copy the records it hides.
uint32_t TkrRemoteCursor::rcCopy(TkrMsgID aMsgID, TkrAbstractCursor* aDestCursor,
                                 TkrBlobCopyMode aBlobCopyMode, int32_t aMaxTransSize,
                                 const bool* aCheckValFields) {
    if (aBlobCopyMode == krbcmCreateLink)
        return EkrBaseException::krSetMessage(
            DBIERR_INVALIDPARAM, u"krbcmCreateLink is not a valid BlobCopyMode for TkrRemoteCursor");
    if (rcLocalFilterActive())
        return rcNotWithLocalFilter(aCheckValFields != nullptr ? u"CopyRecordsEx" : u"CopyRecords");
    auto* dest = dynamic_cast<TkrRemoteCursor*>(aDestCursor);
    if (dest == nullptr || dest->Session() != Session()) return DBIERR_NOTSAMESESSION;
    TkrByteRecord request;
    request.U32(rcLink.ID).U32(dest->RemoteID()).U8(static_cast<uint8_t>(aBlobCopyMode)).I32(aMaxTransSize);
    if (aCheckValFields != nullptr) request.Bool(*aCheckValFields);
    return rcLink.Bytes(this, Timeout(), aMsgID, request);
}

uint32_t TkrRemoteCursor::CopyRecords(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                                      int32_t aMaxTransSize) {
    return rcCopy(0x383, aDestCursor, aBlobCopyMode, aMaxTransSize, nullptr);
}

uint32_t TkrRemoteCursor::CopyRecordsEx(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                                        int32_t aMaxTransSize, bool aCheckValFields) {
    return rcCopy(0x386, aDestCursor, aBlobCopyMode, aMaxTransSize, &aCheckValFields);
}

// Refused with a local filter active, since the server would also delete the records that the
// filter hides from the caller.
uint32_t TkrRemoteCursor::DeleteRecords() {
    if (rcLocalFilterActive()) return rcNotWithLocalFilter(u"DeleteRecords");
    return rcLink.IdOnly(this, Timeout(), 0x384);
}

}  // namespace kr
