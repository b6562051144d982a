/*
 * Supplies the shared behaviour of the SQL tree's nodes: their memory, their links to parent and
 * statement, column binding by climbing, error texts, and the list that owns child nodes. A node's
 * memory comes from the arena the current thread has in scope, or from the heap, and a header in
 * front of the node tells delete which of the two it was. Constructors settle parent and owner,
 * and binding, logging and the search for the SELECT then follow the parent links upwards. Copying
 * goes through Clone, which makes an empty node of the same class and fills it with Assign. An
 * arena must be released after its scopes have ended, and its chunks stay until the last node
 * taken from it is deleted. The text and type helpers at the end fold and test ASCII only.
 */
#include "engine/sql/tree/sql_node.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/foundation/assertions.h"
#include "engine/foundation/heap.h"
#include "engine/sql/parser/sql_keywords.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_thread_spare.h"
#include "platform/format.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlBase";

// The SELECT statement, whose class lives with the query nodes.
const TkrSqlClassByName kSelectClass{u"TkrSqlSELECT"};

}  // namespace

// --- Node memory -------------------------------------------------------------------------------------

namespace {

// In front of every node: the arena it came from (nullptr: the heap), so that delete finds its way back;
// 16 bytes, which keep the node at the alignment of the block it lies in.
constexpr std::size_t kNodeHeader = 16;
// The header of a node of an arena once it was deleted: a second delete of it is a heap fault.
TkrSqlNodeArena* const kDeletedNode = reinterpret_cast<TkrSqlNodeArena*>(uintptr_t{1});
// The first chunk holds the arena and the nodes of a short text; later ones grow to the largest size the
// heap's pools serve.
constexpr std::size_t kFirstChunk = 2048;
// Chunks after the first have 8192, 16384 and then 32704 bytes: doubling 16384 would give 32768,
// which this limit cuts down, and the size stays there.
constexpr std::size_t kLargestChunk = 32 * 1024 - 64;
// The arena object lies at the start of its own first chunk. Its size is rounded up to 16 so that
// the first node behind it is aligned like the later ones.
constexpr std::size_t kArenaRoom = (sizeof(TkrSqlNodeArena) + 15) & ~std::size_t{15};

// Read by operator new for each node. Being per thread, it lets two threads compile into different
// arenas without a lock; nullptr sends new nodes to the heap.
thread_local TkrSqlNodeArena* tNodeArena = nullptr;

// Adding 15 and clearing the low four bits gives the next multiple of 16: 40 becomes 48, and 48
// stays 48.
constexpr std::size_t RoundedUp(std::size_t aSize) noexcept { return (aSize + 15) & ~std::size_t{15}; }

}  // namespace

void (*TkrSqlNodeArena::OnDestroyed)(const TkrSqlNodeArena* aArena) = nullptr;

namespace {
void FreeChunk(void* aChunk) noexcept { krFreeMemDirect(aChunk); }
// The first chunk of the last arena whose memory went on this thread, for the thread's next arena (most
// texts fill no other chunk). None is kept while the heap fills freed memory with zeros.
using TSpareChunk = TkrSqlThreadSpare<void, FreeChunk>;
}  // namespace

// Arena and first nodes share one block, taken from the thread's spare when there is one. A spare
// always has kFirstChunk bytes, because Destroy keeps only first chunks, so fEnd holds for both
// sources.
TkrSqlNodeArena* TkrSqlNodeArena::Create() {
    void* block = TSpareChunk::Take();
    if (block == nullptr) block = krGetMem(static_cast<std::ptrdiff_t>(kFirstChunk));
    auto* arena = new (block) TkrSqlNodeArena();
    arena->fNext = static_cast<char*>(block) + kArenaRoom;
    arena->fEnd = static_cast<char*>(block) + kFirstChunk;
    arena->fNextChunkSize = 4 * kFirstChunk;
    return arena;
}

// Hands out room by moving fNext forward, and nothing is reused when a node is deleted. The count
// in fTaken is a plain integer, so only one thread may take nodes; Release needs the exact number
// to settle the holds.
void* TkrSqlNodeArena::Take(std::size_t aSize) {
    const std::size_t size = RoundedUp(aSize);
    if (static_cast<std::size_t>(fEnd - fNext) < size) Grow(size);
    void* room = fNext;
    fNext += size;
    ++fTaken;
    return room;
}

// What is left of the current chunk is given up, since fNext and fEnd move to the new one. The
// link occupies a full 16 bytes, although a pointer needs less, to keep the nodes behind it
// aligned. A request of 40000 bytes when the next size is 8192 gets a chunk of 40016.
void TkrSqlNodeArena::Grow(std::size_t aSize) {
    // A chunk starts with the link to the one made before it; a node larger than a chunk gets one alone.
    const std::size_t size = std::max(fNextChunkSize, aSize + kNodeHeader);
    auto* chunk = static_cast<char*>(krGetMem(static_cast<std::ptrdiff_t>(size)));
    *reinterpret_cast<void**>(chunk) = fChunks;
    fChunks = chunk;
    fNext = chunk + kNodeHeader;
    fEnd = chunk + size;
    fNextChunkSize = std::min(2 * fNextChunkSize, kLargestChunk);
}

// fetch_sub answers the value before the subtraction, so 1 means that this was the last hold. The
// acquire-release order makes what other threads did to their nodes before deleting them visible
// to the thread that frees the memory.
void TkrSqlNodeArena::Give() noexcept {
    if (fHolds.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
}

// Swaps the bias for the number of nodes taken, so that what remains is the number still alive.
// With 5 taken and 2 deleted the holds stand at kBias - 2; taking away kBias - 5 leaves 3, and the
// third later delete destroys the arena. With all 5 deleted the holds equal the amount taken away,
// and the arena goes here. The arena must not be touched after this call.
void TkrSqlNodeArena::Release() noexcept {
    const int64_t hold = kBias - fTaken;
    if (fHolds.fetch_sub(hold, std::memory_order_acq_rel) == hold) Destroy();
}

// Runs once, on whichever thread drops the last hold. The head of the chunk list is read before
// the destructor ends the arena's life, and the arena's own block goes last.
void TkrSqlNodeArena::Destroy() noexcept {
    if (OnDestroyed != nullptr) OnDestroyed(this);
    void* chunk = fChunks;
    this->~TkrSqlNodeArena();
    while (chunk != nullptr) {
        void* next = *static_cast<void**>(chunk);
        krFreeMemDirect(chunk);
        chunk = next;
    }
    // With secure freeing on, the block must go through the heap to be cleared, so it is not
    // offered as a spare. Otherwise Keep may decline it, and then it is freed as well.
    const int32_t* secureFree = krHeapTable().SecureFree;
    if ((secureFree != nullptr && *secureFree != 0) || !TSpareChunk::Keep(this)) krFreeMemDirect(this);
}

// Scopes nest: each remembers the arena it replaced, so they must end in reverse order on the
// thread that began them. A scope made with nullptr sends the nodes made within it to the heap.
TkrSqlNodeArenaScope::TkrSqlNodeArenaScope(TkrSqlNodeArena* aArena) noexcept : fPrevious(tNodeArena) {
    tNodeArena = aArena;
}

TkrSqlNodeArenaScope::~TkrSqlNodeArenaScope() { tNodeArena = fPrevious; }

// Asks for 16 bytes more than the object, writes the source into them and answers the address
// behind them. The source is fixed here, so a node may be deleted after the scope has ended or
// while another arena is in scope.
void* TkrSqlNode::operator new(std::size_t aSize) {
    TkrSqlNodeArena* arena = tNodeArena;
    auto* block =
        static_cast<char*>(arena != nullptr ? arena->Take(aSize + kNodeHeader)
                                            : krGetMem(static_cast<std::ptrdiff_t>(aSize + kNodeHeader)));
    *reinterpret_cast<TkrSqlNodeArena**>(block) = arena;
    return block + kNodeHeader;
}

// The language also calls this when a node's constructor throws, so the hold counted by Take is
// given back then too.
void TkrSqlNode::operator delete(void* aP) noexcept {
    if (aP == nullptr) return;
    char* block = static_cast<char*>(aP) - kNodeHeader;
    auto*& header = *reinterpret_cast<TkrSqlNodeArena**>(block);
    TkrSqlNodeArena* arena = header;
    if (arena == nullptr) {
        TkrObject::operator delete(block);
        return;
    }
    if (arena == kDeletedNode) {
        std::fprintf(stderr, "KorvidDB: fatal heap fault: a node was deleted twice\n");
        std::abort();
    }
    // The mark must be written before Give, which may free the chunk that holds this header.
    header = kDeletedNode;
    arena->Give();
}

// Abstract classes, and classes that cannot be constructed from a parent alone, have no factory
// and end in the assertion.
std::unique_ptr<TkrSqlNode> TkrSqlNodeClass::CreateNode(TkrSqlNode* aParent) const {
    if (fNodeFactory == nullptr) krAssertionFailure(kUnit, __LINE__);
    return fNodeFactory(aParent);
}

// The root of the class chain: no parent class, and no factory because the base is abstract.
const TkrSqlNodeClass& TkrSqlNode::StaticClass() noexcept {
    static const TkrSqlNodeClass info(u"TkrSqlNode", nullptr, nullptr);
    return info;
}

// Built on first call, so classes can be registered during static initialisation, whatever order
// the source files are initialised in.
TkrClassRegistry& TkrSqlNode::GetList() {
    static TkrClassRegistry registry;
    return registry;
}

// The owner is copied from the parent and not searched for, so parents must exist before their
// children. Under statement S, an expression E gets S as owner, and a node under E gets S again
// through E's own owner. A root that is no statement has no owner, so creating a child under it
// ends in the assertion.
TkrSqlNode::TkrSqlNode(TkrSqlNode* aParent) : FParent(aParent) {
    if (aParent == nullptr) return;
    FOwner = aParent->FIsStatement ? aParent : aParent->FOwner;
    if (FOwner == nullptr) krAssertionFailure(kUnit, __LINE__);
}

// A nested statement has the enclosing statement as its owner, not itself; nodes created under it
// take it as theirs.
TkrSqlNode::TkrSqlNode(TkrSqlNode* aParent, StatementTag) : FParent(aParent), FIsStatement(true) {
    if (aParent == nullptr) return;
    FOwner = aParent->FIsStatement ? aParent : aParent->FOwner;
    if (FOwner == nullptr) krAssertionFailure(kUnit, __LINE__);
}

// Parent and owner are written only after the checks, and the new parent must have a statement to
// offer.
void TkrSqlNode::ChangeParent(TkrSqlNode* aParent) {
    if (aParent == nullptr || !FIsStatement) krAssertionFailure(kUnit, __LINE__);
    TkrSqlNode* owner = aParent->FIsStatement ? aParent : aParent->FOwner;
    if (owner == nullptr) krAssertionFailure(kUnit, __LINE__);
    FParent = aParent;
    FOwner = owner;
}

// The owner is compared and not changed. A move under another statement would leave the nodes
// below with an owner that no longer encloses them.
void TkrSqlNode::MoveWithinStatement(TkrSqlNode* aParent) {
    if (aParent == nullptr || FIsStatement) krAssertionFailure(kUnit, __LINE__);
    if ((aParent->FIsStatement ? aParent : aParent->FOwner) != FOwner) krAssertionFailure(kUnit, __LINE__);
    FParent = aParent;
}

// The climb starts above this node, so a node that resolves columns must override this method to
// answer for itself. The first resolver found decides: its answer is returned even when it is
// nullptr, and going further up is its own business. With no resolver before the root or a context
// boundary, aMustSucceed chooses between an exception and nullptr, and aIsOuterReference is left
// as the caller set it.
TkrSqlFieldProxy* TkrSqlNode::BindColumn(TkrSqlContext* aContext, std::u16string_view aDatabaseName,
                                         std::u16string_view aTableName, std::u16string_view aColumnName,
                                         const TTokenRecord* aSourceToken, TkrSqlNode* aBindingNode,
                                         TkrSqlBindingStyle aBindingStyle, bool& aIsOuterReference,
                                         bool aMustSucceed) {
    // The nodes between here and the first that resolves columns would only pass the question on.
    for (TkrSqlNode* up = ContextParent(); up != nullptr; up = up->ContextParent())
        if (up->FResolvesColumns)
            return up->BindColumn(aContext, aDatabaseName, aTableName, aColumnName, aSourceToken,
                                  aBindingNode, aBindingStyle, aIsOuterReference, aMustSucceed);
    if (!aMustSucceed) return nullptr;
    if (!aTableName.empty())
        throw EkrInternalSQLException(u"No node could resolve the column %s.%s %s",
                                      {aTableName, aColumnName, LocationOf(aSourceToken)});
    throw EkrInternalSQLException(u"Unknown column %s%s", {aColumnName, LocationOf(aSourceToken)});
}

// The class comes from the virtual ClassType, so a node is copied as its real class. A class
// without KR_SQL_NODE_CLASS would inherit its parent's description and be cloned as the parent
// class.
std::unique_ptr<TkrSqlNode> TkrSqlNode::Clone(TkrSqlNode* aParent) const {
    std::unique_ptr<TkrSqlNode> copy = ClassType().CreateNode(aParent);
    copy->Assign(*this);
    return copy;
}

int32_t TkrSqlNode::GetDecimals(TkrSqlContext*) { return 0; }
int32_t TkrSqlNode::GetSize(TkrSqlContext*) { return 0; }
TkrFieldType TkrSqlNode::GetType(TkrSqlContext*) { krAssertionFailure(kUnit, __LINE__); }

// The calls are virtual at each step, so the first ancestor that overrides one of these methods
// takes the line over.
void TkrSqlNode::LogNormal(std::u16string_view aText) {
    if (FParent != nullptr) FParent->LogNormal(aText);
}
void TkrSqlNode::LogVerbose(std::u16string_view aText) {
    if (FParent != nullptr) FParent->LogVerbose(aText);
}
bool TkrSqlNode::GetLogging() const { return FParent != nullptr && FParent->GetLogging(); }
bool TkrSqlNode::GetVerboseLogging() const { return FParent != nullptr && FParent->GetVerboseLogging(); }
void TkrSqlNode::Indent() {
    if (FParent != nullptr) FParent->Indent();
}
void TkrSqlNode::Outdent() {
    if (FParent != nullptr) FParent->Outdent();
}

// Follows FParent and not ContextParent, so context boundaries do not stop it. The first answer is
// kept, nullptr included: ask only once the node hangs in its final place, since a later move does
// not clear it.
TkrSqlNode* TkrSqlNode::OwnerSelect() {
    if (!FOwnerSelectKnown) {
        TkrSqlNode* node = this;
        while (node != nullptr && !kSelectClass.IsAncestorOf(node->ClassType())) node = node->FParent;
        FOwnerSelect = node;
        FOwnerSelectKnown = true;
    }
    return FOwnerSelect;
}

bool TkrSqlNode::IsParentTo(const TkrSqlNode* aChildNode) const noexcept {
    if (aChildNode == nullptr) return false;
    for (const TkrSqlNode* node = aChildNode->FParent; node != nullptr; node = node->FParent)
        if (node == this) return true;
    return false;
}

bool TkrSqlNode::NodesIdentical(const TkrSqlNode* aN1, const TkrSqlNode* aN2) {
    if (aN1 == nullptr || aN2 == nullptr) return aN1 == aN2;
    return aN1->Equals(*aN2);
}

// The test runs one way: a source of a derived class passes, while a source of a base class
// raises, because it would lack the fields this class copies.
void TkrSqlNode::CheckAssignable(const TkrSqlNode& aSource) const {
    if (!aSource.InheritsFrom(ClassType())) RaiseNotCompatible(aSource);
}

// --- Error raisers ----------------------------------------------------------------------------------

std::u16string TkrSqlNode::LocationOf(const TTokenRecord* aToken) {
    return aToken != nullptr ? TokenRecLocation(aToken) : std::u16string();
}

void TkrSqlNode::RaiseStatementError(std::u16string_view aText) const {
    throw EkrInternalSQLException(u"Error in statement: %s", {aText});
}

void TkrSqlNode::RaiseUnknownColumn(std::u16string_view aName) const {
    RaiseStatementError(u"Unknown column: " + std::u16string(aName));
}

void TkrSqlNode::RaiseUnknownQualifiedColumn(std::u16string_view aTable, std::u16string_view aColumn) const {
    RaiseStatementError(u"Unknown column: " + std::u16string(aTable) + u"." + std::u16string(aColumn));
}

void TkrSqlNode::RaiseUnknownColumnAt(const TTokenRecord* aToken) const {
    RaiseStatementError(u"Unknown column: " + std::u16string(TokenRecText(aToken)) + LocationOf(aToken));
}

// Quotes around the names are taken off before new ones are put on, so they do not double: table
// "T" in quotes and column C without give "T"."C". An empty table leaves out its part and the dot.
void TkrSqlNode::RaiseUnresolvedIdentifier(std::u16string_view aTable, std::u16string_view aColumn,
                                           std::u16string_view aLocation) const {
    std::u16string text = u"Unable to resolve the identifier ";
    if (!aTable.empty()) text += u"\"" + std::u16string(RemoveEnclosingQuotes(aTable)) + u"\".";
    text += u"\"" + std::u16string(RemoveEnclosingQuotes(aColumn)) + u"\"" + std::u16string(aLocation);
    RaiseStatementError(text);
}

void TkrSqlNode::RaiseUnableToOpenTable(std::u16string_view aName, std::u16string_view aReason) const {
    RaiseStatementError(u"Unable to open table: \"" + std::u16string(aName) + u"\" " +
                        std::u16string(aReason));
}

void TkrSqlNode::RaiseUnableToOpenTableAt(std::u16string_view aName, const TTokenRecord* aToken) const {
    std::u16string text = u"Unable to open table: \"" + std::u16string(aName) + u"\"";
    if (aToken != nullptr) text += u" " + TokenRecLocation(aToken);
    RaiseStatementError(text);
}

// The source comes first in the message and this node's class second.
void TkrSqlNode::RaiseNotCompatible(const TkrSqlNode& aOther) const {
    throw EkrInternalSQLException(u"%s not compatible with %s", {aOther.ClassName(), ClassName()});
}

void TkrSqlNode::RaiseInvalidColumnReference(std::u16string_view aDetail) const {
    std::u16string text = u"Invalid column reference";
    if (!aDetail.empty()) text += u":" + std::u16string(aDetail);
    RaiseStatementError(text);
}

// aDetail is joined on without a separator, so a caller brings its own leading blank. The SQL text
// of this node follows in brackets.
void TkrSqlNode::RaiseTypeMismatch(std::u16string_view aDetail) const {
    RaiseStatementError(u"Type mismatch" + std::u16string(aDetail) + u" [" + ToString() + u"]");
}

void TkrSqlNode::RaiseNotImplemented(std::u16string_view aMethodName) const {
    RaiseStatementError(u"Method not implemented:" + std::u16string(aMethodName));
}

// --- TkrSqlNodeList ---------------------------------------------------------------------------------

TkrSqlNodeList::TkrSqlNodeList(TkrSqlNode* aOwner) : TkrSqlNode(aOwner), FListOwner(aOwner) {}

TkrSqlNodeList::~TkrSqlNodeList() { ClearItems(); }

TkrSqlNode* TkrSqlNodeList::Add(std::unique_ptr<TkrSqlNode> aItem) {
    return Insert(Count(), std::move(aItem));
}

// aIndex may equal Count, which appends. Lists that do not own their items are refused, because
// the item given up here would then never be freed.
TkrSqlNode* TkrSqlNodeList::Insert(int32_t aIndex, std::unique_ptr<TkrSqlNode> aItem) {
    if (!FOwnsItems || aItem == nullptr) krAssertionFailure(kUnit, __LINE__);
    if (aIndex < 0 || aIndex > Count())
        throw os::EListError(os::Format(u"List index out of bounds (%d)", {aIndex}));
    // Lists mostly hold a few items: room for four at the first one spares the growth steps 1, 2, 4.
    if (FList.capacity() == 0) FList.reserve(4);
    // The pointer is stored before aItem lets go of it: if the vector cannot grow and throws,
    // aItem still frees the node.
    FList.insert(FList.begin() + aIndex, aItem.get());
    return aItem.release();
}

void TkrSqlNodeList::AddUnowned(TkrSqlNode& aItem) {
    if (FOwnsItems) krAssertionFailure(kUnit, __LINE__);
    FList.push_back(&aItem);
}

// Compares addresses, not contents: an equal copy of an item is not found.
int32_t TkrSqlNodeList::IndexOf(const TkrSqlNode* aItem) const noexcept {
    for (size_t i = 0; i < FList.size(); ++i)
        if (FList[i] == aItem) return static_cast<int32_t>(i);
    return -1;
}

TkrSqlNode* TkrSqlNodeList::GetItem(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= Count())
        throw os::EListError(os::Format(u"List index out of bounds (%d)", {aIndex}));
    return FList[static_cast<size_t>(aIndex)];
}

// A list that does not own its items only forgets them. SetOwnsItems therefore must not change
// while the list holds items, or they would be leaked or freed twice.
void TkrSqlNodeList::ClearItems() noexcept {
    if (FOwnsItems)
        for (TkrSqlNode* item : FList) delete item;
    FList.clear();
}

bool TkrSqlNodeList::Identical(const TkrSqlNodeList* aList1, const TkrSqlNodeList* aList2) {
    return NodesIdentical(aList1, aList2);
}

// The test for the same list must come before ClearItems, which would free the very items to be
// copied. Clones get the list's owner as parent, not the list, and go in through the virtual Add,
// so a derived list's own Add applies. A non-empty source needs a target that owns its items.
void TkrSqlNodeList::Assign(const TkrSqlNode& aSource) {
    const auto* source = dynamic_cast<const TkrSqlNodeList*>(&aSource);
    if (source == nullptr) RaiseNotCompatible(aSource);
    if (source == this) return;
    ClearItems();
    for (TkrSqlNode* item : source->FList) Add(item->Clone(FListOwner));
}

// The copy owns its clones even when this list does not own its items.
std::unique_ptr<TkrSqlNode> TkrSqlNodeList::Clone(TkrSqlNode* aParent) const {
    auto copy = std::make_unique<TkrSqlNodeList>(aParent);
    copy->Assign(*this);
    return copy;
}

// Order counts, while the list classes and the ownership of the items do not.
bool TkrSqlNodeList::Equals(const TkrSqlNode& aList) const {
    const auto* other = dynamic_cast<const TkrSqlNodeList*>(&aList);
    if (other == nullptr || other->Count() != Count()) return false;
    for (size_t i = 0; i < FList.size(); ++i)
        if (!FList[i]->Equals(*other->FList[i])) return false;
    return true;
}

// Items are appended to those already there, and they are created with the list itself as parent,
// unlike the clones made by Assign.
void TkrSqlNodeList::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t count = aStream.ReadCount();
    for (int32_t i = 0; i < count; ++i) Add(aStream.ReadNode(this));
}

void TkrSqlNodeList::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(Count());
    for (const TkrSqlNode* item : FList) aStream.WriteNode(*item);
}

std::u16string TkrSqlNodeList::ToString() const {
    std::u16string text;
    for (size_t i = 0; i < FList.size(); ++i) {
        if (i > 0) text += u", ";
        text += FList[i]->ToString();
    }
    return text;
}

// The callback must not add items to this list or remove them, since that would invalidate the
// running iteration.
void TkrSqlNodeList::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    for (TkrSqlNode* item : FList) item->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- Small helpers ----------------------------------------------------------------------------------

TkrSqlTriStateBool VariantToTriState(const os::Variant& aValue) {
    // NULL is sorted out first, so that it gives unknown and never reaches the comparison.
    if (aValue.IsNull()) return tsbUnknown;
    try {
        return aValue == os::Variant(true) ? tsbTrue : tsbFalse;
    } catch (const os::EVariantError&) {
        return tsbFalse;  // a value that cannot be compared with True is not True
    }
}

os::Variant TriStateToVariant(TkrSqlTriStateBool aValue) {
    switch (aValue) {
        case tsbFalse:
            return os::Variant(false);
        case tsbTrue:
            return os::Variant(true);
        case tsbUnknown:
            break;
    }
    // Unknown leaves the switch and becomes NULL, the reverse of VariantToTriState.
    return os::Variant::Null();
}

namespace {
bool IsAsciiLetter(char16_t aCh) noexcept {
    return (aCh >= u'a' && aCh <= u'z') || (aCh >= u'A' && aCh <= u'Z');
}
bool IsAsciiDigit(char16_t aCh) noexcept { return aCh >= u'0' && aCh <= u'9'; }
}  // namespace

// Works on single UTF-16 units and keeps the length: "Größe" becomes "Gr__e", and a character
// stored as a surrogate pair becomes two underscores. Different names can come out equal, as "a*b"
// and "a/b" both give "a_b".
std::u16string SanitizedColumnName(std::u16string_view aName) {
    static constexpr std::u16string_view kKept = u" !#$%&()+-.@[]^_{}~";
    std::u16string result(aName);
    for (char16_t& ch : result)
        if (!IsAsciiLetter(ch) && !IsAsciiDigit(ch) && kKept.find(ch) == std::u16string_view::npos) ch = u'_';
    return result;
}

std::u16string FieldTypeToSqlText(TkrFieldType aFieldType, int32_t aDecimals, int32_t aSize) {
    // Indexed by the ordinal of the field type, so the order here must match the enumeration, and
    // a new type needs its name at the same position.
    static constexpr std::u16string_view kNames[krFieldTypeCount] = {
        u" BOOL",     u" CHAR",      u" NCHAR",       u" TINYINT",    u" WORD",     u" DWORD",  u" SHORTINT",
        u" SMALLINT", u" INT",       u" LARGEINT",    u" AUTOINC",    u" FLOAT",    u" REAL",   u" EXTENDED",
        u" MONEY",    u" DATE",      u" TIME",        u" DATETIME",   u" INTERVAL", u" BLOB",   u" TEXT",
        u" IMAGE",    u" BYTEARRAY", u" SHORTSTRING", u" NULLSTRING", u" NVARCHAR", u" RECREV", u" GUID",
        u" DECIMAL",  u" NTEXT",     u" FMTBCD"};
    // Must stand before the table access, which has no bounds check of its own.
    if (!krIsValidFieldType(aFieldType)) krAssertionFailure(kUnit, __LINE__);
    std::u16string text(kNames[aFieldType]);
    switch (aFieldType) {
        case krtSingle:
        case krtDouble:
        case krtExtended:
        case krtCurrency:
            // Zero decimals mean that none were given, and the bare name is written. The string
            // types below write their size even when it is 0.
            if (aDecimals != 0) text += os::Format(u"(%d)", {aDecimals});
            break;
        case krtShortString:
        case krtNullString:
        case krtWideString:
            text += os::Format(u"(%d)", {aSize});
            break;
        case krtBCD:
        case krtFmtBCD:
            text += os::Format(u"(%d, %d)", {aSize, aDecimals});
            break;
        default:
            break;
    }
    return text;
}

bool IsReservedWord(std::u16string_view aText) { return IsReservedKeyword(aText); }

bool ClassChainHasName(const os::ClassInfo* aClass, std::u16string_view aName) noexcept {
    for (; aClass != nullptr; aClass = aClass->Parent())
        if (aClass->Name() == aName) return true;
    return false;
}

// The pointer is looked up until the class is found, then kept for later calls. Threads that
// arrive together may each look it up, which does no harm as they store the same pointer. The
// registry ignores letter case but fName does not, so the found name is compared once more before
// it is kept.
bool TkrSqlClassByName::IsAncestorOf(const os::ClassInfo& aClass) const {
    const os::ClassInfo* known = fClass.load(std::memory_order_acquire);
    if (known == nullptr) {
        known = TkrSqlNode::FindRegisteredClass(fName);
        // Until the class is registered (or under a name of other letter cases) the names are compared.
        if (known == nullptr || known->Name() != fName) return ClassChainHasName(&aClass, fName);
        fClass.store(known, std::memory_order_release);
    }
    return aClass.InheritsFrom(*known);
}

std::u16string UpperAscii(std::u16string_view aText) {
    std::u16string text(aText);
    for (char16_t& c : text)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return text;
}

// Folding to upper case decides where the characters between Z and a sort: "a_" comes after "ab",
// because _ is 95 and B is 66. When one text begins with the other, the shorter comes first, so
// "ab" against "ABC" gives -1.
int CompareTextAscii(std::u16string_view aA, std::u16string_view aB) noexcept {
    const auto fold = [](char16_t c) -> char16_t {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    };
    const std::size_t n = aA.size() < aB.size() ? aA.size() : aB.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = fold(aA[i]), y = fold(aB[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return aA.size() < aB.size() ? -1 : aA.size() > aB.size() ? 1 : 0;
}

int32_t CharPos(char16_t aCh, std::u16string_view aText) noexcept {
    const size_t at = aText.find(aCh);
    return at == std::u16string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

// Only the first match splits: "a.b.c" at the dot answers "a" and leaves "b.c". "a." and "a" both
// leave an empty rest, so the caller cannot tell them apart. aText must not point into aRest,
// which is overwritten before the result is copied.
std::u16string SplitAtChar(char16_t aCh, std::u16string_view aText, std::u16string& aRest) {
    const size_t at = aText.find(aCh);
    if (at == std::u16string_view::npos) {
        aRest.clear();
        return std::u16string(aText);
    }
    aRest.assign(aText.substr(at + 1));
    return std::u16string(aText.substr(0, at));
}

// Digits are allowed from the second character on: "a1" passes and "1a" does not. Letters outside
// ASCII count as invalid, as does a blank.
bool HasInvalidIdentChars(std::u16string_view aText) noexcept {
    if (aText.empty()) return false;
    const char16_t first = aText.front();
    if (first != u'@' && first != u'_' && !IsAsciiLetter(first)) return true;
    for (char16_t ch : aText.substr(1))
        if (ch != u'@' && ch != u'_' && !IsAsciiLetter(ch) && !IsAsciiDigit(ch)) return true;
    return false;
}

}  // namespace kr
