/*
 * Checks two BLOB handlers directly, without a table cursor: one that refuses the BLOB operations
 * tried on it, and one that passes them on to the BLOB engine. The fixture supplies a started
 * server with an open session. Each case creates its handlers as server objects on that session,
 * runs them inside one test transaction and frees them before the commit. A small link handler
 * takes the place of other tables, so results for links follow from the table name and BLOB number
 * alone.
 */
#include "engine/server/blob_handlers.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/foundation/errors.h"
#include "engine/server/server_test_engine.h"
#include "engine/storage/blob_test_support.h"

namespace kr::test {
namespace {

using testing_engine::TestEngine;

// Answers every link with the table name's length and bytes of its BLOB number.
class EchoLinkHandler : public TkrBaseBlobLinkHandler {
  public:
    using TkrBaseBlobLinkHandler::TkrBaseBlobLinkHandler;
    uint32_t BlobLinkRead(std::u16string_view, int64_t aBlobNr, uint32_t, uint32_t aLen,
                          os::Stream& aStream) override {
        // The number is cut to its low byte, so BLOB 3 fills the buffer with 3, and so would BLOB
        // 259.
        const std::vector<uint8_t> bytes(aLen, static_cast<uint8_t>(aBlobNr));
        aStream.WriteBuffer(bytes.data(), aLen);
        return 0;
    }
    uint32_t BlobLinkGetLength(std::u16string_view aTableName, int64_t, uint32_t& aLength) override {
        aLength = static_cast<uint32_t>(aTableName.size());
        return 0;
    }
};

class BlobHandlersTest : public BlobFileFixture {
  protected:
    BlobHandlersTest() {
        // The server is opened and set to started before the session is asked for, as the handlers
        // need that session as their owner.
        Server->Open();
        Server->SetState(krsStarted);
        EXPECT_EQ(0u, Server->SessionOpen(Session, u"alice", u"", u"10.0.0.1", 0));
        Open();
    }
    ~BlobHandlersTest() override { Server->SetState(krsInactive); }

    TkrComponentOwned<TestEngine> Server = krNewComponent<TestEngine>();
    TkrAbstractSession* Session = nullptr;
};

TEST_F(BlobHandlersTest, NullHandlerSupportsNothing) {
    auto* handler = krNewServerObject<TkrNullBlobHandler>(Session);
    TestTransaction t(Bm.get());
    // Starts at 5 so that the check for 0 proves the failed create reset it.
    int64_t nr = 5;
    EXPECT_EQ(DBIERR_NOTSUPPORTED, handler->BlobCreate(&t, 0, nr));
    EXPECT_EQ(0, nr);
    uint32_t length = 0;
    EXPECT_EQ(DBIERR_NOTSUPPORTED, handler->BlobGetLength(&t, 0, false, 1, length));
    os::BytesStream stream;
    EXPECT_EQ(DBIERR_NOTSUPPORTED, handler->BlobRead(&t, 0, false, 1, 0, 1, stream));
    EXPECT_EQ(DBIERR_NOTSUPPORTED, handler->BlobWrite(&t, 0, 1, 0, 0, nullptr));
    try {
        // The throw passes a code and no name, so the handler name in the expected text must come
        // from what the refused calls left behind.
        throw EkrBaseException(DBIERR_NOTSUPPORTED);
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(u"Operation not supported by TkrNullBlobHandler", e.GetErrorString());
    }
    std::u16string table = u"x";
    int64_t source = 9;
    EXPECT_FALSE(handler->BlobIsLink(&t, 0, 1, table, source));
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(0u, handler->BeforeInsert(&t, nullptr));
    EXPECT_FALSE(handler->NeedNested());
    handler->Free();
    t.Commit();
}

TEST_F(BlobHandlersTest, PassthroughAnswersTheEnginesResults) {
    auto* links = krNewServerObject<EchoLinkHandler>(Session);
    auto* handler = krNewServerObject<TkrPassthroughBlobHandler>(Session, Engine.get(), links);
    TestTransaction t(Bm.get());
    int64_t nr = 0;
    ASSERT_EQ(0u, handler->BlobCreate(&t, 0, nr));
    const std::vector<uint8_t> bytes = BlobPattern(5000);
    EXPECT_EQ(0u, handler->BlobWrite(&t, 0, nr, 0, 5000, bytes.data()));
    // The BLOB ends at 5000, so 5001 leaves a gap of one byte and is refused; the length check
    // below shows nothing was added.
    EXPECT_EQ(DBIERR_INVALIDBLOBOFFSET, handler->BlobWrite(&t, 0, nr, 5001, 1, bytes.data()));
    uint32_t length = 0;
    EXPECT_EQ(0u, handler->BlobGetLength(&t, 0, false, nr, length));
    EXPECT_EQ(5000u, length);
    os::BytesStream stream;
    EXPECT_EQ(0u, handler->BlobRead(&t, 0, false, nr, 0, 5000, stream));
    EXPECT_EQ(bytes, stream.Bytes());
    // Starts as true so that the refusal to free a BLOB with content is seen as a written false.
    bool deleted = true;
    EXPECT_EQ(0u, handler->BlobFree(&t, 0, nr, deleted));
    EXPECT_FALSE(deleted);
    // Links through the link handler; file BLOBs of remote callers only with the setting.
    int64_t link = 0;
    ASSERT_EQ(0u, handler->BlobCreateLink(&t, 0, u"Other", 3, link));
    EXPECT_EQ(0u, handler->BlobGetLength(&t, 0, false, link, length));
    EXPECT_EQ(5u, length);
    // The stream still holds the 5000 bytes read above, which would spoil the comparison.
    stream.Clear();
    EXPECT_EQ(0u, handler->BlobRead(&t, 0, false, link, 0, 2, stream));
    EXPECT_EQ(std::vector<uint8_t>({3, 3}), stream.Bytes());
    std::u16string table;
    int64_t source = 0;
    EXPECT_TRUE(handler->BlobIsLink(&t, 0, link, table, source));
    EXPECT_EQ(u"Other", table);
    int64_t file = 0;
    EXPECT_EQ(DBIERR_NOTSUFFTABLERIGHTS, handler->BlobCreateFile(&t, 0, u"f.txt", true, file));
    EXPECT_EQ(DBIERR_KR_FILEBLOBOPEN, handler->BlobCreateFile(&t, 0, u"../f.txt", false, file));
    EXPECT_EQ(0u, handler->BlobCreateFile(&t, 0, u"f.txt", false, file));
    EXPECT_EQ(0u, handler->BlobDelete(&t, 0, nr));
    // The handler was given the link handler's pointer, so it goes first.
    handler->Free();
    links->Free();
    t.Commit();
}

}  // namespace
}  // namespace kr::test
