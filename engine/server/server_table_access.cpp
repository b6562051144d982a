/*
 * Gives access to the records of one table: stepping, key search, key ranges, bookmarks and
 * changes. staPath holds the current position and staIndex the order; a null staIndex means record
 * order, where key and range calls are refused. Reads validate the path, move it and then fetch
 * the record, and engine exceptions come back as codes through Guarded. Inserts, updates and
 * deletes run in InNestedLevel, which commits record and keys together or rolls both back.
 * staRecord and staKeyBuffer are work buffers that many calls overwrite, so nothing in them
 * outlasts a call.
 */
#include "engine/server/server_table_access.h"

#include <cstring>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/root_table.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/record_engine.h"
#include "platform/string_list.h"

namespace kr {

namespace {

// Runs aBody; an engine exception becomes its code.
template <class Body>
uint32_t Guarded(Body&& aBody) {
    // Only EkrBaseException is turned into a code; other exceptions, such as std::bad_alloc, pass
    // through to the caller.
    try {
        return aBody();
    } catch (const EkrBaseException& e) {
        return e.GetErrorCode();
    }
}

}  // namespace

// aTable must not be null, as its record length is read at once. staRecord is sized from
// staRecordLength, so that member has to be initialized first.
TkrServerTableAccess::TkrServerTableAccess(TkrServerBaseTable* aTable, TkrServerTransContext* aContext,
                                           int32_t aIndexID)
    : staTable(aTable),
      staContext(aContext),
      staRecordLength(aTable->FieldsDescriptor()->RecordLength()),
      staPath(TkrBaseIndexPath::CreateStandalone()),
      staRecord(static_cast<size_t>(staRecordLength), 0) {
    staPath->SetToBof();
    // An unknown index does not make construction fail; the access falls back to record order, and
    // IndexID then answers -1.
    if (SwitchToIndex({}, aIndexID, false) != 0) SwitchToIndex({}, -1, false);
}

// The keys are given back through the key engine of staIndex, so the table's indices must still
// exist at this point.
TkrServerTableAccess::~TkrServerTableAccess() { FreeKeys(); }

TkrBaseTransaction* TkrServerTableAccess::Transaction() const {
    // Reads work without a context and then pass a null transaction; changes do not, see
    // InNestedLevel.
    return staContext != nullptr ? staContext->Transaction() : nullptr;
}

// Must run while staIndex is still the index that allocated the keys. The pointers are not
// cleared: with staIndex null a later call returns at once, otherwise AllocKeys has to refill them
// first.
void TkrServerTableAccess::FreeKeys() noexcept {
    if (staIndex == nullptr) return;
    const TkrBaseKeyEngine& keys = staIndex->KeyEngine();
    if (staKeyBuffer != nullptr) keys.FreeKey(staKeyBuffer);
    if (staRangeStartKey != nullptr) keys.FreeKey(staRangeStartKey);
    if (staRangeEndKey != nullptr) keys.FreeKey(staRangeEndKey);
}

// Needs a non-null staIndex. The range has two buffers of its own because a search overwrites
// staKeyBuffer while the range must stay in force.
void TkrServerTableAccess::AllocKeys() {
    const TkrBaseKeyEngine& keys = staIndex->KeyEngine();
    staKeyBuffer = keys.AllocKey();
    staRangeStartKey = keys.AllocKey();
    staRangeEndKey = keys.AllocKey();
}

int32_t TkrServerTableAccess::IndexID() const noexcept {
    return staIndex != nullptr ? staIndex->IndexNumber() : -1;
}

// Selects another order, by name or by number, and can keep the current record. The new path is
// built and checked completely before the old one is replaced, so a refusal leaves the current
// index and its range in use. A successful switch drops the range.
uint32_t TkrServerTableAccess::SwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID,
                                             bool aPosnOnRec) {
    TkrBaseIndicesEngine* indices = staTable->IndicesEngine();
    TkrBaseIndexEngine* engine = nullptr;
    if (indices == nullptr) {
        // A table without indices has record order only, and both -1 and 0 select it.
        if (!aIndexName.empty() || (aIndexID != -1 && aIndexID != 0)) return DBIERR_NOSUCHINDEX;
    } else {
        if (!aIndexName.empty()) {
            // A name takes precedence over aIndexID. If no index matches, -2 remains and fails the
            // range test below, whereas -1 would silently select record order. Case is ignored.
            aIndexID = -2;
            for (int32_t i = 0; i < indices->IndexCount(); ++i)
                if (os::CaseFoldEquals(indices->Indices(i).IndexName(), aIndexName)) aIndexID = i;
        }
        if (aIndexID < -1 || aIndexID >= indices->IndexCount()) return DBIERR_NOSUCHINDEX;
        if (aIndexID >= 0) engine = &indices->Indices(aIndexID);
    }
    const int64_t refNr = staPath->RefNr;
    if (aPosnOnRec) {
        // Codes from 10240 to 10495 reach the caller unchanged; every other failure to read the
        // current record becomes DBIERR_NOCURRREC. So 10241 stays 10241, while the
        // DBIERR_NOCURRREC answer replaces 9990.
        if (const uint32_t code = RecordGet(staRecord))
            return (code >= 10240 && code <= 10495) ? code : DBIERR_NOCURRREC;
    }
    std::unique_ptr<TkrBaseIndexPath> path =
        engine != nullptr ? engine->CreateIndexPath() : TkrBaseIndexPath::CreateStandalone();
    if (aPosnOnRec) {
        uint32_t code = path->SetToRecord(staRecord.data(), refNr);
        if (code == 1) return DBIERR_NOCURRREC;
        if (code != 0) return code;
        // The record has to be found in the new index too before the old path is given up; the
        // validation may throw, hence Guarded.
        if (engine != nullptr) {
            code = Guarded([&] {
                engine->ValidateIndexPath(Transaction(), *path);
                return path->CheckCurrentState();
            });
            if (code != 0) return code;
        }
    } else {
        path->SetToBof();
    }
    // The order matters here: FreeKeys needs the old index, AllocKeys the new one, and RangeReset
    // takes over the buffers just allocated.
    FreeKeys();
    staIndex = engine;
    staPath = std::move(path);
    if (staIndex != nullptr) AllocKeys();
    RangeReset();
    return 0;
}

void TkrServerTableAccess::SetToBegin() { staPath->SetToBof(); }
void TkrServerTableAccess::SetToEnd() { staPath->SetToEof(); }

// Callers must have checked that staIndex is not null. A direct key must hold a whole key,
// otherwise the data must be a whole record image: with a key length of 12 and a record length of
// 100, 12 or 100 bytes are needed, even for a search on one field.
uint32_t TkrServerTableAccess::CheckKeyArgs(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                            std::span<const uint8_t> aKeyData) const {
    if (aFieldCount < 0 || aFieldCount > staIndex->MaxFieldCount() || aPartialLen < 0)
        return DBIERR_INVALIDPARAM;
    const size_t need = aDirectKey ? staIndex->KeyEngine().KeyLength() : static_cast<size_t>(staRecordLength);
    if (aKeyData.size() < need) return DBIERR_INVALIDPARAM;
    return 0;
}

uint32_t TkrServerTableAccess::MakeKey(bool aDirectKey, std::span<const uint8_t> aKeyData,
                                       uint8_t* aKey) const {
    const TkrBaseKeyEngine& keys = staIndex->KeyEngine();
    if (aDirectKey) {
        // Reads KeyLength bytes without a test of its own, so CheckKeyArgs has to come first.
        std::memcpy(aKey, aKeyData.data(), keys.KeyLength());
        return 0;
    }
    // Builds the key from a record image. The 0 stands where SetToBookmark passes a RefNr: a
    // search key belongs to no particular record.
    return keys.BuildKey(aKeyData.data(), aKey, 0, true);
}

uint32_t TkrServerTableAccess::RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                        std::span<const uint8_t> aKeyData1, bool aKeyIncl1,
                                        int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                                        std::span<const uint8_t> aKeyData2, bool aKeyIncl2) {
    if (staIndex == nullptr) return DBIERR_NOASSOCINDEX;
    auto bound = [&](TkrRangeInfo& aInfo, uint8_t* aKey, int32_t aFieldCount, int32_t aPartialLen,
                     bool aDirect, std::span<const uint8_t> aData, bool aIncl) -> uint32_t {
        aInfo = TkrRangeInfo{};
        aInfo.riKey = aKey;
        // Empty key data means that this side of the range is open; it is not an error.
        if (aData.empty()) return 0;
        if (const uint32_t code = CheckKeyArgs(aFieldCount, aPartialLen, aDirect, aData)) return code;
        if (const uint32_t code = MakeKey(aDirect, aData, aKey)) return code;
        // Set only after the key has been made, so a bound that was refused never takes part in a
        // comparison.
        aInfo.riValid = true;
        aInfo.riFieldCount = aFieldCount;
        aInfo.riPartitial = aPartialLen;
        aInfo.riExclusive = !aIncl;
        return 0;
    };
    uint32_t code =
        bound(staRangeStart, staRangeStartKey, aFieldCount1, aPartialLen1, aDirectKey1, aKeyData1, aKeyIncl1);
    if (code == 0)
        code =
            bound(staRangeEnd, staRangeEndKey, aFieldCount2, aPartialLen2, aDirectKey2, aKeyData2, aKeyIncl2);
    // An error in either bound removes both, along with any range set earlier; half a range is
    // never left in force.
    if (code != 0) {
        RangeReset();
        return code;
    }
    // The position restarts before the range, so the next RecordGetNext delivers its first record.
    staPath->SetToBof();
    return 0;
}

// Switches both bounds off but keeps their key buffers for the next RangeSet. Unlike RangeSet it
// leaves the position alone.
void TkrServerTableAccess::RangeReset() {
    staRangeStart = TkrRangeInfo{staRangeStartKey};
    staRangeEnd = TkrRangeInfo{staRangeEndKey};
}

// Answers -1 for a key before the range, 0 inside it and 1 after it. With start 10 exclusive and
// end 20 inclusive, 10 gives -1, 11 and 20 give 0, and 21 gives 1. An open side excludes nothing.
int TkrServerTableAccess::KeyRangePosition(const uint8_t* aKey) const {
    if (staIndex == nullptr) return 0;
    const TkrBaseKeyEngine& keys = staIndex->KeyEngine();
    if (staRangeStart.riValid) {
        const int c =
            keys.CompareKey(staRangeStart.riKey, aKey, staRangeStart.riFieldCount, staRangeStart.riPartitial);
        // The bound is the first operand, so a positive result means that the key lies before the
        // start. An equal key is outside only if the bound is exclusive.
        if (c > 0 || (c == 0 && staRangeStart.riExclusive)) return -1;
    }
    if (staRangeEnd.riValid) {
        const int c =
            keys.CompareKey(staRangeEnd.riKey, aKey, staRangeEnd.riFieldCount, staRangeEnd.riPartitial);
        if (c < 0 || (c == 0 && staRangeEnd.riExclusive)) return 1;
    }
    return 0;
}

// Moves a position outside the range to the nearer end, so that the following step enters the
// range at its proper side. A path without a valid key is left as it is.
void TkrServerTableAccess::RangeCheck() {
    if (staIndex == nullptr || !staPath->KeyValid) return;
    const int position = KeyRangePosition(staPath->Key);
    if (position < 0) staPath->SetToBof();
    if (position > 0) staPath->SetToEof();
}

uint32_t TkrServerTableAccess::ReadCurrent(std::span<uint8_t> aData) {
    // An empty buffer means that the caller wants only the position. ReadRecord may throw, so this
    // method is called inside Guarded.
    if (aData.empty()) return 0;
    if (aData.size() < static_cast<size_t>(staRecordLength)) return DBIERR_INVALIDPARAM;
    staTable->RecordEngine()->ReadRecord(Transaction(), staPath->RefNr, aData.data());
    return 0;
}

uint32_t TkrServerTableAccess::RecordGet(std::span<uint8_t> aData) {
    return Guarded([&]() -> uint32_t {
        // The path is brought in line with the index first; only then does its state tell whether
        // there is a current record to read.
        if (staIndex != nullptr) staIndex->ValidateIndexPath(Transaction(), *staPath);
        if (const uint32_t code = staPath->CheckCurrentState()) return code;
        return ReadCurrent(aData);
    });
}

// Common body of RecordGetNext and RecordGetPrior. It moves to the neighbour in record order or
// index order, stops at the range bound and reads the record if a buffer was given.
uint32_t TkrServerTableAccess::Step(bool aBackward, std::span<uint8_t> aData) {
    const uint32_t atEdge = aBackward ? DBIERR_BOF : DBIERR_EOF;
    if (aBackward ? staPath->IsBof() : staPath->IsEof()) return atEdge;
    // Checked before the move: if only ReadCurrent noticed a short buffer, the position would
    // already have advanced and a retry would skip a record.
    if (!aData.empty() && aData.size() < static_cast<size_t>(staRecordLength)) return DBIERR_INVALIDPARAM;
    uint32_t code = Guarded([&]() -> uint32_t {
        TkrBaseTransaction* trans = Transaction();
        if (staIndex == nullptr) {
            int64_t refNr = 0;
            // From either end the walk starts with 0, which stands for no record; a returned refNr
            // of 0 likewise means that there is none left.
            const int64_t from = (staPath->IsBof() || staPath->IsEof()) ? 0 : staPath->RefNr;
            if (aBackward)
                staTable->RecordEngine()->ReadPrevRecord(trans, from, refNr,
                                                         aData.empty() ? nullptr : aData.data());
            else
                staTable->RecordEngine()->ReadNextRecord(trans, from, refNr,
                                                         aData.empty() ? nullptr : aData.data());
            if (refNr == 0) return atEdge;
            // Without an index nothing else updates the path, so all its parts are set by hand,
            // including the Deleted mark that RecordDelete may have left.
            staPath->RefNr = refNr;
            staPath->Position = ippOnKey;
            staPath->Deleted = false;
            return 0;
        }
        // The bound at which the walk enters the range: the end when going backward, the start
        // when going forward.
        const TkrRangeInfo& nearBound = aBackward ? staRangeEnd : staRangeStart;
        // Starting from an end of the file, the walk jumps straight to the bound and does not read
        // through the keys outside it. An exclusive bound searches for the key beyond it.
        if ((aBackward ? staPath->IsEof() : staPath->IsBof()) && nearBound.riValid) {
            const TkrSearchKeyAction action = aBackward
                                                  ? (nearBound.riExclusive ? skaSmaller : skaSmallerEqual)
                                                  : (nearBound.riExclusive ? skaGreater : skaGreaterEqual);
            if (!staIndex->FindKey(trans, nearBound.riKey, nearBound.riFieldCount, nearBound.riPartitial, 0,
                                   *staPath, action, nullptr) ||
                staPath->IsEof() || staPath->IsBof())
                return atEdge;
            // The path is put beside the key found, since the step below would otherwise skip it.
            // With keys 5, 10, 15 and start 10 inclusive, FindKey stops on 10, the path moves just
            // before it, and NextKey delivers 10.
            if (aBackward)
                staPath->SetToCrackAfter();
            else
                staPath->SetToCrackBefore();
        }
        const bool found = aBackward ? staIndex->PrevKey(trans, *staPath, nullptr)
                                     : staIndex->NextKey(trans, *staPath, nullptr);
        if (!found || !staPath->KeyValid) return atEdge;
        const int position = KeyRangePosition(staPath->Key);
        // Passing the far bound ends the walk like the end of the file: going forward with end 20,
        // key 25 gives DBIERR_EOF.
        if (aBackward ? position < 0 : position > 0) return atEdge;
        return ReadCurrent(aData);
    });
    // The path is parked at the edge, so a repeated call answers at once, and a step in the other
    // direction enters the range again through its bound.
    if (code == DBIERR_EOF) staPath->SetToEof();
    if (code == DBIERR_BOF) staPath->SetToBof();
    return code;
}

uint32_t TkrServerTableAccess::RecordGetNext(std::span<uint8_t> aData) { return Step(false, aData); }
uint32_t TkrServerTableAccess::RecordGetPrior(std::span<uint8_t> aData) { return Step(true, aData); }

// Positions beside a key without reading a record; the next step then delivers it. With keys 10,
// 20, 30, skaGreaterEqual for 15 stops before 20 and RecordGetNext reads 20; skaSmallerEqual for
// 25 stops after 20 and RecordGetPrior reads 20.
uint32_t TkrServerTableAccess::SetToKey(TkrSearchKeyAction aAction, int32_t aFieldCount, int32_t aPartialLen,
                                        bool aDirectKey, std::span<const uint8_t> aKeyData) {
    if (staIndex == nullptr) return DBIERR_NOASSOCINDEX;
    if (const uint32_t code = CheckKeyArgs(aFieldCount, aPartialLen, aDirectKey, aKeyData)) return code;
    if (const uint32_t code = MakeKey(aDirectKey, aKeyData, staKeyBuffer)) return code;
    const bool backward = aAction == skaEqualLast || aAction == skaSmallerEqual || aAction == skaSmaller;
    return Guarded([&]() -> uint32_t {
        const bool found = staIndex->FindKey(Transaction(), staKeyBuffer, aFieldCount, aPartialLen, 0,
                                             *staPath, aAction, nullptr);
        if (found) {
            // May move the path to an end if the key found lies outside the range. It is then no
            // longer on a key, and the search counts as unsuccessful.
            RangeCheck();
            if (staPath->IsOnKey()) {
                if (backward)
                    staPath->SetToCrackAfter();
                else
                    staPath->SetToCrackBefore();
                return 0;
            }
        } else if (backward) {
            staPath->SetToBof();
        } else {
            staPath->SetToEof();
        }
        // Only the searches for an equal key report a miss. The others return 0 with the path at
        // an end: skaGreater for 30, with 30 the last key, leaves it at EOF, and the next
        // RecordGetNext answers DBIERR_EOF.
        return (aAction == skaEqualFirst || aAction == skaEqualLast) ? DBIERR_RECNOTFOUND : 0u;
    });
}

// Reads the records with an equal key one after another: the first call searches, later calls
// step, forward if aMatchFirst is set and otherwise backward. For key 20 in 10, 20, 20, 30, two
// calls succeed and the third meets 30 and answers DBIERR_RECNOTFOUND. The key is rebuilt each
// time, so the same arguments must be passed again.
uint32_t TkrServerTableAccess::RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                               std::span<const uint8_t> aKeyData, std::span<uint8_t> aData,
                                               bool aMatchFirst, bool aFirstCall) {
    if (staIndex == nullptr) return DBIERR_NOASSOCINDEX;
    if (const uint32_t code = CheckKeyArgs(aFieldCount, aPartialLen, aDirectKey, aKeyData)) return code;
    if (!aData.empty() && aData.size() < static_cast<size_t>(staRecordLength)) return DBIERR_INVALIDPARAM;
    if (const uint32_t code = MakeKey(aDirectKey, aKeyData, staKeyBuffer)) return code;
    return Guarded([&]() -> uint32_t {
        TkrBaseTransaction* trans = Transaction();
        bool found;
        if (aFirstCall) {
            found = staIndex->FindKey(trans, staKeyBuffer, aFieldCount, aPartialLen, 0, *staPath,
                                      aMatchFirst ? skaEqualFirst : skaEqualLast, nullptr) &&
                    staPath->KeyValid;
        } else {
            found =
                (aMatchFirst ? staIndex->NextKey(trans, *staPath, nullptr)
                             : staIndex->PrevKey(trans, *staPath, nullptr)) &&
                staPath->KeyValid &&
                staIndex->KeyEngine().CompareKey(staPath->Key, staKeyBuffer, aFieldCount, aPartialLen) == 0;
        }
        // A match outside the range counts as no match. The test reads staPath->Key, which is why
        // both branches above require KeyValid.
        if (found && KeyRangePosition(staPath->Key) != 0) found = false;
        if (!found) {
            if (aMatchFirst)
                staPath->SetToEof();
            else
                staPath->SetToBof();
            return DBIERR_RECNOTFOUND;
        }
        return ReadCurrent(aData);
    });
}

uint32_t TkrServerTableAccess::GetBookmark(std::span<uint8_t> aBookmark) const {
    // The path takes the size as int32_t, so larger buffers are refused before the cast.
    if (aBookmark.size() > static_cast<size_t>(INT32_MAX)) return DBIERR_INVALIDPARAM;
    return staPath->GetBookmark(aBookmark.data(), static_cast<int32_t>(aBookmark.size()));
}

uint32_t TkrServerTableAccess::SetToBookmark(std::span<const uint8_t> aBookmark) {
    if (aBookmark.size() < static_cast<size_t>(BookmarkSize()) ||
        aBookmark.size() > static_cast<size_t>(INT32_MAX))
        return DBIERR_INVALIDPARAM;
    const auto size = static_cast<int32_t>(aBookmark.size());
    if (const uint32_t code = staPath->CheckBookmark(aBookmark.data(), size)) return code;
    // All tests run on a duplicate, so a refused bookmark leaves the current position unchanged.
    // staRecord and staKeyBuffer are overwritten even then.
    std::unique_ptr<TkrBaseIndexPath> probe = staPath->Duplicate();
    if (const uint32_t code = probe->SetToBookmark(aBookmark.data(), size)) return code;
    if (probe->IsOnKey() || probe->IsOnCrack()) {
        // The record must still be there: a bookmark from elsewhere never positions on a foreign RefNr.
        if (probe->RefNr <= 0) return DBIERR_RECDELETED;
        const uint32_t code = Guarded([&] {
            staTable->RecordEngine()->ReadRecord(Transaction(), probe->RefNr, staRecord.data());
            return 0u;
        });
        if (code != 0) return DBIERR_RECDELETED;
        if (staIndex != nullptr) {
            // The record may still exist with other values. If its key was 10 when the bookmark
            // was taken and is 15 now, the rebuilt key differs and the bookmark is refused.
            staIndex->KeyEngine().BuildKey(staRecord.data(), staKeyBuffer, probe->RefNr, true);
            if (!probe->KeyValid || staIndex->KeyEngine().CompareKey(staKeyBuffer, probe->Key) != 0)
                return DBIERR_RECDELETED;
        }
    }
    staPath = std::move(probe);
    // A bookmark outside the current range is accepted with 0, but the path ends up at BOF or EOF.
    RangeCheck();
    return 0;
}

template <class Change>
uint32_t TkrServerTableAccess::InNestedLevel(Change&& aChange) {
    // Changes need a transaction context, unlike reads.
    if (staContext == nullptr) return DBIERR_INVALIDHNDL;
    uint32_t code = staContext->stcTransactionStart(false, false, false, false, true);
    if (code != 0) return code;
    TkrServerTransaction* trans = staContext->Transaction();
    code = trans->LockTable(staTable->Root(), true);
    // Exceptions become codes here, so that an engine error thrown during the change also reaches
    // the rollback below.
    if (code == 0) code = Guarded([&] { return aChange(static_cast<TkrBaseTransaction*>(trans)); });
    if (code == 0) {
        code = staContext->stcTransactionCommit();
    } else {
        // Takes back whatever the change had done so far, so a record does not stay without its
        // keys. The caller gets the code of the original failure.
        staContext->stcTransactionRollback();
    }
    return code;
}

uint32_t TkrServerTableAccess::RecordInsert(std::span<const uint8_t> aData) {
    if (aData.size() < static_cast<size_t>(staRecordLength)) return DBIERR_INVALIDPARAM;
    int64_t refNr = 0;
    const uint32_t code = InNestedLevel([&](TkrBaseTransaction* aTrans) -> uint32_t {
        // The record comes first because AddRecord supplies the refNr that the keys have to carry.
        staTable->RecordEngine()->AddRecord(aTrans, refNr, aData.data());
        if (TkrBaseIndicesEngine* indices = staTable->IndicesEngine())
            return indices->InsertKeys(aTrans, refNr, aData.data(), nullptr);
        return 0;
    });
    if (code != 0) return code;
    std::memcpy(staRecord.data(), aData.data(), staRecord.size());
    // The insert is already committed here; if the path cannot be set to the new record, the call
    // still succeeds and the position goes to BOF.
    if (staPath->SetToRecord(staRecord.data(), refNr) != 0) staPath->SetToBof();
    return 0;
}

uint32_t TkrServerTableAccess::RecordModify(std::span<const uint8_t> aData) {
    if (aData.size() < static_cast<size_t>(staRecordLength)) return DBIERR_INVALIDPARAM;
    // Fetches the old image into staRecord before anything is changed; UpdateKeys needs it beside
    // the new one to find the old keys.
    if (const uint32_t code = RecordGet(staRecord)) return code;
    const int64_t refNr = staPath->RefNr;
    const uint32_t code = InNestedLevel([&](TkrBaseTransaction* aTrans) -> uint32_t {
        staTable->RecordEngine()->UpdateRecord(aTrans, refNr, aData.data(), nullptr);
        if (TkrBaseIndicesEngine* indices = staTable->IndicesEngine())
            return indices->UpdateKeys(aTrans, refNr, staRecord.data(), refNr, aData.data(), nullptr);
        return 0;
    });
    if (code != 0) return code;
    // Only after success, because staRecord has to keep the old image as long as the change runs.
    // Bytes of aData beyond the record length are ignored.
    std::memcpy(staRecord.data(), aData.data(), staRecord.size());
    if (staPath->SetToRecord(staRecord.data(), refNr) != 0) staPath->SetToBof();
    return 0;
}

uint32_t TkrServerTableAccess::RecordDelete() {
    if (const uint32_t code = RecordGet(staRecord)) return code;
    const int64_t refNr = staPath->RefNr;
    const uint32_t code = InNestedLevel([&](TkrBaseTransaction* aTrans) -> uint32_t {
        // The keys are removed with the help of the old image read above, and a failure there
        // returns before the record is touched.
        if (TkrBaseIndicesEngine* indices = staTable->IndicesEngine())
            if (const uint32_t keys = indices->DeleteKeys(aTrans, refNr, staRecord.data(), nullptr))
                return keys;
        staTable->RecordEngine()->DeleteRecord(aTrans, refNr);
        return 0;
    });
    if (code != 0) return code;
    // Marks the position only after the commit; a delete that was rolled back leaves the path on
    // the existing record.
    staPath->SetToDeleted();
    return 0;
}

}  // namespace kr
