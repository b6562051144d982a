// slt_generate: writes a sqllogictest script of random queries with SQLite's results.
//
//   slt_generate [--seed N] [--records N] [--out FILE]
//
// Without options it writes the script kept in the tree (scripts/generated_2000.test) to standard
// output; the same seed and record count always give the same text.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/sqllogictest/generator.h"

namespace {

int Usage(const std::string& problem) {
    std::cerr << "slt_generate: " << problem << "\nusage: slt_generate [--seed N] [--records N] [--out FILE]\n";
    return 2;
}

bool Number(const char* text, uint64_t& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    kr::slt::GeneratorOptions options{kr::slt::kFixedSeed, kr::slt::kFixedRecords};
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 == argc) return Usage(arg + " needs a value");
        uint64_t n = 0;
        if (arg == "--seed") {
            if (!Number(argv[++i], options.Seed)) return Usage("--seed needs a number");
        } else if (arg == "--records") {
            if (!Number(argv[++i], n) || n < 1 || n > 1000000) return Usage("--records needs a number from 1 to 1000000");
            options.Records = static_cast<int>(n);
        } else if (arg == "--out") {
            out = argv[++i];
        } else {
            return Usage("unknown option " + arg);
        }
    }
    try {
        std::string script = kr::slt::GenerateScript(options);
        if (out.empty()) {
            std::cout << script;
            return std::cout.flush() ? 0 : 1;
        }
        std::ofstream file(out, std::ios::binary);
        file << script;
        file.close();
        if (!file) return Usage("cannot write " + out);
    } catch (const std::exception& e) {
        std::cerr << "slt_generate: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
