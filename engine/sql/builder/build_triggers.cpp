// Builder rule of CREATE [OR ALTER] TRIGGER (reached from the CREATE rule).
#include "engine/sql/builder/build_schema_changes.h"
#include "engine/sql/builder/build_support.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/routines/triggers.h"
#include "engine/sql/tree/sql_columns.h"

namespace kr {

namespace {

// OLD [ROW] [AS] name | NEW [ROW] [AS] name; a later item of a kind replaces an earlier one.
void AliasItem(TkrSqlBuilder& aBuilder, TkrSqlCREATETRIGGER& aTrigger) {
    // The choice code both picks the slot and moves the code cursor, so it is read before the two
    // optional words, whose codes follow it.
    TkrSqlName& alias = aBuilder.Alt() == 0 ? aTrigger.FOldAlias : aTrigger.FNewAlias;
    aBuilder.Skip();                      // OLD or NEW
    if (aBuilder.Opt()) aBuilder.Skip();  // ROW
    if (aBuilder.Opt()) aBuilder.Skip();  // AS
    // Clears what an earlier item of the same kind left in the slot before the new token is set.
    alias = TkrSqlName();
    alias.SetToken(aBuilder.Name());
}

// INSERT | UPDATE [OF column {, column}] | DELETE.
void Event(TkrSqlBuilder& aBuilder, TkrSqlCREATETRIGGER& aTrigger) {
    const int32_t which = aBuilder.Alt();
    aBuilder.Skip();
    // The number of the alternative is cast straight to the enum, so tiInsert-style values must
    // keep the grammar's order. Bits accumulate: INSERT, DELETE leaves both set.
    aTrigger.FTriggerIntercept |= krTriggerInterceptBit(static_cast<TkrSqlTriggerIntercept>(which));
    // The short circuit matters: the code for OF is read for UPDATE alone, and reading it for
    // another event would take a code that belongs to the next element.
    if (which != tiUpdate || !aBuilder.Opt()) return;
    aBuilder.Skip();  // OF
    // Created on first need and then shared, so UPDATE OF a, UPDATE OF b ends in one list with a
    // and b.
    if (!aTrigger.FUpdateColumnList) aTrigger.FUpdateColumnList = std::make_unique<TkrSqlNodeList>(&aTrigger);
    aBuilder.List([&] {
        auto item = std::make_unique<TkrSqlInsertItem>(&aTrigger);
        item->SetColumnName(aBuilder.Name());
        aTrigger.FUpdateColumnList->Add(std::move(item));
    });
}

}  // namespace

std::unique_ptr<TkrSqlRootNode> krBuildCreateTrigger(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                                     bool aIsAlter) {
    auto trigger = std::make_unique<TkrSqlCREATETRIGGER>(aParent);
    TkrSqlCREATETRIGGER& t = *trigger;
    t.IsCreate = true;
    t.IsAlter = aIsAlter;
    // Taken before TRIGGER is skipped, so that the source text built at the end starts with that
    // word.
    const int32_t firstToken = aBuilder.TokenPtr();
    aBuilder.Skip();  // TRIGGER
    // Whether this is the database or the trigger is known only after the next code: in d.t it is
    // the database, in t alone the trigger.
    const PTokenRecord name = aBuilder.Name();
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        t.FDatabaseName.SetToken(name);
        t.FTriggerName.SetToken(aBuilder.Name());
    } else {
        t.FTriggerName.SetToken(name);
    }
    t.FTriggerType = aBuilder.Alt() == 0 ? ttBefore : ttAfter;
    aBuilder.Skip();
    aBuilder.List([&] { Event(aBuilder, t); });
    aBuilder.Skip();  // ON
    t.FTargetTable.SetToken(aBuilder.Name());
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // REFERENCING
        while (aBuilder.RepNext()) AliasItem(aBuilder, t);
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // DESCRIPTION
        t.FDescription.SetToken(aBuilder.Take());
    }
    if (aBuilder.Opt()) aBuilder.Skip();   // AS
    if (aBuilder.Opt()) aBuilder.Skip(3);  // FOR EACH ROW
    if (aBuilder.Opt()) {
        aBuilder.Skip(2);  // WHEN (
        t.FTriggerCond = krBuildSearchCondition(aBuilder, &t);
        aBuilder.Skip();  // )
    }
    t.FBlock = aBuilder.RoutineStatement(&t);
    // Needs the body built first, since the last consumed token ends the text. The prefix is
    // fixed, so a CREATE OR ALTER statement is also stored as CREATE TRIGGER.
    t.FSource = u"CREATE " + std::u16string(aBuilder.Tokens().TokenStr(firstToken, aBuilder.TokenPtr() - 1));
    return trigger;
}

}  // namespace kr
