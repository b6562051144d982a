/*
 * Exercises the two built-in block encryption engines through the registry's factory function: a
 * 48-byte array stands for the header area, creating an engine fills it, and later builds open the
 * same bytes. Small helpers build engines, encipher blocks and turn decoding exceptions into
 * result codes, so the tests compare plain numbers. One test goes through a real table file and
 * deciphers the stored bytes with the bare cipher, which pins the disk layout independently of the
 * engine. The GCM tests run in a fixture that lowers the password iteration count and restores it
 * afterwards. Default keys and iteration counts are process-wide settings, so a test that changes
 * one must put it back.
 */
#include "engine/storage/block_encryption.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/storage/table_file_test_support.h"
#include "engine/storage/table_header.h"

namespace kr {
namespace {

using Passwords = std::vector<std::u16string>;
using Area = std::array<uint8_t, 48>;

// Builds an engine over `aArea` (none for an empty span) and answers the result code; the text of a
// failure is left in *aText.
uint32_t Build(std::unique_ptr<TkrBaseEncryptionEngine>& aEngine, const Passwords& aPasswords,
               TkrEncryptionHeader aArea, bool aCreating, bool aForServer = false,
               std::u16string* aText = nullptr) {
    // A failed build comes back as a code, not an exception; the engine pointer is then expected
    // to be null even if it held an engine before the call.
    const uint32_t code = TkrBaseEncryptionEngine::CreateEngine(u"kr1xDefault", aPasswords, aArea, aCreating,
                                                                aForServer, aEngine);
    if (code != 0 && aText != nullptr) {
        // The text is kept per thread, so it has to be fetched on the thread that made the failing
        // call. Its stored code must agree with the returned one, or the text would belong to some
        // earlier failure.
        uint32_t last = 0;
        EkrBaseException::GetLastConvertedException(last, *aText);
        EXPECT_EQ(last, code);
    }
    return code;
}

// For builds that must succeed. The check is nonfatal because GoogleTest's fatal assertions need a
// function returning void.
std::unique_ptr<TkrBaseEncryptionEngine> MustBuild(const Passwords& aPasswords, TkrEncryptionHeader aArea,
                                                   bool aCreating, bool aForServer = false) {
    std::unique_ptr<TkrBaseEncryptionEngine> engine;
    EXPECT_EQ(Build(engine, aPasswords, aArea, aCreating, aForServer), 0u);
    return engine;
}

// Deterministic filler, so a test can regenerate the expected bytes from size and seed instead of
// keeping a copy. The sum is cut to a byte: seed 16 gives 16, 47, 78 and so on. As 31 is odd, 256
// consecutive bytes hold 256 different values before the pattern repeats.
std::vector<uint8_t> Content(size_t aSize, uint8_t aSeed) {
    std::vector<uint8_t> block(aSize);
    for (size_t i = 0; i < aSize; ++i) block[i] = static_cast<uint8_t>(aSeed + i * 31);
    return block;
}

// Enciphers a block as the block file does (the last 16 bytes are the engine's) and answers it.
std::vector<uint8_t> Code(TkrBaseEncryptionEngine& aEngine, const std::vector<uint8_t>& aPlain,
                          uint32_t aNumber = 7) {
    // The output is as long as the input: the engine overwrites the last 16 bytes with its IV
    // words and MAC, so the plain bytes there are not stored.
    std::vector<uint8_t> out(aPlain.size());
    std::vector<uint8_t> cookie, checksum;
    aEngine.CodeBlockEx(aPlain.data(), out.data(), static_cast<uint32_t>(out.size()), aNumber, cookie,
                        checksum);
    return out;
}

// The engine's view of a stored block: deciphered, or the code of the failure.
uint32_t Decode(TkrBaseEncryptionEngine& aEngine, std::vector<uint8_t>& aBlock) {
    // Starts with one byte in it, so that the emptiness check after decoding proves the engine
    // cleared the cookie rather than left it untouched.
    std::vector<uint8_t> cookie = {1};
    try {
        // The block number is fixed at 7, the default with which Code enciphers; the two must stay
        // equal for an engine that ties a block to its place.
        aEngine.DecodeBlockEx(aBlock.data(), static_cast<uint32_t>(aBlock.size()), 7, cookie);
        EXPECT_TRUE(cookie.empty());
        return 0;
    } catch (const EkrBaseException& e) {
        // Only the library's exceptions become codes; an exception of another type passes through
        // and fails the test.
        return e.GetErrorCode();
    }
}

// Leaves out the last 16 bytes, which hold the trailer after enciphering and so cannot match the
// plain block. Both blocks must have the same size, and at least 16 bytes.
bool SameBody(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return std::equal(a.begin(), a.end() - 16, b.begin());
}

TEST(BlockEncryptionTest, BlocksCarryATrailerAndAnyChangedByteGives8962) {
    Area area{};
    auto engine = MustBuild({}, area, true);
    for (uint32_t size : {4096u, 65536u}) {
        // The seed follows from the size: 4096 gives 16, while 65536 gives 256, which the cast
        // cuts to 0.
        const auto plain = Content(size, static_cast<uint8_t>(size >> 8));
        const auto first = Code(*engine, plain), second = Code(*engine, plain);
        EXPECT_FALSE(SameBody(first, plain));
        EXPECT_NE(first, second);  // a new IV every time
        // Iterates over copies, because decoding works in place and first is needed intact for the
        // damage checks below.
        for (auto stored : {first, second}) {
            ASSERT_EQ(Decode(*engine, stored), 0u);
            EXPECT_TRUE(SameBody(stored, plain));
        }
        // One position per region and edge. For 4096 bytes: 0, 2048 and 4079 lie in the body (4079
        // is its last byte), 4080 and 4084 start the IV words L and R, 4088 and 4095 are the first
        // and last bytes of the MAC.
        for (size_t at : {size_t{0}, size_t{size / 2}, size_t{size - 17}, size_t{size - 16},
                          size_t{size - 12}, size_t{size - 8}, size_t{size - 1}}) {
            auto damaged = first;
            damaged[at] ^= 0x01;
            EXPECT_EQ(Decode(*engine, damaged), DBIERR_FILECORRUPT) << size << " at " << at;
        }
    }
    // Another table's key reads nothing.
    Area other{};
    // Both tables have no password and so share the default key, yet their data keys differ. The
    // failure therefore shows that blocks depend on the table's own data key.
    auto stranger = MustBuild({}, other, true);
    auto block = Code(*engine, Content(4096, 1));
    EXPECT_EQ(Decode(*stranger, block), DBIERR_FILECORRUPT);
}

TEST(BlockEncryptionTest, TableWithoutPasswordOpensWithAnyPasswordList) {
    Area area{};
    auto creator = MustBuild({}, area, true);
    const auto stored = Code(*creator, Content(4096, 9));
    // The default key opens the table whatever the list holds, so the passwords are not even
    // reported as wrong. A caller can pass its whole password list without knowing whether the
    // table has one.
    for (const Passwords& list : {Passwords{}, Passwords{u"wrong"}, Passwords{u"a", u"b", u""}}) {
        auto engine = MustBuild(list, area, false);
        auto block = stored;
        EXPECT_EQ(Decode(*engine, block), 0u);
        EXPECT_EQ(engine->ExtractPassword(), u"");
        // With no password set, authentication admits everyone, in line with the opening rule.
        EXPECT_EQ(engine->AuthenticatePassword(Passwords{u"anything"}), 0u);
    }
    // An empty password at creation is no password.
    Area blank{};
    // Opening with an empty list afterwards works only if the empty string was treated as no
    // password and the header sealed under the default key.
    MustBuild({u""}, blank, true);
    EXPECT_NE(MustBuild({}, blank, false), nullptr);
}

TEST(BlockEncryptionTest, PasswordRules) {
    Area area{};
    auto creator = MustBuild({u"Secret"}, area, true);
    EXPECT_EQ(creator->ExtractPassword(), u"Secret");
    const auto stored = Code(*creator, Content(8192, 3));

    // The password opens the table wherever it stands in the list.
    auto opened = MustBuild({u"x", u"Secret", u"y"}, area, false);
    auto block = stored;
    EXPECT_EQ(Decode(*opened, block), 0u);
    EXPECT_EQ(opened->ExtractPassword(), u"Secret");
    // Authentication accepts a list too, and one match anywhere in it is enough.
    EXPECT_EQ(opened->AuthenticatePassword(Passwords{u"other", u"Secret"}), 0u);
    EXPECT_EQ(opened->AuthenticatePassword(Passwords{u"secret"}), DBIERR_INVALIDPASSWORD);  // case matters

    std::unique_ptr<TkrBaseEncryptionEngine> engine;
    std::u16string text;
    // An empty list must be refused as well: the default key does not open a table that has a
    // password. The second list has the right letters in the wrong case.
    for (const Passwords& list : {Passwords{}, Passwords{u"secret", u"SECRET"}}) {
        EXPECT_EQ(Build(engine, list, area, false, false, &text), DBIERR_INVALIDPASSWORD);
        EXPECT_EQ(engine, nullptr);
    }
    // krCheck turns the code back into the exception with the code's message.
    try {
        krCheck(Build(engine, {u"nope"}, area, false));
        FAIL();
    } catch (const EkrBaseException& e) {
        // The suffix gives the code in hexadecimal and decimal: 0x271F is 10015.
        EXPECT_EQ(e.Message(), u"KorvidDB: Invalid password given. [$271F/10015]");
    }

    // More than one password when creating, an empty one among them or not.
    for (const Passwords& list : {Passwords{u"a", u"b"}, Passwords{u"", u"a"}}) {
        Area fresh{};
        // Cleared so that the text compared below cannot be left over from the previous round.
        text.clear();
        EXPECT_EQ(Build(engine, list, fresh, true, false, &text), DBIERR_INVALIDPARAM);
        EXPECT_EQ(text, u"More than one key specified when creating new table");
        EXPECT_EQ(engine, nullptr);
        EXPECT_EQ(fresh, Area{});  // the header area is left alone
    }
}

TEST(BlockEncryptionTest, ChangingThePasswordKeepsEveryBlockReadable) {
    Area area{};
    auto engine = MustBuild({u"old"}, area, true);
    // Enciphered before the password changes, so reading it later proves that the data key
    // survived the change and only its sealing in the header was renewed.
    const auto stored = Code(*engine, Content(4096, 5));
    const Area before = area;
    engine->ChangePassword(area, u"new");
    EXPECT_NE(area, before);
    EXPECT_EQ(engine->ExtractPassword(), u"new");

    std::unique_ptr<TkrBaseEncryptionEngine> refused;
    EXPECT_EQ(Build(refused, {u"old"}, area, false), DBIERR_INVALIDPASSWORD);
    auto reopened = MustBuild({u"new"}, area, false);
    auto block = stored;
    EXPECT_EQ(Decode(*reopened, block), 0u);
    EXPECT_TRUE(SameBody(block, Content(4096, 5)));

    // Back to no password: the default key opens it again.
    reopened->ChangePassword(area, u"");
    auto open = MustBuild({}, area, false);
    block = stored;
    EXPECT_EQ(Decode(*open, block), 0u);
}

TEST(BlockEncryptionTest, DefaultKeysAreSettingsAndDifferPerRegistry) {
    // A table made without a password under the user default key does not open as a server file.
    Area area{};
    // The engine itself is not kept; the test needs only the header area it filled.
    MustBuild({}, area, true, false);
    std::unique_ptr<TkrBaseEncryptionEngine> engine;
    EXPECT_EQ(Build(engine, {}, area, false, true), DBIERR_INVALIDPASSWORD);

    // Changing the setting locks such tables until the old value is back.
    TkrBlowfishRC4EncryptionEngine::SetDefaultKeySetting(false, std::string(64, 'K'));
    EXPECT_EQ(Build(engine, {}, area, false, false), DBIERR_INVALIDPASSWORD);
    // Sealed while the changed key is in force. Once the built-in key returns, this table must be
    // locked and the first one open again, so the two areas trade places.
    Area custom{};
    MustBuild({}, custom, true, false);
    TkrBlowfishRC4EncryptionEngine::SetDefaultKeySetting(false, "");
    EXPECT_EQ(Build(engine, {}, custom, false, false), DBIERR_INVALIDPASSWORD);
    EXPECT_NE(MustBuild({}, area, false, false), nullptr);

    // Files without an encryption area encipher under the default key itself.
    auto v1 = MustBuild({u"ignored"}, {}, false);
    auto alsoV1 = MustBuild({}, {}, false);
    auto block = Code(*v1, Content(4096, 2));
    EXPECT_EQ(Decode(*alsoV1, block), 0u);
    // Building succeeds here although the key differs, since without a header nothing can be
    // verified at that point. The mismatch shows only when a block's MAC is checked.
    auto serverV1 = MustBuild({}, {}, false, true);
    // Enciphered anew because the decoding above turned the buffer back into plain bytes.
    block = Code(*v1, Content(4096, 2));
    EXPECT_EQ(Decode(*serverV1, block), DBIERR_FILECORRUPT);
}

TEST(BlockEncryptionTest, RegistriesKnowKr1xDefaultInBothKinds) {
    for (bool forServer : {false, true}) {
        // The comparison is exact, so an engine registered additionally in this process, for
        // instance by another test, would fail it.
        EXPECT_EQ(TkrBaseEncryptionEngine::GetRegisteredEngines(forServer),
                  (std::vector<std::u16string>{u"", u"kr1xDefault", u"krsAesCcm256"}));
        EXPECT_TRUE(TkrBaseEncryptionEngine::HasEngine(u"KR1XDEFAULT", forServer));
        EXPECT_EQ(TkrBaseEncryptionEngine::ReservedHeaderSpace(u"", forServer), 0u);
        EXPECT_EQ(TkrBaseEncryptionEngine::ReservedHeaderSpace(u"kr1xdefault", forServer), 48u);
        EXPECT_EQ(TkrBaseEncryptionEngine::ReservedSpacePerBlock(u"", forServer, 4096), 0u);
        EXPECT_EQ(TkrBaseEncryptionEngine::ReservedSpacePerBlock(u"kr1xDefault", forServer, 4096), 16u);
        EXPECT_EQ(TkrBaseEncryptionEngine::ReservedSpacePerBlock(u"kr1xDefault", forServer, 65536), 16u);
    }
    std::unique_ptr<TkrBaseEncryptionEngine> engine;
    Area area{};
    // The factory answers an unknown name with a code and leaves the text for the thread, whereas
    // the space functions below raise an exception for the same mistake.
    EXPECT_EQ(TkrBaseEncryptionEngine::CreateEngine(u"Rot13", {}, area, true, false, engine),
              DBIERR_KR_UNSUPSUBENGINE);
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    EXPECT_EQ(text, u"Unknown encryption engine: \"Rot13\"");
    EXPECT_FALSE(TkrBaseEncryptionEngine::HasEngine(u"Rot13", false));
    try {
        TkrBaseEncryptionEngine::ReservedHeaderSpace(u"Rot13", true);
        FAIL();
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_UNSUPSUBENGINE);
        // Searches instead of comparing, because an exception's message wraps the text in a prefix
        // and the error code.
        EXPECT_NE(e.Message().find(u"Unknown encryption engine: \"Rot13\""), std::u16string::npos);
    }
    EXPECT_THROW(TkrBaseEncryptionEngine::ReservedSpacePerBlock(u"Rot13", false, 4096), EkrBaseException);
    // A second class of the same priority under the same name is refused.
    EXPECT_THROW(TkrUserBlowfishRC4EncryptionEngine::ClassRef()->Register(u"KR1XDEFAULT", false, 0),
                 os::EStringListError);
}

// The stored layout, read back from the file with the bare cipher: block 0 in clear, its header area
// holding salt, the key message's IV words, the data key enciphered under salt + password (or salt + the
// default key) and the key message's MAC; every other block enciphered under the data key with its IV
// words and MAC in its last 16 bytes.
class EncryptedFileLayoutTest : public test::TableFileFixture {};

TEST_F(EncryptedFileLayoutTest, HeaderAreaAndBlockTrailersAreByteExact) {
    // The sizes nest: of 8192 bytes the last 16 are the trailer, so the body has 8176, and its
    // last 4 hold the owner ID at 8172. The owner ID is thus enciphered with the data.
    constexpr uint32_t kSize = 8192, kBody = kSize - 16, kUsable = kBody - 4;  // the owner ID at kUsable
    struct Case {
        const char* name;
        std::u16string password;
        // The bytes that follow the salt in the key text: the password in ANSI form, or the
        // default key when there is no password.
        std::string secret;
    };
    for (const Case& c :
         {Case{"password.kr1", u"pass", "pass"},
          Case{"default.kr1", u"", TkrBlowfishRC4EncryptionEngine::DefaultKeySetting(false)}}) {
        TkrBaseFile* file = CreateTable(c.name, krbs8k, u"kr1xDefault", c.password);
        const auto numbers = AppendBlocks(file, 2, 4);
        // Closed before the raw read, so that the bytes compared are those of the finished file.
        CloseTable(file);
        // Room for block 0 and the two appended blocks, matching the count of 3 used blocks
        // checked below.
        std::vector<uint8_t> raw(kSize * 3);
        {
            TkrPositionalPosixFile reader;
            reader.fiName = Folder / c.name;
            reader.fiPath = Folder.Path() / "";
            reader.OpenFile(omReadOnly, smShared, false, false);
            reader.ReadFileExactAt(0, static_cast<uint32_t>(raw.size()), raw.data());
            reader.CloseFile();
        }
        ASSERT_TRUE(krHasSignature(raw.data(), krSignatureKR2)) << c.name;  // block 0 is not enciphered
        EXPECT_EQ(3u, krGetU32(raw.data(), krhdr::UsedBlocks));
        ASSERT_EQ(kUsable, krGetU32(raw.data(), krhdr::UsableSize));

        // The engine's area lies below the usable end of block 0.
        const uint32_t areaSize = krGetU16(raw.data(), krhdr::EncryptionHeaderSize);
        ASSERT_GE(areaSize, 48u) << c.name;
        // The area starts its own size plus one byte below the usable end: with 48 bytes, at 8172
        // - 48 - 1 = 8123.
        const uint8_t* area = raw.data() + kUsable - areaSize - 1;
        TkrBlowFishRC4 keyCipher(std::string(reinterpret_cast<const char*>(area), 16) + c.secret);
        keyCipher.ResetIVBlock(area + 16);
        uint8_t dataKey[16], mac[8];
        // Copied out because decoding works in place and the raw area should stay as read.
        std::memcpy(dataKey, area + 24, 16);
        keyCipher.Decode(dataKey, 16);
        // Taken after decoding, since the MAC covers the message that has just passed through the
        // cipher.
        keyCipher.Final(mac);
        // Fatal, because with a wrong data key the block checks below would fail without telling
        // anything.
        ASSERT_EQ(0, std::memcmp(mac, area + 40, 8)) << c.name;

        for (TkrBlockNumber n : numbers) {
            uint8_t* block = raw.data() + size_t{n} * kSize;
            // Checked before deciphering: the pattern must not be visible on disk, otherwise
            // finding it afterwards would prove nothing.
            EXPECT_FALSE(test::HasPattern(block, n, kUsable, 4));
            TkrBlowFishRC4 cipher(std::string(reinterpret_cast<const char*>(dataKey), 16));
            // The IV words come from the block's own trailer, so a block can be deciphered alone,
            // in whatever order blocks are read.
            cipher.ResetIVBlock(block + kBody);
            cipher.Decode(block, kBody);
            cipher.Final(mac);
            // The trailer's last 8 bytes, at 8184, after the two 4-byte IV words at 8176 and 8180.
            EXPECT_EQ(0, std::memcmp(mac, block + kSize - 8, 8)) << c.name << " block " << n;
            EXPECT_TRUE(test::HasPattern(block, n, kUsable, 4)) << c.name << " block " << n;
            EXPECT_EQ(test::kDataOwner, krGetI32(block, kUsable)) << c.name << " block " << n;
        }
    }
}

// Threads use one engine at the same time, so its cipher cache has to hand a cipher to one
// operation at a time; a shared one would mix up IV and MAC state and show up as failed blocks.
TEST(BlockEncryptionTest, ThreadsShareOneEngine) {
    Area area{};
    auto engine = MustBuild({u"pw"}, area, true);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Seeds run from 0 to 199, so no two rounds share a block and data crossing
                // between threads would be noticed.
                const auto plain = Content(4096, static_cast<uint8_t>(t * 50 + i));
                auto block = Code(*engine, plain);
                if (Decode(*engine, block) != 0 || !SameBody(block, plain)) ++failures;
            }
        });
    }
    // Joined before the count is read and before the engine and counter, which the threads hold by
    // reference, go out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- AES-256-GCM ----

using AesArea = std::array<uint8_t, TkrAesGcmEncryptionEngine::kHeaderSpace>;

class AesGcmEngineTest : public ::testing::Test {
  protected:
    // A low iteration count keeps the tests fast; the count is stored in each header.
    AesGcmEngineTest() : fSaved(TkrAesGcmEncryptionEngine::PasswordIterations()) {
        // The old value was saved in the initializer list, before this line changes it.
        TkrAesGcmEncryptionEngine::SetPasswordIterations(1000);
    }
    ~AesGcmEngineTest() override { TkrAesGcmEncryptionEngine::SetPasswordIterations(fSaved); }

    static uint32_t Open(std::unique_ptr<TkrBaseEncryptionEngine>& aEngine, const Passwords& aPasswords,
                         AesArea& aArea, bool aCreating, bool aForServer = false) {
        // The name is given in capitals on purpose, so that these tests also rely on lookup
        // without regard to case.
        return TkrBaseEncryptionEngine::CreateEngine(u"KRSAESCCM256", aPasswords, aArea, aCreating,
                                                     aForServer, aEngine);
    }
    static std::vector<uint8_t> Seal(TkrBaseEncryptionEngine& aEngine, const std::vector<uint8_t>& aPlain,
                                     uint32_t aNumber) {
        std::vector<uint8_t> out(aPlain.size());
        std::vector<uint8_t> cookie, checksum;
        aEngine.CodeBlockEx(aPlain.data(), out.data(), static_cast<uint32_t>(out.size()), aNumber, cookie,
                            checksum);
        return out;
    }
    // Takes the block number, unlike the helper for the other engine, because here the number
    // takes part in authentication and a test must be able to give a wrong one.
    static uint32_t Unseal(TkrBaseEncryptionEngine& aEngine, std::vector<uint8_t>& aBlock, uint32_t aNumber) {
        std::vector<uint8_t> cookie;
        try {
            aEngine.DecodeBlockEx(aBlock.data(), static_cast<uint32_t>(aBlock.size()), aNumber, cookie);
            return 0;
        } catch (const EkrBaseException& e) {
            return e.GetErrorCode();
        }
    }

  private:
    uint32_t fSaved;
};

TEST_F(AesGcmEngineTest, BlocksAreAuthenticatedWithTheirPlace) {
    AesArea area{};
    std::unique_ptr<TkrBaseEncryptionEngine> engine;
    ASSERT_EQ(Open(engine, {u"secret"}, area, true), 0u);
    EXPECT_EQ(TkrBaseEncryptionEngine::ReservedSpacePerBlock(u"krsAesCcm256", false, 4096), 28u);
    EXPECT_EQ(TkrBaseEncryptionEngine::ReservedHeaderSpace(u"krsAesCcm256", true), 96u);
    const auto plain = Content(4096, 3);
    const auto sealed = Seal(*engine, plain, 5);
    // The body is enciphered; two writes of the same block differ (fresh nonce).
    EXPECT_FALSE(std::equal(plain.begin(), plain.end() - 28, sealed.begin()));
    EXPECT_NE(Seal(*engine, plain, 5), sealed);
    auto copy = sealed;
    ASSERT_EQ(Unseal(*engine, copy, 5), 0u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 28, copy.begin()));
    // A changed byte in body, nonce or tag, or the block read at another place, fails.
    for (size_t at : {size_t{0}, size_t{4095 - 28}, size_t{4096 - 28}, size_t{4095}}) {
        auto damaged = sealed;
        damaged[at] ^= 0x01;
        EXPECT_EQ(Unseal(*engine, damaged, 5), DBIERR_FILECORRUPT) << at;
    }
    auto moved = sealed;
    EXPECT_EQ(Unseal(*engine, moved, 6), DBIERR_FILECORRUPT);
}

TEST_F(AesGcmEngineTest, TheTableOpensOnlyWithItsPassword) {
    struct Case {
        Passwords build;
        Passwords open;
        uint32_t code;
    };
    // Two different non-Latin passwords of the same length must not open each other's table.
    const Case cases[] = {
        {{u"secret"}, {u"secret"}, 0},
        {{u"secret"}, {u"other", u"secret"}, 0},
        {{u"secret"}, {u"Secret"}, DBIERR_INVALIDPASSWORD},
        {{u"secret"}, {}, DBIERR_INVALIDPASSWORD},
        {{u"\u043f\u0430\u0440\u043e\u043b\u044c"}, {u"\u043f\u0430\u0440\u043e\u043b\u044c"}, 0},
        {{u"\u043f\u0430\u0440\u043e\u043b\u044c"},
         {u"\u0441\u0435\u043a\u0440\u0435\u0442"},
         DBIERR_INVALIDPASSWORD},
        {{u"\u5bc6\u7801"}, {u"??"}, DBIERR_INVALIDPASSWORD},
        {{}, {}, 0},
        {{}, {u"anything"}, 0},
    };
    for (const Case& c : cases) {
        AesArea area{};
        std::unique_ptr<TkrBaseEncryptionEngine> created, opened;
        ASSERT_EQ(Open(created, c.build, area, true), 0u);
        const auto sealed = Seal(*created, Content(1024, 9), 2);
        EXPECT_EQ(Open(opened, c.open, area, false), c.code);
        // A refused build leaves no engine, so there is nothing further to check.
        if (c.code != 0) continue;
        auto copy = sealed;
        EXPECT_EQ(Unseal(*opened, copy, 2), 0u);
        // For the table without a password the answer is empty even when it was opened with
        // "anything": the password it was sealed with counts, not the one offered.
        EXPECT_EQ(opened->ExtractPassword(), c.build.empty() ? std::u16string() : c.build.front());
        EXPECT_EQ(opened->AuthenticatePassword(c.build), 0u);
        // Left out for tables without a password, which admit any password.
        if (!c.build.empty()) {
            const Passwords wrong{u"wrong"};
            EXPECT_EQ(opened->AuthenticatePassword(wrong), DBIERR_INVALIDPASSWORD);
        }
    }
    // A table made without a password does not open under the other registry's default key.
    AesArea area{};
    std::unique_ptr<TkrBaseEncryptionEngine> user, server;
    ASSERT_EQ(Open(user, {}, area, true, false), 0u);
    EXPECT_EQ(Open(server, {}, area, false, true), DBIERR_INVALIDPASSWORD);
}

TEST_F(AesGcmEngineTest, ChangingThePasswordResealsTheKeyOnly) {
    AesArea area{};
    std::unique_ptr<TkrBaseEncryptionEngine> engine, reopened;
    ASSERT_EQ(Open(engine, {u"old"}, area, true), 0u);
    // Sealed under the old password; it must still open through the engine built with the new one,
    // since the blocks depend on the data key alone.
    const auto sealed = Seal(*engine, Content(2048, 1), 3);
    engine->ChangePassword(area, u"new");
    EXPECT_EQ(Open(reopened, {u"old"}, area, false), DBIERR_INVALIDPASSWORD);
    ASSERT_EQ(Open(reopened, {u"new"}, area, false), 0u);
    auto copy = sealed;
    EXPECT_EQ(Unseal(*reopened, copy, 3), 0u);
    EXPECT_EQ(reopened->ExtractPassword(), u"new");
}

TEST_F(AesGcmEngineTest, DamagedHeaderAreasAreRefused) {
    AesArea good{};
    std::unique_ptr<TkrBaseEncryptionEngine> engine;
    ASSERT_EQ(Open(engine, {u"pw"}, good, true), 0u);
    EXPECT_EQ(krGetU32(good.data(), 0), 1u);
    EXPECT_EQ(krGetU32(good.data(), 4), 1000u);
    struct Case {
        size_t offset;
        uint32_t code;
    };
    // Format, iteration count (0 and absurd), salt, wrapped key and tag.
    for (const Case c : {Case{0, DBIERR_FILECORRUPT}, Case{8, DBIERR_INVALIDPASSWORD},
                         Case{40, DBIERR_INVALIDPASSWORD}, Case{70, DBIERR_INVALIDPASSWORD}}) {
        AesArea area = good;
        area[c.offset] ^= 0x40;
        EXPECT_EQ(Open(engine, {u"pw"}, area, false), c.code) << c.offset;
    }
    // A count outside the accepted range is reported as damage, not as a wrong password, although
    // the password given is right.
    for (uint32_t iterations : {0u, 0xFFFFFFFFu}) {
        AesArea area = good;
        krPutU32(area.data(), 4, iterations);
        EXPECT_EQ(Open(engine, {u"pw"}, area, false), DBIERR_FILECORRUPT);
    }
    // Half the 96 bytes this engine needs; the short area has to be refused as damaged before its
    // fields are used.
    std::array<uint8_t, 48> small{};
    EXPECT_EQ(TkrBaseEncryptionEngine::CreateEngine(u"krsAesCcm256", {}, small, false, false, engine),
              DBIERR_FILECORRUPT);
}

TEST(BlockEncryptionTest, TheOldEngineRefusesPasswordsItsCodePageCannotKeep) {
    const std::u16string cyrillic = u"\u043f\u0430\u0440\u043e\u043b\u044c";
    Area area{};
    std::unique_ptr<TkrBaseEncryptionEngine> engine;
    const Passwords passwords{cyrillic};
    std::u16string text;
    EXPECT_EQ(Build(engine, passwords, area, true, false, &text), DBIERR_INVALIDPARAM);
    // The refusal names the engine that can hold such a password, so the text itself tells the
    // caller what to choose.
    EXPECT_NE(text.find(u"krsAesCcm256"), std::u16string::npos);
    engine = MustBuild({u"latin"}, area, true);
    // The refusal must come before anything is changed. The checks that follow confirm both
    // halves: the engine still reports the old password, and the header area still opens with it.
    EXPECT_THROW(engine->ChangePassword(area, cyrillic), EkrBaseException);
    // The password in place is kept.
    EXPECT_EQ(engine->ExtractPassword(), u"latin");
    std::unique_ptr<TkrBaseEncryptionEngine> reopened;
    EXPECT_EQ(Build(reopened, {u"latin"}, area, false), 0u);
}

}  // namespace
}  // namespace kr
