#pragma once
// Test support for the table cursor's bulk operations and the table tasks: a started engine with one
// session and database on a temporary folder, tables of a small layout, cursors on them, and insert-batch
// streams written by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/record_batch_writer.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_session.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/table_header.h"
#include "platform/variant.h"

namespace kr::test_bulk {

using namespace kr::test_local;
using Bytes = std::vector<uint8_t>;

// The fields of the test tables: K Int32, Name ShortString(20), B Blob and, when asked, A AutoInc.
inline constexpr int32_t kFieldK = 0, kFieldName = 1, kFieldB = 2, kFieldA = 3;

struct TableLayout {
    bool UniqueK = true;  // index "ByK" on K refuses duplicates
    bool AutoInc = false;
    bool Indexed = true;  // without: no indices descriptor at all
    bool Blob = true;     // field B (without it, field A is the third)
};

// Writes an insert-batch stream through the engine's batch writer and keeps its bytes, so that tests can
// read or damage them.
class BatchWriter {
  public:
    BatchWriter(const TkrFieldsDescriptor& aFields, std::vector<int32_t> aBlobFields)
        : bwWriter(std::make_unique<TkrRecordBatchWriter>(aFields, std::move(aBlobFields))) {}

    // aBlobs holds one value per BLOB field: nullopt leaves the field null, an empty value sends a block
    // of length 0.
    void Add(const Bytes& aRecord, const std::vector<std::optional<Bytes>>& aBlobs) {
        bwWriter->Add(aRecord.data(), aBlobs);
        bwStale = true;
    }
    // The bytes written so far (taken from the writer once per change, so that tests may alter them).
    Bytes& Data() {
        Refresh();
        return bwBytes;
    }
    std::unique_ptr<TkrMemoryStream> Stream() {
        Refresh();
        return StreamOf(bwBytes);
    }
    static std::unique_ptr<TkrMemoryStream> StreamOf(const Bytes& aBytes) {
        auto stream = std::make_unique<TkrMemoryStream>();
        if (!aBytes.empty()) stream->Write(aBytes.data(), static_cast<int64_t>(aBytes.size()));
        stream->SetPosition(0);
        return stream;
    }

  private:
    void Refresh() {
        if (!bwStale) return;
        TkrMemoryStream& stream = bwWriter->Stream();
        const auto* memory = static_cast<const uint8_t*>(stream.Memory());
        bwBytes.assign(memory, memory + stream.Position());
        bwStale = false;
    }

    std::unique_ptr<TkrRecordBatchWriter> bwWriter;
    Bytes bwBytes;
    bool bwStale = true;
};

class BulkFixture : public EngineFixture {
  protected:
    BulkFixture() {
        // Fixtures of the storage tests take the header formats away when they end.
        krRegisterTableHeaderFormats();
        Start();
        Connect();
    }
    ~BulkFixture() override { Disconnect(); }

    void Connect() {
        Session = NewSession();
        Db = OpenDatabase(Session);
    }
    void Disconnect() {
        for (TkrAbstractSession* session : Sessions) session->Free();
        Sessions.clear();
        Session = nullptr;
        Db = nullptr;
    }
    // Stops the engine (every session ends first) and starts it again on the same folder.
    void Restart() {
        Disconnect();
        Engine->SetActive(false);
        Engine->SetActive(true);
        Connect();
    }
    TkrAbstractSession* NewSession() {
        TkrAbstractSession* session = nullptr;
        EXPECT_EQ(Engine->SessionOpen(session, u"u", u"", u"", 5000), 0u);
        Sessions.push_back(session);
        return session;
    }
    TkrServerDatabase* OpenDatabase(TkrAbstractSession* aSession) {
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(
            aSession->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 5000),
            0u);
        return static_cast<TkrServerDatabase*>(database);
    }

    static std::unique_ptr<TkrDataDictionary> Dictionary(const TableLayout& aLayout = {}) {
        auto dictionary = std::make_unique<TkrDataDictionary>();
        TkrFieldsDescriptor& fields = dictionary->FieldsDescriptor();
        fields.AddField(u"K", u"", krtInt32, 0, 0, false);
        fields.AddField(u"Name", u"", krtShortString, 20, 0, false);
        if (aLayout.Blob) fields.AddField(u"B", u"", krtBlob, 0, 0, false);
        if (aLayout.AutoInc) fields.AddField(u"A", u"", krtAutoInc, 0, 0, false);
        if (!aLayout.Indexed) {
            dictionary->RemoveIndicesDescriptor();
        } else {
            TkrIndexDescriptor& index =
                dictionary->IndicesDescriptor()->AddIndex(u"ByK", 0, aLayout.UniqueK ? idNone : idAll, u"");
            static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        }
        return dictionary;
    }
    void Build(std::u16string_view aName, const TableLayout& aLayout = {}) {
        auto dictionary = Dictionary(aLayout);
        ASSERT_EQ(Db->TableBuild(false, aName, {}, dictionary.get(), tsPersistent, false), 0u)
            << os::Utf16ToUtf8(LastMessage());
    }
    static std::u16string LastMessage() {
        uint32_t code = 0;
        std::u16string message;
        EkrBaseException::GetLastConvertedException(code, message);
        return message;
    }
    // Cursors without a time limit (0): the tests check results, and must not fail on a slow machine or
    // under the sanitizers. Operations called on them directly run under the last frame's deadline.
    TkrServerTableCursor* Open(std::u16string_view aName, TkrServerDatabase* aDb = nullptr,
                               TkrOpenMode aMode = omReadWrite, uint32_t aTimeout = 0) {
        TkrAbstractCursor* cursor = nullptr;
        const uint32_t code =
            (aDb != nullptr ? aDb : Db)->CursorOpen(cursor, aName, {}, aMode, smShared, aTimeout, false);
        EXPECT_EQ(code, 0u) << os::Utf16ToUtf8(LastMessage());
        return dynamic_cast<TkrServerTableCursor*>(cursor);
    }

    static Bytes Record(const TkrServerTableCursor* aCursor, int32_t aK, std::u16string_view aName = u"") {
        const TkrFieldsDescriptor& fields = *aCursor->Table()->FieldsDescriptor();
        Bytes record(static_cast<size_t>(fields.RecordLength()) + 8, 0);
        fields.InitRecord(record.data());
        fields.SetFieldByIndexAsVariant(record.data(), kFieldK, os::Variant(aK));
        if (!aName.empty())
            fields.SetFieldByIndexAsVariant(record.data(), kFieldName, os::Variant(std::u16string(aName)));
        return record;
    }
    static os::Variant Field(const TkrServerTableCursor* aCursor, const Bytes& aRecord, int32_t aField) {
        return aCursor->Table()->FieldsDescriptor()->GetFieldByIndexAsVariant(aRecord.data(), aField);
    }
    static BatchWriter Writer(const TkrServerTableCursor* aCursor) {
        return BatchWriter(*aCursor->Table()->FieldsDescriptor(), aCursor->Table()->BlobFields());
    }
    // The K values the cursor reads forward from its beginning.
    static std::vector<int32_t> Keys(TkrServerTableCursor* aCursor) {
        std::vector<int32_t> keys;
        Bytes record(static_cast<size_t>(aCursor->RecordLength()) + 8);
        EXPECT_EQ(aCursor->SetToBegin(), 0u);
        while (aCursor->RecordGetNext(krltNoLock, record.data()) == 0) {
            const os::Variant k = Field(aCursor, record, kFieldK);
            keys.push_back(k.IsNull() ? INT32_MIN : k.AsInt32());
        }
        return keys;
    }
    static uint32_t RecordCount(TkrServerTableCursor* aCursor) {
        uint32_t count = 0;
        EXPECT_EQ(aCursor->GetRecordCountEx(rcoTotalRecordCount, count, false), 0u);
        return count;
    }
    // Inserts K = aFrom .. aTo - 1 (without BLOBs) in one batch.
    static void Insert(TkrServerTableCursor* aCursor, int32_t aFrom, int32_t aTo) {
        BatchWriter writer = Writer(aCursor);
        for (int32_t k = aFrom; k < aTo; ++k) writer.Add(Record(aCursor, k, u"r"), {});
        auto stream = writer.Stream();
        ASSERT_EQ(aCursor->RecordInsertBatch(*stream), 0u) << os::Utf16ToUtf8(LastMessage());
    }
    // A cursor on a new table "T" of the default layout holding K = 0 .. aCount - 1.
    TkrServerTableCursor* Filled(int32_t aCount) {
        Build(u"T");
        TkrServerTableCursor* cursor = Open(u"T");
        Insert(cursor, 0, aCount);
        return cursor;
    }
    // Index ByK with the inclusive range aLow .. aHigh.
    static void SetRange(TkrServerTableCursor* aCursor, int32_t aLow, int32_t aHigh) {
        ASSERT_EQ(aCursor->SwitchToIndex(u"ByK", 0, false), 0u);
        Bytes low = Record(aCursor, aLow), high = Record(aCursor, aHigh);
        ASSERT_EQ(aCursor->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), true), 0u);
    }
    // An active record filter that passes the records whose K is even (aEven) or odd.
    static void AddParityFilter(TkrServerTableCursor* aCursor, bool aEven) {
        static constexpr auto kEven = [](void*, const uint8_t* aBuffer) { return KOf(aBuffer) % 2 == 0; };
        static constexpr auto kOdd = [](void*, const uint8_t* aBuffer) { return KOf(aBuffer) % 2 != 0; };
        TkrFilterID filterID = 0;
        ASSERT_EQ(aCursor->FilterAddCallback(nullptr, aEven ? +kEven : +kOdd, filterID), 0u);
        ASSERT_EQ(aCursor->FilterActivate(filterID), 0u);
    }
    static int32_t KOf(const uint8_t* aRecord) {
        int32_t k = 0;
        std::memcpy(&k, aRecord, 4);
        return k;
    }
    // K of the next record, or the answer's negation when there is none.
    static int32_t NextK(TkrServerTableCursor* aCursor) {
        Bytes record(static_cast<size_t>(aCursor->RecordLength()) + 8);
        const uint32_t code = aCursor->RecordGetNext(krltNoLock, record.data());
        return code == 0 ? KOf(record.data()) : -static_cast<int32_t>(code);
    }
    // The task's status once it finished (waits at most ten seconds).
    static TkrTaskStatus WaitForTask(TkrAbstractTaskInfo* aTask) {
        TkrTaskStatus status;
        for (int i = 0; i < 1000; ++i) {
            bool completed = false;
            EXPECT_EQ(aTask->GetStatus(completed, status), 0u);
            if (completed && !aTask->atiRunning()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }
    // A BLOB's bytes through the cursor.
    static Bytes ReadBlob(TkrServerTableCursor* aCursor, int64_t aBlobNr) {
        uint32_t length = 0;
        EXPECT_EQ(aCursor->BlobGetLength(kFieldB, aBlobNr, length, false), 0u);
        TkrMemoryStream stream;
        EXPECT_EQ(aCursor->BlobRead(kFieldB, aBlobNr, 0, length, stream, false), 0u);
        const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
        return Bytes(bytes, bytes + stream.Size());
    }

    std::vector<TkrAbstractSession*> Sessions;
    TkrAbstractSession* Session = nullptr;
    TkrServerDatabase* Db = nullptr;
};

}  // namespace kr::test_bulk
