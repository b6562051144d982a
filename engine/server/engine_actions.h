#pragma once
// Engine actions and the types the engine interface shares.
//
// An engine action (TkrEngineAction) is announced to the extenders of the object it concerns, before and
// after; the arguments travel as a list of typed values (TkrNotifyArg). A pointer argument is the address
// of the sender's own variable, which an extender may change (the table scope before a build, the path of
// an alias, the Boolean answer of an existence test).
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "engine/dictionary/data_layer_types.h"

namespace kr {

class TkrObject;
namespace os {
class Persistent;
class Stream;
}  // namespace os

enum TkrEngineAction : uint8_t {
    eaCreate,
    eaDestroy,
    eaChildCreate,
    eaChildDestroy,
    eaAliasAdd,
    eaAliasDelete,
    eaAliasModify,
    eaAliasGetList,
    eaAliasGetPath,
    eaCloseInactiveFolders,
    eaCloseInactiveTables,
    eaBuildPasswords,
    eaGetRegisteredClassList,
    eaTransactionStart,
    eaTransactionCommit,
    eaTransactionRollback,
    eaTableBuild,
    eaTablePack,
    eaTableBackup,
    eaTableRebuildIndex,
    eaTableRestructure,
    eaTableAddIndex,
    eaTableDropIndex,
    eaTableRename,
    eaTableRecover,
    eaTableVerifyChecksum,
    eaTableDelete,
    eaTableEmpty,
    eaTableExists,
    eaTableGetDictionary,
    eaTableGetList,
    eaGetChangedTables,
    eaOpenFile,
    eaOpenFiles,
    eaRecordGet,
    eaRecordInsert,
    eaRecordModify,
    eaRecordDelete,
    eaStatementPrepare,
    eaStatementExec,
    eaStatementSetParams,
    eaStatementGetParams
};
inline constexpr int krEngineActionCount = 42;

// A set of engine actions in 64 bits: bit i for the action of ordinal i.
using TkrEngineActions = uint64_t;
constexpr TkrEngineActions krEngineActionBit(TkrEngineAction aAction) noexcept {
    return TkrEngineActions{1} << aAction;
}
inline constexpr TkrEngineActions krAllEngineActions = (TkrEngineActions{1} << krEngineActionCount) - 1;
constexpr bool krHasEngineAction(TkrEngineActions aSet, int aAction) noexcept {
    return aAction >= 0 && aAction < 64 && ((aSet >> aAction) & 1) != 0;
}
// "eaCreate" ... "eaStatementGetParams"; empty for other values.
std::u16string_view krEngineActionName(TkrEngineAction aAction) noexcept;

// One argument of a notification: integer, Boolean, Int64, the address of a variable of the sender,
// an object (engine object, persistent object of the class library, or stream) or a string.
using TkrNotifyArg = std::variant<int32_t, bool, int64_t, void*, TkrObject*, os::Persistent*, os::Stream*,
                                  std::u16string_view>;
using TkrNotifyArgs = std::span<const TkrNotifyArg>;

// --- Shared types of the engine interface (the record-level ones are the dictionary's) ---

using TkrBaseID = uint32_t;
using TkrSessionID = uint32_t;
// An operating-system priority (-15 idle .. 15 time critical).
using TkrServerThreadPriority = int32_t;

enum TkrTableScope : uint8_t { tsPersistent, tsTempGlobal, tsTempDatabase, tsTempUnnamed };
enum TkrStatementExecDirectPhase : uint8_t {
    sedAlloc,
    sedPrepare,
    sedSetParams,
    sedExec,
    sedGetParams,
    sedFree
};
// Less than (-1), equal (0), greater than (1).
using TkrValueRelationship = int8_t;
using PkrByteArray = uint8_t*;

// The engine's own protocol version.
inline constexpr int32_t krEngineVersionNumber = 45015;

}  // namespace kr
