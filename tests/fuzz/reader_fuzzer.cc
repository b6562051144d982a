// libFuzzer harness for the typed-value reader, the data dictionary reader, the exception-data transport,
// and the pages of table files and journals. `make fuzz` builds it with clang (build-fuzz/reader_fuzzer);
// its seed corpus is tests/fuzz/corpus/reader_fuzzer.
// The first input byte chooses the reader (KR_FUZZ_ONLY=<n> fixes it, so that one run covers one reader);
// KR_FUZZ_SEEDS=<folder> writes seed inputs per reader there (built with the writers) when the fuzzer
// starts. An engine exception is a refusal; any other exception, a sanitizer report or a dictionary that
// does not write back the same is a finding.
//
// Table-file pages: at start a store of three tables (crash_store.h) is built and committed in a folder of
// its own; an input of a page reader is one page index (second byte) and the page's new bytes, laid over
// that page of its kind (block header, free-block map, stream chain, fixed record slots, heap blocks of
// records, heap blocks of BLOB roots and segments, index node) in a copy of the store. The journal reader
// takes the whole input as a journal file in the copy's folder. The copy is then recovered, opened, read
// whole and checked (a fault found by the check is a refusal: the damage was seen), and changed in a
// transaction that rolls back.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <typeinfo>

#include "engine/storage/journal.h"
#include "engine/storage/table_header.h"
#include "tests/crash/crash_store.h"
#include "tests/hostile_readers.h"

namespace {

using namespace kr;
using namespace kr::hostile;

enum Target : uint8_t {
    tTypedBySchema,
    tTypedByTags,
    tDictionary,
    tExceptionData,
    tPageHeader,       // block 0 and sub headers ("KR!2")
    tPageFreeMap,      // "FBMH"
    tPageStreams,      // "KRSH": the stored dictionary and other streams
    tPageRecordSlots,  // "KRDH"
    tPageRecordHeap,   // "KRHD", "KRHM" of a heap-record engine
    tPageBlobHeap,     // "KRHD", "KRHM" of a BLOB engine: BLOB roots and segments
    tPageIndex,        // "KRIH"
    tJournal,
    tTargetCount
};

// ---- table-file pages ---------------------------------------------------------------------------------

namespace fs = std::filesystem;
using crash::Store;

struct Page {
    std::string File;
    size_t Offset;
    size_t Size;
};

struct Pages {
    fs::path Pristine;
    fs::path Work;
    crash::Model Model;
    std::vector<Page> ByTarget[tTargetCount];
};
constexpr uint64_t kStoreSeed = 11;

Pages& StorePages() {
    static Pages pages;
    return pages;
}

Bytes FileBytes(const fs::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the pristine store and finds its pages by kind.
void BuildStore() {
    Pages& pages = StorePages();
    std::string pattern = (fs::temp_directory_path() / "kr_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    pages.Pristine = fs::path(pattern) / "pristine";
    pages.Work = fs::path(pattern) / "work";
    fs::create_directories(pages.Pristine);
    fs::create_directories(pages.Work);
    int32_t blobOwners[crash::kTableCount] = {};
    {
        Store store(pages.Pristine);
        store.Create();
        for (int i = 0; i < 40; ++i) {
            const auto changes = crash::NextTransaction(pages.Model, kStoreSeed);
            store.Apply(changes, pages.Model.Transactions);
        }
        // Emptying the first table frees enough blocks for free-block map pages.
        std::vector<crash::Change> emptying;
        for (const auto& row : pages.Model.Tables[0]) emptying.push_back({0, crash::ckDelete, row.first, {}});
        pages.Model.Tables[0].clear();
        store.Apply(emptying, ++pages.Model.Transactions);
        for (int t = 0; t < crash::kTableCount; ++t) blobOwners[t] = store.BlobOwner(t);
        store.Close();
    }
    for (int t = 0; t < crash::kTableCount; ++t) {
        const std::string name = Store::TableName(t);
        const Bytes bytes = FileBytes(pages.Pristine / name);
        const size_t block = size_t{1} << (12 + bytes[16]);  // the block size code of block 0
        // The owner ID follows the usable part of a block (the block less the header layout's 4 bytes).
        const size_t ownerAt = block - 4;
        for (size_t at = 0; at + block <= bytes.size(); at += block) {
            const std::string signature(reinterpret_cast<const char*>(bytes.data() + at), 4);
            Target target = tTargetCount;
            if (signature == "KR!2")
                target = tPageHeader;
            else if (signature == "FBMH")
                target = tPageFreeMap;
            else if (signature == "KRSH")
                target = tPageStreams;
            else if (signature == "KRDH")
                target = tPageRecordSlots;
            else if (signature == "KRHD" || signature == "KRHM")
                target =
                    krGetI32(bytes.data() + at, ownerAt) == blobOwners[t] ? tPageBlobHeap : tPageRecordHeap;
            else if (signature == "KRIH")
                target = tPageIndex;
            if (target != tTargetCount) pages.ByTarget[target].push_back({name, at, block});
        }
    }
    for (int t = tPageHeader; t < tJournal; ++t)
        std::fprintf(stderr, "fuzz: reader %d: %zu pages\n", t, pages.ByTarget[t].size());
}

// A journal that rolls block 0 of the first table back to its own image (a valid seed).
Bytes SampleJournal() {
    const Pages& pages = StorePages();
    const std::string name = Store::TableName(0);
    const Bytes table = FileBytes(pages.Pristine / name);
    Bytes journal{'K', 'R', 'J', 'H'};
    journal.resize(krJournalHeaderSize);
    krPutU32(journal.data(), 4, krJournalComplete);
    krPutI32(journal.data(), 8, krJournalKindRollback);
    const size_t at = journal.size();
    journal.resize(at + krJournalRecordHeaderSize);
    std::memcpy(journal.data() + at, "KRJR", 4);
    krPutU32(journal.data() + at, 4, 0);
    journal[at + 8] = table[16];
    journal[at + 9] = krJournalBeforeImage;
    journal[at + 12] = static_cast<uint8_t>(name.size());
    std::memcpy(journal.data() + at + 13, name.data(), name.size());
    journal.insert(journal.end(), table.begin(), table.begin() + 4096);
    return journal;
}

void ReadStore(Target aTarget, const Bytes& aInput) {
    const Pages& pages = StorePages();
    for (const auto& entry : fs::directory_iterator(pages.Work)) fs::remove(entry.path());
    for (int t = 0; t < crash::kTableCount; ++t) {
        const Bytes bytes = FileBytes(pages.Pristine / Store::TableName(t));
        std::ofstream(pages.Work / Store::TableName(t), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    if (aTarget == tJournal) {
        std::ofstream(pages.Work / "1.n$2", std::ios::binary)
            .write(reinterpret_cast<const char*>(aInput.data()), static_cast<std::streamsize>(aInput.size()));
        crash::RecoverFolder(pages.Work);
    } else {
        const std::vector<Page>& list = pages.ByTarget[aTarget];
        if (list.empty() || aInput.empty()) return;
        const Page& page = list[aInput[0] % list.size()];
        const size_t length = std::min(aInput.size() - 1, page.Size);
        std::fstream file(pages.Work / page.File, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(page.Offset));
        file.write(reinterpret_cast<const char*>(aInput.data() + 1), static_cast<std::streamsize>(length));
    }
    Store store(pages.Work);
    store.Open();
    store.ReadAll();
    crash::Model next = pages.Model;
    const auto changes = crash::NextTransaction(next, kStoreSeed);
    store.Apply(changes, next.Transactions, false);
    store.Close();
}

void WritePageSeeds(const char* aFolder) {
    const Pages& pages = StorePages();
    for (int t = tPageHeader; t < tJournal; ++t) {
        const std::vector<Page>& list = pages.ByTarget[t];
        for (size_t i = 0; i < list.size() && i < 4; ++i) {
            const Bytes file = FileBytes(pages.Pristine / list[i].File);
            Bytes seed{static_cast<uint8_t>(i)};
            seed.insert(seed.end(), file.begin() + static_cast<std::ptrdiff_t>(list[i].Offset),
                        file.begin() + static_cast<std::ptrdiff_t>(list[i].Offset + list[i].Size));
            std::ofstream out(
                std::string(aFolder) + "/seed-" + std::to_string(t) + "-page-" + std::to_string(i),
                std::ios::binary);
            out.put(static_cast<char>(t));
            out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        }
    }
}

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
    WriteSeed(aFolder, tJournal, SampleJournal());
    WritePageSeeds(aFolder);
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
        case tExceptionData:
            if (!ExceptionDataRoundTrips(*krDecodeExceptionDataText(Base64Text(aInput))))
                Finding("a decoded exception-data tree does not encode back the same");
            break;
        default:
            ReadStore(aTarget, aInput);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kr::testing::RegisterTestFilter();
    BuildStore();
    if (const char* folder = std::getenv("KR_FUZZ_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
    if (aSize == 0) return 0;
    static const char* only = std::getenv("KR_FUZZ_ONLY");
    const auto target = static_cast<Target>((only != nullptr ? std::atoi(only) : aData[0]) % tTargetCount);
    const Bytes input(aData + 1, aData + aSize);
    try {
        Read(target, input);
    } catch (const EkrBaseException&) {
    } catch (const os::Exception&) {
    } catch (const crash::CrashStoreFault&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "finding: %s: %s\n", typeid(e).name(), e.what());
        std::abort();
    }
    return 0;
}
