#include "engine/foundation/cipher_blowfish_rc4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/cipher_helpers.h"

namespace kr {
namespace {

// ---- A second, deliberately plain implementation of the algorithm, kept apart from the engine's ----

// The fraction of pi as 32-bit words, computed here with Machin's formula in fixed point, so that the
// engine's built-in tables are checked against an independent source.
std::vector<uint32_t> PiFractionWords(size_t count) {
    const size_t n = count + 3;         // guard words
    using Big = std::vector<uint32_t>;  // most significant word first; word 0 holds the integer part
    auto divide = [](Big& a, uint32_t d) {
        uint64_t rest = 0;
        for (auto& w : a) {
            const uint64_t cur = (rest << 32) | w;
            w = static_cast<uint32_t>(cur / d);
            rest = cur % d;
        }
    };
    auto add = [](Big& a, const Big& b, bool subtract) {
        int64_t carry = 0;
        for (size_t i = a.size(); i-- > 0;) {
            int64_t v = static_cast<int64_t>(a[i]) + (subtract ? -static_cast<int64_t>(b[i]) : b[i]) + carry;
            carry = v < 0 ? -1 : (v >> 32);
            a[i] = static_cast<uint32_t>(v);
        }
    };
    auto isZero = [](const Big& a) {
        for (auto w : a)
            if (w != 0) return false;
        return true;
    };
    auto arctanInverse = [&](uint32_t x, uint32_t factor) {
        Big sum(n + 1, 0), power(n + 1, 0), term(n + 1, 0);
        power[0] = factor;
        divide(power, x);  // factor / x
        for (uint32_t k = 0; !isZero(power); ++k) {
            term = power;
            divide(term, 2 * k + 1);
            add(sum, term, k % 2 == 1);
            divide(power, x * x);
        }
        return sum;
    };
    Big pi = arctanInverse(5, 16);
    add(pi, arctanInverse(239, 4), true);
    return std::vector<uint32_t>(pi.begin() + 1, pi.begin() + 1 + static_cast<std::ptrdiff_t>(count));
}

const std::vector<uint32_t>& Pi() {
    static const std::vector<uint32_t> words = PiFractionWords(18 + 1024);
    return words;
}

// Blowfish as the published algorithm describes it, with the engine's three changes as switches:
// F takes S0 from the least significant byte, the halves are little-endian words, and the key schedule
// assembles each key word least significant byte first.
struct RefBlowfish {
    uint32_t P[18];
    uint32_t S[4][256];
    bool variant;

    RefBlowfish(const std::string& key, bool aVariant) : variant(aVariant) {
        for (int i = 0; i < 18; ++i) P[i] = Pi()[i];
        for (int b = 0; b < 4; ++b)
            for (int i = 0; i < 256; ++i) S[b][i] = Pi()[18 + 256 * b + i];
        const size_t n = key.size();
        for (int i = 0; i < 18; ++i) {
            uint32_t w = 0;
            for (int b = 0; b < 4; ++b) {
                const uint32_t byte = static_cast<uint8_t>(key[(4 * i + b) % n]);
                w |= variant ? byte << (8 * b) : byte << (24 - 8 * b);
            }
            P[i] ^= w;
        }
        uint32_t L = 0, R = 0;
        for (int i = 0; i < 18; i += 2) {
            Encipher(L, R);
            P[i] = L;
            P[i + 1] = R;
        }
        for (int b = 0; b < 4; ++b)
            for (int i = 0; i < 256; i += 2) {
                Encipher(L, R);
                S[b][i] = L;
                S[b][i + 1] = R;
            }
    }
    uint32_t Round(uint32_t x) const {
        uint32_t a = x >> 24, b = (x >> 16) & 255, c = (x >> 8) & 255, d = x & 255;
        if (variant) std::swap(a, d), std::swap(b, c);
        return ((S[0][a] + S[1][b]) ^ S[2][c]) + S[3][d];
    }
    void Encipher(uint32_t& L, uint32_t& R) const {
        L ^= P[0];
        for (int i = 1; i <= 16; ++i) {
            if (i % 2 == 1)
                R ^= Round(L) ^ P[i];
            else
                L ^= Round(R) ^ P[i];
        }
        const uint32_t l = L;
        L = R ^ P[17];
        R = l;
    }
};

struct RefRC4 {
    uint8_t saved[256], k[256];
    uint8_t i = 0, j = 0;
    explicit RefRC4(const std::string& key) {
        for (int x = 0; x < 256; ++x) saved[x] = static_cast<uint8_t>(x);
        if (!key.empty()) {
            uint8_t jj = 0;
            for (int x = 0; x < 256; ++x) {
                jj = static_cast<uint8_t>(jj + saved[x] + static_cast<uint8_t>(key[x % key.size()]));
                std::swap(saved[x], saved[jj]);
            }
        }
        std::memcpy(k, saved, 256);
    }
    void Restart(const uint8_t* code) {
        std::memcpy(k, saved, 256);
        uint8_t jj = 0;
        for (int x = 0; x < 256; ++x) {
            jj = static_cast<uint8_t>(jj + k[x] + code[x]);
            std::swap(k[x], k[jj]);
        }
        i = j = 0;
    }
    uint8_t Byte() {
        ++i;
        j = static_cast<uint8_t>(j + k[i]);
        std::swap(k[i], k[j]);
        return k[static_cast<uint8_t>(k[i] + k[j])];
    }
    uint32_t Word() {
        uint32_t w = Byte();
        w |= uint32_t{Byte()} << 8;
        w |= uint32_t{Byte()} << 16;
        return w | uint32_t{Byte()} << 24;
    }
};

uint32_t Le(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
void PutLe(uint8_t* p, uint32_t w) {
    for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(w >> (8 * b));
}

// A keyed object of the algorithm, after the reference: a new object chains from (0, 0) and draws its
// keystream straight from the keyed state until a message is started.
struct RefCipher {
    RefBlowfish bf;
    RefRC4 rc;
    uint32_t ivl = 0, ivr = 0, chk0 = 0, chk1 = 0, first = 0;

    explicit RefCipher(const std::string& key) : bf(key.empty() ? " " : key, true), rc(key.substr(0, 256)) {}
    void Start(uint32_t l, uint32_t r) {
        uint8_t code[256];
        for (uint32_t b = 0; b < 32; ++b) {
            uint32_t L = l, R = b;
            bf.Encipher(L, R);
            PutLe(code + 8 * b, L);
            PutLe(code + 8 * b + 4, R ^ r);
        }
        rc.Restart(code);
        first = rc.Word();
        rc.Word();
        ivl = l;
        ivr = r;
        chk0 = chk1 = 0;
    }
    void Encode(uint8_t* data, size_t len) {
        for (size_t off = 0; off < len; off += 8) {
            const uint32_t p0 = Le(data + off), p1 = Le(data + off + 4);
            uint32_t L = ivl ^ p0, R = ivr ^ p1;
            bf.Encipher(L, R);
            ivl = L ^ rc.Word();
            ivr = R ^ rc.Word();
            PutLe(data + off, ivl);
            PutLe(data + off + 4, ivr);
            chk0 ^= p0;
            chk1 ^= p1;
        }
    }
    std::vector<uint8_t> Final() {
        uint32_t m0 = chk0 ^ rc.Word(), m1 = chk1 ^ rc.Word();
        bf.Encipher(m0, m1);
        std::vector<uint8_t> mac(8);
        PutLe(mac.data(), m0 ^ first);
        PutLe(mac.data() + 4, m1 ^ first);
        return mac;
    }
};

// One whole message: start with (ivl, ivr), encipher `data` in place, answer the MAC.
std::vector<uint8_t> RefMessage(const std::string& key, uint32_t ivl, uint32_t ivr,
                                std::vector<uint8_t>& data) {
    RefCipher c(key);
    c.Start(ivl, ivr);
    c.Encode(data.data(), data.size());
    return c.Final();
}

// The key-derivation hash: 28-byte keys of new objects encipher a 16-byte state, the last key made of
// the remaining bytes and 0x80.
std::string RefHash(const std::string& data) {
    uint8_t h[16] = {};
    size_t at = 0;
    for (; data.size() - at >= 28; at += 28) RefCipher(data.substr(at, 28)).Encode(h, 16);
    RefCipher(data.substr(at) + '\x80').Encode(h, 16);
    return std::string(reinterpret_cast<const char*>(h), 16);
}

std::string RefDerivedKey(const std::string& pwd, const std::string& salt, const std::string& label) {
    return RefHash(salt) + RefHash(label) + RefHash(pwd);
}

std::string Hex(const void* data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = static_cast<const uint8_t*>(data)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}
std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

std::vector<uint8_t> Sequence(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

// ---- the reference itself, against published data ----

TEST(BlowfishReferenceTest, PiWordsAndPublishedVectorsHold) {
    EXPECT_EQ(Pi()[0], 0x243F6A88u);
    EXPECT_EQ(Pi()[17], 0x8979FB1Bu);
    EXPECT_EQ(Pi()[18], 0xD1310BA6u);     // S0[0]
    EXPECT_EQ(Pi().back(), 0x3AC372E6u);  // S3[255]
    // With the three switches off the reference is the published Blowfish.
    struct Case {
        std::string key;
        uint32_t l, r, cl, cr;
    } cases[] = {
        {std::string(8, '\0'), 0, 0, 0x4EF99745, 0x6198DD78},
        {std::string(8, '\xFF'), 0xFFFFFFFF, 0xFFFFFFFF, 0x51866FD5, 0xB85ECB8A},
        {Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}), 0x11111111, 0x11111111, 0x61F9C380,
         0x2281B096},
    };
    for (const auto& c : cases) {
        RefBlowfish bf(c.key, false);
        uint32_t L = c.l, R = c.r;
        bf.Encipher(L, R);
        EXPECT_EQ(L, c.cl);
        EXPECT_EQ(R, c.cr);
    }
    RefRC4 rc("Key");
    std::string out;
    for (char ch : std::string("Plaintext")) out += static_cast<char>(ch ^ rc.Byte());
    EXPECT_EQ(Hex(out.data(), out.size()), "BBF316E8D940AF0AD3");
}

// ---- the engine's cipher against golden vectors and the reference ----

TEST(BlowFishRC4Test, BlockCipherMatchesGoldenVectorsAndReference) {
    struct Case {
        std::string key;
        uint32_t l, r, cl, cr;
    } golden[] = {
        {"", 0, 0, 0x60BCD796, 0x469CCA94},
        {"", 0x01234567, 0x89ABCDEF, 0x10BC85AD, 0xCB03AAD1},
        {"abc", 0, 0, 0x9FD95E68, 0x01E6C1EB},
        {"abc", 0x01234567, 0x89ABCDEF, 0xF4257EE0, 0x93CCE656},
        {Bytes({1, 2, 3, 4, 5, 6, 7, 8}), 0x01234567, 0x89ABCDEF, 0x24F45206, 0xAC258FE7},
        {"KorvidDB", 0, 0, 0x3B84CCA5, 0x3395B85D},
    };
    for (const auto& c : golden) {
        TkrBlowFishRC4 cipher(c.key);
        uint32_t L = c.l, R = c.r;
        cipher.bfEncipher(L, R);
        EXPECT_EQ(L, c.cl) << c.key;
        EXPECT_EQ(R, c.cr) << c.key;
        cipher.bfDecipher(L, R);
        EXPECT_EQ(L, c.l);
        EXPECT_EQ(R, c.r);
    }
    // Keys of every length up to past the 72 bytes that Blowfish reads agree with the reference.
    std::string key;
    for (int n = 1; n <= 80; n += 7) {
        key = std::string(reinterpret_cast<const char*>(Sequence(n, 0x30).data()), n);
        TkrBlowFishRC4 cipher(key);
        RefBlowfish ref(key, true);
        uint32_t L = 0xDEADBEEF, R = static_cast<uint32_t>(n), rl = L, rr = R;
        cipher.bfEncipher(L, R);
        ref.Encipher(rl, rr);
        EXPECT_EQ(L, rl) << n;
        EXPECT_EQ(R, rr) << n;
    }
}

TEST(BlowFishRC4Test, MessageMatchesGoldenVectorAndReference) {
    TkrBlowFishRC4 cipher("KorvidDB");
    auto data = Sequence(24);
    uint8_t mac[8];
    cipher.ResetIV(0x01020304, 0x05060708);
    cipher.Encode(data.data(), 24);
    cipher.Final(mac);
    EXPECT_EQ(Hex(data), "97E92485036B908EAE11523D9A249014F1DCDD20F8034B91");
    EXPECT_EQ(Hex(mac, 8), "D1A0AFCE26B60B2D");

    // An empty message under an empty key: the MAC comes from the checksum (0, 0) and the keystream.
    TkrBlowFishRC4 empty("");
    empty.ResetIV(0, 0);
    empty.Encode(nullptr, 0);
    empty.Final(mac);
    EXPECT_EQ(Hex(mac, 8), "FACC2A9B29E95EE3");

    // Further keys and IVs against the reference, including a key longer than the RC4 state.
    for (size_t keyLen : {0, 1, 5, 16, 56, 300}) {
        const auto keyBytes = Sequence(keyLen, 7);
        const std::string key(keyBytes.begin(), keyBytes.end());
        auto mine = Sequence(64, static_cast<uint8_t>(keyLen));
        auto ref = mine;
        TkrBlowFishRC4 c(key);
        c.ResetIV(0x11223344u * static_cast<uint32_t>(keyLen), 0x9ABCDEF0u);
        c.Encode(mine.data(), 64);
        c.Final(mac);
        EXPECT_EQ(Hex(mac, 8),
                  Hex(RefMessage(key, 0x11223344u * static_cast<uint32_t>(keyLen), 0x9ABCDEF0u, ref)))
            << keyLen;
        EXPECT_EQ(mine, ref) << keyLen;
    }

    // A message of a table block's size runs the keystream indices round many times; it enciphers as
    // the reference does and deciphers back with the same MAC.
    const std::string key = "block key";
    const auto plain = Sequence(4096, 3);
    auto mine = plain, ref = plain;
    TkrBlowFishRC4 c(key);
    c.ResetIV(0xCAFEF00Du, 0x0BADBEEFu);
    c.Encode(mine.data(), 4096);
    c.Final(mac);
    const std::string refMac = Hex(RefMessage(key, 0xCAFEF00Du, 0x0BADBEEFu, ref));
    EXPECT_EQ(Hex(mac, 8), refMac);
    EXPECT_EQ(mine, ref);
    c.ResetIV(0xCAFEF00Du, 0x0BADBEEFu);
    c.Decode(mine.data(), 4096);
    c.Final(mac);
    EXPECT_EQ(mine, plain);
    EXPECT_EQ(Hex(mac, 8), refMac);
}

TEST(BlowFishRC4Test, SplitMessagesGiveTheSameBytes) {
    const auto plain = Sequence(24, 0x40);
    uint8_t macOne[8], macThree[8];
    auto one = plain, three = plain;
    TkrBlowFishRC4 a("secret"), b("secret");
    a.ResetIV(7, 9);
    a.Encode(one.data(), 24);
    a.Final(macOne);
    b.ResetIV(7, 9);
    for (int i = 0; i < 3; ++i) b.Encode(three.data() + 8 * i, 8);
    b.Final(macThree);
    EXPECT_EQ(one, three);
    EXPECT_EQ(Hex(macOne, 8), Hex(macThree, 8));

    // Deciphering in three calls restores the plaintext and reproduces the MAC.
    TkrBlowFishRC4 c("secret");
    c.ResetIV(7, 9);
    for (int i = 0; i < 3; ++i) c.Decode(three.data() + 8 * i, 8);
    uint8_t macBack[8];
    c.Final(macBack);
    EXPECT_EQ(three, plain);
    EXPECT_EQ(Hex(macBack, 8), Hex(macOne, 8));
}

TEST(BlowFishRC4Test, KeysAndIVs) {
    // Objects keyed with an empty key interoperate; a 300-byte key acts as its first 256 bytes.
    const auto plain = Sequence(16);
    uint8_t iv[8], mac[8];
    auto data = plain;
    TkrBlowFishRC4 e1(""), e2("");
    e1.EncodeTransport(iv, data.data(), 16, mac);
    EXPECT_TRUE(e2.DecodeTransport(iv, data.data(), 16, mac));
    EXPECT_EQ(data, plain);

    const std::string longKey(300, 'k');
    auto x = plain, y = plain;
    TkrBlowFishRC4 full(longKey), cut(longKey.substr(0, 256));
    full.ResetIV(1, 2);
    cut.ResetIV(1, 2);
    full.Encode(x.data(), 16);
    cut.Encode(y.data(), 16);
    EXPECT_EQ(x, y);

    // The same IV and key give the same ciphertext; fresh random IVs differ.
    uint8_t iv2[8];
    auto d1 = plain, d2 = plain;
    TkrBlowFishRC4 c("k");
    c.RandomIVBlock(iv);
    c.Encode(d1.data(), 16);
    c.ResetIVBlock(iv);
    c.Encode(d2.data(), 16);
    EXPECT_EQ(d1, d2);
    c.RandomIVBlock(iv2);
    EXPECT_NE(Hex(iv, 8), Hex(iv2, 8));
}

TEST(BlowFishRC4Test, WrongKeyOrDamageFailsTheMacAndMisuseIsAnAssertion) {
    const auto plain = Sequence(32);
    uint8_t iv[8], mac[8];
    auto data = plain;
    TkrBlowFishRC4 good("right");
    good.EncodeTransport(iv, data.data(), 32, mac);
    auto copy = data;
    TkrBlowFishRC4 wrong("wrong");
    EXPECT_FALSE(wrong.DecodeTransport(iv, copy.data(), 32, mac));
    for (size_t at : {0, 13, 31}) {
        copy = data;
        copy[at] ^= 1;
        EXPECT_FALSE(good.DecodeTransport(iv, copy.data(), 32, mac)) << at;
    }
    EXPECT_TRUE(good.DecodeTransport(iv, data.data(), 32, mac));

    // Encode after Final without a new start, and lengths that are not whole blocks.
    EXPECT_THROW(good.Encode(data.data(), 8), EAssertionFailed);
    good.ResetIV(0, 0);
    EXPECT_THROW(good.Encode(data.data(), 7), EAssertionFailed);
    EXPECT_THROW(good.Decode(data.data(), 9), EAssertionFailed);
    TkrRC4 rc;
    EXPECT_THROW(rc.rcProcessKey(data.data(), 32), EAssertionFailed);
}

TEST(BlowFishRC4Test, HashAndDerivedKeys) {
    const TkrBaseCipherClass cls = TkrBlowFishRC4::ClassRef();
    auto expectHash = [&](const std::vector<std::string>& keys, const std::string& input) {
        uint8_t h[16] = {};
        for (const auto& k : keys) TkrBlowFishRC4(k).Encode(h, 16);
        EXPECT_EQ(Hex(BlowFishHash(cls, input.data(), static_cast<uint32_t>(input.size())).data(), 16),
                  Hex(h, 16))
            << input.size();
    };
    const std::string t28(28, 't'), t30(30, 'u');
    expectHash({"\x80"}, "");
    expectHash({t28, "\x80"}, t28);
    expectHash({t30.substr(0, 28), "uu\x80"}, t30);

    const std::string salt = "0123456789abcdef";
    auto derived = cls->DeriveKey("pw", 2, salt.data(), 16, "BlowfishRC4");
    std::string key;
    for (const std::string& part : {salt, std::string("BlowfishRC4"), std::string("pw")}) {
        auto h = BlowFishHash(cls, part.data(), static_cast<uint32_t>(part.size()));
        key.append(reinterpret_cast<const char*>(h.data()), 16);
    }
    TkrBlowFishRC4 expected(key);
    auto a = Sequence(16), b = Sequence(16);
    uint8_t macA[8], macB[8];
    derived->TheCipher().ResetIVBlock("\1\2\3\4\5\6\7\10");
    derived->Encode(a.data(), 16);
    derived->Final(macA);
    expected.ResetIVBlock("\1\2\3\4\5\6\7\10");
    expected.Encode(b.data(), 16);
    expected.Final(macB);
    EXPECT_EQ(a, b);
    EXPECT_EQ(Hex(macA, 8), Hex(macB, 8));
    EXPECT_EQ(cls->KeyWrapName(), "BlowfishRC4");
    EXPECT_EQ(cls->KeyWrapPriority(), 1u);
    EXPECT_EQ(cls->BlockLength(), 8u);
}

TEST(BlowFishRC4Test, HashAndDerivedKeysMatchTheReference) {
    const TkrBaseCipherClass cls = TkrBlowFishRC4::ClassRef();
    const auto all = Sequence(100, 0xC0);
    for (size_t n : {0, 1, 27, 28, 29, 55, 56, 57, 100}) {
        const std::string input(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const auto h = BlowFishHash(cls, input.data(), static_cast<uint32_t>(n));
        EXPECT_EQ(Hex(h.data(), 16), Hex(RefHash(input).data(), 16)) << n;
    }
    // The derived key is hash(salt), hash(label), hash(password): a message under it matches one under
    // the reference's 48-byte key.
    const std::string pwd = "a password longer than twenty-eight bytes", salt(16, '\x5A');
    auto derived =
        cls->DeriveKey(pwd.data(), static_cast<uint32_t>(pwd.size()), salt.data(), 16, "BlowfishRC4");
    const std::string key = RefDerivedKey(pwd, salt, "BlowfishRC4");
    ASSERT_EQ(key.size(), 48u);
    auto mine = Sequence(40), ref = mine;
    uint8_t mac[8];
    derived->ResetIVBlock("\x10\x20\x30\x40\x50\x60\x70\x80");
    derived->Encode(mine.data(), 40);
    derived->Final(mac);
    RefCipher c(key);
    c.Start(0x40302010, 0x80706050);
    c.Encode(ref.data(), 40);
    EXPECT_EQ(mine, ref);
    EXPECT_EQ(Hex(mac, 8), Hex(c.Final()));
}

// A sealed value as the reference builds it: name, salt, IV, body (binary value of the plaintext, zero
// padded to whole blocks, enciphered under the derived key) and MAC, each a typed value.
std::vector<uint8_t> RefSealed(const std::string& key, const std::string& salt, uint32_t ivl, uint32_t ivr,
                               const std::string& plain) {
    std::vector<uint8_t> body = {0x0A};
    for (int b = 0; b < 4; ++b) body.push_back(static_cast<uint8_t>(plain.size() >> (8 * b)));
    body.insert(body.end(), plain.begin(), plain.end());
    body.resize((body.size() + 7) / 8 * 8, 0);
    RefCipher c(RefDerivedKey(key, salt, "BlowfishRC4"));
    c.Start(ivl, ivr);
    c.Encode(body.data(), body.size());
    const std::vector<uint8_t> mac = c.Final();
    std::vector<uint8_t> out = {0x06, 11};
    for (char ch : std::string("BlowfishRC4")) out.push_back(static_cast<uint8_t>(ch));
    auto binary = [&out](const uint8_t* p, size_t n) {
        out.push_back(0x0A);
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(n >> (8 * b)));
        out.insert(out.end(), p, p + n);
    };
    binary(reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
    uint8_t iv[8];
    PutLe(iv, ivl);
    PutLe(iv + 4, ivr);
    binary(iv, 8);
    binary(body.data(), body.size());
    binary(mac.data(), mac.size());
    return out;
}

TEST(BlowFishRC4Test, SealedValuesMatchTheReference) {
    const std::string key = "k3y", plain = "secret!";
    const auto salt = Sequence(16, 0xA0);
    const std::string saltText(salt.begin(), salt.end());
    // Built by the reference, opened by the engine.
    const auto ref = RefSealed(key, saltText, 0x01020304, 0x05060708, plain);
    ASSERT_EQ(ref.size(), 65u + 16u);
    std::string name;
    const auto opened = krCipherOpen(key.data(), 3, ref.data(), static_cast<int32_t>(ref.size()), &name);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
    EXPECT_EQ(name, "BlowfishRC4");
    EXPECT_TRUE(krCipherOpen("key", 3, ref.data(), static_cast<int32_t>(ref.size())).empty());

    // Sealed by the engine: the reference, given the engine's random salt and IV, builds the same bytes.
    const auto sealed = krCipherSeal(TkrBlowFishRC4::ClassRef(), key.data(), 3, plain.data(), 7);
    ASSERT_EQ(sealed.size(), ref.size());
    const std::string engineSalt(sealed.begin() + 18, sealed.begin() + 34);
    EXPECT_EQ(RefSealed(key, engineSalt, Le(&sealed[39]), Le(&sealed[43]), plain), sealed);
}

TEST(BlowFishRC4Test, AlternativeModeRoundTrips) {
    TkrBlowFishRC4 cipher("alt");
    for (uint32_t len : {0u, 256u, 512u, 1280u}) {
        auto data = Sequence(len, 3);
        const auto plain = data;
        cipher.bfEncodeAlt(data.data(), len);
        if (len > 0) {
            EXPECT_NE(data, plain);
        }
        cipher.bfDecodeAlt(data.data(), len);
        EXPECT_EQ(data, plain) << len;
    }
    // The later chunks depend on the first: changing the first chunk changes everything after it.
    auto a = Sequence(512), b = Sequence(512);
    b[0] ^= 1;
    cipher.bfEncodeAlt(a.data(), 512);
    cipher.bfEncodeAlt(b.data(), 512);
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 256, a.end()), std::vector<uint8_t>(b.begin() + 256, b.end()));
    EXPECT_THROW(cipher.bfEncodeAlt(a.data(), 100), EAssertionFailed);
    EXPECT_THROW(cipher.bfDecodeAlt(a.data(), 300), EAssertionFailed);
}

}  // namespace
}  // namespace kr
