// libFuzzer harness for the request buffers the engine's table cursors take from clients: insert-batch
// streams, search keys (direct keys and record buffers with field counts and partial lengths) for
// SetToKey, RecordGetForKey, RangeSet and CompareKeys, bookmarks for SetToBookmark, CompareBookmarks and
// BookmarkAsVariant, and BLOB field numbers, BLOB numbers, offsets and lengths. `make fuzz` builds it
// (build-fuzz/request_fuzzer); its seed corpus is tests/fuzz/corpus/request_fuzzer.
//
// At start an engine store of three tables (crash_engine.h) is built in a folder of its own and filled by
// the crash workload. The first input byte chooses the request kind (KR_FUZZ_ONLY=<n> fixes it), the
// second the table, the rest is the request as hostile_requests.h reads it (each request in a transaction
// that is rolled back; a refused one must change nothing); KR_FUZZ_SEEDS=<folder> writes valid seed
// inputs there. Every few thousand inputs the whole store is read back and compared with the workload's
// model. Any outcome other than success or an error code (an exception, a sanitizer report, a change
// after a refusal) is a finding.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/bulk_test_support.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_table_cursor.h"
#include "engine/storage/index_engine.h"
#include "platform/exceptions.h"
#include "tests/crash/crash_engine.h"
#include "tests/hostile_requests.h"

namespace {

using namespace kr;
namespace fs = std::filesystem;
using namespace kr::hostile;

constexpr uint64_t kStoreSeed = 23;

struct Fixture {
    fs::path Folder;
    std::unique_ptr<crash::EngineStore> Store;
    // The cursors the requests go to: cursors of their own, so that BLOB changes a cursor keeps aside
    // for its record's next modify do not show in the store's check, which reads through the store's.
    std::array<RequestTable, crash::kTableCount> Tables;
    crash::Model Model;
    uint64_t Inputs = 0;
};

// Never freed: the engine would end after the statics it uses when the process exits.
Fixture& State() {
    static auto* fixture = new Fixture;
    return *fixture;
}

// ---- seeds ---------------------------------------------------------------------------------------------

void WriteSeeds(const char* aFolder) {
    Fixture& state = State();
    for (int t = 0; t < crash::kTableCount; ++t) {
        const RequestTable& table = state.Tables[static_cast<size_t>(t)];
        const TkrFieldsDescriptor& fields = *table.Cursor->Table()->FieldsDescriptor();
        std::vector<Bytes> records;
        for (int64_t id = 1000000; id < 1000003; ++id) {
            Bytes record(static_cast<size_t>(table.Cursor->RecordLength()) + 8, 0);
            fields.InitRecord(record.data());
            fields.SetRecordField(0, record.data(), &id);
            records.push_back(record);
        }
        for (int kind = 0; kind < rkKindCount; ++kind) {
            const std::vector<Bytes> seeds = RequestSeeds(static_cast<RequestKind>(kind), table, records);
            for (size_t i = 0; i < seeds.size(); ++i) {
                std::ofstream out(std::string(aFolder) + "/seed-" + std::to_string(kind) + "-" +
                                      std::to_string(t) + "-" + std::to_string(i),
                                  std::ios::binary);
                out.put(static_cast<char>(kind));
                out.put(static_cast<char>(t));
                out.write(reinterpret_cast<const char*>(seeds[i].data()),
                          static_cast<std::streamsize>(seeds[i].size()));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fixture& state = State();
    std::string pattern = (fs::temp_directory_path() / "kr_rfuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    state.Folder = pattern;
    state.Store = std::make_unique<crash::EngineStore>(state.Folder);
    state.Store->Create();
    for (int i = 0; i < 12; ++i) {
        const auto changes = crash::NextTransaction(state.Model, kStoreSeed);
        state.Store->Apply(changes, state.Model.Transactions);
    }
    for (int t = 0; t < crash::kTableCount; ++t) {
        TkrServerTableCursor* cursor = state.Store->OpenCursor(t, omReadWrite);
        // A bulk change runs in a level of its own, so that a refused one leaves the transaction usable
        // (in the running level, its failure would mark the whole transaction corrupted).
        cursor->RequestNestedTransactions();
        state.Tables[static_cast<size_t>(t)] = {cursor, {u"ById", u"BySeqText"}, crash::kDocField};
    }
    if (const char* folder = std::getenv("KR_FUZZ_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
    if (aSize < 2) return 0;
    static const char* only = std::getenv("KR_FUZZ_ONLY");
    const auto kind = static_cast<RequestKind>((only != nullptr ? std::atoi(only) : aData[0]) % rkKindCount);
    Fixture& state = State();
    try {
        RunRequest(kind, state.Tables[aData[1] % crash::kTableCount], aData + 2, aSize - 2);
        // Now and then the whole store is read back through the store's own cursors: the rolled-back
        // requests left it as the model says.
        if (++state.Inputs % 5000 == 0) {
            const std::string difference = crash::Difference(state.Model.Tables, state.Store->ReadAll());
            if (!difference.empty()) Finding("the store changed: " + difference);
        }
    } catch (const EkrBaseException&) {
        // The cursor calls answer codes; an exception out of the harness's own reads is a refusal too.
    } catch (const os::Exception&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "finding: %s: %s\n", typeid(e).name(), e.what());
        std::abort();
    }
    return 0;
}
