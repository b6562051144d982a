// libFuzzer harness for the typed-value reader, the data dictionary reader and the exception-data
// transport. Build with clang against libraries compiled with -fsanitize=fuzzer-no-link,address,undefined:
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -I. tests/fuzz/reader_fuzzer.cc
//   <build>/libkr_dictionary.a <build>/libkr_foundation.a <build>/libkr_platform.a -lgtest -licuuc -licui18n
//   -licudata -lcrypto -latomic
// The first input byte chooses the reader; KR_FUZZ_SEEDS=<folder> writes a seed input per reader there
// (built with the writers) when the fuzzer starts. An engine exception is a refusal; any other
// exception, a sanitizer report or a dictionary that does not write back the same is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <typeinfo>

#include "tests/hostile_readers.h"

namespace {

using namespace kr;
using namespace kr::hostile;

enum Target : uint8_t { tTypedBySchema, tTypedByTags, tDictionary, tExceptionData, tTargetCount };

void WriteSeed(const char* aFolder, Target aTarget, const Bytes& aBytes) {
    std::ofstream out(
        std::string(aFolder) + "/seed-" + std::to_string(aTarget) + "-" + std::to_string(aBytes.size()),
        std::ios::binary);
    out.put(static_cast<char>(aTarget));
    out.write(reinterpret_cast<const char*>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
}

void WriteSeeds(const char* aFolder) {
    const Bytes values = Written(WriteTypedValues);
    WriteSeed(aFolder, tTypedBySchema, values);
    WriteSeed(aFolder, tTypedByTags, values);
    TkrDataDictionary rich;
    BuildDictionary(rich);
    rich.CheckValid(true);
    WriteSeed(aFolder, tDictionary, kr::testing::DictionaryBytes(rich, krEngineVersion));
    WriteSeed(aFolder, tDictionary, kr::testing::DictionaryBytes(rich, krClientVersion30900 - 1));
    TkrDataDictionary legacy;
    BuildLegacyDictionary(legacy);
    legacy.CheckValid(false);
    WriteSeed(aFolder, tDictionary, kr::testing::DictionaryBytes(legacy, krClientVersion20000 - 1));
    WriteSeed(aFolder, tExceptionData, ExceptionDataBinary(*SampleExceptionData()));
}

[[noreturn]] void Finding(const char* aWhat) {
    std::fprintf(stderr, "finding: %s\n", aWhat);
    std::abort();
}

void Read(Target aTarget, const Bytes& aInput) {
    switch (aTarget) {
        case tTypedBySchema:
            WithReader(aInput, ReadTypedValues);
            break;
        case tTypedByTags:
            WithReader(aInput, WalkTypedValues);
            break;
        case tDictionary: {
            TkrDataDictionary d;
            try {
                kr::testing::ReadDictionary(d, aInput, u"Fuzz");
            } catch (const EkrBaseException&) {
                if (!IsFresh(d)) Finding("a refused stream left a dictionary that is not fresh");
                throw;
            }
            if (!DictionaryRoundTrips(d)) Finding("an accepted dictionary does not write back the same");
            break;
        }
        default:
            if (!ExceptionDataRoundTrips(*krDecodeExceptionDataText(Base64Text(aInput))))
                Finding("a decoded exception-data tree does not encode back the same");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kr::testing::RegisterTestFilter();
    if (const char* folder = std::getenv("KR_FUZZ_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
    if (aSize == 0) return 0;
    const auto target = static_cast<Target>(aData[0] % tTargetCount);
    const Bytes input(aData + 1, aData + aSize);
    try {
        Read(target, input);
    } catch (const EkrBaseException&) {
    } catch (const os::Exception&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "finding: %s: %s\n", typeid(e).name(), e.what());
        std::abort();
    }
    return 0;
}
