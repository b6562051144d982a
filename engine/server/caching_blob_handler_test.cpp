#include "engine/server/caching_blob_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/server_database.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_test_engine.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/blob_test_support.h"

namespace kr::test {
namespace {

using testing_engine::TestEngine;
using Bytes = std::vector<uint8_t>;

// Records (ID Int32, Doc BLOB, Pic BLOB) of a table whose BLOBs live in the fixture's BLOB engine.
class CachingBlobHandlerTest : public BlobFileFixture {
  protected:
    static constexpr int32_t kDoc = 1, kPic = 2;

    CachingBlobHandlerTest() {
        Server->Open();
        Server->SetState(krsStarted);
        EXPECT_EQ(0u, Server->SessionOpen(Session, u"alice", u"", u"10.0.0.1", 0));
        Open();
        Layout.FieldsDescriptor().AddField(u"ID", u"", krtInt32, 0, 0, false);
        Layout.FieldsDescriptor().AddField(u"Doc", u"", krtBlob, 0, 0, false);
        Layout.FieldsDescriptor().AddField(u"Pic", u"", krtBlob, 0, 0, false);
        Handler = krNewServerObject<TkrCachingBlobHandler>(Session, Engine.get(), nullptr,
                                                           &Layout.FieldsDescriptor(), Folder.Path());
    }
    ~CachingBlobHandlerTest() override {
        Handler->Free();
        Server->SetState(krsInactive);
    }

    // A record naming BLOB aDoc in Doc (0: null) and aPic in Pic.
    Bytes Record(int64_t aDoc, int64_t aPic = 0) {
        Bytes record(static_cast<size_t>(Layout.FieldsDescriptor().RecordLength()));
        Layout.FieldsDescriptor().InitRecord(record.data());
        if (aDoc != 0) Layout.FieldsDescriptor().SetRecordField(kDoc, record.data(), &aDoc);
        if (aPic != 0) Layout.FieldsDescriptor().SetRecordField(kPic, record.data(), &aPic);
        return record;
    }
    bool IsNull(const Bytes& aRecord, int32_t aField) {
        return Layout.FieldsDescriptor().IsRecordFieldNull(aField, aRecord.data());
    }
    // A stored BLOB with aBytes, made straight in the engine.
    int64_t Stored(TkrBaseTransaction* aTrans, const Bytes& aBytes) {
        int64_t nr = 0;
        Engine->AddBlob(aTrans, nr);
        Write(aTrans, nr, 0, aBytes);
        return nr;
    }
    Bytes HandlerRead(TkrBaseTransaction* aTrans, int64_t aBlobNr, bool aReadOld = false) {
        os::BytesStream stream;
        EXPECT_EQ(0u, Handler->BlobRead(aTrans, kDoc, aReadOld, aBlobNr, 0, UINT32_MAX, stream));
        return stream.TakeBytes();
    }
    bool Gone(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
        try {
            uint32_t length = 0;
            return Engine->GetBlobLength(aTrans, aBlobNr, {}, length) != 0;
        } catch (const EkrBaseException&) {
            return true;
        }
    }
    // The cursor's modify: hooks around the record write.
    uint32_t Modify(TkrBaseTransaction* aTrans, const Bytes& aOld, Bytes& aNew) {
        if (const uint32_t code = Handler->BeforeModify(aTrans, aNew.data())) return code;
        return Handler->AfterModify(aTrans, aOld.data(), aNew.data());
    }

    TkrComponentOwned<TestEngine> Server = krNewComponent<TestEngine>();
    TkrAbstractSession* Session = nullptr;
    TkrDataDictionary Layout;
    TkrCachingBlobHandler* Handler = nullptr;
};

TEST_F(CachingBlobHandlerTest, AWriteStaysAsideUntilTheRecordIsModified) {
    TestTransaction t(Bm.get());
    const Bytes original = BlobPattern(100);
    const int64_t nr = Stored(&t, original);
    const Bytes ten(10, 0xAB);
    ASSERT_EQ(0u, Handler->BlobWrite(&t, kDoc, nr, 0, 10, ten.data()));
    Bytes expected = original;
    std::copy(ten.begin(), ten.end(), expected.begin());
    // The stored BLOB is unchanged; the handler reads the copy, and the old value on request.
    EXPECT_EQ(original, ReadAll(&t, nr));
    EXPECT_EQ(expected, HandlerRead(&t, nr));
    EXPECT_EQ(original, HandlerRead(&t, nr, true));
    uint32_t length = 0;
    EXPECT_EQ(0u, Handler->BlobGetLength(&t, kDoc, false, nr, length));
    EXPECT_EQ(100u, length);
    bool changed = false;
    EXPECT_EQ(0u, Handler->BlobModified(&t, kDoc, nr, changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(Handler->NeedNested());
    // Modifying the record with the same BLOB writes the copy back and empties the cache.
    const Bytes old = Record(nr);
    Bytes updated = Record(nr);
    ASSERT_EQ(0u, Modify(&t, old, updated));
    EXPECT_EQ(expected, ReadAll(&t, nr));
    EXPECT_EQ(0u, Handler->CacheCount());
    EXPECT_FALSE(Handler->NeedNested());
    EXPECT_EQ(0u, Handler->BlobModified(&t, kDoc, nr, changed));
    EXPECT_FALSE(changed);
    t.Commit();
}

TEST_F(CachingBlobHandlerTest, CopiesSpanningBlocksWriteTruncateAndWriteBack) {
    TestTransaction t(Bm.get());
    const Bytes original = BlobPattern(200000, 3);
    const int64_t nr = Stored(&t, original);
    // Across the first block boundary, then appended at the end, then cut back.
    const Bytes patch = BlobPattern(1000, 11);
    ASSERT_EQ(0u, Handler->BlobWrite(&t, kDoc, nr, 65000, 1000, patch.data()));
    ASSERT_EQ(0u, Handler->BlobWrite(&t, kDoc, nr, 200000, 1000, patch.data()));
    Bytes expected = original;
    std::copy(patch.begin(), patch.end(), expected.begin() + 65000);
    expected.resize(200000 + patch.size());
    std::copy(patch.begin(), patch.end(), expected.begin() + 200000);
    EXPECT_EQ(expected, HandlerRead(&t, nr));
    ASSERT_EQ(0u, Handler->BlobTruncate(&t, kDoc, nr, 150000));
    expected.resize(150000);
    EXPECT_EQ(expected, HandlerRead(&t, nr));
    // The engines' errors for offsets and lengths beyond the end.
    EXPECT_EQ(DBIERR_INVALIDBLOBOFFSET, Handler->BlobWrite(&t, kDoc, nr, 150001, 1, patch.data()));
    EXPECT_EQ(DBIERR_INVALIDBLOBLEN, Handler->BlobTruncate(&t, kDoc, nr, 150001));
    // A length from the request that would pass 4 GB is refused before any byte is touched.
    EXPECT_EQ(DBIERR_KR_BLOBTOOBIG, Handler->BlobWrite(&t, kDoc, nr, 150000, UINT32_MAX, patch.data()));
    os::BytesStream part;
    EXPECT_EQ(0u, Handler->BlobRead(&t, kDoc, false, nr, 149990, 100, part));
    EXPECT_EQ(Bytes(expected.end() - 10, expected.end()), part.Bytes());
    const Bytes old = Record(nr);
    Bytes updated = Record(nr);
    ASSERT_EQ(0u, Modify(&t, old, updated));
    EXPECT_EQ(expected, ReadAll(&t, nr));
    t.Commit();
}

TEST_F(CachingBlobHandlerTest, ADeletedBlobReadsAsAnErrorAndGoesWithTheModify) {
    TestTransaction t(Bm.get());
    const int64_t nr = Stored(&t, BlobPattern(50));
    ASSERT_EQ(0u, Handler->BlobDelete(&t, kDoc, nr));
    os::BytesStream stream;
    EXPECT_EQ(DBIERR_BLOBERR, Handler->BlobRead(&t, kDoc, false, nr, 0, 10, stream));
    uint32_t length = 0;
    EXPECT_EQ(DBIERR_BLOBERR, Handler->BlobGetLength(&t, kDoc, false, nr, length));
    EXPECT_EQ(DBIERR_BLOBERR, Handler->BlobDelete(&t, kDoc, nr));
    EXPECT_FALSE(Gone(&t, nr));
    const Bytes old = Record(nr);
    Bytes cleared = Record(0);
    ASSERT_EQ(0u, Modify(&t, old, cleared));
    EXPECT_TRUE(Gone(&t, nr));
    EXPECT_EQ(0u, Handler->CacheCount());
    t.Commit();
}

TEST_F(CachingBlobHandlerTest, TruncatingToNothingClearsTheFieldAndDeletesTheBlob) {
    TestTransaction t(Bm.get());
    const int64_t nr = Stored(&t, BlobPattern(70000));
    ASSERT_EQ(0u, Handler->BlobTruncate(&t, kDoc, nr, 0));
    const Bytes old = Record(nr);
    Bytes updated = Record(nr);
    ASSERT_EQ(0u, Modify(&t, old, updated));
    EXPECT_TRUE(IsNull(updated, kDoc));
    EXPECT_TRUE(Gone(&t, nr));
    EXPECT_EQ(0u, Handler->CacheCount());
    t.Commit();
}

TEST_F(CachingBlobHandlerTest, CreatedBlobsAreAcceptedByTheInsert) {
    TestTransaction t(Bm.get());
    int64_t doc = 0, empty = 0;
    ASSERT_EQ(0u, Handler->BlobCreate(&t, kDoc, doc));
    ASSERT_EQ(0u, Handler->BlobCreate(&t, kPic, empty));
    const Bytes bytes = BlobPattern(300);
    ASSERT_EQ(0u, Handler->BlobWrite(&t, kDoc, doc, 0, 300, bytes.data()));
    EXPECT_EQ(bytes, ReadAll(&t, doc));  // created BLOBs are written at once
    Bytes record = Record(doc, empty);
    ASSERT_EQ(0u, Handler->BeforeInsert(&t, record.data()));
    EXPECT_EQ(0u, Handler->CacheCount());
    EXPECT_FALSE(IsNull(record, kDoc));
    EXPECT_TRUE(IsNull(record, kPic));  // the empty BLOB was freed
    EXPECT_TRUE(Gone(&t, empty));
    t.Commit();
}

// A BLOB created with bytes is kept by the insert without asking the engine; one that lost its bytes
// since (truncated through the handler, or rewritten past it) is freed as an empty one is.
TEST_F(CachingBlobHandlerTest, BlobsCreatedWithBytesAreFreedOnlyOnceEmpty) {
    struct Case {
        const char* Name;
        std::function<void(TestTransaction&, int64_t)> After;  // what happens to the new BLOB
        bool Empty;
    };
    const Case cases[] = {
        {"untouched", [](TestTransaction&, int64_t) {}, false},
        {"truncated to nothing",
         [&](TestTransaction& aT, int64_t aNr) { ASSERT_EQ(0u, Handler->BlobTruncate(&aT, kDoc, aNr, 0)); },
         true},
        {"truncated to a part",
         [&](TestTransaction& aT, int64_t aNr) { ASSERT_EQ(0u, Handler->BlobTruncate(&aT, kDoc, aNr, 5)); },
         false},
        {"rewritten empty past the handler",
         [&](TestTransaction& aT, int64_t aNr) {
             Engine->Truncate(&aT, aNr, 0);
             Handler->BlobRewritten(&aT, aNr);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TestTransaction t(Bm.get());
        const Bytes bytes = BlobPattern(40);
        int64_t nr = 0;
        ASSERT_EQ(0u, Handler->BlobCreateWithData(&t, kDoc, 40, bytes.data(), nr));
        c.After(t, nr);
        Bytes record = Record(nr);
        ASSERT_EQ(0u, Handler->BeforeInsert(&t, record.data()));
        EXPECT_EQ(0u, Handler->CacheCount());
        EXPECT_EQ(c.Empty, IsNull(record, kDoc));
        EXPECT_EQ(c.Empty, Gone(&t, nr));
        t.Commit();
    }
}

TEST_F(CachingBlobHandlerTest, InsertingADeletedBlobFailsAndCorruptsTheTransaction) {
    TestTransaction t(Bm.get());
    const int64_t nr = Stored(&t, BlobPattern(20));
    ASSERT_EQ(0u, Handler->BlobDelete(&t, kDoc, nr));
    Bytes record = Record(nr);
    EXPECT_EQ(DBIERR_BLOBERR, Handler->BeforeInsert(&t, record.data()));
    EXPECT_NE(0u, t.CheckState());
    Engine->Rollback(&t);
    t.Rollback();
}

TEST_F(CachingBlobHandlerTest, HooksRefuseRecordsThatBreakTheProtocol) {
    // Each case: the handler's state, then a modify from old (Doc, Pic) to new that must answer 11896.
    struct Case {
        const char* Name;
        bool DeleteOld;     // BlobDelete of the old Doc BLOB first
        bool NewIsCreated;  // the new Doc BLOB made through the handler (else made in the engine)
        bool SameBlob;      // new Doc = old Doc
    } const cases[] = {
        {"replaced without deleting the old BLOB", false, true, false},
        {"replaced by a BLOB not made through the handler", true, false, false},
        {"kept after deleting it", true, false, true},
    };
    for (const Case& c : cases) {
        TestTransaction t(Bm.get());
        const int64_t o = Stored(&t, BlobPattern(40));
        if (c.DeleteOld) {
            ASSERT_EQ(0u, Handler->BlobDelete(&t, kDoc, o)) << c.Name;
        }
        int64_t n = o;
        if (!c.SameBlob && c.NewIsCreated) {
            const Bytes one(1, 1);
            ASSERT_EQ(0u, Handler->BlobCreate(&t, kDoc, n));
            ASSERT_EQ(0u, Handler->BlobWrite(&t, kDoc, n, 0, 1, one.data()));
        } else if (!c.SameBlob) {
            n = Stored(&t, BlobPattern(5));
        }
        // Something must be cached for the hooks to run.
        int64_t other = 0;
        ASSERT_EQ(0u, Handler->BlobCreate(&t, kPic, other));
        const Bytes old = Record(o);
        Bytes updated = Record(n);
        EXPECT_EQ(DBIERR_BLOBERR, Modify(&t, old, updated)) << c.Name;
        EXPECT_NE(0u, t.CheckState()) << c.Name;
        Engine->Rollback(&t);
        t.Rollback();
        // The next case starts with a handler of its own, as a new cursor would.
        Handler->Free();
        Handler = krNewServerObject<TkrCachingBlobHandler>(Session, Engine.get(), nullptr,
                                                           &Layout.FieldsDescriptor(), Folder.Path());
    }
}

TEST_F(CachingBlobHandlerTest, FreeDiscardsTheCopyAndDeletesOnlyCreatedBlobs) {
    TestTransaction t(Bm.get());
    const Bytes original = BlobPattern(100);
    const int64_t nr = Stored(&t, original);
    const Bytes bytes(5, 9);
    ASSERT_EQ(0u, Handler->BlobWrite(&t, kDoc, nr, 0, 5, bytes.data()));
    bool deleted = true;
    ASSERT_EQ(0u, Handler->BlobFree(&t, kDoc, nr, deleted));
    EXPECT_FALSE(deleted);
    EXPECT_EQ(0u, Handler->CacheCount());
    EXPECT_EQ(original, HandlerRead(&t, nr));
    EXPECT_EQ(original, ReadAll(&t, nr));
    int64_t created = 0;
    ASSERT_EQ(0u, Handler->BlobCreate(&t, kDoc, created));
    ASSERT_EQ(0u, Handler->BlobFree(&t, kDoc, created, deleted));
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(Gone(&t, created));
    t.Commit();
}

// A write or delete that fails leaves the handler's entries as they were.
TEST_F(CachingBlobHandlerTest, AFailedChangeLeavesTheEntryAsItWas) {
    TestTransaction t(Bm.get());
    const Bytes original = BlobPattern(100);
    const int64_t nr = Stored(&t, original);
    const Bytes bytes(5, 9);
    EXPECT_EQ(DBIERR_INVALIDBLOBOFFSET, Handler->BlobWrite(&t, kDoc, nr, 200, 5, bytes.data()));
    EXPECT_EQ(0u, Handler->CacheCount());
    ASSERT_EQ(0u, Handler->BlobWrite(&t, kDoc, nr, 0, 5, bytes.data()));
    Bytes expected = original;
    std::copy(bytes.begin(), bytes.end(), expected.begin());
    EXPECT_EQ(DBIERR_INVALIDBLOBOFFSET, Handler->BlobWrite(&t, kDoc, nr, 200, 5, bytes.data()));
    EXPECT_EQ(DBIERR_INVALIDBLOBLEN, Handler->BlobTruncate(&t, kDoc, nr, 200));
    EXPECT_EQ(expected, HandlerRead(&t, nr));

    // A created BLOB the engine cannot delete stays the client's.
    int64_t created = 0;
    ASSERT_EQ(0u, Handler->BlobCreate(&t, kDoc, created));
    Engine->DeleteBlob(&t, created);
    EXPECT_NE(0u, Handler->BlobDelete(&t, kDoc, created));
    EXPECT_EQ(2u, Handler->CacheCount());
    bool deleted = false;
    ASSERT_EQ(0u, Handler->BlobFree(&t, kDoc, nr, deleted));
    EXPECT_EQ(1u, Handler->CacheCount());
    Engine->Rollback(&t);
    t.Rollback();
}

TEST_F(CachingBlobHandlerTest, ABlobUsedUnderAnotherFieldIsRefused) {
    TestTransaction t(Bm.get());
    int64_t nr = 0;
    ASSERT_EQ(0u, Handler->BlobCreate(&t, kDoc, nr));
    const Bytes one(1, 1);
    EXPECT_EQ(DBIERR_BLOBERR, Handler->BlobWrite(&t, kPic, nr, 0, 1, one.data()));
    EXPECT_EQ(DBIERR_BLOBERR, Handler->BlobDelete(&t, kPic, nr));
    EXPECT_EQ(0u, Handler->BlobWrite(&t, kDoc, nr, 0, 1, one.data()));
    t.Commit();
}

TEST_F(CachingBlobHandlerTest, LinksCannotBeWrittenButCanBeCutToNothing) {
    TestTransaction t(Bm.get());
    int64_t link = 0;
    Engine->AddBlobLink(&t, u"Other", 4, link);
    const Bytes one(1, 1);
    EXPECT_EQ(DBIERR_READONLYFLD, Handler->BlobWrite(&t, kDoc, link, 0, 1, one.data()));
    EXPECT_EQ(0u, Handler->CacheCount());
    std::u16string table;
    int64_t source = 0;
    EXPECT_TRUE(Handler->BlobIsLink(&t, kDoc, link, table, source));
    EXPECT_EQ(u"Other", table);
    t.Commit();
}

TEST_F(CachingBlobHandlerTest, AfterDeleteDeletesTheRecordsBlobsAndTheirEntries) {
    TestTransaction t(Bm.get());
    const int64_t doc = Stored(&t, BlobPattern(10)), pic = Stored(&t, BlobPattern(10));
    const Bytes one(1, 1);
    ASSERT_EQ(0u, Handler->BlobWrite(&t, kDoc, doc, 0, 1, one.data()));
    const Bytes record = Record(doc, pic);
    ASSERT_EQ(0u, Handler->AfterDelete(&t, record.data()));
    EXPECT_TRUE(Gone(&t, doc));
    EXPECT_TRUE(Gone(&t, pic));
    EXPECT_EQ(0u, Handler->CacheCount());
    t.Commit();
}

TEST_F(CachingBlobHandlerTest, FieldNumbersThatNameNoBlobFieldAreRefusedBeforeAnythingHappens) {
    auto* passthrough = krNewServerObject<TkrPassthroughBlobHandler>(Session, Engine.get(), nullptr,
                                                                     &Layout.FieldsDescriptor());
    TestTransaction t(Bm.get());
    const Bytes original = BlobPattern(30);
    const int64_t nr = Stored(&t, original);
    const Bytes one(1, 7);
    // ID is no BLOB field; 3 and -2 lie outside the record; 0x7FFFFFFF as a client might send it.
    for (TkrBaseBlobHandler* handler :
         {static_cast<TkrBaseBlobHandler*>(Handler), static_cast<TkrBaseBlobHandler*>(passthrough)}) {
        for (const int32_t field : {0, 3, -2, INT32_MAX}) {
            SCOPED_TRACE(testing::Message()
                         << (handler == Handler ? "caching" : "pass-through") << " field " << field);
            int64_t created = 0;
            EXPECT_EQ(DBIERR_INVALIDDESCNUM, handler->BlobCreate(&t, field, created));
            EXPECT_EQ(0, created);
            EXPECT_EQ(DBIERR_INVALIDDESCNUM, handler->BlobWrite(&t, field, nr, 0, 1, one.data()));
            EXPECT_EQ(DBIERR_INVALIDDESCNUM, handler->BlobTruncate(&t, field, nr, 0));
            EXPECT_EQ(DBIERR_INVALIDDESCNUM, handler->BlobDelete(&t, field, nr));
            bool deleted = true;
            EXPECT_EQ(DBIERR_INVALIDDESCNUM, handler->BlobFree(&t, field, nr, deleted));
            uint32_t length = 1;
            EXPECT_EQ(DBIERR_INVALIDDESCNUM, handler->BlobGetLength(&t, field, false, nr, length));
            os::BytesStream stream;
            EXPECT_EQ(DBIERR_INVALIDDESCNUM, handler->BlobRead(&t, field, false, nr, 0, 10, stream));
            EXPECT_EQ(0, stream.Size());
            try {
                throw EkrBaseException(DBIERR_INVALIDDESCNUM);
            } catch (const EkrBaseException& e) {
                EXPECT_EQ(u"Invalid field number: " + os::IntToStr(field), e.GetErrorString());
            }
        }
    }
    EXPECT_EQ(0u, Handler->CacheCount());
    EXPECT_EQ(original, ReadAll(&t, nr));
    // -1 names no particular field (links read on behalf of another table) and is accepted.
    for (TkrBaseBlobHandler* handler :
         {static_cast<TkrBaseBlobHandler*>(Handler), static_cast<TkrBaseBlobHandler*>(passthrough)}) {
        os::BytesStream stream;
        EXPECT_EQ(0u, handler->BlobRead(&t, -1, false, nr, 0, 30, stream));
        EXPECT_EQ(original, stream.Bytes());
    }
    passthrough->Free();
    t.Commit();
}

// ---- the pass-through handler's record hook and refusals, and the choice of handler ----

TEST_F(CachingBlobHandlerTest, PassthroughRefusesOldValuesAndDeletesTheBlobsOfDeletedRecords) {
    auto* passthrough = krNewServerObject<TkrPassthroughBlobHandler>(Session, Engine.get(), nullptr,
                                                                     &Layout.FieldsDescriptor());
    TestTransaction t(Bm.get());
    const int64_t nr = Stored(&t, BlobPattern(10));
    bool changed = true;
    EXPECT_EQ(DBIERR_NOTSUPPORTED, passthrough->BlobModified(&t, kDoc, nr, changed));
    EXPECT_FALSE(changed);
    try {
        throw EkrBaseException(DBIERR_NOTSUPPORTED);
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(u"BlobModified not supported by TkrPassthroughBlobHandler", e.GetErrorString());
    }
    uint32_t length = 0;
    EXPECT_EQ(DBIERR_NOTSUPPORTED, passthrough->BlobGetLength(&t, kDoc, true, nr, length));
    os::BytesStream stream;
    EXPECT_EQ(DBIERR_NOTSUPPORTED, passthrough->BlobRead(&t, kDoc, true, nr, 0, 1, stream));
    try {
        throw EkrBaseException(DBIERR_NOTSUPPORTED);
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(u"BlobRead with aReadOld = True is not supported by TkrPassthroughBlobHandler",
                  e.GetErrorString());
    }
    const Bytes record = Record(nr);
    EXPECT_EQ(0u, passthrough->AfterDelete(&t, record.data()));
    EXPECT_TRUE(Gone(&t, nr));
    // A BLOB that is not there fails the hook and corrupts the transaction.
    EXPECT_NE(0u, passthrough->AfterDelete(&t, record.data()));
    EXPECT_NE(0u, t.CheckState());
    Engine->Rollback(&t);
    t.Rollback();
    passthrough->Free();
}

TEST_F(CachingBlobHandlerTest, TheClientVersionChoosesTheHandler) {
    struct Case {
        bool WithEngine;
        bool WithBlobFields;
        int32_t ClientVersion;
        const os::ClassInfo& Expected;
    } const cases[] = {
        {true, true, 19999, TkrPassthroughBlobHandler::StaticClass()},
        {true, true, 20000, TkrCachingBlobHandler::StaticClass()},
        {true, true, 45015, TkrCachingBlobHandler::StaticClass()},
        {false, true, 20000, TkrNullBlobHandler::StaticClass()},
        {true, false, 20000, TkrNullBlobHandler::StaticClass()},
    };
    TkrDataDictionary noBlobs;
    noBlobs.FieldsDescriptor().AddField(u"ID", u"", krtInt32, 0, 0, false);
    for (const Case& c : cases) {
        TkrBaseBlobHandler* handler = krCreateCursorBlobHandler(
            Session, c.WithEngine ? Engine.get() : nullptr, nullptr,
            c.WithBlobFields ? &Layout.FieldsDescriptor() : &noBlobs.FieldsDescriptor(), c.ClientVersion,
            Folder.Path());
        EXPECT_EQ(&c.Expected, &handler->ClassType()) << c.ClientVersion;
        handler->Free();
    }
}

// The cursors of a session get the handler its client version asks for.
class ClientVersionFixture : public test_local::EngineFixture {
  protected:
    ClientVersionFixture() { Start(); }
    ~ClientVersionFixture() override {
        for (TkrAbstractSession* session : Sessions) session->Free();
    }
    // A cursor on table "Docs" (ID, Doc BLOB) opened in a session of aClientVersion.
    TkrServerTableCursor* OpenCursor(int32_t aClientVersion) {
        TkrAbstractSession* session = nullptr;
        EXPECT_EQ(Engine->SessionOpenEx(session, u"u", u"", u"", 5000, aClientVersion), 0u);
        Sessions.push_back(session);
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(session->DatabaseOpen(database, u"Path", test_local::Text(Dir.Path()), nullptr, omReadWrite,
                                        smShared, 5000),
                  0u);
        bool exists = false;
        EXPECT_EQ(database->TableExists(u"Docs", {}, exists, false), 0u);
        if (!exists) {
            TkrDataDictionary layout;
            layout.FieldsDescriptor().AddField(u"ID", u"", krtInt32, 0, 0, false);
            layout.FieldsDescriptor().AddField(u"Doc", u"", krtBlob, 0, 0, false);
            EXPECT_EQ(database->TableBuild(false, u"Docs", {}, &layout, tsPersistent, false), 0u);
        }
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(database->CursorOpen(cursor, u"Docs", {}, omReadWrite, smShared, 5000, false), 0u);
        return dynamic_cast<TkrServerTableCursor*>(cursor);
    }

    test_local::TempFolder Dir;
    std::vector<TkrAbstractSession*> Sessions;
};

TEST_F(ClientVersionFixture, ASessionsClientVersionChoosesItsCursorsHandler) {
    for (const auto& [version, expected] : {std::pair{19999, &TkrPassthroughBlobHandler::StaticClass()},
                                            std::pair{20000, &TkrCachingBlobHandler::StaticClass()}}) {
        TkrServerTableCursor* cursor = OpenCursor(version);
        ASSERT_NE(cursor, nullptr) << version;
        ASSERT_NE(cursor->BlobHandler(), nullptr) << version;
        EXPECT_EQ(&cursor->BlobHandler()->ClassType(), expected) << version;
    }
}

// One stored record (ID 1, N 0, Doc "original") of a table whose cursors belong to a client of version
// 20000, so that the cursors keep BLOB changes aside. C changes the BLOB; Reader, another cursor of the
// same database, sees what the table holds.
class BlobLevelsFixture : public test_local::EngineFixture {
  protected:
    static constexpr int32_t kN = 1, kDoc = 2;

    BlobLevelsFixture() {
        Start();
        EXPECT_EQ(Engine->SessionOpenEx(Session, u"u", u"", u"", 5000, 20000), 0u);
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(Session->DatabaseOpen(database, u"Path", test_local::Text(Dir.Path()), nullptr, omReadWrite,
                                        smShared, 5000),
                  0u);
        Db = database;
        TkrDataDictionary layout;
        layout.FieldsDescriptor().AddField(u"ID", u"", krtInt32, 0, 0, false);
        layout.FieldsDescriptor().AddField(u"N", u"", krtInt32, 0, 0, false);
        layout.FieldsDescriptor().AddField(u"Doc", u"", krtBlob, 0, 0, false);
        TkrIndexDescriptor& index = layout.IndicesDescriptor()->AddIndex(u"ByID", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"ID");
        EXPECT_EQ(Db->TableBuild(false, u"Docs", {}, &layout, tsPersistent, false), 0u);
        C = OpenCursor();
        Reader = OpenCursor();
        EXPECT_EQ(C->BlobCreate(kDoc, Nr), 0u);
        EXPECT_EQ(C->BlobWrite(kDoc, Nr, 0, 8, "original"), 0u);
        Bytes record = Fresh();
        Fields().SetFieldByIndexAsVariant(record.data(), 0, os::Variant(int32_t{1}));
        Fields().SetFieldByIndexAsVariant(record.data(), kN, os::Variant(int32_t{0}));
        Fields().SetRecordField(kDoc, record.data(), &Nr);
        EXPECT_EQ(C->RecordInsert(krltNoLock, record.data()), 0u);
    }
    ~BlobLevelsFixture() override { Session->Free(); }

    TkrServerTableCursor* OpenCursor() {
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(Db->CursorOpen(cursor, u"Docs", {}, omReadWrite, smShared, 5000, false), 0u);
        return dynamic_cast<TkrServerTableCursor*>(cursor);
    }
    TkrFieldsDescriptor& Fields() const { return *C->Table()->FieldsDescriptor(); }
    Bytes Fresh() const {
        Bytes record(static_cast<size_t>(Fields().RecordLength()) + 8);
        Fields().InitRecord(record.data());
        return record;
    }
    // The record as stored, read through aCursor (which then stands on it).
    Bytes Stored(TkrServerTableCursor* aCursor) {
        Bytes record = Fresh();
        EXPECT_EQ(aCursor->SetToBegin(), 0u);
        EXPECT_EQ(aCursor->RecordGetNext(krltNoLock, record.data()), 0u);
        return record;
    }
    // Reads the record and writes it back with N set to aN (its BLOB field as stored).
    uint32_t ModifyN(int32_t aN) {
        Bytes record = Stored(C);
        Fields().SetFieldByIndexAsVariant(record.data(), kN, os::Variant(aN));
        return C->RecordModify(record.data(), true);
    }
    std::string Read(TkrServerTableCursor* aCursor, int64_t aBlobNr) {
        TkrMemoryStream stream;
        EXPECT_EQ(aCursor->BlobRead(kDoc, aBlobNr, 0, UINT32_MAX, stream, false), 0u);
        return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    }
    // The stored record's BLOB: "" when the field is null.
    std::string StoredDoc() {
        const Bytes record = Stored(Reader);
        if (Fields().IsRecordFieldNull(kDoc, record.data())) return "";
        int64_t nr = 0;
        bool isNull = false;
        Fields().GetRecordField(kDoc, record.data(), isNull, &nr);
        EXPECT_EQ(nr, Nr);
        return Read(Reader, nr);
    }
    bool Modified(int64_t aBlobNr) {
        bool changed = true;
        EXPECT_EQ(C->BlobModified(kDoc, aBlobNr, changed), 0u);
        return changed;
    }
    uint32_t Begin() { return Db->TransactionStart(false, false); }
    // Two levels: the outer one writes aOuter (8 bytes) over the BLOB, the inner one aInner (2 bytes).
    void TwoLevels(const char* aOuter, const char* aInner) {
        ASSERT_EQ(Begin(), 0u);
        ASSERT_EQ(C->BlobWrite(kDoc, Nr, 0, 8, aOuter), 0u);
        ASSERT_EQ(Begin(), 0u);
        ASSERT_EQ(C->BlobWrite(kDoc, Nr, 0, 2, aInner), 0u);
    }
    TkrServerTransContext* Context() const { return static_cast<TkrServerTransContext*>(Db->TransContext()); }

    test_local::TempFolder Dir;
    TkrAbstractSession* Session = nullptr;
    TkrAbstractDatabase* Db = nullptr;
    TkrServerTableCursor* C = nullptr;
    TkrServerTableCursor* Reader = nullptr;
    int64_t Nr = 0;
};

// A BLOB change made inside a transaction that rolls back is gone with it: the next modify of the record
// leaves the stored BLOB as it was, and a BLOB created inside is forgotten.
TEST_F(BlobLevelsFixture, ChangesOfARolledBackTransactionAreNotWrittenByTheNextModify) {
    struct Case {
        const char* Name;
        std::function<uint32_t(int64_t&)> Change;
    };
    const Case cases[] = {
        {"write",
         [this](int64_t& n) {
             n = Nr;
             return C->BlobWrite(kDoc, n, 0, 7, "CHANGED");
         }},
        {"truncate",
         [this](int64_t& n) {
             n = Nr;
             return C->BlobTruncate(kDoc, n, 0);
         }},
        {"delete",
         [this](int64_t& n) {
             n = Nr;
             return C->BlobDelete(kDoc, n);
         }},
        {"create",
         [this](int64_t& n) {
             if (const uint32_t code = C->BlobCreate(kDoc, n)) return code;
             return C->BlobWrite(kDoc, n, 0, 5, "fresh");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Begin(), 0u);
        int64_t changed = 0;
        ASSERT_EQ(c.Change(changed), 0u);
        EXPECT_TRUE(Modified(changed));
        ASSERT_EQ(Db->TransactionRollback(), 0u);
        EXPECT_FALSE(Modified(changed));
        EXPECT_EQ(static_cast<TkrCachingBlobHandler*>(C->BlobHandler())->CacheCount(), 0u);
        EXPECT_EQ(Read(C, Nr), "original");
        ASSERT_EQ(ModifyN(1), 0u);
        EXPECT_EQ(StoredDoc(), "original");
        // Nothing is left to settle: freeing the number touches nothing.
        EXPECT_EQ(C->BlobFree(kDoc, changed), 0u);
    }
}

// Levels inside levels: what a rolled-back inner level changed is undone and the outer level's change is
// back; an inner level's commit hands its change to the outer level, which rolls back with it.
TEST_F(BlobLevelsFixture, NestedLevelsKeepWhatTheOuterLevelHeld) {
    ASSERT_NO_FATAL_FAILURE(TwoLevels("AAAAAAAA", "BB"));
    ASSERT_EQ(C->BlobTruncate(kDoc, Nr, 4), 0u);
    EXPECT_EQ(Read(C, Nr), "BBAA");
    ASSERT_EQ(Db->TransactionRollback(), 0u);
    EXPECT_EQ(Read(C, Nr), "AAAAAAAA");
    ASSERT_EQ(ModifyN(1), 0u);
    ASSERT_EQ(Db->TransactionCommit(), 0u);
    EXPECT_EQ(StoredDoc(), "AAAAAAAA");

    ASSERT_NO_FATAL_FAILURE(TwoLevels("CCCCCCCC", "DD"));
    ASSERT_EQ(Db->TransactionCommit(), 0u);
    EXPECT_EQ(Read(C, Nr), "DDCCCCCC");
    ASSERT_EQ(Db->TransactionRollback(), 0u);
    EXPECT_FALSE(Modified(Nr));
    ASSERT_EQ(ModifyN(2), 0u);
    EXPECT_EQ(StoredDoc(), "AAAAAAAA");
}

// A change made outside any transaction is never undone: a transaction that changes it again and rolls
// back brings it back, also when the transaction's modify had already written it.
TEST_F(BlobLevelsFixture, ChangesOutsideTransactionsOutliveRollbacks) {
    ASSERT_EQ(C->BlobWrite(kDoc, Nr, 0, 8, "outside!"), 0u);
    ASSERT_EQ(Begin(), 0u);
    ASSERT_EQ(C->BlobWrite(kDoc, Nr, 0, 3, "xyz"), 0u);
    ASSERT_EQ(Db->TransactionRollback(), 0u);
    EXPECT_EQ(Read(C, Nr), "outside!");

    ASSERT_EQ(Begin(), 0u);
    ASSERT_EQ(ModifyN(1), 0u);
    EXPECT_FALSE(Modified(Nr));
    ASSERT_EQ(Db->TransactionRollback(), 0u);
    EXPECT_EQ(StoredDoc(), "original");
    EXPECT_TRUE(Modified(Nr));
    ASSERT_EQ(ModifyN(2), 0u);
    EXPECT_EQ(StoredDoc(), "outside!");
}

// The rollbacks the engine makes on its own reach the handler too: the levels down to a deadlocked one,
// and the whole transaction when the context is forced to roll back.
TEST_F(BlobLevelsFixture, DeadlockAndForcedRollbacksUndoTheirLevels) {
    ASSERT_NO_FATAL_FAILURE(TwoLevels("AAAAAAAA", "BB"));
    Context()->Transaction()->CurrentLevel()->stlRollbackDeadlocked();
    int32_t level = -1;
    ASSERT_EQ(Db->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(Read(C, Nr), "AAAAAAAA");
    ASSERT_EQ(ModifyN(1), 0u);
    ASSERT_EQ(Db->TransactionCommit(), 0u);
    EXPECT_EQ(StoredDoc(), "AAAAAAAA");

    ASSERT_EQ(Begin(), 0u);
    ASSERT_EQ(C->BlobWrite(kDoc, Nr, 0, 2, "ZZ"), 0u);
    Context()->atcForceRollback();
    EXPECT_FALSE(Modified(Nr));
    ASSERT_EQ(ModifyN(2), 0u);
    EXPECT_EQ(StoredDoc(), "AAAAAAAA");
}

// The end of a level reaches the handler of every cursor that kept a change aside inside it, and no cursor
// closed in the meantime.
TEST_F(BlobLevelsFixture, LevelEndsReachEachCursorThatKeptChangesAside) {
    TkrServerTableCursor* other = OpenCursor();
    TkrServerTableCursor* closed = OpenCursor();
    ASSERT_NE(other, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_NO_FATAL_FAILURE(TwoLevels("AAAAAAAA", "BB"));
    ASSERT_EQ(other->BlobWrite(kDoc, Nr, 0, 3, "xyz"), 0u);
    ASSERT_EQ(closed->BlobWrite(kDoc, Nr, 0, 1, "q"), 0u);
    EXPECT_EQ(Read(other, Nr), "xyzginal");
    closed->Free();
    ASSERT_EQ(Db->TransactionRollback(), 0u);
    EXPECT_EQ(Read(C, Nr), "AAAAAAAA");
    EXPECT_EQ(Read(other, Nr), "original");
    ASSERT_EQ(Begin(), 0u);
    ASSERT_EQ(other->BlobWrite(kDoc, Nr, 0, 2, "zz"), 0u);
    ASSERT_EQ(Db->TransactionCommit(), 0u);
    ASSERT_EQ(Db->TransactionRollback(), 0u);
    EXPECT_EQ(Read(C, Nr), "original");
    EXPECT_EQ(Read(other, Nr), "original");
    EXPECT_EQ(static_cast<TkrCachingBlobHandler*>(C->BlobHandler())->CacheCount(), 0u);
    EXPECT_EQ(static_cast<TkrCachingBlobHandler*>(other->BlobHandler())->CacheCount(), 0u);
    other->Free();
}

// A record change that fails gives back what its hooks settled: a BLOB cut to nothing stays a pending
// change (not a deleted one), and the modify that follows the fix deletes it.
TEST_F(BlobLevelsFixture, AFailedModifyGivesItsSettledEntriesBack) {
    Bytes second = Fresh();
    Fields().SetFieldByIndexAsVariant(second.data(), 0, os::Variant(int32_t{2}));
    ASSERT_EQ(C->RecordInsert(krltNoLock, second.data()), 0u);
    ASSERT_EQ(C->BlobTruncate(kDoc, Nr, 0), 0u);
    Bytes record = Stored(C);
    Fields().SetFieldByIndexAsVariant(record.data(), 0, os::Variant(int32_t{2}));
    EXPECT_EQ(C->RecordModify(record.data(), true), DBIERR_KEYVIOL);
    uint32_t length = 1;
    EXPECT_EQ(C->BlobGetLength(kDoc, Nr, length, false), 0u);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(ModifyN(5), 0u);
    EXPECT_EQ(StoredDoc(), "");
    EXPECT_EQ(static_cast<TkrCachingBlobHandler*>(C->BlobHandler())->CacheCount(), 0u);
}

// Freeing a BLOB the client created deletes it, and the cursor says so (13058) so that the client drops
// the number.
TEST_F(BlobLevelsFixture, FreeingACreatedBlobReportsItsDeletion) {
    int64_t created = 0;
    ASSERT_EQ(C->BlobCreate(kDoc, created), 0u);
    EXPECT_EQ(C->BlobFree(kDoc, created), DBIERR_BLOBMODIFIED);
    EXPECT_FALSE(Modified(created));
}

// Many BLOBs created in a transaction before the records that name them: each record change's level end
// settles only what that change touched, while a nested level's rollback brings back the entries its
// inserts settled and its commit hands them outward, whatever the number of entries still pending.
TEST_F(BlobLevelsFixture, ManyPendingBlobsFollowTheLevelsOfTheirRecords) {
    constexpr int32_t kBlobs = 3000;
    const auto handler = [this] {
        return static_cast<TkrCachingBlobHandler*>(C->BlobHandler())->CacheCount();
    };
    const auto insert = [this](int32_t aID, int64_t aBlobNr) {
        Bytes record = Fresh();
        Fields().SetFieldByIndexAsVariant(record.data(), 0, os::Variant(aID));
        Fields().SetFieldByIndexAsVariant(record.data(), kN, os::Variant(aID));
        Fields().SetRecordField(kDoc, record.data(), &aBlobNr);
        return C->RecordInsert(krltNoLock, record.data());
    };
    ASSERT_EQ(Begin(), 0u);
    std::vector<int64_t> numbers(kBlobs);
    for (int32_t i = 0; i < kBlobs; ++i) {
        const std::string bytes = "blob " + std::to_string(i);
        ASSERT_EQ(C->BlobCreateWithData(kDoc, static_cast<uint32_t>(bytes.size()), bytes.data(), numbers[i]),
                  0u);
    }
    EXPECT_EQ(handler(), static_cast<size_t>(kBlobs));
    // A nested level inserts the first half and rolls back: every entry is pending again.
    ASSERT_EQ(Begin(), 0u);
    for (int32_t i = 0; i < kBlobs / 2; ++i) ASSERT_EQ(insert(10 + i, numbers[i]), 0u);
    EXPECT_EQ(handler(), static_cast<size_t>(kBlobs - kBlobs / 2));
    ASSERT_EQ(Db->TransactionRollback(), 0u);
    EXPECT_EQ(handler(), static_cast<size_t>(kBlobs));
    // Another inserts the first half and commits into the transaction, which inserts the rest itself.
    ASSERT_EQ(Begin(), 0u);
    for (int32_t i = 0; i < kBlobs / 2; ++i) ASSERT_EQ(insert(10 + i, numbers[i]), 0u);
    ASSERT_EQ(Db->TransactionCommit(), 0u);
    EXPECT_EQ(handler(), static_cast<size_t>(kBlobs - kBlobs / 2));
    for (int32_t i = kBlobs / 2; i < kBlobs; ++i) ASSERT_EQ(insert(10 + i, numbers[i]), 0u);
    EXPECT_EQ(handler(), 0u);
    ASSERT_EQ(Db->TransactionCommit(), 0u);
    for (const int32_t i : {0, kBlobs / 2 - 1, kBlobs / 2, kBlobs - 1})
        EXPECT_EQ(Read(Reader, numbers[i]), "blob " + std::to_string(i));
    uint32_t count = 0;
    ASSERT_EQ(Reader->GetRecordCount(count, false), 0u);
    EXPECT_EQ(count, static_cast<uint32_t>(kBlobs + 1));
}

}  // namespace
}  // namespace kr::test
