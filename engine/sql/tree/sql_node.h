#pragma once
// The base of every node of a compiled SQL text. A node is created under its parent (nullptr only for a
// tree root) and remembers its nearest enclosing statement as its owner; it owns its children and copies
// itself with Clone and Assign. Column names are resolved by climbing the tree with BindColumn, which
// stops at a node that is a context boundary (the CREATE statements). Log lines pass up the tree to the
// compiled block, which keeps the statement log.
//
// Node classes describe themselves with KR_SQL_NODE_CLASS; the storable ones are entered in the node-class
// registry, through which a stored tree creates its nodes by class name (exact casing kept, looked up
// without regard to case). The registry is filled once, on first use, and only read afterwards.
//
// A node tree is used by one thread at a time (the statement's use lock sees to it during execution).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/field_types.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/plugin_base.h"
#include "platform/component.h"
#include "platform/variant.h"

namespace kr {

// Compile, bind and run-time errors with a message only.
KR_DECLARE_EXCEPTION(EkrInternalSQLException, EkrBaseException);
// Errors with an engine code and a message.
KR_DECLARE_EXCEPTION(EkrSqlException, EkrBaseException);

// A stored child of the wrong kind: "Invalid class typecast".
class EInvalidCast : public os::Exception {
  public:
    using os::Exception::Exception;
    const char* ClassName() const noexcept override { return "EInvalidCast"; }
};

// The truth value of every SQL condition; ordinals are 0, 1, 2.
enum TkrSqlTriStateBool : uint8_t { tsbUnknown, tsbFalse, tsbTrue };
// How a column reference is being bound (passed through BindColumn unchanged by the base).
enum TkrSqlBindingStyle : uint8_t { bsNormal, bsCorrelation, bsEmbedded };

class TkrSqlNode;
class TkrSqlRootNode;
class TkrSqlContext;
class TkrSqlFieldProxy;
class TkrSqlPSMReader;
class TkrSqlPSMWriter;
struct TTokenRecord;

// Reports a node of a traversal; aUserData is the traversal's user data.
using TkrSqlCallback = std::function<void(TkrSqlNode& aNode, void* aUserData)>;

// The class description of a node class: its name and parent class, and the virtual constructor through
// which the registry creates nodes under a parent (nullptr for abstract classes).
class TkrSqlNodeClass : public os::ClassInfo {
  public:
    using NodeFactory = std::unique_ptr<TkrSqlNode> (*)(TkrSqlNode* aParent);
    constexpr TkrSqlNodeClass(std::u16string_view aName, const os::ClassInfo* aParent,
                              NodeFactory aFactory) noexcept
        : os::ClassInfo(aName, aParent, nullptr), fNodeFactory(aFactory) {}
    // A new node of this class under aParent; an abstract class is an internal assertion.
    std::unique_ptr<TkrSqlNode> CreateNode(TkrSqlNode* aParent) const;
    bool IsNodeCreatable() const noexcept { return fNodeFactory != nullptr; }

  private:
    NodeFactory fNodeFactory;
};

namespace detail {
template <class T>
constexpr TkrSqlNodeClass::NodeFactory SqlNodeFactoryFor() noexcept {
    if constexpr (!std::is_abstract_v<T> && std::is_constructible_v<T, TkrSqlNode*>) {
        return
            [](TkrSqlNode* aParent) -> std::unique_ptr<TkrSqlNode> { return std::make_unique<T>(aParent); };
    } else {
        return nullptr;
    }
}
}  // namespace detail

// Put first in the body of every node class; leaves the members that follow public.
#define KR_SQL_NODE_CLASS(Class, Parent)                                                   \
  public:                                                                                  \
    static const ::kr::TkrSqlNodeClass& StaticClass() noexcept {                           \
        static const ::kr::TkrSqlNodeClass info(u"" #Class, &Parent::StaticClass(),        \
                                                ::kr::detail::SqlNodeFactoryFor<Class>()); \
        return info;                                                                       \
    }                                                                                      \
    const ::kr::TkrSqlNodeClass& ClassType() const noexcept override { return StaticClass(); }

class TkrSqlNode : public TkrObject, public TkrRegisterableClasses {
  public:
    // A node made while a node arena is the thread's (see TkrSqlNodeArenaScope) is taken from it, any
    // other from the heap; delete gives either back where it came from.
    static void* operator new(std::size_t aSize);
    static void operator delete(void* aP) noexcept;
    // No node class asks for more than the heap's alignment.
    static void* operator new(std::size_t aSize, std::align_val_t aAlign) = delete;

    static const TkrSqlNodeClass& StaticClass() noexcept;
    virtual const TkrSqlNodeClass& ClassType() const noexcept { return StaticClass(); }
    std::u16string_view ClassName() const noexcept { return ClassType().Name(); }
    bool InheritsFrom(const os::ClassInfo& aAncestor) const noexcept {
        return ClassType().InheritsFrom(aAncestor);
    }
    template <class T>
    bool Is() const noexcept {
        return InheritsFrom(T::StaticClass());
    }

    // The node's statement owner is aParent when aParent is a statement, else aParent's owner (a parent
    // without owner is an internal assertion); a node without parent has no owner.
    explicit TkrSqlNode(TkrSqlNode* aParent);
    ~TkrSqlNode() override = default;

    // The node-class registry of this family (see TkrRegisterableClasses).
    static TkrClassRegistry& GetList();
    // The class registered under aName (any casing), nullptr when unknown.
    static const TkrSqlNodeClass* FindRegisteredClass(std::u16string_view aName) {
        // Only node classes are entered in this family's registry.
        return static_cast<const TkrSqlNodeClass*>(FindIn<TkrSqlNode>(aName));
    }

    // --- Virtual operations -------------------------------------------------------------------------
    // The version written in front of this node's fields in a node stream (1 in the base).
    virtual int32_t GetVersion() const { return 1; }
    // True makes this node the top of column binding (false in the base).
    virtual bool IsContextBoundary() const { return false; }
    // Called on the root of a tree just before the tree is freed (nothing in the base).
    virtual void PrepareDestroy() {}
    // Makes this node a deep copy of aSource; a source of another class raises RaiseNotCompatible.
    virtual void Assign(const TkrSqlNode& aSource) = 0;
    // Resolves a column for a node below this one; see the .cpp for the base's climb. aSourceToken is the
    // reference's name token (nullptr when none): an error shows its location. A class that overrides it
    // calls SetResolvesColumns in its constructor, or the climb passes it by.
    virtual TkrSqlFieldProxy* BindColumn(TkrSqlContext* aContext, std::u16string_view aDatabaseName,
                                         std::u16string_view aTableName, std::u16string_view aColumnName,
                                         const TTokenRecord* aSourceToken, TkrSqlNode* aBindingNode,
                                         TkrSqlBindingStyle aBindingStyle, bool& aIsOuterReference,
                                         bool aMustSucceed);
    // A new node of this node's class under aParent, made equal with Assign.
    virtual std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const;
    // Structural equality.
    virtual bool Equals(const TkrSqlNode& aNode) const = 0;
    virtual int32_t GetDecimals(TkrSqlContext* aContext);
    virtual int32_t GetSize(TkrSqlContext* aContext);
    // Nodes that have a value answer its type; the base is an internal assertion.
    virtual TkrFieldType GetType(TkrSqlContext* aContext);
    // This node's own fields in a node stream (the frame around them is the stream's).
    virtual void LoadFromStream(TkrSqlPSMReader& aStream) = 0;
    virtual void SaveToStream(TkrSqlPSMWriter& aStream) const = 0;
    // The SQL text of the subtree.
    std::u16string ToString() const override = 0;
    // Reports this node, then traverses the children in order (nested queries only with aIncludeNested).
    virtual void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) = 0;
    // The logging chain: passed to the parent; nothing happens (false) without a parent.
    virtual void LogNormal(std::u16string_view aText);
    virtual void LogVerbose(std::u16string_view aText);
    virtual bool GetLogging() const;
    virtual bool GetVerboseLogging() const;
    virtual void Indent();
    virtual void Outdent();

    // --- Non-virtual operations ---------------------------------------------------------------------
    TkrSqlNode* Parent() const noexcept { return FParent; }
    // The nearest enclosing statement node.
    TkrSqlNode* Owner() const noexcept { return FOwner; }
    // Moves this node, which is no statement, with everything below it under aParent, in place of a copy
    // made there. aParent must be below the same statement (an internal assertion otherwise): the nodes
    // below keep their owners, and with them the SELECT they found above.
    void MoveWithinStatement(TkrSqlNode* aParent);
    void SetOwner(TkrSqlNode* aOwner) noexcept { FOwner = aOwner; }
    int32_t SourceLine() const noexcept { return FSourceLine; }
    void SetSourceLine(int32_t aLine) noexcept { FSourceLine = aLine; }
    bool Logging() const { return GetLogging(); }
    bool VerboseLogging() const { return GetVerboseLogging(); }
    // nullptr when this node is a context boundary, else the parent.
    TkrSqlNode* ContextParent() const { return IsContextBoundary() ? nullptr : FParent; }
    // This node or its nearest ancestor of the SELECT class (computed once); nullptr when none.
    TkrSqlNode* OwnerSelect();
    // True when this node is a proper ancestor of aChildNode.
    bool IsParentTo(const TkrSqlNode* aChildNode) const noexcept;
    // Both nullptr: true; one nullptr: false; else N1.Equals(N2).
    static bool NodesIdentical(const TkrSqlNode* aN1, const TkrSqlNode* aN2);

    // Error raisers: each raises EkrInternalSQLException and never returns.
    // " at line L, pos P" of aToken, empty without one. Made only where an error shows it: binding passes
    // the token, not its text.
    static std::u16string LocationOf(const TTokenRecord* aToken);
    [[noreturn]] void RaiseStatementError(std::u16string_view aText) const;
    [[noreturn]] void RaiseUnknownColumn(std::u16string_view aName) const;
    [[noreturn]] void RaiseUnknownQualifiedColumn(std::u16string_view aTable,
                                                  std::u16string_view aColumn) const;
    [[noreturn]] void RaiseUnknownColumnAt(const TTokenRecord* aToken) const;
    [[noreturn]] void RaiseUnresolvedIdentifier(std::u16string_view aTable, std::u16string_view aColumn,
                                                std::u16string_view aLocation) const;
    [[noreturn]] void RaiseUnableToOpenTable(std::u16string_view aName, std::u16string_view aReason) const;
    [[noreturn]] void RaiseUnableToOpenTableAt(std::u16string_view aName, const TTokenRecord* aToken) const;
    [[noreturn]] void RaiseNotCompatible(const TkrSqlNode& aOther) const;
    [[noreturn]] void RaiseInvalidColumnReference(std::u16string_view aDetail) const;
    [[noreturn]] void RaiseTypeMismatch(std::u16string_view aDetail) const;
    [[noreturn]] void RaiseNotImplemented(std::u16string_view aMethodName) const;

  protected:
    // For the statement classes: a node created with this tag is a statement, the owner of the nodes
    // created under it.
    struct StatementTag {};
    TkrSqlNode(TkrSqlNode* aParent, StatementTag);
    bool IsStatementNode() const noexcept { return FIsStatement; }
    // aParent becomes the parent, and the owner follows it (see the constructor); the nodes below keep
    // theirs. For a statement moved as a whole, whose nodes below all have it or a statement below it as
    // their owner.
    void ChangeParent(TkrSqlNode* aParent);
    // The first step of every Assign: aSource must be of this node's class or derived from it.
    void CheckAssignable(const TkrSqlNode& aSource) const;
    // For the classes that override BindColumn: the base's climb stops at this node and asks it.
    void SetResolvesColumns() noexcept { FResolvesColumns = true; }

  private:
    TkrSqlNode* FParent = nullptr;
    TkrSqlNode* FOwner = nullptr;
    TkrSqlNode* FOwnerSelect = nullptr;
    bool FOwnerSelectKnown = false;
    bool FIsStatement = false;
    bool FResolvesColumns = false;
    int32_t FSourceLine = 0;
};

// An ordered list of child nodes, the base of every list in the tree. The list's own owner is the node
// that holds it and becomes the parent of cloned items. Items are freed with the list while OwnsItems.
class TkrSqlNodeList : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlNodeList, TkrSqlNode)

    explicit TkrSqlNodeList(TkrSqlNode* aOwner);
    ~TkrSqlNodeList() override;

    // Appends and answers the item; the list takes it over (a list that does not own its items takes
    // items with AddUnowned instead: an internal assertion otherwise).
    virtual TkrSqlNode* Add(std::unique_ptr<TkrSqlNode> aItem);
    TkrSqlNode* Insert(int32_t aIndex, std::unique_ptr<TkrSqlNode> aItem);
    // Appends an item that stays its holder's (lists that do not own their items).
    void AddUnowned(TkrSqlNode& aItem);
    int32_t IndexOf(const TkrSqlNode* aItem) const noexcept;
    TkrSqlNode* GetItem(int32_t aIndex) const;
    int32_t Count() const noexcept { return static_cast<int32_t>(FList.size()); }
    // Frees every item while OwnsItems, then empties the list.
    void ClearItems() noexcept;
    TkrSqlNode* ListOwner() const noexcept { return FListOwner; }
    bool OwnsItems() const noexcept { return FOwnsItems; }
    void SetOwnsItems(bool aOwns) noexcept { FOwnsItems = aOwns; }
    static bool Identical(const TkrSqlNodeList* aList1, const TkrSqlNodeList* aList2);

    // Copies the items of aSource (any list class) as clones under the list's owner.
    void Assign(const TkrSqlNode& aSource) override;
    // A plain TkrSqlNodeList; list classes override it to create their own class.
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
    bool Equals(const TkrSqlNode& aList) const override;
    // int32 item count, then each item as a node frame.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // The items' texts joined by ", ".
    std::u16string ToString() const override;
    // Traverses the items; the list itself is not reported.
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlNode* FListOwner;
    std::vector<TkrSqlNode*> FList;
    bool FOwnsItems = true;
};

// --- Node arenas ------------------------------------------------------------------------------------

// The memory of the nodes made while one text compiles: taken in runs from a few chunks, instead of one
// heap block per node, and given back at once. Its maker holds it until Release, and every node taken from
// it holds it until the node is deleted, so a node that outlives its text keeps its memory. Nodes are
// taken on the thread of the arena's scope; they may be deleted on any thread, and every destructor runs
// as for a node of the heap.
class TkrSqlNodeArena {
  public:
    // A new arena, held by the caller.
    static TkrSqlNodeArena* Create();
    // The maker's hold ends (after the scopes of the arena): the memory goes with the last node left,
    // at once when there is none.
    void Release() noexcept;
    TkrSqlNodeArena(const TkrSqlNodeArena&) = delete;
    TkrSqlNodeArena& operator=(const TkrSqlNodeArena&) = delete;

    // Called with every arena whose memory goes (for the tests; nullptr: nobody is told).
    static void (*OnDestroyed)(const TkrSqlNodeArena* aArena);

  private:
    friend class TkrSqlNode;
    TkrSqlNodeArena() = default;
    ~TkrSqlNodeArena() = default;
    // Room for a node of aSize bytes (its header included).
    void* Take(std::size_t aSize);
    // A node taken from the arena was deleted.
    void Give() noexcept;
    void Grow(std::size_t aSize);
    void Destroy() noexcept;

    // The holds start at kBias: no count of deleted nodes brings them to 0 before Release takes the bias
    // less the nodes taken away.
    static constexpr int64_t kBias = int64_t{1} << 62;
    std::atomic<int64_t> fHolds{kBias};
    int64_t fTaken = 0;  // nodes taken (only the thread of the scope counts them)
    char* fNext = nullptr;
    char* fEnd = nullptr;
    void* fChunks = nullptr;  // the chunks after the first, linked by their first word
    std::size_t fNextChunkSize = 0;
};

// While it lasts, the nodes this thread makes come from aArena (the arena it replaced is the thread's
// again afterwards).
class TkrSqlNodeArenaScope {
  public:
    explicit TkrSqlNodeArenaScope(TkrSqlNodeArena* aArena) noexcept;
    ~TkrSqlNodeArenaScope();
    TkrSqlNodeArenaScope(const TkrSqlNodeArenaScope&) = delete;
    TkrSqlNodeArenaScope& operator=(const TkrSqlNodeArenaScope&) = delete;

  private:
    TkrSqlNodeArena* fPrevious;
};

// --- Node-class registry ----------------------------------------------------------------------------

namespace detail {
// Enters the node classes of the tree folders, once, before any other registration or lookup.
void EnsureBuiltinSqlNodeClasses();
[[noreturn]] void RaiseClassAlreadyRegistered();
}  // namespace detail

// Enters a node class under its class name; the same class twice raises "Class already registered".
template <class T>
void RegisterSqlNodeClass() {
    static_assert(std::is_base_of_v<TkrSqlNode, T>);
    detail::EnsureBuiltinSqlNodeClasses();
    if (TkrSqlNode::FindRegisteredClass(T::StaticClass().Name()) == &T::StaticClass())
        detail::RaiseClassAlreadyRegistered();
    TkrRegisterableClasses::Register<T>();
}
// nullptr for an empty name; an unknown name raises "Type %s is not registered with the PSM streaming
// system"; else a new node of the class under aOwner.
std::unique_ptr<TkrSqlNode> CreateNodeByClassName(std::u16string_view aClassName, TkrSqlNode* aOwner);
// The registered class of that name (any casing), nullptr when unknown.
const TkrSqlNodeClass* FindSqlNodeClass(std::u16string_view aClassName);

// --- Small helpers ----------------------------------------------------------------------------------

// NULL -> unknown; a value equal to True -> true; anything else -> false.
TkrSqlTriStateBool VariantToTriState(const os::Variant& aValue);
os::Variant TriStateToVariant(TkrSqlTriStateBool aValue);
// Every character other than the blank, ! # $ % & ( ) + - . @ [ ] ^ _ { } ~, an ASCII digit or an ASCII
// letter becomes an underscore.
std::u16string SanitizedColumnName(std::u16string_view aName);
// The SQL type text with a leading blank (" NVARCHAR(40)", " DECIMAL(18, 4)").
std::u16string FieldTypeToSqlText(TkrFieldType aFieldType, int32_t aDecimals, int32_t aSize);
// True for the reserved words of the keyword table (case-insensitive); non-reserved keywords are false.
bool IsReservedWord(std::u16string_view aText);
// True when aClass or one of its ancestors has the class name aName (for node classes of other folders).
bool ClassChainHasName(const os::ClassInfo* aClass, std::u16string_view aName) noexcept;
// A node class of another folder known by its name, as ClassChainHasName asks it, but checked by pointer
// once the class is registered (the registry holds one class of a name).
class TkrSqlClassByName {
  public:
    constexpr explicit TkrSqlClassByName(std::u16string_view aName) noexcept : fName(aName) {}
    // True when aClass is that class or derives from it.
    bool IsAncestorOf(const os::ClassInfo& aClass) const;

  private:
    std::u16string_view fName;
    mutable std::atomic<const os::ClassInfo*> fClass{nullptr};
};
// Compares two names without regard to the letter case of ASCII letters (-1, 0, 1).
int CompareTextAscii(std::u16string_view aA, std::u16string_view aB) noexcept;
inline bool SameTextAscii(std::u16string_view aA, std::u16string_view aB) noexcept {
    return aA.size() == aB.size() && CompareTextAscii(aA, aB) == 0;
}
// aText with its ASCII letters a to z in upper case: names SameTextAscii takes for equal come out equal.
std::u16string UpperAscii(std::u16string_view aText);
// 1-based position of the first aCh in aText, 0 when absent.
int32_t CharPos(char16_t aCh, std::u16string_view aText) noexcept;
// The part before the first aCh (all of aText when absent); aRest receives the part after it.
std::u16string SplitAtChar(char16_t aCh, std::u16string_view aText, std::u16string& aRest);
// The text between a pair of equal quotes (both " or both ') at both ends; else the text unchanged.
inline std::u16string_view RemoveEnclosingQuotes(std::u16string_view aText) noexcept {
    if (aText.size() >= 2 && (aText.front() == u'"' || aText.front() == u'\'') &&
        aText.back() == aText.front())
        return aText.substr(1, aText.size() - 2);
    return aText;
}
// False for an empty text; true when the first character is not @, an ASCII letter or _, or a later one
// is not a digit, @, an ASCII letter or _.
bool HasInvalidIdentChars(std::u16string_view aText) noexcept;

}  // namespace kr
