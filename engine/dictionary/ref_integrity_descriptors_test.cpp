/*
 * Exercises the referential integrity descriptors on small dictionaries built in memory, without
 * opening a cursor. The helpers build a dictionary, nested tables with an index ByK, and complete
 * references; a test then changes one thing and looks at the error code, the message, the resolved
 * table or the saved bytes. Two strengths of check run through the tests: CheckValid(false)
 * accepts a reference that is still being put together, CheckValid(true) wants one that a table
 * can be built from. Base name T, the field order and the index name are shared by helpers and
 * expected texts, so they have to change together.
 */
#include "engine/dictionary/ref_integrity_descriptors.h"

#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_stream_test_support.h"

namespace kr {
namespace {

using testing::Bytes;
using testing::ErrorCodeOf;
using testing::MessageOf;

// Builds a dictionary named T with Int32 fields numbered from 0 in list order. The name turns up
// in expected texts such as "T:Child" and in the cycle message.
std::unique_ptr<TkrDataDictionary> Dictionary(std::initializer_list<const char16_t*> aFields) {
    auto d = std::make_unique<TkrDataDictionary>();
    d->SetBaseName(u"T");
    for (const char16_t* name : aFields) d->FieldsDescriptor().AddField(name, u"", krtInt32, 0, 0, false);
    return d;
}

// Adds a nested table that can serve as the target of a reference: one field K, a record
// descriptor and the index ByK on field 0. AddReference names ByK as the target index, so a table
// made here fits it without further work. The cast relies on AddIndex giving a new index a
// composite key.
TkrNestedTableDescriptor& AddNested(TkrBaseTableDescriptor& aTable, std::u16string_view aName) {
    TkrNestedTableDescriptor& table = aTable.TablesDescriptor().AddTable(aName);
    table.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    table.AddRecordDescriptor();
    static_cast<TkrCompKeyDescriptor&>(
        table.EnsureIndicesDescriptor().AddIndex(u"ByK", 0, idAll, u"").KeyDescriptor())
        .Add(0);
    return table;
}

// A complete reference from field aField of aTable: target of aTargetClass named aTarget, index "ByK".
TkrReferenceDescriptor& AddReference(TkrBaseTableDescriptor& aTable,
                                     const TkrBaseTargetCursorDescriptor::Class& aTargetClass,
                                     std::u16string_view aTarget,
                                     const TkrBaseActionDescriptor::Class& aAction, int32_t aField = 0) {
    TkrReferenceDescriptor& reference =
        EnsureRefIntegrityDescriptor(aTable).AddReference(nullptr, &aTargetClass);
    // Classes are told apart by the address of their ClassInfo. A clone target takes no table
    // name, so aTarget is ignored for it and callers pass an empty text.
    if (&aTargetClass == &TkrTableTargetCursorDescriptor::ClassInfo)
        static_cast<TkrTableTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName(aTarget);
    if (&aTargetClass == &TkrRelativeTargetCursorDescriptor::ClassInfo)
        static_cast<TkrRelativeTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName(aTarget);
    reference.SetTargetIndex(u"ByK");
    // The cast relies on AddSource without a class giving a field source. The default aField of 0
    // is the first field of the dictionary or nested table.
    static_cast<TkrFieldSourceDescriptor&>(reference.AddSource()).SetFieldNumber(aField);
    reference.AddAction(&aAction);
    return reference;
}

// Takes one reference from empty to complete. A check stops at the first part that is lacking, so
// the steps follow the order of the checks: table name, sources, field number, target index,
// actions. Supplying the parts in another order would change which message appears.
TEST(RefIntegrityDescriptors, DefaultsAndTheChecksForABuild) {
    auto d = Dictionary({u"A", u"B"});
    TkrRefIntegrityDescriptor& ri = EnsureRefIntegrityDescriptor(*d);
    // The second call has to find the descriptor made by the first; a new one for each call would
    // lose the references already added.
    EXPECT_EQ(&EnsureRefIntegrityDescriptor(*d), &ri);
    EXPECT_EQ(LookupRefIntegrityDescriptor(*d), &ri);
    EXPECT_EQ(ri.Name(), u"RefIntegrity");
    TkrReferenceDescriptor& reference = ri.AddReference();
    EXPECT_TRUE(reference.TargetCursor().IsOfClass(TkrTableTargetCursorDescriptor::ClassInfo));
    EXPECT_EQ(ErrorCodeOf([&] { ri.CheckValid(false); }), DBIERR_NOSUCHTABLE);
    // The brackets hold the same code in hexadecimal and decimal: $2728 is 10024.
    EXPECT_EQ(MessageOf([&] { ri.CheckValid(false); }),
              u"KorvidDB: Referential Integrity Target Table Name must be set [$2728/10024]");
    static_cast<TkrTableTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName(u"Customers");

    // Without sources, a target index or actions the reference passes a plain check, not one for a build.
    ri.CheckValid(false);
    // This error is raised without a code, so the message is what can be compared.
    EXPECT_EQ(
        MessageOf([&] { ri.CheckValid(true); }),
        u"KorvidDB: TableName: T - Referential Integrity Descriptor - No Referencing Fields [no error code]");
    // A new source has field number -1. While a reference without sources passes the plain check,
    // a source that names no field fails it.
    TkrBaseSourceDescriptor& source = reference.AddSource();
    EXPECT_EQ(static_cast<TkrFieldSourceDescriptor&>(source).FieldNumber(), -1);
    EXPECT_EQ(MessageOf([&] { ri.CheckValid(false); }), u"KorvidDB: Invalid field number: -1 [$2714/10004]");
    static_cast<TkrFieldSourceDescriptor&>(source).SetFieldNumber(1);
    // Comparing addresses shows that the source leads to the dictionary's own field descriptor and
    // not to a copy.
    EXPECT_EQ(static_cast<TkrFieldSourceDescriptor&>(source).Field(),
              &d->FieldsDescriptor().FieldDescriptor(1));
    EXPECT_TRUE(testing::Contains(MessageOf([&] { ri.CheckValid(true); }), u"Target Index Missing"));
    reference.SetTargetIndex(u"ByID");
    EXPECT_TRUE(testing::Contains(MessageOf([&] { ri.CheckValid(true); }), u"No Actions Selected"));
    EXPECT_TRUE(reference.AddAction().IsOfClass(TkrBlockDeleteActionDescriptor::ClassInfo));
    ri.CheckValid(true);

    reference.RemoveAction(5);  // out of range: nothing
    // Actions can be removed by position or by address; a position outside the list leaves the
    // list alone.
    reference.RemoveAction(&reference.Actions(0));
    EXPECT_EQ(reference.ActionCount(), 0);
    ri.RemoveReference(&reference);
    EXPECT_EQ(ri.ReferenceCount(), 0);

    // A custom descriptor of that name and another class is not referential integrity.
    auto other = Dictionary({u"A"});
    // Lookup throws for a descriptor of the wrong class instead of returning null, so a name clash
    // does not pass for a table without referential integrity.
    other->CustomDescsDescriptor().AddCustom(u"RefIntegrity");
    EXPECT_THROW(LookupRefIntegrityDescriptor(*other), os::EConvertError);
}

// Puts the same names to both kinds of target, which do not agree on all of them: "<Temp>" is
// accepted for a table target and refused for a relative one, and an empty name is refused by both
// with different codes. A code of 0 stands for a name that was accepted.
TEST(RefIntegrityDescriptors, TargetTableNames) {
    struct Case {
        const char16_t* Name;
        uint32_t TableCode;     // of a table target
        uint32_t RelativeCode;  // of a relative target
    };
    // The character * is refused both in a plain name and in the nested part after the colon,
    // while ".." is accepted as a step of a path.
    const Case cases[] = {{u"Customers", 0, 0},
                          {u"Cust:Child", 0, 0},
                          {u"<Temp>", 0, DBIERR_INVALIDTABLENAME},
                          {u"a*b", DBIERR_INVALIDTABLENAME, DBIERR_INVALIDTABLENAME},
                          {u"Cust:a*b", DBIERR_INVALIDTABLENAME, DBIERR_INVALIDTABLENAME},
                          {u"Cust:..:Other", 0, 0},
                          {u"", DBIERR_NOSUCHTABLE, DBIERR_INVALIDTABLENAME}};
    for (const Case& c : cases) {
        // The length stands in for the name in a failure message. It is enough to find the case
        // because the lengths all differ, for example 3 for "a*b" and 8 for "Cust:a*b".
        SCOPED_TRACE(std::u16string(c.Name).size());
        // Both targets are made without a parent, so the names are judged by their text and not by
        // what a dictionary holds.
        TkrTableTargetCursorDescriptor table(nullptr);
        TkrRelativeTargetCursorDescriptor relative(nullptr);
        EXPECT_EQ(ErrorCodeOf([&] { table.SetTableName(c.Name); }), c.TableCode);
        EXPECT_EQ(ErrorCodeOf([&] { relative.SetTableName(c.Name); }), c.RelativeCode);
    }
}

// Two tables are called Child, one under the root (T:Child) and one under A (T:A:Child). Both
// references start from A, so the leading dot alone decides which Child is meant: "Child" is
// looked up from the root, ".Child" from the table that holds the reference.
TEST(RefIntegrityDescriptors, RelativeTargetsResolveInTheDictionary) {
    auto d = Dictionary({u"A"});
    TkrNestedTableDescriptor& a = AddNested(*d, u"A");
    TkrNestedTableDescriptor& innerChild = AddNested(a, u"Child");
    TkrNestedTableDescriptor& rootChild = AddNested(*d, u"Child");
    auto& fromRoot = static_cast<TkrRelativeTargetCursorDescriptor&>(
        AddReference(a, TkrRelativeTargetCursorDescriptor::ClassInfo, u"Child",
                     TkrBlockDeleteActionDescriptor::ClassInfo)
            .TargetCursor());
    auto& fromHere = static_cast<TkrRelativeTargetCursorDescriptor&>(
        AddReference(a, TkrRelativeTargetCursorDescriptor::ClassInfo, u".Child",
                     TkrBlockDeleteActionDescriptor::ClassInfo)
            .TargetCursor());
    EXPECT_EQ(fromRoot.ReferencedTableName(), u"T:Child");
    EXPECT_EQ(fromRoot.ResolveInDictionary(), &rootChild);
    EXPECT_EQ(fromHere.ReferencedTableName(), u"T:A:Child");
    // The path is kept with a separator after the dot, so ".Child" comes back as ".:Child". The
    // relative target cursor engine looks at that first dot to choose its starting table.
    EXPECT_EQ(fromHere.RelativePath(), u".:Child");
    EXPECT_EQ(fromHere.ResolveInDictionary(), &innerChild);
    // Dependencies: the target table and its target index.
    EXPECT_TRUE(fromHere.References(innerChild));
    EXPECT_FALSE(fromHere.References(rootChild));
    // Reference 1 is the second one added to A, the one with the target ".Child".
    const TkrReferenceDescriptor& reference = LookupRefIntegrityDescriptor(a)->Reference(1);
    EXPECT_TRUE(reference.References(innerChild.IndicesDescriptor()->IndexDescriptor(0)));
    EXPECT_FALSE(reference.References(rootChild.IndicesDescriptor()->IndexDescriptor(0)));
    d->CheckValid(true);

    // The target is resolved again after a change of name. A relative target that leads nowhere
    // fails even the plain check, because the dictionary itself can tell; a table target such as
    // "Customers" passes that check without being looked up.
    fromHere.SetTableName(u".Nope");
    EXPECT_EQ(fromHere.ResolveInDictionary(), nullptr);
    EXPECT_FALSE(fromHere.References(innerChild));
    EXPECT_EQ(ErrorCodeOf([&] { d->CheckValid(false); }), DBIERR_NOSUCHTABLE);
}

// Follows a source on field C, number 2 at first, through changes of the field list. The number
// has to move with the field, or the reference would silently use another column.
TEST(RefIntegrityDescriptors, FieldSourcesFollowTheFieldList) {
    auto d = Dictionary({u"A", u"B", u"C"});
    TkrReferenceDescriptor& reference = AddReference(*d, TkrTableTargetCursorDescriptor::ClassInfo, u"X",
                                                     TkrBlockDeleteActionDescriptor::ClassInfo, 2);
    auto& source = static_cast<TkrFieldSourceDescriptor&>(reference.Sources(0));
    TkrFieldsDescriptor& fields = d->FieldsDescriptor();
    // Without A the list is B, C, so the source moves from 2 to 1.
    fields.RemoveField(0);
    EXPECT_EQ(source.FieldNumber(), 1);
    EXPECT_EQ(ErrorCodeOf([&] { fields.RemoveField(1); }), DBIERR_KR_DICT_OBJINUSE);
    // The second attempt fails in the same way, and the count below is still 2: a refused removal
    // leaves the list as it was.
    EXPECT_EQ(MessageOf([&] { fields.RemoveField(1); }),
              u"KorvidDB: Cannot remove field C because it is still referenced by an index [$3C8E/15502]");
    EXPECT_EQ(fields.FieldCount(), 2);
    // The list becomes Z, B, C and the source goes back to 2; the move that follows makes it C, Z,
    // B and the source 0.
    fields.InsertFieldAt(0, u"Z", u"", krtInt32, 0, 0, false);
    EXPECT_EQ(source.FieldNumber(), 2);
    fields.MoveField(2, 0);
    EXPECT_EQ(source.FieldNumber(), 0);
    EXPECT_EQ(source.Field()->Name(), u"C");
    reference.RemoveSource(0);
    fields.RemoveField(0);  // no longer referenced
}

// Writes three references, one for each kind of target, and reads them into an empty dictionary.
// The relative one needs the nested table Child, or the check for a build would fail before
// anything is written.
TEST(RefIntegrityDescriptors, StreamRoundTripAndEquality) {
    auto d = Dictionary({u"A", u"B"});
    AddNested(*d, u"Child");
    TkrReferenceDescriptor& table = AddReference(*d, TkrTableTargetCursorDescriptor::ClassInfo, u"Customers",
                                                 TkrTargetRequiredActionDescriptor::ClassInfo, 1);
    // SkipOnNull is set on the source and on the second action but not on the first, so a flag
    // read into the wrong object shows up below.
    table.Sources(0).SetSkipOnNull(true);
    table.AddAction(&TkrBlockModifyActionDescriptor::ClassInfo).SetSkipOnNull(true);
    AddReference(*d, TkrCloneTargetCursorDescriptor::ClassInfo, u"",
                 TkrCascadeDeleteActionDescriptor::ClassInfo);
    AddReference(*d, TkrRelativeTargetCursorDescriptor::ClassInfo, u"Child",
                 TkrClearModifyActionDescriptor::ClassInfo);
    d->CheckValid(true);
    const Bytes bytes = testing::DictionaryBytes(*d, krEngineVersion);

    TkrDataDictionary copy;
    testing::ReadDictionary(copy, bytes);
    EXPECT_TRUE(copy.IsEqual(*d));
    // IsEqual takes no notice of SkipOnNull or of letter case in names; the comparison of bytes
    // catches a loss there.
    EXPECT_EQ(testing::DictionaryBytes(copy, krEngineVersion), bytes);
    const TkrRefIntegrityDescriptor* ri = LookupRefIntegrityDescriptor(copy);
    ASSERT_NE(ri, nullptr);
    ASSERT_EQ(ri->ReferenceCount(), 3);
    EXPECT_EQ(static_cast<const TkrTableTargetCursorDescriptor&>(ri->Reference(0).TargetCursor()).TableName(),
              u"Customers");
    EXPECT_TRUE(ri->Reference(0).Sources(0).SkipOnNull());
    EXPECT_FALSE(ri->Reference(0).Actions(0).SkipOnNull());
    EXPECT_TRUE(ri->Reference(0).Actions(1).IsOfClass(TkrBlockModifyActionDescriptor::ClassInfo));
    EXPECT_TRUE(ri->Reference(0).Actions(1).SkipOnNull());
    EXPECT_TRUE(ri->Reference(1).TargetCursor().IsOfClass(TkrCloneTargetCursorDescriptor::ClassInfo));
    EXPECT_EQ(ri->Reference(2).TargetCursor().ReferencedTableName(), u"T:Child");
}

// Adjusts one of two dictionaries that start alike and compares them. Letter case in table and
// index names and the SkipOnNull flags do not count as differences; the source field, the actions,
// the target table and the index do. The case "nothing" shows that the starting point is equal,
// without which the unequal cases would prove nothing.
TEST(RefIntegrityDescriptors, Equality) {
    struct Case {
        const char* What;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*Adjust)(TkrReferenceDescriptor&);
        bool Equal;
    };
    const Case cases[] = {
        {"nothing", [](TkrReferenceDescriptor&) {}, true},
        {"index case", [](TkrReferenceDescriptor& r) { r.SetTargetIndex(u"BYK"); }, true},
        {"table name case",
         [](TkrReferenceDescriptor& r) {
             static_cast<TkrTableTargetCursorDescriptor&>(r.TargetCursor()).SetTableName(u"CUSTOMERS");
         },
         true},
        {"skip on null",
         [](TkrReferenceDescriptor& r) {
             // Code that relies on IsEqual to notice changes will not see a change of these flags
             // alone.
             r.Sources(0).SetSkipOnNull(true);
             r.Actions(0).SetSkipOnNull(true);
         },
         true},
        {"source field",
         [](TkrReferenceDescriptor& r) {
             static_cast<TkrFieldSourceDescriptor&>(r.Sources(0)).SetFieldNumber(0);
         },
         false},
        {"another action", [](TkrReferenceDescriptor& r) { r.AddAction(); }, false},
        {"other action", [](TkrReferenceDescriptor& r) { r.RemoveAction(0), r.AddAction(); }, false},
        {"other table",
         [](TkrReferenceDescriptor& r) {
             static_cast<TkrTableTargetCursorDescriptor&>(r.TargetCursor()).SetTableName(u"Suppliers");
         },
         false},
        {"other index", [](TkrReferenceDescriptor& r) { r.SetTargetIndex(u"ByX"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        auto a = Dictionary({u"A", u"B"});
        auto b = Dictionary({u"A", u"B"});
        AddReference(*a, TkrTableTargetCursorDescriptor::ClassInfo, u"Customers",
                     TkrTargetRequiredActionDescriptor::ClassInfo, 1);
        c.Adjust(AddReference(*b, TkrTableTargetCursorDescriptor::ClassInfo, u"Customers",
                              TkrTargetRequiredActionDescriptor::ClassInfo, 1));
        EXPECT_EQ(a->IsEqual(*b), c.Equal);
    }
}

TEST(RefIntegrityDescriptors, StreamVersionsAndOlderPeers) {
    TkrFieldSourceDescriptor source(nullptr);
    source.SetFieldNumber(5);
    const Bytes bytes = testing::SaveItem(source);
    TkrFieldSourceDescriptor loaded(nullptr);
    // Raises the stored version from 2 to 3. The reader must refuse a version above the one it
    // knows, as it cannot tell what follows.
    const Bytes version3 = testing::ReplaceBytes(bytes, {vaInt8, 2, vaFalse}, {vaInt8, 3, vaFalse});
    EXPECT_EQ(ErrorCodeOf([&] { testing::LoadItem(loaded, version3); }), DBIERR_KR_INCOMPATSTREAM);

    // An older peer gets version 1 values without SkipOnNull, and cannot be given one that is set.
    const Bytes old = testing::SaveItem(source, krClientVersion20000 - 1);
    // The item ends with the field number 5, and no flag stands between it and the version values.
    EXPECT_EQ(Bytes(old.end() - 6, old.end()), (Bytes{vaInt8, 1, vaInt8, 1, vaInt8, 5}));
    TkrFieldSourceDescriptor fromOld(nullptr);
    // The flag is set before loading, so the test fails if reading an old item merely leaves
    // SkipOnNull as it was.
    fromOld.SetSkipOnNull(true);
    testing::LoadItem(fromOld, old);
    EXPECT_EQ(fromOld.FieldNumber(), 5);
    EXPECT_FALSE(fromOld.SkipOnNull());
    // Saving fails instead of dropping the flag, because the older peer would then apply the
    // reference to records with null fields.
    source.SetSkipOnNull(true);
    EXPECT_EQ(ErrorCodeOf([&] { testing::SaveItem(source, krClientVersion20000 - 1); }),
              DBIERR_SERVERVERSION);
    TkrCascadeDeleteActionDescriptor action(nullptr);
    action.SetSkipOnNull(true);
    EXPECT_EQ(ErrorCodeOf([&] { testing::SaveItem(action, krClientVersion20000 - 1); }),
              DBIERR_SERVERVERSION);

    // A class name no registry knows.
    TkrReferenceDescriptor reference(nullptr, nullptr);
    reference.AddAction();
    // Both names go through ShortString, so the stored length fits the longer name and the reader
    // gets as far as looking up the class.
    const Bytes unknown = testing::ReplaceBytes(testing::SaveItem(reference),
                                                testing::ShortString("TkrBlockDeleteActionDescriptor"),
                                                testing::ShortString("TkrBlockDeleteActionDescriptorX"));
    TkrReferenceDescriptor fromUnknown(nullptr, nullptr);
    EXPECT_EQ(
        MessageOf([&] { testing::LoadItem(fromUnknown, unknown); }),
        u"KorvidDB: ActionDescriptor class is not supported: TkrBlockDeleteActionDescriptorX [$3C8B/15499]");
}

// A target password is neither kept nor written; older writers' passwords are dropped when read.
TEST(RefIntegrityDescriptors, NoTargetPasswordIsKeptOrWritten) {
    TkrTableTargetCursorDescriptor target(nullptr);
    target.SetTableName(u"Customers");
    const Bytes bytes = testing::SaveItem(target);
    const Bytes emptyPassword{vaWString, 0, 0, 0, 0};
    // An assertion that stops the test, since the next step cuts exactly these five bytes off.
    ASSERT_EQ(Bytes(bytes.end() - 5, bytes.end()), emptyPassword);
    Bytes withPassword(bytes.begin(), bytes.end() - 5);
    const Bytes secret =
        testing::WrittenBytes([](TkrWriter& aWriter) { aWriter.WriteWideString(u"secret"); });
    withPassword.insert(withPassword.end(), secret.begin(), secret.end());
    TkrTableTargetCursorDescriptor read(nullptr);
    testing::LoadItem(read, withPassword);
    EXPECT_EQ(read.TableName(), u"Customers");
    // Saving what was read gives the item with the empty password again, so the text was read past
    // and not kept.
    EXPECT_EQ(testing::SaveItem(read), bytes);

    const Bytes old = testing::SaveItem(target, krClientVersion20000 - 1);
    const Bytes tail = testing::ShortString("Customers");
    // For an older peer the item ends with the table name; the two bytes before the name hold
    // version 1, and no password field follows.
    EXPECT_EQ(Bytes(old.end() - static_cast<std::ptrdiff_t>(tail.size()) - 2,
                    old.end() - static_cast<std::ptrdiff_t>(tail.size())),
              (Bytes{vaInt8, 1}));
    EXPECT_EQ(Bytes(old.end() - static_cast<std::ptrdiff_t>(tail.size()), old.end()), tail);
}

// T cascades deletes into its nested table Child, and each case adds a reference from Child. It is
// refused when that reference leads back to T with an action that changes records, and setting
// defaults counts as such. A blocking action ends the chain, and a table that cascades onto itself
// is allowed; at run time the engines limit the depth.
TEST(RefIntegrityDescriptors, CascadeCyclesAreRefusedForABuild) {
    struct Case {
        const char* What;
        const TkrBaseTargetCursorDescriptor::Class* BackTarget;
        const char16_t* BackName;
        const TkrBaseActionDescriptor::Class* BackAction;
        bool Refused;
    };
    // The name "t" is meant to match T, so the dictionary is recognised by its own name regardless
    // of letter case.
    const Case cases[] = {
        {"relative back, cascading", &TkrRelativeTargetCursorDescriptor::ClassInfo, u"..",
         &TkrCascadeDeleteActionDescriptor::ClassInfo, true},
        {"relative back, blocking", &TkrRelativeTargetCursorDescriptor::ClassInfo, u"..",
         &TkrBlockDeleteActionDescriptor::ClassInfo, false},
        {"this dictionary by name", &TkrTableTargetCursorDescriptor::ClassInfo, u"t",
         &TkrSetDefaultModifyActionDescriptor::ClassInfo, true},
        {"another table", &TkrTableTargetCursorDescriptor::ClassInfo, u"Other",
         &TkrCascadeDeleteActionDescriptor::ClassInfo, false},
        {"the child itself", &TkrCloneTargetCursorDescriptor::ClassInfo, u"",
         &TkrCascadeDeleteActionDescriptor::ClassInfo, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        auto d = Dictionary({u"A"});
        TkrNestedTableDescriptor& child = AddNested(*d, u"Child");
        AddReference(*d, TkrRelativeTargetCursorDescriptor::ClassInfo, u"Child",
                     TkrCascadeDeleteActionDescriptor::ClassInfo);
        AddReference(child, *c.BackTarget, c.BackName, *c.BackAction);
        // The plain check passes in all cases; cycles are looked for in the check for a build.
        d->CheckValid(false);
        if (c.Refused)
            EXPECT_EQ(MessageOf([&] { d->CheckValid(true); }),
                      u"KorvidDB: Referential integrity actions cascade in a cycle: T -> T:Child -> T "
                      u"[$2714/10004]");
        else
            EXPECT_NO_THROW(d->CheckValid(true));
    }
}

}  // namespace
}  // namespace kr
