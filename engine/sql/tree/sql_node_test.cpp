/*
 * Exercises the SQL node tree on small hand-built trees: ownership, binding, logging, error texts,
 * list copying, arena memory, lookup of node classes by name, and the text helpers. Most trees
 * hang from a TkrTestStatement on the stack, which the nodes below it find by climbing their
 * parents. The arena tests share one static hook and one static list through ArenaWatch, so a
 * watch has to exist before the releases it is meant to record. Where a text is expected, the
 * raising call runs inside MessageOf and its message is compared whole.
 */
#include "engine/sql/tree/sql_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/sanitizer_build.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/tree_test_support.h"

namespace kr {
namespace {

using test::TkrTestStatement;
using test::TkrTestVersionNode;

using test::MessageOf;

// The search for an owner starts at the parent, not at the node itself: inner is a statement, yet
// its owner is outer. It stops at the first statement met, so innerColumn gets inner and not
// outer.
TEST(SqlNode, OwnerIsTheNearestStatement) {
    TkrTestStatement outer(nullptr);
    EXPECT_EQ(outer.Owner(), nullptr);
    TkrSqlNodeList list(&outer);
    TkrSqlColumn column(&list);
    TkrTestStatement inner(&list);
    TkrSqlColumn innerColumn(&inner);
    EXPECT_EQ(list.Owner(), &outer);
    EXPECT_EQ(column.Owner(), &outer);  // through a parent that is no statement
    EXPECT_EQ(inner.Owner(), &outer);
    EXPECT_EQ(innerColumn.Owner(), &inner);
    // A parent without a statement owner is an internal fault.
    TkrSqlNodeList orphan(nullptr);
    // A null parent is accepted, as orphan shows; a parent from which no statement can be reached
    // is not. The check runs during construction, so the declaration itself is what throws.
    EXPECT_THROW(TkrSqlColumn bad(&orphan), EAssertionFailed);
}

TEST(SqlNode, AncestryAndIdentity) {
    TkrTestStatement root(nullptr);
    TkrSqlNodeList list(&root);
    TkrSqlColumn a(&list), b(&list);
    a.SetColumnNameStr(u"ID");
    b.SetColumnNameStr(u"id");
    // The relation spans several levels, since root is two above the column, but it is strict: a
    // node is not its own parent, and a child is not a parent of its list.
    EXPECT_TRUE(root.IsParentTo(&a));
    EXPECT_TRUE(list.IsParentTo(&a));
    EXPECT_FALSE(a.IsParentTo(&a));
    EXPECT_FALSE(a.IsParentTo(&list));
    EXPECT_TRUE(TkrSqlNode::NodesIdentical(nullptr, nullptr));
    EXPECT_FALSE(TkrSqlNode::NodesIdentical(nullptr, &a));
    EXPECT_FALSE(TkrSqlNode::NodesIdentical(&a, nullptr));
    // Two distinct objects count as identical by content, and the names ID and id differ only in
    // case.
    EXPECT_TRUE(TkrSqlNode::NodesIdentical(&a, &b));
    EXPECT_EQ(a.OwnerSelect(), nullptr);  // no SELECT above
}

TEST(SqlNode, BindingClimbsToTheBoundary) {
    TkrTestStatement outer(nullptr);
    TkrTestStatement create(&outer);
    TkrSqlColumn column(&create);
    bool outerRef = false;
    // The error shows the location of the reference's token; without one, none.
    const std::u16string text = u"SELECT\n  C";
    TTokenList tokens;
    tokens.AddToken(text.data(), text.data() + 6, 1, 1, 1, 7, 0);
    tokens.AddToken(text.data() + 9, text.data() + 10, 2, 2, 3, 4, 0);
    const TTokenRecord* name = tokens.TokenPtr(1);
    // The last argument decides how a failed search ends: false returns nullptr, true raises. The
    // names in the message come from the strings passed in, the position from the token.
    EXPECT_EQ(column.BindColumn(nullptr, u"", u"T", u"C", name, &column, bsNormal, outerRef, false), nullptr);
    EXPECT_EQ(MessageOf([&] {
                  column.BindColumn(nullptr, u"", u"T", u"C", name, &column, bsNormal, outerRef, true);
              }),
              u"No node could resolve the column T.C  at line 2, pos 3");
    // Without a table qualifier the message takes the shorter "Unknown column" form.
    EXPECT_EQ(MessageOf([&] {
                  column.BindColumn(nullptr, u"", u"", u"C", name, &column, bsNormal, outerRef, true);
              }),
              u"Unknown column C at line 2, pos 3");
    EXPECT_EQ(MessageOf([&] {
                  column.BindColumn(nullptr, u"", u"", u"C", nullptr, &column, bsNormal, outerRef, true);
              }),
              u"Unknown column C");

    // A context boundary ends the climb: its ContextParent is nil, the others' is their parent.
    create.Boundary = true;
    EXPECT_EQ(create.ContextParent(), nullptr);
    EXPECT_EQ(column.ContextParent(), &create);
}

TEST(SqlNode, LogLinesReachTheStatement) {
    TkrTestStatement root(nullptr);
    // The column logs through the list, which is no statement, up to root; root stores the line in
    // Lines only while LogOn is set.
    TkrSqlNodeList list(&root);
    TkrSqlColumn column(&list);
    column.LogNormal(u"off");  // logging off: dropped by the statement
    EXPECT_FALSE(column.Logging());
    root.LogOn = true;
    EXPECT_TRUE(column.Logging());
    EXPECT_FALSE(column.VerboseLogging());
    column.LogNormal(u"first");
    // The indent asked for on the column shows as two leading spaces in the line that root stores,
    // so each Indent needs its Outdent.
    column.Indent();
    column.LogNormal(u"second");
    column.Outdent();
    // Comparing the whole vector also proves that "off" was dropped for good and not held back
    // until logging was switched on.
    EXPECT_EQ(root.Lines, (std::vector<std::u16string>{u"first", u"  second"}));
    TkrSqlColumn alone(nullptr);
    alone.LogNormal(u"nowhere");  // without a parent nothing happens
    EXPECT_FALSE(alone.Logging());
}

TEST(SqlNode, ErrorTexts) {
    TkrTestStatement root(nullptr);
    TkrSqlColumn column(&root);
    column.SetColumnNameStr(u"X");
    TkrSqlNodeList list(&root);
    // The lambdas hold the nodes by reference and run only in the loop below. Parts that arrive
    // quoted, as "T" or 'C', do not get a second pair of quotes. The mismatch text ends in [ X]
    // because a column prints itself with a leading space. The two "not compatible" texts name the
    // argument's class first and carry no statement prefix.
    const struct {
        std::function<void()> Raise;
        std::u16string Text;
    } cases[] = {
        {[&] { column.RaiseStatementError(u"boom"); }, u"Error in statement: boom"},
        {[&] { column.RaiseUnknownColumn(u"C"); }, u"Error in statement: Unknown column: C"},
        {[&] { column.RaiseUnknownQualifiedColumn(u"T", u"C"); }, u"Error in statement: Unknown column: T.C"},
        {[&] { column.RaiseUnresolvedIdentifier(u"\"T\"", u"C", u" at line 1, pos 8"); },
         u"Error in statement: Unable to resolve the identifier \"T\".\"C\" at line 1, pos 8"},
        {[&] { column.RaiseUnresolvedIdentifier(u"", u"'C'", u""); },
         u"Error in statement: Unable to resolve the identifier \"C\""},
        {[&] { column.RaiseUnableToOpenTable(u"T", u"locked"); },
         u"Error in statement: Unable to open table: \"T\" locked"},
        {[&] { column.RaiseUnableToOpenTableAt(u"T", nullptr); },
         u"Error in statement: Unable to open table: \"T\""},
        {[&] { column.RaiseInvalidColumnReference(u""); }, u"Error in statement: Invalid column reference"},
        {[&] { column.RaiseInvalidColumnReference(u"x"); },
         u"Error in statement: Invalid column reference:x"},
        {[&] { column.RaiseTypeMismatch(u" (a)"); }, u"Error in statement: Type mismatch (a) [ X]"},
        {[&] { column.RaiseNotImplemented(u"Foo"); }, u"Error in statement: Method not implemented:Foo"},
        {[&] { column.RaiseNotCompatible(list); }, u"TkrSqlNodeList not compatible with TkrSqlColumn"},
        {[&] { column.Assign(list); }, u"TkrSqlNodeList not compatible with TkrSqlColumn"},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageOf(c.Raise), c.Text);
    EXPECT_THROW(column.GetType(nullptr), EAssertionFailed);
}

TEST(SqlNodeList, OwnsClonesAndCompares) {
    TkrTestStatement root(nullptr);
    TkrSqlNodeList outer(&root);
    // The list takes over the unique_ptr and hands back a plain pointer of the base class, hence
    // the cast. The pointer is good only while the list keeps the item.
    auto* inner = static_cast<TkrSqlNodeList*>(outer.Add(std::make_unique<TkrSqlNodeList>(&outer)));
    static_cast<TkrSqlColumn*>(inner->Add(std::make_unique<TkrSqlColumn>(inner)))->SetColumnNameStr(u"A");
    auto* insert = static_cast<TkrSqlInsertItem*>(outer.Add(std::make_unique<TkrSqlInsertItem>(&outer)));
    insert->SetColumnNameStr(u"B");
    // Inserting at 0 moves the others up: inner goes from index 0 to 1 and insert from 1 to 2,
    // which the index checks below rely on.
    static_cast<TkrSqlColumn*>(outer.Insert(0, std::make_unique<TkrSqlColumn>(&outer)))
        ->SetColumnNameStr(u"C");
    EXPECT_EQ(outer.Count(), 3);
    EXPECT_EQ(outer.IndexOf(insert), 2);
    EXPECT_EQ(outer.IndexOf(&root), -1);
    // Items are joined with a comma and a space. The two spaces before A are that separator plus
    // the column's own leading space; an insert item prints without one.
    EXPECT_EQ(outer.ToString(), u" C,  A, B");
    // With three items the valid indexes are 0 to 2.
    EXPECT_THROW(outer.GetItem(3), os::EListError);

    TkrTestStatement other(nullptr);
    std::unique_ptr<TkrSqlNode> copy = outer.Clone(&other);
    EXPECT_EQ(copy->ClassName(), u"TkrSqlNodeList");
    auto& copied = static_cast<TkrSqlNodeList&>(*copy);
    EXPECT_EQ(copied.GetItem(1)->ClassName(), u"TkrSqlNodeList");
    EXPECT_EQ(copied.GetItem(2)->ClassName(), u"TkrSqlInsertItem");
    EXPECT_EQ(copied.GetItem(1)->Parent(), &other);  // cloned items are created under the list's owner
    EXPECT_NE(copied.GetItem(2), insert);
    EXPECT_TRUE(outer.Equals(copied));
    EXPECT_TRUE(TkrSqlNodeList::Identical(&outer, &copied));
    // insert still belongs to outer, so renaming it changes only one side of the comparison; the
    // copy keeps B.
    insert->SetColumnNameStr(u"b");  // ASCII case does not matter for an insert item
    EXPECT_TRUE(outer.Equals(copied));
    insert->SetColumnNameStr(u"Z");
    EXPECT_FALSE(outer.Equals(copied));

    int visited = 0;
    // The three calls are for C, for A inside the nested list, and for the insert item; the nested
    // list is entered without being counted.
    outer.Traverse([&](TkrSqlNode&, void*) { ++visited; }, nullptr, true);
    EXPECT_EQ(visited, 3);  // the leaves; lists are not reported

    copied.ClearItems();
    EXPECT_EQ(copied.Count(), 0);
}

// The arenas whose memory went, in order, while a test watches.
class ArenaWatch {
  public:
    // The list of destroyed arenas is static and outlives each watch, so entries of an earlier
    // test have to be cleared before the hook is set.
    ArenaWatch() {
        Destroyed().clear();
        TkrSqlNodeArena::OnDestroyed = [](const TkrSqlNodeArena* aArena) { Destroyed().push_back(aArena); };
    }
    // Unhooking leaves no watch at all, so two watches must not overlap: the end of one would
    // silence the other.
    ~ArenaWatch() { TkrSqlNodeArena::OnDestroyed = nullptr; }
    // Static, because the hook captures nothing and has no instance to write to. The stored
    // pointers serve for comparison only, as their memory is already given up.
    static std::vector<const TkrSqlNodeArena*>& Destroyed() {
        static std::vector<const TkrSqlNodeArena*> destroyed;
        return destroyed;
    }
};

// An arena is held by its maker, until Release, and by each live node made in it. Its memory goes
// when the last of these holds ends, whichever kind that is.
TEST(SqlNodeArena, ItsMemoryGoesWithTheLastOfItsNodesAndNotBefore) {
    ArenaWatch watch;
    TkrSqlNodeArena* outer = TkrSqlNodeArena::Create();
    TkrSqlNodeArena* inner = TkrSqlNodeArena::Create();
    std::unique_ptr<TkrTestStatement> root;
    std::unique_ptr<TkrSqlNodeList> list;
    std::unique_ptr<TkrTestVersionNode> fromInner;
    {
        const TkrSqlNodeArenaScope scope(outer);
        root = std::make_unique<TkrTestStatement>(nullptr);
        list = std::make_unique<TkrSqlNodeList>(root.get());
        // Enough nodes for the arena to take further chunks.
        for (int i = 0; i < 3000; ++i) list->Add(std::make_unique<TkrTestVersionNode>(root.get()));
        {
            // The nested scope takes over new nodes only until its closing brace; after it,
            // allocation returns to the outer arena.
            const TkrSqlNodeArenaScope nested(inner);
            fromInner = std::make_unique<TkrTestVersionNode>(root.get());
        }
        list->Add(std::make_unique<TkrTestVersionNode>(root.get()));  // the outer arena's again
    }
    const auto heapNode = std::make_unique<TkrTestVersionNode>(root.get());  // no arena's
    // Both makers let go while nodes are alive, so nothing may be destroyed yet.
    outer->Release();
    inner->Release();
    EXPECT_TRUE(ArenaWatch::Destroyed().empty());
    // The nodes outlive their maker's hold: every one still reads what was written into it.
    for (int32_t i = 0; i < list->Count(); ++i) list->GetItem(i)->SetSourceLine(i + 1);
    // Reading starts only after all 3001 lines are written, so two nodes sharing memory would show
    // up as an overwritten value.
    for (int32_t i = 0; i < list->Count(); ++i) ASSERT_EQ(list->GetItem(i)->SourceLine(), i + 1);
    list.reset();
    EXPECT_TRUE(ArenaWatch::Destroyed().empty());  // the root is left
    root.reset();
    EXPECT_EQ(ArenaWatch::Destroyed(), std::vector<const TkrSqlNodeArena*>{outer});
    // This node lives in the inner arena, so it stays usable after the outer one went with its
    // parent. Only its own field is touched here.
    fromInner->SetSourceLine(5);
    EXPECT_EQ(fromInner->SourceLine(), 5);
    fromInner.reset();
    EXPECT_EQ(ArenaWatch::Destroyed(), (std::vector<const TkrSqlNodeArena*>{outer, inner}));
}

// Whether a freed heap block may still be read: sanitizer builds give freed blocks to the system
// allocator.
constexpr bool kFreedMemoryReadable = !krUnderSanitizer;

// The thread keeps the first chunk of an arena whose memory went for its next arena, which starts on it
// as a new one; while the heap fills freed memory with zeros, the chunk goes back to the heap (and is
// zeroed) like any freed block.
TEST(SqlNodeArena, ThreadKeepsAFirstChunkOnlyWhileFreedMemoryIsNotZeroed) {
    // Both nodes die at the closing brace, while the arena lives on through its maker's hold. The
    // value has no zero byte, so leftovers of it would be visible in the zeroing check.
    const auto fill = [](TkrSqlNodeArena* aArena) {
        const TkrSqlNodeArenaScope scope(aArena);
        auto root = std::make_unique<TkrTestStatement>(nullptr);
        auto node = std::make_unique<TkrTestVersionNode>(root.get());
        node->SetSourceLine(0x5A5A5A5A);
        EXPECT_EQ(node->SourceLine(), 0x5A5A5A5A);
    };
    TkrSqlNodeArena* first = TkrSqlNodeArena::Create();
    fill(first);
    first->Release();
    TkrSqlNodeArena* second = TkrSqlNodeArena::Create();
    // Only addresses are compared; first is not used as an arena after its release.
    EXPECT_EQ(second, first);  // the kept chunk
    // The watch starts after first was released, so the single entry expected below belongs to
    // second.
    ArenaWatch watch;
    fill(second);
    EXPECT_TRUE(ArenaWatch::Destroyed().empty());  // a fresh arena: its maker still holds it
    second->Release();
    EXPECT_EQ(ArenaWatch::Destroyed().size(), 1u);

    int32_t* secureFree = krHeapTable().SecureFree;
    ASSERT_NE(secureFree, nullptr);
    TkrSqlNodeArena* zeroed = TkrSqlNodeArena::Create();
    fill(zeroed);
    *secureFree = 1;
    // The heap setting matters at the moment of freeing, so it is on just for this call and off
    // again before other tests run.
    zeroed->Release();
    *secureFree = 0;
    // Past the words the heap keeps in a free block, nothing of the nodes is left.
    if (!kFreedMemoryReadable) return;
    // The scan covers bytes 64 to 2047 of the freed chunk. Counting instead of checking each byte
    // yields one failure that tells how much was left.
    const auto* bytes = reinterpret_cast<const unsigned char*>(zeroed);
    int nonZero = 0;
    for (std::size_t i = 64; i < 2048; ++i) nonZero += bytes[i] != 0 ? 1 : 0;
    EXPECT_EQ(nonZero, 0);
}

TEST(SqlNodeArena, ACompiledTextGivesItsNodesBackAtOnce) {
    ArenaWatch watch;
    std::unique_ptr<TkrSqlCompiledText> compiled = krCompileSql(u"START TRANSACTION; ROLLBACK");
    EXPECT_EQ(compiled->Block().StatementCount(), 2);
    EXPECT_TRUE(ArenaWatch::Destroyed().empty());
    compiled.reset();
    // One entry for two statements shows that they shared an arena, owned by the compiled text.
    EXPECT_EQ(ArenaWatch::Destroyed().size(), 1u);
    // A text that fails to compile gives its arena back as well.
    EXPECT_THROW(krCompileSql(u"START TRANSACTION; ROLLBACK; SELECT FROM"), EkrInternalSQLException);
    // The list is not cleared in between, so the failed compile adds a second entry. Counts are
    // compared and not pointers, since a new arena may start on the chunk kept from the last one.
    EXPECT_EQ(ArenaWatch::Destroyed().size(), 2u);
    // Without an arena the nodes are the heap's: none is told of.
    { const auto node = std::make_unique<TkrTestStatement>(nullptr); }
    EXPECT_EQ(ArenaWatch::Destroyed().size(), 2u);
}

TEST(SqlNodeRegistry, NamesKeepTheirCasingAndAreFoundInAnyCase) {
    // Needed before the duplicate check on TkrTestVersionNode below, which expects that class to
    // be entered already.
    test::RegisterTestNodeClasses();
    TkrTestStatement root(nullptr);
    std::unique_ptr<TkrSqlNode> node = CreateNodeByClassName(u"tkrsqlcolumn", &root);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->ClassName(), u"TkrSqlColumn");
    EXPECT_EQ(node->Parent(), &root);
    // An empty name means no node and is no error, while an unknown name raises and is quoted as
    // the caller wrote it.
    EXPECT_EQ(CreateNodeByClassName(u"", &root), nullptr);
    EXPECT_EQ(MessageOf([&] { CreateNodeByClassName(u"TkrSqlNoSuchNode", &root); }),
              u"Type TkrSqlNoSuchNode is not registered with the PSM streaming system");
    EXPECT_EQ(MessageOf([] { RegisterSqlNodeClass<TkrSqlColumn>(); }), u"Class already registered");
    EXPECT_EQ(MessageOf([] { RegisterSqlNodeClass<TkrTestVersionNode>(); }), u"Class already registered");
    EXPECT_NE(FindSqlNodeClass(u"TKRSQLINSERTITEM"), nullptr);
    EXPECT_NE(FindSqlNodeClass(u"TkrSqlNodeList"), nullptr);
}

TEST(SqlNodeHelpers, TextsAndTypes) {
    // The third argument is the length or precision and is printed first: 4, 18 becomes
    // DECIMAL(18, 4). A zero second argument is left out for FLOAT but printed for FMTBCD, and INT
    // ignores both numbers.
    EXPECT_EQ(FieldTypeToSqlText(krtSingle, 0, 4), u" FLOAT");
    EXPECT_EQ(FieldTypeToSqlText(krtDouble, 2, 8), u" REAL(2)");
    EXPECT_EQ(FieldTypeToSqlText(krtWideString, 0, 40), u" NVARCHAR(40)");
    EXPECT_EQ(FieldTypeToSqlText(krtBCD, 4, 18), u" DECIMAL(18, 4)");
    EXPECT_EQ(FieldTypeToSqlText(krtFmtBCD, 0, 10), u" FMTBCD(10, 0)");
    EXPECT_EQ(FieldTypeToSqlText(krtInt32, 3, 4), u" INT");
    EXPECT_EQ(FieldTypeToSqlText(krtBlobWideMemo, 0, 0), u" NTEXT");

    EXPECT_EQ(SanitizedColumnName(u"a*b"), u"a_b");
    // Only the accented letter is replaced; space, #, parentheses and ~ stay.
    EXPECT_EQ(SanitizedColumnName(u"Caf\u00e9 #1 (x)~"), u"Caf_ #1 (x)~");
    EXPECT_EQ(RemoveEnclosingQuotes(u"\"a b\""), u"a b");
    EXPECT_EQ(RemoveEnclosingQuotes(u"'x'"), u"x");
    // Quotes are removed only as a matching pair, so mixed quotes and a single lone quote come
    // back unchanged.
    EXPECT_EQ(RemoveEnclosingQuotes(u"\"x'"), u"\"x'");
    EXPECT_EQ(RemoveEnclosingQuotes(u"\""), u"\"");
    EXPECT_FALSE(HasInvalidIdentChars(u""));
    EXPECT_FALSE(HasInvalidIdentChars(u"@a_1"));
    EXPECT_TRUE(HasInvalidIdentChars(u"1a"));
    EXPECT_TRUE(HasInvalidIdentChars(u"a b"));
    // Positions count from 1, which leaves 0 free to mean that the character is absent.
    EXPECT_EQ(CharPos(u'.', u"a.b"), 2);
    EXPECT_EQ(CharPos(u'.', u"ab"), 0);
    std::u16string rest;
    // The split is at the first separator, so later dots stay in rest. Without a separator the
    // whole text is returned and rest is emptied, replacing the "tab.col" of the call before.
    EXPECT_EQ(SplitAtChar(u'.', u"db.tab.col", rest), u"db");
    EXPECT_EQ(rest, u"tab.col");
    EXPECT_EQ(SplitAtChar(u'.', u"col", rest), u"col");
    EXPECT_EQ(rest, u"");
    EXPECT_TRUE(IsReservedWord(u"select"));
    EXPECT_FALSE(IsReservedWord(u"ABSOLUTE"));  // a non-reserved keyword
    EXPECT_FALSE(IsReservedWord(u"ID"));

    // Null stands for unknown in both directions, so the three states survive a round trip through
    // a variant.
    EXPECT_EQ(VariantToTriState(os::Variant::Null()), tsbUnknown);
    EXPECT_EQ(VariantToTriState(os::Variant(true)), tsbTrue);
    EXPECT_EQ(VariantToTriState(os::Variant(false)), tsbFalse);
    EXPECT_TRUE(TriStateToVariant(tsbUnknown).IsNull());
    EXPECT_EQ(VariantToTriState(TriStateToVariant(tsbTrue)), tsbTrue);
    EXPECT_EQ(VariantToTriState(TriStateToVariant(tsbFalse)), tsbFalse);
}

}  // namespace
}  // namespace kr
