/*
 * Checks filter engines and descriptors through their public calls: matching, switching by id,
 * removal, creation by class name and the stream frame. Most engine tests use a callback that
 * refuses every buffer, so a pass shows that the callback was not consulted. The stream tests
 * build frames by hand and compare error codes together with the thread's pending text. Tests that
 * need the threshold filter register it first, since its classes are looked up by name.
 */
#include "engine/dictionary/filter_descriptors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/dictionary/dictionary_stream_test_support.h"
#include "engine/foundation/exceptions.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace kr {
namespace {

using namespace testing;

bool Reject(void*, const uint8_t*) { return false; }

// A descriptor class for which nobody registered an engine.
class LonelyDescriptor : public TkrBaseFilterDescriptor {
  public:
    // The null registry does no harm here: CreateFor takes just the name from the descriptor's
    // class and searches the engine registry.
    static inline const Class ClassInfo{
        {u"TkrLonelyDescriptor", &TkrBaseFilterDescriptor::ClassInfo, nullptr}, nullptr};
    const Class& ClassType() const noexcept override { return ClassInfo; }
};

// The descriptor dies on return; the engine goes on working because it copied the callback and
// cookie.
std::unique_ptr<TkrBaseFilterEngine> RejectingEngine(bool aActive) {
    TkrCallbackFilterDescriptor descriptor(nullptr, &Reject);
    std::unique_ptr<TkrBaseFilterEngine> engine = TkrBaseFilterEngine::CreateFor(descriptor, nullptr);
    engine->SetActive(aActive);
    return engine;
}

// Fetches the text left by the last converted error, so it is called right after the failing step.
std::u16string PendingText() {
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    return text;
}

uint32_t ReadFrame(const Bytes& aBytes, std::unique_ptr<TkrBaseFilterDescriptor>& aDescriptor) {
    os::BytesStream stream(aBytes);
    return TkrBaseFilterDescriptor::CreateFromStream(stream, aDescriptor);
}

// Builds the expected bytes independently of WriteClassNameFrame. A name of 22 characters with the
// body {4} gives 24 bytes: 22, the name, 4. Names must stay within 255 characters to fit the
// length byte.
Bytes Frame(std::string_view aName, Bytes aBody) {
    Bytes bytes;
    bytes.reserve(1 + aName.size() + aBody.size());
    bytes.push_back(static_cast<uint8_t>(aName.size()));
    for (const char c : aName) bytes.push_back(static_cast<uint8_t>(c));
    bytes.insert(bytes.end(), aBody.begin(), aBody.end());
    return bytes;
}

TEST(FilterEngines, CallbackAndHubDecideTogether) {
    const uint8_t buffer[1] = {0};
    // A new engine is inactive and lets everything pass.
    EXPECT_TRUE(RejectingEngine(false)->MatchesBuffer(buffer));
    EXPECT_FALSE(RejectingEngine(true)->MatchesBuffer(buffer));
    // Active but without a callback: there is nothing to refuse the buffer, so it passes.
    TkrCallbackFilterDescriptor noCallback(nullptr, nullptr);
    auto passAll = TkrBaseFilterEngine::CreateFor(noCallback, nullptr);
    passAll->SetActive(true);
    EXPECT_TRUE(passAll->MatchesBuffer(buffer));

    // One active and one inactive member: the hub counts as active, and the single refusal is
    // enough to reject.
    TkrFilterEngineHub hub(RejectingEngine(true), RejectingEngine(false));
    EXPECT_TRUE(hub.Active());
    EXPECT_FALSE(hub.MatchesBuffer(buffer));
    // With the last active member switched off, the hub turns inactive without being told.
    hub.Filter(0).SetActive(false);
    EXPECT_FALSE(hub.Active());
    EXPECT_TRUE(hub.MatchesBuffer(buffer));
    // Activation by id: an id of no member changes nothing; id 0 switches every member.
    EXPECT_EQ(hub.ActivateFilter(hub.FilterID()), 10050u);
    // The hub's own id is not a member's id, so the failed call above must have left both members
    // off.
    EXPECT_FALSE(hub.Filter(0).Active() || hub.Filter(1).Active());
    EXPECT_EQ(hub.ActivateFilter(hub.Filter(1).FilterID()), 0u);
    EXPECT_TRUE(hub.Filter(1).Active());
    // The search for the second member's id must not switch the first on its way.
    EXPECT_FALSE(hub.Filter(0).Active());
    EXPECT_EQ(hub.ActivateFilter(0), 0u);
    EXPECT_TRUE(hub.Filter(0).Active());
    EXPECT_EQ(hub.DeactivateFilter(0), 0u);
    EXPECT_FALSE(hub.Active());
}

TEST(FilterEngines, RemovingMembersCollapsesTheHub) {
    std::unique_ptr<TkrBaseFilterEngine> filter =
        std::make_unique<TkrFilterEngineHub>(RejectingEngine(true), RejectingEngine(false));
    // This pointer dangles once the hub collapses, so the id and the second member's address are
    // taken beforehand.
    auto* hub = static_cast<TkrFilterEngineHub*>(filter.get());
    const TkrFilterID first = hub->Filter(0).FilterID();
    TkrBaseFilterEngine* second = &hub->Filter(1);
    EXPECT_NE(first, second->FilterID());
    // An unknown id must fail without freeing anything; the calls below still use the hub.
    EXPECT_EQ(filter->RemoveFilter(0xFFFFFFF0u, filter), 10050u);
    // The remaining member takes the hub's place.
    EXPECT_EQ(filter->RemoveFilter(first, filter), 0u);
    // Comparing addresses shows that the member itself was handed over, not a copy.
    EXPECT_EQ(filter.get(), second);
    // The survivor keeps its own state; it was created inactive.
    EXPECT_FALSE(filter->Active());
    // The pointer now holds a plain callback engine, so this runs the base removal and leaves
    // nothing behind.
    EXPECT_EQ(filter->RemoveFilter(second->FilterID(), filter), 0u);
    EXPECT_EQ(filter, nullptr);

    // The hub's own id removes the whole hub.
    filter = std::make_unique<TkrFilterEngineHub>(RejectingEngine(true), RejectingEngine(true));
    // The id is passed by value, so it stays valid while the hub that supplied it is destroyed.
    EXPECT_EQ(filter->RemoveFilter(filter->FilterID(), filter), 0u);
    EXPECT_EQ(filter, nullptr);
}

TEST(FilterEngines, EnginesAreFoundByTheDescriptorsClassName) {
    testing::RegisterTestFilter();
    TkrTestThresholdFilterDescriptor threshold(5);
    auto engine = TkrBaseFilterEngine::CreateFor(threshold, nullptr);
    EXPECT_EQ(engine->ClassType().Name, u"TkrTestThresholdFilterEngine");
    EXPECT_FALSE(engine->Active());
    engine->SetActive(true);
    // Values on either side of the threshold 5: 4 is refused and 5 itself passes.
    const uint8_t low[1] = {4}, high[1] = {5};
    EXPECT_FALSE(engine->MatchesBuffer(low));
    EXPECT_TRUE(engine->MatchesBuffer(high));
    // The copy must carry over both the threshold, which travels in the descriptor, and the active
    // state, which does not.
    auto copy = engine->Duplicate(nullptr);
    EXPECT_TRUE(copy->Active());
    EXPECT_FALSE(copy->MatchesBuffer(low));
    EXPECT_NE(copy->FilterID(), engine->FilterID());

    // A hub descriptor gives a hub of engines; an engine hub gives its descriptors back.
    TkrFilterDescriptorHub descriptors;
    // Two different classes in one hub, so each member has to find its own engine class.
    descriptors.AddFilter(std::make_unique<TkrTestThresholdFilterDescriptor>(3));
    descriptors.AddFilter(std::make_unique<TkrCallbackFilterDescriptor>(nullptr, &Reject));
    auto hub = TkrBaseFilterEngine::CreateFor(descriptors, nullptr);
    ASSERT_EQ(static_cast<TkrFilterEngineHub&>(*hub).FilterCount(), 2);
    auto back = hub->CreateDescriptor();
    EXPECT_EQ(static_cast<TkrFilterDescriptorHub&>(*back).FilterCount(), 2);

    // A descriptor class without an engine class.
    LonelyDescriptor lonely;
    EXPECT_TRUE(
        testing::Contains(testing::MessageOf([&] { TkrBaseFilterEngine::CreateFor(lonely, nullptr); }),
                          u"Unknown Filter engine: \"TkrLonelyEngine\""));
    EXPECT_EQ(ErrorCodeOf([&] { TkrBaseFilterEngine::CreateFor(lonely, nullptr); }), 15503u);
}

TEST(FilterDescriptors, StreamFrame) {
    testing::RegisterTestFilter();
    TkrTestThresholdFilterDescriptor threshold(9);
    os::BytesStream written;
    ASSERT_EQ(threshold.WriteToStream(written, krEngineVersion), 0u);
    // The whole frame is 34 bytes: the length 32, the 32 characters of the name and the body byte
    // 9.
    EXPECT_EQ(written.Bytes(), Frame("TkrTestThresholdFilterDescriptor", {9}));

    std::unique_ptr<TkrBaseFilterDescriptor> read;
    EXPECT_EQ(ReadFrame(written.TakeBytes(), read), 0u);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(static_cast<TkrTestThresholdFilterDescriptor&>(*read).Threshold, 9);
    // The short name without "Descriptor" finds the class too.
    EXPECT_EQ(ReadFrame(Frame("TkrTestThresholdFilter", {4}), read), 0u);
    EXPECT_EQ(static_cast<TkrTestThresholdFilterDescriptor&>(*read).Threshold, 4);

    // A class name cut short; an unknown class; a class without a stream form; a body that fails.
    EXPECT_EQ(ReadFrame({}, read), 9986u);
    // The length byte promises ten characters but three follow.
    EXPECT_EQ(ReadFrame({10, 'T', 'k', 'r'}, read), 9986u);
    // The pointer held the descriptor with threshold 4 before these calls, so null shows that a
    // failed read clears it.
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(ReadFrame(Frame("TkrNothing", {}), read), 12289u);
    EXPECT_EQ(PendingText(), u"Filter descriptor not supported: TkrNothing");
    // This class is registered, so the lookup succeeds and the missing Create is what fails; the
    // text differs from that of an unknown class.
    EXPECT_EQ(ReadFrame(Frame("TkrFilterDescriptorHub", {}), read), 12289u);
    EXPECT_EQ(PendingText(), u"TkrFilterDescriptorHub can not be created from a stream");
    // What the body raises is converted as at every boundary: an engine error keeps its code (and, made
    // from its code alone, leaves no text); anything else is an unexpected exception, named with its
    // class and message.
    EXPECT_EQ(ReadFrame(Frame("TkrTestThresholdFilterDescriptor", {0xFF}), read), 15498u);
    EXPECT_EQ(PendingText(), u"");
    // With no body byte to read, the class's reader raises a stream error, which is not an engine
    // error and so gets the general code.
    EXPECT_EQ(ReadFrame(Frame("TkrTestThresholdFilterDescriptor", {}), read), 15521u);
    // rfind with position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(PendingText().rfind(u"Unexpected exception object raised: [EReadError] ", 0), 0u)
        << os::Utf16ToUtf8(PendingText());
    EXPECT_EQ(read, nullptr);

    TkrCallbackFilterDescriptor callback(nullptr, &Reject);
    os::BytesStream none;
    EXPECT_EQ(callback.WriteToStream(none, krEngineVersion), 12289u);
    EXPECT_EQ(PendingText(), u"WriteToStream is not supported by TkrCallbackFilterDescriptor");
    // The refusal must come before any output, not even the class name frame.
    EXPECT_EQ(none.Size(), 0);
}

}  // namespace
}  // namespace kr
