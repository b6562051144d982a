/*
 * Lets tests build expression trees by hand, evaluate them and stream them without a database or a
 * parser. ExprFixture owns a statement, a context, a row of columns and the expressions built. A
 * TkrTestColumnFac finds its column by name through the context's resolver, keeps the index and
 * reads the value through the getter, and TestRow supplies both hooks from its Columns vector. The
 * row must outlive the evaluations that use the context, since the hooks point back to it.
 * StreamOf and ReadBack take a node to bytes and back, which needs the classes registered first.
 */
#pragma once
// Test support of the expression folder: a statement that holds a parameter list, a column factor that
// reads its column through the context's external column resolver and getter (the route SQL filters
// take), and a small builder of value expressions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/intervals.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/expr/parameters.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"

namespace kr::test_expr {

// The text of the engine or platform exception aAction raises; "(nothing raised)" when none.
inline std::u16string ErrorOf(const std::function<void()>& aAction) {
    // Only the two exception families below are turned into text. Anything else passes through and
    // reaches the test framework.
    try {
        aAction();
    } catch (const EkrBaseException& e) {
        return e.GetErrorString();
    } catch (const os::Exception& e) {
        return e.Message();
    }
    // A fixed text instead of an empty one keeps a missing error apart from an error with an empty
    // message.
    return u"(nothing raised)";
}

// A statement that counts the parameter markers below it and lends them the values of Values.
class TkrParmStatement : public TkrSqlNode, public IkrSqlParameterHost {
    KR_SQL_NODE_CLASS(TkrParmStatement, TkrSqlNode)

    explicit TkrParmStatement(TkrSqlNode* aParent) : TkrSqlNode(aParent, StatementTag{}) {}

    int32_t Count = 0;
    // Lent by the test and not freed here. While it is nullptr, each parameter lookup answers as
    // if the index were not found.
    TkrSqlParameterValues* Values = nullptr;

    int32_t Parameters() const override { return Count; }
    void IncParmCount() override { ++Count; }
    // nullptr means that no value is bound at this index, which differs from a bound value that is
    // NULL: that one answers a pointer to a NULL variant.
    const os::Variant* GetParmPtr(int32_t aIndex) const override {
        const auto* item = Values != nullptr ? Values->Find(aIndex) : nullptr;
        return item != nullptr ? &item->Value : nullptr;
    }
    // An index without a value answers krtInterval, so a test can recognise a parameter whose type
    // was never supplied.
    TkrFieldType GetParameterFieldType(int32_t aIndex) const override {
        const auto* item = Values != nullptr ? Values->Find(aIndex) : nullptr;
        return item != nullptr ? item->FieldType : krtInterval;
    }
    const TkrLocaleDescriptor* GetParameterLocale(int32_t aIndex) const override {
        const auto* item = Values != nullptr ? Values->Find(aIndex) : nullptr;
        return item != nullptr ? item->Locale : nullptr;
    }

    void Assign(const TkrSqlNode& aSource) override { CheckAssignable(aSource); }
    // Any two such statements count as equal; Count and Values are not compared.
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrParmStatement>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u"STATEMENT"; }
    // Visits the statement alone. The expressions built under it are owned by the fixture and are
    // not reached from here.
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

// A column read through the context's external column hooks.
class TkrTestColumnFac : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrTestColumnFac, TkrSqlFac)

    explicit TkrTestColumnFac(TkrSqlNode* aParent) : TkrSqlFac(aParent) {}

    std::u16string Name;

    // The column has to be resolved first, because fType holds only its initial krtBoolean until
    // then. SetCheckedType then applies the unary minus rule to the resolved type.
    void CheckType(TkrSqlContext* aContext) override {
        Resolve(aContext);
        SetCheckedType(fType);
    }
    void Clear() override {}
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override {
        Resolve(aContext);
        return fLocale;
    }
    int32_t GetSize(TkrSqlContext* aContext) override {
        Resolve(aContext);
        return fSize;
    }
    int32_t GetDecimals(TkrSqlContext* aContext) override {
        Resolve(aContext);
        return fDecimals;
    }
    std::u16string GetTitle(bool) const override { return Name; }
    os::Variant GetValue(TkrSqlContext* aContext) override {
        Resolve(aContext);
        // The getter is called on each evaluation, so a value changed in the row between two
        // evaluations is seen by the second. Only the index is kept.
        return ApplyUnaryMinus(aContext->ExternalColumnGetter()(fIndex));
    }
    bool IsCorrelatedSubquery(TkrSqlContext*) override { return false; }
    bool IsDeterministic(TkrSqlContext*, bool) override { return true; }
    bool RefersTo(std::u16string_view) const override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) const override { return false; }
    bool RefersToContextVars(TkrSqlContext*) override { return false; }
    bool AllColumnReferencesQualified(std::u16string_view) const override { return false; }
    // Copies the operator, the minus and the name, but not the resolved index or type. A newly
    // made copy therefore looks its name up in whatever context it is first used with.
    void Assign(const TkrSqlNode& aSource) override {
        CheckAssignable(aSource);
        AssignFactorBase(static_cast<const TkrSqlFac&>(aSource));
        Name = static_cast<const TkrTestColumnFac&>(aSource).Name;
    }
    bool Equals(const TkrSqlNode& aNode) const override {
        return aNode.Is<TkrTestColumnFac>() && static_cast<const TkrTestColumnFac&>(aNode).Name == Name &&
               SameFactorBase(static_cast<const TkrSqlFac&>(aNode));
    }
    void LoadFromStream(TkrSqlPSMReader& aStream) override {
        // The base part comes first, in the order SaveToStream writes it. The resolved index is
        // not in the stream, so a factor read back resolves its name on first use.
        TkrSqlFac::LoadFromStream(aStream);
        Name = aStream.ReadWString();
    }
    void SaveToStream(TkrSqlPSMWriter& aStream) const override {
        TkrSqlFac::SaveToStream(aStream);
        aStream.WriteWString(Name);
    }
    std::u16string ToString() const override { return TkrSqlFac::ToString() + Name; }
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }

  private:
    // Looks the name up once and fills type, size, decimals and locale in the same call. With
    // columns A and B in the row, the name B gives index 1, and later calls return at the first
    // line. After a failed lookup fIndex stays negative, so the next call tries again. The kept
    // type and locale do not follow later changes to the row, so set a column's type before its
    // factor is first used.
    void Resolve(TkrSqlContext* aContext) {
        if (fIndex >= 0) return;
        fIndex = aContext->ExternalColumnResolver()(Name, fType, fSize, fDecimals, fLocale);
        if (fIndex < 0) RaiseUnknownColumn(Name);
    }

    int32_t fIndex = -1;
    TkrFieldType fType = krtBoolean;
    int32_t fSize = 0;
    int32_t fDecimals = 0;
    const TkrLocaleDescriptor* fLocale = nullptr;
};

inline void RegisterExprTestClasses() {
    // The function-local static runs the lambda once per process, although the fixture's
    // constructor comes here for each test.
    static const bool registered = [] {
        krRegisterSqlExpressionNodeClasses();
        RegisterSqlNodeClass<TkrTestColumnFac>();
        return true;
    }();
    (void)registered;
}

// A table of columns for the external hooks: name -> (type, current value).
struct TestRow {
    struct Column {
        std::u16string Name;
        TkrFieldType Type;
        os::Variant Value;
        const TkrLocaleDescriptor* Locale = nullptr;
    };
    std::vector<Column> Columns;

    // Replaces a column of the same name in place and appends a new one otherwise, so the indexes
    // that factors have already resolved stay valid. Setting A, B and then A again leaves two
    // columns, with A still at index 0.
    void Set(std::u16string_view aName, TkrFieldType aType, os::Variant aValue,
             const TkrLocaleDescriptor* aLocale = nullptr) {
        for (auto& c : Columns)
            if (c.Name == aName) {
                c.Type = aType;
                c.Value = std::move(aValue);
                c.Locale = aLocale;
                return;
            }
        Columns.push_back({std::u16string(aName), aType, std::move(aValue), aLocale});
    }
    // The hooks capture this row by pointer, not a copy of its columns, so columns set after
    // Attach are found as well. The row must not be moved or destroyed while the context may still
    // call them.
    void Attach(TkrSqlContext& aContext) {
        aContext.SetExternalColumnResolver([this](std::u16string_view aName, TkrFieldType& aType,
                                                  int32_t& aSize, int32_t& aDec,
                                                  const TkrLocaleDescriptor*& aLocale) {
            // Names are compared exactly, including case.
            for (size_t i = 0; i < Columns.size(); ++i)
                if (Columns[i].Name == aName) {
                    aType = Columns[i].Type;
                    aSize = 0;
                    aDec = 0;
                    aLocale = Columns[i].Locale;
                    return static_cast<int32_t>(i);
                }
            // A negative index is the answer for an unknown name; TkrTestColumnFac::Resolve turns
            // it into the unknown column error.
            return -1;
        });
        // The index is not range-checked, so it must be one that the resolver gave out for this
        // row.
        aContext.SetExternalColumnGetter(
            [this](int32_t aIndex) { return Columns[static_cast<size_t>(aIndex)].Value; });
    }
};

// Builds value expressions by hand under a parameter-holding statement.
class ExprFixture : public ::testing::Test {
  protected:
    ExprFixture() : Context(nullptr, 0, nullptr) {
        RegisterExprTestClasses();
        Row.Attach(Context);
    }

    // A new expression under the statement; the first term is empty.
    TkrSqlSimpleExpression& NewExpr() {
        // The vector holds pointers, so the reference returned stays valid when later calls make
        // the vector grow.
        Exprs.push_back(std::make_unique<TkrSqlSimpleExpression>(&Statement));
        return *Exprs.back();
    }
    // The expression owns the term; the reference returned is for adding factors to it. The
    // operator joins the term to the one before it.
    static TkrSqlTerm& AddTerm(TkrSqlSimpleExpression& aExpr, TkrSqlAddOp aOp = aoPlus) {
        TkrSqlTerm* term = aExpr.AddTerm(std::make_unique<TkrSqlTerm>(&aExpr));
        term->SetAddOp(aOp);
        return *term;
    }
    template <class Literal>
    static Literal& AddLit(TkrSqlTerm& aTerm, TkrSqlMulOp aOp = moMul, bool aMinus = false) {
        auto factor = std::make_unique<TkrSqlFacLit>(&aTerm);
        factor->SetMulOp(aOp);
        factor->SetUnaryMinus(aMinus);
        auto literal = std::make_unique<Literal>(factor.get());
        // Taken before the literal is moved into the factor. The move passes on the pointer, not
        // the object, so the reference stays good and the caller can still set the value.
        Literal& result = *literal;
        factor->SetLiteral(std::move(literal));
        aTerm.AddFactor(std::move(factor));
        return result;
    }
    // The sign can come from the value or from the factor: a value of 5 with aMinus set stores 5
    // in the literal and evaluates to -5 through the factor's unary minus.
    static void AddInt(TkrSqlTerm& aTerm, int64_t aValue, TkrSqlMulOp aOp = moMul, bool aMinus = false) {
        AddLit<TkrSqlIntegerLiteral>(aTerm, aOp, aMinus).FValue = aValue;
    }
    static void AddColumn(TkrSqlTerm& aTerm, std::u16string_view aName, TkrSqlMulOp aOp = moMul,
                          bool aMinus = false) {
        auto factor = std::make_unique<TkrTestColumnFac>(&aTerm);
        factor->Name = aName;
        factor->SetMulOp(aOp);
        factor->SetUnaryMinus(aMinus);
        aTerm.AddFactor(std::move(factor));
    }
    // A one-factor expression of a column, a literal or a parameter.
    TkrSqlSimpleExpression& ColumnExpr(std::u16string_view aName) {
        TkrSqlSimpleExpression& e = NewExpr();
        AddColumn(AddTerm(e), aName);
        return e;
    }
    // col1 <op> col2 with a term operator (+, -, ||) or, with aMul, a factor operator.
    TkrSqlSimpleExpression& Binary(std::u16string_view aLeft, TkrSqlAddOp aOp, std::u16string_view aRight) {
        TkrSqlSimpleExpression& e = NewExpr();
        // The first term keeps the default aoPlus; aOp sits on the second term, since an operator
        // belongs to the operand on its right.
        AddColumn(AddTerm(e), aLeft);
        AddColumn(AddTerm(e, aOp), aRight);
        return e;
    }
    // Both columns go into one term, unlike Binary, which makes two. The operator is set on the
    // second factor, so for A / B the factor B carries moDiv.
    TkrSqlSimpleExpression& Product(std::u16string_view aLeft, TkrSqlMulOp aOp, std::u16string_view aRight) {
        TkrSqlSimpleExpression& e = NewExpr();
        TkrSqlTerm& t = AddTerm(e);
        AddColumn(t, aLeft);
        AddColumn(t, aRight, aOp);
        return e;
    }

    // Declared before Exprs and so destroyed after them, which keeps the parent statement alive as
    // long as the expressions that point to it.
    TkrParmStatement Statement{nullptr};
    TkrSqlContext Context;
    TestRow Row;
    std::vector<std::unique_ptr<TkrSqlSimpleExpression>> Exprs;
};

// The bytes a node writes, and the node read back from them under aOwner.
inline std::vector<uint8_t> StreamOf(const TkrSqlNode& aNode) {
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
    return stream.TakeBytes();
}
// The new node gets aOwner as its parent, so aOwner has to outlive it. The class of the node must
// have been registered before.
inline std::unique_ptr<TkrSqlNode> ReadBack(const std::vector<uint8_t>& aBytes, TkrSqlNode* aOwner) {
    os::BytesStream stream(aBytes);
    TkrSqlPSMReader reader(stream);
    return reader.ReadNode(aOwner);
}

}  // namespace kr::test_expr
