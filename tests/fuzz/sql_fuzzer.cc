// libFuzzer harness for the SQL compile: the text of a statement as a client sends it, scanned,
// recognized, built into nodes and simplified as a preparation does before it binds to a database.
// Build with clang against libraries compiled with -fsanitize=fuzzer-no-link,address (configure a build
// folder with CMAKE_CXX_FLAGS set so and build kr_sql), then:
//   clang++ -std=c++20 -fsanitize=fuzzer,address -I. tests/fuzz/sql_fuzzer.cc <build>/libkr_sql.a
//   <build>/libkr_foundation.a <build>/libkr_platform.a -licuuc -licui18n -licudata -lcrypto -latomic
//   ./a.out -max_len=4096 tests/fuzz/corpus/sql_fuzzer
// An input that begins with the bytes FF FE is UTF-16LE code units after them; any other input is one
// character per byte (Latin-1), so that the seed corpus (tests/fuzz/corpus/sql_fuzzer, one statement text per
// file; KR_FUZZ_SEEDS=<folder> writes it again from tests/hostile_sql.h) stays readable.
//
// A refused text (invalid token, syntax error) is the expected outcome of most inputs. Findings: a crash,
// a sanitizer report, an exception other than the refusal, and, for texts with few parentheses (where
// recognition without them stays fast), a recognition whose outcome the recognizer's shortcuts change.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/sql/parser/parser_test_support.h"
#include "tests/hostile_sql.h"

namespace {

using namespace kr;

std::u16string TextOf(const uint8_t* aData, size_t aSize) {
    if (aSize >= 2 && aData[0] == 0xFF && aData[1] == 0xFE) return hostile::TextOfUtf16Bytes(aData + 2, aSize - 2);
    return std::u16string(aData, aData + aSize);
}

void WriteSeeds(const char* aFolder) {
    std::filesystem::create_directories(aFolder);
    int n = 0;
    for (const char16_t* text : hostile::kSqlSeeds) {
        std::ofstream out(std::filesystem::path(aFolder) / ("seed" + std::to_string(n++) + ".sql"), std::ios::binary);
        for (const char16_t* p = text; *p != 0; ++p) out.put(static_cast<char>(*p));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = getenv("KR_FUZZ_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
    const std::u16string text = TextOf(aData, aSize);
    try {
        hostile::ScanAndRecognize(text);
        hostile::CompileAndSimplify(text);
    } catch (const os::Exception&) {
        // refused: the expected outcome of most inputs
    }
    if (std::count(text.begin(), text.end(), u'(') <= 8) {
        std::unique_ptr<TTokenList> tokens;
        TkrSQLTokenizer tokenizer;
        if (tokenizer.Tokenize(text.data(), text.size(), false, false, tokens) &&
            !(testing::RecognitionOutcome(*tokens, true) == testing::RecognitionOutcome(*tokens, false))) {
            fprintf(stderr, "the recognizer's shortcuts changed the outcome\n");
            abort();
        }
    }
    return 0;
}
