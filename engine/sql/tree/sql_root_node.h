#pragma once
// The base of every executable statement: SELECT, INSERT, the DDL and procedural statements, SET
// PASSWORDS, transactions and the compiled text itself. A statement is bound (names resolved, tables
// opened, types checked), simplified until Simplify answers false, and executed any number of times, each
// execution under the statement's use lock; Unbind returns it to the unbound state.
//
// A root node registers itself with its owner statement when it is created (the owner's sub-statements:
// sub-queries, nested statements) and leaves that list when it is freed; the list does not own its
// entries. The writers of UseIndexes, CopyBlobs and Database set the value on the whole statement, its
// sub-statements included; AllowSimplification is the statement's own.
//
// Parameters live with the compiled text (TkrSqlBlock): a statement reaches them through ParentBlock, the
// nearest enclosing block. A statement without one has no parameters.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/sql/tree/sql_inline_vector.h"
#include "engine/sql/tree/sql_lock.h"

namespace kr {

class TkrAbstractCursor;
class TkrSqlBlock;
class TkrSqlDatabaseProxy;
class TkrSqlLocalDeclarer;
class TkrLocaleDescriptor;

// What a statement does to the transaction depth of its text: BEGIN TRANSACTION opens one, COMMIT and
// ROLLBACK end one.
enum TkrSqlTransactionRole : int8_t { trNone, trBegin, trEnd };

class TkrSqlRootNode : public TkrSqlLockNode {
    KR_SQL_NODE_CLASS(TkrSqlRootNode, TkrSqlLockNode)

    explicit TkrSqlRootNode(TkrSqlNode* aParent);
    ~TkrSqlRootNode() override;

    // --- Virtual operations of statements -------------------------------------------------------------
    // The number of parameter markers of the compiled text; 0 without a parent block.
    virtual int32_t GetParameters();
    // Parameter values were set: results cached on them are stale (nothing in the base).
    virtual void ParametersChanged() {}
    // Resolves names, opens table proxies and checks types of the whole statement.
    virtual void Bind(bool aPrebinding, TkrSqlContext* aContext) = 0;
    // Whether the statement can serve as a per-record filter (false in the base).
    virtual bool WhereIsValidFilterStatement() { return false; }
    virtual void BindWhere(TkrSqlContext*) {}
    // The filter condition for the current record (false in the base).
    virtual TkrSqlTriStateBool EvaluateWhere(TkrSqlContext*) { return tsbFalse; }
    // The statement's first result expression for the current record (NULL in the base).
    virtual os::Variant EvaluateFirst(TkrSqlContext*);
    // Runs the statement; answers a result code (0 success).
    virtual uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                             int32_t& aRecordsRead, int32_t& aRowsAffected) = 0;
    // Data definition statements (CREATE, ALTER, DROP ...) answer true.
    virtual bool IsDDLStatement() const { return false; }
    // Whether running this statement adds, alters or drops a table or index: the statements of its text
    // bind to the tables as it leaves them. Data definition does, and so may statements that are not.
    virtual bool ChangesSchema() const { return IsDDLStatement(); }
    // True when running this statement invalidates the bindings of the statements before it.
    virtual bool NeedsUnbinding() const { return false; }
    virtual bool RefersTo(std::u16string_view aTableName) = 0;
    virtual bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) = 0;
    // True when the statement reads local variables or parameters of the context.
    virtual bool RefersToContextVars(TkrSqlContext*) { return false; }
    // One rewrite into a simpler equivalent form; true when something changed.
    virtual bool Simplify(TkrSqlContext* aContext) = 0;
    // Drops every binding made by Bind.
    virtual void Unbind() = 0;
    // Stores the proxy on this statement and every sub-statement (blocks pass it to their statements).
    virtual void SetDatabase(TkrSqlDatabaseProxy* aDatabase);
    // The statement's declared locals, when it declares any (nullptr in the base): the collection of a
    // tree's locals asks every statement, so a cast per statement would cost each compile.
    virtual const TkrSqlLocalDeclarer* LocalDeclarer() const noexcept { return nullptr; }

    // --- Flags and properties -------------------------------------------------------------------------
    bool UseIndexes() const noexcept { return FUseIndexes; }
    void SetUseIndexes(bool aValue);
    bool CopyBlobs() const noexcept { return FCopyBlobs; }
    void SetCopyBlobs(bool aValue);
    bool AllowSimplification() const noexcept { return FAllowSimplification; }
    void SetAllowSimplification(bool aValue) noexcept { FAllowSimplification = aValue; }
    TkrSqlDatabaseProxy* Database() const noexcept { return FDatabase; }
    // The statements registered under this one (not owned).
    const TkrInlineVector<TkrSqlRootNode*, 4>& Roots() const noexcept { return FRoots; }

    // The nearest enclosing compiled text (found once); nullptr when none.
    TkrSqlBlock* ParentBlock();
    // One more parameter marker in the parent block (nothing without one).
    void IncParmCount();
    // The value slot of parameter aIndex; nullptr while the parent block has no parameter list.
    os::Variant* GetParmPtr(int32_t aIndex);
    // The locale of parameter aIndex; nullptr while the parent block has no parameter list.
    const TkrLocaleDescriptor* GetParameterLocale(int32_t aIndex);
    // The field type of parameter aIndex; the list must exist (an internal assertion otherwise).
    TkrFieldType GetParameterFieldType(int32_t aIndex);
    // The proxy of the statement object owning the nearest compiled text above this node that has one.
    TkrSqlDatabaseProxy* BindingDatabase();

    // Gives every column reference of the statement (nested queries included) that names no table the
    // table aTableName; nothing for an empty name.
    void QualifyColumns(std::u16string_view aTableName);
    // Known from the statement's class (the transaction statements live with the statements).
    TkrSqlTransactionRole TransactionRole() const noexcept;

    // Root-node part of Assign: the lock node's, then the statement flags.
    void Assign(const TkrSqlNode& aSource) override;
    // Moves this statement, with everything below it, under aParent, in place of a copy made there: true
    // when done. False (nothing changed) when the move could not give what a copy gives: without a
    // parent, when aParent is below another SELECT than the present parent, or once the statement's use
    // lock or compiled text was looked for from its present place.
    bool MoveUnder(TkrSqlNode* aParent);

    bool IsCreate = false;  // CREATE or ALTER of a stored routine or trigger
    bool IsAlter = false;   // the ALTER form of it

  protected:
    // The statements registered with this one forget it: a block that is going calls it before it frees
    // its statements, which then need not take themselves out of its list one by one.
    void ForgetRegisteredRoots() noexcept;

  private:
    void RegisterWithOwner();
    void Unregister() noexcept;

    bool FUseIndexes = true;
    bool FAllowSimplification = true;
    bool FCopyBlobs = false;
    TkrSqlBlock* FParentBlock = nullptr;
    bool FParentBlockKnown = false;
    TkrInlineVector<TkrSqlRootNode*, 4> FRoots;  // the statements registered with this one
    TkrSqlDatabaseProxy* FDatabase = nullptr;
    TkrSqlRootNode* FRegisteredWith = nullptr;
    mutable int8_t fTransactionRole = -1;  // found on first use
};

}  // namespace kr
