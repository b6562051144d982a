/*
 * Links each statement to the statement that encloses it and finds its parameters and database
 * through the tree. FRoots in the owner and FRegisteredWith in the sub-statement are two sides of
 * one link and must change together. The setters pass a value down through FRoots, while the
 * parameter methods look up through ParentBlock, which keeps its first answer.
 */
#include "engine/sql/tree/sql_root_node.h"

#include <algorithm>

#include "engine/foundation/assertions.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlBase";
}  // namespace

TkrSqlRootNode::TkrSqlRootNode(TkrSqlNode* aParent) : TkrSqlLockNode(aParent, StatementTag{}) {
    RegisterWithOwner();
}

void TkrSqlRootNode::RegisterWithOwner() {
    if (TkrSqlNode* owner = Owner(); owner != nullptr && owner->Is<TkrSqlRootNode>()) {
        FRegisteredWith = static_cast<TkrSqlRootNode*>(owner);
        FRegisteredWith->FRoots.push_back(this);
    }
}

// All tests come before the first change, so a refusal leaves the tree as it was. A known parent
// block forbids the move because FParentBlock would still point to the block above the old place.
bool TkrSqlRootNode::MoveUnder(TkrSqlNode* aParent) {
    // The nodes below keep their owners (this statement or one below it), and with the same SELECT
    // above, what they found of it stays true.
    if (aParent == nullptr || Parent() == nullptr || LockContainerChosen() || FParentBlockKnown ||
        aParent->OwnerSelect() != Parent()->OwnerSelect())
        return false;
    // Must precede RegisterWithOwner, which overwrites FRegisteredWith: the old owner's list would
    // otherwise keep a pointer that nothing takes out.
    Unregister();
    ChangeParent(aParent);
    RegisterWithOwner();
    return true;
}

TkrSqlRootNode::~TkrSqlRootNode() {
    Unregister();
    // Sub-statements still registered are being freed with their parents: they must not reach back here.
    ForgetRegisteredRoots();
}

void TkrSqlRootNode::ForgetRegisteredRoots() noexcept {
    // With a null back pointer, a statement freed later returns from Unregister at once and does
    // not search this list.
    for (TkrSqlRootNode* root : FRoots) root->FRegisteredWith = nullptr;
    FRoots.clear();
}

void TkrSqlRootNode::Unregister() noexcept {
    if (FRegisteredWith == nullptr) return;
    auto& roots = FRegisteredWith->FRoots;
    roots.erase(std::remove(roots.begin(), roots.end(), this), roots.end());
    FRegisteredWith = nullptr;
}

int32_t TkrSqlRootNode::GetParameters() {
    TkrSqlBlock* block = ParentBlock();
    return block == nullptr ? 0 : block->ParmCount;
}

os::Variant TkrSqlRootNode::EvaluateFirst(TkrSqlContext*) { return os::Variant::Null(); }

// Reaches the statements registered at the time of the call; one registered later keeps its own
// value until the setter runs again.
void TkrSqlRootNode::SetDatabase(TkrSqlDatabaseProxy* aDatabase) {
    FDatabase = aDatabase;
    for (TkrSqlRootNode* root : FRoots) root->SetDatabase(aDatabase);
}

void TkrSqlRootNode::SetUseIndexes(bool aValue) {
    FUseIndexes = aValue;
    for (TkrSqlRootNode* root : FRoots) root->SetUseIndexes(aValue);
}

void TkrSqlRootNode::SetCopyBlobs(bool aValue) {
    FCopyBlobs = aValue;
    for (TkrSqlRootNode* root : FRoots) root->SetCopyBlobs(aValue);
}

TkrSqlBlock* TkrSqlRootNode::ParentBlock() {
    // The flag, not the pointer, tells whether the search ran, so finding no block is remembered
    // too.
    if (!FParentBlockKnown) {
        for (TkrSqlNode* node = Parent(); node != nullptr; node = node->Parent()) {
            if (node->Is<TkrSqlBlock>()) {
                FParentBlock = static_cast<TkrSqlBlock*>(node);
                break;
            }
        }
        FParentBlockKnown = true;
    }
    return FParentBlock;
}

void TkrSqlRootNode::IncParmCount() {
    if (TkrSqlBlock* block = ParentBlock()) ++block->ParmCount;
}

os::Variant* TkrSqlRootNode::GetParmPtr(int32_t aIndex) {
    TkrSqlBlock* block = ParentBlock();
    // Indexes start at 0: with two entries, 0 and 1 give a slot, while -1 and 2 give nullptr. The
    // bound is the list's size, not ParmCount.
    if (block == nullptr || aIndex < 0 || static_cast<std::size_t>(aIndex) >= block->ParmList().size())
        return nullptr;
    return &block->ParmList()[static_cast<std::size_t>(aIndex)].Value;
}

const TkrLocaleDescriptor* TkrSqlRootNode::GetParameterLocale(int32_t aIndex) {
    TkrSqlBlock* block = ParentBlock();
    if (block == nullptr || aIndex < 0 || static_cast<std::size_t>(aIndex) >= block->ParmList().size())
        return nullptr;
    return block->ParmList()[static_cast<std::size_t>(aIndex)].Locale;
}

TkrFieldType TkrSqlRootNode::GetParameterFieldType(int32_t aIndex) {
    TkrSqlBlock* block = ParentBlock();
    if (block == nullptr || aIndex < 0 || static_cast<std::size_t>(aIndex) >= block->ParmList().size())
        krAssertionFailure(kUnit, __LINE__);
    return block->ParmList()[static_cast<std::size_t>(aIndex)].FieldType;
}

TkrSqlDatabaseProxy* TkrSqlRootNode::BindingDatabase() {
    for (TkrSqlNode* node = this; node != nullptr; node = node->Parent()) {
        if (!node->Is<TkrSqlBlock>()) continue;
        auto* block = static_cast<TkrSqlBlock*>(node);
        // A block lacking an owner or its proxy is passed over and the search goes on outward.
        // Unlike ParentBlock, it starts at this node and caches nothing.
        if (block->OwnerStatement() != nullptr && block->OwnerStatementProxy() != nullptr)
            return block->OwnerStatementProxy();
    }
    return nullptr;
}

void TkrSqlRootNode::QualifyColumns(std::u16string_view aTableName) {
    if (aTableName.empty()) return;
    Traverse(
        [aTableName](TkrSqlNode& aNode, void*) {
            if (!aNode.Is<TkrSqlFieldRef>()) return;
            auto& reference = static_cast<TkrSqlFieldRef&>(aNode);
            // For the name T, a reference to A becomes T.A, while X.A keeps its table.
            if (reference.TableNameStr().empty()) reference.SetTableNameStr(aTableName);
        },
        nullptr, true);
}

TkrSqlTransactionRole TkrSqlRootNode::TransactionRole() const noexcept {
    if (fTransactionRole < 0) {
        const os::ClassInfo* type = &ClassType();
        if (ClassChainHasName(type, u"TkrSqlBeginTransaction"))
            fTransactionRole = trBegin;
        else if (ClassChainHasName(type, u"TkrSqlCommitTransaction") ||
                 ClassChainHasName(type, u"TkrSqlRollbackTransaction"))
            fTransactionRole = trEnd;
        else
            fTransactionRole = trNone;
    }
    return static_cast<TkrSqlTransactionRole>(fTransactionRole);
}

void TkrSqlRootNode::Assign(const TkrSqlNode& aSource) {
    TkrSqlLockNode::Assign(aSource);
    if (!aSource.Is<TkrSqlRootNode>()) return;
    const auto& source = static_cast<const TkrSqlRootNode&>(aSource);
    // Database, registration and cached block are not copied: they depend on where this node
    // stands in the tree.
    FUseIndexes = source.FUseIndexes;
    FAllowSimplification = source.FAllowSimplification;
    FCopyBlobs = source.FCopyBlobs;
    IsCreate = source.IsCreate;
    IsAlter = source.IsAlter;
}

}  // namespace kr
