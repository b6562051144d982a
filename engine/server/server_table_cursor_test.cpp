// Tests of the table cursor's reading half on a local engine: index switch, ranges, keys, bookmarks, record
// numbers, filters and their time budget, the batch stream, read-only states, the content lock with its
// table links, record and table locks between sessions, checked request buffers and result sets.
#include "engine/server/server_table_cursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "engine/dictionary/can_expr_test_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_stream_test_support.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/blob_handlers.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_session.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/deadline.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/record_engine.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {
namespace {

using namespace kr::test_local;
using Clock = std::chrono::steady_clock;

// Index numbers of the test table: 0 is the sequential access index every dictionary starts with.
constexpr int32_t kByK = 1;
constexpr int32_t kByV = 2;

// The text recorded with the thread's last answer.
std::u16string LastMessage() {
    uint32_t code = 0;
    std::u16string message;
    EkrBaseException::GetLastConvertedException(code, message);
    return message;
}

struct Opened {
    TkrAbstractSession* Session = nullptr;
    TkrServerDatabase* Db = nullptr;
};

class CursorFixture : public EngineFixture {
  protected:
    CursorFixture() {
        Start();
        Main = OpenSession(5000);
        BuildTable(u"T");
    }
    ~CursorFixture() override {
        for (TkrAbstractSession* session : Sessions) session->Free();
    }

    Opened OpenSession(uint32_t aTimeout) {
        Opened opened;
        EXPECT_EQ(Engine->SessionOpen(opened.Session, u"u", u"", u"", aTimeout), 0u);
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(opened.Session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite,
                                               smShared, aTimeout),
                  0u);
        opened.Db = static_cast<TkrServerDatabase*>(database);
        Sessions.push_back(opened.Session);
        return opened;
    }
    void BuildTable(std::u16string_view aName) {
        TkrDataDictionary dictionary;
        dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
        dictionary.FieldsDescriptor().AddField(u"V", u"", krtInt64, 0, 0, false);
        TkrIndexDescriptor& byK = dictionary.IndicesDescriptor()->AddIndex(u"ByK", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(byK.KeyDescriptor()).Add(u"K");
        TkrIndexDescriptor& byV = dictionary.IndicesDescriptor()->AddIndex(u"ByV", 0, idAll, u"");
        static_cast<TkrCompKeyDescriptor&>(byV.KeyDescriptor()).Add(u"V");
        ASSERT_EQ(Main.Db->TableBuild(false, aName, {}, &dictionary, tsPersistent, false), 0u);
    }
    TkrServerTableCursor* Open(std::u16string_view aName, const Opened& aWhere,
                               TkrShareMode aShareMode = smShared, TkrOpenMode aOpenMode = omReadWrite) {
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(
            aWhere.Db->CursorOpen(cursor, aName, {}, aOpenMode, aShareMode, aWhere.Db->Timeout(), false), 0u);
        return dynamic_cast<TkrServerTableCursor*>(cursor);
    }
    TkrServerTableCursor* Open() { return Open(u"T", Main); }

    std::vector<uint8_t> Record(TkrServerTableCursor* aCursor, int64_t aK, int64_t aV) const {
        const TkrFieldsDescriptor* fields = aCursor->Table()->FieldsDescriptor();
        std::vector<uint8_t> record(static_cast<size_t>(fields->RecordLength()) + 8);
        fields->InitRecord(record.data());
        fields->SetFieldByIndexAsVariant(record.data(), 0, os::Variant(aK));
        fields->SetFieldByIndexAsVariant(record.data(), 1, os::Variant(aV));
        return record;
    }
    static int64_t Field(TkrServerTableCursor* aCursor, const uint8_t* aRecord, int32_t aField) {
        return aCursor->Table()->FieldsDescriptor()->GetFieldByIndexAsVariant(aRecord, aField).AsInt64();
    }
    // Stores a record through the table's engines in a transaction of the cursor's context (record changes
    // of the cursor are not this file's subject); answers its reference number.
    int64_t Insert(TkrServerTableCursor* aCursor, int64_t aK, int64_t aV) {
        return InsertRecord(aCursor, Record(aCursor, aK, aV));
    }
    int64_t InsertRecord(TkrServerTableCursor* aCursor, const std::vector<uint8_t>& record) {
        int64_t refNr = 0;
        Change(aCursor, [&](TkrBaseTransaction* aTrans) {
            aCursor->Table()->RecordEngine()->AddRecord(aTrans, refNr, record.data());
            return aCursor->Table()->IndicesEngine()->InsertKeys(aTrans, refNr, record.data(), nullptr);
        });
        return refNr;
    }
    void Delete(TkrServerTableCursor* aCursor, int64_t aRefNr) {
        std::vector<uint8_t> record(static_cast<size_t>(aCursor->RecordLength()) + 8);
        Change(aCursor, [&](TkrBaseTransaction* aTrans) {
            aCursor->Table()->RecordEngine()->ReadRecord(aTrans, aRefNr, record.data());
            const uint32_t code =
                aCursor->Table()->IndicesEngine()->DeleteKeys(aTrans, aRefNr, record.data(), nullptr);
            aCursor->Table()->RecordEngine()->DeleteRecord(aTrans, aRefNr);
            return code;
        });
    }
    template <class Body>
    void Change(TkrServerTableCursor* aCursor, Body&& aBody) {
        TkrServerTransContext* context = aCursor->TransContext();
        ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false), 0u);
        TkrServerTransaction* transaction = context->Transaction();
        uint32_t code = transaction->LockTable(aCursor->Root(), true);
        if (code == 0) code = aBody(static_cast<TkrBaseTransaction*>(transaction));
        if (code == 0)
            ASSERT_EQ(context->stcTransactionCommit(), 0u);
        else
            context->stcTransactionRollback();
        ASSERT_EQ(code, 0u);
    }
    void Fill(TkrServerTableCursor* aCursor, std::initializer_list<int64_t> aKeys) {
        for (int64_t k : aKeys) Insert(aCursor, k, k * 10);
    }
    // The K values from the current position on, forward or backward.
    std::vector<int64_t> Read(TkrServerTableCursor* aCursor, bool aBackward = false) {
        std::vector<int64_t> keys;
        std::vector<uint8_t> buffer(static_cast<size_t>(aCursor->RecordLength()) + 8);
        for (;;) {
            const uint32_t code = aBackward ? aCursor->RecordGetPrior(krltNoLock, buffer.data())
                                            : aCursor->RecordGetNext(krltNoLock, buffer.data());
            if (code != 0) {
                EXPECT_EQ(code, aBackward ? DBIERR_BOF : DBIERR_EOF);
                break;
            }
            keys.push_back(Field(aCursor, buffer.data(), 0));
        }
        return keys;
    }
    std::vector<int64_t> ReadAll(TkrServerTableCursor* aCursor) {
        EXPECT_EQ(aCursor->SetToBegin(), 0u);
        return Read(aCursor);
    }
    int64_t Current(TkrServerTableCursor* aCursor) {
        std::vector<uint8_t> buffer(static_cast<size_t>(aCursor->RecordLength()) + 8);
        EXPECT_EQ(aCursor->RecordGet(krltNoLock, buffer.data()), 0u);
        return Field(aCursor, buffer.data(), 0);
    }
    uint32_t SetToKey(TkrServerTableCursor* aCursor, TkrSearchKeyAction aAction, int64_t aK) {
        std::vector<uint8_t> record = Record(aCursor, aK, aK * 10);
        return aCursor->SetToKey(aAction, 1, 0, false, record.data());
    }
    uint32_t Range(TkrServerTableCursor* aCursor, int64_t aLow, bool aLowIncl, int64_t aHigh,
                   bool aHighIncl) {
        std::vector<uint8_t> low = Record(aCursor, aLow, 0), high = Record(aCursor, aHigh, 0);
        return aCursor->RangeSet(1, 0, false, low.data(), aLowIncl, 1, 0, false, high.data(), aHighIncl);
    }

    Opened Main;
    std::vector<TkrAbstractSession*> Sessions;
};

// TMPDIR names a file in aDir while it lives, so that the system has no usable temporary folder.
class TmpDirNamesAFile {
  public:
    explicit TmpDirNamesAFile(const std::filesystem::path& aDir) {
        const std::filesystem::path notAFolder = aDir / "not_a_folder";
        std::ofstream(notAFolder) << "x";
        const char* saved = std::getenv("TMPDIR");
        if (saved != nullptr) fSaved = saved;
        fHadOne = saved != nullptr;
        ::setenv("TMPDIR", notAFolder.c_str(), 1);
    }
    ~TmpDirNamesAFile() {
        if (fHadOne)
            ::setenv("TMPDIR", fSaved.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    TmpDirNamesAFile(const TmpDirNamesAFile&) = delete;
    TmpDirNamesAFile& operator=(const TmpDirNamesAFile&) = delete;

  private:
    std::string fSaved;
    bool fHadOne = false;
};

// Only a cursor that caches blobs needs a folder for temporary files: without a usable system temporary
// folder (TMPDIR names a file) a result table, whose cursor has no such cache, is still made.
TEST_F(CursorFixture, AResultTableIsMadeWithoutATemporaryFolder) {
    TkrDataDictionary result;
    result.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false);
    TkrServerTableCursor* resultSet = nullptr;
    std::string failure;
    {
        const TmpDirNamesAFile noFolder(Dir.Path());
        try {
            resultSet = TkrServerTableCursor::CreateResultSet(Main.Db, &result, 0);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    EXPECT_EQ(failure, "");
    EXPECT_NE(resultSet, nullptr);
    if (resultSet != nullptr) resultSet->Free();
}

// A table without BLOBs needs neither the temporary folder nor a BLOB handler: its cursor opens while
// TMPDIR names a file, reads and changes records without a handler, and gets the null handler at the
// first BLOB operation, which that handler refuses.
TEST_F(CursorFixture, ATableWithoutBlobsGetsItsBlobHandlerOnlyWhenOneIsNeeded) {
    TkrServerTableCursor* cursor = nullptr;
    {
        const TmpDirNamesAFile noFolder(Dir.Path());
        try {
            cursor = Open();
        } catch (...) {
        }
    }
    ASSERT_NE(cursor, nullptr);
    Fill(cursor, {2, 1});
    std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordLength()) + 8);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetNext(krltWriteLock, buffer.data()), 0u);
    std::vector<uint8_t> changed = Record(cursor, 3, 30);
    EXPECT_EQ(cursor->RecordModify(changed.data(), true), 0u);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    EXPECT_EQ(Read(cursor), (std::vector<int64_t>{3, 1}));  // in the order of insertion
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetNext(krltWriteLock, buffer.data()), 0u);
    EXPECT_EQ(cursor->RecordDelete(nullptr), 0u);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    EXPECT_EQ(Read(cursor), std::vector<int64_t>{1});
    EXPECT_EQ(cursor->BlobHandler(), nullptr);

    uint32_t length = 1;
    EXPECT_EQ(cursor->BlobGetLength(-1, 1, length, false), DBIERR_NOTSUPPORTED);
    EXPECT_EQ(length, 0u);
    ASSERT_NE(cursor->BlobHandler(), nullptr);
    EXPECT_EQ(&cursor->BlobHandler()->ClassType(), &TkrNullBlobHandler::StaticClass());
}

TEST_F(CursorFixture, IndexSwitchByNameAndIdKeepsOrPositionsTheRecord) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {5, 1, 4, 2, 3});
    int32_t id = -2;
    ASSERT_EQ(cursor->GetIndexID(id), 0u);
    EXPECT_EQ(id, 0);  // the default index: the sequential access index, in insertion order
    EXPECT_EQ(ReadAll(cursor), (std::vector<int64_t>{5, 1, 4, 2, 3}));

    ASSERT_EQ(cursor->SwitchToIndex(u"byk", 0, false), 0u);
    ASSERT_EQ(cursor->GetIndexID(id), 0u);
    EXPECT_EQ(id, kByK);
    EXPECT_EQ(ReadAll(cursor), (std::vector<int64_t>{1, 2, 3, 4, 5}));

    // Unknown names and ids are refused and leave index and position as they were.
    ASSERT_EQ(SetToKey(cursor, skaEqualFirst, 3), 0u);
    ASSERT_EQ(cursor->RecordGetNext(krltNoLock, nullptr), 0u);
    for (auto [name, index] :
         {std::pair<std::u16string_view, int32_t>{u"Nope", 0}, {{}, 3}, {{}, -2}, {{}, 99}})
        EXPECT_EQ(cursor->SwitchToIndex(name, index, true), DBIERR_NOSUCHINDEX) << index;
    ASSERT_EQ(cursor->GetIndexID(id), 0u);
    EXPECT_EQ(id, kByK);
    EXPECT_EQ(Current(cursor), 3);

    // With position on record the new index stands on the same record.
    ASSERT_EQ(cursor->SwitchToIndex({}, kByV, true), 0u);
    EXPECT_EQ(Current(cursor), 3);
    EXPECT_EQ(Read(cursor), (std::vector<int64_t>{4, 5}));

    // Storage order (-1) sees every record; a switch drops the range.
    ASSERT_EQ(cursor->SwitchToIndex({}, -1, false), 0u);
    EXPECT_EQ(ReadAll(cursor).size(), 5u);
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    ASSERT_EQ(Range(cursor, 2, true, 3, true), 0u);
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    EXPECT_FALSE(cursor->RangeStart().riValid);
    EXPECT_EQ(ReadAll(cursor).size(), 5u);
}

TEST_F(CursorFixture, KeysAndRangesBoundEveryRead) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {5, 1, 4, 2, 3});
    // Without an index there are no keys and no ranges.
    ASSERT_EQ(cursor->SwitchToIndex({}, -1, false), 0u);
    EXPECT_EQ(SetToKey(cursor, skaGreaterEqual, 1), DBIERR_NOASSOCINDEX);
    EXPECT_EQ(Range(cursor, 1, true, 2, true), DBIERR_NOASSOCINDEX);
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);

    // Past the last key: 0 at the end for a greater-equal search, 8710 for an equal one.
    EXPECT_EQ(SetToKey(cursor, skaGreaterEqual, 9), 0u);
    EXPECT_EQ(cursor->RecordGetNext(krltNoLock, nullptr), DBIERR_EOF);
    EXPECT_EQ(SetToKey(cursor, skaEqualFirst, 9), DBIERR_RECNOTFOUND);
    ASSERT_EQ(SetToKey(cursor, skaGreaterEqual, 3), 0u);
    EXPECT_EQ(Read(cursor), (std::vector<int64_t>{3, 4, 5}));
    ASSERT_EQ(SetToKey(cursor, skaSmallerEqual, 3), 0u);
    EXPECT_EQ(Read(cursor, true), (std::vector<int64_t>{3, 2, 1}));

    struct Case {
        bool LowIncl, HighIncl;
        std::vector<int64_t> Forward;
    };
    for (const Case& c : {Case{true, true, {2, 3, 4}}, Case{true, false, {2, 3}}, Case{false, true, {3, 4}},
                          Case{false, false, {3}}}) {
        ASSERT_EQ(Range(cursor, 2, c.LowIncl, 4, c.HighIncl), 0u);
        EXPECT_EQ(Read(cursor), c.Forward);
        ASSERT_EQ(cursor->SetToEnd(), 0u);
        EXPECT_EQ(Read(cursor, true), std::vector<int64_t>(c.Forward.rbegin(), c.Forward.rend()));
    }
    // A range inside one that held every key ends at its own bounds, either way.
    for (const bool backward : {false, true}) {
        ASSERT_EQ(Range(cursor, 1, true, 5, true), 0u);
        if (backward) {
            ASSERT_EQ(cursor->SetToEnd(), 0u);
        }
        EXPECT_EQ(Read(cursor, backward).size(), 5u);
        ASSERT_EQ(Range(cursor, 2, true, 3, false), 0u);
        if (backward) {
            ASSERT_EQ(cursor->SetToEnd(), 0u);
        }
        EXPECT_EQ(Read(cursor, backward), std::vector<int64_t>{2});
    }
    // A key below the range start leaves the cursor at the beginning: 8710 only for the equal searches.
    ASSERT_EQ(Range(cursor, 2, true, 4, true), 0u);
    EXPECT_EQ(SetToKey(cursor, skaEqualFirst, 1), DBIERR_RECNOTFOUND);
    EXPECT_EQ(cursor->sbcGetPosition(), ippBof);
    EXPECT_EQ(SetToKey(cursor, skaGreaterEqual, 1), 0u);
    EXPECT_EQ(Read(cursor), (std::vector<int64_t>{2, 3, 4}));
    // A range that cannot be set leaves the cursor without one.
    std::vector<uint8_t> key = Record(cursor, 1, 0);
    EXPECT_EQ(cursor->RangeSet(99, 0, false, key.data(), true, 1, 0, false, key.data(), true),
              DBIERR_INVALIDPARAM);
    EXPECT_FALSE(cursor->RangeStart().riValid);
    EXPECT_EQ(ReadAll(cursor).size(), 5u);

    // Reading by key walks the duplicates of the index.
    Insert(cursor, 6, 30);
    ASSERT_EQ(cursor->SwitchToIndex(u"ByV", -1, false), 0u);
    std::vector<uint8_t> search = Record(cursor, 0, 30), buffer(search.size());
    ASSERT_EQ(cursor->RecordGetForKey(1, 0, false, search.data(), buffer.data(), true, true), 0u);
    EXPECT_EQ(Field(cursor, buffer.data(), 0), 3);
    ASSERT_EQ(cursor->RecordGetForKey(1, 0, false, search.data(), buffer.data(), true, false), 0u);
    EXPECT_EQ(Field(cursor, buffer.data(), 0), 6);
    EXPECT_EQ(cursor->RecordGetForKey(1, 0, false, search.data(), buffer.data(), true, false),
              DBIERR_RECNOTFOUND);
    std::vector<uint8_t> missing = Record(cursor, 0, 31);
    EXPECT_EQ(cursor->RecordGetForKey(1, 0, false, missing.data(), buffer.data(), true, true),
              DBIERR_RECNOTFOUND);
    // A write-only cursor finds nothing by key.
    cursor->SetWriteOnly(true);
    EXPECT_EQ(cursor->RecordGetForKey(1, 0, false, search.data(), buffer.data(), true, true),
              DBIERR_RECNOTFOUND);
}

// Records what a cursor announces for one action: the record numbers, in order.
class Announcements : public TkrBaseEngineExtender {
  public:
    Announcements(TkrExtendableServerObject* aObject, TkrEngineAction aAction)
        : TkrBaseEngineExtender(nullptr, aObject, krEngineActionBit(aAction)) {}
    uint32_t Notify(TkrEngineAction, bool, TkrNotifyArgs aArgs) override {
        RefNrs.push_back(aArgs.size() == 3 ? std::get<int64_t>(aArgs[2]) : -1);
        return 0;
    }
    std::vector<int64_t> RefNrs;
};

// Steps within a range announce every record they hand out, with its number, to the extenders that asked
// for reads, from the step after they were attached on; the others hear nothing of them.
TEST_F(CursorFixture, StepsAnnounceTheirReadsToTheExtendersThatAskedForThem) {
    TkrServerTableCursor* cursor = Open();
    std::vector<int64_t> refNrs;
    for (int64_t k = 1; k <= 5; ++k) refNrs.push_back(Insert(cursor, k, k * 10));
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    ASSERT_EQ(Range(cursor, 2, true, 4, true), 0u);
    std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordLength()) + 8);
    ASSERT_EQ(cursor->RecordGetNext(krltNoLock, buffer.data()), 0u);  // 2, before anyone listens
    // The cursor owns its extenders.
    auto* reads = new Announcements(cursor, eaRecordGet);
    auto* inserts = new Announcements(cursor, eaRecordInsert);
    EXPECT_EQ(Read(cursor), (std::vector<int64_t>{3, 4}));
    ASSERT_EQ(cursor->SetToEnd(), 0u);
    EXPECT_EQ(Read(cursor, true), (std::vector<int64_t>{4, 3, 2}));
    EXPECT_EQ(reads->RefNrs, (std::vector<int64_t>{refNrs[2], refNrs[3], refNrs[3], refNrs[2], refNrs[1]}));
    EXPECT_TRUE(inserts->RefNrs.empty());
}

// A walk by steps ends exactly at the far bound of its range, both ways, for every key of a stretch of
// several leaves taken as that bound, while another session between two steps fills the leaf the walk
// stands in until it splits and adds keys just beyond the bound.
TEST_F(CursorFixture, RangeStepsStopAtTheBoundWhenTheLeafChangesBetweenThem) {
    TkrServerTableCursor* cursor = Open();
    TkrServerTableCursor* writer = Open(u"T", OpenSession(5000));
    constexpr int64_t kGap = 1000;
    std::set<int64_t> keys;
    Change(writer, [&](TkrBaseTransaction* aTrans) -> uint32_t {
        for (int64_t i = 0; i < 1200; ++i) {
            int64_t refNr = 0;
            const std::vector<uint8_t> record = Record(writer, i * kGap, i * kGap);
            writer->Table()->RecordEngine()->AddRecord(aTrans, refNr, record.data());
            if (const uint32_t code =
                    writer->Table()->IndicesEngine()->InsertKeys(aTrans, refNr, record.data(), nullptr))
                return code;
            keys.insert(i * kGap);
        }
        return 0;
    });
    const auto insertAll = [&](int64_t aFrom, int64_t aTo) {
        Change(writer, [&](TkrBaseTransaction* aTrans) -> uint32_t {
            for (int64_t k = aFrom; k <= aTo; ++k) {
                int64_t refNr = 0;
                const std::vector<uint8_t> record = Record(writer, k, k);
                writer->Table()->RecordEngine()->AddRecord(aTrans, refNr, record.data());
                if (const uint32_t code =
                        writer->Table()->IndicesEngine()->InsertKeys(aTrans, refNr, record.data(), nullptr))
                    return code;
                keys.insert(k);
            }
            return 0;
        });
    };
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordLength()) + 8);
    // Sets the range and walks into it up to the key before aAt in the walk's direction; answers what the
    // rest of the walk must read, from the keys added meanwhile on.
    const auto walkTo = [&](bool aBackward, int64_t aBound, int64_t aAt) {
        if (aBackward) {
            EXPECT_EQ(Range(cursor, aBound, true, aBound + 5 * kGap, true), 0u);
            EXPECT_EQ(cursor->SetToEnd(), 0u);
        } else {
            EXPECT_EQ(Range(cursor, aBound - 5 * kGap, true, aBound, true), 0u);
        }
        const int64_t stop = aBackward ? *keys.upper_bound(aAt) : *std::prev(keys.lower_bound(aAt));
        for (int64_t at = -1; at != stop;) {
            const uint32_t code = aBackward ? cursor->RecordGetPrior(krltNoLock, buffer.data())
                                            : cursor->RecordGetNext(krltNoLock, buffer.data());
            if (code != 0) {
                ADD_FAILURE() << "no key " << stop << ": " << code;
                return;
            }
            at = Field(cursor, buffer.data(), 0);
        }
    };
    const auto rest = [&](bool aBackward, int64_t aBound, int64_t aAt) {
        std::vector<int64_t> expected;
        if (aBackward) {
            for (auto k = std::make_reverse_iterator(keys.upper_bound(aAt)); *k >= aBound; ++k)
                expected.push_back(*k);
        } else {
            for (auto k = keys.lower_bound(aAt); *k <= aBound; ++k) expected.push_back(*k);
        }
        return expected;
    };
    for (const bool backward : {false, true}) {
        for (int64_t i = 100; i < 500; ++i) {
            const int64_t bound = (backward ? 1100 - i : i) * kGap;
            SCOPED_TRACE(::testing::Message() << (backward ? "backward to " : "forward to ") << bound);
            const int64_t sign = backward ? -1 : 1;
            const auto span = [&](int64_t aFrom, int64_t aTo) {
                insertAll(std::min(bound + sign * aFrom, bound + sign * aTo),
                          std::max(bound + sign * aFrom, bound + sign * aTo));
            };
            // One step before the bound, keys come just beyond it.
            walkTo(backward, bound, bound);
            span(1, 20);
            EXPECT_EQ(Read(cursor, backward), std::vector<int64_t>{bound});
            // Further off, keys come ahead of the walk in its leaf until it splits, and more beyond the
            // bound.
            walkTo(backward, bound, bound - sign * 700);
            span(-700, -401);
            span(21, 40);
            const std::vector<int64_t> expected = rest(backward, bound, bound - sign * 700);
            ASSERT_GE(expected.size(), 301u);
            EXPECT_EQ(Read(cursor, backward), expected);
        }
    }
}

// Walks by an index whose order is not the storage order, over many index blocks, both ways: the records
// named by the keys ahead are loaded early, and records deleted or added ahead of the walk meanwhile are
// met (or missed) exactly as the index says.
TEST_F(CursorFixture, LongWalksByAnIndexMeetChangesAheadOfThem) {
    TkrServerTableCursor* cursor = Open();
    constexpr int64_t kCount = 3000;
    std::vector<int64_t> values(kCount);
    for (int64_t k = 0; k < kCount; ++k)
        values[static_cast<size_t>(k)] = (k * 7919) % kCount;  // a permutation
    std::vector<int64_t> refNrs(kCount);
    Change(cursor, [&](TkrBaseTransaction* aTrans) -> uint32_t {
        for (int64_t k = 0; k < kCount; ++k) {
            const std::vector<uint8_t> record = Record(cursor, k, values[static_cast<size_t>(k)]);
            cursor->Table()->RecordEngine()->AddRecord(aTrans, refNrs[static_cast<size_t>(k)], record.data());
            if (const uint32_t code = cursor->Table()->IndicesEngine()->InsertKeys(
                    aTrans, refNrs[static_cast<size_t>(k)], record.data(), nullptr))
                return code;
        }
        return 0;
    });
    // The K of each V, and the walk the index should give.
    std::vector<int64_t> byValue(kCount);
    for (int64_t k = 0; k < kCount; ++k) byValue[static_cast<size_t>(values[static_cast<size_t>(k)])] = k;
    ASSERT_EQ(cursor->SwitchToIndex({}, kByV, false), 0u);
    EXPECT_EQ(ReadAll(cursor), byValue);

    // Half way: the next few records go, one beyond the read-ahead's reach goes, one is added ahead.
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    std::vector<int64_t> seen;
    std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordLength()) + 8);
    for (int i = 0; i < kCount / 2; ++i) {
        ASSERT_EQ(cursor->RecordGetNext(krltNoLock, buffer.data()), 0u);
        seen.push_back(Field(cursor, buffer.data(), 0));
    }
    std::vector<int64_t> expected(byValue.begin(), byValue.begin() + kCount / 2);
    for (int64_t v = kCount / 2; v < kCount / 2 + 5; ++v)
        Delete(cursor, refNrs[static_cast<size_t>(byValue[static_cast<size_t>(v)])]);
    Delete(cursor, refNrs[static_cast<size_t>(byValue[kCount / 2 + 200])]);
    Insert(cursor, kCount, kCount / 2 + 10);  // a second key of that value, after the first in the index
    for (int64_t v = kCount / 2 + 5; v < kCount; ++v) {
        if (v == kCount / 2 + 200) continue;
        expected.push_back(byValue[static_cast<size_t>(v)]);
        if (v == kCount / 2 + 10) expected.push_back(kCount);
    }
    const std::vector<int64_t> rest = Read(cursor);
    seen.insert(seen.end(), rest.begin(), rest.end());
    EXPECT_EQ(seen, expected);

    // Backward from the end, and a walk that turns round in the middle.
    ASSERT_EQ(cursor->SetToEnd(), 0u);
    EXPECT_EQ(Read(cursor, true), std::vector<int64_t>(expected.rbegin(), expected.rend()));
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(cursor->RecordGetNext(krltNoLock, buffer.data()), 0u);
    const std::vector<int64_t> back = Read(cursor, true);
    EXPECT_EQ(back, std::vector<int64_t>(expected.rend() - 99, expected.rend()));
}

// A cursor read one step per call holds the leaf and the record block it read last until the next call,
// and a held block serves only while it is the image a fetch would hand out: what another session
// committed, what the own transaction changed, and what the rollback of a nested level or of the whole
// transaction took back, is what the next step reads, by an index and without one.
TEST_F(CursorFixture, StepsOneCallApartReadWhatChangedBetweenThem) {
    TkrServerTableCursor* cursor = Open();
    TkrServerTableCursor* writer = Open(u"T", OpenSession(5000));
    constexpr int64_t kCount = 40;  // one record block, one leaf
    std::vector<int64_t> refNrs(kCount), values(kCount);
    for (int64_t k = 0; k < kCount; ++k) {
        refNrs[static_cast<size_t>(k)] = Insert(cursor, k, k * 10);
        values[static_cast<size_t>(k)] = k * 10;
    }
    const auto update = [&](TkrServerTableCursor* aCursor, TkrBaseTransaction* aTrans, int64_t aK,
                            int64_t aV) {
        const std::vector<uint8_t> changed = Record(aCursor, aK, aV);
        std::vector<uint8_t> old(changed.size());
        const int64_t refNr = refNrs[static_cast<size_t>(aK)];
        aCursor->Table()->RecordEngine()->UpdateRecord(aTrans, refNr, changed.data(), old.data());
        return aCursor->Table()->IndicesEngine()->UpdateKeys(aTrans, refNr, old.data(), refNr, changed.data(),
                                                             nullptr);
    };
    std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordLength()) + 8);
    using Row = std::pair<int64_t, int64_t>;
    const auto step = [&](bool aBackward) {
        const uint32_t code = aBackward ? cursor->RecordGetPrior(krltNoLock, buffer.data())
                                        : cursor->RecordGetNext(krltNoLock, buffer.data());
        EXPECT_EQ(code, 0u);
        return code == 0 ? Row(Field(cursor, buffer.data(), 0), Field(cursor, buffer.data(), 1))
                         : Row(-1, -1);
    };
    const auto committed = [&](int64_t aK) { return Row(aK, values[static_cast<size_t>(aK)]); };
    TkrServerTransContext* context = cursor->TransContext();
    for (const int32_t index : {0, kByK}) {
        SCOPED_TRACE(::testing::Message() << "index " << index);
        ASSERT_EQ(cursor->SwitchToIndex({}, index, false), 0u);
        ASSERT_EQ(cursor->SetToBegin(), 0u);
        for (int64_t k = 0; k < 3; ++k) EXPECT_EQ(step(false), committed(k));
        // Another session commits a change of the next record and deletes the one after it.
        ++values[3];
        Change(writer, [&](TkrBaseTransaction* aTrans) { return update(writer, aTrans, 3, values[3]); });
        Delete(writer, refNrs[4]);
        EXPECT_EQ(step(false), committed(3));
        EXPECT_EQ(step(false), committed(5));
        // The own transaction changes the next two records, a nested level the second once more.
        ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false), 0u);
        TkrBaseTransaction* transaction = context->Transaction();
        ASSERT_EQ(context->Transaction()->LockTable(cursor->Root(), true), 0u);
        ASSERT_EQ(update(cursor, transaction, 6, values[6] + 1), 0u);
        ASSERT_EQ(update(cursor, transaction, 7, values[7] + 1), 0u);
        EXPECT_EQ(step(false), Row(6, values[6] + 1));
        ASSERT_EQ(context->stcTransactionStart(false, false, false, false, true), 0u);
        int32_t level = 0;
        ASSERT_EQ(context->TransactionGetLevel(level), 0u);
        ASSERT_EQ(level, 1);
        ASSERT_EQ(update(cursor, transaction, 7, values[7] + 2), 0u);
        ASSERT_EQ(update(cursor, transaction, 8, values[8] + 2), 0u);
        EXPECT_EQ(step(false), Row(7, values[7] + 2));
        ASSERT_EQ(context->stcTransactionRollback(), 0u);
        EXPECT_EQ(step(false), committed(8));
        EXPECT_EQ(step(true), Row(7, values[7] + 1));
        ASSERT_EQ(context->stcTransactionRollback(), 0u);
        EXPECT_EQ(step(true), committed(6));
        for (int64_t k = 7; k < kCount; ++k) EXPECT_EQ(step(false), committed(k));
        EXPECT_EQ(cursor->RecordGetNext(krltNoLock, buffer.data()), DBIERR_EOF);
        // The deleted record comes back for the next index.
        values[4] = 40;
        refNrs[4] = Insert(writer, 4, 40);
    }
}

// A walk by an index reads the records of one block from the block it holds, but only while that is the
// image a new read would be handed: a change the walk's own iterator makes inside the transaction to a
// record further on in the same block is what the walk delivers when it gets there, forward and backward,
// handed out in place or copied into a buffer; outside a transaction the walk reads every record as
// stored.
TEST_F(CursorFixture, WalksByAnIndexSeeTheChangesTheirIteratorMakesAhead) {
    TkrServerTableCursor* cursor = Open();
    constexpr int64_t kCount = 300;  // several blocks, the keys in the order of the records
    std::vector<int64_t> refNrs(kCount);
    Change(cursor, [&](TkrBaseTransaction* aTrans) -> uint32_t {
        for (int64_t k = 0; k < kCount; ++k) {
            const std::vector<uint8_t> record = Record(cursor, k, k * 10);
            cursor->Table()->RecordEngine()->AddRecord(aTrans, refNrs[static_cast<size_t>(k)], record.data());
            if (const uint32_t code = cursor->Table()->IndicesEngine()->InsertKeys(
                    aTrans, refNrs[static_cast<size_t>(k)], record.data(), nullptr))
                return code;
        }
        return 0;
    });
    ASSERT_EQ(krRefNrBlock(refNrs[40]), krRefNrBlock(refNrs[41]));
    ASSERT_NE(krRefNrBlock(refNrs[0]), krRefNrBlock(refNrs[kCount - 1]));
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);

    struct Walk {
        TkrServerTableCursor* Cursor;
        const std::vector<int64_t>* RefNrs;
        int64_t ChangeAt;  // the K at which the iterator changes the two records after it in the walk
        int Direction;
        std::vector<std::vector<uint8_t>> Changes;      // those records as they become (V = -K)
        std::vector<std::pair<int64_t, int64_t>> Seen;  // K and V as delivered
    };
    auto step = [](void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
        auto& walk = *static_cast<Walk*>(aCookie);
        const int64_t k = Field(walk.Cursor, aRecord, 0);
        EXPECT_EQ(aRefNr, (*walk.RefNrs)[static_cast<size_t>(k)]);
        walk.Seen.emplace_back(k, Field(walk.Cursor, aRecord, 1));
        if (k == walk.ChangeAt) {
            for (const std::vector<uint8_t>& changed : walk.Changes) {
                const int64_t next = Field(walk.Cursor, changed.data(), 0);
                walk.Cursor->Table()->RecordEngine()->UpdateRecord(walk.Cursor->GetActiveTrans(),
                                                                   (*walk.RefNrs)[static_cast<size_t>(next)],
                                                                   changed.data(), nullptr);
            }
        }
        return rirContinue;
    };
    // Each walk: forward or backward, in place or copied, changing at K (-1: no change) in a transaction
    // that has or has not changed the table before.
    struct Case {
        bool Backward, Copied, InTransaction, ChangedBefore;
        int64_t ChangeAt;
    } const cases[] = {
        {false, false, false, false, -1}, {false, true, false, false, -1}, {true, false, false, false, -1},
        {false, false, true, false, 40},  {false, true, true, false, 40},  {true, false, true, false, 42},
        {true, true, true, false, 42},    {false, false, true, true, 40},  {true, false, true, true, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.Backward ? "backward" : "forward") << (c.Copied ? " copied" : "")
                     << (c.InTransaction ? " in a transaction" : "")
                     << (c.ChangedBefore ? " that changed the table" : ""));
        TkrServerTransContext* context = cursor->TransContext();
        if (c.InTransaction) {
            ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false), 0u);
            ASSERT_EQ(context->Transaction()->LockTable(cursor->Root(), true), 0u);
            if (c.ChangedBefore) {
                // The walk meets the transaction's own copy of the block first.
                const std::vector<uint8_t> same = Record(cursor, 41, 410);
                cursor->Table()->RecordEngine()->UpdateRecord(cursor->GetActiveTrans(), refNrs[41],
                                                              same.data(), nullptr);
            }
        }
        const int direction = c.Backward ? -1 : 1;
        Walk walk{cursor, &refNrs, c.ChangeAt, direction, {}, {}};
        for (const int64_t next : {c.ChangeAt + direction, c.ChangeAt + 2 * direction})
            walk.Changes.push_back(Record(cursor, next, -next));
        std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordLength()) + 8);
        uint8_t* data = c.Copied ? buffer.data() : nullptr;
        cursor->sbcIterate(&data, nullptr, step, c.Backward, &walk);
        std::vector<std::pair<int64_t, int64_t>> expected;
        for (int64_t i = 0; i < kCount; ++i) {
            const int64_t k = c.Backward ? kCount - 1 - i : i;
            const bool changed =
                c.ChangeAt >= 0 && (k == c.ChangeAt + walk.Direction || k == c.ChangeAt + 2 * walk.Direction);
            expected.emplace_back(k, changed ? -k : k * 10);
        }
        EXPECT_EQ(walk.Seen, expected);
        if (c.InTransaction) context->stcTransactionRollback();
    }
    // The rollbacks took every change back.
    Walk plain{cursor, &refNrs, -1, 1, {}, {}};
    cursor->sbcIterate(nullptr, nullptr, step, false, &plain);
    ASSERT_EQ(plain.Seen.size(), static_cast<size_t>(kCount));
    for (const auto& [k, v] : plain.Seen) EXPECT_EQ(v, k * 10);
}

TEST_F(CursorFixture, KeysCompareUnderTheCurrentIndex) {
    TkrServerTableCursor* cursor = Open();
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    std::vector<uint8_t> one = Record(cursor, 1, 0), two = Record(cursor, 2, 0);
    TkrValueRelationship result = 9;
    ASSERT_EQ(cursor->CompareKeys(1, 0, false, one.data(), false, two.data(), result), 0u);
    EXPECT_EQ(result, -1);
    ASSERT_EQ(cursor->CompareKeys(1, 0, false, two.data(), false, one.data(), result), 0u);
    EXPECT_EQ(result, 1);
    ASSERT_EQ(cursor->SwitchToIndex({}, -1, false), 0u);
    EXPECT_EQ(cursor->CompareKeys(1, 0, false, one.data(), false, two.data(), result), DBIERR_NOASSOCINDEX);
}

TEST_F(CursorFixture, BookmarksLeadOnlyToLiveRecordsOfTheirTable) {
    TkrServerTableCursor* cursor = Open();
    int64_t two = 0;
    for (int64_t k : {1, 2, 3}) {
        const int64_t refNr = Insert(cursor, k, k);
        if (k == 2) two = refNr;
    }
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    ASSERT_EQ(SetToKey(cursor, skaEqualFirst, 2), 0u);
    ASSERT_EQ(cursor->RecordGetNext(krltNoLock, nullptr), 0u);
    uint32_t size = 0;
    ASSERT_EQ(cursor->sbcGetBookmarkSize(size), 0u);
    std::vector<uint8_t> bookmark(size), other(size);
    ASSERT_EQ(cursor->GetBookmark(bookmark.data(), size), 0u);
    ASSERT_EQ(cursor->SetToEnd(), 0u);
    ASSERT_EQ(cursor->SetToBookmark(bookmark.data(), size), 0u);
    EXPECT_EQ(Current(cursor), 2);
    EXPECT_EQ(Read(cursor), (std::vector<int64_t>{3}));
    TkrValueRelationship relation = 9;
    ASSERT_EQ(cursor->CompareBookmarks(bookmark.data(), bookmark.data(), size, relation), 0u);
    EXPECT_EQ(relation, 0);
    // Sizes that do not hold a bookmark are refused.
    EXPECT_EQ(cursor->GetBookmark(other.data(), size - 1), DBIERR_INVALIDPARAM);
    EXPECT_EQ(cursor->SetToBookmark(bookmark.data(), size - 1), DBIERR_INVALIDPARAM);
    EXPECT_EQ(cursor->SetToBookmark(nullptr, size), DBIERR_INVALIDPARAM);

    // A bookmark of a deleted record, or of a record of another table, positions nothing.
    ASSERT_EQ(SetToKey(cursor, skaEqualFirst, 1), 0u);
    ASSERT_EQ(cursor->RecordGetNext(krltNoLock, nullptr), 0u);
    Delete(cursor, two);
    EXPECT_EQ(cursor->SetToBookmark(bookmark.data(), size), DBIERR_RECDELETED);
    EXPECT_EQ(Current(cursor), 1);
    BuildTable(u"U");
    TkrServerTableCursor* foreign = Open(u"U", Main);
    Fill(foreign, {100, 200, 300});
    ASSERT_EQ(foreign->SwitchToIndex({}, kByK, false), 0u);
    for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(foreign->RecordGetNext(krltNoLock, nullptr), 0u);
        ASSERT_EQ(foreign->GetBookmark(other.data(), size), 0u);
        EXPECT_EQ(cursor->SetToBookmark(other.data(), size), DBIERR_RECDELETED) << step;
    }
    EXPECT_EQ(Current(cursor), 1);
}

TEST_F(CursorFixture, RecordNumbersWithAndWithoutIndex) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {5, 1, 4, 2, 3});
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    ASSERT_EQ(cursor->RecNoSet(4, false), 0u);
    EXPECT_EQ(Current(cursor), 4);
    uint32_t number = 0;
    ASSERT_EQ(cursor->RecNoGet(number, false), 0u);
    EXPECT_EQ(number, 4u);
    ASSERT_EQ(cursor->RecNoGet(number, true), 0u);
    EXPECT_EQ(number, 2u);
    ASSERT_EQ(Range(cursor, 2, true, 5, true), 0u);
    ASSERT_EQ(cursor->RecNoSet(1, false), 0u);
    EXPECT_EQ(Current(cursor), 2);

    ASSERT_EQ(cursor->SwitchToIndex({}, -1, false), 0u);
    ASSERT_EQ(cursor->RecNoSet(2, false), 0u);
    EXPECT_EQ(Current(cursor), 1);
    ASSERT_EQ(cursor->RecNoGet(number, false), 0u);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(cursor->RecNoSet(99, false), DBIERR_EOF);
    EXPECT_EQ(cursor->sbcGetPosition(), ippEof);
}

uint64_t gTicks = 1'000'000;
uint64_t FakeTicks() noexcept { return gTicks; }

// Passes odd K values; every call takes 100 ms of the fake clock.
bool OddKeysSlowly(void* aCookie, const uint8_t* aRecord) {
    gTicks += 100;
    auto* cursor = static_cast<TkrServerTableCursor*>(aCookie);
    return cursor->Table()->FieldsDescriptor()->GetFieldByIndexAsVariant(aRecord, 0).AsInt64() % 2 != 0;
}

bool Nothing(void*, const uint8_t*) {
    gTicks += 100;
    return false;
}

TEST_F(CursorFixture, FiltersAndTheirTimeBudget) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    // Without a filter: 10050, except removing id 0.
    EXPECT_EQ(cursor->FilterActivate(7), DBIERR_NOSUCHFILTER);
    EXPECT_EQ(cursor->FilterDeactivate(7), DBIERR_NOSUCHFILTER);
    EXPECT_EQ(cursor->FilterRemove(7), DBIERR_NOSUCHFILTER);
    EXPECT_EQ(cursor->FilterRemove(0), 0u);
    EXPECT_EQ(cursor->KeyFilterActivate(7), DBIERR_NOSUCHFILTER);
    EXPECT_EQ(cursor->KeyFilterDeactivate(7), DBIERR_NOSUCHFILTER);
    EXPECT_EQ(cursor->KeyFilterRemove(0), 0u);

    const TkrTickSource old = krSetDeadlineTickSource(&FakeTicks);
    TkrFilterID odd = 0, none = 0;
    ASSERT_EQ(cursor->FilterAddCallback(cursor, &OddKeysSlowly, odd), 0u);
    ASSERT_EQ(cursor->FilterSetTimeout(0), 0u);
    EXPECT_EQ(ReadAll(cursor).size(), 16u);  // an inactive filter counts as none
    ASSERT_EQ(cursor->FilterActivate(odd), 0u);
    EXPECT_EQ(ReadAll(cursor), (std::vector<int64_t>{1, 3, 5, 7, 9, 11, 13, 15}));

    // A second filter joins the first; a budget of 500 ms ends a scan that finds nothing with 15444.
    ASSERT_EQ(cursor->FilterAddCallback(nullptr, &Nothing, none), 0u);
    ASSERT_EQ(cursor->FilterActivate(none), 0u);
    ASSERT_EQ(cursor->FilterSetTimeout(500), 0u);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    EXPECT_EQ(cursor->RecordGetNext(krltNoLock, nullptr), DBIERR_KR_FILTERTIMEOUT);
    TkrMemoryStream stream;
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    EXPECT_EQ(cursor->RecordGetBatch(INT32_MAX, 0, stream, 0, true), DBIERR_KR_FILTERTIMEOUT);

    // Removing the blocking filter leaves the odd filter in force.
    ASSERT_EQ(cursor->FilterRemove(none), 0u);
    EXPECT_EQ(cursor->FilterRemove(none), DBIERR_NOSUCHFILTER);
    EXPECT_EQ(ReadAll(cursor).size(), 8u);
    ASSERT_EQ(cursor->FilterRemove(0), 0u);
    EXPECT_EQ(ReadAll(cursor).size(), 16u);
    krSetDeadlineTickSource(old);
}

// A client's filter expression becomes a record filter of the cursor; a malformed one (an unknown node
// class) is refused with 15498 and adds nothing.
TEST_F(CursorFixture, FilterExpressionsFromClientsAreCheckedAndApplied) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {1, 2, 3, 4, 5});
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    testing::CanBuilder b;
    const uint16_t root = b.Reserve(16);
    b.Compare(root, canGT, b.Field(1), b.Int32(2));
    const TkrCANExpr expression = b.Build();
    TkrFilterID id = 0;
    ASSERT_EQ(cursor->FilterAddExpression(expression.data(), id), 0u);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(cursor->FilterActivate(id), 0u);
    EXPECT_EQ(ReadAll(cursor), (std::vector<int64_t>{3, 4, 5}));
    ASSERT_EQ(cursor->FilterRemove(id), 0u);

    TkrCANExpr bad = expression;
    bad[10] = 0x7F;  // the class of the root node
    TkrFilterID badId = 1;
    EXPECT_EQ(cursor->FilterAddExpression(bad.data(), badId), 15498u);
    EXPECT_EQ(badId, 0u);
    EXPECT_EQ(cursor->KeyFilterAddExpression(bad.data(), badId), 15498u);
    EXPECT_EQ(cursor->FilterRemove(7), DBIERR_NOSUCHFILTER);  // still no filter at all
    EXPECT_EQ(ReadAll(cursor).size(), 5u);
}

TEST_F(CursorFixture, SetToFilterFindsTheNextMatchWithoutKeepingTheFilter) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {2, 4, 5, 6, 7});
    for (int32_t index : {kByK, -1}) {
        ASSERT_EQ(cursor->SwitchToIndex({}, index, false), 0u);
        ASSERT_EQ(cursor->FilterSetTimeout(0), 0u);
        TkrCallbackFilterDescriptor odd(cursor, &OddKeysSlowly);
        ASSERT_EQ(cursor->SetToFilter(&odd, nullptr, true), 0u) << index;
        EXPECT_EQ(Current(cursor), 5) << index;
        TkrCallbackFilterDescriptor none(nullptr, &Nothing);
        EXPECT_EQ(cursor->SetToFilter(&none, nullptr, true), DBIERR_NOCURRREC) << index;
    }
    EXPECT_EQ(ReadAll(cursor).size(), 5u);
}

TEST_F(CursorFixture, BatchStreamCarriesTheRangeWithBookmarks) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {4, 1, 3, 2, 5});
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    ASSERT_EQ(Range(cursor, 2, true, 4, true), 0u);
    uint32_t bookmarkSize = 0;
    ASSERT_EQ(cursor->sbcGetBookmarkSize(bookmarkSize), 0u);
    TkrMemoryStream stream;
    ASSERT_EQ(cursor->RecordGetBatch(INT32_MAX, 1u << gboBookmarks, stream, 2, true), 0u);
    auto u32 = [&](int64_t aAt) {
        uint32_t value = 0;
        std::memcpy(&value, static_cast<const uint8_t*>(stream.Memory()) + aAt, 4);
        return value;
    };
    EXPECT_EQ(u32(0), 0u);  // stopped by the maximum, not by the end
    ASSERT_EQ(u32(4), 2u);
    const auto length = static_cast<uint32_t>(cursor->RecordLength());
    std::vector<std::vector<uint8_t>> bookmarks;
    for (uint32_t i = 0; i < 2; ++i) {
        const int64_t at = 8 + i * (4 + length + bookmarkSize);
        EXPECT_EQ(u32(at), length + bookmarkSize);
        const uint8_t* record = static_cast<const uint8_t*>(stream.Memory()) + at + 4;
        EXPECT_EQ(Field(cursor, record, 0), 2 + int64_t(i));
        bookmarks.emplace_back(record + length, record + length + bookmarkSize);
    }
    // The next batch goes on where the first stopped and ends at the range's end.
    ASSERT_EQ(cursor->RecordGetBatch(INT32_MAX, 0, stream, 0, true), 0u);
    EXPECT_EQ(u32(0), DBIERR_EOF);
    ASSERT_EQ(u32(4), 1u);
    EXPECT_EQ(Field(cursor, static_cast<const uint8_t*>(stream.Memory()) + 12, 0), 4);
    // Bookmarks of the stream lead back to their records.
    ASSERT_EQ(cursor->SetToBookmark(bookmarks[1].data(), bookmarkSize), 0u);
    EXPECT_EQ(Current(cursor), 3);
    // Backwards from the end.
    ASSERT_EQ(cursor->SetToEnd(), 0u);
    ASSERT_EQ(cursor->RecordGetBatch(INT32_MAX, 0, stream, 0, false), 0u);
    EXPECT_EQ(u32(0), DBIERR_BOF);
    EXPECT_EQ(u32(4), 3u);
}

// Batches read a record's block once for the records of it that follow: every live record comes in
// order, by the table's order and by an index, either way, and a change committed between two batches
// shows in the later one.
TEST_F(CursorFixture, BatchesReadEveryLiveRecordAndChangesBetweenThem) {
    TkrServerTableCursor* cursor = Open();
    constexpr int64_t kCount = 400;
    std::vector<int64_t> refNrs(kCount);
    for (int64_t k = 0; k < kCount; ++k) refNrs[static_cast<size_t>(k)] = Insert(cursor, k, k * 10);
    for (int64_t k = 0; k < kCount; k += 3) Delete(cursor, refNrs[static_cast<size_t>(k)]);
    std::vector<int64_t> values(kCount);
    for (int64_t k = 0; k < kCount; ++k) values[static_cast<size_t>(k)] = k * 10;
    const auto length = static_cast<uint32_t>(cursor->RecordLength());
    for (const int32_t index : {0, kByK, kByV}) {
        for (const bool forward : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "index " << index << (forward ? " forward" : " backward"));
            ASSERT_EQ(cursor->SwitchToIndex({}, index, false), 0u);
            ASSERT_EQ(forward ? cursor->SetToBegin() : cursor->SetToEnd(), 0u);
            // After the tenth batch the next live record changes (its order stays): most likely one of the
            // block the batch ended in.
            std::vector<std::pair<int64_t, int64_t>> seen;
            TkrMemoryStream stream;
            for (int batch = 0;; ++batch) {
                ASSERT_EQ(cursor->RecordGetBatch(INT32_MAX, 0, stream, 7, forward), 0u);
                const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
                uint32_t code = 0, count = 0;
                std::memcpy(&code, bytes, 4);
                std::memcpy(&count, bytes + 4, 4);
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t* record = bytes + 8 + i * (4 + length) + 4;
                    seen.emplace_back(Field(cursor, record, 0), Field(cursor, record, 1));
                }
                if (code != 0) {
                    EXPECT_EQ(code, forward ? DBIERR_EOF : DBIERR_BOF);
                    break;
                }
                ASSERT_LT(batch, 100);
                if (batch == 10) {
                    int64_t ahead = seen.back().first + (forward ? 1 : -1);
                    if (ahead % 3 == 0) ahead += forward ? 1 : -1;
                    int64_t& value = values[static_cast<size_t>(ahead)];
                    ++value;
                    const std::vector<uint8_t> changed = Record(cursor, ahead, value);
                    Change(cursor, [&](TkrBaseTransaction* aTrans) {
                        std::vector<uint8_t> old(changed.size());
                        cursor->Table()->RecordEngine()->UpdateRecord(
                            aTrans, refNrs[static_cast<size_t>(ahead)], changed.data(), old.data());
                        const int64_t refNr = refNrs[static_cast<size_t>(ahead)];
                        return cursor->Table()->IndicesEngine()->UpdateKeys(aTrans, refNr, old.data(), refNr,
                                                                            changed.data(), nullptr);
                    });
                }
            }
            std::vector<std::pair<int64_t, int64_t>> expected;
            for (int64_t i = 0; i < kCount; ++i) {
                const int64_t k = forward ? i : kCount - 1 - i;
                if (k % 3 != 0) expected.emplace_back(k, values[static_cast<size_t>(k)]);
            }
            EXPECT_EQ(seen, expected);
        }
    }
}

TEST_F(CursorFixture, AVersionOneDictionaryOpensReadOnlyWith12040) {
    // A table whose stored dictionary is of version 1 (the record layout before aligned lengths).
    // Its fields fill whole 4-byte units, so that both layouts place the record alike.
    TkrDataDictionary source;
    source.FieldsDescriptor().AddField(u"ID", u"", krtAutoInc, 0, 0, false);
    source.FieldsDescriptor().AddField(u"Name", u"", krtShortString, 23, 0, false);
    source.AddAutoIncDescriptor();
    source.AddBlobDescriptor();
    source.CustomDescsDescriptor().AddCustom(u"Notes");
    testing::Bytes bytes = testing::DictionaryBytes(source, 19999);
    bytes[11] = 0x01;
    const size_t custom = testing::FindBytes(bytes, testing::Ident("CustomDescriptor"));
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(custom) - 2,
                bytes.begin() + static_cast<std::ptrdiff_t>(custom));
    // The table is built from what that stream reads as (the reader numbers the descriptors), then gets the
    // stream itself as its stored dictionary.
    TkrDataDictionary stored;
    testing::ReadDictionary(stored, bytes);
    ASSERT_EQ(stored.Version(), 1);
    ASSERT_EQ(Main.Db->TableBuild(false, u"Old", {}, &stored, tsPersistent, false), 0u);
    {
        TkrServerTableCursor* writer = Open(u"Old", Main);
        Change(writer, [&](TkrBaseTransaction* aTrans) {
            os::BytesStream stream;
            stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
            stream.SetPosition(0);
            return writer->Root()->StreamEngine()->WriteNamedStream(aTrans, u"DICT", stream);
        });
        writer->Free();
    }
    ASSERT_EQ(Main.Session->CloseInactiveTables(), 0u);
    TkrServerTableCursor* cursor = Open(u"Old", Main);
    if (cursor == nullptr) ADD_FAILURE() << os::Utf16ToUtf8(LastMessage());
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->ac_GetDictionary()->Version(), 1);
    EXPECT_TRUE(cursor->IsReadOnly());
    int64_t blobNr = 0;
    os::BytesStream stream;
    EXPECT_EQ(cursor->AutoIncSet(5), DBIERR_TABLELEVEL);
    EXPECT_EQ(cursor->BlobCreate(1, blobNr), DBIERR_TABLELEVEL);
    EXPECT_EQ(cursor->TableStreamWrite(u"S", stream), DBIERR_TABLELEVEL);
    EXPECT_NE(LastMessage().find(u"Table format outdated"), std::u16string::npos);

    // A cursor opened read-only answers 10763.
    TkrServerTableCursor* reader = Open(u"T", Main, smShared, omReadOnly);
    EXPECT_EQ(reader->AutoIncSet(5), DBIERR_TABLEREADONLY);
}

TEST_F(CursorFixture, RecordLocksWaitForOtherSessionsAndRefuseTheOwnAtOnce) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {1, 2});
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    ASSERT_EQ(cursor->RecordGetNext(krltWriteLock, nullptr), 0u);
    TkrLockPresent present = lpNotAtAll;
    ASSERT_EQ(cursor->RecordIsLocked(krltWriteLock, present), 0u);
    EXPECT_EQ(present, lpYesByUs);

    // Another cursor of the same session: 10254 at once, the path on the crack before the record.
    TkrServerTableCursor* same = Open();
    ASSERT_EQ(same->SwitchToIndex({}, kByK, false), 0u);
    auto start = Clock::now();
    EXPECT_EQ(same->RecordGetNext(krltWriteLock, nullptr), DBIERR_RECGROUPCONFLICT);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(same->sbcGetPosition(), ippOnCrackBefore);
    EXPECT_NE(LastMessage().find(u"TableName: T"), std::u16string::npos);

    // A cursor of another session waits for its deadline, then 10241.
    const Opened other = OpenSession(300);
    TkrServerTableCursor* foreign = Open(u"T", other);
    ASSERT_EQ(foreign->SwitchToIndex({}, kByK, false), 0u);
    ASSERT_EQ(foreign->RecordGetNext(krltNoLock, nullptr), 0u);
    ASSERT_EQ(foreign->RecordIsLocked(krltWriteLock, present), 0u);
    EXPECT_EQ(present, lpYesByAnother);
    start = Clock::now();
    EXPECT_EQ(foreign->RecordGet(krltWriteLock, nullptr), DBIERR_LOCKED);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_EQ(cursor->RecordLockRelease(false), 0u);
    EXPECT_EQ(foreign->RecordGet(krltWriteLock, nullptr), 0u);
    ASSERT_EQ(foreign->RecordLockRelease(true), 0u);

    // A cursor that goes takes its locks with it.
    ASSERT_EQ(same->SetToBegin(), 0u);
    ASSERT_EQ(same->RecordGetNext(krltWriteLock, nullptr), 0u);
    same->Free();
    ASSERT_EQ(foreign->SetToBegin(), 0u);
    EXPECT_EQ(foreign->RecordGetNext(krltWriteLock, nullptr), 0u);
}

// Each cursor belongs, once, to the link of every transaction it changes the table in: through the nested
// levels of its changes, and also when the next transaction's link, taken by another cursor, is the object
// the last one gave back.
TEST_F(CursorFixture, EachCursorJoinsTheLinkOfEachTransactionOnce) {
    TkrServerTableCursor* const cursors[] = {Open(), Open()};
    int64_t key = 1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Main.Db->TransactionStart(false, false), 0u);
        for (int i = 0; i < 2; ++i)
            for (TkrServerTableCursor* cursor : cursors) {
                ASSERT_EQ(cursor->RecordInsert(krltNoLock, Record(cursor, key, key).data()), 0u);
                ++key;
            }
        TkrServerTransactionLevelTableLink* link = cursors[0]->TransLink();
        ASSERT_NE(link, nullptr);
        EXPECT_TRUE(link->ttlExclusive);
        for (TkrServerTableCursor* cursor : cursors) {
            EXPECT_EQ(cursor->TransLink(), link);
            EXPECT_EQ(std::count(link->Cursors().begin(), link->Cursors().end(), cursor), 1);
        }
        ASSERT_EQ(Main.Db->TransactionCommit(), 0u);
    }
    ASSERT_EQ(cursors[0]->SetToBegin(), 0u);
    EXPECT_EQ(Read(cursors[0]).size(), 12u);
}

TEST_F(CursorFixture, ContentLockLinksUpgradeAndDetectTheSecondUpgrader) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {1, 2});
    // Outside a transaction an exclusive content lock is refused.
    EXPECT_EQ(cursor->sbcBeginContentLock(true, false), DBIERR_NOACTIVETRAN);

    // A transaction holding the only (shared) link of the table upgrades it at once.
    ASSERT_EQ(Main.Db->TransactionStart(false, false), 0u);
    ASSERT_EQ(cursor->RecordGetNext(krltNoLock, nullptr), 0u);
    ASSERT_NE(cursor->TransLink(), nullptr);
    EXPECT_FALSE(cursor->TransLink()->ttlExclusive);
    ASSERT_EQ(cursor->sbcBeginContentLock(true, false), 0u);
    EXPECT_TRUE(cursor->TransLink()->ttlExclusive);
    ASSERT_EQ(Main.Db->TransactionCommit(), 0u);

    // Two transactions read (shared links); the first to upgrade waits, the second is a deadlock.
    const Opened other = OpenSession(5000);
    TkrServerTableCursor* foreign = Open(u"T", other);
    ASSERT_EQ(Main.Db->TransactionStart(false, false), 0u);
    ASSERT_EQ(other.Db->TransactionStart(false, false), 0u);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetNext(krltNoLock, nullptr), 0u);
    ASSERT_EQ(foreign->RecordGetNext(krltNoLock, nullptr), 0u);
    std::atomic<uint32_t> first{1};
    std::thread upgrader([&] {
        krSetThreadDeadline(5000, true);
        first = cursor->sbcBeginContentLock(true, false);
    });
    TkrServerRootTable* root = cursor->Root();
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(root->srtTransLinksPadlock);
            if (root->srtTransLinksPendingUpgrade != nullptr) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    krSetThreadDeadline(5000, true);
    EXPECT_EQ(foreign->sbcBeginContentLock(true, false), DBIERR_DEADLOCK);
    upgrader.join();
    EXPECT_EQ(first.load(), 0u);
    EXPECT_TRUE(cursor->TransLink()->ttlExclusive);
    // The deadlocked transaction answers 10255 until its client rolls it back.
    EXPECT_EQ(foreign->RecordGetNext(krltNoLock, nullptr), DBIERR_DEADLOCK);
    EXPECT_EQ(other.Db->TransactionRollback(), 0u);
    ASSERT_EQ(Main.Db->TransactionCommit(), 0u);
    EXPECT_EQ(ReadAll(foreign).size(), 2u);
}

TEST_F(CursorFixture, WriteGuardAndTableLocksBetweenSessions) {
    TkrServerTableCursor* cursor = Open();
    EXPECT_EQ(cursor->TableLockAcquire(krltNoLock), DBIERR_FILELOCKED);
    auto noChange = [] { return 0u; };

    const Opened other = OpenSession(300);
    TkrServerTableCursor* foreign = Open(u"T", other);
    ASSERT_EQ(foreign->TableLockAcquire(krltReadLock), 0u);
    TkrLockPresent present = lpNotAtAll;
    ASSERT_EQ(foreign->TableIsLocked(krltReadLock, present), 0u);
    EXPECT_EQ(present, lpYesByUs);
    krSetThreadDeadline(300, true);
    auto start = Clock::now();
    EXPECT_EQ(cursor->stcWriteGuarded(noChange), DBIERR_FILELOCKED);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_EQ(foreign->TableLockRelease(krltReadLock, false), 0u);
    krSetThreadDeadline(300, true);
    EXPECT_EQ(cursor->stcWriteGuarded(noChange), 0u);
    // Its nested transaction is gone again.
    EXPECT_EQ(cursor->TransContext()->Transaction(), nullptr);

    // A table lock of the own session: 10254 at once.
    TkrServerTableCursor* same = Open();
    ASSERT_EQ(same->TableLockAcquire(krltWriteLock), 0u);
    krSetThreadDeadline(300, true);
    start = Clock::now();
    EXPECT_EQ(cursor->stcWriteGuarded(noChange), DBIERR_RECGROUPCONFLICT);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_EQ(same->TableLockRelease(krltNoLock, true), 0u);
    // A failing change rolls its level back and leaves the caller's transaction usable.
    ASSERT_EQ(Main.Db->TransactionStart(false, false), 0u);
    EXPECT_EQ(cursor->stcWriteGuarded([] { return DBIERR_KEYVIOL; }), DBIERR_KEYVIOL);
    int32_t level = -1;
    ASSERT_EQ(Main.Db->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(Main.Db->TransactionCommit(), 0u);
}

TEST_F(CursorFixture, SnapshotTransactionsChangeOnlyDiskTemporaryTables) {
    TkrServerTableCursor* cursor = Open();
    ASSERT_EQ(Main.Db->TransactionStart(false, true), 0u);
    EXPECT_EQ(cursor->sbcCheckTransactionState(), DBIERR_TABLEREADONLY);
    EXPECT_EQ(cursor->stcWriteGuarded([] { return 0u; }), DBIERR_TABLEREADONLY);
    ASSERT_EQ(Main.Db->TransactionRollback(), 0u);
    EXPECT_EQ(cursor->sbcCheckTransactionState(), 0u);
}

TEST_F(CursorFixture, HostileRequestArgumentsChangeNothing) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {1, 2, 3});
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    ASSERT_EQ(SetToKey(cursor, skaEqualFirst, 2), 0u);
    ASSERT_EQ(cursor->RecordGetNext(krltNoLock, nullptr), 0u);
    std::vector<uint8_t> key = Record(cursor, 3, 0), buffer(key.size());
    struct Case {
        int32_t FieldCount, PartialLen;
        const uint8_t* Data;
    };
    for (const Case& c : {Case{99, 0, key.data()}, Case{-1, 0, key.data()}, Case{1, -1, key.data()},
                          Case{1, 1 << 20, key.data()}, Case{1, 0, nullptr}}) {
        EXPECT_EQ(
            cursor->SetToKey(skaEqualFirst, c.FieldCount, c.PartialLen, false, const_cast<uint8_t*>(c.Data)),
            DBIERR_INVALIDPARAM);
        EXPECT_EQ(cursor->RecordGetForKey(c.FieldCount, c.PartialLen, true, const_cast<uint8_t*>(c.Data),
                                          buffer.data(), true, true),
                  DBIERR_INVALIDPARAM);
        // (Without data a bound is open: that is no error.)
        if (c.Data != nullptr) {
            EXPECT_EQ(cursor->RangeSet(c.FieldCount, c.PartialLen, false, const_cast<uint8_t*>(c.Data), true,
                                       0, 0, false, nullptr, true),
                      DBIERR_INVALIDPARAM);
        }
        TkrValueRelationship relation = 0;
        EXPECT_EQ(cursor->CompareKeys(c.FieldCount, c.PartialLen, false, const_cast<uint8_t*>(c.Data), false,
                                      key.data(), relation),
                  DBIERR_INVALIDPARAM);
    }
    uint32_t size = 0;
    ASSERT_EQ(cursor->sbcGetBookmarkSize(size), 0u);
    std::vector<uint8_t> garbage(size + 16, 0xA5);
    EXPECT_NE(cursor->SetToBookmark(garbage.data(), size), 0u);
    EXPECT_EQ(cursor->SetToBookmark(garbage.data(), 3), DBIERR_INVALIDPARAM);
    EXPECT_EQ(cursor->SetToBookmark(garbage.data(), 0xFFFFFFF0u), DBIERR_INVALIDPARAM);
    // Seeded mutations of a good bookmark: each ends in a record of the table or a clear refusal.
    std::vector<uint8_t> good(size);
    ASSERT_EQ(cursor->GetBookmark(good.data(), size), 0u);
    uint32_t seed = 12345;
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bookmark = good;
        for (int flips = 0; flips < 1 + round % 4; ++flips) {
            seed = seed * 1103515245u + 12345u;
            bookmark[(seed >> 8) % size] ^= static_cast<uint8_t>(1u << ((seed >> 4) % 8));
        }
        const uint32_t code = cursor->SetToBookmark(bookmark.data(), size);
        if (code == 0) {
            // Whatever it names is a live record inside the table.
            std::vector<uint8_t> record(buffer.size());
            const uint32_t read = cursor->RecordGet(krltNoLock, record.data());
            if (read == 0) {
                const int64_t k = Field(cursor, record.data(), 0);
                EXPECT_TRUE(k >= 1 && k <= 3) << k;
            }
        }
        ASSERT_EQ(cursor->SetToBookmark(good.data(), size), 0u);
    }
    // The cursor stands where it stood, without a range; the table holds what it held.
    EXPECT_EQ(Current(cursor), 2);
    EXPECT_FALSE(cursor->RangeStart().riValid);
    EXPECT_EQ(ReadAll(cursor), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(CursorFixture, SetToCursorFollowsAnotherCursorOfTheSameTableAndSession) {
    TkrServerTableCursor* cursor = Open();
    Fill(cursor, {1, 2, 3});
    EXPECT_EQ(cursor->SetToCursor(cursor), 0u);
    TkrServerTableCursor* byValue = Open();
    ASSERT_EQ(byValue->SwitchToIndex({}, kByV, false), 0u);
    ASSERT_EQ(cursor->SwitchToIndex({}, kByK, false), 0u);
    ASSERT_EQ(SetToKey(cursor, skaEqualFirst, 2), 0u);
    ASSERT_EQ(cursor->RecordGetNext(krltNoLock, nullptr), 0u);
    ASSERT_EQ(byValue->SetToCursor(cursor), 0u);
    EXPECT_EQ(Current(byValue), 2);
    EXPECT_EQ(Read(byValue), (std::vector<int64_t>{3}));

    BuildTable(u"U");
    EXPECT_EQ(cursor->SetToCursor(Open(u"U", Main)), DBIERR_DIFFERENTTABLES);
    const Opened other = OpenSession(5000);
    EXPECT_EQ(cursor->SetToCursor(Open(u"T", other)), DBIERR_NOTSAMESESSION);
}

TEST_F(CursorFixture, ResultSetTableGoesWithItsLastCursor) {
    TkrDataDictionary dictionary;
    dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
    dictionary.FieldsDescriptor().AddField(u"V", u"", krtInt64, 0, 0, false);
    TkrIndexDescriptor& byK = dictionary.IndicesDescriptor()->AddIndex(u"ByK", 0, idNone, u"");
    static_cast<TkrCompKeyDescriptor&>(byK.KeyDescriptor()).Add(u"K");
    auto* cursor = dynamic_cast<TkrServerTableCursor*>(Main.Db->sadCreateResultSet(&dictionary, 5000));
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(cursor->IsUnnamed());
    EXPECT_EQ(cursor->ShareMode(), smExclusive);
    const std::u16string name = cursor->Root()->Name();
    TkrServerFolder* folder = Main.Db->Folder();
    Fill(cursor, {3, 1, 2});
    ASSERT_EQ(cursor->SwitchToIndex(u"ByK", -1, false), 0u);
    EXPECT_EQ(ReadAll(cursor), (std::vector<int64_t>{1, 2, 3}));
    {
        std::lock_guard tables(folder->TablesPadlock());
        EXPECT_NE(folder->sfFindTable(name), nullptr);
    }
    cursor->Free();
    std::lock_guard tables(folder->TablesPadlock());
    EXPECT_EQ(folder->sfFindTable(name), nullptr);
}

// A result table described in place in its own dictionary stores the very dictionary that a description
// made apart and copied in gives: the same stream bytes (descriptor IDs and counter included).
TEST_F(CursorFixture, AResultSetDescribedInPlaceStoresWhatACopiedDescriptionStores) {
    using Describe = std::function<void(TkrDataDictionary&)>;
    const auto expectSameDictionary = [](TkrServerTableCursor& aOne, TkrServerTableCursor& aOther) {
        const TkrDataDictionary& one = aOne.Root()->Dictionary();
        const TkrDataDictionary& other = aOther.Root()->Dictionary();
        EXPECT_EQ(testing::DictionaryBytes(one, krEngineVersion),
                  testing::DictionaryBytes(other, krEngineVersion));
        EXPECT_EQ(one.CurrentID(), other.CurrentID());
        EXPECT_TRUE(one.IsEqual(other));
    };
    const std::vector<std::pair<const char*, Describe>> cases = {
        {"two integers with an index",
         [](TkrDataDictionary& d) {
             d.FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
             d.FieldsDescriptor().AddField(u"V", u"", krtInt64, 0, 0, false);
             TkrIndexDescriptor& byK = d.IndicesDescriptor()->AddIndex(u"ByK", 0, idNone, u"");
             static_cast<TkrCompKeyDescriptor&>(byK.KeyDescriptor()).Add(u"K");
         }},
        {"many types, a locale, a BLOB, no index",
         [](TkrDataDictionary& d) {
             TkrFieldsDescriptor& fields = d.FieldsDescriptor();
             fields.AddField(u"I", u"", krtInt32, 0, 0, true);
             TkrFieldDescriptor& text = fields.AddField(u"S", u"", krtNullString, 20, 1, false);
             text.AddLocaleDescriptor().SetLocale(1031);
             fields.AddField(u"W", u"", krtWideString, 12, 0, false).SetNoClientAccess(true);
             fields.AddField(u"N", u"", krtBCD, 16, 2, false);
             fields.AddField(u"D", u"", krtDateTime, 0, 0, false);
             fields.AddField(u"M", u"", krtBlobMemo, 0, 0, false);
             d.RemoveIndicesDescriptor();
         }},
        {"a descending key over two fields",
         [](TkrDataDictionary& d) {
             d.FieldsDescriptor().AddField(u"A", u"", krtDouble, 0, 0, false);
             d.FieldsDescriptor().AddField(u"B", u"", krtInt16, 0, 0, false);
             TkrIndexDescriptor& index = d.EnsureIndicesDescriptor().AddIndex(u"AB", 0, idAll, u"");
             auto& key = static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor());
             key.Add(1).SetAscend(false);
             key.Add(0);
         }},
    };
    for (const auto& [what, describe] : cases) {
        SCOPED_TRACE(what);
        TkrDataDictionary source;
        describe(source);
        auto* copied = dynamic_cast<TkrServerTableCursor*>(Main.Db->sadCreateResultSet(&source, 5000));
        auto* described =
            dynamic_cast<TkrServerTableCursor*>(Main.Db->sadCreateResultSet(describe, 5000, true));
        ASSERT_NE(copied, nullptr);
        ASSERT_NE(described, nullptr);
        EXPECT_TRUE(described->IsUnnamed());
        expectSameDictionary(*described, *copied);
        copied->Free();
        described->Free();
    }

    // A table whose dictionary starts without the index matches one whose index was removed, down to
    // the IDs; the index it started without is not there to be removed.
    {
        TkrDataDictionary source;
        cases[1].second(source);
        const Describe& noIndex = cases[1].second;
        auto* copied = dynamic_cast<TkrServerTableCursor*>(Main.Db->sadCreateResultSet(&source, 5000));
        auto* bare = dynamic_cast<TkrServerTableCursor*>(Main.Db->sadCreateResultSet(
            [&](TkrDataDictionary& d) {
                EXPECT_EQ(d.IndicesDescriptor(), nullptr);
                noIndex(d);
            },
            5000, false));
        ASSERT_NE(copied, nullptr);
        ASSERT_NE(bare, nullptr);
        expectSameDictionary(*bare, *copied);
        copied->Free();
        bare->Free();
    }

    // The table of the first case works as the copied one does.
    auto* cursor =
        dynamic_cast<TkrServerTableCursor*>(Main.Db->sadCreateResultSet(cases[0].second, 5000, true));
    ASSERT_NE(cursor, nullptr);
    Fill(cursor, {3, 1, 2});
    ASSERT_EQ(cursor->SwitchToIndex(u"ByK", -1, false), 0u);
    EXPECT_EQ(ReadAll(cursor), (std::vector<int64_t>{1, 2, 3}));
    cursor->Free();
}

// A description that fails reaches the caller as it was raised, and a dictionary the build refuses is
// refused with the code a copied one gets; neither leaves a table behind.
TEST_F(CursorFixture, AResultSetDescriptionThatFailsLeavesNoTable) {
    TkrServerFolder* folder = Main.Db->Folder();
    const auto tableCount = [&] {
        std::lock_guard tables(folder->TablesPadlock());
        return folder->sfTables.Count();
    };
    const int before = tableCount();

    // The dictionary's own refusal of a second field "K".
    const auto twice = [](TkrDataDictionary& d) {
        d.FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
        d.FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
    };
    uint32_t expectedCode = 0;
    std::u16string expectedMessage;
    std::string expectedClass;
    try {
        TkrDataDictionary alone;
        twice(alone);
        FAIL() << "a second field of one name was accepted";
    } catch (const EkrBaseException& e) {
        expectedCode = e.GetErrorCode();
        expectedMessage = e.GetProcessedErrorString();
        expectedClass = e.ClassName();
    }
    try {
        Main.Db->sadCreateResultSet(twice, 5000, true);
        ADD_FAILURE() << "no error";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), expectedCode);
        EXPECT_EQ(e.GetProcessedErrorString(), expectedMessage);
        EXPECT_EQ(std::string(e.ClassName()), expectedClass);
    }
    // Not an engine error at all: it stays what it is.
    EXPECT_THROW(Main.Db->sadCreateResultSet([](TkrDataDictionary&) { throw std::out_of_range("column"); },
                                             5000, true),
                 std::out_of_range);
    EXPECT_EQ(tableCount(), before);

    // No stream descriptor: the build's check refuses it, as it refuses the copy of such a dictionary.
    const auto noStream = [](TkrDataDictionary& d) {
        d.FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
        d.RemoveStreamDescriptor();
    };
    const auto codeOf = [&](const std::function<void()>& aCreate) {
        try {
            aCreate();
        } catch (const EkrBaseException& e) {
            return e.GetErrorCode();
        }
        return 0u;
    };
    TkrDataDictionary source;
    noStream(source);
    const uint32_t copiedCode = codeOf([&] { Main.Db->sadCreateResultSet(&source, 5000); });
    EXPECT_NE(copiedCode, 0u);
    EXPECT_EQ(codeOf([&] { Main.Db->sadCreateResultSet(noStream, 5000, true); }), copiedCode);
    EXPECT_EQ(tableCount(), before);
}

TEST_F(CursorFixture, OpenShareRulesAndTableOptions) {
    TkrServerTableCursor* exclusive = Open(u"T", Main, smExclusive);
    ASSERT_NE(exclusive, nullptr);
    TkrAbstractCursor* refused = nullptr;
    EXPECT_EQ(Main.Db->CursorOpen(refused, u"T", {}, omReadOnly, smShared, 5000, false),
              DBIERR_NEEDEXCLACCESS);
    EXPECT_EQ(refused, nullptr);
    exclusive->Free();

    TkrServerTableCursor* cursor = Open();
    ASSERT_EQ(cursor->Table()->esoOptionSet(u"Colour", u"Blue"), 0u);
    std::u16string value;
    ASSERT_EQ(cursor->OptionGetEffective(u"Colour", value), 0u);
    EXPECT_EQ(value, u"Blue");
    ASSERT_EQ(cursor->OptionSet(u"INSERT_OPTIONS_VALIDATE", u"false"), 0u);
    EXPECT_EQ(cursor->InsertOptions(), (1u << ioSetDefault) | (1u << ioSetAutoInc));
}

TEST_F(CursorFixture, ReferentialIntegrityRunsThroughTheTablesCursors) {
    // Orders(OrderID, CustomerID) require their customer in Customers(ID).
    auto table = [&](std::u16string_view aName, std::initializer_list<const char16_t*> aFields, int32_t aKey,
                     bool aRequireCustomer) {
        TkrDataDictionary dictionary;
        for (const char16_t* field : aFields)
            dictionary.FieldsDescriptor().AddField(field, u"", krtInt32, 0, 0, false);
        static_cast<TkrCompKeyDescriptor&>(
            dictionary.EnsureIndicesDescriptor().AddIndex(u"ByKey", 0, idAll, u"").KeyDescriptor())
            .Add(aKey);
        if (aRequireCustomer) {
            TkrReferenceDescriptor& reference = EnsureRefIntegrityDescriptor(dictionary).AddReference();
            static_cast<TkrTableTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName(u"Customers");
            reference.SetTargetIndex(u"ByKey");
            static_cast<TkrFieldSourceDescriptor&>(reference.AddSource()).SetFieldNumber(1);
            reference.AddAction(&TkrTargetRequiredActionDescriptor::ClassInfo);
        }
        ASSERT_EQ(Main.Db->TableBuild(false, aName, {}, &dictionary, tsPersistent, false), 0u);
    };
    table(u"Customers", {u"ID"}, 0, false);
    table(u"Orders", {u"OrderID", u"CustomerID"}, 1, true);
    TkrServerTableCursor* customers = Open(u"Customers", Main);
    auto record = [](TkrServerTableCursor* aCursor, std::initializer_list<int32_t> aValues) {
        const TkrFieldsDescriptor* fields = aCursor->Table()->FieldsDescriptor();
        std::vector<uint8_t> result(static_cast<size_t>(fields->RecordLength()) + 8);
        fields->InitRecord(result.data());
        int32_t field = 0;
        for (int32_t value : aValues)
            fields->SetFieldByIndexAsVariant(result.data(), field++, os::Variant(value));
        return result;
    };
    InsertRecord(customers, record(customers, {1}));
    TkrServerTableCursor* orders = Open(u"Orders", Main);
    std::vector<uint8_t> orphan = record(orders, {10, 2}), good = record(orders, {11, 1});
    auto notify = [&](std::vector<uint8_t>& aRecord) {
        krSetThreadDeadline(5000, true);
        const TkrNotifyArg args[] = {static_cast<int32_t>(krltNoLock), static_cast<void*>(aRecord.data()),
                                     int64_t{7}};
        return orders->stcNotifyExtenders(eaRecordInsert, false, args);
    };
    EXPECT_EQ(notify(orphan), DBIERR_FORIEGNKEYERR);
    EXPECT_NE(EkrBaseException(DBIERR_FORIEGNKEYERR).GetProcessedErrorString().find(u"Master record missing"),
              std::u16string::npos);
    EXPECT_EQ(notify(good), 0u);
}

TEST_F(CursorFixture, TableRequestsRouteToTheTable) {
    TkrServerTableCursor* cursor = Open();
    for (const char16_t* name : {u"<Table>", u"<table>.<Self>"}) {
        Ref<IInterface> found;
        EXPECT_EQ(cursor->CreateInstanceFor(name, CLSID_krAbstractServerObject, nullptr,
                                            IkrAbstractServerObject41100::IID, found),
                  os::S_OK);
        EXPECT_EQ(found.get(),
                  static_cast<IInterface*>(static_cast<IkrAbstractServerObject41100*>(cursor->Table())));
    }
    Ref<IInterface> self;
    ASSERT_EQ(cursor->CreateInstanceFor(u"<Cursor>", CLSID_krAbstractServerObject, nullptr,
                                        IkrAbstractServerObject41100::IID, self),
              os::S_OK);
    EXPECT_EQ(self.get(), static_cast<IInterface*>(static_cast<IkrAbstractServerObject41100*>(cursor)));
    const std::u16string dump = cursor->GetEncodedExceptionData(true);
    EXPECT_FALSE(dump.empty());
}

}  // namespace
}  // namespace kr
