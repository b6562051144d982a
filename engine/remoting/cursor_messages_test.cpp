// The cursor family over the harness transport and a local engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "engine/remoting/remoting_test_support.h"
#include "engine/server/engine_interface.h"

namespace kr::test_remoting {
namespace {

struct Part {
    TkrMsgID Msg;
    uint32_t Code;
    std::string Data;
};

// The parts of a multipart reply (id 255, code 0), checked for a consistent layout.
std::vector<Part> Parts(const Answer& aAnswer) {
    EXPECT_EQ(aAnswer.Msg, 255u);
    EXPECT_EQ(aAnswer.Error, 0u);
    std::vector<Part> parts;
    size_t at = 0;
    while (at + 12 <= aAnswer.Data.size()) {
        const uint32_t length = Le32(aAnswer.Data, at + 4);
        EXPECT_GE(length, 12u);
        EXPECT_LE(at + length, aAnswer.Data.size());
        parts.push_back(
            {Le32(aAnswer.Data, at), Le32(aAnswer.Data, at + 8), aAnswer.Data.substr(at + 12, length - 12)});
        at += length;
    }
    EXPECT_EQ(at, aAnswer.Data.size());
    return parts;
}

class CursorMessages : public DatabaseFixture {
  protected:
    CursorMessages() {
        EXPECT_EQ(Send(0x211, BuildBody(u"T")).Error, 0u);
        CursorID = Open();
        EXPECT_EQ(TkrAbstractServerObject::LookupByID(Session, CursorID, Cur), 0u);
        RecordSize = static_cast<uint32_t>(Cur->acGetTableDescriptor()->FieldsDescriptor().RecordLength());
    }
    uint32_t Open() {
        const Answer answer = Send(0x231, Body().U32(Db).SStr("T").U8(omReadWrite).U8(smShared).U32(0));
        EXPECT_EQ(answer.Error, 0u);
        return ReplyReader(answer.Data)->ReadInteger();
    }
    std::string Record(int32_t aK) { return RecordOf(Cur, aK); }
    int32_t KOf(const std::string& aRecord) {
        std::string copy = aRecord;
        copy.resize(RecordSize + 8);
        return Cur->GetFieldAsVariantSelf(reinterpret_cast<const uint8_t*>(copy.data()), 0).AsInt32();
    }
    std::string InsertBody(const std::string& aRecord, int32_t aRecordSize, int32_t aBookmarkSize) {
        return Tagged([&](TkrWriter& w) {
            w.WriteInteger(static_cast<int32_t>(CursorID));
            w.WriteInteger(int32_t{krltNoLock});
            w.WriteInteger(aRecordSize);
            w.WriteListBegin();
            w.Write(aRecord.data(), static_cast<int32_t>(aRecord.size()));
            w.WriteListEnd();
            w.WriteInteger(aBookmarkSize);
        });
    }
    std::string GetBody(uint32_t aRecordSize, uint32_t aBookmarkSize) {
        return Body()
            .U32(CursorID)
            .U8(krltNoLock)
            .U8(aRecordSize & 0xFF)
            .U8(aRecordSize >> 8)
            .U8(aBookmarkSize & 0xFF)
            .U8(aBookmarkSize >> 8);
    }
    uint32_t Count() {
        uint32_t count = 0;
        EXPECT_EQ(Cur->GetRecordCount(count, false), 0u);
        return count;
    }

    uint32_t CursorID = 0;
    TkrAbstractCursor* Cur = nullptr;
    uint32_t RecordSize = 0;
};

TEST_F(CursorMessages, InsertAnswersThreePartsAndReadsComeWithTheirBookmark) {
    for (int32_t k : {1, 2, 3}) {
        const std::vector<Part> parts =
            Parts(Send(0x331, InsertBody(Record(k), static_cast<int32_t>(RecordSize), 0)));
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0].Msg, 0x331u);
        EXPECT_TRUE(parts[0].Data.empty());
        EXPECT_EQ(parts[1].Msg, 0x321u);
        EXPECT_EQ(parts[1].Code, 0u);
        EXPECT_EQ(KOf(parts[1].Data), k) << "the record as the table holds it";
        EXPECT_EQ(parts[2].Msg, 0x311u);
        EXPECT_TRUE(parts[2].Data.empty()) << "the third part is 12 bytes when no bookmark is asked for";
    }
    EXPECT_EQ(Count(), 3u);
    ASSERT_EQ(Send(0x301, Body().U32(CursorID)).Error, 0u);
    std::string lastBookmark;
    for (int32_t k : {1, 2, 3}) {
        const std::vector<Part> parts = Parts(Send(0x322, GetBody(RecordSize, 64)));
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].Msg, 0x322u);
        EXPECT_EQ(KOf(parts[0].Data), k);
        EXPECT_EQ(parts[1].Msg, 0x311u);
        EXPECT_EQ(parts[1].Data.size(), 64u);
        lastBookmark = parts[1].Data;
    }
    Answer answer = Send(0x322, GetBody(RecordSize, 64));
    EXPECT_EQ(answer.Msg, 0x322u);
    EXPECT_EQ(answer.Error, DBIERR_EOF);
    EXPECT_TRUE(answer.Data.empty());
    answer = Send(0x321, GetBody(0, 0));
    EXPECT_EQ(answer.Msg, 0x321u);
    EXPECT_TRUE(answer.Data.empty());
    // Back to the third record by its bookmark, then delete it with read-back.
    ASSERT_EQ(Send(0x313, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(CursorID));
                       w.WriteInteger(64);
                       w.WriteListBegin();
                       w.Write(lastBookmark.data(), 64);
                       w.WriteListEnd();
                   }))
                  .Error,
              0u);
    answer = Send(0x333, Body().U32(CursorID).U8(RecordSize & 0xFF).U8(RecordSize >> 8));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(answer.Data.size(), RecordSize)
        << "the deleted record's buffer (the local engine leaves it as passed)";
    EXPECT_EQ(Count(), 2u);
}

TEST_F(CursorMessages, RangeSetAnswersTwoPartsEvenForAStranger) {
    std::vector<Part> parts = Parts(
        Send(0x376, Body().U32(CursorID).U32(0).U32(0).U32(0).U8(1).U8(0).U32(0).U32(0).U32(0).U8(1).U8(0)));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].Msg, 0x376u);
    EXPECT_EQ(parts[0].Code, 0u);
    EXPECT_EQ(parts[1].Msg, 0x301u);
    EXPECT_EQ(parts[1].Code, 0u);
    parts = Parts(Send(
        0x376, Body().U32(CursorID + 500).U32(0).U32(0).U32(0).U8(1).U8(0).U32(0).U32(0).U32(0).U8(1).U8(0)));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].Code, DBIERR_INVALIDHNDL);
    EXPECT_EQ(parts[1].Code, DBIERR_INVALIDHNDL);
    EXPECT_EQ(Send(0x375, Body().U32(CursorID)).Error, 0u);
}

TEST_F(CursorMessages, DuplicateIndexesAndMembers) {
    Answer answer = Send(0x372, Body().U32(CursorID));
    ASSERT_EQ(answer.Error, 0u);
    const uint32_t index = Le32(answer.Data);
    answer = Send(0x3C1, Body().U32(CursorID).U8(omReadOnly));
    ASSERT_EQ(answer.Error, 0u);
    ASSERT_EQ(answer.Data.size(), 8u);
    const uint32_t copy = Le32(answer.Data);
    EXPECT_NE(copy, CursorID);
    EXPECT_EQ(Le32(answer.Data, 4), index);
    EXPECT_EQ(Send(0x372, Body().U32(copy)).Data, std::string(reinterpret_cast<const char*>(&index), 4));
    const TkrSessionID other = Login(u"");
    EXPECT_EQ(Transport->Send(other, 0x372, Body().U32(copy)).Error, DBIERR_INVALIDHNDL)
        << "a cursor of another session";
    answer = Send(0x378, Tagged([&](TkrWriter& w) {
                      w.WriteInteger(static_cast<int32_t>(CursorID));
                      w.WriteString(u"ByK");
                      w.WriteInteger(0);
                      w.WriteBoolean(false);
                  }));
    ASSERT_EQ(answer.Error, 0u) << os::Utf16ToUtf8(test_local::ThreadErrorText());
    ReplyReader reader(answer.Data);
    reader->ReadInteger();
    EXPECT_EQ(reader->Position(), static_cast<int64_t>(answer.Data.size()));
    answer = Send(0x371, Body().U32(CursorID).SStr("NoSuchIndex").U32(0).U8(0));
    EXPECT_NE(answer.Error, 0u);
    EXPECT_EQ(answer.Data, std::string(4, '\0'));
    EXPECT_EQ(Send(0x3F0, Body().U32(CursorID).U32(100)).Error, 0u);
    EXPECT_EQ(Send(0x3FF, Body().U32(copy)).Error, 0u);
    EXPECT_EQ(Send(0x372, Body().U32(copy)).Error, DBIERR_INVALIDHNDL);
    EXPECT_EQ(Send(0x3B2, Body().U32(CursorID).U8(krltReadLock)).Error, 0u);
    answer = Send(0x3B1, Body().U32(CursorID).U8(krltReadLock));
    EXPECT_EQ(answer.Error, 0u);
    EXPECT_EQ(answer.Data, std::string("\x01", 1)) << "lpYesByUs";
    EXPECT_EQ(Send(0x3B3, Body().U32(CursorID).U8(krltReadLock).U8(1)).Error, 0u);
}

TEST_F(CursorMessages, HostileBodiesAnswerInvalidParameterAndChangeNothing) {
    ASSERT_EQ(Parts(Send(0x331, InsertBody(Record(7), static_cast<int32_t>(RecordSize), 0))).size(), 3u);
    const std::string record = Record(8);
    const auto id = static_cast<int32_t>(CursorID);
    const struct Case {
        TkrMsgID Msg;
        std::string Body;
    } cases[] = {
        {0x301, "\1\2\3"},
        {0x311, Body().U32(CursorID).Raw("\1")},
        {0x312, Tagged([&](TkrWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(1000000);
             w.WriteListBegin();
         })},
        {0x313, Tagged([&](TkrWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(-4);
         })},
        {0x321, GetBody(3, 0)},  // a record buffer smaller than the record
        {0x322, Body().U32(CursorID).U8(0).U8(1)},
        {0x331, InsertBody(record.substr(0, record.size() - 2), static_cast<int32_t>(RecordSize), 0)},
        {0x331, InsertBody(record, static_cast<int32_t>(RecordSize) + 2, 0)},
        {0x331, InsertBody(record.substr(0, 3), 3, 0)},
        {0x332,
         InsertBody(record, static_cast<int32_t>(RecordSize), 0)},  // an integer where a Boolean belongs
        {0x333, Body().U32(CursorID).U8(2).U8(0)},
        {0x341, Body().U32(CursorID).U8(9)},
        {0x352, Body().U32(CursorID)},
        {0x371, Body().U32(CursorID).SStr("ByK").U32(0)},
        {0x373, Body().U32(CursorID).U32(1).U32(0).U8(0)},
        {0x374, Body().U32(CursorID).U32(1).U32(0).U8(1).U8(1).U8(0).U8(0).U8(0)},
        {0x376,
         Body().U32(CursorID).U32(1).U32(0).U32(0x7FFFFFFF).U8(1).U8(1).U32(0).U32(0).U32(0).U8(1).U8(0)},
        {0x376, Body()
                    .U32(CursorID)
                    .U32(1)
                    .U32(0)
                    .U32(static_cast<uint32_t>(-8))
                    .U8(1)
                    .U8(1)
                    .U32(0)
                    .U32(0)
                    .U32(0)
                    .U8(1)
                    .U8(0)},
        {0x376, Body().U32(CursorID).U32(1).U32(0).U32(4).U8(1).U8(1).U32(0).U32(0).U32(4).U8(1).U8(0).Raw(
                    "abcdefg")},
        {0x377, Body().U32(CursorID).U32(1).U32(0).U32(4).U8(1).U32(4).U8(1).Raw("abcd")},
        {0x3B3, Body().U32(CursorID).U8(1)},
        {0x3C1, Body().U32(CursorID)},
        {0x3C2, Tagged([&](TkrWriter& w) { w.WriteInteger(id); })},
        {0x3F0, Body().U32(CursorID)},
    };
    for (const Case& c : cases) {
        const Answer answer = Send(c.Msg, c.Body);
        EXPECT_EQ(answer.Error, DBIERR_INVALIDPARAM) << std::hex << c.Msg;
        EXPECT_EQ(answer.Replies, 1) << std::hex << c.Msg;
    }
    EXPECT_EQ(Count(), 1u);
    TkrAbstractDatabase* database = nullptr;
    ASSERT_EQ(TkrAbstractServerObject::LookupByID(Session, Db, database), 0u);
    EXPECT_EQ(database->CursorCount(), 1) << "no cursor duplicated";
    ASSERT_EQ(Send(0x301, Body().U32(CursorID)).Error, 0u);
    const Answer answer = Send(0x322, GetBody(RecordSize, 0));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(KOf(answer.Data), 7);
}

TEST_F(CursorMessages, EndsRecordNumbersPriorRecordsAnotherCursorsPositionLocksAndAutoInc) {
    for (int32_t k : {1, 2, 3})
        ASSERT_EQ(Send(0x331, InsertBody(Record(k), static_cast<int32_t>(RecordSize), 0)).Msg, 255u);
    // From the end backwards: 3, 2, 1, then the beginning.
    ASSERT_EQ(Send(0x303, Body().U32(CursorID)).Error, 0u);
    for (int32_t k : {3, 2, 1}) {
        const Answer answer = Send(0x323, GetBody(RecordSize, 0));
        ASSERT_EQ(answer.Error, 0u);
        EXPECT_EQ(KOf(answer.Data), k);
    }
    EXPECT_EQ(Send(0x323, GetBody(RecordSize, 0)).Error, DBIERR_BOF);
    // Record numbers, counted from either end.
    ASSERT_EQ(Send(0x317, Body().U32(CursorID).U32(2).U8(0)).Error, 0u);
    Answer answer = Send(0x316, Body().U32(CursorID).U8(0));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(Le32(answer.Data), 2u);
    EXPECT_EQ(KOf(Send(0x321, GetBody(RecordSize, 0)).Data), 2);
    answer = Send(0x316, Body().U32(CursorID).U8(1));
    EXPECT_EQ(Le32(answer.Data), 2u) << "the middle of three from the other end too";
    ASSERT_EQ(Send(0x317, Body().U32(CursorID).U32(1).U8(1)).Error, 0u);
    EXPECT_EQ(KOf(Send(0x321, GetBody(RecordSize, 0)).Data), 3) << "the first from the end";
    // A second cursor takes the first's position.
    const uint32_t second = Open();
    ASSERT_EQ(Send(0x302, Body().U32(second).U32(CursorID)).Error, 0u);
    EXPECT_EQ(
        KOf(Send(0x321,
                 Body().U32(second).U8(krltNoLock).U8(RecordSize & 0xFF).U8(RecordSize >> 8).U8(0).U8(0))
                .Data),
        3);
    EXPECT_EQ(Send(0x302, Body().U32(second).U32(Db)).Error, DBIERR_INVALIDHNDL) << "no cursor";
    // A record lock taken with a read is released by 0x342.
    ASSERT_EQ(Send(0x321, Body().U32(CursorID).U8(krltWriteLock).U8(0).U8(0).U8(0).U8(0)).Error, 0u);
    answer = Send(0x341, Body().U32(CursorID).U8(krltWriteLock));
    EXPECT_EQ(answer.Data, std::string("\x01", 1)) << "locked by us";
    EXPECT_EQ(Send(0x342, Body().U32(CursorID).U8(1)).Error, 0u);
    answer = Send(0x341, Body().U32(CursorID).U8(krltWriteLock));
    EXPECT_EQ(answer.Data, std::string("\x00", 1)) << "released";
    // The table has no auto-increment field: its value reads 0 and cannot be set.
    answer = Send(0x351, Body().U32(CursorID));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(answer.Data, std::string(4, '\0'));
    EXPECT_EQ(Send(0x352, Body().U32(CursorID).U32(41)).Error, DBIERR_NOTSUPPORTED);
    EXPECT_EQ(Send(0x351, Body().U32(CursorID)).Data, std::string(4, '\0'));
    EXPECT_EQ(Send(0x3FF, Body().U32(second)).Error, 0u);
}

// The log's entries as (priority, text) pairs since the last call.
std::vector<std::pair<TkrLogPriority, std::u16string>> TakeEntries(test_support::MemoryLog& aLog) {
    std::vector<std::pair<TkrLogPriority, std::u16string>> entries;
    for (const auto& entry : aLog.fEntries) entries.emplace_back(entry->GetPriority(), entry->GetMsg());
    aLog.fEntries.clear();
    return entries;
}

TEST_F(CursorMessages, RecordsAreDumpedAtDebugPriorityAndBookmarksWithTheirFields) {
    Handler->SetEventLogEnabled(true);
    TakeLog();
    ASSERT_EQ(Send(0x331, InsertBody(Record(5), static_cast<int32_t>(RecordSize), 64)).Msg, 255u);
    using Entry = std::pair<TkrLogPriority, std::u16string>;
    const std::vector<Entry> fields = {{lpDebug, uR"(    Field #0 "K" krtInt32 [5])"},
                                       {lpDebug, uR"(    Field #1 "Name" krtShortString [*** NULL ***])"}};
    const auto hex = [](uint32_t aValue) {
        char text[16];
        std::snprintf(text, sizeof text, "%X", aValue);
        return std::u16string(text, text + std::strlen(text));
    };
    std::vector<Entry> expected = {{lpInfo, u"CursorRecordInsert"},
                                   {lpInfo, u"  SessionID [" + hex(Session) + u"]"},
                                   {lpInfo, u"  CursorID  [" + hex(CursorID) + u"]"},
                                   {lpInfo, u"  LockType  [krltNoLock]"},
                                   {lpInfo, u"  RecSize   [32]"},
                                   {lpInfo, u"  BMSize    [64]"}};
    expected.insert(expected.end(), fields.begin(), fields.end());  // the record as sent
    expected.insert(expected.end(),
                    {{lpInfo, u"-OK-"}, {lpInfo, u"CursorRecordGet (multipart)"}, {lpInfo, u"-OK-"}});
    expected.insert(expected.end(), fields.begin(), fields.end());  // the record as stored
    expected.insert(expected.end(), {{lpInfo, u"CursorGetBookmark (multipart)"},
                                     {lpInfo, u"-OK-"},
                                     {lpInfo, u"    bmHash    [12648448]"},
                                     {lpInfo, u"    bmIndexID [0]"},
                                     {lpInfo, u"    bmPos     [ippOnKey]"},
                                     {lpInfo, u"    bmKeyValid[True]"},
                                     {lpInfo, u"    bmDeleted [False]"},
                                     {lpInfo, u"    bmFill1   [0]"},
                                     {lpInfo, u"    bmRefNr   [21474836481 -> 5:1]"},
                                     {lpInfo, u"    bmKeyLen  [8]"},
                                     {lpInfo, u"      Decoded:[21474836481]"}});
    EXPECT_EQ(TakeEntries(*Log), expected);

    // A record shorter than the table's is refused; its dump shows no fields (none is read past it).
    EXPECT_EQ(Send(0x331, InsertBody(Record(6).substr(0, 4), 4, 0)).Error, DBIERR_INVALIDPARAM);
    for (const auto& [priority, text] : TakeEntries(*Log))
        EXPECT_EQ(text.find(u"Field #"), std::u16string::npos);
    // Reads dump what they read; a bookmark handed in is dumped before the call.
    ASSERT_EQ(Send(0x301, Body().U32(CursorID)).Error, 0u);
    TakeLog();
    const std::vector<Part> parts = Parts(Send(0x322, GetBody(RecordSize, 64)));
    ASSERT_EQ(parts.size(), 2u);
    std::u16string all;
    for (const auto& line : TakeLog()) all += line + u"|";
    EXPECT_NE(all.find(uR"(-OK-|    Field #0 "K" krtInt32 [5]|)"), std::u16string::npos)
        << os::Utf16ToUtf8(all);
    EXPECT_NE(all.find(u"    bmKeyLen  [8]|      Decoded:"), std::u16string::npos);
    Send(0x313, Tagged([&](TkrWriter& w) {
             w.WriteInteger(static_cast<int32_t>(CursorID));
             w.WriteInteger(64);
             w.WriteListBegin();
             w.Write(parts[1].Data.data(), 64);
             w.WriteListEnd();
         }));
    all.clear();
    for (const auto& line : TakeLog()) all += line + u"|";
    EXPECT_NE(all.find(u"  BMSize    [64]|    bmHash    [12648448]|"), std::u16string::npos)
        << os::Utf16ToUtf8(all);
}

}  // namespace
}  // namespace kr::test_remoting
