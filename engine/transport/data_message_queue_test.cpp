/*
 * Tests the queue from the outside, through Push and Pop, with multipart payloads built by the
 * production writer krWriteSubMessage. The tests cover order and copying, the split into parts,
 * the early stop after a failed first part, and the refusal of damaged payloads. Damaged ones are
 * made by cutting or altering a well-formed payload, so each case breaks a single rule.
 */
#include "engine/transport/data_message_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/exceptions.h"

namespace kr {
namespace {

using Bytes = std::vector<uint8_t>;

struct Part {
    TkrMsgID Id;
    uint32_t Error;
    std::string Data;
};

// Adds up the sizes first because the writer works through a raw pointer, which a growing vector
// would invalidate. The check at the end confirms that the writer advanced by exactly the computed
// size.
Bytes Multipart(const std::vector<Part>& aParts) {
    size_t size = 0;
    for (const Part& p : aParts) size += krSubMessageHeaderSize + p.Data.size();
    Bytes bytes(size);
    uint8_t* at = bytes.data();
    for (const Part& p : aParts)
        at = krWriteSubMessage(at, p.Id, p.Error, p.Data.empty() ? nullptr : p.Data.data(),
                               static_cast<uint32_t>(p.Data.size()));
    EXPECT_EQ(at, bytes.data() + bytes.size());
    return bytes;
}

std::string DataOf(const TkrQueuedMessage& aMessage) {
    return std::string(static_cast<const char*>(aMessage.Msg.dmData),
                       static_cast<size_t>(aMessage.Msg.dmDataLen));
}

TEST(DataMessageQueue, FirstInFirstOutWithCopiedData) {
    TkrDataMessageQueue queue;
    EXPECT_EQ(queue.Pop(), nullptr);
    std::string data = "abc";
    int source = 0;
    queue.Push(&source, 0x301, 7, 1000, 0, data.data(), 3);
    // Changes the source after the Push; popping "abc" below proves that the queue holds its own
    // copy.
    data = "xyz";
    queue.Push(&source, 0x302, 7, 1000, 9990, nullptr, 0);
    auto first = queue.Pop();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Msg.dmMsg, 0x301u);
    EXPECT_EQ(first->Msg.dmSource, &source);
    EXPECT_EQ(DataOf(*first), "abc");
    auto second = queue.Pop();
    EXPECT_EQ(second->Msg.dmErrorCode, 9990u);
    EXPECT_EQ(second->Msg.dmData, nullptr);
    EXPECT_EQ(second->Msg.dmDataLen, 0);
    EXPECT_EQ(queue.Pop(), nullptr);
}

TEST(DataMessageQueue, MultipartPopsAsItsPartsAheadOfLaterMessages) {
    TkrDataMessageQueue queue;
    const Bytes whole = Multipart({{0x101, 0, "one"}, {0x102, 0, ""}, {0x103, 0, "three"}});
    queue.Push(nullptr, krMultipartMessageID, 5, 0, 0, whole.data(),
               static_cast<std::ptrdiff_t>(whole.size()));
    queue.Push(nullptr, 0x200, 5, 0, 0, "later", 5);
    std::vector<std::pair<TkrMsgID, std::string>> popped;
    while (auto m = queue.Pop()) {
        EXPECT_EQ(m->Msg.dmSessionID, 5u);
        popped.emplace_back(m->Msg.dmMsg, m->Msg.dmData ? DataOf(*m) : "<none>");
    }
    EXPECT_EQ(popped, (std::vector<std::pair<TkrMsgID, std::string>>{
                          {0x101, "one"}, {0x102, "<none>"}, {0x103, "three"}, {0x200, "later"}}));
}

TEST(DataMessageQueue, AnErrorInTheFirstPartDropsTheRest) {
    TkrDataMessageQueue queue;
    const Bytes whole = Multipart({{0x101, 10036, "why"}, {0x102, 0, "never"}});
    queue.Push(nullptr, krMultipartMessageID, 1, 0, 0, whole.data(),
               static_cast<std::ptrdiff_t>(whole.size()));
    auto m = queue.Pop();
    EXPECT_EQ(m->Msg.dmErrorCode, 10036u);
    EXPECT_EQ(DataOf(*m), "why");
    EXPECT_EQ(queue.Pop(), nullptr);
}

TEST(DataMessageQueue, MalformedMultipartIsRefusedAndLeavesTheRestQueued) {
    // Two parts of 15 bytes, 30 in all. The first 20 bytes end 5 bytes into the second header.
    // Without the last byte, the second part still claims 15 where 14 remain.
    const Bytes good = Multipart({{0x101, 0, "one"}, {0x102, 0, "two"}});
    const struct {
        const char* What;
        Bytes Payload;
    } cases[] = {
        {"cut inside a part header", Bytes(good.begin(), good.begin() + 20)},
        {"part runs past the end", Bytes(good.begin(), good.end() - 1)},
        {"part length below 12",
         [&] {
             Bytes b = good;
             // Byte 4 is the low byte of the first part's little-endian length, so this turns 15
             // into 11, one less than a header.
             b[4] = 11;
             return b;
         }()},
    };
    for (const auto& c : cases) {
        TkrDataMessageQueue queue;
        queue.Push(nullptr, krMultipartMessageID, 1, 0, 0, c.Payload.data(),
                   static_cast<std::ptrdiff_t>(c.Payload.size()));
        queue.Push(nullptr, 0x200, 1, 0, 0, nullptr, 0);
        // In the first two cases part "one" is well formed, yet it must not be delivered: the next
        // Pop has to give 0x200, so a damaged payload yields no parts.
        EXPECT_THROW(queue.Pop(), EkrBaseException) << c.What;
        auto next = queue.Pop();
        ASSERT_NE(next, nullptr) << c.What;
        EXPECT_EQ(next->Msg.dmMsg, 0x200u);
    }
}

}  // namespace
}  // namespace kr
