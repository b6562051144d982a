// Tests of the mapping cursor: over an inner cursor that keeps its records in memory and tells what reached
// it, and over a table cursor of the local engine.
#include "engine/server/mapping_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "engine/dictionary/bookmark_handler.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/utils.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/server_database.h"
#include "engine/server/server_session.h"
#include "platform/variant.h"

namespace kr {
namespace {

using namespace kr::test_local;
using Bytes = std::vector<uint8_t>;

// The inner layout: ID Int32, Name ShortString(20), Secret Int32, Doc BLOB; indices: the sequential index
// (reference key), "ByName" on Name and "BySecret" on Secret.
enum { kInnerID, kInnerName, kInnerSecret, kInnerDoc };
// The outer layout: Name, ID, Doc, and Twice (calculated: twice the ID).
enum { kOuterName, kOuterID, kOuterDoc, kOuterTwice };

// One field of a test layout as Layout() hands it to AddField. Units is the length of a string
// field in characters and 0 for the integer and BLOB fields; Required may be left out and is then
// false.
struct FieldSpec {
    std::u16string_view Name;
    TkrFieldType Type;
    int32_t Units;
    bool Required = false;
};

// Builds a dictionary whose fields get their numbers from their place in the list, so a list must
// keep the order of the kInner or kOuter enum that the tests use to address it.
std::unique_ptr<TkrDataDictionary> Layout(std::initializer_list<FieldSpec> aFields) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    for (const FieldSpec& field : aFields)
        dictionary->FieldsDescriptor().AddField(field.Name, u"", field.Type, field.Units, 0, field.Required);
    return dictionary;
}

// A new dictionary already holds the sequential index as number 0, so the two added ones become
// ByName 1 and BySecret 2. Without the sequential index everything moves down by one: ByName is 0
// and BySecret 1. The index numbers written out in the tests depend on this.
std::unique_ptr<TkrDataDictionary> InnerLayout(bool aWithSequential = true) {
    auto dictionary = Layout({{u"ID", krtInt32, 0},
                              {u"Name", krtShortString, 20},
                              {u"Secret", krtInt32, 0},
                              {u"Doc", krtBlob, 0}});
    TkrMainIndicesDescriptor& indices = *dictionary->IndicesDescriptor();
    if (!aWithSequential) indices.RemoveIndex(0);
    for (const std::u16string_view field : {u"Name", u"Secret"}) {
        TkrIndexDescriptor& index = indices.AddIndex(u"By" + std::u16string(field), 0, idAll, u"");
        // Add takes the field by name, so the fields have to be in the dictionary before the
        // indices are added.
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(field);
    }
    return dictionary;
}

// With aRules, ID is required and Name defaults to "Nobody" on insert. Name holds aNameUnits characters.
std::unique_ptr<TkrDataDictionary> OuterLayout(bool aRules, int32_t aNameUnits) {
    auto dictionary = Layout({{u"Name", krtShortString, aNameUnits},
                              {u"ID", krtInt32, 0, aRules},
                              {u"Doc", krtBlob, 0},
                              {u"Twice", krtInt32, 0}});
    if (aRules) {
        auto& name = static_cast<TkrConstDefaultValueDescriptor&>(
            dictionary->FieldsDescriptor().FieldDescriptor(kOuterName).AddDefaultValue());
        // The default is bound to the server side, which is where the mapping cursor's insert
        // runs; the test with outer rules relies on it being filled in there.
        name.SetApplyAt(krApplyAtBit(aaServer));
        name.SetAsVariant(os::Variant(std::u16string(u"Nobody")));
    }
    return dictionary;
}

// Copies field aFrom of aSource into field aTo of aTarget (same type), null included.
void CopyField(const TkrFieldsDescriptor& aSourceFields, const uint8_t* aSource, int32_t aFrom,
               const TkrFieldsDescriptor& aTargetFields, uint8_t* aTarget, int32_t aTo) {
    // The buffer has to hold the widest field that is copied. A longer string field in either
    // layout needs a larger buffer here, because GetRecordField is not told its size.
    uint8_t value[64] = {};
    bool isNull = true;
    aSourceFields.GetRecordField(aFrom, aSource, isNull, value);
    // A null source is passed on as a null pointer, which makes the target field null instead of
    // storing the zeroed buffer as a value.
    aTargetFields.SetRecordField(aTo, aTarget, isNull ? nullptr : value);
}

// Maps the outer layout onto the inner one. A record whose ID is 13 cannot be shown (MapRecordOut answers
// 10002), one whose Name is "bad" cannot be stored (MapRecordIn answers 10002).
class PeopleMapping : public TkrBaseMappingHandler {
  public:
    // The base class is built first and takes the outer dictionary, so TableDescriptor() can
    // already be asked for pmOuter. aInner is only referenced: it belongs to the inner cursor's
    // layout, which has to live as long as records are mapped.
    explicit PeopleMapping(const TkrFieldsDescriptor& aInner, bool aRules = false, int32_t aNameUnits = 20)
        : TkrBaseMappingHandler(OuterLayout(aRules, aNameUnits)),
          pmInner(aInner),
          pmOuter(TableDescriptor()->FieldsDescriptor()) {}

    // Looks up the inner number of an outer field. For example kOuterID (1) gives kInnerID (0).
    // Twice has no inner field and gives -1, the same answer as a number outside 0 to 3.
    int32_t MapFieldNoIn(int32_t aFieldNo) override {
        static constexpr int32_t kIn[] = {kInnerName, kInnerID, kInnerDoc, -1};
        return aFieldNo >= 0 && aFieldNo < 4 ? kIn[aFieldNo] : -1;
    }
    // The opposite direction: kInnerID (0) gives kOuterID (1), while Secret gives -1 because the
    // outer layout has no place for it. The two tables must stay inverse to each other for the
    // fields both layouts share.
    int32_t MapFieldNoOut(int32_t aFieldNo) override {
        static constexpr int32_t kOut[] = {kOuterID, kOuterName, -1, kOuterDoc};
        return aFieldNo >= 0 && aFieldNo < 4 ? kOut[aFieldNo] : -1;
    }
    uint32_t MapRecordIn(const uint8_t* aSource, uint8_t* aTarget) override {
        // The refusal comes before the first field is copied, so a refused record leaves aTarget
        // as it was. The message set here goes with the returned code.
        if (pmOuter.GetFieldByIndexAsVariant(aSource, kOuterName).AsString() == u"bad")
            return EkrBaseException::krSetMessage(DBIERR_INVALIDFLDXFORM, u"Cannot store a bad name");
        // Only the three shared fields are written. Secret keeps whatever aTarget held: the stored
        // value in a modification, null in a fresh insert record. Twice is not read at all, so a
        // value put there by a caller is dropped.
        for (const int32_t outer : {kOuterName, kOuterID, kOuterDoc})
            CopyField(pmOuter, aSource, outer, pmInner, aTarget, MapFieldNoIn(outer));
        return 0;
    }
    uint32_t MapRecordOut(const uint8_t* aSource, uint8_t* aTarget) override {
        ++MappedOut;
        // Secret is left out of the list on purpose of the mapping: its outer number is -1, which
        // is no field that CopyField could write to.
        for (const int32_t inner : {kInnerID, kInnerName, kInnerDoc})
            CopyField(pmInner, aSource, inner, pmOuter, aTarget, MapFieldNoOut(inner));
        bool isNull = true;
        int32_t id = 0;
        pmInner.GetRecordField(kInnerID, aSource, isNull, &id);
        // The check follows the copying, so aTarget is already partly filled when ID 13 is
        // refused. Callers have to go by the code and not by the buffer.
        if (!isNull && id == 13) return DBIERR_INVALIDFLDXFORM;
        const int32_t twice = id * 2;
        // Twice follows the ID, null included: ID 2 gives 4, a null ID gives a null Twice and not
        // 0.
        pmOuter.SetRecordField(kOuterTwice, aTarget, isNull ? nullptr : &twice);
        return 0;
    }

    int MappedOut = 0;

  private:
    const TkrFieldsDescriptor& pmInner;
    const TkrFieldsDescriptor& pmOuter;
};

// An inner cursor whose records and BLOBs live in memory, in storage order; its current index decides its
// bookmarks and the keys its key filter sees. It remembers what reached it.
class MemoryCursor : public TkrServerBaseCursor {
  public:
    // A stored record with the number that identifies it. The number stays with the record when
    // rows before it are erased, unlike its place in Rows.
    struct Row {
        int64_t RefNr;
        Bytes Data;
    };

    // Starts without an index. SwitchTo(-1) is needed even so, because it creates the bookmark
    // handler that the bookmark methods use without checking for null.
    MemoryCursor(TkrAbstractDatabase* aDatabase, std::unique_ptr<TkrDataDictionary> aLayout)
        : TkrServerBaseCursor(aDatabase, 5000, omReadWrite), mcLayout(std::move(aLayout)) {
        SwitchTo(-1);
    }

    TkrFieldsDescriptor& Fields() const { return mcLayout->FieldsDescriptor(); }
    // Builds an inner record for Add. InitRecord comes first, so that Doc, which is not set here,
    // is null.
    Bytes Record(int32_t aID, std::u16string_view aName, int32_t aSecret) const {
        Bytes record(static_cast<size_t>(Fields().RecordLength()));
        Fields().InitRecord(record.data());
        Fields().SetFieldByIndexAsVariant(record.data(), kInnerID, os::Variant(aID));
        Fields().SetFieldByIndexAsVariant(record.data(), kInnerName, os::Variant(std::u16string(aName)));
        Fields().SetFieldByIndexAsVariant(record.data(), kInnerSecret, os::Variant(aSecret));
        return record;
    }
    // Reference numbers start at 100 and are never given twice, so the first three rows get 100,
    // 101 and 102. That keeps them apart from row positions: a test that mixed up the two would
    // fail.
    void Add(const Bytes& aRecord) { Rows.push_back({NextRefNr++, aRecord}); }
    os::Variant Value(size_t aRow, int32_t aField) const {
        return Fields().GetFieldByIndexAsVariant(Rows.at(aRow).Data.data(), aField);
    }

    std::vector<Row> Rows;
    std::map<int64_t, Bytes> Blobs;
    // Field numbers of the BLOB calls in order of arrival, one entry for each call that got this
    // far. Tests compare the whole list, so a method that calls another BLOB method here adds that
    // entry as well.
    std::vector<int32_t> BlobFieldsSeen;
    std::vector<int32_t> SwitchesSeen;
    std::vector<Bytes> BookmarksSeen;
    // The index number whose switch is refused. The initial -2 matches neither an index nor -1,
    // which stands for no index, so nothing is refused until a test sets it.
    int32_t RefuseSwitchTo = -2;
    TkrInsertOptions InsertOptionsSeen = 0;
    // Begin calls minus end calls of the read-original override. It has to be back at 0 after each
    // operation, also after one that fails.
    int32_t OverrideDepth = 0;

    // --- identity and index ---
    TkrDataDictionary* ac_GetDictionary() override { return mcLayout.get(); }
    TkrBaseTableDescriptor* acGetTableDescriptor() override { return mcLayout.get(); }
    std::u16string acGetFullName() override { return u"People"; }
    std::u16string sbcGetRootName() override { return u"People"; }
    std::u16string sbcExtractPassword() override { return {}; }
    TkrIndexPathPosition sbcGetPosition() override { return ippUnknown; }
    // Only the number decides; the name is ignored. The attempt is recorded before it is judged,
    // so SwitchesSeen also lists refused switches. A refused or unknown number leaves index, key
    // engine and bookmark handler as they were.
    uint32_t sbcSwitchToIndex(std::u16string_view, int32_t aIndexID, bool) override {
        SwitchesSeen.push_back(aIndexID);
        if (aIndexID == RefuseSwitchTo) return DBIERR_TABLELEVEL;
        if (aIndexID < -1 || aIndexID >= mcLayout->IndicesDescriptor()->IndexCount())
            return DBIERR_NOSUCHINDEX;
        SwitchTo(aIndexID);
        return 0;
    }
    uint32_t sbcGetIndexID(int32_t& aIndexID) override {
        aIndexID = mcIndexID;
        return 0;
    }
    // Null while no index is current, since then there is no key engine and no key to describe.
    IkrFieldsSource* sbcGetKeyFieldsSource() override { return mcKey.get(); }
    void sbcBeginReadOrgOverride() override { ++OverrideDepth; }
    void sbcEndReadOrgOverride() override { --OverrideDepth; }

    // --- navigation ---
    void sbcSetToBegin() override { mcPos = -1; }
    void sbcSetToEnd() override { mcPos = static_cast<int64_t>(Rows.size()); }
    uint32_t sbcRecordGet(TkrLockType, PkrByteArray aData) override {
        if (mcPos < 0 || mcPos >= static_cast<int64_t>(Rows.size())) return DBIERR_NOCURRREC;
        return Deliver(aData);
    }
    uint32_t sbcRecordGetNext(TkrLockType, PkrByteArray aData) override { return Step(1, aData); }
    uint32_t sbcRecordGetPrior(TkrLockType, PkrByteArray aData) override { return Step(-1, aData); }
    // Makes the found row current as well as delivering it. With a null aData it only moves, which
    // is how sacSetRefNr and sbcSetToBookmark use it. An unknown number leaves the position alone.
    uint32_t sacGetRecordByID(int64_t aRefNr, PkrByteArray aData) override {
        for (size_t i = 0; i < Rows.size(); ++i)
            if (Rows[i].RefNr == aRefNr) {
                mcPos = static_cast<int64_t>(i);
                return Deliver(aData);
            }
        return DBIERR_RECNOTFOUND;
    }
    int64_t sacGetRefNr() override { return Current() != nullptr ? Current()->RefNr : 0; }
    void sacSetRefNr(int64_t aRefNr) override { sacGetRecordByID(aRefNr, nullptr); }
    // Steps first and judges afterwards, so the record that is current at the call is not a
    // candidate. Only aFilter is asked, not the cursor's active filter; with a null aFilter the
    // next row in that direction is the answer.
    uint32_t sbcSetToFilter(TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine*, bool aForward) override {
        for (;;) {
            mcPos += aForward ? 1 : -1;
            if (Current() == nullptr) return aForward ? DBIERR_EOF : DBIERR_BOF;
            if (aFilter == nullptr || aFilter->MatchesBuffer(Current()->Data.data())) return 0;
        }
    }
    // Walks the rows without touching mcPos. A row has to pass the active filter first, then the
    // key iterator, if there is one and an index is current, and only then reaches the record
    // iterator. Any answer of the key iterator but kirContinue skips just that row; rirStop from
    // the record iterator ends the walk.
    void sbcIterate(PkrByteArray*, TkrKeyIterator aKeyIterator, TkrRecordIterator aRecIterator, bool,
                    void* aCookie) override {
        Bytes key(mcKey ? mcKey->KeyLength() : 0);
        for (const Row& row : Rows) {
            if (ActiveFilter() != nullptr && !ActiveFilter()->MatchesBuffer(row.Data.data())) continue;
            if (aKeyIterator != nullptr && mcKey) {
                mcKey->BuildKey(row.Data.data(), key.data(), row.RefNr, true);
                if (aKeyIterator(aCookie, row.RefNr, key.data()) != kirContinue) continue;
            }
            if (aRecIterator != nullptr && aRecIterator(aCookie, row.RefNr, row.Data.data()) == rirStop)
                break;
        }
    }

    // --- bookmarks of the current index ---
    uint32_t sbcGetBookmarkSize(uint32_t& aSize) override {
        // The size depends on the current index, because the key is part of the bookmark: 24 bytes
        // without an index, 32 with the 8-byte key of the sequential index. It has to be asked
        // again after a switch.
        aSize = static_cast<uint32_t>(mcMarks->BookmarkSize());
        return 0;
    }
    uint32_t sbcGetBookmark(PkrByteArray aBookmark, uint32_t aSize) override {
        if (aSize < static_cast<uint32_t>(mcMarks->BookmarkSize())) return DBIERR_INVALIDBOOKMARK;
        const Row* row = Current();
        Bytes key(mcKey ? mcKey->KeyLength() : 0);
        if (row != nullptr && mcKey) mcKey->BuildKey(row->Data.data(), key.data(), row->RefNr, true);
        // Without a current row, whether before the first or behind the last, the bookmark is
        // marked ippBof and carries reference number 0. Otherwise it holds the row's number and
        // its key in the current index.
        mcMarks->MakeBookmark(aBookmark, row != nullptr ? ippOnKey : ippBof, row != nullptr, false,
                              row != nullptr ? row->RefNr : 0, key.data());
        return 0;
    }
    uint32_t sbcSetToBookmark(PkrByteArray aBookmark, uint32_t aSize) override {
        // A copy is kept before the check, so tests can also see bookmarks that are refused
        // afterwards. Exactly aSize bytes are read, which matters for one that is too short.
        BookmarksSeen.emplace_back(aBookmark, aBookmark + aSize);
        if (const uint32_t code = mcMarks->CheckBookmark(aBookmark, static_cast<int32_t>(aSize))) return code;
        // Byte 8 holds the position mark and the eight bytes from 12 on the reference number,
        // little-endian. Both are read only after CheckBookmark has accepted the size and the
        // content.
        if (aBookmark[8] == ippBof) {
            mcPos = -1;
            return 0;
        }
        return sacGetRecordByID(krLoadLE<int64_t>(aBookmark + 12), nullptr);
    }
    uint32_t sbcCompareBookmarks(PkrByteArray aBookmark1, PkrByteArray aBookmark2, uint32_t aSize,
                                 TkrValueRelationship& aResult) override {
        int result = 0;
        const uint32_t code =
            mcMarks->CompareBookmarks(aBookmark1, aBookmark2, static_cast<int32_t>(aSize), result);
        aResult = static_cast<TkrValueRelationship>(result);
        return code;
    }
    uint32_t sbcBookmarkAsVariant(PkrByteArray aBookmark, uint32_t aSize, os::Variant& aVariant) override {
        return mcMarks->BookmarkAsVariant(aBookmark, static_cast<int32_t>(aSize), aVariant);
    }

    // --- changes ---
    uint32_t sbcRecordInsert(TkrLockType, TkrInsertOptions aOptions, PkrByteArray aData) override {
        InsertOptionsSeen = aOptions;
        Add(Bytes(aData, aData + Fields().RecordLength()));
        mcPos = static_cast<int64_t>(Rows.size()) - 1;
        return 0;
    }
    uint32_t sbcRecordModify(PkrByteArray aData, bool) override {
        if (Current() == nullptr) return DBIERR_NOCURRREC;
        Rows[static_cast<size_t>(mcPos)].Data.assign(aData, aData + Fields().RecordLength());
        return 0;
    }
    uint32_t sbcRecordDelete(PkrByteArray aData) override {
        if (Current() == nullptr) return DBIERR_NOCURRREC;
        // The record has to be delivered before the erase, which removes its data. mcPos is
        // unchanged afterwards and so points to the row that followed: deleting the second of four
        // rows leaves the former third one current.
        if (aData != nullptr) Deliver(aData);
        Rows.erase(Rows.begin() + mcPos);
        return 0;
    }

    // --- BLOBs: the numbers count up; the field numbers that arrive are kept ---
    uint32_t sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr) override {
        BlobFieldsSeen.push_back(aFieldNo);
        aBlobNr = mcNextBlob++;
        // Naming the entry creates an empty BLOB, so that length, read and write, which use at(),
        // find the number even before the first write.
        Blobs[aBlobNr];
        return 0;
    }
    uint32_t sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          const void* aBlob) override {
        BlobFieldsSeen.push_back(aFieldNo);
        Bytes& blob = Blobs.at(aBlobNr);
        // The BLOB only grows: writing 5 bytes at offset 0 into an empty one makes it 5 long, and
        // writing inside it keeps the length. A gap before aOffset is filled with zeros. The sum
        // is made in size_t because two 32-bit values could wrap.
        blob.resize(std::max<size_t>(blob.size(), size_t{aOffset} + aLen));
        std::memcpy(blob.data() + aOffset, aBlob, aLen);
        return 0;
    }
    uint32_t sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                         os::Stream& aStream, bool) override {
        BlobFieldsSeen.push_back(aFieldNo);
        const Bytes& blob = Blobs.at(aBlobNr);
        // Reading stops at the end of the BLOB. Offset 1 and length 3 of a 5-byte BLOB give end 4
        // and three bytes; an offset at or behind the end delivers nothing and still answers 0.
        const size_t end = std::min(blob.size(), size_t{aOffset} + aLen);
        if (aOffset < end) aStream.WriteBuffer(blob.data() + aOffset, end - aOffset);
        return 0;
    }
    uint32_t sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool) override {
        BlobFieldsSeen.push_back(aFieldNo);
        aLength = static_cast<uint32_t>(Blobs.at(aBlobNr).size());
        return 0;
    }
    uint32_t sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr) override {
        BlobFieldsSeen.push_back(aFieldNo);
        return Blobs.erase(aBlobNr) == 1 ? 0 : DBIERR_BLOBERR;
    }
    uint32_t sbcBlobCopyPrim(TkrServerBaseCursor* aSource, int32_t aSourceField, int64_t aSourceBlobNr,
                             int32_t aTargetField, int64_t& aTargetBlobNr, uint32_t aMaxLength) override {
        // As a table cursor: the source must be a cursor of its own kind.
        if (dynamic_cast<MemoryCursor*>(aSource) == nullptr) return DBIERR_INVALIDHNDL;
        // Copying from this cursor leaves three entries in BlobFieldsSeen: the length and the read
        // with the source field, the creation with the target field. The content is assigned
        // directly and adds none.
        uint32_t length = 0;
        if (const uint32_t code = aSource->sbcBlobGetLength(aSourceField, aSourceBlobNr, length, false))
            return code;
        TkrMemoryStream content;
        if (const uint32_t code = aSource->sbcBlobRead(aSourceField, aSourceBlobNr, 0,
                                                       std::min(length, aMaxLength), content, false))
            return code;
        sbcBlobCreate(aTargetField, aTargetBlobNr);
        const auto* bytes = static_cast<const uint8_t*>(content.Memory());
        Blobs[aTargetBlobNr].assign(bytes, bytes + content.Size());
        return 0;
    }
    uint32_t sbcBlobCopyContentPrim(TkrServerBaseCursor*, int32_t, int64_t, int32_t aTargetField,
                                    int64_t) override {
        BlobFieldsSeen.push_back(aTargetField);
        return 0;
    }
    uint32_t sbcBlobCreateFile(int32_t aFieldNo, std::u16string_view, int64_t& aBlobNr) override {
        return sbcBlobCreate(aFieldNo, aBlobNr);
    }
    uint32_t sbcBlobCreateLink(int32_t aFieldNo, std::u16string_view, int64_t, int64_t& aBlobNr) override {
        return sbcBlobCreate(aFieldNo, aBlobNr);
    }
    uint32_t sbcBlobFree(int32_t aFieldNo, int64_t) override { return Seen(aFieldNo); }
    uint32_t sbcBlobTruncate(int32_t aFieldNo, int64_t, uint32_t) override { return Seen(aFieldNo); }
    uint32_t sbcBlobModified(int32_t aFieldNo, int64_t, bool& aModified) override {
        aModified = true;
        return Seen(aFieldNo);
    }
    // Says that every BLOB is a link, so that a false answer from the mapping cursor can only have
    // been given by the mapping cursor itself.
    bool sbcBlobIsLink(int32_t aFieldNo, int64_t, std::u16string& aTable, int64_t& aBlobNr) override {
        Seen(aFieldNo);
        aTable = u"Other";
        aBlobNr = 7;
        return true;
    }

    // --- the rest answers plainly ---
    uint32_t sbcBeginContentLock(bool, bool) override { return 0; }
    void sbcEndContentLock() override {}
    uint32_t sbcSetToCursor(TkrAbstractCursor*) override { return 0; }
    uint32_t sbcRecNoGet(uint32_t& aRecNo, bool) override {
        aRecNo = static_cast<uint32_t>(mcPos + 1);
        return 0;
    }
    uint32_t sbcRecNoSet(uint32_t, bool) override { return DBIERR_NOTSUPPORTED; }
    uint32_t sbcRecordIsLocked(TkrLockType, TkrLockPresent& aPresent) override {
        aPresent = lpNotAtAll;
        return 0;
    }
    uint32_t sbcRecordLockRelease(bool) override { return 0; }
    uint32_t sbcAutoIncGet() override { return 41; }
    uint32_t sbcAutoIncSet(uint32_t) override { return 0; }
    uint32_t sbcAutoIncSetDirect(uint32_t) override { return 0; }
    uint32_t sbcSetToKey(TkrSearchKeyAction, int32_t, int32_t, bool, PkrByteArray) override { return 0; }
    uint32_t sbcRecordGetForKey(int32_t, int32_t, bool, PkrByteArray, PkrByteArray, bool, bool) override {
        return 0;
    }
    uint32_t sbcCompareKeys(int32_t, int32_t, bool, PkrByteArray, bool, PkrByteArray,
                            TkrValueRelationship&) override {
        return 0;
    }
    void sbcRangeReset() override {}
    void sbcRangeSet(int32_t, int32_t, bool, PkrByteArray, bool, int32_t, int32_t, bool, PkrByteArray,
                     bool) override {}
    bool sacHasKey(int32_t, const os::Variant&) override { return true; }
    uint32_t sbcTableStreamGetList(os::StringList&, bool) override { return 0; }
    uint32_t sbcTableStreamWrite(std::u16string_view, os::Stream&, bool) override { return 0; }
    uint32_t sbcTableStreamRead(std::u16string_view, os::Stream&, bool) override { return 0; }
    uint32_t sbcTableStreamDelete(std::u16string_view, bool) override { return 0; }
    TkrLockPresent sbcTableIsLocked(TkrLockType) override { return lpNotAtAll; }
    uint32_t sbcTableLockAcquire(TkrLockType) override { return 0; }
    uint32_t sbcTableLockRelease(TkrLockType, bool) override { return 0; }
    uint32_t sbcChangePassword(std::u16string_view) override { return 0; }
    uint32_t sbcGetRecordCount(TkrRecordCountOption, uint32_t& aCount, bool) override {
        aCount = static_cast<uint32_t>(Rows.size());
        return 0;
    }
    uint32_t GetRecordCountExAsync(TkrRecordCountOption, TkrAbstractTaskInfo*& aTask) override {
        aTask = nullptr;
        return 0;
    }
    uint32_t sbcDeleteRecords() override {
        Rows.clear();
        return 0;
    }
    uint32_t sbcRecordInsertBatch(TkrCustomMemoryStream&) override { return 0; }
    uint32_t sbcCopyRecords(TkrAbstractCursor*, TkrBlobCopyMode, int32_t, bool) override { return 0; }
    uint32_t sbcDuplicate(TkrOpenMode, TkrAbstractCursor*& aCursor, bool) override {
        aCursor = nullptr;
        return 0;
    }

  protected:
    // Protected, so a test can neither put this cursor on the stack nor delete it. It is made by
    // krNewServerObject and ends through its owner, the mapping cursor or the database.
    ~MemoryCursor() override = default;

  private:
    void SwitchTo(int32_t aIndexID) {
        mcIndexID = aIndexID;
        // The bookmark handler goes before the key engine, because it was given a plain pointer to
        // that engine. The position is not touched, so the current record stays current when the
        // index changes.
        mcMarks.reset();
        mcKey.reset();
        if (aIndexID >= 0)
            mcKey = TkrBaseKeyEngine::CreateFor(
                mcLayout->IndicesDescriptor()->IndexDescriptor(aIndexID).KeyDescriptor());
        mcMarks = std::make_unique<TkrBookmarkHandler>(aIndexID, mcKey.get());
    }
    const Row* Current() const {
        return mcPos >= 0 && mcPos < static_cast<int64_t>(Rows.size()) ? &Rows[static_cast<size_t>(mcPos)]
                                                                       : nullptr;
    }
    // Expects a current row; callers check or establish that first. A null aData means that only
    // the position was wanted.
    uint32_t Deliver(PkrByteArray aData) {
        if (aData != nullptr) std::memcpy(aData, Current()->Data.data(), Current()->Data.size());
        return 0;
    }
    // Moves until a row passes both active filters or the rows end. Running out parks the position
    // just outside, at -1 or at the number of rows, so that the next step the other way lands on
    // the first or last row again.
    uint32_t Step(int aDirection, PkrByteArray aData) {
        for (;;) {
            mcPos += aDirection;
            if (mcPos < 0) {
                mcPos = -1;
                return DBIERR_BOF;
            }
            if (mcPos >= static_cast<int64_t>(Rows.size())) {
                mcPos = static_cast<int64_t>(Rows.size());
                return DBIERR_EOF;
            }
            // The key filter sees the row's key in the current index and is asked before the
            // record filter. Without an index there is no key, so it is passed over. The walk
            // follows storage order whatever the index is.
            if (ActiveKeyFilter() != nullptr && mcKey) {
                Bytes key(mcKey->KeyLength());
                mcKey->BuildKey(Current()->Data.data(), key.data(), Current()->RefNr, true);
                if (!ActiveKeyFilter()->MatchesBuffer(key.data())) continue;
            }
            if (ActiveFilter() == nullptr || ActiveFilter()->MatchesBuffer(Current()->Data.data()))
                return Deliver(aData);
        }
    }
    uint32_t Seen(int32_t aFieldNo) {
        BlobFieldsSeen.push_back(aFieldNo);
        return 0;
    }

    std::unique_ptr<TkrDataDictionary> mcLayout;
    int32_t mcIndexID = -1;
    int64_t mcPos = -1;
    int64_t NextRefNr = 100;
    int64_t mcNextBlob = 1;
    // Declared before mcMarks, so that it is destroyed after it: members go in reverse order, and
    // the bookmark handler refers to this engine.
    std::unique_ptr<TkrBaseKeyEngine> mcKey;
    std::unique_ptr<TkrBookmarkHandler> mcMarks;
};

// A started engine with one session and a database on a temporary folder.
class MappingFixture : public EngineFixture {
  protected:
    // Uses EXPECT, as the ASSERT macros contain a return that a constructor does not allow. The
    // order is fixed: the engine has to run before the session opens, and the database is opened
    // through the session.
    MappingFixture() {
        Start();
        EXPECT_EQ(Engine->SessionOpen(Session, u"u", u"", u"", 5000), 0u);
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(
            Session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 5000),
            0u);
        Database = static_cast<TkrServerDatabase*>(database);
    }
    ~MappingFixture() override {
        // Ending the session also ends its database and the cursors on it, so tests need not free
        // their cursors. A test that frees the session itself has to set Session to null, or it
        // would be freed a second time here.
        if (Session != nullptr) Session->Free();
    }

    // A mapping cursor over a memory cursor with the inner layout (prepared by aPrepare before it is shown).
    template <class Prepare>
    TkrServerMappingCursor* Map(Prepare&& aPrepare, bool aWithSequential = true) {
        Inner = krNewServerObject<MemoryCursor>(Database, InnerLayout(aWithSequential));
        // Preparation has to come before the mapping cursor is built, because its construction
        // looks at the inner cursor's current index and decides then which index it shows. A later
        // switch of the inner cursor would not be noticed there.
        aPrepare(*Inner);
        // OuterRules is read at this point, so a test has to set it before it calls Map().
        auto handler = std::make_unique<PeopleMapping>(Inner->Fields(), OuterRules);
        Handler = handler.get();
        // From here on the inner cursor belongs to the mapping cursor and is freed with it. Inner
        // and Handler are left as plain pointers for looking in and are valid only as long as
        // Cursor is.
        Cursor = krNewServerObject<TkrServerMappingCursor>(Inner, std::move(handler));
        return Cursor;
    }
    TkrServerMappingCursor* Map() {
        return Map([](MemoryCursor& aInner) {
            aInner.Add(aInner.Record(1, u"Ann", 11));
            aInner.Add(aInner.Record(2, u"Bob", 22));
            aInner.Add(aInner.Record(3, u"Cid", 33));
        });
    }
    TkrFieldsDescriptor& Outer() const { return Cursor->acGetTableDescriptor()->FieldsDescriptor(); }
    Bytes OuterRecord() const {
        // InitRecord makes all fields null, so a test sets just the fields it cares about and the
        // rest arrive as null.
        Bytes record(static_cast<size_t>(Outer().RecordLength()));
        Outer().InitRecord(record.data());
        return record;
    }
    os::Variant Field(const Bytes& aRecord, int32_t aField) const {
        return Outer().GetFieldByIndexAsVariant(aRecord.data(), aField);
    }
    // The bookmark of the aCount-th record the cursor shows.
    Bytes BookmarkOf(int aCount) {
        Bytes record = OuterRecord();
        EXPECT_EQ(Cursor->SetToBegin(), 0u);
        for (int i = 0; i < aCount; ++i) EXPECT_EQ(Cursor->RecordGetNext(krltNoLock, record.data()), 0u);
        uint32_t size = 0;
        EXPECT_EQ(Cursor->sbcGetBookmarkSize(size), 0u);
        Bytes bookmark(size);
        EXPECT_EQ(Cursor->GetBookmark(bookmark.data(), size), 0u);
        return bookmark;
    }
    // The Name of every record the cursor shows, from the beginning.
    std::vector<std::u16string> Names() {
        std::vector<std::u16string> names;
        Bytes record = OuterRecord();
        EXPECT_EQ(Cursor->SetToBegin(), 0u);
        // Any code but 0 ends the list, so a record the handler refuses would cut it short just as
        // the end does. Tests that use it have only records that can be shown.
        while (Cursor->RecordGetNext(krltNoLock, record.data()) == 0)
            names.push_back(Field(record, kOuterName).AsString());
        return names;
    }

    bool OuterRules = false;
    TempFolder Dir;
    TkrAbstractSession* Session = nullptr;
    TkrServerDatabase* Database = nullptr;
    MemoryCursor* Inner = nullptr;
    PeopleMapping* Handler = nullptr;
    TkrServerMappingCursor* Cursor = nullptr;
};

TEST_F(MappingFixture, RecordsLeaveMappedOutAndEnterMappedIn) {
    Map();
    Bytes record = OuterRecord();
    ASSERT_EQ(Cursor->SetToBegin(), 0u);
    ASSERT_EQ(Cursor->RecordGetNext(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(record, kOuterName).AsString(), u"Ann");
    EXPECT_EQ(Field(record, kOuterID).AsInt32(), 1);
    EXPECT_EQ(Field(record, kOuterTwice).AsInt32(), 2);
    EXPECT_TRUE(Field(record, kOuterDoc).IsNull());

    // A modification keeps the inner field without outer counterpart; the calculated field goes nowhere.
    Outer().SetFieldByIndexAsVariant(record.data(), kOuterName, os::Variant(std::u16string(u"Ada")));
    Outer().SetFieldByIndexAsVariant(record.data(), kOuterTwice, os::Variant(999));
    ASSERT_EQ(Cursor->RecordModify(record.data(), false), 0u);
    EXPECT_EQ(Inner->Value(0, kInnerName).AsString(), u"Ada");
    EXPECT_EQ(Inner->Value(0, kInnerSecret).AsInt32(), 11);
    EXPECT_EQ(Inner->Value(0, kInnerID).AsInt32(), 1);

    // An insert starts from a fresh inner record: Secret is null; the cursor's insert options go along.
    Bytes added = OuterRecord();
    Outer().SetFieldByIndexAsVariant(added.data(), kOuterName, os::Variant(std::u16string(u"Dee")));
    Outer().SetFieldByIndexAsVariant(added.data(), kOuterID, os::Variant(4));
    ASSERT_EQ(Cursor->RecordInsert(krltNoLock, added.data()), 0u);
    ASSERT_EQ(Inner->Rows.size(), 4u);
    EXPECT_EQ(Inner->Value(3, kInnerName).AsString(), u"Dee");
    EXPECT_EQ(Inner->Value(3, kInnerID).AsInt32(), 4);
    EXPECT_TRUE(Inner->Value(3, kInnerSecret).IsNull());
    EXPECT_EQ(Inner->InsertOptionsSeen, krAllInsertOptions);

    // Reads by reference number and deletes hand out the mapped record too.
    Bytes byID = OuterRecord();
    // The read by number also makes Bob, ID 2 and so Twice 4, the current record. The delete that
    // follows depends on it: it removes Bob and leaves 3 of the 4 rows.
    ASSERT_EQ(Cursor->sacGetRecordByID(Inner->Rows[1].RefNr, byID.data()), 0u);
    EXPECT_EQ(Field(byID, kOuterTwice).AsInt32(), 4);
    Bytes deleted = OuterRecord();
    ASSERT_EQ(Cursor->RecordDelete(deleted.data()), 0u);
    EXPECT_EQ(Field(deleted, kOuterName).AsString(), u"Bob");
    EXPECT_EQ(Inner->Rows.size(), 3u);
}

TEST_F(MappingFixture, TheHandlersRefusalsAreTheAnswerAndNothingIsWritten) {
    Map([](MemoryCursor& aInner) { aInner.Add(aInner.Record(13, u"Unlucky", 0)); });
    Bytes record = OuterRecord();
    ASSERT_EQ(Cursor->SetToBegin(), 0u);
    EXPECT_EQ(Cursor->RecordGetNext(krltNoLock, record.data()), DBIERR_INVALIDFLDXFORM);
    Bytes bad = OuterRecord();
    Outer().SetFieldByIndexAsVariant(bad.data(), kOuterName, os::Variant(std::u16string(u"bad")));
    EXPECT_EQ(Cursor->RecordInsert(krltNoLock, bad.data()), DBIERR_INVALIDFLDXFORM);
    EXPECT_EQ(Inner->Rows.size(), 1u);
    // With no buffer nothing has to be mapped, so the record with ID 13 can be made current
    // although reading it is refused. The modification needs a current record, otherwise it would
    // fail for that reason and not through the handler.
    ASSERT_EQ(Cursor->sacGetRecordByID(Inner->Rows[0].RefNr, nullptr), 0u);
    EXPECT_EQ(Cursor->RecordModify(bad.data(), false), DBIERR_INVALIDFLDXFORM);
    EXPECT_EQ(Inner->Value(0, kInnerName).AsString(), u"Unlucky");
    // A record operation without a record is refused before anything is mapped.
    EXPECT_EQ(Cursor->sbcRecordInsert(krltNoLock, krAllInsertOptions, nullptr), DBIERR_INVALIDPARAM);
}

TEST_F(MappingFixture, OuterDefaultsAndValidationsRunBeforeTheMapping) {
    OuterRules = true;
    Map();
    // Insert: the outer default fills Name; a null ID is refused and nothing reaches the inner cursor.
    Bytes added = OuterRecord();
    // ID is the only obstacle here, as the default takes care of Name. The same buffer with ID 7
    // goes through three lines on.
    EXPECT_EQ(Cursor->RecordInsert(krltNoLock, added.data()), DBIERR_REQDERR);
    EXPECT_EQ(Inner->Rows.size(), 3u);
    Outer().SetFieldByIndexAsVariant(added.data(), kOuterID, os::Variant(7));
    ASSERT_EQ(Cursor->RecordInsert(krltNoLock, added.data()), 0u);
    ASSERT_EQ(Inner->Rows.size(), 4u);
    EXPECT_EQ(Inner->Value(3, kInnerName).AsString(), u"Nobody");
    // Modify: judged against the stored record read with original values; the read-original override
    // reaches the inner cursor and is undone again.
    Bytes record = OuterRecord();
    ASSERT_EQ(Cursor->SetToBegin(), 0u);
    ASSERT_EQ(Cursor->RecordGetNext(krltNoLock, record.data()), 0u);
    Outer().SetRecordFieldNull(kOuterID, record.data(), true);
    // The refused modification must leave the stored ID at 1 and the override depth at 0; a depth
    // of 1 would mean that the failing path skipped the end call. The cursor stays on the record,
    // so the corrected one can be stored right away.
    EXPECT_EQ(Cursor->RecordModify(record.data(), false), DBIERR_REQDERR);
    EXPECT_EQ(Inner->Value(0, kInnerID).AsInt32(), 1);
    EXPECT_EQ(Inner->OverrideDepth, 0);
    Outer().SetFieldByIndexAsVariant(record.data(), kOuterID, os::Variant(5));
    ASSERT_EQ(Cursor->RecordModify(record.data(), false), 0u);
    EXPECT_EQ(Inner->Value(0, kInnerID).AsInt32(), 5);
    EXPECT_EQ(Inner->Value(0, kInnerSecret).AsInt32(), 11);
}

// Passes records whose calculated field Twice is above 3.
bool TwiceAboveThree(void* aCookie, const uint8_t* aRecord) {
    const auto& fields = *static_cast<const TkrFieldsDescriptor*>(aCookie);
    const os::Variant twice = fields.GetFieldByIndexAsVariant(aRecord, kOuterTwice);
    return !twice.IsNull() && twice.AsInt32() > 3;
}

TEST_F(MappingFixture, FiltersJudgeMappedRecordsAsTheyAreAtTheTime) {
    Map();
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Ann", u"Bob", u"Cid"}));
    TkrFilterID id = 0;
    // The three records have Twice 2, 4 and 6, so a limit of 3 drops Ann and keeps Bob and Cid.
    ASSERT_EQ(Cursor->FilterAddCallback(&Outer(), &TwiceAboveThree, id), 0u);
    ASSERT_EQ(Cursor->FilterActivate(id), 0u);
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Bob", u"Cid"}));
    // Deactivated and removed filters no longer hold the inner navigation back.
    ASSERT_EQ(Cursor->FilterDeactivate(id), 0u);
    EXPECT_EQ(Names().size(), 3u);
    ASSERT_EQ(Cursor->FilterActivate(id), 0u);
    // Removed while still active, unlike the deactivation before it: a removal alone must be
    // enough to bring all three records back.
    ASSERT_EQ(Cursor->FilterRemove(id), 0u);
    EXPECT_EQ(Names().size(), 3u);
    // Iteration and one-off scans see mapped records as well.
    ASSERT_EQ(Cursor->FilterAddCallback(&Outer(), &TwiceAboveThree, id), 0u);
    ASSERT_EQ(Cursor->FilterActivate(id), 0u);
    // The iterator is a plain function pointer, so the lambda cannot capture anything. The
    // descriptor it needs for reading and the list it fills travel together in this struct through
    // the cookie.
    struct Seen {
        const TkrFieldsDescriptor* Fields;
        std::vector<int32_t> IDs;
    } seen{&Outer(), {}};
    Cursor->sbcIterate(
        nullptr, nullptr,
        [](void* aCookie, int64_t, const uint8_t* aRecord) {
            auto& s = *static_cast<Seen*>(aCookie);
            s.IDs.push_back(s.Fields->GetFieldByIndexAsVariant(aRecord, kOuterID).AsInt32());
            return rirContinue;
        },
        false, &seen);
    EXPECT_EQ(seen.IDs, (std::vector<int32_t>{2, 3}));
    ASSERT_EQ(Cursor->FilterRemove(0), 0u);
    TkrCallbackFilterDescriptor oneOff(&Outer(), &TwiceAboveThree);
    ASSERT_EQ(Cursor->SetToBegin(), 0u);
    // Starting before the first record, the scan passes Ann (Twice 2) and stops on Bob (Twice 4).
    // The record is then read with RecordGet, which does not move, to show where the scan ended.
    ASSERT_EQ(Cursor->SetToFilter(&oneOff, nullptr, true), 0u);
    Bytes record = OuterRecord();
    ASSERT_EQ(Cursor->RecordGet(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(record, kOuterName).AsString(), u"Bob");
}

// Passes keys whose field "Name" is not "Bob"; the cookie is the fields source of the keys.
bool NotBob(void* aCookie, const uint8_t* aKey) {
    const auto& keys = *static_cast<const IkrFieldsSource*>(aCookie);
    return keys.GetFieldAsVariant(aKey, keys.GetFieldFromName(u"Name")).AsString() != u"Bob";
}

TEST_F(MappingFixture, KeyFiltersOfTheMappingCursorHoldTheInnerNavigationBack) {
    Map([](MemoryCursor& aInner) {
        aInner.Add(aInner.Record(1, u"Ann", 11));
        aInner.Add(aInner.Record(2, u"Bob", 22));
        ASSERT_EQ(aInner.sbcSwitchToIndex(u"", 1, false), 0u);  // ByName
    });
    TkrKeyFilterID id = 0;
    // The fields source comes from the mapping cursor, while the keys judged are built by the
    // inner cursor as it steps. The test therefore also shows that both agree about the layout of
    // a key.
    ASSERT_EQ(Cursor->KeyFilterAddCallback(Cursor->sbcGetKeyFieldsSource(), &NotBob, id), 0u);
    ASSERT_EQ(Cursor->KeyFilterActivate(id), 0u);
    EXPECT_EQ(Names(), std::vector<std::u16string>{u"Ann"});
    ASSERT_EQ(Cursor->KeyFilterRemove(id), 0u);
    EXPECT_EQ(Names().size(), 2u);
}

TEST_F(MappingFixture, TheWatchingFilterEngineHasNoDescriptorAndCopiesAsNoFilter) {
    Map();
    std::unique_ptr<TkrBaseFilterEngine> active;
    // The watcher gets the address of the slot and not an engine. It therefore reports whatever
    // filter the slot holds at the time: none at first, so it is inactive, and the one that is put
    // there later on.
    TkrMappingFilterEngine watcher(Cursor, &active);
    EXPECT_FALSE(watcher.Active());
    try {
        (void)watcher.CreateDescriptor();
        ADD_FAILURE() << "CreateDescriptor raised nothing";
    } catch (const EkrMappingFilterEngine& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_NOTSUPPORTED);
        EXPECT_EQ(e.GetErrorString(), u"CreateDescriptor is not supported by TkrMappingFilterEngine");
    }
    // What a copy of the inner cursor gets: nothing that filters, whatever the original watches.
    TkrCallbackFilterDescriptor rejectAll(nullptr, [](void*, const uint8_t*) { return false; });
    active = TkrBaseFilterEngine::CreateFor(rejectAll, nullptr);
    active->SetActive(true);
    EXPECT_TRUE(watcher.Active());
    const std::unique_ptr<TkrBaseFilterEngine> copy = watcher.Duplicate(nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->Active());
    EXPECT_TRUE(copy->MatchesBuffer(nullptr));
}

TEST_F(MappingFixture, BlobFieldNumbersAreCheckedAndTranslated) {
    Map();
    int64_t nr = 0;
    ASSERT_EQ(Cursor->BlobCreate(kOuterDoc, nr), 0u);
    const Bytes bytes = {1, 2, 3, 4, 5};
    ASSERT_EQ(Cursor->BlobWrite(kOuterDoc, nr, 0, 5, bytes.data()), 0u);
    uint32_t length = 0;
    ASSERT_EQ(Cursor->BlobGetLength(kOuterDoc, nr, length, false), 0u);
    EXPECT_EQ(length, 5u);
    TkrMemoryStream stream;
    ASSERT_EQ(Cursor->BlobRead(kOuterDoc, nr, 1, 3, stream, false), 0u);
    EXPECT_EQ(stream.Size(), 3);
    // Every call reached the inner Doc field.
    EXPECT_EQ(Inner->BlobFieldsSeen, std::vector<int32_t>(4, kInnerDoc));

    // Twice has no inner counterpart; the others lie outside the outer fields. Nothing reaches the inner
    // cursor and the answer names the number.
    Inner->BlobFieldsSeen.clear();
    // Twice is an outer field whose inner number is -1; 4 is the first number behind the outer
    // fields, -2 the first below the permitted -1, and the last two are the ends of the range. The
    // cast on kOuterTwice gives all elements one type, which the list needs.
    for (const int32_t field : {int32_t{kOuterTwice}, 4, -2, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(field);
        int64_t none = 5;
        EXPECT_EQ(Cursor->BlobCreate(field, none), DBIERR_INVALIDDESCNUM);
        // The number started as 5, so 0 shows that a refused creation resets it instead of leaving
        // a stale one behind.
        EXPECT_EQ(none, 0);
        EXPECT_EQ(Cursor->BlobWrite(field, nr, 0, 1, bytes.data()), DBIERR_INVALIDDESCNUM);
        EXPECT_EQ(Cursor->BlobGetLength(field, nr, length, false), DBIERR_INVALIDDESCNUM);
        EXPECT_EQ(Cursor->BlobDelete(field, nr), DBIERR_INVALIDDESCNUM);
        std::u16string table = u"x";
        int64_t source = 1;
        EXPECT_FALSE(Cursor->sbcBlobIsLink(field, nr, table, source));
        EXPECT_TRUE(table.empty());
        try {
            // An exception built from the code alone takes up the message that was left with it,
            // so throwing one here reads the text belonging to the refusal just before.
            throw EkrBaseException(DBIERR_INVALIDDESCNUM);
        } catch (const EkrBaseException& e) {
            EXPECT_EQ(e.GetErrorString(), u"Invalid field number: " + os::IntToStr(field));
        }
    }
    EXPECT_TRUE(Inner->BlobFieldsSeen.empty());
    // -1 (no particular field) passes unchanged.
    ASSERT_EQ(Cursor->sbcBlobGetLength(-1, nr, length, false), 0u);
    EXPECT_EQ(Inner->BlobFieldsSeen, std::vector<int32_t>{-1});
}

TEST_F(MappingFixture, ABlobCopiedFromTheInnerCursorIsANewBlob) {
    Map();
    int64_t source = 0;
    ASSERT_EQ(Inner->sbcBlobCreate(kInnerDoc, source), 0u);
    const Bytes bytes = {9, 8, 7};
    ASSERT_EQ(Inner->sbcBlobWrite(kInnerDoc, source, 0, 3, bytes.data()), 0u);
    // From the inner cursor in its numbering, and from the mapping cursor itself in the outer one: each
    // time a BLOB of its own, so that deleting one record's BLOB leaves the other's.
    int64_t fromInner = 0, fromSelf = 0;
    // The source numbering depends on the source cursor: inner field numbers with Inner, outer
    // ones with the mapping cursor below. BLOB numbers are the same on both sides. Starting with
    // source 1, the copies become 2 and 3.
    ASSERT_EQ(Cursor->sbcBlobCopyPrim(Inner, kInnerDoc, source, kOuterDoc, fromInner, UINT32_MAX), 0u);
    Inner->BlobFieldsSeen.clear();
    ASSERT_EQ(Cursor->sbcBlobCopyPrim(Cursor, kOuterDoc, source, kOuterDoc, fromSelf, 2), 0u);
    // The inner cursor copied from itself, in its own numbering.
    EXPECT_EQ(Inner->BlobFieldsSeen, std::vector<int32_t>(3, kInnerDoc));
    EXPECT_NE(fromInner, source);
    EXPECT_NE(fromSelf, source);
    EXPECT_NE(fromSelf, fromInner);
    // Deleting the source must leave both copies: the whole {9, 8, 7} in the first and, because of
    // the limit of 2, {9, 8} in the second.
    ASSERT_EQ(Cursor->BlobDelete(kOuterDoc, source), 0u);
    EXPECT_EQ(Inner->Blobs.at(fromInner), bytes);
    EXPECT_EQ(Inner->Blobs.at(fromSelf), Bytes(bytes.begin(), bytes.begin() + 2));
    int64_t none = 0;
    EXPECT_EQ(Cursor->sbcBlobCopyPrim(Inner, kInnerDoc, fromInner, kOuterTwice, none, UINT32_MAX),
              DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(Cursor->sbcBlobCopyPrim(Cursor, kOuterTwice, fromInner, kOuterDoc, none, UINT32_MAX),
              DBIERR_INVALIDDESCNUM);
    // BLOBs 2 and 3 remain. The two refused copies created nothing, not even an empty BLOB.
    EXPECT_EQ(Inner->Blobs.size(), 2u);
}

TEST_F(MappingFixture, TheSequentialIndexIsTakenOverAsIndexZeroAndItsBookmarksRoundTrip) {
    Map();
    // The inner cursor had no index: it was switched to the reference-key index, its number 0 there too.
    EXPECT_EQ(Inner->SwitchesSeen, std::vector<int32_t>{0});
    int32_t id = -1;
    ASSERT_EQ(Cursor->GetIndexID(id), 0);
    EXPECT_EQ(id, 0);
    const TkrMainIndicesDescriptor* indices = Cursor->acGetTableDescriptor()->IndicesDescriptor();
    ASSERT_NE(indices, nullptr);
    ASSERT_EQ(indices->IndexCount(), 1);
    EXPECT_EQ(indices->IndexDescriptor(0).Name(), krSequentialAccessIndexName);

    Bytes bookmark = BookmarkOf(2);
    const auto size = static_cast<uint32_t>(bookmark.size());
    // The 24 bytes are the bookmark without a key, the 8 the key of the sequential index, which is
    // the reference number. The index number is stored at offset 4.
    ASSERT_EQ(size, 24u + 8u);
    EXPECT_EQ(krLoadLE<int32_t>(bookmark.data() + 4), 0);
    // Moves away first, so that finding Bob again can only be the work of the bookmark.
    ASSERT_EQ(Cursor->SetToEnd(), 0u);
    ASSERT_EQ(Cursor->SetToBookmark(bookmark.data(), size), 0u);
    Bytes record = OuterRecord();
    ASSERT_EQ(Cursor->RecordGet(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(record, kOuterName).AsString(), u"Bob");
    os::Variant value;
    ASSERT_EQ(Cursor->BookmarkAsVariant(bookmark.data(), size, value), 0u);
    EXPECT_EQ(value.AsInt64(), Inner->Rows[1].RefNr);
    Bytes first = BookmarkOf(1);
    TkrValueRelationship order = 0;
    ASSERT_EQ(Cursor->CompareBookmarks(first.data(), bookmark.data(), size, order), 0u);
    // Bookmarks of the sequential index are ordered by reference number: Ann has 100 and Bob 101,
    // so the first is the smaller.
    EXPECT_EQ(order, -1);
}

TEST_F(MappingFixture, AnIndexTheInnerCursorRunsOnIsShownWithOuterFieldNumbers) {
    Map([](MemoryCursor& aInner) {
        aInner.Add(aInner.Record(1, u"Ann", 11));
        ASSERT_EQ(aInner.sbcSwitchToIndex(u"", 1, false), 0u);
    });
    // The single entry is the test's own switch. The mapping cursor found an index it can show and
    // left it in place: number 1 inside, number 0 outside.
    EXPECT_EQ(Inner->SwitchesSeen, std::vector<int32_t>{1});
    EXPECT_EQ(Cursor->InnerIndexID(), 1);
    const TkrIndexDescriptor& shown = Cursor->acGetTableDescriptor()->IndicesDescriptor()->IndexDescriptor(0);
    EXPECT_EQ(shown.Name(), u"ByName");
    const auto& key = static_cast<const TkrCompKeyDescriptor&>(shown.KeyDescriptor());
    ASSERT_EQ(key.KeyFieldCount(), 1);
    // Name is field 1 of the inner layout and field 0 of the outer one. The key length stays equal
    // to that of the inner index, which lets inner keys and bookmarks be used through the mapping
    // cursor.
    EXPECT_EQ(key.KeyFields(0).FieldNumber(), kOuterName);
    EXPECT_EQ(key.KeyLen(), Inner->acGetTableDescriptor()->KeyLen(1));
    int32_t id = -1;
    ASSERT_EQ(Cursor->GetIndexID(id), 0u);
    EXPECT_EQ(id, 0);
}

TEST_F(MappingFixture, AnInnerIndexTheOuterLayoutCannotShowIsReplaced) {
    Map([](MemoryCursor& aInner) { ASSERT_EQ(aInner.sbcSwitchToIndex(u"", 2, false), 0u); });
    // BySecret names Secret, which the outer layout lacks: the reference-key index takes its place.
    EXPECT_EQ(Inner->SwitchesSeen, std::vector<int32_t>({2, 0}));
    EXPECT_EQ(Cursor->InnerIndexID(), 0);
}

TEST_F(MappingFixture, AnOuterKeyOfAnotherLengthEndsTheConstructionAndTheInnerCursorWithIt) {
    Inner = krNewServerObject<MemoryCursor>(Database, InnerLayout());
    ASSERT_EQ(Inner->sbcSwitchToIndex(u"", 1, false), 0u);  // ByName, whose outer Name is shorter
    // One cursor before and none after: the mapping cursor has taken the inner one over even
    // though its construction fails. Inner must not be used once the exception has been thrown.
    ASSERT_EQ(Database->CursorCount(), 1);
    EXPECT_THROW(krNewServerObject<TkrServerMappingCursor>(
                     Inner, std::make_unique<PeopleMapping>(Inner->Fields(), false, 10)),
                 EAssertionFailed);
    EXPECT_EQ(Database->CursorCount(), 0);
}

TEST_F(MappingFixture, WithoutAUsableIndexTheCursorHasNoneAndBookmarksPassStraightThrough) {
    // Without the sequential index, ByName comes first in line but its switch is refused; BySecret names a
    // field the outer layout lacks.
    Map(
        [](MemoryCursor& aInner) {
            aInner.Add(aInner.Record(1, u"Ann", 11));
            aInner.Add(aInner.Record(2, u"Bob", 22));
            // Number 0 is ByName in this layout, because the sequential index has been left out.
            aInner.RefuseSwitchTo = 0;
        },
        false);
    // One attempt only: ByName was tried and refused, and BySecret was passed over without a
    // switch, as its field has no outer number.
    EXPECT_EQ(Inner->SwitchesSeen, std::vector<int32_t>{0});
    int32_t id = 0;
    ASSERT_EQ(Cursor->GetIndexID(id), 0u);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(Cursor->acGetTableDescriptor()->IndicesDescriptor(), nullptr);
    Bytes bookmark = BookmarkOf(2);
    const auto size = static_cast<uint32_t>(bookmark.size());
    // No index means no key, so only the 24 bytes remain, and the index number at offset 4 is -1.
    // With -1 on both sides there is nothing to translate, and the inner cursor gets the bookmark
    // byte for byte.
    ASSERT_EQ(size, 24u);
    Bytes record = OuterRecord();
    EXPECT_EQ(krLoadLE<int32_t>(bookmark.data() + 4), -1);
    ASSERT_EQ(Cursor->SetToBegin(), 0u);
    ASSERT_EQ(Cursor->SetToBookmark(bookmark.data(), size), 0u);
    EXPECT_EQ(Inner->BookmarksSeen.back(), bookmark);
    ASSERT_EQ(Cursor->RecordGet(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(record, kOuterName).AsString(), u"Bob");
}

TEST_F(MappingFixture, BookmarksCarryTheOuterIndexNumberAndReachTheInnerCursorWithItsOwn) {
    Map([](MemoryCursor& aInner) {
        aInner.Add(aInner.Record(1, u"Ann", 11));
        aInner.Add(aInner.Record(2, u"Bob", 22));
        ASSERT_EQ(aInner.sbcSwitchToIndex(u"", 1, false), 0u);  // ByName
    });
    Bytes bookmark = BookmarkOf(2);
    const auto size = static_cast<uint32_t>(bookmark.size());
    Bytes record = OuterRecord();
    // Stamped with index 0 and hashed for it; the rest is the inner bookmark.
    EXPECT_EQ(krLoadLE<int32_t>(bookmark.data() + 4), 0);
    // The first four bytes are a hash over all the others, the index number included. Changing
    // that number therefore calls for a new hash in either direction, or the check of the bookmark
    // would fail.
    EXPECT_EQ(krLoadLE<uint32_t>(bookmark.data()), krCalcELFHash(bookmark.data() + 4, size - 4));
    ASSERT_EQ(Cursor->SetToBegin(), 0u);
    ASSERT_EQ(Cursor->SetToBookmark(bookmark.data(), size), 0u);
    EXPECT_EQ(krLoadLE<int32_t>(Inner->BookmarksSeen.back().data() + 4), 1);
    ASSERT_EQ(Cursor->RecordGet(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(record, kOuterName).AsString(), u"Bob");
    os::Variant value;
    ASSERT_EQ(Cursor->BookmarkAsVariant(bookmark.data(), size, value), 0u);
    EXPECT_EQ(value.AsString(), u"Bob");

    // A damaged bookmark goes on unchanged and the inner cursor refuses it; so does a short one, of which
    // nothing beyond its size is read.
    Bytes damaged = bookmark;
    // Flips one bit of the reference number, which leaves the hash at the front wrong.
    damaged[12] ^= 1;
    EXPECT_EQ(Cursor->SetToBookmark(damaged.data(), size), DBIERR_INVALIDBOOKMARK);
    EXPECT_EQ(Inner->BookmarksSeen.back(), damaged);
    EXPECT_EQ(Cursor->SetToBookmark(bookmark.data(), size - 1), DBIERR_INVALIDBOOKMARK);
    EXPECT_EQ(Inner->BookmarksSeen.back().size(), size - 1);
    // The inner cursor's own bookmarks are not the mapping cursor's.
    TkrValueRelationship order = 0;
    Bytes inner(size);
    ASSERT_EQ(Inner->sbcGetBookmark(inner.data(), size), 0u);
    // Both bookmarks stand for the same record, but the inner one is stamped with index 1 and the
    // mapping cursor shows its index as 0.
    EXPECT_EQ(Cursor->CompareBookmarks(bookmark.data(), inner.data(), size, order), DBIERR_INVALIDBOOKMARK);
}

TEST_F(MappingFixture, KeysRangesAndOtherIndicesAreRefused) {
    Map();
    // Checks the code and the text that goes with it. The call under test is the first argument
    // and so has run just before; another failing call in between could replace the message that
    // is read back here.
    const auto notSupported = [&](uint32_t aCode, std::u16string_view aOperation) {
        EXPECT_EQ(aCode, DBIERR_NOTSUPPORTED) << os::Utf16ToUtf8(aOperation);
        try {
            throw EkrBaseException(DBIERR_NOTSUPPORTED);
        } catch (const EkrBaseException& e) {
            EXPECT_EQ(e.GetErrorString(),
                      std::u16string(aOperation) + u" is not supported by TkrServerMappingCursor");
        }
    };
    // Two switches that are accepted without changing anything; the index number read at the end
    // is still 0. Only the third, which gives a name together with number 1, is refused.
    EXPECT_EQ(Cursor->SwitchToIndex(u"", 3, false), 0u);
    EXPECT_EQ(Cursor->SwitchToIndex(u"ByName", -1, false), 0u);
    notSupported(Cursor->SwitchToIndex(u"ByName", 1, false), u"sbcSwitchToIndex");
    // The content does not matter, since each of these calls is refused or ignores it. The buffer
    // just gives them a valid address.
    Bytes key(32);
    notSupported(Cursor->SetToKey(skaEqualFirst, 1, 0, true, key.data()), u"sbcSetToKey");
    notSupported(Cursor->RangeSet(1, 0, true, key.data(), true, 1, 0, true, key.data(), true),
                 u"sbcRangeSet");
    EXPECT_EQ(Cursor->RangeReset(), 0u);
    TkrValueRelationship order = 0;
    notSupported(Cursor->CompareKeys(1, 0, true, key.data(), true, key.data(), order), u"sbcCompareKeys");
    // Set to a real cursor beforehand, so that the null afterwards proves that the refused
    // duplication resets its result.
    TkrAbstractCursor* copy = Cursor;
    notSupported(Cursor->Duplicate(omReadOnly, copy), u"sbcDuplicate");
    EXPECT_EQ(copy, nullptr);
    // The index shown stays what it was.
    int32_t id = -1;
    ASSERT_EQ(Cursor->GetIndexID(id), 0u);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(Names().size(), 3u);
}

TEST_F(MappingFixture, FieldsOfTheOuterLayoutAreRenamedThere) {
    Map();
    // The outer layout has its own field names, so a calculated field without inner counterpart
    // can be renamed too. A name already in use is refused, and so are 4 and -1: unlike the BLOB
    // calls, renaming does not take -1 as no particular field.
    EXPECT_EQ(Cursor->sbcRenameField(kOuterTwice, u"Double"), 0u);
    EXPECT_EQ(Outer().GetFieldFromName(u"Double"), kOuterTwice);
    EXPECT_EQ(Cursor->sbcRenameField(kOuterTwice, u"Name"), DBIERR_NAMENOTUNIQUE);
    EXPECT_EQ(Cursor->sbcRenameField(4, u"Other"), DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(Cursor->sbcRenameField(-1, u"Other"), DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(Inner->Fields().GetFieldFromName(u"Double"), -1);
}

TEST_F(MappingFixture, TheInnerCursorGoesWithTheMappingCursorAndBeforeIt) {
    Map();
    ASSERT_EQ(Database->CursorCount(), 2);
    // One call must remove both cursors, since the mapping cursor owns the inner one.
    Cursor->Free();
    EXPECT_EQ(Database->CursorCount(), 0);
    // A database that ends with a mapping cursor open frees the inner cursor first (it came first).
    Map();
    ASSERT_EQ(Database->CursorCount(), 2);
    Database->Free();
    // Set to null because the object is gone; the session is still open and is freed by the
    // fixture as usual.
    Database = nullptr;
}

// Over a table cursor of the local engine on a table with only the sequential index.
TEST_F(MappingFixture, OverATableCursorTheSequentialIndexIsShownAsIndexZero) {
    auto layout = InnerLayout();
    // Removed by name, so the changing numbers do not matter. Only the sequential index is left
    // for the table.
    layout->IndicesDescriptor()->RemoveIndex(u"ByName");
    layout->IndicesDescriptor()->RemoveIndex(u"BySecret");
    ASSERT_EQ(Database->TableBuild(false, u"People", {}, layout.get(), tsPersistent, false), 0u);
    TkrAbstractCursor* table = nullptr;
    ASSERT_EQ(Database->CursorOpen(table, u"People", {}, omReadWrite, smShared, 5000, false), 0u);
    auto* inner = dynamic_cast<TkrServerBaseCursor*>(table);
    ASSERT_NE(inner, nullptr);
    // Leaves the table cursor without an index, so that the mapping cursor has to choose one
    // itself. The inner cursor's index is 0 afterwards, which shows that the choice was really
    // carried out on it.
    ASSERT_EQ(inner->sbcSwitchToIndex(u"", -1, false), 0u);
    // This test does not go through Map(), so Inner and Handler stay null and only helpers that
    // work through Cursor may be used.
    auto handler = std::make_unique<PeopleMapping>(inner->acGetTableDescriptor()->FieldsDescriptor());
    Cursor = krNewServerObject<TkrServerMappingCursor>(inner, std::move(handler));
    int32_t id = -1;
    ASSERT_EQ(Cursor->GetIndexID(id), 0u);
    EXPECT_EQ(id, 0);
    ASSERT_EQ(inner->sbcGetIndexID(id), 0u);
    EXPECT_EQ(id, 0);
    uint32_t size = 0;
    ASSERT_EQ(Cursor->sbcGetBookmarkSize(size), 0u);
    EXPECT_EQ(size, 24u + 8u);
    Bytes bookmark(size);
    ASSERT_EQ(Cursor->SetToBegin(), 0u);
    // Taken before the first record of an empty table, so this bookmark stands for a position and
    // not for a record. After going to its position from the end, the next read finds no record
    // and answers DBIERR_EOF.
    ASSERT_EQ(Cursor->GetBookmark(bookmark.data(), size), 0u);
    EXPECT_EQ(krLoadLE<int32_t>(bookmark.data() + 4), 0);
    ASSERT_EQ(Cursor->SetToEnd(), 0u);
    ASSERT_EQ(Cursor->SetToBookmark(bookmark.data(), size), 0u);
    Bytes record = OuterRecord();
    EXPECT_EQ(Cursor->RecordGetNext(krltNoLock, record.data()), DBIERR_EOF);
    Bytes key(32);
    EXPECT_EQ(Cursor->RangeSet(1, 0, true, key.data(), true, 1, 0, true, key.data(), true),
              DBIERR_NOTSUPPORTED);
    // The session's end takes the database and both cursors with it.
    Session->Free();
    // Keeps the fixture's destructor from freeing the session again.
    Session = nullptr;
}

}  // namespace
}  // namespace kr
