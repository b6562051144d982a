#include "engine/storage/variable_record_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/record_test_support.h"

namespace kr::test {
namespace {

// A dictionary whose records live in a heap, with the given compression ("Smart", "Null").
std::unique_ptr<TkrDataDictionary> HeapDictionary(std::u16string_view aCompression) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    auto& record = static_cast<TkrHeapRecordDescriptor&>(
        dictionary->AddRecordDescriptor(&TkrHeapRecordDescriptor::ClassInfo));
    record.SetRecordEngine(u"Variable");
    record.AddHeapDescriptor().AddBlockHeapDescriptor();
    record.AddRecordCompressionDescriptor().SetRecordCompressionEngine(aCompression);
    return dictionary;
}

struct Seen {
    std::vector<int64_t> RefNrs;
    std::vector<std::string> Texts;
    static TkrRecordIteratorResult On(void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
        auto* s = static_cast<Seen*>(aCookie);
        s->RefNrs.push_back(aRefNr);
        s->Texts.emplace_back(aRecord != nullptr ? reinterpret_cast<const char*>(aRecord + 4) : "");
        return rirContinue;
    }
};

class VariableRecordEngineTest : public RecordFileFixture {
  protected:
    // Fields: Id (Int32) and Text (NullString of aTextBytes).
    void Open(std::u16string_view aCompression = u"Smart", int32_t aTextBytes = 3000,
              TkrBlockSize aSize = krbs4k) {
        Dictionary = HeapDictionary(aCompression);
        Dictionary->FieldsDescriptor().AddField(u"Id", u"", krtInt32, 0, 0, false);
        Dictionary->FieldsDescriptor().AddField(u"Text", u"", krtNullString, aTextBytes, 0, false);
        File = CreateTable("v.kr1", aSize);
        Construct(true);
    }
    void Construct(bool aNew) {
        FileList = {Access(File)};
        TestTransaction t(Bm.get());
        Engine = std::make_unique<TkrVariableRecordEngine>(Dictionary->RecordDescriptor(), FileList,
                                                           aNew ? &t : nullptr);
        t.Commit();
    }
    const TkrFieldsDescriptor& Fields() const { return Dictionary->FieldsDescriptor(); }
    std::vector<uint8_t> Record(int32_t aId, const std::string& aText) const {
        std::vector<uint8_t> r(Engine->RecordLength());
        Fields().InitRecord(r.data());
        Fields().SetRecordField(0, r.data(), &aId);
        std::vector<char> text(aText.begin(), aText.end());
        text.push_back(0);
        text.resize(static_cast<size_t>(Fields().FieldDescriptor(1).Length()));
        Fields().SetRecordField(1, r.data(), text.data());
        return r;
    }
    std::string TextOf(TkrBaseTransaction* aTrans, int64_t aRef) {
        std::vector<uint8_t> r(Engine->RecordLength());
        Engine->ReadRecord(aTrans, aRef, r.data());
        return reinterpret_cast<const char*>(r.data() + 4);
    }
    // The stored item of a reference: its bytes.
    std::vector<uint8_t> Item(TkrBaseTransaction* aTrans, int64_t aRef) {
        TkrHeldBlock held;
        uint16_t size = 0;
        const uint8_t* item = Engine->HeapEngine().GetSegment(aTrans, aRef, false, size, held);
        return std::vector<uint8_t>(item, item + size);
    }
    int64_t Add(TkrBaseTransaction* aTrans, const std::vector<uint8_t>& aRecord) {
        int64_t ref = 0;
        Engine->AddRecord(aTrans, ref, aRecord.data());
        return ref;
    }
    Seen Scan(TkrBaseTransaction* aTrans, bool aBackward = false) {
        Seen seen;
        int64_t ref = 0;
        std::vector<uint8_t> buffer(Engine->RecordLength());
        uint8_t* data = buffer.data();
        if (aBackward)
            Engine->IterateBackward(aTrans, ref, &data, &Seen::On, &seen, nullptr);
        else
            Engine->Iterate(aTrans, ref, &data, &Seen::On, &seen, nullptr);
        return seen;
    }

    std::unique_ptr<TkrDataDictionary> Dictionary;
    TkrBaseFile* File = nullptr;
    std::vector<TkrBlockAccess*> FileList;
    std::unique_ptr<TkrVariableRecordEngine> Engine;
};

TEST_F(VariableRecordEngineTest, AllNullRecordIsATenByteItem) {
    Open();
    TestTransaction t(Bm.get());
    std::vector<uint8_t> empty(Engine->RecordLength());
    Fields().InitRecord(empty.data());
    const int64_t ref = Add(&t, empty);
    const std::vector<uint8_t> item = Item(&t, ref);
    ASSERT_EQ(10u, item.size());
    EXPECT_EQ(TkrVariableRecordEngine::krItemPadded, item[0]);
    EXPECT_EQ(0xFF, item[1]);   // the first bitmap byte as a fresh record has it: both fields null
    EXPECT_EQ(9 - 1, item[9]);  // one bitmap byte, eight padding bytes
    std::vector<uint8_t> back(Engine->RecordLength(), 0x77);
    Engine->ReadRecord(&t, ref, back.data());
    EXPECT_EQ(empty, back);
    // A short string costs its characters and the terminator.
    const int64_t small = Add(&t, Record(7, "abc"));
    EXPECT_EQ(1u + 1 + 4 + 4, Item(&t, small).size());
    EXPECT_EQ("abc", TextOf(&t, small));
    t.Commit();
}

TEST_F(VariableRecordEngineTest, NullCompressionStoresRecordsRaw) {
    Open(u"Null", 8);
    TestTransaction t(Bm.get());
    const uint16_t l = Engine->RecordLength();
    const int64_t ref = Add(&t, Record(5, "hello"));
    const std::vector<uint8_t> item = Item(&t, ref);
    EXPECT_EQ(TkrVariableRecordEngine::krItemRaw, item[0]);
    EXPECT_EQ(1u + l, item.size());
    EXPECT_EQ("hello", TextOf(&t, ref));
    t.Commit();
}

TEST_F(VariableRecordEngineTest, NullCompressionPadsRecordsShorterThanNineBytes) {
    Dictionary = HeapDictionary(u"Null");
    Dictionary->FieldsDescriptor().AddField(u"Small", u"", krtInt16, 0, 0, false);
    File = CreateTable("v.kr1");
    Construct(true);
    ASSERT_EQ(8, Engine->RecordLength());
    TestTransaction t(Bm.get());
    std::vector<uint8_t> record(8, 0x42);
    const int64_t ref = Add(&t, record);
    const std::vector<uint8_t> item = Item(&t, ref);
    ASSERT_EQ(10u, item.size());
    EXPECT_EQ(TkrVariableRecordEngine::krItemRaw | TkrVariableRecordEngine::krItemPadded, item[0]);
    std::vector<uint8_t> back(8);
    Engine->ReadRecord(&t, ref, back.data());
    EXPECT_EQ(record, back);
    t.Commit();
}

TEST_F(VariableRecordEngineTest, GrowingPastTheBlockLeavesAForwardingItem) {
    Open();
    TestTransaction t(Bm.get());
    std::vector<int64_t> refs;
    for (int i = 0; i < 200; ++i) refs.push_back(Add(&t, Record(i, "r" + std::to_string(i))));
    ASSERT_EQ(krHeapRefBlock(refs.front()), krHeapRefBlock(refs.back()));
    const std::string big(2500, 'x');
    Engine->UpdateRecord(&t, refs[10], Record(10, big).data(), nullptr);
    const std::vector<uint8_t> forward = Item(&t, refs[10]);
    ASSERT_EQ(9u, forward.size());
    EXPECT_EQ(TkrVariableRecordEngine::krItemForward, forward[0]);
    int64_t moved = 0;
    std::memcpy(&moved, forward.data() + 1, 8);
    EXPECT_NE(krHeapRefBlock(refs[10]), krHeapRefBlock(moved));
    EXPECT_EQ(TkrVariableRecordEngine::krItemMoved,
              Item(&t, moved)[0] & TkrVariableRecordEngine::krItemMoved);
    EXPECT_EQ(big, TextOf(&t, refs[10]));
    // Scans see the record once, under its RefNr.
    Seen seen = Scan(&t);
    ASSERT_EQ(200u, seen.RefNrs.size());
    EXPECT_EQ(refs, seen.RefNrs);
    EXPECT_EQ(big, seen.Texts[10]);
    EXPECT_EQ(200u, Scan(&t, true).RefNrs.size());
    uint32_t recNo = 0;
    EXPECT_EQ(0u, Engine->RecNoGet(&t, refs[10], nullptr, recNo, false));
    EXPECT_EQ(11u, recNo);
    int64_t at = 0;
    EXPECT_EQ(0u, Engine->RecNoSet(&t, 11, at, nullptr, false));
    EXPECT_EQ(refs[10], at);
    ExpectRaises(DBIERR_KR_BADREFNR, {},
                 [&] { Engine->UpdateRecord(&t, moved, Record(1, "a").data(), nullptr); });
    // The moved item's block delivers the record once to recovery, the forwarding item nothing.
    struct Recovered {
        int Count = 0;
        static TkrRecordIteratorResult On(void* aCookie, int64_t, const uint8_t*) {
            ++static_cast<Recovered*>(aCookie)->Count;
            return rirContinue;
        }
    } fromMoved, fromPrimary;
    {
        TkrHeldBlock block = Engine->HeapEngine().ReadBlockHeap(&t, krHeapRefBlock(moved), false);
        Engine->RecoverIterate(block.Bytes(), krHeapRefBlock(moved), nullptr, &Recovered::On, &fromMoved);
        TkrHeldBlock primary = Engine->HeapEngine().ReadBlockHeap(&t, krHeapRefBlock(refs[0]), false);
        Engine->RecoverIterate(primary.Bytes(), krHeapRefBlock(refs[0]), nullptr, &Recovered::On,
                               &fromPrimary);
    }
    EXPECT_EQ(1, fromMoved.Count);
    EXPECT_EQ(199, fromPrimary.Count);
    // Back to a small record: stored in place again, the moved item freed (and its block with it).
    std::vector<uint8_t> old(Engine->RecordLength());
    Engine->UpdateRecord(&t, refs[10], Record(10, "small").data(), old.data());
    EXPECT_EQ(big, std::string(reinterpret_cast<const char*>(old.data() + 4)));
    EXPECT_EQ(0, Item(&t, refs[10])[0] & TkrVariableRecordEngine::krItemForward);
    EXPECT_EQ("small", TextOf(&t, refs[10]));
    // The freed block is refused by its owner ID before its signature is looked at.
    ExpectRaises(DBIERR_FILECORRUPT, {}, [&] { Item(&t, moved); });
    t.Commit();
}

TEST_F(VariableRecordEngineTest, RecordsSurviveReopenAndDeletesFreeTheirBlocks) {
    Open();
    std::vector<int64_t> refs;
    {
        TestTransaction t(Bm.get());
        for (int i = 0; i < 1000; ++i)
            refs.push_back(Add(&t, Record(i, std::string(50 + i % 50, 'a' + i % 26))));
        t.Commit();
    }
    Engine.reset();
    CloseTable(File);
    ASSERT_EQ(0u, OpenTable("v.kr1", File));
    Construct(false);
    uint32_t count = 0;
    Engine->GetRecordCount(nullptr, count);
    EXPECT_EQ(1000u, count);
    // Scan order is block order, then segment order; every record once with its own content.
    Seen seen = Scan(nullptr);
    ASSERT_EQ(refs.size(), seen.RefNrs.size());
    for (size_t i = 0; i < seen.RefNrs.size(); ++i) {
        const auto at = std::find(refs.begin(), refs.end(), seen.RefNrs[i]);
        ASSERT_NE(refs.end(), at);
        const auto n = static_cast<int>(at - refs.begin());
        EXPECT_EQ(std::string(50 + n % 50, 'a' + n % 26), seen.Texts[i]);
    }
    TestTransaction t(Bm.get());
    for (int64_t ref : refs) Engine->DeleteRecord(&t, ref);
    Engine->GetRecordCount(&t, count);
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(Scan(&t).RefNrs.empty());
    int64_t next = 1;
    Engine->ReadNextRecord(&t, 0, next, nullptr);
    EXPECT_EQ(0, next);
    // Every data block and the management chain went back to the file.
    auto& heap = static_cast<TkrCachedHeapEngine&>(Engine->HeapEngine());
    EXPECT_TRUE(heap.ManagementBlocks(&t).empty());
    ExpectRaises(DBIERR_FILECORRUPT, {}, [&] { Item(&t, refs[0]); });
    t.Commit();
}

TEST_F(VariableRecordEngineTest, LargeRecordsInSixtyFourKilobyteBlocks) {
    Open(u"Null", 65400, krbs64k);
    EXPECT_EQ(65532 - 28 - 12, Engine->HeapEngine().BlockHeapEngine().MaxSegmentSize());
    TestTransaction t(Bm.get());
    std::vector<int64_t> refs;
    for (int i = 0; i < 5; ++i) refs.push_back(Add(&t, Record(i, std::string(60000 + i, char('a' + i)))));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(std::string(60000 + i, char('a' + i)), TextOf(&t, refs[i]));
    EXPECT_EQ(5u,
              std::set<uint32_t>({krHeapRefBlock(refs[0]), krHeapRefBlock(refs[1]), krHeapRefBlock(refs[2]),
                                  krHeapRefBlock(refs[3]), krHeapRefBlock(refs[4])})
                  .size());
    t.Commit();
}

TEST_F(VariableRecordEngineTest, RecordTooLargeForASegmentIsRefused) {
    // L = 4 + 4060 + 4 = 4068: admitted by a check of U >= L + 25, but no item of it fits a segment of
    // U - 40 = 4052 bytes when it does not compress.
    Open(u"Null", 4060);
    TestTransaction t(Bm.get());
    const std::string text(4059, 'z');
    ExpectRaises(DBIERR_KR_MAXRECORDSIZE, {}, [&] { Add(&t, Record(1, text)); });
    uint32_t count = 9;
    Engine->GetRecordCount(&t, count);
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(Scan(&t).RefNrs.empty());
    t.Commit();
}

TEST_F(VariableRecordEngineTest, SmartRecordThatDoesNotCompressIsRefusedOnUpdateToo) {
    Open(u"Smart", 4060);
    TestTransaction t(Bm.get());
    const int64_t ref = Add(&t, Record(1, "short"));
    ExpectRaises(DBIERR_KR_MAXRECORDSIZE, {},
                 [&] { Engine->UpdateRecord(&t, ref, Record(1, std::string(4059, 'q')).data(), nullptr); });
    EXPECT_EQ("short", TextOf(&t, ref));
    ExpectRaises(DBIERR_NOTSUPPORTED, u"ReplaceAllRecords is not supported by TkrVariableRecordEngine",
                 [&] { Engine->ReplaceAllRecords(&t, nullptr, nullptr); });
    t.Commit();
}

TEST_F(VariableRecordEngineTest, ClassCheckAdmitsOnlyRecordsWhoseItemFits) {
    auto dictionary = HeapDictionary(u"Smart");
    const int32_t usable4k = dictionary->UsableBlockSize(krbs4k);
    // L = data bytes rounded to 4 + 4 (bitmap); the item needs L + 1 <= U - 40.
    const int32_t largest = (usable4k - 41 - 4) & ~3;
    dictionary->FieldsDescriptor().AddField(u"B", u"", krtByteArray, largest, 0, false);
    TkrVariableRecordEngine::CheckValidDescriptor(*dictionary);
    EXPECT_EQ(int(krbs4k), int(dictionary->FilesDescriptor().FileDescriptor(0).BlockSize()));
    auto larger = HeapDictionary(u"Smart");
    larger->FieldsDescriptor().AddField(u"B", u"", krtByteArray, largest + 4, 0, false);
    TkrVariableRecordEngine::CheckValidDescriptor(*larger);
    EXPECT_EQ(int(krbs8k), int(larger->FilesDescriptor().FileDescriptor(0).BlockSize()));
    auto plain = DictionaryWithRecordBytes(8);
    ExpectRaises(DBIERR_INVALIDDESC, u"Record descriptor must be a TkrHeapRecordDescriptor is required",
                 [&] { TkrVariableRecordEngine::CheckValidDescriptor(*plain); });
}

}  // namespace
}  // namespace kr::test

namespace kr::test {
namespace {

TEST_F(VariableRecordEngineTest, EnginesAreFoundByTheirRegisteredNames) {
    Dictionary = HeapDictionary(u"SMART");
    Dictionary->FieldsDescriptor().AddField(u"Id", u"", krtInt32, 0, 0, false);
    File = CreateTable("r.kr1");
    FileList = {Access(File)};
    TestTransaction t(Bm.get());
    Dictionary->RecordDescriptor()->SetRecordEngine(u"variable");
    auto engine = TkrBaseRecordEngine::CreateEngine(*Dictionary, FileList, &t);
    EXPECT_STREQ("TkrVariableRecordEngine",
                 std::string(engine->EngineClass().Name.begin(), engine->EngineClass().Name.end()).c_str());
    auto* heapRecord = static_cast<TkrHeapRecordDescriptor*>(Dictionary->RecordDescriptor());
    heapRecord->RecordCompressionDescriptor()->SetRecordCompressionEngine(u"Zip");
    ExpectRaises(DBIERR_KR_UNSUPSUBENGINE, u"Unknown RecordCompression engine: \"Zip\"",
                 [&] { TkrBaseSubEngine::CheckValidAll(*Dictionary); });
    heapRecord->RecordCompressionDescriptor()->SetRecordCompressionEngine(u"Smart");
    heapRecord->HeapDescriptor()->BlockHeapDescriptor()->SetBlockHeapEngine(u"Buddy");
    ExpectRaises(DBIERR_KR_UNSUPSUBENGINE, u"Unknown BlockHeap engine: \"Buddy\"",
                 [&] { TkrBaseSubEngine::CheckValidAll(*Dictionary); });
    heapRecord->HeapDescriptor()->BlockHeapDescriptor()->SetBlockHeapEngine(u"KR1XDEFAULT");
    Dictionary->RecordDescriptor()->SetRecordEngine(u"Fixed");
    ExpectRaises(DBIERR_KR_UNSUPSUBENGINE, u"Unknown Record engine: \"Fixed\"",
                 [&] { TkrBaseRecordEngine::CreateEngine(*Dictionary, FileList, &t); });
    Dictionary->RecordDescriptor()->SetRecordEngine(u"Variable");
    TkrBaseSubEngine::CheckValidAll(*Dictionary);
    t.Commit();
}

}  // namespace
}  // namespace kr::test
