// Hostile input for the engine's readers: every reader that takes bytes from peers or files is fed
// thousands of deterministic mutations of valid inputs (bit flips, cuts, splices, huge and negative
// lengths, duplicated spans, deep nesting). Each read must either succeed or raise an engine exception
// (EkrBaseException or a kr::os::Exception); anything else - another exception, an allocation far beyond
// the input, a read that takes too long, a crash or a sanitizer report - is a fault.
//
// KR_HOSTILE_ITERATIONS sets the number of mutations per reader (the default is smaller in sanitizer
// builds); KR_HOSTILE_SEED changes the seed of all readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "engine/dictionary/bookmark_handler.h"
#include "engine/dictionary/can_expr_test_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/dictionary_stream_test_support.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_engines.h"
#include "engine/dictionary/simple_expression_filter.h"
#include "engine/dictionary/sql_filter.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/foundation/base64.h"
#include "engine/foundation/cipher_aes_gcm.h"
#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/cipher_helpers.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/event_log.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/exception_data_stream.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/ini_configuration.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/sanitizer_build.h"
#include "engine/foundation/state_component.h"
#include "engine/foundation/typed_values.h"
#include "engine/foundation/utils.h"
#include "engine/server/bulk_test_support.h"
#include "engine/server/security_monitor.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/intervals.h"
#include "engine/sql/expr/parameters.h"
#include "engine/sql/stmt/sql_filter_check.h"
#include "engine/sql/stmt/sql_transaction_statements.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/sql/tree/sql_flow_statements.h"
#include "engine/sql/tree/sql_set_passwords.h"
#include "engine/sql/tree/tree_test_support.h"
#include "engine/storage/blob_test_support.h"
#include "engine/storage/bstar_tree.h"
#include "engine/storage/cache_test_support.h"
#include "engine/storage/index_test_support.h"
#include "engine/storage/journal.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/record_test_support.h"
#include "engine/storage/segmented_blob_engine.h"
#include "engine/storage/simple_blob_engine.h"
#include "engine/storage/static_record_engine.h"
#include "engine/storage/table_file_test_support.h"
#include "engine/storage/temporary_storage.h"
#include "engine/storage/variable_record_engine.h"
#include "engine/transport/blowfish_secured_transport.h"
#include "engine/transport/compressors.h"
#include "engine/transport/data_message_queue.h"
#include "engine/transport/message_frame.h"
#include "engine/transport/named_pipe_transport.h"
#include "engine/transport/stream_connections.h"
#include "engine/transport/wire_bytes.h"
#include "platform/guid.h"
#include "platform/stream.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "platform/variant.h"
#include "tests/hostile_readers.h"
#include "tests/hostile_requests.h"
#include "tests/hostile_sql.h"

// ---- Allocation guard ------------------------------------------------------------------------------
// While a hostile read runs, one allocation larger than the limit is refused and remembered: a reader
// that sizes a buffer from a length field before checking it against the input shows up here even
// when it catches the std::bad_alloc itself (on Linux a 2 GB allocation would often just succeed).

namespace {

thread_local size_t tAllocationLimit = 0;  // 0: no limit
thread_local size_t tRefusedAllocation = 0;

void* GuardedAllocate(size_t aSize) noexcept {
    if (tAllocationLimit != 0 && aSize > tAllocationLimit) {
        if (aSize > tRefusedAllocation) tRefusedAllocation = aSize;
        return nullptr;
    }
    return std::malloc(aSize == 0 ? 1 : aSize);
}

void* GuardedNew(size_t aSize) {
    void* p = GuardedAllocate(aSize);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t aSize) { return GuardedNew(aSize); }
void* operator new[](size_t aSize) { return GuardedNew(aSize); }
void* operator new(size_t aSize, const std::nothrow_t&) noexcept { return GuardedAllocate(aSize); }
void* operator new[](size_t aSize, const std::nothrow_t&) noexcept { return GuardedAllocate(aSize); }
void operator delete(void* aP) noexcept { std::free(aP); }
void operator delete[](void* aP) noexcept { std::free(aP); }
void operator delete(void* aP, size_t) noexcept { std::free(aP); }
void operator delete[](void* aP, size_t) noexcept { std::free(aP); }
void operator delete(void* aP, const std::nothrow_t&) noexcept { std::free(aP); }
void operator delete[](void* aP, const std::nothrow_t&) noexcept { std::free(aP); }

namespace kr {
namespace {

using namespace hostile;

constexpr bool kSanitized = krUnderSanitizer;

// A read that takes longer than this is a fault (generous: a loaded machine and sanitizers).
constexpr auto kReadTimeLimit = std::chrono::seconds(kSanitized ? 20 : 3);

int EnvInt(const char* aName, int aDefault) {
    const char* text = std::getenv(aName);
    if (text == nullptr || *text == '\0') return aDefault;
    return std::atoi(text);
}

// Mutations per reader; `aNormal` in a plain build, a quarter of it under the sanitizers.
int Iterations(int aNormal) {
    return EnvInt("KR_HOSTILE_ITERATIONS", kSanitized ? std::max(aNormal / 4, 1) : aNormal);
}

// A small deterministic generator (the same sequence on every platform and library).
class Random {
  public:
    explicit Random(uint64_t aSeed) : fState(aSeed) {}
    uint64_t Next() {
        uint64_t z = (fState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. aBound - 1 (0 for an empty range).
    size_t Below(size_t aBound) { return aBound == 0 ? 0 : static_cast<size_t>(Next() % aBound); }
    bool OneIn(size_t aN) { return Below(aN) == 0; }

  private:
    uint64_t fState;
};

uint64_t SeedOf(std::string_view aReader) {
    uint64_t seed = static_cast<uint64_t>(EnvInt("KR_HOSTILE_SEED", 20240917));
    for (const char c : aReader) seed = seed * 131 + static_cast<uint8_t>(c);
    return seed;
}

void PutLE32(Bytes& aBytes, size_t aAt, uint32_t aValue) {
    for (int i = 0; i < 4 && aAt + i < aBytes.size(); ++i)
        aBytes[aAt + i] = static_cast<uint8_t>(aValue >> (8 * i));
}

// Lengths and counts that break readers which trust them.
constexpr uint32_t kHostileLengths[] = {0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0x40000000, 0x10000000,
                                        0x00FFFFFF, 0x0000FFFF, 0x00001001, 0x00000000, 0xFFFFFFFE};

// Positions of typed-value tags that carry a 4-byte length, or an integer.
bool IsLengthTag(uint8_t aTag) { return aTag == 0x0A || aTag == 0x0C || aTag == 0x12 || aTag == 0x14; }
bool IsIntegerTag(uint8_t aTag) { return aTag >= 0x02 && aTag <= 0x04; }

// A position whose byte satisfies aPredicate, searched from a random start; npos when none.
template <class P>
size_t FindFrom(const Bytes& aBytes, Random& aRandom, P&& aPredicate) {
    if (aBytes.empty()) return std::string::npos;
    const size_t start = aRandom.Below(aBytes.size());
    for (size_t k = 0; k < aBytes.size(); ++k) {
        const size_t at = (start + k) % aBytes.size();
        if (aPredicate(aBytes[at])) return at;
    }
    return std::string::npos;
}

// One mutation of aBytes; aDonors are other valid inputs of the same reader.
void MutateOnce(Bytes& aBytes, Random& aRandom, const std::vector<Bytes>& aDonors) {
    const size_t size = aBytes.size();
    switch (aRandom.Below(11)) {
        case 0:  // flip a bit
            if (size > 0) aBytes[aRandom.Below(size)] ^= static_cast<uint8_t>(1u << aRandom.Below(8));
            break;
        case 1:  // set a byte
            if (size > 0) aBytes[aRandom.Below(size)] = static_cast<uint8_t>(aRandom.Next());
            break;
        case 2:  // cut short
            aBytes.resize(aRandom.Below(size + 1));
            break;
        case 3: {  // splice: the tail of a donor from a random point
            const Bytes& donor = aDonors[aRandom.Below(aDonors.size())];
            const size_t from = aRandom.Below(donor.size() + 1);
            aBytes.resize(aRandom.Below(size + 1));
            aBytes.insert(aBytes.end(), donor.begin() + static_cast<std::ptrdiff_t>(from), donor.end());
            break;
        }
        case 4: {  // delete a span
            const size_t at = aRandom.Below(size + 1);
            const size_t count = std::min(size - at, aRandom.Below(64) + 1);
            aBytes.erase(aBytes.begin() + static_cast<std::ptrdiff_t>(at),
                         aBytes.begin() + static_cast<std::ptrdiff_t>(at + count));
            break;
        }
        case 5: {  // duplicate a span
            const size_t at = aRandom.Below(size + 1);
            const size_t count = std::min(size - at, aRandom.Below(256) + 1);
            const Bytes span(aBytes.begin() + static_cast<std::ptrdiff_t>(at),
                             aBytes.begin() + static_cast<std::ptrdiff_t>(at + count));
            const size_t to = aRandom.Below(size + 1);
            aBytes.insert(aBytes.begin() + static_cast<std::ptrdiff_t>(to), span.begin(), span.end());
            break;
        }
        case 6: {  // a huge or negative length after a length tag
            const size_t at = FindFrom(aBytes, aRandom, IsLengthTag);
            const uint32_t value = kHostileLengths[aRandom.Below(std::size(kHostileLengths))];
            PutLE32(aBytes, at == std::string::npos ? aRandom.Below(size + 1) : at + 1, value);
            break;
        }
        case 7: {  // an integer (often a count or a size) made extreme
            const size_t at = FindFrom(aBytes, aRandom, IsIntegerTag);
            if (at == std::string::npos) break;
            const size_t width = aBytes[at] == 0x02 ? 1 : aBytes[at] == 0x03 ? 2 : 4;
            const size_t end = std::min(size, at + 1 + width);
            aBytes.erase(aBytes.begin() + static_cast<std::ptrdiff_t>(at),
                         aBytes.begin() + static_cast<std::ptrdiff_t>(end));
            const uint32_t value = kHostileLengths[aRandom.Below(std::size(kHostileLengths))];
            const uint8_t encoded[5] = {0x04, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
            aBytes.insert(aBytes.begin() + static_cast<std::ptrdiff_t>(at), encoded, encoded + 5);
            break;
        }
        case 8: {  // deep nesting: list tags
            const size_t at = aRandom.Below(size + 1);
            const size_t count = aRandom.OneIn(4) ? 100000 : aRandom.Below(300) + 1;
            aBytes.insert(aBytes.begin() + static_cast<std::ptrdiff_t>(at), count, uint8_t{0x01});
            break;
        }
        case 9: {  // a short length byte made long
            const size_t at = FindFrom(aBytes, aRandom, [](uint8_t b) { return b == 0x06 || b == 0x07; });
            if (at != std::string::npos && at + 1 < size) aBytes[at + 1] = 0xFF;
            break;
        }
        default:  // a run of one byte value
        {
            const size_t at = aRandom.Below(size + 1);
            const size_t count = std::min(size - at, aRandom.Below(16) + 1);
            std::memset(aBytes.data() + at, static_cast<int>(aRandom.Below(3) == 0 ? 0xFF : 0x00), count);
            break;
        }
    }
}

Bytes Mutate(const Bytes& aSeed, Random& aRandom, const std::vector<Bytes>& aDonors) {
    Bytes bytes = aSeed;
    const size_t count = 1 + aRandom.Below(3);
    for (size_t i = 0; i < count; ++i) MutateOnce(bytes, aRandom, aDonors);
    return bytes;
}

std::string HexPrefix(const Bytes& aBytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    const size_t shown = std::min<size_t>(aBytes.size(), 96);
    for (size_t i = 0; i < shown; ++i) {
        text += kDigits[aBytes[i] >> 4];
        text += kDigits[aBytes[i] & 15];
    }
    if (shown < aBytes.size()) text += "...";
    return text;
}

// The outcome of feeding one reader.
struct Tally {
    int Succeeded = 0;
    int Refused = 0;
    int Faults = 0;
};

// Runs aRead on aInput under the allocation guard and the time limit; an outcome other than success or
// an engine exception is reported as a failure. Answers true when the read succeeded.
template <class F>
bool Feed(std::string_view aReader, int aCase, const Bytes& aInput, Tally& aTally, F&& aRead) {
    std::string fault;
    bool succeeded = false;
    tRefusedAllocation = 0;
    tAllocationLimit = (size_t{16} << 20) + 64 * aInput.size();
    const auto started = std::chrono::steady_clock::now();
    try {
        aRead(aInput);
        succeeded = true;
    } catch (const EkrBaseException&) {
    } catch (const os::Exception&) {
    } catch (const std::exception& e) {
        fault = std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        fault = "an exception of no standard class";
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    tAllocationLimit = 0;
    if (tRefusedAllocation != 0) fault += " allocation of " + std::to_string(tRefusedAllocation) + " bytes";
    if (elapsed > kReadTimeLimit)
        fault += " read took " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
                 " ms";
    if (!fault.empty()) {
        ++aTally.Faults;
        ADD_FAILURE() << aReader << " case " << aCase << ":" << fault << "\n  input (" << aInput.size()
                      << " bytes): " << HexPrefix(aInput);
        return false;
    }
    succeeded ? ++aTally.Succeeded : ++aTally.Refused;
    return succeeded;
}

// The seeds must read (the harness reaches the reader), then every mutation is fed; some of them must
// be refused, or the mutations do not reach the reader's checks.
template <class F>
void FuzzReader(std::string_view aReader, const std::vector<Bytes>& aSeeds, int aIterations, F&& aRead,
                bool aExpectRefusals = true) {
    Tally tally;
    for (size_t i = 0; i < aSeeds.size(); ++i)
        ASSERT_TRUE(Feed(aReader, -1 - static_cast<int>(i), aSeeds[i], tally, aRead)) << "seed " << i;
    Random random(SeedOf(aReader));
    for (int n = 0; n < aIterations && tally.Faults < 5; ++n)
        Feed(aReader, n, Mutate(aSeeds[random.Below(aSeeds.size())], random, aSeeds), tally, aRead);
    if (aExpectRefusals) {
        EXPECT_GT(tally.Refused, 0) << aReader;
    }
    ::testing::Test::RecordProperty(std::string(aReader) + "_succeeded", tally.Succeeded);
    ::testing::Test::RecordProperty(std::string(aReader) + "_refused", tally.Refused);
}

// Where a file's structure lies (roots, node headers, links): the aimed mutations damage bytes there.
struct FileRange {
    size_t Offset;
    size_t Size;
};

// Aimed mutations of a file: one to three bytes inside aStructure set to one of aValues (the last value
// is replaced by a random byte each time); some of them must be refused.
template <class F>
void FuzzStructure(std::string_view aReader, const Bytes& aPristine, const std::vector<FileRange>& aStructure,
                   std::vector<uint8_t> aValues, int aIterations, F&& aRead) {
    Random random(SeedOf(aReader));
    Tally tally;
    for (int n = 0; n < aIterations && tally.Faults < 5; ++n) {
        Bytes damaged = aPristine;
        for (size_t k = 1 + random.Below(3); k-- > 0;) {
            const FileRange& r = aStructure[random.Below(aStructure.size())];
            const size_t at = r.Offset + random.Below(r.Size);
            if (at >= damaged.size()) continue;
            aValues.back() = static_cast<uint8_t>(random.Next());
            damaged[at] = aValues[random.Below(aValues.size())];
        }
        Feed(aReader, n, damaged, tally, aRead);
    }
    EXPECT_GT(tally.Refused, 0) << aReader;
}

// ---- Typed values ----------------------------------------------------------------------------------

TEST(HostileInput, TypedValueReader) {
    const Bytes values = Written(WriteTypedValues);
    const int iterations = Iterations(6000);
    FuzzReader("TkrReader (by schema)", {values}, iterations,
               [](const Bytes& aInput) { WithReader(aInput, ReadTypedValues); });
    FuzzReader("TkrReader (by tags)", {values}, iterations,
               [](const Bytes& aInput) { WithReader(aInput, WalkTypedValues); });
}

TEST(HostileInput, ReplyReaderOwnsItsStream) {
    const Bytes values = Written(WriteTypedValues);
    FuzzReader("TkrReplyReader", {values}, Iterations(1000), [](const Bytes& aInput) {
        auto stream = std::make_unique<TkrMemoryStream>();
        stream->Write(aInput.data(), static_cast<int64_t>(aInput.size()));
        stream->SetPosition(0);
        TkrReplyReader reader(std::move(stream));
        ReadTypedValues(reader);
    });
}

// ---- Exception data, custom details, Base64 -------------------------------------------------------

TEST(HostileInput, ExceptionDataTransport) {
    Ref<IkrExceptionDataContainer> tree = SampleExceptionData();
    Ref<IkrExceptionDataContainer> flat = krCreateExceptionDataContainer(u"Flat", nullptr, {});
    flat->AddStringValue(u"Only", u"one");
    const std::vector<Bytes> seeds{ExceptionDataBinary(*tree), ExceptionDataBinary(*flat)};
    // Mutations of the binary form, sent as a peer would (Base64).
    FuzzReader("EDV (binary)", seeds, Iterations(4000), [](const Bytes& aInput) {
        EXPECT_TRUE(ExceptionDataRoundTrips(*krDecodeExceptionDataText(Base64Text(aInput))));
    });
    // Mutations of the text itself.
    std::vector<Bytes> texts;
    for (const Bytes& seed : seeds) {
        const std::string text =
            StrTobase64(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
        texts.emplace_back(text.begin(), text.end());
    }
    FuzzReader("EDV (text)", texts, Iterations(2000), [](const Bytes& aInput) {
        EXPECT_TRUE(ExceptionDataRoundTrips(*krDecodeExceptionDataText(os::AsciiToUtf16(
            std::string_view(reinterpret_cast<const char*>(aInput.data()), aInput.size())))));
    });
    // The reader straight on a stream, with and without a parent.
    FuzzReader("EDV (reader)",
               {Written([&](TkrWriter& aWriter) { krSaveExceptionDataValue(*tree, aWriter, 1); })},
               Iterations(2000), [](const Bytes& aInput) {
                   Ref<IkrExceptionDataContainer> parent = krCreateExceptionDataContainer(u"P", nullptr, {});
                   WithReader(aInput, [&](TkrReader& aReader) {
                       krCreateExceptionDataValueFromReader(aReader, 1, nullptr);
                   });
                   WithReader(aInput, [&](TkrReader& aReader) {
                       krCreateExceptionDataValueFromReader(aReader, 1, parent.get());
                   });
               });
}

TEST(HostileInput, ExceptionDataLimits) {
    // Nesting beyond the limit, and more values than the limit, are refused with 15498.
    Ref<IkrExceptionDataContainer> deep = krCreateExceptionDataContainer(u"Deep", nullptr, {});
    Ref<IkrExceptionDataContainer> level = deep;
    for (int i = 0; i < krMaxExceptionDataDepth + 1; ++i) level = level->AddContainer(u"L");
    Ref<IkrExceptionDataContainer> wide = krCreateExceptionDataContainer(u"Wide", nullptr, {});
    for (int i = 0; i < krMaxExceptionDataValues; ++i) wide->AddBooleanValue(u"", true);
    for (IkrExceptionDataContainer* tree : {deep.get(), wide.get()}) {
        const std::u16string text = Base64Text(ExceptionDataBinary(*tree));
        try {
            krDecodeExceptionDataText(text);
            ADD_FAILURE() << "no exception";
        } catch (const EkrBaseException& e) {
            EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_INCOMPATSTREAM);
        }
    }
}

std::u16string SampleExceptionText() {
    std::u16string text = u"Something failed in <[!Org!]> while reading";
    text += kreCustomInfo(u"Table", u"Customers");
    text += u"\u00FE";
    text += kreCustomInfo(u"OSError", u"13");
    text += u"<[--!\u00FEOld=Style\u00FE!--]>";
    text += kreCustomInfo(u"$ExceptionData$", Base64Text(ExceptionDataBinary(*SampleExceptionData())));
    text += u" <[--!Unclosed=block";
    return text;
}

Bytes Utf16Bytes(std::u16string_view aText) {
    const auto* p = reinterpret_cast<const uint8_t*>(aText.data());
    return Bytes(p, p + aText.size() * 2);
}

std::u16string Utf16Text(const Bytes& aBytes) {
    std::u16string text(aBytes.size() / 2, u'\0');
    std::memcpy(text.data(), aBytes.data(), text.size() * 2);
    return text;
}

TEST(HostileInput, CustomDetailBlocksOfExceptionTexts) {
    FuzzReader(
        "exception text", {Utf16Bytes(SampleExceptionText())}, Iterations(4000),
        [](const Bytes& aInput) {
            const std::u16string text = Utf16Text(aInput);
            const EkrBaseException e(DBIERR_KR_INCOMPATSTREAM, text);
            (void)e.Message();
            (void)e.CustomInfos().Text();
            (void)e.GetProcessedErrorString();
            TkrCustomInfos infos;
            std::u16string copy = text;
            EkrBaseException::ExtractCustomInfos(copy, infos);
        },
        /*aExpectRefusals=*/false);
}

TEST(HostileInput, ManyCustomDetailBlocksTakeLinearTime) {
    // A peer's message with a great many blocks, most of them naming a detail again (in another case).
    constexpr int kNames = 29999, kBlocks = 150000;  // an odd count: each name comes in both spellings
    std::u16string text = u"Failure";
    for (int i = 0; i < kBlocks; ++i) {
        const std::u16string name = (i % 2 == 0 ? u"N" : u"n") + os::IntToStr(i % kNames);
        text += kreCustomInfo(name, u"v" + os::IntToStr(i));
    }
    const auto started = std::chrono::steady_clock::now();
    const EkrBaseException e(DBIERR_KR_INCOMPATSTREAM, text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kReadTimeLimit);
    EXPECT_EQ(e.GetErrorString(), u"Failure");
    ASSERT_EQ(e.CustomInfos().Count(), kNames);
    EXPECT_EQ(e.CustomInfos().Names(7), u"n7");  // the first spelling stays, the last value wins
    EXPECT_EQ(e.CustomInfos().Values(u"N7"), u"v" + os::IntToStr(7 + kNames * ((kBlocks - 1 - 7) / kNames)));
}

TEST(HostileInput, Base64) {
    std::vector<Bytes> seeds;
    for (std::string_view plain : {std::string_view("a"), std::string_view("ab"), std::string_view("abc"),
                                   std::string_view("The quick brown fox \xFF\x00\x01", 23)}) {
        const std::string text = StrTobase64(plain);
        seeds.emplace_back(text.begin(), text.end());
    }
    FuzzReader("Base64ToStr", seeds, Iterations(4000), [](const Bytes& aInput) {
        const std::string plain =
            Base64ToStr(std::string_view(reinterpret_cast<const char*>(aInput.data()), aInput.size()));
        ASSERT_LE(plain.size(), aInput.size() / 4 * 3);
    });
}

// ---- Sealed values ----------------------------------------------------------------------------------

TEST(HostileInput, SealedValues) {
    const TkrBaseCipherClass cls = TkrBlowFishRC4::ClassRef();
    const TkrBaseCipherClass aes = TkrAesGcm256::ClassRef();
    const TkrSealOptions quick{1000};  // the count is read from the value; mutations may raise it
    const std::vector<Bytes> seeds{
        krCipherSealString(cls, {}, u"secret password"),
        krCipherSealBytesByPassphrase(cls, u"phrase", Bytes(100, 7)),
        krCipherSealString(aes, {}, u"secret password", quick),
        krCipherSealBytesByPassphrase(aes, u"phrase", Bytes(100, 7), quick),
    };
    FuzzReader("krCipherOpen", seeds, Iterations(3000), [](const Bytes& aInput) {
        krCipherOpenString({}, os::Variant(Bytes(aInput)));
        krCipherOpenBytesByPassphrase(u"phrase", os::Variant(Bytes(aInput)));
    });
}

// ---- Component settings streams -------------------------------------------------------------------

// A module with two dependents: a state component and a file log.
struct SettingsTree {
    SettingsTree() {
        Root->SetName(u"Root");
        Module->SetName(u"Module");
        Module->SetEventLogEnabled(true);
        Log->SetName(u"Log");
        Log->SetFileName(u"/nonexistent/folder/engine.log");
        Root->krcAddDependingOn(Module.get());
        Root->krcAddDependingOn(Log.get());
    }
    Bytes Save() {
        return Written([&](TkrWriter& aWriter) { Root->IterateDependents()->SaveSettingsToStream(aWriter); });
    }
    void Load(TkrReader& aReader) { Root->IterateDependents()->LoadSettingsFromStream(aReader); }

    TkrComponentOwned<TkrStateComponent> Root = krNewComponent<TkrStateComponent>();
    TkrComponentOwned<TkrStateComponent> Module = krNewComponent<TkrStateComponent>();
    TkrComponentOwned<TkrEventLog> Log = krNewComponent<TkrEventLog>();
};

TEST(HostileInput, ComponentSettingsStreams) {
    SettingsTree tree;
    const Bytes current = tree.Save();
    // Version 1: the names as one text, then each component's block in that order.
    const Bytes old = Written([&](TkrWriter& aWriter) {
        aWriter.WriteInteger(int32_t{1});
        aWriter.WriteString(u"Log\r\nModule\r\nRoot\r\n");
        tree.Log->SaveSettingsToStream(aWriter);
        tree.Module->SaveSettingsToStream(aWriter);
        tree.Root->SaveSettingsToStream(aWriter);
    });
    FuzzReader("settings stream", {current, old}, Iterations(4000), [&](const Bytes& aInput) {
        WithReader(aInput, [&](TkrReader& aReader) { tree.Load(aReader); });
    });
    // The tree is not harmed by what it refused: its own stream still reads.
    WithReader(current, [&](TkrReader& aReader) { tree.Load(aReader); });
    EXPECT_EQ(tree.Log->FileName(), u"/nonexistent/folder/engine.log");
}

// ---- The INI store ---------------------------------------------------------------------------------

Bytes IniSeed(std::u16string_view aEncodingMark, bool aBigEndian, bool aUtf16) {
    std::u16string text(aEncodingMark);
    text +=
        u"; settings of the server\r\n[Server]\r\nSettings=2\r\nSetting0=Port\r\nPort_Default=15001\r\n"
        u"Port_Value=16000\r\nSetting1=Key\r\nKey_Value=00FF10AB7F\r\nFlag_Value=TRUE\r\n"
        u"Name_Value=K\u00F6rvid \u4E2D\r\n\r\n[Other]\r\nA=1\nB = two \r\n";
    if (!aUtf16) {
        const std::string utf8 = os::Utf16ToUtf8(text);
        return Bytes(utf8.begin(), utf8.end());
    }
    Bytes bytes;
    for (const char16_t unit : text) {
        const uint8_t high = static_cast<uint8_t>(unit >> 8), low = static_cast<uint8_t>(unit);
        bytes.push_back(aBigEndian ? high : low);
        bytes.push_back(aBigEndian ? low : high);
    }
    return bytes;
}

TEST(HostileInput, IniStore) {
    test::TempFolder folder;
    const std::filesystem::path file = folder / "server.ini";
    const std::vector<Bytes> seeds{IniSeed(u"", false, false), IniSeed(u"\uFEFF", false, false),
                                   IniSeed(u"\uFEFF", false, true), IniSeed(u"\uFEFF", true, true)};
    FuzzReader("INI store", seeds, Iterations(1500), [&](const Bytes& aInput) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(aInput.data()),
                      static_cast<std::streamsize>(aInput.size()));
        }
        TkrINIServerConfiguration store(os::PathToText(file));
        auto config = store.GetComponentConfiguration(u"Server");
        for (std::u16string_view name : {u"Port", u"Key", u"Flag", u"Name", u"Missing"})
            (void)config->GetValue(name, os::Variant(0));
        os::StringList keys;
        store.IniFile().ReadSection(u"Other", keys);
        (void)store.IniFile().Text();
        TkrMemoryStream stream;
        config->GetValueStream(u"Key", stream);
    });
}

// ---- The data dictionary ---------------------------------------------------------------------------

TEST(HostileInput, DataDictionaryStream) {
    TkrDataDictionary rich;
    BuildDictionary(rich);
    rich.CheckValid(true);
    TkrDataDictionary legacy;
    BuildLegacyDictionary(legacy);
    legacy.CheckValid(false);
    TkrDataDictionary fulltext;
    BuildFulltextDictionary(fulltext);
    fulltext.CheckValid(true);
    const std::vector<Bytes> seeds{testing::DictionaryBytes(rich, krEngineVersion),
                                   testing::DictionaryBytes(rich, krClientVersion30900 - 1),
                                   testing::DictionaryBytes(legacy, krClientVersion20000 - 1),
                                   testing::DictionaryBytes(fulltext, krEngineVersion)};
    TkrDataDictionary d;
    FuzzReader("TkrDataDictionary::ReadFromStream", seeds, Iterations(4000), [&](const Bytes& aInput) {
        try {
            testing::ReadDictionary(d, aInput, u"Hostile");
        } catch (...) {
            // A refused stream leaves a fresh dictionary, whatever was read before.
            EXPECT_TRUE(IsFresh(d));
            throw;
        }
        EXPECT_TRUE(DictionaryRoundTrips(d));
    });
}

// ---- SQL execute replies ---------------------------------------------------------------------------

TEST(HostileInput, SqlExecuteReplies) {
    TkrDataDictionary rich;
    BuildDictionary(rich);
    rich.CheckValid(true);
    TkrSqlExecuteReply withCursor;
    withCursor.CursorID = 12;
    withCursor.Live = true;
    withCursor.IndexID = 1;
    withCursor.RecordsRead = 40;
    withCursor.LogLines = {u"Result is live", u"Using index \"ByK\" to iterate."};
    TkrSqlExecuteReply noCursor;
    noCursor.RowsAffected = 3;
    noCursor.RecordsRead = 9;
    noCursor.LogLines = {u"line"};
    std::vector<Bytes> seeds;
    {
        os::BytesStream stream;
        krWriteSqlExecuteReply(stream, withCursor, rich, krEngineVersion);
        seeds.push_back(stream.TakeBytes());
    }
    {
        os::BytesStream stream;
        krWriteSqlExecuteReply(stream, noCursor);
        seeds.push_back(stream.TakeBytes());
    }
    TkrDataDictionary d;
    FuzzReader("krReadSqlExecuteReply", seeds, Iterations(3000), [&](const Bytes& aInput) {
        os::BytesStream stream(aInput);
        (void)krReadSqlExecuteReply(stream, d, u"Hostile", krEngineVersion);
    });
    os::BytesStream failure;
    krWriteSqlFailureReply(failure, u"Syntax error at line 1 pos 1: SELEC expected: SELECT");
    FuzzReader("krReadSqlFailureReply", {failure.TakeBytes()}, Iterations(1000), [](const Bytes& aInput) {
        os::BytesStream stream(aInput);
        (void)krReadSqlFailureReply(stream);
    });
}

// ---- Bookmarks -----------------------------------------------------------------------------------
// Bookmarks come back from clients. Half of the mutations get a correct hash again (anyone can compute
// it), so that damaged keys, positions and flags reach the comparison and the key's values.

TEST(HostileInput, Bookmarks) {
    TkrDataDictionary d;
    TkrFieldsDescriptor& fields = d.FieldsDescriptor();
    fields.AddField(u"Number", u"", krtInt32, 0, 0, false);
    fields.AddField(u"Code", u"", krtShortString, 12, 0, false).AddLocaleDescriptor().SetLocale(1041);
    fields.AddField(u"Title", u"", krtWideString, 12, 0, false).AddLocaleDescriptor().SetLocale(1033);
    fields.AddField(u"Text", u"", krtNullString, 12, 0, false);
    auto& key = static_cast<TkrCompKeyDescriptor&>(
        d.IndicesDescriptor()->AddIndex(u"Keys", 0, idNone, u"").KeyDescriptor());
    for (const char16_t* name : {u"Number", u"Code", u"Title", u"Text"}) key.Add(name);
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    const TkrBookmarkHandler handler(1, engine.get());
    const size_t size = static_cast<size_t>(handler.BookmarkSize());

    std::vector<Bytes> seeds;
    Bytes record(static_cast<size_t>(fields.RecordLength()));
    const TkrIndexPathPosition positions[] = {ippOnKey, ippBof, ippOnCrackBefore, ippEof, ippOnCrackAfter};
    for (int i = 0; i < 5; ++i) {
        fields.InitRecord(record.data());
        fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(i * 1000));
        fields.SetFieldByIndexAsVariant(record.data(), 1, os::Variant(u"\u65e5\u672cab"));
        if (i != 2) fields.SetFieldByIndexAsVariant(record.data(), 2, os::Variant(u"Title"));
        fields.SetFieldByIndexAsVariant(record.data(), 3, os::Variant(u"text"));
        Bytes built(engine->KeyLength());
        ASSERT_EQ(engine->BuildKey(record.data(), built.data(), i, true), 0u);
        Bytes bookmark(size);
        handler.MakeBookmark(bookmark.data(), positions[i], true, false, i, built.data());
        seeds.push_back(bookmark);
    }
    Random rehash(SeedOf("bookmark hash"));
    FuzzReader("TkrBookmarkHandler", seeds, Iterations(4000), [&](const Bytes& aInput) {
        Bytes bookmark = aInput;
        if (bookmark.size() >= size && rehash.OneIn(2)) {
            const uint32_t hash = krCalcELFHash(bookmark.data() + 4, static_cast<int32_t>(size) - 4);
            std::memcpy(bookmark.data(), &hash, 4);
        }
        const auto length = static_cast<int32_t>(bookmark.size());
        os::Variant value;
        int result = 0;
        uint32_t code = handler.CheckBookmark(bookmark.data(), length);
        if (code == 0) code = handler.BookmarkAsVariant(bookmark.data(), length, value);
        if (code == 0) code = handler.CompareBookmarks(bookmark.data(), seeds[0].data(), length, result);
        if (code == 0) (void)engine->KeyAsString(bookmark.data() + krBookmarkHeaderSize);
        if (code != 0) throw EkrBaseException(code);
        EXPECT_TRUE(result >= -1 && result <= 1);
    });
}

TEST(HostileInput, DescriptorCounterWithoutRoomIsRefused) {
    TkrDataDictionary rich;
    BuildDictionary(rich);
    rich.CheckValid(true);
    const Bytes bytes = testing::DictionaryBytes(rich, krEngineVersion);
    const Bytes marker = testing::Ident("CurrentID");
    const size_t at = testing::FindBytes(bytes, marker) + marker.size();
    auto withCounter = [&](uint32_t aCounter) {
        Bytes stream(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        stream.insert(stream.end(),
                      {0x04, static_cast<uint8_t>(aCounter), static_cast<uint8_t>(aCounter >> 8),
                       static_cast<uint8_t>(aCounter >> 16), static_cast<uint8_t>(aCounter >> 24)});
        const Bytes end = testing::Ident("KorvidDB");
        stream.insert(stream.end(), end.begin(), end.end());
        return stream;
    };
    TkrDataDictionary d;
    for (const uint32_t counter : {0x7FFFFFFFu, 0x40000000u}) {
        EXPECT_EQ(testing::ErrorCodeOf([&] { testing::ReadDictionary(d, withCounter(counter)); }),
                  DBIERR_KR_INCOMPATSTREAM);
        EXPECT_TRUE(IsFresh(d));
    }
    // The highest counter a stream may carry still leaves room for new descriptors.
    testing::ReadDictionary(d, withCounter(krMaxStoredDescriptorID));
    EXPECT_EQ(d.CustomDescsDescriptor().AddCustom(u"More").ID(), krMaxStoredDescriptorID + 1);
}

// ---- Table files and temporary storage read back from disk -----------------------------------------

class HostileTableFile : public test::TableFileFixture {};

TEST_F(HostileTableFile, BlocksAndHeaderReadBack) {
    const char* kName = "hostile.kr";
    for (std::u16string_view engine : {std::u16string_view(), std::u16string_view(u"kr1xDefault")}) {
        SCOPED_TRACE(engine.empty() ? "plain" : "enciphered");
        TkrBaseFile* file = CreateTable(kName, krbs8k, engine);
        AppendBlocks(file, 6, 3);
        CloseTable(file);
        const std::filesystem::path path = Folder / kName;
        std::ifstream in(path, std::ios::binary);
        const Bytes pristine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        FuzzReader("table file", {pristine}, Iterations(400), [&](const Bytes& aInput) {
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(aInput.data()),
                          static_cast<std::streamsize>(aInput.size()));
            }
            TkrBaseFile* opened = nullptr;
            try {
                const uint32_t result = OpenTable(kName, opened, omReadOnly);
                if (result != 0) krRaiseError(result);
                opened->IterateBlocks(nullptr,
                                      [](void*, TkrBlockNumber, const void*) { return birContinue; });
                for (TkrBlockNumber n = 1; n <= 6; ++n) {
                    TkrHeldBlock block;
                    block.PointerSlot() = Bm->GetBlock(opened, nullptr, n, false, block.ReleaseSlot());
                }
            } catch (...) {
                if (opened != nullptr) CloseTable(opened);
                throw;
            }
            CloseTable(opened);
        });
        std::filesystem::remove(path);
    }
}

// A header format that takes the block size code from its header unchecked, as a careless format would.
class LaxHeaderFactory : public TkrBaseFileHeaderAccessFactory {
  public:
    LaxHeaderFactory(const TkrBlockSignature& aSignature, void* aHeader, TkrBaseFile* aFile)
        : TkrBaseFileHeaderAccessFactory(aSignature, aHeader, aFile) {
        aFile->fiBlockSize = static_cast<TkrBlockSize>(static_cast<uint8_t*>(aHeader)[16]);
    }
    const TkrFileHeaderAccessClass* HeaderAccessClass() const override {
        return krHeaderAccessClassOf<Tkr2xFileHeaderAccess>(u"Tkr2xFileHeaderAccess");
    }
    uint32_t GetUsedBlocks(const void*) override { return 1; }
};

class LaxHeaderFactoryClass : public TkrFileHeaderAccessFactoryClass {
  public:
    std::u16string_view ClassName() const override { return u"LaxHeaderFactory"; }
    std::unique_ptr<TkrBaseFileHeaderAccessFactory> Create(const TkrBlockSignature& aSignature, void* aHeader,
                                                           TkrBaseFile* aFile) const override {
        return std::make_unique<LaxHeaderFactory>(aSignature, aHeader, aFile);
    }
};

TEST_F(HostileTableFile, HeaderWithoutAValidBlockSizeIsRefused) {
    static const LaxHeaderFactoryClass kLaxFormat;
    constexpr TkrBlockSignature kLaxSignature{{'L', 'A', 'X', '!'}};
    TkrBaseFileHeaderAccessFactory::Register(kLaxSignature, &kLaxFormat);
    for (const uint8_t code : {uint8_t{krbs4M}, uint8_t{200}}) {
        {
            std::string block(65536, '\0');
            block.replace(0, 4, "LAX!");
            block[16] = static_cast<char>(code);
            std::ofstream(Folder / "lax.tst", std::ios::binary) << block;
        }
        TkrBaseFile* file = nullptr;
        test::ExpectRaises<EkrFileHeaderAccessException>(DBIERR_HEADERCORRUPT, {},
                                                         [&] { OpenTable("lax.tst", file, omReadOnly); });
    }
    TkrBaseFileHeaderAccessFactory::UnRegister(&kLaxFormat);
}

// Table files in the real header layout: block 0, map blocks, sub headers and their overflow blocks,
// stream chains, the stream map and the stored dictionary, read back from damaged copies.
class HostileHeaderFile : public test::TableFileFixture {};

TEST_F(HostileHeaderFile, HeaderStreamsAndDictionaryReadBack) {
    const char* kName = "hostile.kr";
    krRegisterStorageSubEngines();
    {
        TkrBaseFile* file = CreateTable(kName);
        TkrBlockAccess access(file, nullptr, u"T", 0);
        Committed([&](TkrBaseTransaction* t) {
            auto engine = TkrBaseStreamEngine::CreateEngine(nullptr, &access, t);
            TkrServerDataDict d;
            BuildDictionary(d);
            d.WriteToFile(*engine, t);
            for (const char16_t* name : {u"one", u"Two", u"three"}) {
                os::BytesStream stream(std::vector<uint8_t>(5000, 7));
                engine->WriteNamedStream(t, name, stream);
            }
            auto header = access.HeaderAccess(t, true);
            auto* v2 = static_cast<Tkr2xFileHeaderAccess*>(header.get());
            for (int32_t id = 2; id < 36; ++id) v2->GetHeaderBlockForID(t, id);
            std::vector<TkrBlockNumber> blocks;
            for (int i = 0; i < 24; ++i) {
                TkrHeldBlock block;
                block.PointerSlot() = header->GetNewBlock(t, 1, block.ReleaseSlot());
                blocks.push_back(krBlockNumberOf(block.Get()));
            }
            for (TkrBlockNumber n : blocks) {
                TkrHeldBlock block;
                block.PointerSlot() = access.GetBlock(t, n, 1, true, block.ReleaseSlot());
                header->DeleteBlock(t, block.Get());
            }
        });
        CloseTable(file);
    }
    const std::filesystem::path path = Folder / kName;
    std::ifstream in(path, std::ios::binary);
    const Bytes pristine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    FuzzReader("table header and streams", {pristine}, Iterations(1000), [&](const Bytes& aInput) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(aInput.data()),
                      static_cast<std::streamsize>(aInput.size()));
        }
        TkrBaseFile* opened = nullptr;
        auto work = [&] {
            const uint32_t result = OpenTable(kName, opened);
            if (result != 0) krRaiseError(result);
            TkrBlockAccess access(opened, nullptr, u"T", 0);
            auto engine = TkrBaseStreamEngine::CreateEngine(nullptr, &access, nullptr);
            std::vector<std::u16string> names;
            engine->GetNamedStreamList(nullptr, names);
            for (const std::u16string& name : names) {
                os::BytesStream stream;
                engine->ReadNamedStream(nullptr, name, stream);
            }
            TkrServerDataDict d;
            d.ReadFromFile(*engine, nullptr);
            test::TestTransaction t(Bm.get());
            try {
                {
                    // An engine with its ID mends every live stream block of the file (it was written
                    // without owners) before its first write.
                    auto owned = TkrBaseStreamEngine::CreateEngine(nullptr, &access, nullptr);
                    owned->bseID = 1;
                    os::BytesStream more(std::vector<uint8_t>(300, 9));
                    owned->WriteNamedStream(&t, u"one", more);
                }
                auto header = access.HeaderAccess(&t, true);
                auto* v2 = static_cast<Tkr2xFileHeaderAccess*>(header.get());
                for (int32_t id : {2, 20, 35, 40}) v2->GetHeaderBlockForID(&t, id);
                for (int i = 0; i < 30; ++i) {
                    TkrHeldBlock block;
                    block.PointerSlot() = header->GetNewBlock(&t, 1, block.ReleaseSlot());
                }
            } catch (...) {
                t.Rollback();
                throw;
            }
            t.Rollback();
        };
        try {
            work();
        } catch (...) {
            if (opened != nullptr) CloseTable(opened);
            throw;
        }
        CloseTable(opened);
    });
}

// Record files of both record engines read back from damaged copies: data blocks and their chains,
// heap blocks with forwarding items, the heap's management chain and the engines' header sections.
class HostileRecordFile : public test::RecordFileFixture {
  protected:
    // Builds a table of the dictionary's engine with records of many sizes, deletions and (in a heap) a
    // record moved out of its block; answers the file's bytes.
    Bytes Build(const char* aName, TkrDataDictionary& aDictionary, std::vector<int64_t>& aRefs) {
        TkrBaseFile* file = CreateTable(aName);
        std::vector<TkrBlockAccess*> files{Access(file)};
        Committed([&](TkrBaseTransaction* t) {
            auto engine = TkrBaseRecordEngine::CreateEngine(aDictionary, files, t);
            for (int i = 0; i < 300; ++i)
                aRefs.push_back(Add(*engine, t, i, std::string(1 + i % 40, 'a' + i % 26)));
            for (int i = 0; i < 300; i += 7) engine->DeleteRecord(t, aRefs[i]);
            engine->UpdateRecord(t, aRefs[1], Record(aDictionary, 1, std::string(1500, 'M')).data(), nullptr);
        });
        CloseTable(file);
        std::ifstream in(Folder / aName, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static std::vector<uint8_t> Record(TkrDataDictionary& aDictionary, int32_t aId,
                                       const std::string& aText) {
        const TkrFieldsDescriptor& fields = aDictionary.FieldsDescriptor();
        std::vector<uint8_t> r(static_cast<size_t>(fields.RecordLength()));
        fields.InitRecord(r.data());
        fields.SetRecordField(0, r.data(), &aId);
        std::vector<char> text(static_cast<size_t>(fields.FieldDescriptor(1).Length()), 0);
        std::memcpy(text.data(), aText.data(), std::min(aText.size(), text.size() - 1));
        fields.SetRecordField(1, r.data(), text.data());
        return r;
    }
    int64_t Add(TkrBaseRecordEngine& aEngine, TkrBaseTransaction* aTrans, int32_t aId,
                const std::string& aText) {
        int64_t ref = 0;
        aEngine.AddRecord(aTrans, ref, Record(*fDictionary, aId, aText).data());
        return ref;
    }
    // Opens the (damaged) file and reads it every way the engines offer, then changes it and rolls back.
    void ReadBack(const char* aName, TkrDataDictionary& aDictionary, const std::vector<int64_t>& aRefs) {
        TkrBaseFile* opened = nullptr;
        // The table is closed however the reading ends.
        struct Closer {
            HostileRecordFile& Fixture;
            TkrBaseFile*& File;
            ~Closer() {
                if (File != nullptr) Fixture.CloseTable(File);
            }
        } closer{*this, opened};
        auto work = [&] {
            const uint32_t result = OpenTable(aName, opened);
            if (result != 0) krRaiseError(result);
            TkrBlockAccess access(opened, nullptr, u"T", 0);
            std::vector<TkrBlockAccess*> files{&access};
            auto engine = TkrBaseRecordEngine::CreateEngine(aDictionary, files, nullptr);
            std::vector<uint8_t> buffer(engine->RecordLength());
            uint32_t count = 0;
            engine->GetRecordCount(nullptr, count);
            struct Counter {
                static TkrRecordIteratorResult On(void* aCookie, int64_t, const uint8_t*) {
                    ++*static_cast<uint32_t*>(aCookie);
                    return rirContinue;
                }
            };
            uint32_t seen = 0;
            int64_t ref = 0;
            uint8_t* data = buffer.data();
            engine->Iterate(nullptr, ref, &data, &Counter::On, &seen, nullptr);
            engine->IterateBackward(nullptr, ref, nullptr, &Counter::On, &seen, nullptr);
            test::FirstByteFilter filter(100);
            uint32_t recNo = 0;
            engine->RecNoGet(nullptr, aRefs.back(), &filter, recNo, false);
            engine->RecNoSet(nullptr, 50, ref, nullptr, true);
            for (int64_t step = 0, n = 0; n < 400; ++n) {
                engine->ReadNextRecord(nullptr, step, step, buffer.data());
                if (step == 0) break;
            }
            for (int64_t r : aRefs) {
                try {
                    engine->ReadRecord(nullptr, r, buffer.data());
                } catch (const EkrBaseException&) {
                }
            }
            test::TestTransaction t(Bm.get());
            try {
                for (int i = 0; i < 20; ++i) Add(*engine, &t, i, std::string(30, 'z'));
                engine->UpdateRecord(&t, aRefs[2], Record(aDictionary, 2, std::string(2000, 'U')).data(),
                                     nullptr);
                engine->DeleteRecord(&t, aRefs[3]);
            } catch (...) {
                engine->Rollback(&t);
                t.Rollback();
                throw;
            }
            engine->Rollback(&t);
            t.Rollback();
        };
        work();
    }
    void Fuzz(const char* aReader, const char* aName, std::unique_ptr<TkrDataDictionary> aDictionary) {
        fDictionary = aDictionary.get();
        aDictionary->FieldsDescriptor().AddField(u"Id", u"", krtInt32, 0, 0, false);
        aDictionary->FieldsDescriptor().AddField(u"Text", u"", krtNullString, 2100, 0, false);
        std::vector<int64_t> refs;
        const Bytes pristine = Build(aName, *aDictionary, refs);
        const std::filesystem::path path = Folder / aName;
        FuzzReader(aReader, {pristine}, Iterations(600), [&](const Bytes& aInput) {
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(aInput.data()),
                          static_cast<std::streamsize>(aInput.size()));
            }
            ReadBack(aName, *aDictionary, refs);
        });
    }
    TkrDataDictionary* fDictionary = nullptr;
};

TEST_F(HostileRecordFile, StaticRecordsReadBack) {
    Fuzz("static record file", "static.kr", std::make_unique<TkrDataDictionary>());
}

TEST_F(HostileRecordFile, VariableRecordsReadBack) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    auto& record = static_cast<TkrHeapRecordDescriptor&>(
        dictionary->AddRecordDescriptor(&TkrHeapRecordDescriptor::ClassInfo));
    record.SetRecordEngine(u"Variable");
    record.AddHeapDescriptor().AddBlockHeapDescriptor();
    record.AddRecordCompressionDescriptor().SetRecordCompressionEngine(u"Smart");
    Fuzz("variable record file", "variable.kr", std::move(dictionary));
}

// Journals found at a folder's recovery check: a damaged or planted journal ends in a clear error or a
// skipped file, and never writes outside the folder being checked nor creates a file in it.
TEST_F(HostileHeaderFile, JournalRecovery) {
    const std::filesystem::path db = Folder / "db";
    std::filesystem::create_directory(db);
    for (const char* name : {"db/t1.kr", "db/t2.kr", "t2.kr"}) {
        TkrBaseFile* file = CreateTable(name);
        TkrBlockAccess access(file, nullptr, u"T", 0);
        Committed([&](TkrBaseTransaction* t) {
            auto header = access.HeaderAccess(t, true);
            for (int i = 0; i < 3; ++i) {
                TkrHeldBlock block;
                block.PointerSlot() = header->GetNewBlock(t, 1, block.ReleaseSlot());
                std::memset(block.Bytes() + 16, 0x5A, 64);
            }
        });
        CloseTable(file);
    }
    auto read = [](const std::filesystem::path& aPath) {
        std::ifstream in(aPath, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto write = [](const std::filesystem::path& aPath, const Bytes& aBytes) {
        std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
    };
    const Bytes t1 = read(db / "t1.kr");
    const Bytes t2 = read(db / "t2.kr");
    const Bytes outside = read(Folder / "t2.kr");

    // A journal the engine wrote (both images of blocks of both tables), kept as a crash would keep it.
    const std::filesystem::path journalName = db / "1.n$2";
    {
        TkrBaseFile* a = nullptr;
        TkrBaseFile* b = nullptr;
        ASSERT_EQ(0u, OpenTable("db/t1.kr", a));
        ASSERT_EQ(0u, OpenTable("db/t2.kr", b));
        test::TestTransaction t(Bm.get());
        Tkr1xJournalEngine journal(os::PathToText(journalName));
        journal.PrepareJournal();
        for (TkrBaseFile* file : {a, b}) {
            for (TkrBlockNumber n : {1u, 3u}) {
                TkrHeldBlock block;
                block.PointerSlot() = Bm->GetBlock(file, &t, n, true, block.ReleaseSlot());
                std::memset(block.Bytes() + 16, 0xA5, 64);
                block.Reset();
                journal.AddBlock(&t, file->LookupBlock(n));
            }
        }
        journal.FinalizeJournal();
        journal.KeepForRecovery();
        t.Rollback();
        CloseTable(a);
        CloseTable(b);
    }
    const Bytes written = read(journalName);
    // A hand-made one whose names carry folders: they reach the files of that base name in the folder.
    Bytes planted{'K', 'R', 'J', 'H', 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
    for (const std::string name : {"../t2.kr", "C:\\data\\T1.KR"}) {
        const size_t at = planted.size();
        planted.resize(at + krJournalRecordHeaderSize + 4096, 0x3C);
        std::memset(planted.data() + at, 0, krJournalRecordHeaderSize);
        std::memcpy(planted.data() + at, "KRJR", 4);
        planted[at + 4] = 2;
        planted[at + 12] = static_cast<uint8_t>(name.size());
        std::memcpy(planted.data() + at + 13, name.data(), name.size());
    }

    FuzzReader("journal recovery", {written, planted}, Iterations(400), [&](const Bytes& aInput) {
        write(db / "t1.kr", t1);
        write(db / "t2.kr", t2);
        write(journalName, aInput);
        std::exception_ptr failure;
        try {
            Tkr1xJournalEngine::Check(u"Hostile", db);
        } catch (...) {
            failure = std::current_exception();
        }
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(db)) {
            (void)entry;
            ++files;
        }
        if (read(Folder / "t2.kr") != outside)
            throw std::logic_error("a file outside the folder was written");
        if (files > 3) throw std::logic_error("the recovery created a file");
        if (read(db / "t1.kr").size() > t1.size() + 64 * 4096)
            throw std::logic_error("a table grew beyond the journal's blocks");
        if (failure) std::rethrow_exception(failure);
    });
}

// BLOB files of both BLOB engines read back from damaged copies: roots of every kind, segment trees
// (link items, end offsets, child references), KRBH chains. Besides mutations anywhere in the file, the
// bytes of roots and link segments are damaged on purpose (kinds, lengths, offsets, references that point
// past the file or back up the tree).
class HostileBlobFile : public test::BlobFileFixture {
  protected:
    using Range = FileRange;
    // Builds the BLOBs and answers the file's bytes; aStructure receives where roots and link segments lie.
    Bytes Build(std::u16string_view aEngine, std::vector<Range>& aStructure) {
        Open(aEngine);
        Bm->SetMaxRAM(64);
        // The largest is read past the cache (a large BLOB for the budget of ReadBack, no transaction), the
        // others through it.
        const uint32_t sizes[] = {0, 5, 40, 3000, 20000, 150000, 400000};
        Committed([&](TkrBaseTransaction* t) {
            for (uint32_t size : sizes) {
                int64_t nr = 0;
                Engine->AddBlob(t, nr);
                for (uint32_t at = 0; at < size; at += 7000)
                    Write(t, nr, at, test::BlobPattern(std::min(7000u, size - at), size | 1, at));
                Numbers.push_back(nr);
                Lengths.push_back(size);
            }
            int64_t nr = 0;
            Engine->AddBlobLink(t, u"Other", 77, nr);
            Numbers.push_back(nr);
            Lengths.push_back(0);
        });
        if (auto* segmented = dynamic_cast<TkrSegmentedBlobEngine*>(Engine.get())) {
            test::TestTransaction t(Bm.get());
            for (int64_t nr : Numbers) Structure(*segmented, &t, nr, aStructure, 0);
            t.Commit();
        } else {
            for (int64_t nr : Numbers) aStructure.push_back({static_cast<size_t>(nr) * 4096, 40});
        }
        Engine.reset();
        CloseTable(File);
        std::ifstream in(Folder / "b.kr1", std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void Structure(TkrSegmentedBlobEngine& aEngine, TkrBaseTransaction* aTrans, int64_t aRef,
                   std::vector<Range>& aOut, int aDepth) {
        TkrHeldBlock held;
        uint16_t size = 0;
        const uint8_t* data = aEngine.HeapEngine().GetSegment(aTrans, aRef, false, size, held);
        aOut.push_back(
            {krHeapRefBlock(aRef) * size_t{4096} + static_cast<size_t>(data - held.Bytes()), size});
        if (data[0] != TkrSegmentedBlobEngine::krskLinks || aDepth > 8) return;
        for (uint32_t i = 1; i + 12 <= size; i += 12)
            if (data[i + 12] == 0 || aDepth == 0)  // not every data leaf: the link segments below
                Structure(aEngine, aTrans,
                          static_cast<int64_t>(krGetU32(data, i) | uint64_t{krGetU32(data, i + 4)} << 32),
                          aOut, aDepth + 1);
    }
    // Opens the (damaged) file and reads every BLOB, then changes them and rolls back.
    void ReadBack(std::u16string_view aEngine) {
        TkrBaseFile* opened = nullptr;
        struct Closer {
            HostileBlobFile& Fixture;
            TkrBaseFile*& File;
            ~Closer() {
                if (File != nullptr) Fixture.CloseTable(File);
            }
        } closer{*this, opened};
        const uint32_t result = OpenTable("b.kr1", opened);
        if (result != 0) krRaiseError(result);
        Bm->SetMaxRAM(2);
        TkrBlockAccess access(opened, nullptr, u"T", 0);
        std::vector<TkrBlockAccess*> files{&access};
        Dictionary->BlobDescriptor()->SetBlobEngine(aEngine);
        auto engine = TkrBaseBlobEngine::CreateEngine(Dictionary->BlobDescriptor(), files, nullptr);
        const auto link = [](std::u16string_view, int64_t, uint32_t& aLength) {
            aLength = 1;
            return 0u;
        };
        for (size_t i = 0; i < Numbers.size(); ++i) {
            uint32_t length = 0;
            if (const uint32_t code = engine->GetBlobLength(nullptr, Numbers[i], link, length))
                krRaiseError(code);
            os::BytesStream stream;
            engine->Read(nullptr, Numbers[i], 0, std::min<uint32_t>(length, 1u << 20), {}, stream);
            engine->Read(nullptr, Numbers[i], Lengths[i] / 2, 5000, {}, stream);
        }
        test::TestTransaction t(Bm.get());
        try {
            const Bytes more = test::BlobPattern(9000);
            for (size_t i = 0; i + 1 < Numbers.size(); ++i) {  // the last is the link
                engine->Write(&t, Numbers[i], Lengths[i] / 3, 9000, more.data());
                engine->Truncate(&t, Numbers[i], Lengths[i] / 5);
            }
            engine->DeleteBlob(&t, Numbers.back());
        } catch (...) {
            engine->Rollback(&t);
            t.Rollback();
            throw;
        }
        engine->Rollback(&t);
        t.Rollback();
    }
    void Fuzz(const char* aReader, std::u16string_view aEngine) {
        std::vector<Range> structure;
        const Bytes pristine = Build(aEngine, structure);
        auto feed = [&](const Bytes& aInput) {
            {
                std::ofstream out(Folder / "b.kr1", std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(aInput.data()),
                          static_cast<std::streamsize>(aInput.size()));
            }
            ReadBack(aEngine);
        };
        FuzzReader(aReader, {pristine}, Iterations(300), feed);
        // Aimed at the structure: a few bytes of a root or link segment set to chosen or random values.
        FuzzStructure(aReader, pristine, structure, {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0}, Iterations(600),
                      feed);
    }
    std::vector<int64_t> Numbers;
    std::vector<uint32_t> Lengths;
};

TEST_F(HostileBlobFile, SegmentedBlobsReadBack) { Fuzz("segmented BLOB file", u"kr1xDefault"); }

TEST_F(HostileBlobFile, SimpleBlobsReadBack) { Fuzz("simple BLOB file", u"kr1xSimple"); }

// Index files read back from damaged copies: B*-tree node pages (counts, first slots, kinds, child
// numbers, leaf chains, keys) and the indices header block, driven through every reader of the index
// engine (searches, steps, walks, record numbers, estimates) and through inserts and deletes.
class HostileIndexFile : public test::IndexFixture {
  protected:
    using Range = FileRange;
    static constexpr int64_t kRecords = 4000;

    // A table with a record engine, the RefNr index and an index with duplicates on an integer; answers
    // the file's bytes and, in aStructure, the node headers, the first slots of every node and the
    // entries of the indices header.
    Bytes BuildIndexFile(std::vector<Range>& aStructure) {
        Dictionary = std::make_unique<TkrDataDictionary>();
        Dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
        TkrIndexDescriptor& index = Dictionary->IndicesDescriptor()->AddIndex(u"ByK", 0, idAll, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        File = CreateTable("index.kr1");
        Access = std::make_unique<TkrBlockAccess>(File, nullptr, u"test", 0);
        FileList = {Access.get()};
        Committed([&](TkrBaseTransaction* t) {
            auto records = TkrBaseRecordEngine::CreateEngine(*Dictionary, FileList, t);
            auto indices = TkrBaseIndicesEngine::CreateEngine(*Dictionary, FileList, records.get(), t, false);
            for (int64_t i = 0; i < kRecords; ++i) {
                int64_t ref = 0;
                const auto record = Record(i % 700);
                records->AddRecord(t, ref, record.data());
                Refs.push_back(ref);
                if (indices->InsertKeys(t, ref, record.data(), nullptr) != 0) std::abort();
            }
            for (int64_t i = 0; i < kRecords; i += 5)
                if (indices->DeleteKeys(t, Refs[i], Record(i % 700).data(), nullptr) != 0) std::abort();
        });
        Access.reset();
        CloseTable(File);
        std::ifstream in(Folder / "index.kr1", std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t at = 4096; at + 4096 <= bytes.size(); at += 4096) {
            if (std::memcmp(bytes.data() + at, "KRIH", 4) != 0) continue;
            if (bytes[at + krixn::Kind] == krixn::KindHeader) {
                for (uint32_t array : {krinx::KeyLen, krinx::KeyCount, krinx::Root, krinx::PageCount})
                    aStructure.push_back({at + array, 8});
            } else {
                aStructure.push_back({at + krixn::Counter, 40 - krixn::Counter});
                aStructure.push_back({at + krixn::Slots, 48});
            }
        }
        return bytes;
    }
    TkrBaseFile* OpenFile() {
        TkrBaseFile* opened = nullptr;
        const uint32_t result = OpenTable("index.kr1", opened);
        if (result != 0) {
            CloseTable(opened);
            krRaiseError(result);
        }
        Access = std::make_unique<TkrBlockAccess>(opened, nullptr, u"test", 0);
        FileList = {Access.get()};
        return opened;
    }
    // Opens the (damaged) file and reads both indexes every way the engine offers, then changes them
    // and rolls back.
    void ReadBack() {
        struct Closer {
            HostileIndexFile& Fixture;
            ~Closer() {
                Fixture.Access.reset();
                if (Fixture.File != nullptr) Fixture.CloseTable(Fixture.File);
                Fixture.File = nullptr;
            }
        } closer{*this};
        File = nullptr;
        File = OpenFile();
        auto records = TkrBaseRecordEngine::CreateEngine(*Dictionary, FileList, nullptr);
        auto indices =
            TkrBaseIndicesEngine::CreateEngine(*Dictionary, FileList, records.get(), nullptr, false);
        struct Count {
            static TkrKeyIteratorResult Key(void* aCookie, int64_t, const uint8_t*) {
                ++*static_cast<uint32_t*>(aCookie);
                return kirContinue;
            }
            static TkrRecordIteratorResult Record(void* aCookie, int64_t, const uint8_t*) {
                ++*static_cast<uint32_t*>(aCookie);
                return rirContinue;
            }
        };
        for (int32_t n = 0; n < indices->IndexCount(); ++n) {
            TkrBaseIndexEngine& tree = indices->Indices(n);
            uint32_t keys = 0;
            tree.GetKeyCount(nullptr, keys);
            auto path = tree.CreateIndexPath();
            std::vector<uint8_t> key(tree.KeyEngine().KeyLength());
            const auto record = Record(350);
            tree.KeyEngine().BuildKey(record.data(), key.data(), Refs[351], true);
            for (int action = skaEqualFirst; action <= skaAnySmaller; ++action)
                tree.FindKey(nullptr, key.data(), 0, 0, n == 0 ? 0 : Refs[351], *path,
                             static_cast<TkrSearchKeyAction>(action), nullptr);
            // A cursor's walk, bounded by the keys the tree holds (a leaf chain may run in a circle
            // that only a single walk can see).
            path->Clear();
            for (int steps = 0; steps < kRecords + 10 && tree.NextKey(nullptr, *path, nullptr); ++steps) {
            }
            path->Clear();
            for (int steps = 0; steps < kRecords + 10 && tree.PrevKey(nullptr, *path, nullptr); ++steps) {
            }
            const TkrRangeInfo open;
            const TkrRangeInfo start{key.data(), 0, 0, false, true};
            uint32_t seen = 0;
            uint8_t* buffer = nullptr;
            tree.Iterate(nullptr, *path, &buffer, &Count::Key, &Count::Record, &seen, open, open, nullptr,
                         nullptr);
            tree.IterateBackward(nullptr, *path, nullptr, &Count::Key, nullptr, &seen, start, open, nullptr,
                                 nullptr);
            uint32_t recNo = 0;
            tree.RecNoSet(nullptr, 1500, *path, open, open, nullptr, nullptr, false);
            tree.RecNoGet(nullptr, *path, open, open, nullptr, nullptr, recNo, false);
            tree.RecNoSet(nullptr, 20, *path, start, open, nullptr, nullptr, true);
            tree.RecNoGet(nullptr, *path, start, open, nullptr, nullptr, recNo, true);
            uint32_t count = 0;
            tree.EstimateRecordCount(nullptr, open, open, count, false);
            tree.EstimateRecordCount(nullptr, start, open, count, true);
        }
        test::TestTransaction t(Bm.get());
        try {
            for (int64_t i = 0; i < 60; ++i) {
                int64_t ref = 0;
                const auto record = Record(i * 11);
                records->AddRecord(&t, ref, record.data());
                indices->InsertKeys(&t, ref, record.data(), nullptr);
            }
            for (int64_t i = 1; i < kRecords; i += 37)
                indices->DeleteKeys(&t, Refs[i], Record(i % 700).data(), nullptr);
        } catch (...) {
            records->Rollback(&t);
            t.Rollback();
            throw;
        }
        records->Rollback(&t);
        t.Rollback();
    }
    std::vector<int64_t> Refs;
};

TEST_F(HostileIndexFile, IndexPagesAndIndicesHeaderReadBack) {
    std::vector<Range> structure;
    const Bytes pristine = BuildIndexFile(structure);
    ASSERT_GT(structure.size(), 10u);
    const char* reader = "index file";
    auto feed = [&](const Bytes& aInput) {
        {
            std::ofstream out(Folder / "index.kr1", std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(aInput.data()),
                      static_cast<std::streamsize>(aInput.size()));
        }
        ReadBack();
    };
    FuzzReader(reader, {pristine}, Iterations(200), feed);
    // Aimed at the structure: a few bytes of node headers, first slots (keys, RefNrs, child numbers) and
    // header entries set to chosen or random values.
    FuzzStructure(reader, pristine, structure, {0, 1, 2, 3, 0x7F, 0x80, 0xFE, 0xFF, 0}, Iterations(500),
                  feed);
}

TEST(HostileInput, TemporaryStorageReadBack) {
    test::TempFolder folder;
    TkrChunkedTempStorage storage(folder.Path());
    struct Stored {
        TkrBlockTmpNum Number;
        TkrBlockSizeAll Size;
        uint8_t Fill;
    };
    std::vector<Stored> stored;
    const TkrBlockSizeAll sizes[] = {krbs4k, krbs8k, krbs64k, krbs16k, krbs4k, krbs32k};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const auto fill = static_cast<uint8_t>(0x10 + i);
        const Bytes block(krBlockBytes(sizes[i]), fill);
        stored.push_back({storage.WriteBlock(block.data(), sizes[i]), sizes[i], fill});
    }
    Bytes buffer(krBlockBytes(krbs4M));
    auto intact = [&] {
        for (const Stored& s : stored) {
            storage.PeekBlock(s.Number, s.Size, buffer.data());
            for (uint32_t i = 0; i < krBlockBytes(s.Size); ++i)
                if (buffer[i] != s.Fill) return false;
        }
        return true;
    };
    // Block numbers and sizes that were never handed out are refused and cost nothing stored.
    Random random(SeedOf("temporary storage"));
    for (int n = 0; n < Iterations(3000); ++n) {
        const Stored& near = stored[random.Below(stored.size())];
        const TkrBlockTmpNum number = random.OneIn(2)
                                          ? static_cast<TkrBlockTmpNum>(random.Next())
                                          : near.Number + static_cast<TkrBlockTmpNum>(random.Below(33)) - 16;
        const auto size =
            static_cast<TkrBlockSizeAll>(random.OneIn(3) ? random.Below(256) : size_t{near.Size});
        bool known = false;
        for (const Stored& s : stored) known = known || (s.Number == number && s.Size == size);
        if (known) continue;
        try {
            switch (random.Below(3)) {
                case 0:
                    storage.ReadBlock(number, size, buffer.data());
                    break;
                case 1:
                    storage.PeekBlock(number, size, buffer.data());
                    break;
                default:
                    storage.ReleaseBlock(number, size);
            }
            ADD_FAILURE() << "block " << number << " of size " << int{size} << " was accepted";
        } catch (const EkrBaseException& e) {
            ASSERT_EQ(e.GetErrorCode(), DBIERR_KR_TS_INVALIDBLOCK);
        }
    }
    EXPECT_TRUE(intact());
    // A file cut under the storage gives the read error, never stale or foreign bytes: a block read
    // without an error is one the storage still holds in memory (its write run), with its own bytes.
    std::filesystem::resize_file(storage.FileName(), 4096);
    int refused = 0;
    for (const Stored& s : stored) {
        if (s.Number == 0 && s.Size == krbs4k) continue;  // still inside the file
        try {
            storage.PeekBlock(s.Number, s.Size, buffer.data());
            for (uint32_t i = 0; i < krBlockBytes(s.Size); ++i)
                ASSERT_EQ(buffer[i], s.Fill) << "block " << s.Number << " byte " << i;
        } catch (const EkrBaseException&) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
}

// ---- Simple-expression filters from clients ---------------------------------------------------------

Bytes FramedExpression(const TkrCANExpr& aExpression, std::u16string_view aText, int32_t aCodePage) {
    os::BytesStream stream;
    EXPECT_EQ(TkrSimpleExpressionFilterDescriptor(aExpression, std::u16string(aText), aCodePage)
                  .WriteToStream(stream, krEngineVersion),
              0u);
    return stream.TakeBytes();
}

// A filter descriptor as a client sends it, read and then evaluated against records: every mutation is
// either refused with an engine error or evaluates without reading outside the expression.
TEST(HostileInput, SimpleExpressionFilterReader) {
    TkrDataDictionary table;
    auto& fields = table.FieldsDescriptor();
    fields.AddField(u"N", u"", krtInt32, 0, 0, false);
    fields.AddField(u"S", u"", krtNullString, 8, 0, false);
    fields.AddField(u"W", u"", krtWideString, 8, 0, false);
    fields.AddField(u"D", u"", krtDouble, 0, 0, false);
    Bytes empty(static_cast<size_t>(fields.RecordLength()));
    fields.InitRecord(empty.data());
    Bytes filled = empty;
    fields.SetFieldByIndexAsVariant(filled.data(), 0, os::Variant::FromInt32(7));
    fields.SetFieldByIndexAsVariant(filled.data(), 1, os::Variant(std::u16string(u"abcdefgh")));
    fields.SetFieldByIndexAsVariant(filled.data(), 2, os::Variant(std::u16string(u"ABCDEFGH")));

    testing::CanBuilder b;
    const uint16_t root = b.Reserve(12), left = b.Reserve(16), right = b.Reserve(16);
    b.Compare(left, canLIKE, b.Field(2, "S"), b.Text("cd"), true);
    b.Compare(right, canGE, b.Field(1, "N"), b.Int32(5));
    b.Binary(root, canAND, left, right);
    testing::CanBuilder w;
    const uint16_t wide = w.Reserve(16);
    const char16_t text[] = {6, u'C', u'D', u'E'};
    w.Compare(wide, canEQ, w.Field(3, "W"), w.Const(0x1007, text, sizeof text), false, 3);
    const std::vector<Bytes> seeds = {FramedExpression(b.Build(), u"S LIKE 'cd' AND N >= 5", 1252),
                                      FramedExpression(w.Build(), u"", -1)};
    FuzzReader("SimpleExpressionFilter", seeds, Iterations(4000), [&](const Bytes& aInput) {
        os::BytesStream stream(aInput);
        std::unique_ptr<TkrBaseFilterDescriptor> descriptor;
        if (const uint32_t code = TkrBaseFilterDescriptor::CreateFromStream(stream, descriptor))
            throw EkrBaseException(code);
        auto engine = TkrBaseFilterEngine::CreateFor(*descriptor, &fields);
        engine->SetActive(true);
        engine->MatchesBuffer(empty.data());
        engine->MatchesBuffer(filled.data());
    });
}

// An SQL filter descriptor as a client sends it: its lengths come from the client and are checked against
// the bytes left, and its condition goes through the SQL compiler as a search condition; every mutation is
// refused with an engine error or gives an engine that evaluates records.
TEST(HostileInput, SqlFilterReader) {
    TkrDataDictionary table;
    auto& fields = table.FieldsDescriptor();
    fields.AddField(u"N", u"", krtInt32, 0, 0, false);
    fields.AddField(u"S", u"", krtNullString, 8, 0, false);
    Bytes record(static_cast<size_t>(fields.RecordLength()));
    fields.InitRecord(record.data());
    fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant::FromInt32(7));
    fields.SetFieldByIndexAsVariant(record.data(), 1, os::Variant(std::u16string(u"abc")));
    std::vector<Bytes> seeds;
    for (const char16_t* condition : {u"N > 5 AND S LIKE 'a%'", u"CAST(S AS INTEGER) = N OR N IS NULL"}) {
        os::BytesStream stream;
        ASSERT_EQ(TkrSqlFilterDescriptor(condition).WriteToStream(stream, 0), 0u);
        seeds.push_back(stream.TakeBytes());
    }
    const std::string ansi = "N BETWEEN 1 AND 9";  // a version-1 body: 8-bit text
    Bytes v1 = seeds[0];
    v1.resize(1 + v1[0]);
    v1.push_back(1);
    for (int i = 0; i < 4; ++i) v1.push_back(static_cast<uint8_t>(ansi.size() >> (8 * i)));
    v1.insert(v1.end(), ansi.begin(), ansi.end());
    seeds.push_back(v1);
    krInstallSqlFilterAndCheckStatements();
    FuzzReader("SqlFilter", seeds, Iterations(3000), [&](const Bytes& aInput) {
        os::BytesStream stream(aInput);
        std::unique_ptr<TkrBaseFilterDescriptor> descriptor;
        if (const uint32_t code = TkrBaseFilterDescriptor::CreateFromStream(stream, descriptor))
            throw EkrBaseException(code);
        auto engine = TkrBaseFilterEngine::CreateFor(*descriptor, &fields);
        engine->SetActive(true);
        engine->MatchesBuffer(record.data());
    });
    krRemoveSqlFilterAndCheckStatements();
}

// ---- SQL texts from clients -------------------------------------------------------------------------

// Statement texts as UTF-16 code units: every mutation scans and is recognized, or is refused with the
// invalid-token or syntax-error message, in bounded time and memory (deep nesting, unterminated strings
// and comments, 0 characters, surrogates and control characters included).
TEST(HostileInput, SqlScannerAndRecognizer) {
    std::vector<Bytes> seeds;
    for (const char16_t* text : kSqlSeeds) {
        ScanAndRecognize(text);
        seeds.push_back(Utf16Bytes(text));
    }
    // Nesting at and beyond the recognizer's stack limit.
    seeds.push_back(Utf16Bytes(u"SELECT a FROM " + std::u16string(40, u'(') + u"SELECT a FROM t" +
                               std::u16string(40, u')') + u" x"));
    FuzzReader("SQL scanner and recognizer", seeds, Iterations(6000),
               [](const Bytes& aInput) { ScanAndRecognize(TextOfUtf16Bytes(aInput.data(), aInput.size())); });
    // Long texts of one repeated piece: the scan and the recognition stay linear.
    for (const std::u16string piece :
         {u"(", u"/*", u"'", u"SELECT a FROM (", u"CASE WHEN ", u"-- x\n", u"a + "}) {
        std::u16string text;
        while (text.size() < 400000) text += piece;
        Tally tally;
        Feed("SQL (repeated piece)", 0, Utf16Bytes(text), tally,
             [](const Bytes& aInput) { ScanAndRecognize(TextOfUtf16Bytes(aInput.data(), aInput.size())); });
    }
}

// The whole compile of client texts: every mutation of the seeds is built and simplified, or refused with
// an engine exception, never a crash or another kind of failure.
TEST(HostileInput, SqlWholeCompile) {
    std::vector<Bytes> seeds;
    // The dialect's seeds that compile today (the others hold constructs the builder still refuses).
    for (const char16_t* text : kSqlSeeds) {
        try {
            CompileAndSimplify(text);
            seeds.push_back(Utf16Bytes(text));
        } catch (const os::Exception&) {
        }
    }
    for (const char16_t* text :
         {u"SELECT a, b + 1 FROM t WHERE a IN (1, 2, 3) AND b BETWEEN 1 AND 9",
          u"SELECT CAST(a AS VARCHAR(5)) || 'x', COALESCE(b, 0) FROM t WHERE s LIKE 'a%'",
          u"CREATE TABLE t (a INTEGER PRIMARY KEY, b VARCHAR(10) DEFAULT 'x' NOT NULL)"}) {
        CompileAndSimplify(text);
        seeds.push_back(Utf16Bytes(text));
    }
    FuzzReader("SQL whole compile", seeds, Iterations(3000), [](const Bytes& aInput) {
        CompileAndSimplify(TextOfUtf16Bytes(aInput.data(), aInput.size()));
    });
}

// ---- Insert-batch streams from clients --------------------------------------------------------------

class HostileInsertBatch : public test_bulk::BulkFixture {};

// A batch of records with BLOBs as a client sends it: every mutation either inserts all its records or
// is refused with nothing changed.
TEST_F(HostileInsertBatch, RecordInsertBatchStreams) {
    Build(u"T", {.UniqueK = false});
    TkrServerTableCursor* cursor = Open(u"T");
    std::vector<Bytes> seeds;
    for (int32_t entries : {1, 3, 7}) {
        test_bulk::BatchWriter writer = Writer(cursor);
        for (int32_t k = 0; k < entries; ++k) {
            std::optional<Bytes> blob;
            if (k % 3 != 2) blob = Bytes(static_cast<size_t>(k * 5), static_cast<uint8_t>(k));
            writer.Add(Record(cursor, k, u"n"), {blob});
        }
        seeds.push_back(writer.Data());
    }
    FuzzReader("RecordInsertBatch", seeds, Iterations(3000), [&](const Bytes& aInput) {
        const uint32_t before = RecordCount(cursor);
        auto stream = test_bulk::BatchWriter::StreamOf(aInput);
        const uint32_t code = cursor->RecordInsertBatch(*stream);
        if (code != 0) {
            EXPECT_EQ(RecordCount(cursor), before) << "a refused batch changed the table";
            throw EkrBaseException(code);
        }
        ASSERT_EQ(cursor->DeleteRecords(), 0u);
    });
}

// A user entry of an old configuration (name, password, token names): a stream the configuration file
// holds, so anyone who can write that file can hand it over.
TEST(HostileInput, LegacyUserEntry) {
    const Bytes entry = Written([](TkrWriter& aWriter) {
        Ref<TkrSecurityTokenContainer> token = krMakeRef<TkrSecurityTokenContainer>(
            u"Bob", u"secret", TkrSecurityTokens((1u << stRead) | (1u << stWrite)));
        token->SaveToWriter(aWriter);
        token->Free();
    });
    FuzzReader("TkrSecurityTokenContainer", {entry}, Iterations(2000), [](const Bytes& aInput) {
        WithReader(aInput, [](TkrReader& aReader) {
            Ref<TkrSecurityTokenContainer> token = TkrSecurityTokenContainer::CreateFromReader(aReader);
            token->Free();
        });
    });
}

// ---- Request buffers of table cursors ------------------------------------------------------------------
// Keys, bookmarks, BLOB ranges and insert batches as a client sends them (hostile_requests.h): each request
// either succeeds or is refused with a code and nothing changed, the buffers read no further than the
// size the request promises (seen under the sanitizers), and the table reads back whole afterwards.

class HostileRequests : public test_bulk::BulkFixture {};

TEST_F(HostileRequests, CursorRequestBuffers) {
    Build(u"T");
    TkrServerTableCursor* cursor = Open(u"T");
    // Records with BLOBs of several sizes (the first empty), one without.
    for (int32_t k = 0; k < 24; ++k) {
        Bytes record = Record(cursor, k * 3, u"rec" + std::u16string(static_cast<size_t>(k % 5), u'x'));
        if (k != 7) {
            int64_t blobNr = 0;
            const Bytes content(static_cast<size_t>(k) * 97, static_cast<uint8_t>(k));
            ASSERT_EQ(cursor->BlobCreate(test_bulk::kFieldB, blobNr), 0u);
            if (!content.empty()) {
                ASSERT_EQ(cursor->BlobWrite(test_bulk::kFieldB, blobNr, 0,
                                            static_cast<uint32_t>(content.size()), content.data()),
                          0u);
            }
            cursor->Table()->FieldsDescriptor()->SetRecordField(test_bulk::kFieldB, record.data(), &blobNr);
        }
        ASSERT_EQ(cursor->RecordInsert(krltNoLock, record.data()), 0u);
    }
    // A refused bulk change rolls back its own level instead of marking the running transaction.
    cursor->RequestNestedTransactions();
    const hostile::RequestTable table{cursor, {u"ByK"}, test_bulk::kFieldB};
    const std::vector<Bytes> batch{Record(cursor, 1000, u"b"), Record(cursor, 1001),
                                   Record(cursor, 1002, u"c")};
    const char* const names[] = {"RecordInsertBatch request", "key requests", "bookmark requests",
                                 "BLOB requests"};
    for (int kind = 0; kind < hostile::rkKindCount; ++kind) {
        const auto requestKind = static_cast<hostile::RequestKind>(kind);
        const std::vector<Bytes> seeds = hostile::RequestSeeds(requestKind, table, batch);
        FuzzReader(names[kind], seeds, Iterations(1500), [&](const Bytes& aInput) {
            if (const uint32_t code = hostile::RunRequest(requestKind, table, aInput.data(), aInput.size()))
                throw EkrBaseException(code);
        });
    }
    // Everything was rolled back: the records, their keys and their BLOBs read as they were written.
    EXPECT_EQ(RecordCount(cursor), 24u);
    std::vector<int32_t> expected;
    for (int32_t k = 0; k < 24; ++k) expected.push_back(k * 3);
    TkrServerTableCursor* reader = Open(u"T");
    EXPECT_EQ(Keys(reader), expected);
    Bytes record(static_cast<size_t>(reader->RecordLength()) + 8);
    ASSERT_EQ(reader->SetToBegin(), 0u);
    for (int32_t k = 0; reader->RecordGetNext(krltNoLock, record.data()) == 0; ++k) {
        bool isNull = true;
        int64_t blobNr = 0;
        reader->Table()->FieldsDescriptor()->GetRecordField(test_bulk::kFieldB, record.data(), isNull,
                                                            &blobNr);
        const Bytes content = isNull ? Bytes{} : ReadBlob(reader, blobNr);
        EXPECT_EQ(content, Bytes(k == 7 ? 0 : static_cast<size_t>(k) * 97, static_cast<uint8_t>(k))) << k;
    }
}

// ---- Transport frames ------------------------------------------------------------------------------

// A stream of frames as a client sends them: connect, login, plain, compressed and error-text frames.
Bytes TransportFrameSeed(uint8_t aCompressType) {
    Bytes stream;
    auto frame = [&](uint8_t aType, TkrMsgID aMsg, uint8_t aFlags, uint8_t aCompress, uint32_t aUncompressed,
                     const Bytes& aPayload) {
        TkrBaseHeader h;
        h.bhTransportID = 0x11223344;
        h.bhSessionID = 0x55667788;
        h.bhVersion = krClientHeaderVersion;
        h.bhFlags = aFlags;
        h.bhMsgID = aMsg;
        h.bhMsgType = aType;
        h.bhCompressType = aCompress;
        h.bhUncompressedSize = aUncompressed;
        h.bhLength = static_cast<uint32_t>(krHeaderSize + aPayload.size());
        uint8_t header[krHeaderSize];
        krEncodeHeader(h, header);
        stream.insert(stream.end(), header, header + krHeaderSize);
        stream.insert(stream.end(), aPayload.begin(), aPayload.end());
    };
    frame(krMsgConnect, 0, 0, 0, 0, Bytes{0x10, 0x27, 0, 0});
    TkrBlowFishRC4 cipher(krDefaultConnectionKey());
    Bytes record(krLoginRecordSize);
    krBuildLoginRecord(cipher, u"admin", u"secret", 3000, 45015, record.data());
    frame(krMsgLogin, 1, 0, 0, 0, record);
    Bytes plain;
    for (int i = 0; i < 900; ++i) plain.push_back(static_cast<uint8_t>("SELECT name FROM t; "[i % 20]));
    Bytes packed(krCompressBufferSize(plain.size()));
    const uint32_t n = krGetCompressor(aCompressType)->Compress(plain.data(), packed.data(), 900);
    packed.resize(n);
    frame(krMsgRequest, 0x401, 0, aCompressType, 900, packed);
    frame(krMsgRequest, 0x402, mhfErrorMessage | mhfErrorMessageIsUnicode, 0, 0,
          Bytes{2, 0, 0, 0, 'o', 0, 'k', 0, 7});
    frame(krMsgHeartbeat, 0, 0, 0, 0, Bytes{});
    return stream;
}

// Reads frames as a server connection does, with each frame's error text, expansion and login record.
void ReadTransportFrames(const Bytes& aInput) {
    TkrBlowFishRC4 cipher(krDefaultConnectionKey());
    TkrFrameReader reader(1 << 20);
    reader.SetLargeFramesAllowed(true);
    reader.Feed(aInput.data(), aInput.size(), [&](TkrFrameReader& aFrame) {
        const TkrBaseHeader& h = aFrame.Header();
        const uint8_t* data = aFrame.Payload();
        uint64_t length = aFrame.PayloadLength();
        if (h.bhVersion >= 1 && (h.bhFlags & mhfErrorMessage) != 0 &&
            !krReadErrorTextBlock(h.bhErrorCode, data, length, (h.bhFlags & mhfErrorMessageIsUnicode) != 0))
            throw EkrBaseException(DBIERR_SERVERCOMMLOST);
        std::vector<uint8_t> expanded;
        if (h.bhUncompressedSize != 0 && h.bhCompressType != 0)
            krExpandPayload(h.bhCompressType, data, length, h.bhUncompressedSize, 1 << 20, expanded);
        if (h.bhMsgType == krMsgLogin) {
            TkrLoginData login;
            if (const uint32_t code = krOpenLoginRecord(cipher, data, length, h.bhMsgID, login))
                throw EkrBaseException(code);
        }
    });
}

TEST(HostileInput, TransportFrames) {
    const std::vector<Bytes> seeds{TransportFrameSeed(6), TransportFrameSeed(10), TransportFrameSeed(1)};
    FuzzReader("TkrFrameReader", seeds, Iterations(4000), ReadTransportFrames);
}

// Frames as a pipe peer sends them, one message per part. The input is a list of parts, each behind a
// 32-bit length; part sizes are scaled down so that mutations of the lengths reach the part checks: the
// checker runs with a part size of 48 bytes.
constexpr uint32_t kHostilePartSize = 48;

Bytes PipePartSeed() {
    Bytes input;
    auto frame = [&](uint32_t aPayload) {
        TkrBaseHeader h;
        h.bhMsgType = krMsgRequest;
        h.bhLength = krHeaderSize + aPayload;
        h.bhParts = (h.bhLength + kHostilePartSize - 1) / kHostilePartSize;
        Bytes bytes(h.bhLength, 0x5A);
        krEncodeHeader(h, bytes.data());
        for (size_t at = 0; at < bytes.size(); at += kHostilePartSize) {
            const size_t n = std::min<size_t>(kHostilePartSize, bytes.size() - at);
            const size_t mark = input.size();
            input.resize(mark + 4);
            PutLE32(input, mark, static_cast<uint32_t>(n));
            input.insert(input.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
    };
    frame(0);
    frame(kHostilePartSize - krHeaderSize);      // exactly one part
    frame(kHostilePartSize - krHeaderSize + 1);  // one byte into a second part
    frame(3 * kHostilePartSize);
    return input;
}

// Every part the checker lets through keeps a frame within what its header announced, and the input
// ends on a frame boundary or is refused.
void ReadPipeParts(const Bytes& aInput) {
    TkrFramePartChecker checker(kHostilePartSize);
    size_t at = 0;
    uint64_t frameLeft = 0;
    while (at + 4 <= aInput.size()) {
        const uint32_t length = krGetLE32(aInput.data() + at);
        at += 4;
        if (length > kHostilePartSize || length > aInput.size() - at)
            throw EkrBaseException(DBIERR_SERVERCOMMLOST);
        const bool first = !checker.InFrame();
        checker.Check(aInput.data() + at, length);
        if (first) frameLeft = krDecodeHeader(aInput.data() + at).bhLength;
        if (length > frameLeft) throw std::logic_error("a part beyond its frame was accepted");
        frameLeft -= length;
        if (frameLeft != 0 && length != kHostilePartSize)
            throw std::logic_error("a short part inside a frame was accepted");
        at += length;
    }
    if (checker.InFrame()) throw EkrBaseException(DBIERR_SERVERCOMMLOST);
}

TEST(HostileInput, PipeFrameParts) {
    FuzzReader("TkrFramePartChecker", {PipePartSeed()}, Iterations(4000), ReadPipeParts);
    // The real part size: frames of 65504 and 65505 bytes are 1 and 2 parts, and a header that counts
    // otherwise is refused.
    for (const uint32_t length : {krPipePartSize, krPipePartSize + 1}) {
        for (const uint32_t parts : {0u, 1u, 2u, 3u}) {
            TkrBaseHeader h;
            h.bhLength = length;
            h.bhParts = parts;
            Bytes first(krPipePartSize, 0);
            krEncodeHeader(h, first.data());
            TkrFramePartChecker checker(krPipePartSize);
            const uint32_t expected = length == krPipePartSize ? 1 : 2;
            if (parts != expected) {
                EXPECT_THROW(checker.Check(first.data(), first.size()), EkrBaseException)
                    << length << "/" << parts;
                continue;
            }
            checker.Check(first.data(), first.size());
            EXPECT_EQ(checker.InFrame(), expected == 2);
            if (expected == 2) {
                EXPECT_THROW(TkrFramePartChecker(checker).Check(first.data(), 2), EkrBaseException);
                checker.Check(first.data(), 1);
                EXPECT_FALSE(checker.InFrame());
            }
        }
    }
}

// Envelopes of the secured tunnel. A peer without the key only reaches the code check; a peer with it
// (or one that guessed it) may put anything into the enciphered fields, so the fields are mutated in
// the clear and sealed again with the shared key before each is opened.
TEST(HostileInput, SecuredEnvelopes) {
    const std::string key = "hostile tunnel key";
    auto transport = krNewComponent<TkrBlowfishRC4SecuredTransport>();
    transport->SetMode(krtmListen);
    transport->SetTunnelUserName(u"tunnel");
    transport->SetTunnelPassword(u"secret");
    transport->SetKey(key);
    transport->SetState(krsStarted);
    const std::u16string text = u"an error text";
    std::vector<Bytes> seeds;
    for (const uint32_t size : {0u, 4u, 5u, 300u}) {
        const Bytes data(size, 0xA5);
        seeds.push_back(transport->Seal(0x401, 7, data.data(), size, nullptr));
        seeds.push_back(transport->Seal(0x402, 9, data.data(), size, &text));
    }
    auto open = [&](const Bytes& aInput) {
        Bytes envelope = aInput;
        TkrSecuredEnvelope inner;
        if (!transport->Open(envelope.data(), static_cast<uint32_t>(envelope.size()), inner))
            throw EkrBaseException(DBIERR_SERVERCOMMLOST);
        const uint8_t* end = envelope.data() + envelope.size();
        if (inner.seData < envelope.data() || inner.seData + inner.seLength > end ||
            inner.seRest + inner.seRestLength != end)
            throw std::logic_error("an opened envelope points outside itself");
    };
    FuzzReader("secured envelope", seeds, Iterations(2000), open);
    // The clear fields: open a seed, mutate, seal again with the key.
    std::vector<Bytes> clear;
    for (Bytes seed : seeds) {
        TkrSecuredEnvelope inner;
        ASSERT_TRUE(transport->Open(seed.data(), static_cast<uint32_t>(seed.size()), inner));
        clear.push_back(seed);
    }
    FuzzReader("secured envelope fields", clear, Iterations(2000), [&](const Bytes& aInput) {
        Bytes envelope = aInput;
        if (envelope.size() < 16) throw EkrBaseException(DBIERR_SERVERCOMMLOST);
        TkrBlowFishRC4 cipher(key);
        cipher.ResetIV(krGetLE32(envelope.data()), krGetLE32(envelope.data() + 4));
        cipher.Encode(envelope.data() + 16, static_cast<uint32_t>(envelope.size() - 16));
        cipher.Final(envelope.data() + 8);
        open(envelope);
    });
    transport->SetState(krsInactive);
}

TEST(HostileInput, MultipartReplies) {
    std::vector<Bytes> seeds;
    for (int parts = 1; parts <= 3; ++parts) {
        Bytes payload(static_cast<size_t>(parts) * (krSubMessageHeaderSize + 40));
        uint8_t* at = payload.data();
        for (int p = 0; p < parts; ++p) {
            const Bytes data(40, static_cast<uint8_t>(p));
            at = krWriteSubMessage(at, 0x300 + p, p == 2 ? 9990 : 0, data.data(), 40);
        }
        seeds.push_back(payload);
    }
    FuzzReader("TkrDataMessageQueue", seeds, Iterations(3000), [](const Bytes& aInput) {
        TkrDataMessageQueue queue;
        queue.Push(nullptr, krMultipartMessageID, 1, 0, 0, aInput.data(),
                   static_cast<std::ptrdiff_t>(aInput.size()));
        queue.Push(nullptr, 0x200, 1, 0, 0, nullptr, 0);
        while (queue.Pop()) {
        }
    });
}

// ---- Stored node trees -----------------------------------------------------------------------------

// A stored tree as the catalog keeps it: nested lists of columns and insert items, marked and legacy.
Bytes NodeStreamSeed(int aDepth, bool aLegacyInner) {
    test::TkrTestStatement statement(nullptr);
    TkrSqlNodeList root(&statement);
    TkrSqlNodeList* list = &root;
    for (int level = 0; level < aDepth; ++level) {
        static_cast<TkrSqlColumn*>(list->Add(std::make_unique<TkrSqlColumn>(list)))->SetColumnNameStr(u"ID");
        static_cast<TkrSqlInsertItem*>(list->Add(std::make_unique<TkrSqlInsertItem>(list)))
            ->SetColumnNameStr(u"Name");
        list = static_cast<TkrSqlNodeList*>(list->Add(std::make_unique<TkrSqlNodeList>(list)));
    }
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(root);
    Bytes bytes = stream.TakeBytes();
    if (aLegacyInner) {
        // The first inner frame without marker and version, as older servers wrote it.
        const size_t at = 1 + 4 + 1 + 14 + 4;
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at) + 5);
    }
    return bytes;
}

TEST(HostileInput, NodeTreeStream) {
    const std::vector<Bytes> seeds{NodeStreamSeed(1, false), NodeStreamSeed(4, false),
                                   NodeStreamSeed(3, true)};
    FuzzReader("TkrSqlPSMReader", seeds, Iterations(6000), [](const Bytes& aInput) {
        os::BytesStream stream(aInput.data(), aInput.size());
        TkrSqlPSMReader reader(stream);
        test::TkrTestStatement owner(nullptr);
        std::unique_ptr<TkrSqlNode> node = reader.ReadNode(&owner);
        (void)node->ToString();
    });
}

// ---- Stored value expressions ----------------------------------------------------------------------

// An expression over every storable literal kind, with unary minus, * and /, +, - and ||.
Bytes ExpressionStreamSeed() {
    krRegisterSqlExpressionNodeClasses();
    test::TkrTestStatement statement(nullptr);
    TkrSqlSimpleExpression expression(&statement);
    auto literalFactor = [](TkrSqlTerm& aTerm, std::unique_ptr<TkrSqlLiteral> aLiteral, TkrSqlMulOp aOp,
                            bool aMinus) {
        auto factor = std::make_unique<TkrSqlFacLit>(&aTerm);
        factor->SetMulOp(aOp);
        factor->SetUnaryMinus(aMinus);
        factor->SetLiteral(std::move(aLiteral));
        aTerm.AddFactor(std::move(factor));
    };
    TkrSqlTerm& first = *expression.AddTerm(std::make_unique<TkrSqlTerm>(&expression));
    auto integer = std::make_unique<TkrSqlIntegerLiteral>(nullptr);
    integer->FValue = 7;
    literalFactor(first, std::move(integer), moMul, true);
    auto real = std::make_unique<TkrSqlFloatLiteral>(nullptr);
    real->SetValueStr(u"1234567890.123456789");
    literalFactor(first, std::move(real), moDiv, false);
    TkrSqlTerm& second = *expression.AddTerm(std::make_unique<TkrSqlTerm>(&expression));
    second.SetAddOp(aoConcat);
    auto text = std::make_unique<TkrSQLStringLiteral>(nullptr);
    text->SetValueStr(u"a''b");
    literalFactor(second, std::move(text), moMul, false);
    auto unicode = std::make_unique<TkrSqlUnicodeLiteral>(nullptr);
    unicode->SetValueStr(u"\\+01F600");
    literalFactor(second, std::move(unicode), moMul, false);
    auto blob = std::make_unique<TkrSqlBlobLiteral>(nullptr);
    blob->SetValueNewFormatStr(u"'0A1B'");
    literalFactor(second, std::move(blob), moMul, false);
    TkrSqlTerm& third = *expression.AddTerm(std::make_unique<TkrSqlTerm>(&expression));
    third.SetAddOp(aoMinus);
    auto interval = std::make_unique<TkrSqlIntervalLiteral>(nullptr);
    interval->SetValueStr(u"'1 02:03:04.5'");
    interval->SetStartDef(iDay);
    interval->SetEndDef(iSecond);
    literalFactor(third, std::move(interval), moMul, false);
    auto date = std::make_unique<TkrSqlTimestampLiteral>(nullptr);
    date->SetValueStr(u"'2024-02-29 10:11:12.013'");
    literalFactor(third, std::move(date), moMul, false);
    auto flag = std::make_unique<TkrSqlBooleanLiteral>(nullptr);
    flag->FValue = os::Variant::Null();
    literalFactor(third, std::move(flag), moMul, false);
    auto guid = std::make_unique<TkrSqlGuidLiteral>(nullptr);
    guid->SetValueStr(u"'{6F9619FF-8B86-D011-B42D-00C04FC964FF}'");
    literalFactor(third, std::move(guid), moMul, false);
    literalFactor(third, std::make_unique<TkrSqlNullLiteral>(nullptr), moMul, false);
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(expression);
    return stream.TakeBytes();
}

// Runs a step that may refuse hostile input, but only with an engine error.
void evaluate(const std::function<void()>& aStep) {
    try {
        aStep();
    } catch (const EkrBaseException&) {
    } catch (const os::Exception&) {
    }
}

// Reads one node from hostile bytes under a test statement and prints it.
std::unique_ptr<TkrSqlNode> ReadHostileNode(const Bytes& aInput, TkrSqlNode* aOwner) {
    os::BytesStream stream(aInput.data(), aInput.size());
    TkrSqlPSMReader reader(stream);
    std::unique_ptr<TkrSqlNode> node = reader.ReadNode(aOwner);
    (void)node->ToString();
    return node;
}

// A stored expression is read, typed, evaluated and printed: each step ends in a value or an engine error.
void ExerciseStoredExpression(const Bytes& aInput) {
    test::TkrTestStatement owner(nullptr);
    std::unique_ptr<TkrSqlNode> node = ReadHostileNode(aInput, &owner);
    if (!node->Is<TkrSqlSimpleExpression>()) return;
    auto& expression = static_cast<TkrSqlSimpleExpression&>(*node);
    TkrSqlContext context(nullptr, 0, nullptr);
    context.AllowNull = true;
    // Typing and evaluating may refuse what the stream holds, but only with an engine error.
    for (int32_t i = 0; i < expression.TermCount(); ++i) {
        TkrSqlTerm& term = *expression.Term(i);
        for (int32_t j = 0; j < term.FactorCount(); ++j)
            evaluate([&] { (void)term.Factor(j)->GetValue(&context); });
    }
    evaluate([&] { (void)expression.GetType(&context); });
    evaluate([&] { (void)expression.GetValue(&context); });
    evaluate([&] { (void)expression.Clone(&owner)->Equals(expression); });
}

TEST(HostileInput, StoredValueExpressions) {
    FuzzReader("stored value expression", {ExpressionStreamSeed()}, Iterations(6000),
               &ExerciseStoredExpression);
}

// The first value expression of a text compiled and stored.
Bytes StoredExpressionOf(std::u16string_view aText) {
    const auto compiled = krCompileSql(aText);
    TkrSqlSimpleExpression* expression = nullptr;
    compiled->Block().Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (expression == nullptr && aNode.Is<TkrSqlSimpleExpression>())
                expression = static_cast<TkrSqlSimpleExpression*>(&aNode);
        },
        nullptr, true);
    EXPECT_NE(expression, nullptr);
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    if (expression != nullptr) writer.WriteNode(*expression);
    return stream.TakeBytes();
}

// Built-in functions compiled from text and stored: CAST with and without an operand, with a collation and
// compare flags, COALESCE, NULLIF, both forms of CASE, aggregates (in a query, as they are refused
// outside one) and EXTRACT.
Bytes FunctionStreamSeed() {
    return StoredExpressionOf(
        u"SELECT CAST(CAST('12' AS INT) + 1 AS NVARCHAR(10) COLLATE 'de_DE' IGNORE WIDTH USE STRING "
        u"SORT) "
        u"|| CAST(NULL AS DATE) || CAST(2.5 AS DECIMAL(10, 2)) || COALESCE(NULL, 'a', 'b') || NULLIF('x', "
        u"'y') || CASE WHEN 1 = 2 THEN 'p' ELSE NULL END || "
        u"CASE 3 WHEN 1 THEN NULL WHEN 3 THEN 'q' ELSE 'r' END || COUNT(*) || SUM(DISTINCT 2) || -MAX(3) || "
        u"EXTRACT(ISOWEEK FROM DATE '2021-01-01') FROM t");
}

TEST(HostileInput, StoredFunctionExpressions) {
    const Bytes seed = FunctionStreamSeed();
    ASSERT_FALSE(seed.empty());
    FuzzReader("stored function expression", {seed}, Iterations(6000), &ExerciseStoredExpression);
}

// The string functions in every stored form: POSITION with its unit, SUBSTRING of node versions 1 to 3
// (FROM, RIGHT and TO, SIMILAR with a group), OVERLAY of text and of a date component, TRIM with and
// without a trim character, CHAR_LENGTH and OCTET_LENGTH.
TEST(HostileInput, StoredStringFunctionExpressions) {
    const Bytes seed = StoredExpressionOf(
        u"BEGIN RETURN POSITION('b' IN 'abc' USING OCTETS) || SUBSTRING('abcdef' FROM 2 FOR 3) || "
        u"SUBSTRING(N'abcdef' FROM RIGHT 2 TO LEFT 4 USING OCTETS) || "
        u"SUBSTRING('ab12' SIMILAR TO '([a-z]+)([0-9]+)' IGNORE CASE GROUP 2) || "
        u"OVERLAY('abcdef' PLACING 'XY' FROM 3 FOR 0) || OVERLAY(DATE '2024-02-29' PLACING 2023 IN YEAR) || "
        u"TRIM(LEADING 'x' FROM 'xxa') || TRIM('  a ') || CHAR_LENGTH(N'abc' USING OCTETS) || "
        u"OCTET_LENGTH(X'0A1B'); END");
    ASSERT_FALSE(seed.empty());
    FuzzReader("stored string function expression", {seed}, Iterations(6000), &ExerciseStoredExpression);
}

// ---- Stored search conditions ----------------------------------------------------------------------

// A condition compiled from text and stored.
Bytes ConditionStreamSeed(std::u16string_view aText) {
    const auto compiled = krCompileSql(aText);
    TkrSqlCondExp* condition = nullptr;
    compiled->Block().Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (condition == nullptr && aNode.Is<TkrSqlCondExp>())
                condition = static_cast<TkrSqlCondExp*>(&aNode);
        },
        nullptr, true);
    EXPECT_NE(condition, nullptr);
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    if (condition != nullptr) writer.WriteNode(*condition);
    return stream.TakeBytes();
}

// A stored condition is read, typed, evaluated, simplified and printed: each step ends in an answer or an
// engine error, and simplification comes to an end.
TEST(HostileInput, StoredSearchConditions) {
    // Every predicate kind; and a full-text search with negated and prefix words in two terms.
    const Bytes seed = ConditionStreamSeed(
        u"BEGIN RETURN (1 = 1 OR NOT 2 BETWEEN 1 AND 3) AND 3 NOT IN (1, NULL, 3) AND 'a%b' LIKE 'a\\%b' "
        u"ESCAPE '\\' IGNORE CASE AND 'abc' NOT SIMILAR TO 'b+' AND TRUE IS NOT UNKNOWN AND 'x' IS NULL "
        u"AND 'ab' LIKE '%b_%' AND 2 >= 1; END");
    const Bytes search = ConditionStreamSeed(
        u"BEGIN RETURN 1 = 1 AND CONTAINS(Words, 'red' AND NOT STARTS WITH 'ca' || 'r' OR 'bike'); END");
    ASSERT_FALSE(seed.empty());
    const std::string_view searchClass = "TkrSqlCPContains";
    ASSERT_NE(std::search(search.begin(), search.end(), searchClass.begin(), searchClass.end()),
              search.end());
    FuzzReader("stored search condition", {seed, search}, Iterations(6000), [](const Bytes& aInput) {
        test::TkrTestStatement owner(nullptr);
        std::unique_ptr<TkrSqlNode> node = ReadHostileNode(aInput, &owner);
        if (!node->Is<TkrSqlCondExp>()) return;
        auto& condition = static_cast<TkrSqlCondExp&>(*node);
        TkrSqlContext context(nullptr, 0, nullptr);
        context.AllowNull = true;
        evaluate([&] { (void)condition.GetType(&context); });
        evaluate([&] { (void)condition.AsBoolean(&context); });
        evaluate([&] {
            int32_t rounds = 0;
            while (condition.Simplify(&context)) ASSERT_LT(++rounds, 1000);
        });
        evaluate([&] { (void)condition.AsBoolean(&context); });
        evaluate([&] { (void)condition.GetContainsPrimary(); });
        (void)condition.ToString();
    });
}

// ---- Stored queries ----------------------------------------------------------------------------------

// A stored query compiled from text.
Bytes QueryStreamSeed(std::u16string_view aText) {
    const auto compiled = krCompileSql(aText);
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(*compiled->Block().Statement(0));
    return stream.TakeBytes();
}

// A stored query is read, printed, copied and compared: each step ends in an answer or an engine error.
TEST(HostileInput, StoredQueries) {
    // Every clause and sub-query form a SELECT stores, and a query term with INTERSECT operands.
    const std::vector<Bytes> seeds{
        QueryStreamSeed(
            u"SELECT DISTINCT TOP 3, 2 t.a, b AS c, u.*, (SELECT 1 FROM u) AS one FROM t, u x "
            u"WHERE a IN (SELECT a FROM u) AND NOT EXISTS (SELECT * FROM u) AND a > ALL (SELECT c "
            u"FROM u) AND 1 = ANY (SELECT c FROM u)"),
        QueryStreamSeed(u"SELECT a FROM t WHERE UNIQUE (SELECT c FROM u WHERE u.a = t.a) AND a MATCH UNIQUE "
                        u"PARTIAL (SELECT a FROM u) AND NOT b MATCH (SELECT c FROM u)"),
        QueryStreamSeed(u"SELECT a FROM t INTERSECT ALL SELECT a FROM u INTERSECT SELECT * FROM v"),
        QueryStreamSeed(u"SELECT d.a INTO db.c FROM (SELECT a FROM t INTERSECT SELECT a FROM u) AS d, t")};
    FuzzReader("stored query", seeds, Iterations(6000), [](const Bytes& aInput) {
        test::TkrTestStatement owner(nullptr);
        std::unique_ptr<TkrSqlNode> node = ReadHostileNode(aInput, &owner);
        evaluate([&] { (void)node->Clone(&owner)->Equals(*node); });
    });
}

// The typed-value envelope a client may put into a BLOB parameter.
TEST(HostileInput, ParameterEnvelopes) {
    os::BytesStream stream;
    {
        TkrWriter writer(stream);
        writer.WriteString(u"krenv");
        writer.WriteInteger(int32_t{krtShortString});
        writer.WriteInteger(int32_t{3});
    }
    stream.Write("abc", 3);
    FuzzReader("krReadParameterEnvelope", {stream.TakeBytes()}, Iterations(4000), [](const Bytes& aInput) {
        os::Variant value;
        (void)krReadParameterEnvelope(aInput, 0, &value);
        (void)krIsParameterEnvelope(os::Variant(aInput));
    });
}

// The statement kinds of compiled texts and routine bodies: blocks, SET PASSWORDS, RETURN, LEAVE, ITERATE
// and column references with arguments.
Bytes StatementStreamSeed(bool aWholeText) {
    std::unique_ptr<TkrSqlStatementBlock> block;
    if (aWholeText)
        block = std::make_unique<TkrSqlBlock>();
    else
        block = std::make_unique<TkrSqlStatementBlock>(nullptr);
    block->SetAtomic(!aWholeText);
    auto* passwords = static_cast<TkrSqlSetPasswords*>(
        block->AddStatement(std::make_unique<TkrSqlSetPasswords>(block.get())));
    passwords->SetMode(spAddList);
    passwords->AddPassword(u"secret");
    passwords->AddPassword(u"other");
    auto* ret = static_cast<TkrSqlRETURN*>(block->AddStatement(std::make_unique<TkrSqlRETURN>(block.get())));
    auto reference = std::make_unique<TkrSqlFieldRef>(ret);
    reference->SetFieldNameStr(u"F");
    reference->SetTableNameStr(u"T");
    auto argument = std::make_unique<TkrSqlFieldRef>(reference.get());
    argument->SetFieldNameStr(u"A");
    reference->AddArg(std::move(argument));
    ret->FCondExp = std::move(reference);
    auto* inner = static_cast<TkrSqlStatementBlock*>(
        block->AddStatement(std::make_unique<TkrSqlStatementBlock>(block.get())));
    inner->AddStatement(std::make_unique<TkrSqlBreakStatement>(inner));
    inner->AddStatement(std::make_unique<TkrSqlContinueStatement>(inner));
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(*block);
    return stream.TakeBytes();
}

std::unique_ptr<TkrSqlNode> ReadStatementStream(const Bytes& aInput) {
    os::BytesStream stream(aInput.data(), aInput.size());
    TkrSqlPSMReader reader(stream);
    test::TkrTestStatement owner(nullptr);
    std::unique_ptr<TkrSqlNode> node = reader.ReadNode(&owner);
    (void)node->ToString();
    return node;
}

TEST(HostileInput, StatementNodeStreams) {
    const std::vector<Bytes> seeds{StatementStreamSeed(false), StatementStreamSeed(true)};
    FuzzReader("statement node streams", seeds, Iterations(6000),
               [](const Bytes& aInput) { ReadStatementStream(aInput); });
}

// The node streams of the first statement of each text, compiled.
std::vector<Bytes> CompiledStatementSeeds(std::initializer_list<const char16_t*> aTexts) {
    (void)TkrSqlBuilderRules::Get();
    std::vector<Bytes> seeds;
    for (const char16_t* text : aTexts) {
        auto compiled = krCompileSql(text);
        os::BytesStream stream;
        TkrSqlPSMWriter writer(stream);
        writer.WriteNode(*compiled->Block().Statement(0));
        seeds.push_back(stream.TakeBytes());
    }
    return seeds;
}

// Stored CREATE TABLE statements: column definitions with types, keys, checks and references, table
// constraints and LIKE items.
TEST(HostileInput, CreateTableNodeStreams) {
    const std::vector<Bytes> seeds = CompiledStatementSeeds(
        {u"CREATE TABLE db.t DESCRIPTION 'd' BLOCKSIZE 16 (id AUTOINC(5, 2) CONSTRAINT pk PRIMARY KEY, "
         u"parent INT REFERENCES t (id) ON DELETE SET NULL, name VARCHAR(20) LOCALE 1033 IGNORE WIDTH NOT "
         u"NULL "
         u"UNIQUE CHECK (name > 'a') DESCRIPTION 'n', price NUMERIC(20, 2) DEFAULT CURRENT_USER, "
         u"CONSTRAINT u UNIQUE (parent, name), FOREIGN KEY (parent) REFERENCES m (a) ON UPDATE CASCADE, "
         u"CHECK (price > 0), LIKE s.src)",
         u"CREATE TABLE t (a CHAR(3) CODEPAGE 1252, b BLOB, c MONEY)"});
    FuzzReader("CREATE TABLE node streams", seeds, Iterations(6000),
               [](const Bytes& aInput) { ReadStatementStream(aInput); });
}

// Stored statements that change a schema: CREATE and DROP INDEX, DROP TABLE, ALTER TABLE of every kind.
TEST(HostileInput, SchemaChangeNodeStreams) {
    const std::vector<Bytes> seeds = CompiledStatementSeeds(
        {u"CREATE UNIQUE INDEX i ON db.t (a LOCALE 1033 IGNORE SYMBOLS IGNORE CASE DESC NULLS LAST, "
         u"b LOCALE 1031 NO NULLS)",
         u"DROP INDEX IF EXISTS db.t.i", u"DROP TABLE IF EXISTS db.t RESTRICT",
         u"ALTER TABLE db.t ADD c NUMERIC(10, 2) DEFAULT 5 NOT NULL CONSTRAINT u UNIQUE CHECK (c > 1) "
         u"REFERENCES m (a) ON DELETE CASCADE",
         u"ALTER TABLE t ADD CONSTRAINT fk FOREIGN KEY (a, b) REFERENCES m (x, y)",
         u"ALTER TABLE t ALTER c CAST VARCHAR(5) LOCALE 1031 IGNORE WIDTH RESTRICT WITH BESTFIT",
         u"ALTER TABLE t ALTER c SET DEFAULT 'x'", u"ALTER TABLE t ALTER c RENAME TO d IGNORE",
         u"ALTER TABLE t DROP COLUMN IF EXISTS c", u"ALTER TABLE t DROP CONSTRAINT IF EXISTS u",
         u"ALTER TABLE t SET DESCRIPTION 'd'", u"ALTER TABLE t RENAME s RESTRICT"});
    FuzzReader("schema change node streams", seeds, Iterations(6000),
               [](const Bytes& aInput) { ReadStatementStream(aInput); });
}

// Stored error-handling statements: TRY with CATCH parts with and without statements, SIGNAL, ASSERT.
TEST(HostileInput, ErrorHandlingNodeStreams) {
    const std::vector<Bytes> seeds = CompiledStatementSeeds(
        {u"TRY SIGNAL 'a'; CATCH ERROR_CODE = 15507 SIGNAL ERROR_MESSAGE; CATCH TRUE END",
         u"ASSERT TABLE a = TABLE b IGNORE ORDER"});
    FuzzReader("error-handling node streams", seeds, Iterations(6000),
               [](const Bytes& aInput) { ReadStatementStream(aInput); });
}

// Stored procedural statements: DECLARE of variables and of a cursor, SET of each value kind, IF with
// ELSEIF and ELSE, the loops, LOGMESSAGE and EXECUTE IMMEDIATE. Each is read, printed and copied.
TEST(HostileInput, ProceduralNodeStreams) {
    const std::vector<Bytes> seeds = CompiledStatementSeeds(
        {u"DECLARE a, b VARCHAR(8) CHARACTER SET 'x' DEFAULT 'v'",
         u"DECLARE n NUMERIC(10, 2) DEFAULT CURRENT_DATE",
         u"DECLARE c CURSOR FOR SELECT x FROM t WHERE x > 1", u"SET a.b = NULL", u"SET v = DEFAULT",
         u"IF a = 1 THEN SET v = 2; ELSEIF a = 2 THEN LEAVE; ELSE ITERATE; END IF",
         u"WHILE v < 3 DO SET v = v + 1; END WHILE", u"REPEAT SET v = v + 1; UNTIL v > 3 END REPEAT",
         u"LOGMESSAGE('a', v, NULL)", u"EXECUTE IMMEDIATE 'SELECT ' || v"});
    FuzzReader("procedural node streams", seeds, Iterations(6000), [](const Bytes& aInput) {
        test::TkrTestStatement owner(nullptr);
        std::unique_ptr<TkrSqlNode> node = ReadHostileNode(aInput, &owner);
        evaluate([&] { (void)node->Clone(&owner); });
    });
}

// One hand-made frame per node kind whose counts, lengths, mode or nesting lie: each is refused.
TEST(HostileInput, StatementNodeFramesThatLieAreRefused) {
    const auto frame = [](std::string_view aClass) {
        Bytes bytes{0xFF, 1, 0, 0, 0, static_cast<uint8_t>(aClass.size())};
        bytes.insert(bytes.end(), aClass.begin(), aClass.end());
        return bytes;
    };
    const auto le32 = [](Bytes aBytes, uint32_t aValue) {
        for (int i = 0; i < 4; ++i) aBytes.push_back(static_cast<uint8_t>(aValue >> (8 * i)));
        return aBytes;
    };
    const auto cat = [](Bytes aA, const Bytes& aB) {
        aA.insert(aA.end(), aB.begin(), aB.end());
        return aA;
    };
    std::vector<std::pair<std::string, Bytes>> cases;
    for (const char* kind : {"TkrSqlStatementBlock", "TkrSqlBlock"}) {
        cases.emplace_back(std::string(kind) + " count", le32(frame(kind), 0x7FFFFFFF));
        cases.emplace_back(std::string(kind) + " negative count", le32(frame(kind), 0xFFFFFFFF));
        // A statement list holds statements only.
        Bytes column = cat(le32(frame(kind), 1), le32(frame("TkrSqlColumn"), 2));
        column.push_back('I');
        column.push_back('D');
        cases.emplace_back(std::string(kind) + " of a column", cat(column, Bytes{0}));
    }
    cases.emplace_back("TkrSqlSetPasswords mode", le32(le32(frame("TkrSqlSetPasswords"), 9), 0));
    cases.emplace_back("TkrSqlSetPasswords negative mode",
                       le32(le32(frame("TkrSqlSetPasswords"), 0xFFFFFFFF), 0));
    cases.emplace_back("TkrSqlSetPasswords count", le32(le32(frame("TkrSqlSetPasswords"), 1), 0x10000000));
    cases.emplace_back("TkrSqlSetPasswords length",
                       le32(le32(le32(frame("TkrSqlSetPasswords"), 1), 1), 0x7FFFFFF0));
    cases.emplace_back("TkrSqlFieldRef name length", le32(frame("TkrSqlFieldRef"), 0x40000000));
    cases.emplace_back("TkrSqlFieldRef argument count",
                       le32(le32(le32(frame("TkrSqlFieldRef"), 0), 0), 0x00FFFFFF));
    cases.emplace_back("TkrSqlFieldRef negative argument count",
                       le32(le32(le32(frame("TkrSqlFieldRef"), 0), 0), 0xFFFFFFFE));
    Bytes deep;
    for (int i = 0; i < krMaxNodeStreamDepth + 5; ++i) deep = cat(deep, frame("TkrSqlRETURN"));
    cases.emplace_back("TkrSqlRETURN nested too deep", deep);
    Bytes cut = frame("TkrSqlBreakStatement");
    cut.resize(cut.size() - 3);
    cases.emplace_back("TkrSqlBreakStatement cut short", cut);
    cases.emplace_back("TkrSqlContinueStatement unknown class", frame("TkrSqlContinueStatementX"));
    for (const auto& [name, bytes] : cases) {
        Tally tally;
        EXPECT_FALSE(Feed(name, 0, bytes, tally, [](const Bytes& aInput) { ReadStatementStream(aInput); }))
            << name;
        EXPECT_EQ(tally.Refused, 1) << name;
    }
}

// Transaction statements in a stored tree: START TRANSACTION carries its snapshot flag from version 2 on.
TEST(HostileInput, TransactionStatementStream) {
    krRegisterTransactionStatements();
    test::TkrTestStatement statement(nullptr);
    TkrSqlNodeList root(&statement);
    auto* begin =
        static_cast<TkrSqlBeginTransaction*>(root.Add(std::make_unique<TkrSqlBeginTransaction>(&root)));
    begin->fSnapshot = true;
    root.Add(std::make_unique<TkrSqlCommitTransaction>(&root));
    root.Add(std::make_unique<TkrSqlRollbackTransaction>(&root));
    os::BytesStream seed;
    TkrSqlPSMWriter writer(seed);
    writer.WriteNode(root);
    FuzzReader("TkrSqlBeginTransaction", {seed.TakeBytes()}, Iterations(2000), [](const Bytes& aInput) {
        os::BytesStream stream(aInput.data(), aInput.size());
        TkrSqlPSMReader reader(stream);
        test::TkrTestStatement owner(nullptr);
        std::unique_ptr<TkrSqlNode> node = reader.ReadNode(&owner);
        (void)node->ToString();
    });
}

}  // namespace
}  // namespace kr
