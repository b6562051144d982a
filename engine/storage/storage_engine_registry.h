#pragma once
// The sub-engines of table storage and their registries. A table's storage is put together from
// pluggable sub-engines - stream, auto-increment, record, BLOB, block heap, heap, indices, index and
// record compression engines - each chosen by the name the table's data dictionary gives it.
//
// Contracts:
// - Every engine class has one constant TkrSubEngineClass (name, parent class, the registry of its
//   kind, its kind's class check of a table and its own check of a descriptor) and a typed constructor
//   (TkrSubEngineClassOf). An engine object answers its class with EngineClass().
// - Each kind owns one registry: names compared without regard to case, mapped to classes. The list
//   exists while it holds an entry; a name registered twice raises the string list's duplicates error.
//   Register adds a name for a class, Unregister removes every name of a class, FindEngineClass answers
//   the class or nullptr.
// - The checker list holds the kind bases in registration order (every kind but the index kind: its
//   checks run through the indices kind). CheckValidAll runs every registered kind's class check on the
//   dictionary's table and then on each nested table, depth first; the first name that no class is
//   registered under raises 15503 "Unknown %s engine: \"%s\"" as the kind's exception.
// - An engine's bseID is its descriptor's ID (0 without one): every block it allocates carries it as
//   owner ID. bseTableVersion is the format version of the table's file.
// - Kind bases defined here: streams (TkrBaseStreamEngine, named_streams.h implements "kr1xDefault")
//   and auto-increment counters (TkrBaseAutoIncEngine, auto_increment.h). The record, BLOB, heap,
//   indices and compression kinds define their bases beside their engines, each with a registry
//   (krDeclareSubEngineKind) and a class check that they add to the checker list.
// - Referential-integrity and full-text engines come from other subsystems and live in the registerable
//   engine registry; they are found by their descriptor's class name ("Descriptor" replaced by "Engine",
//   "TableEngine" or "CursorEngine"), made with their default constructor and set up with Initialize.
//
// krRegisterStorageSubEngines registers the kinds and engines of this folder (once); the lookups call it
// before their first use.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/plugin_base.h"
#include "engine/foundation/state_component.h"
#include "engine/storage/buffer_manager_file.h"
#include "platform/format.h"
#include "platform/variant.h"

namespace kr {

class TkrDataDictionary;
class TkrBaseTableDescriptor;
class TkrDictionaryItem;
class TkrBaseStreamDescriptor;
class TkrBaseAutoIncDescriptor;
class TkrCursor;
class TkrAbstractDatabase;
class TkrAbstractStatement;
class TkrBaseIndicesEngine;
// The engine actions of the server engine (defined there).
enum TkrEngineAction : uint8_t;

KR_DECLARE_EXCEPTION(EkrBaseSubEngineException, EkrServerException);
KR_DECLARE_EXCEPTION(EkrStreamEngineException, EkrBaseSubEngineException);
KR_DECLARE_EXCEPTION(EkrBaseAutoIncEngineException, EkrBaseSubEngineException);
KR_DECLARE_EXCEPTION(EkrBaseRefIntegrityEngineException, EkrBaseRegisterableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseFulltextTableEngineException, EkrBaseRegisterableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseFulltextCursorEngineException, EkrBaseRegisterableEngineException);

struct TkrSubEngineClass;

// The registry of one kind: (name, class) sorted by name without regard to case.
class TkrSubEngineRegistry {
  public:
    TkrSubEngineRegistry() = default;
    TkrSubEngineRegistry(const TkrSubEngineRegistry&) = delete;
    TkrSubEngineRegistry& operator=(const TkrSubEngineRegistry&) = delete;

    // A name present raises os::EStringListError "String list does not allow duplicates".
    void Register(std::u16string_view aName, const TkrSubEngineClass& aClass);
    void Unregister(const TkrSubEngineClass& aClass) noexcept;
    const TkrSubEngineClass* Find(std::u16string_view aName) const;
    // The names in name order.
    std::vector<std::u16string> Names() const;
    // Whether the list exists (it is freed with its last entry).
    bool Exists() const;

  private:
    mutable std::mutex fLock;
    std::unique_ptr<std::vector<std::pair<std::u16string, const TkrSubEngineClass*>>> fEntries;
};

// The class of a sub-engine.
struct TkrSubEngineClass {
    std::u16string_view Name;
    const TkrSubEngineClass* Parent;
    // The kind's registry; nullptr in TkrBaseSubEngine (asking it is an internal assertion).
    TkrSubEngineRegistry* (*GetList)();
    // The kind's class check of one table (not of its nested tables); nullptr: nothing.
    void (*CheckValidTable)(TkrBaseTableDescriptor& aTable);
    // The class's check of one descriptor of its kind; nullptr: nothing.
    void (*CheckValidDescriptor)(TkrDictionaryItem& aDescriptor);

    bool InheritsFrom(const TkrSubEngineClass& aClass) const noexcept;
    TkrSubEngineRegistry& List() const;
    // Adds (aName, this class) to the kind's registry.
    void Register(std::u16string_view aName) const;
    // Removes every name of this class from the kind's registry.
    void Unregister() const noexcept;
    // The class registered in this class's kind under aName, or nullptr (none when the list is gone).
    const TkrSubEngineClass* FindEngineClass(std::u16string_view aName) const;
};

// A class with its kind's constructor.
template <class Kind, class... Args>
struct TkrSubEngineClassOf : TkrSubEngineClass {
    std::unique_ptr<Kind> (*Create)(Args...);

    template <class T>
    static std::unique_ptr<Kind> Make(Args... aArgs) {
        return std::make_unique<T>(aArgs...);
    }
};

// The base of every sub-engine.
class TkrBaseSubEngine : public TkrPersistent {
  public:
    static const TkrSubEngineClass ClassInfo;
    virtual const TkrSubEngineClass& EngineClass() const noexcept { return ClassInfo; }

    int32_t bseID = 0;
    int32_t bseTableVersion = 0;

    // The kind bases in registration order (the checker list).
    static void AddKindChecker(const TkrSubEngineClass& aKind);
    static void RemoveKindChecker(const TkrSubEngineClass& aKind) noexcept;
    // Every registered kind's class check on the dictionary's table and, depth first, its nested tables.
    static void CheckValidAll(TkrDataDictionary& aDictionary);
};

// 15503 "Unknown %s engine: \"%s\"" as E (aKind: "stream", "autoinc", "RefIntegrity", "Fulltext", ...).
template <class E>
[[noreturn]] void krRaiseUnknownEngine(std::u16string_view aKind, std::u16string_view aName) {
    throw E(DBIERR_KR_UNSUPSUBENGINE, u"Unknown %s engine: \"%s\"", {aKind, aName});
}

// ---- streams ----

class TkrBaseStreamEngine : public TkrBaseSubEngine {
  public:
    using Class = TkrSubEngineClassOf<TkrBaseStreamEngine, TkrBaseStreamDescriptor*, TkrBlockAccess*,
                                      TkrBaseTransaction*>;
    static const Class ClassInfo;
    static TkrSubEngineRegistry* GetList();
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // Stores the data file; bseID from the descriptor (0 without one), bseTableVersion from the file.
    TkrBaseStreamEngine(TkrBaseStreamDescriptor* aDescriptor, TkrBlockAccess* aDataFile,
                        TkrBaseTransaction* aTransaction);

    // The class registered under the stream engine name in the data file's header (not the
    // descriptor's), constructed; 15503 ("stream") for an unknown name.
    static std::unique_ptr<TkrBaseStreamEngine> CreateEngine(TkrBaseStreamDescriptor* aDescriptor,
                                                             TkrBlockAccess* aDataFile,
                                                             TkrBaseTransaction* aTransaction);
    static std::unique_ptr<TkrBaseStreamEngine> CreateEngine(TkrDataDictionary& aDictionary,
                                                             TkrBlockAccess* aDataFile,
                                                             TkrBaseTransaction* aTransaction);
    // No descriptor passes; an unknown name raises 15503 ("stream"); else the class's descriptor check.
    static void CheckValidFromDescriptor(TkrBaseStreamDescriptor* aDescriptor);

    // bseID from the descriptor.
    virtual void Initialize(TkrBaseStreamDescriptor* aDescriptor);
    void Initialize(TkrDataDictionary& aDictionary);

    // Streams by number (their first block).
    virtual void DeleteStream(TkrBaseTransaction* aTransaction, TkrBlockNumber aStreamNr) = 0;
    // Empties aStream, appends the stream's bytes and sets the position to 0.
    virtual void ReadStream(TkrBaseTransaction* aTransaction, TkrBlockNumber aStreamNr,
                            os::Stream& aStream) = 0;
    // Writes the whole of aStream; aCreateNew: a new stream whose number is returned in aStreamNr, else
    // the stream at aStreamNr is overwritten and keeps its number.
    virtual void WriteStream(TkrBaseTransaction* aTransaction, TkrBlockNumber& aStreamNr, os::Stream& aStream,
                             bool aCreateNew, const TkrBlockSignature& aStreamSig) = 0;
    // Named streams ("DICT" is the dictionary stream): 0, or 8712 when a stream to read or delete is
    // missing.
    virtual uint32_t GetNamedStreamList(TkrBaseTransaction* aTransaction,
                                        std::vector<std::u16string>& aStreams) = 0;
    virtual uint32_t GetNamedStreamCount(TkrBaseTransaction* aTransaction, uint32_t& aCount) = 0;
    virtual uint32_t DeleteNamedStream(TkrBaseTransaction* aTransaction, std::u16string_view aName) = 0;
    virtual uint32_t ReadNamedStream(TkrBaseTransaction* aTransaction, std::u16string_view aName,
                                     os::Stream& aStream) = 0;
    virtual uint32_t WriteNamedStream(TkrBaseTransaction* aTransaction, std::u16string_view aName,
                                      os::Stream& aStream) = 0;

    TkrBlockAccess* bseDataFile;
};

// ---- auto-increment ----

class TkrBaseAutoIncEngine : public TkrBaseSubEngine {
  public:
    using Class = TkrSubEngineClassOf<TkrBaseAutoIncEngine, TkrBaseAutoIncDescriptor*,
                                      std::span<TkrBlockAccess* const>, TkrBaseTransaction*>;
    static const Class ClassInfo;
    static TkrSubEngineRegistry* GetList();
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // The data file is aFiles[descriptor's file number] (9999 when there is no such file); bseID is the
    // descriptor's ID, bseTableVersion the first file's format version.
    TkrBaseAutoIncEngine(TkrBaseAutoIncDescriptor* aDescriptor, std::span<TkrBlockAccess* const> aFiles,
                         TkrBaseTransaction* aTransaction);

    // No descriptor gives no engine; else the class registered under the descriptor's engine name,
    // constructed (15503 "autoinc" for an unknown name).
    static std::unique_ptr<TkrBaseAutoIncEngine> CreateEngine(TkrBaseAutoIncDescriptor* aDescriptor,
                                                              std::span<TkrBlockAccess* const> aFiles,
                                                              TkrBaseTransaction* aTransaction);
    static std::unique_ptr<TkrBaseAutoIncEngine> CreateEngine(TkrBaseTableDescriptor& aTable,
                                                              std::span<TkrBlockAccess* const> aFiles,
                                                              TkrBaseTransaction* aTransaction);
    static void CheckValidFromDescriptor(TkrBaseAutoIncDescriptor* aDescriptor);

    // Takes the next value and stores it in the transaction.
    virtual uint32_t NextAutoIncValue(TkrBaseTransaction* aTransaction) = 0;
    // The last value handed out.
    virtual uint32_t ReadAutoIncValue(TkrBaseTransaction* aTransaction) = 0;
    // Stores aValue as the last value handed out.
    virtual void SetAutoIncValue(TkrBaseTransaction* aTransaction, uint32_t aValue) = 0;

    TkrBlockAccess* baieDataFile;
};

// ---- engines of other subsystems, found by class name ----

// Referential integrity: one engine per cursor, told of each engine action before and after it runs.
class TkrBaseRefIntegrityEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(TkrBaseRefIntegrityEngine, TkrBaseRegisterableEngine)

  public:
    static TkrClassRegistry& GetList();

    // Sets the engine up for a cursor (after its default construction); nothing in the base.
    virtual void Initialize(TkrDictionaryItem* aDescriptor, TkrCursor* aCursor);
    // 0 lets the action proceed; any other code refuses it. Abstract in effect: the base answers 0.
    virtual uint32_t Notify(TkrEngineAction aAction, bool aBefore, std::span<const os::Variant> aArgs);

    // No descriptor gives no engine; else the class named after the descriptor's class ("Descriptor"
    // replaced by "Engine", case ignored), set up; 15503 "RefIntegrity" when none is registered.
    static std::unique_ptr<TkrBaseRefIntegrityEngine> CreateFor(TkrDictionaryItem* aDescriptor,
                                                                TkrCursor* aCursor);
    // The table's descriptor of the custom descriptors named "RefIntegrity".
    static std::unique_ptr<TkrBaseRefIntegrityEngine> CreateFor(TkrBaseTableDescriptor& aTable,
                                                                TkrCursor* aCursor);
};

// Full text, per table: kept over the table's files and main indices engine.
class TkrBaseFulltextTableEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(TkrBaseFulltextTableEngine, TkrBaseRegisterableEngine)

  public:
    static TkrClassRegistry& GetList();

    virtual void Initialize(TkrDictionaryItem* aDescriptor, std::span<TkrBlockAccess* const> aFiles,
                            TkrBaseIndicesEngine* aMainIndicesEngine, TkrBaseTransaction* aTransaction);
    // The transaction is rolling back (the engines with storage of their own forget what it changed).
    virtual void Rollback(TkrBaseTransaction* aTransaction);

    // "Descriptor" replaced by "TableEngine"; 15503 "Fulltext" when none is registered.
    static std::unique_ptr<TkrBaseFulltextTableEngine> CreateFor(TkrDictionaryItem* aDescriptor,
                                                                 std::span<TkrBlockAccess* const> aFiles,
                                                                 TkrBaseIndicesEngine* aMainIndicesEngine,
                                                                 TkrBaseTransaction* aTransaction);
    // No engine (and no error) when the table has no "Fulltext" custom descriptor.
    static std::unique_ptr<TkrBaseFulltextTableEngine> CreateFor(TkrBaseTableDescriptor& aTable,
                                                                 std::span<TkrBlockAccess* const> aFiles,
                                                                 TkrBaseIndicesEngine* aMainIndicesEngine,
                                                                 TkrBaseTransaction* aTransaction);
};

// Full text, per cursor: keeps the index current for each record change.
class TkrBaseFulltextCursorEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(TkrBaseFulltextCursorEngine, TkrBaseRegisterableEngine)

  public:
    static TkrClassRegistry& GetList();

    virtual void Initialize(TkrBaseFulltextTableEngine* aTableEngine, TkrCursor* aCursor);
    // An error code, 0 on success; the base answers 0.
    virtual uint32_t UpdateIndex(TkrBaseTransaction* aTransaction, const void* aOldRecord, int64_t aOldRefNr,
                                 const void* aNewRecord, int64_t aNewRefNr);

    // No table engine gives no engine; else the table engine's class name with "TableEngine" replaced by
    // "CursorEngine"; 15503 "Fulltext" when none is registered.
    static std::unique_ptr<TkrBaseFulltextCursorEngine> CreateFor(TkrBaseFulltextTableEngine* aTableEngine,
                                                                  TkrCursor* aCursor);
};

// The SQL engine as the server engine sees it.
class TkrBaseSqlEngine : public TkrStateComponent {
    KR_OS_CLASS(TkrBaseSqlEngine, TkrStateComponent)

  public:
    using TkrStateComponent::TkrStateComponent;
    // The server is about to stop.
    virtual void PrepareShutdown() = 0;
    // The SQL side of a statement for aDatabase within aTimeout milliseconds; an error code.
    virtual uint32_t StatementAlloc(TkrAbstractDatabase* aDatabase, TkrAbstractStatement*& aStatement,
                                    uint32_t aTimeout) = 0;
};

// Registers the sub-engine kinds and engines of table storage (once; the lookups call it).
void krRegisterStorageSubEngines();

// aText with every occurrence of aFrom (ASCII case ignored) replaced by aTo.
std::u16string krReplaceIgnoringCase(std::u16string_view aText, std::u16string_view aFrom,
                                     std::u16string_view aTo);

// The registerable engine registered under aClassName in the family of T, default-constructed; nullptr
// when no class of T's kind is registered under that name.
template <class T>
std::unique_ptr<T> krConstructEngineByName(std::u16string_view aClassName) {
    krRegisterStorageSubEngines();
    const os::ClassInfo* cls = TkrBaseRegisterableEngine::FindEngineClass<T>(aClassName);
    if (cls == nullptr || !cls->InheritsFrom(T::StaticClass()) || !cls->IsCreatable()) return nullptr;
    std::unique_ptr<os::Persistent> object = cls->Create();
    return std::unique_ptr<T>(static_cast<T*>(object.release()));
}

}  // namespace kr
