#pragma once
// Row triggers: CREATE [OR ALTER] TRIGGER and DROP TRIGGER, and the compiled trigger itself. The node that
// CREATE TRIGGER builds is also the stored form of the trigger: it is written as a node stream into the
// database's "$SQL$TRIGGERS" row and read back from there by every server cursor of the target table
// (trigger_firing.h), which runs its body through ExecuteBody once per written row.
//
// Both statements prove with an exclusive open of the target table that no other cursor has the table
// open, so no cursor keeps running with an outdated set of triggers. CREATE holds the catalog lock while
// it stores, DROP for the whole statement; a failure leaves the catalog as it was.
//
// Names travel in the stream as ANSI text: a trigger, database or table name (or alias) with a character
// the ANSI code page cannot hold is refused with "... cannot be stored: <name>" rather than stored
// changed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/locale_descriptor.h"
#include "engine/sql/ddl/ddl_nodes.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_locals.h"

namespace kr {

class TkrSqlCondExp;
class TkrSqlNodeList;
class TkrSqlTableProxy;

enum TkrSqlTriggerType : uint8_t { ttBefore, ttAfter };
enum TkrSqlTriggerIntercept : uint8_t { tiInsert, tiUpdate, tiDelete };
// Bit 0 insert, bit 1 update, bit 2 delete.
using TkrSqlTriggerInterceptSet = uint8_t;
constexpr TkrSqlTriggerInterceptSet krTriggerInterceptBit(TkrSqlTriggerIntercept aIntercept) noexcept {
    return static_cast<TkrSqlTriggerInterceptSet>(1u << aIntercept);
}

class TkrSqlCREATETRIGGER : public TkrSqlCREATE {
    KR_SQL_NODE_CLASS(TkrSqlCREATETRIGGER, TkrSqlCREATE)

    explicit TkrSqlCREATETRIGGER(TkrSqlNode* aParent);
    ~TkrSqlCREATETRIGGER() override;

    std::unique_ptr<TkrSqlStatementBlock> FBlock;
    TkrSqlName FDescription;
    TkrSqlName FTriggerName;
    TkrSqlName FDatabaseName;
    TkrSqlName FTargetTable;
    TkrSqlTriggerInterceptSet FTriggerIntercept = 0;
    TkrSqlTriggerType FTriggerType = ttBefore;
    int32_t StreamVersion = 0;
    // The rows of the write while the body runs, else nullptr.
    TkrSqlTableProxy* FNewProxy = nullptr;
    TkrSqlTableProxy* FOldProxy = nullptr;
    std::u16string FSource;
    // The columns of UPDATE OF (TkrSqlInsertItem items), or nullptr.
    std::unique_ptr<TkrSqlNodeList> FUpdateColumnList;
    TkrSqlName FOldAlias;
    TkrSqlName FNewAlias;
    std::unique_ptr<TkrSqlCondExp> FTriggerCond;
    std::unique_ptr<TkrLocaleDescriptor> FDefaultStringLocale;
    // The DECLAREd locals of the body, collected on the first firing of FLocalsOf (the body then).
    TkrSqlLocalList FLocals;
    const TkrSqlStatementBlock* FLocalsOf = nullptr;

    std::u16string TriggerNameStr() const { return FTriggerName.Get(); }
    void SetTriggerNameStr(std::u16string_view aValue) { FTriggerName.Set(aValue); }
    // The given database name, else the default database name of the node's proxy.
    std::u16string DatabaseNameStr() const { return DatabaseNameOf(FDatabaseName); }
    void SetDatabaseNameStr(std::u16string_view aValue) { FDatabaseName.Set(aValue); }
    std::u16string TargetTableStr() const { return FTargetTable.Get(); }
    void SetTargetTableStr(std::u16string_view aValue) { FTargetTable.Set(aValue); }
    std::u16string OldAliasStr() const { return FOldAlias.Get(); }
    void SetOldAliasStr(std::u16string_view aValue) { FOldAlias.Set(aValue); }
    std::u16string NewAliasStr() const { return FNewAlias.Get(); }
    void SetNewAliasStr(std::u16string_view aValue) { FNewAlias.Set(aValue); }
    std::u16string DescriptionStr() const { return FDescription.Get(); }
    void SetDescriptionStr(std::u16string_view aValue) { FDescription.Set(aValue); }
    bool FiresOn(TkrSqlTriggerIntercept aIntercept) const noexcept {
        return (FTriggerIntercept & krTriggerInterceptBit(aIntercept)) != 0;
    }
    // " at line %d, pos %d" of the target table's token; empty without one.
    std::u16string TableNameLocationStr() const { return FTargetTable.Location(); }
    // Also sets the body's database.
    void SetDatabase(TkrSqlDatabaseProxy* aDatabase) override;

    // Not supported: "Error in statement: Method not implemented:".
    void Assign(const TkrSqlNode& aSource) override;
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // OLD and NEW (or their aliases) name the rows of the firing; see the .cpp.
    TkrSqlFieldProxy* BindColumn(TkrSqlContext* aContext, std::u16string_view aDatabaseName,
                                 std::u16string_view aTableName, std::u16string_view aColumnName,
                                 const TTokenRecord* aSourceToken, TkrSqlNode* aBindingNode,
                                 TkrSqlBindingStyle aBindingStyle, bool& aIsOuterReference,
                                 bool aMustSucceed) override;
    int32_t GetVersion() const override { return 2; }
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    // The node, then the body.
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
    // The body binds when the trigger fires, not when it is created.
    void Bind(bool, TkrSqlContext*) override {}
    // Stores the trigger; 0.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    // Whether the body refers to the table (the target table does not count).
    bool RefersTo(std::u16string_view aTableName) override;
    // The body refers to the column, or it is a column of UPDATE OF on the target table.
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;

    // Runs the trigger for one written row (trigger_firing.cpp): aNewRecord and aOldRecord are the engine's
    // record buffers of the write (nullptr where the action has none). The code of the body, 0 when it
    // did not run.
    uint32_t ExecuteBody(TkrAbstractCursor* aCursor, uint8_t* aNewRecord, uint8_t* aOldRecord,
                         int32_t aAction);

  private:
    // Whether aQualifier names the OLD (aOld) or the NEW row.
    bool NamesRow(std::u16string_view aQualifier, bool aOld) const;
};

class TkrSqlDROPTRIGGER : public TkrSqlDROP {
    KR_SQL_NODE_CLASS(TkrSqlDROPTRIGGER, TkrSqlDROP)

    explicit TkrSqlDROPTRIGGER(TkrSqlNode* aParent) : TkrSqlDROP(aParent) {}

    TkrSqlName FTriggerName;
    TkrSqlName FDatabaseName;
    bool FCheckExists = false;

    std::u16string TriggerNameStr() const { return FTriggerName.Get(); }
    void SetTriggerNameStr(std::u16string_view aValue) { FTriggerName.Set(aValue); }
    std::u16string DatabaseNameStr() const { return DatabaseNameOf(FDatabaseName); }
    void SetDatabaseNameStr(std::u16string_view aValue) { FDatabaseName.Set(aValue); }

    void Assign(const TkrSqlNode& aSource) override;
    // Same class, names equal without regard to case, same CheckExists.
    bool Equals(const TkrSqlNode& aNode) const override;
    // Trigger name, database name (ANSI texts), CheckExists (one byte).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "DROP TRIGGER <name>"
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
};

// The trigger rows of the catalog. Each takes the catalog lock for its work.
// Writes aTrigger as a node stream into the row aName (inserting it, or with aCanOverwrite replacing the
// row of that name, which must have the same target).
void krStoreTrigger(TkrSqlDatabaseProxy& aDatabase, const TkrSqlCREATETRIGGER& aTrigger, bool aCanOverwrite);
// The stored triggers of a table, in the order of the catalog's Target index, each read back as a node
// without parent; empty for a table without triggers and for the unnamed tables of results. A row that
// cannot be read raises "Error loading trigger <name>" with the reason.
std::vector<std::unique_ptr<TkrSqlCREATETRIGGER>> krLoadTriggersForTable(TkrSqlDatabaseProxy& aDatabase,
                                                                         std::u16string_view aTableName);

// Every table of a catalog that may bear triggers, so that opening a writable cursor on any other table
// needs no catalog at all. Each store of a trigger first notes its target under the path of the catalog's
// database, whether its transaction later commits or not; a catalog read once gives the rest. The answer
// may name a table whose triggers are gone or were never committed (its load then finds none), never
// leave out a table with a trigger some session can see.
void krNoteTriggerTarget(std::u16string_view aCatalogPath, std::u16string_view aTableName);
bool krTriggerTargetNoted(std::u16string_view aCatalogPath, std::u16string_view aTableName);

// Enters the trigger nodes in the node-class registry, once however often called.
void krRegisterTriggerNodeClasses();

}  // namespace kr
