/*
 * Turns a parsed call of a built-in scalar or aggregate function into a factor node of the
 * expression tree. The builder serves as a cursor over the parse result: keywords are skipped,
 * while choices, optional parts and repetitions are read as small numbers, so a helper must
 * consume exactly what the grammar wrote, in that order. Operands come from the builder again,
 * which lets functions nest. A new node is made first and handed down as the parent of its
 * operands; the finished function then moves into its factor. Aggregates are checked for their
 * place before anything is built.
 */
#include "engine/sql/builder/build_functions.h"

#include "engine/foundation/assertions.h"
#include "engine/sql/builder/build_data_type.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/ddl/ddl_nodes.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/case_function.h"
#include "engine/sql/expr/scalar_functions.h"
#include "engine/sql/expr/string_function_nodes.h"
#include "engine/sql/query/sql_joins.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/stmt/sql_insert.h"
#include "engine/sql/stmt/sql_update_delete.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_flow_statements.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"build_functions";

// Build returns the base class, so the node's class is checked before the static_cast narrows it.
// Ownership then moves to the typed pointer; the node itself stays the same.
std::unique_ptr<TkrSqlSimpleExpression> ValueExpression(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    std::unique_ptr<TkrSqlNode> node = aBuilder.Build(TkrSqlProduction::ValueExpression, aParent);
    if (!node->Is<TkrSqlSimpleExpression>()) krAssertionFailure(kUnit, __LINE__);
    return std::unique_ptr<TkrSqlSimpleExpression>(static_cast<TkrSqlSimpleExpression*>(node.release()));
}

// CaseResult: NULL (nullptr) or a value expression.
std::unique_ptr<TkrSqlSimpleExpression> CaseResult(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    // Alternative 0 is the keyword NULL. The empty pointer stands for it in the tree, as in
    // CAST(NULL AS INT) or THEN NULL, so readers of the operand must expect null.
    if (aBuilder.Alt() == 0) {
        aBuilder.Skip();
        return nullptr;
    }
    return ValueExpression(aBuilder, aParent);
}

// CAST ( CaseResult AS DataType ).
std::unique_ptr<TkrSqlSimpleFunc> Cast(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto cast = std::make_unique<TkrSqlsfCast>(aParent);
    // The CAST token is taken rather than skipped because the node keeps its position for the
    // errors raised during evaluation.
    cast->SetLocation(aBuilder.Take());
    aBuilder.Skip();  // (
    cast->SetExp(CaseResult(aBuilder, cast.get()));
    aBuilder.Skip();  // AS
    TkrSqlDataType type = krBuildDataType(aBuilder, cast.get());
    cast->SetTarget(type.FieldType, type.Size, type.Decimals);
    cast->SetCharacterSet(type.CharacterSet);
    cast->SetCodePage(type.CodePage);
    cast->SetCollationName(type.CollationName);
    cast->SetLocale(type.Locale);
    cast->SetCompareFlags(std::move(type.CompareFlags));
    aBuilder.Skip();  // )
    return cast;
}

// CASE [operand] WHEN ... THEN ... [ELSE CaseResult] END.
std::unique_ptr<TkrSqlSimpleFunc> Case(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto node = std::make_unique<TkrSqlsfCase>(aParent);
    aBuilder.Skip();  // CASE
    // Rep1 of clauses: a 1 before each clause, a 0 after the last.
    auto clauses = [&](auto&& aClause) {
        // Code reads the 1 before the first clause and RepNext the mark after each one: two WHENs
        // are stored as 1, clause, 1, clause, 0. A CASE without any WHEN is treated as an
        // assertion failure.
        if (aBuilder.Code() != 1) krAssertionFailure(kUnit, __LINE__);
        do aClause();
        while (aBuilder.RepNext());
    };
    if (aBuilder.Alt() == 0) {  // simple form
        node->FCaseOperand = ValueExpression(aBuilder, node.get());
        node->FSimpleWhenClauseList = std::make_unique<TkrSqlSimpleWhenClauseList>(node.get());
        clauses([&] {
            auto clause = std::make_unique<TkrSqlSimpleWhenClause>(node.get());
            aBuilder.Skip();  // WHEN
            clause->FWhenExp = ValueExpression(aBuilder, clause.get());
            aBuilder.Skip();  // THEN
            clause->FThenExp = CaseResult(aBuilder, clause.get());
            node->FSimpleWhenClauseList->Add(std::move(clause));
        });
    } else {
        node->FWhenClauseList = std::make_unique<TkrSqlWhenClauseList>(node.get());
        clauses([&] {
            auto clause = std::make_unique<TkrSqlWhenClause>(node.get());
            aBuilder.Skip();  // WHEN
            std::unique_ptr<TkrSqlNode> condition =
                aBuilder.Build(TkrSqlProduction::SearchCondition, clause.get());
            if (!condition->Is<TkrSqlCondExp>()) krAssertionFailure(kUnit, __LINE__);
            clause->FWhenExp.reset(static_cast<TkrSqlCondExp*>(condition.release()));
            aBuilder.Skip();  // THEN
            clause->FThenExp = CaseResult(aBuilder, clause.get());
            node->FWhenClauseList->Add(std::move(clause));
        });
    }
    // Without ELSE, FElseExp stays empty, the same state that ELSE NULL leaves, so the two forms
    // do not differ in the tree.
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // ELSE
        node->FElseExp = CaseResult(aBuilder, node.get());
    }
    aBuilder.Skip();  // END
    return node;
}

// COALESCE ( ValueExpression, ... ).
std::unique_ptr<TkrSqlSimpleFunc> Coalesce(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto coalesce = std::make_unique<TkrSqlsfCoalesce>(aParent);
    aBuilder.Skip(2);
    aBuilder.List([&] { coalesce->AddArg(ValueExpression(aBuilder, coalesce.get())); });
    aBuilder.Skip();
    return coalesce;
}

// NULLIF ( ValueExpression , ValueExpression ).
std::unique_ptr<TkrSqlSimpleFunc> NullIf(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto nullIf = std::make_unique<TkrSqlsfNullIf>(aParent);
    aBuilder.Skip(2);
    // The first operand is built in a statement of its own because the comma must be passed
    // between the two; as arguments of one call they could be built in either order.
    auto first = ValueExpression(aBuilder, nullIf.get());
    aBuilder.Skip();
    nullIf->SetArgs(std::move(first), ValueExpression(aBuilder, nullIf.get()));
    aBuilder.Skip();
    return nullIf;
}

// [USING CHARACTERS | OCTETS]
TkrSqlCharLenResultUnit LengthUnit(TkrSqlBuilder& aBuilder) {
    if (!aBuilder.Opt()) return clruCharCount;
    aBuilder.Skip();  // USING
    const TkrSqlCharLenResultUnit unit = aBuilder.Alt() == 1 ? clruBytes : clruCharCount;
    aBuilder.Skip();
    return unit;
}

// [LEFT | RIGHT]: aDefault when absent.
TkrSqlDirection Side(TkrSqlBuilder& aBuilder, TkrSqlDirection aDefault) {
    if (!aBuilder.Opt()) return aDefault;
    const TkrSqlDirection side = aBuilder.Alt() == 1 ? dirRight : dirLeft;
    aBuilder.Skip();
    return side;
}

// CHARACTER_LENGTH | CHAR_LENGTH ( v [unit] ) and OCTET_LENGTH ( v ).
std::unique_ptr<TkrSqlSimpleFunc> Length(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent, bool aOctets) {
    std::unique_ptr<TkrSqlsfCharLen> node;
    if (aOctets) {
        node = std::make_unique<TkrSqlsfOctetLen>(aParent);
    } else {
        node = std::make_unique<TkrSqlsfCharLen>(aParent);
        // The two spellings CHARACTER_LENGTH and CHAR_LENGTH are one choice in the parse result.
        // Which one was written does not matter, but the choice must be read, or each later read
        // would be off by one. OCTET_LENGTH has no such choice.
        aBuilder.Alt();
    }
    aBuilder.Skip(2);
    node->FArg1 = ValueExpression(aBuilder, node.get());
    if (!aOctets) node->FResultUnit = LengthUnit(aBuilder);
    aBuilder.Skip();  // )
    return node;
}

// POSITION ( v IN v [unit] ).
std::unique_ptr<TkrSqlSimpleFunc> Position(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto node = std::make_unique<TkrSqlsfPosition>(aParent);
    aBuilder.Skip(2);
    node->FArg1 = ValueExpression(aBuilder, node.get());
    aBuilder.Skip();  // IN
    node->FArg2 = ValueExpression(aBuilder, node.get());
    node->FResultUnit = LengthUnit(aBuilder);
    aBuilder.Skip();  // )
    return node;
}

// SubstringTail: FROM [side] v [FOR | TO [side] v] [unit], or SIMILAR [TO] v [IGNORE CASE] [GROUP v].
// A third argument without a side of its own counts in the direction of FROM.
void SubstringTail(TkrSqlBuilder& aBuilder, TkrSqlsfSubString& aNode) {
    if (aBuilder.Alt() == 0) {
        aBuilder.Skip();  // FROM
        aNode.FFromDirection = Side(aBuilder, dirLeft);
        aNode.FArg2 = ValueExpression(aBuilder, &aNode);
        // The third argument inherits the side of FROM unless it names one: in 'abcdef', FROM
        // RIGHT 2 FOR 3 counts both from the right and gives cde, while FOR LEFT 3 gives ef.
        aNode.FArg3Direction = aNode.FFromDirection;
        if (aBuilder.Opt()) {
            // With TO the third argument is an end position, with FOR a length: FROM 2 TO 4 and
            // FROM 2 FOR 3 both give bcd.
            aNode.FArg3IsTo = aBuilder.Alt() == 1;
            aBuilder.Skip();
            aNode.FArg3Direction = Side(aBuilder, aNode.FFromDirection);
            aNode.FArg3 = ValueExpression(aBuilder, &aNode);
        }
        aNode.FPositionUnits = LengthUnit(aBuilder);
        return;
    }
    aBuilder.Skip();                      // SIMILAR
    if (aBuilder.Opt()) aBuilder.Skip();  // TO
    aNode.FArg2IsSimilar = true;
    aNode.FArg2 = ValueExpression(aBuilder, &aNode);
    if (aBuilder.Opt()) {
        aBuilder.Skip(2);  // IGNORE CASE
        aNode.FSimilarIgnoreCase = true;
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // GROUP
        // FArg3 holds the group number or name here; FArg2IsSimilar tells this use apart from a
        // length or an end.
        aNode.FArg3 = ValueExpression(aBuilder, &aNode);
    }
}

// SUBSTRING ( v SubstringTail ) and OVERLAY ( v PLACING v (IN DateTimeField | SubstringTail) ).
std::unique_ptr<TkrSqlSimpleFunc> Substring(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent, bool aOverlay) {
    std::unique_ptr<TkrSqlsfSubString> node =
        aOverlay ? std::make_unique<TkrSqlsfOverlay>(aParent) : std::make_unique<TkrSqlsfSubString>(aParent);
    aBuilder.Skip(2);
    node->FArg1 = ValueExpression(aBuilder, node.get());
    if (aOverlay) {
        aBuilder.Skip();  // PLACING
        node->FArgPlacing = ValueExpression(aBuilder, node.get());
        // Only OVERLAY has this choice, so it is read inside the branch. IN replaces one date or
        // time field and has no tail, which is why this path passes its own closing parenthesis.
        if (aBuilder.Alt() == 0) {
            aBuilder.Skip();  // IN
            // The alternative counts from YEAR = 0, so the enum from iYear on must keep the
            // grammar's order of fields.
            node->FDateTimeComponent = static_cast<TkrSqlIntervalDef>(iYear + aBuilder.Alt());
            aBuilder.Skip();
            aBuilder.Skip();  // )
            return node;
        }
    }
    SubstringTail(aBuilder, *node);
    aBuilder.Skip();  // )
    return node;
}

// TRIM ( [LEADING | TRAILING | BOTH] [v] [FROM v] ). Without a trim character the source is kept as the
// only argument; a TRIM with neither is refused.
std::unique_ptr<TkrSqlSimpleFunc> Trim(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent, PTokenRecord aAt) {
    static constexpr TkrSqlLTB kSides[] = {ltbLeading, ltbTrailing, ltbBoth};
    auto node = std::make_unique<TkrSqlsfTrim>(aParent);
    aBuilder.Skip(2);
    if (aBuilder.Opt()) {
        const int32_t side = aBuilder.Alt();
        if (side < 0 || side > 2) krAssertionFailure(kUnit, __LINE__);
        node->FLTB = kSides[side];
        aBuilder.Skip();
    }
    if (aBuilder.Opt()) node->FArg1 = ValueExpression(aBuilder, node.get());
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // FROM
        // TRIM('x' FROM s) fills FArg1 with 'x' and FArg2 with s; TRIM(FROM s) puts s in FArg1 and
        // leaves FArg2 empty. A filled FArg2 thus shows that a trim character was given.
        auto source = ValueExpression(aBuilder, node.get());
        (node->FArg1 ? node->FArg2 : node->FArg1) = std::move(source);
    }
    if (!node->FArg1)
        throw EkrInternalSQLException(u"TRIM expects a value to trim" + TkrSqlBuilder::Location(aAt));
    aBuilder.Skip();  // )
    return node;
}

}  // namespace

std::unique_ptr<TkrSqlFac> krBuildScalarFunction(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto factor = std::make_unique<TkrSqlFacFunc>(aParent);
    // The token is noted before the choice is read and the helpers move on, so that a refused TRIM
    // can name its position.
    const PTokenRecord at = aBuilder.NextToken();
    const int32_t kind = aBuilder.Alt();
    switch (kind) {
        case 0:
            factor->SetScalarFunc(Case(aBuilder, factor.get()));
            break;
        case 1:
            factor->SetScalarFunc(Cast(aBuilder, factor.get()));
            break;
        case 4:
            factor->SetScalarFunc(Coalesce(aBuilder, factor.get()));
            break;
        case 5: {  // EXTRACT ( field FROM ValueExpression )
            auto extract = std::make_unique<TkrSqlsfExtract>(factor.get());
            aBuilder.Skip(2);
            // The field is the alternative's offset from edYear, so both must list the fields in
            // the same order. The two tokens skipped next are the field and FROM.
            extract->FXDef = static_cast<TkrSqlExtractDef>(edYear + aBuilder.Alt());
            aBuilder.Skip(2);
            extract->FArg1 = ValueExpression(aBuilder, extract.get());
            aBuilder.Skip();
            factor->SetScalarFunc(std::move(extract));
            break;
        }
        case 6:
            factor->SetScalarFunc(NullIf(aBuilder, factor.get()));
            break;
        case 2:
        case 3:
            factor->SetScalarFunc(Length(aBuilder, factor.get(), kind == 3));
            break;
        case 7:
            factor->SetScalarFunc(Position(aBuilder, factor.get()));
            break;
        case 8:
        case 9:
            factor->SetScalarFunc(Substring(aBuilder, factor.get(), kind == 9));
            break;
        case 10:
            aBuilder.Skip();
            factor->SetScalarFunc(std::make_unique<TkrSqlsfSystemRow>(factor.get()));
            break;
        case 11:
            factor->SetScalarFunc(Trim(aBuilder, factor.get(), at));
            break;
        default:
            krAssertionFailure(kUnit, __LINE__);
    }
    return factor;
}

namespace {

// An aggregate belongs to the nearest enclosing query (a nested query in WHERE has its own) and stands
// in its selection or HAVING. In that query's WHERE or in a JOIN's ON it would see single rows; in the
// WHERE, SET or VALUES of a data change, in a procedural statement (RETURN), in data definition (CHECK)
// or straight in a statement block there is no query to aggregate over at all.
void RefuseMisplacedAggregate(TkrSqlNode* aParent) {
    // The child through which the walk came up; it tells a WHERE from a SET and a root from other
    // content of a block. It is null while node is still aParent.
    const TkrSqlNode* below = nullptr;
    for (const TkrSqlNode* node = aParent; node != nullptr; below = node, node = node->Parent()) {
        // The nearest query decides and ends the walk, so an aggregate in a subquery's selection
        // is accepted even when that subquery stands in an outer WHERE or ON.
        if (node->Is<TkrSqlSELECT>()) {
            if (static_cast<const TkrSqlSELECT*>(node)->FInWhere)
                throw EkrInternalSQLException(u"Aggregate functions are not allowed in a WHERE clause");
            return;
        }
        if (node->Is<TkrSqlJoinTableExp>())
            throw EkrInternalSQLException(u"Aggregate functions are not allowed in an ON clause");
        // A condition below the change is its WHERE; anything else is taken as SET.
        if (node->Is<TkrSqlSearchedChange>())
            throw EkrInternalSQLException(below != nullptr && below->Is<TkrSqlCondExp>()
                                              ? u"Aggregate functions are not allowed in a WHERE clause"
                                              : u"Aggregate functions are not allowed in a SET clause");
        if (node->Is<TkrSqlINSERT>())
            throw EkrInternalSQLException(u"Aggregate functions are not allowed in a VALUES list");
        // A block reached from a root node does not refuse; the walk goes on upwards. If no node
        // objects, the aggregate is accepted.
        if (node->Is<TkrSqlSimpleStatement>() || node->Is<TkrSqlDDLRootNode>() ||
            (node->Is<TkrSqlStatementBlock>() && below != nullptr && !below->Is<TkrSqlRootNode>()))
            throw EkrInternalSQLException(u"Aggregate functions are not allowed outside a query");
    }
}

}  // namespace

std::unique_ptr<TkrSqlFac> krBuildAggregateFunction(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    RefuseMisplacedAggregate(aParent);
    auto factor = std::make_unique<TkrSqlFacAgg>(aParent);
    auto aggregate = std::make_unique<TkrSqlAggregate>(factor.get());
    // [ALL | DISTINCT] ValueExpression
    auto argument = [&] {
        if (aBuilder.Opt()) {
            aggregate->SetDistinct(aBuilder.Alt() == 1);
            aBuilder.Skip();
        }
        aggregate->SetSimpleExpression(ValueExpression(aBuilder, aggregate.get()));
    };
    if (aBuilder.Alt() == 0) {  // COUNT ( * | argument )
        aBuilder.Skip(2);
        aggregate->SetAgFunction(agCount);
        if (aBuilder.Alt() == 0)
            aBuilder.Skip();
        else
            argument();
    } else {
        // The choice is read before the name and the parenthesis are skipped, and its offset from
        // agMin names the function, so the enum must follow the grammar's order.
        aggregate->SetAgFunction(static_cast<TkrSQLAggFunction>(agMin + aBuilder.Alt()));
        aBuilder.Skip(2);
        argument();
        bool nested = false;
        // The whole argument is searched once it is built, so SUM(MAX(i) + 1) is refused although
        // MAX is not the top node. The or keeps an earlier hit while the walk goes on.
        aggregate->SimpleExpression()->Traverse(
            [&](TkrSqlNode& aNode, void*) { nested = nested || aNode.Is<TkrSqlFacAgg>(); }, nullptr, false);
        if (nested) throw EkrInternalSQLException(u"Aggregate functions may not be nested");
    }
    aBuilder.Skip();  // )
    factor->SetAggregate(std::move(aggregate));
    return factor;
}

}  // namespace kr
