// Seeded mutations of valid requests of every family: each must get exactly one reply (a result code),
// whatever the bytes; the sanitizer build shows any read outside the body.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/remoting/remoting_test_support.h"

namespace kr::test_remoting {
namespace {

class MutatedRequests : public DatabaseFixture {};

// All rounds share one session, database and cursor. A mutated request that is still valid takes
// effect, so later rounds run on whatever state the earlier ones left.
TEST_F(MutatedRequests, EveryMutationGetsExactlyOneReply) {
    ASSERT_EQ(Send(0x211, BuildBody(u"T")).Error, 0u);
    const Answer opened = Send(0x231, Body().U32(Db).SStr("T").U8(omReadWrite).U8(smShared).U32(0));
    ASSERT_EQ(opened.Error, 0u);
    const auto cursor = static_cast<uint32_t>(ReplyReader(opened.Data)->ReadInteger());
    // The tagged writer takes signed integers, while the packed bodies below take the same id
    // unsigned.
    const auto c = static_cast<int32_t>(cursor);
    // The seeds come in both body forms, tagged value streams and packed records, so the mutations
    // reach both kinds of body reader.
    const std::vector<std::pair<TkrMsgID, std::string>> seeds = {
        {0x106, Tagged([](TkrWriter& w) {
             w.WriteString(u"A");
             w.WriteString(u"/nowhere");
             w.WriteBoolean(false);
         })},
        {0x122, Tagged([](TkrWriter& w) {
             w.WriteString(u"Path");
             w.WriteString(u"/nowhere");
             w.WriteInteger(0);
             w.WriteInteger(2);
             w.WriteInteger(1);
             w.WriteInteger(9);
         })},
        {0x202, Tagged([&](TkrWriter& w) {
             w.WriteInteger(static_cast<int32_t>(Db));
             w.WriteBoolean(false);
             w.WriteBoolean(false);
             w.WriteInteger(1);
             w.WriteInteger(c);
         })},
        {0x211, BuildBody(u"U")},
        {0x221, Body().U32(Db).SStr("T")},
        {0x313, Tagged([&](TkrWriter& w) {
             w.WriteInteger(c);
             w.WriteInteger(4);
             // A size, then the bytes between list tags: the shape TkrTaggedBody::Block reads.
             w.WriteListBegin();
             w.Write("abcd", 4);
             w.WriteListEnd();
         })},
        {0x321, Body().U32(cursor).U8(0).U8(0).U8(0).U8(16).U8(0)},
        {0x373, Body().U32(cursor).U32(1).U32(0).U8(1).U8(1).Raw("\1\0\0\0")},
        {0x374, Body().U32(cursor).U32(1).U32(0).U8(1).U8(1).U8(0).U8(0).U8(0).U8(0).U8(1).Raw("\1\0\0\0")},
        {0x376, Body().U32(cursor).U32(1).U32(0).U32(4).U8(1).U8(1).U32(1).U32(0).U32(4).U8(1).U8(1).Raw(
                    "\1\0\0\0\2\0\0\0")},
        {0x377, Body().U32(cursor).U32(1).U32(0).U32(4).U8(1).U32(4).U8(1).Raw("\1\0\0\0\2\0\0\0")},
        {0x381, Body().U32(cursor).U32(1000).U8(3)},
        {0x382, Body().U32(cursor).U32(1).U32(8).Raw("12345678")},
        {0x361, Body().U32(cursor).U8(4).Raw("Nope")},
        {0x3A2, Tagged([&](TkrWriter& w) {
             w.WriteInteger(c);
             w.WriteString(u"S");
             w.WriteInteger(2);
             // Here the bytes follow their size directly, without list tags around them.
             w.Write("xy", 2);
         })},
        {0x395, Body().U32(cursor).I64(1).U32(0).U32(100)},
        {0x896, Tagged([&](TkrWriter& w) {
             w.WriteInteger(c);
             w.WriteInteger(2);
             w.WriteInteger(1);
             w.WriteInteger(0);
             w.WriteInteger(2);
             w.Write("xy", 2);
         })},
        {0x403, Tagged([](TkrWriter& w) {
             // The ids from here on are a fixed 1, not taken from a reply. The request need not
             // succeed, as only the reply's count and message are checked.
             w.WriteInteger(1);
             w.WriteInteger(1);
             w.WriteInteger(2);
             w.WriteString(u"P");
             w.WriteInteger(1);
             w.WriteInteger(3);
             w.WriteInteger(0);
         })},
        {0x503, Tagged([](TkrWriter& w) { w.WriteInteger(1); })},
        {0x902, Tagged([](TkrWriter& w) {
             w.WriteInteger(1);
             w.WriteBoolean(true);
             w.WriteBoolean(false);
             w.WriteInteger(0);
         })},
    };
    // The fixed seed repeats the same mutations on each run of a build, so a reported round can be
    // reproduced.
    std::mt19937 random(20261218);
    for (int round = 0; round < 3000; ++round) {
        // The 20 seeds take turns, 150 rounds each: round 41 uses index 1, message 0x122.
        const auto& [msg, valid] = seeds[static_cast<size_t>(round) % seeds.size()];
        // Each round mutates a fresh copy, so changes do not pile up on a seed.
        std::string body = valid;
        switch (random() % 4) {
            case 0:  // cut short
                // The new size is at most one less than the old, so at least one byte goes. The
                // empty case is kept apart to avoid a modulo by zero.
                body.resize(body.empty() ? 0 : random() % body.size());
                break;
            case 1:  // a byte changed
                // The new byte may equal the old one, which leaves the request valid.
                if (!body.empty()) body[random() % body.size()] = static_cast<char>(random());
                break;
            case 2:  // a length-sized field made huge
                // The offset is not aligned to fields. A 9-byte body gives offsets 0 to 5, the
                // last covering bytes 5 to 8. A 32-bit field hit squarely reads as 4294967295, or
                // -1 when signed.
                if (body.size() >= 4) std::memset(body.data() + random() % (body.size() - 3), 0xFF, 4);
                break;
            default:  // bytes added
                // Adds 0 to 7 copies of one byte value.
                body.append(random() % 8, static_cast<char>(random()));
        }
        const Answer answer = Send(msg, body);
        // Send answers by itself when the handler stays silent, so the count is never 0. A handler
        // that replies and then throws counts 2 and fails here.
        ASSERT_EQ(answer.Replies, 1) << std::hex << msg << " round " << std::dec << round;
        ASSERT_TRUE(answer.Msg == msg || answer.Msg == 255) << std::hex << msg;
    }
}

}  // namespace
}  // namespace kr::test_remoting
