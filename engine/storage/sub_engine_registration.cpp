// The sub-engine kinds and engines built into table storage, registered once per process. Kinds and
// engines of further units join the list below.
#include <mutex>

#include "engine/storage/auto_increment.h"
#include "engine/storage/blob_engine.h"
#include "engine/storage/fulltext_cursor_engines.h"
#include "engine/storage/fulltext_table_engines.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/ref_integrity_engine.h"
#include "engine/storage/storage_engine_registry.h"
#include "engine/storage/table_header.h"
#include "engine/storage/token_index_maintenance.h"

namespace kr {

// Safe to call repeatedly and from several threads: std::call_once runs the list once, and other
// callers wait until it is done. If a registration throws, the flag stays unset and the next call
// starts the whole list again. After a completed run, krUnregisterTableHeaderFormats is not undone
// by calling this again; only krRegisterTableHeaderFormats itself, which has its own flag, puts
// the formats back.
void krRegisterStorageSubEngines() {
    static std::once_flag once;
    std::call_once(once, [] {
        krRegisterTableHeaderFormats();
        // The stream and auto-increment kinds are added before their engines are registered below.
        TkrBaseSubEngine::AddKindChecker(TkrBaseStreamEngine::ClassInfo);
        TkrBaseSubEngine::AddKindChecker(TkrBaseAutoIncEngine::ClassInfo);
        TkrSimpleStreamEngine::ClassInfo.Register(krDefaultEngineName);
        TkrSimpleAutoIncEngine::ClassInfo.Register(krDefaultEngineName);
        krRegisterRecordSubEngines();
        krRegisterIndexSubEngines();
        krRegisterBlobSubEngines();
        krRegisterRefIntegrityEngines();
        krRegisterFulltextTableEngines();
        krRegisterFulltextCursorEngines();
        krRegisterTokenIndexCursorEngines();
    });
}

}  // namespace kr
