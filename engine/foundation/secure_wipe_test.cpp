#include "engine/foundation/secure_wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace kr {
namespace {

// Every byte of the buffer the container still owns, looked at through its pointer: the wipe must have
// reached its whole capacity, also the part past the size that once held a longer secret.
template <class TContainer>
bool OwnedBytesAreZero(const TContainer& aContainer, const void* aBuffer, size_t aBytes) {
    EXPECT_EQ(static_cast<const void*>(aContainer.data()), aBuffer) << "the buffer was given up";
    const auto* bytes = static_cast<const uint8_t*>(aBuffer);
    return std::all_of(bytes, bytes + aBytes, [](uint8_t b) { return b == 0; });
}

TEST(SecureWipeTest, ContainersAreWipedThroughTheirWholeCapacityAndLeftEmpty) {
    std::string ansi(100, 'p');
    ansi.resize(10);  // the rest of the capacity still holds the longer secret
    const void* ansiBuffer = ansi.data();
    const size_t ansiBytes = ansi.capacity();
    krSecureWipe(ansi);
    EXPECT_TRUE(ansi.empty());
    EXPECT_TRUE(OwnedBytesAreZero(ansi, ansiBuffer, ansiBytes));

    std::u16string wide(u"a short one");  // held inside the string object itself
    const void* wideBuffer = wide.data();
    const size_t wideBytes = wide.capacity() * 2;
    krSecureWipe(wide);
    EXPECT_TRUE(wide.empty());
    EXPECT_TRUE(OwnedBytesAreZero(wide, wideBuffer, wideBytes));

    std::vector<uint8_t> bytes(64, 0xA5);
    bytes.pop_back();
    const void* bytesBuffer = bytes.data();
    krSecureWipe(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(bytes.capacity(), 64u);
    EXPECT_TRUE(OwnedBytesAreZero(bytes, bytesBuffer, 64));

    std::array<uint32_t, 4> words = {1, 2, 3, 4};
    krSecureWipe(words);
    EXPECT_EQ(words, (std::array<uint32_t, 4>{}));

    uint8_t raw[5] = {1, 2, 3, 4, 5};
    krSecureWipe(raw + 1, 3);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 5), (std::vector<uint8_t>{1, 0, 0, 0, 5}));
    krSecureWipe(nullptr, 0);  // nothing to do
}

TEST(SecureWipeTest, TheGuardWipesOnEveryWayOut) {
    std::u16string password(u"correct horse battery staple");
    {
        TkrWipeGuard guard(password);
        EXPECT_EQ(password.size(), 28u);  // usable while guarded
    }
    EXPECT_TRUE(password.empty());

    std::vector<uint8_t> key(32, 7);
    const void* buffer = key.data();
    try {
        TkrWipeGuard guard(key);
        throw std::runtime_error("login failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(OwnedBytesAreZero(key, buffer, 32));
}

}  // namespace
}  // namespace kr
