/*
 * Implements error handling for procedural SQL: raising an error with SIGNAL, handling one with
 * TRY and CATCH, and checking that two tables hold the same data. An error travels as a C++
 * exception; TRY catches it, stores its text and code in the context, and evaluates the CATCH
 * conditions in order against that stored error. The first condition that is true decides the
 * outcome, and without one the original exception continues outwards. Conditions have to be
 * Boolean, which is checked on Bind or, failing that, at the start of Execute. The nodes also
 * copy, compare and stream themselves, with loading and saving kept in the same order.
 */
#include "engine/sql/routines/psm_errors.h"

#include <exception>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/text_utils.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/sql/tree/sql_node_copies.h"
#include "platform/string_list.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krsqlPSM";

// Whether a column reference of aCondition (sub-queries included) names aTableName, and aColumnName when
// one is given.
bool ConditionRefersTo(TkrSqlNode& aCondition, std::u16string_view aTableName,
                       const std::u16string_view* aColumnName) {
    bool refers = false;
    aCondition.Traverse(
        [&](TkrSqlNode& aChild, void*) {
            // The callback has no way to end the traversal, so the remaining nodes are skipped one
            // by one. Without this, a later node that does not match would overwrite a true result
            // with false.
            if (refers) return;
            // A sub-query is asked as a whole, through its own reference check, rather than judged
            // by its column references alone.
            if (aChild.Is<TkrSqlRootNode>()) {
                auto& query = static_cast<TkrSqlRootNode&>(aChild);
                refers = aColumnName == nullptr ? query.RefersTo(aTableName)
                                                : query.RefersTo2(aTableName, *aColumnName);
            } else if (aChild.Is<TkrSqlFieldRef>()) {
                auto& reference = static_cast<TkrSqlFieldRef&>(aChild);
                // A column without a table name could belong to the table asked about, so it
                // counts as a reference. Asked for Price of Orders, both Price and Orders.Price
                // match, while Items.Price does not.
                refers = aColumnName == nullptr ? reference.RefersTo(aTableName)
                                                : krSameTextAscii(reference.FieldNameStr(), *aColumnName) &&
                                                      (reference.TableNameStr().empty() ||
                                                       krSameTextAscii(reference.TableNameStr(), aTableName));
            }
        },
        nullptr, true);
    return refers;
}

// Pushes a scope on the context for its life.
class TScopeGuard {
  public:
    TScopeGuard(TkrSqlContext& aContext, TkrSqlExecScope& aScope) : fContext(aContext) {
        fContext.PushExecScope(aScope);
    }
    // Runs on an exception too, so when TRY gets to its handlers the scope of the failed block is
    // already off the context.
    ~TScopeGuard() { fContext.PopExecScope(); }
    TScopeGuard(const TScopeGuard&) = delete;
    TScopeGuard& operator=(const TScopeGuard&) = delete;

  private:
    TkrSqlContext& fContext;
};

// Keeps the caught error in the context, where ERROR_MESSAGE and ERROR_CODE read it.
void RememberError(TkrSqlContext& aContext, const os::Exception& aError) {
    // Platform exceptions that are not engine errors are accepted as well; for them the cast gives
    // nullptr and the stored code is 0.
    const auto* engineError = dynamic_cast<const EkrBaseException*>(&aError);
    if (engineError != nullptr && engineError->GetErrorCode() == krSqlSignalErrorCode) {
        // The text given to SIGNAL, without the code the message adds to it.
        aContext.SetExceptionMessage(engineError->GetProcessedErrorString());
        aContext.SetExceptionErrorCode(krSqlSignalErrorCode);
        return;
    }
    aContext.SetExceptionMessage(aError.Message());
    aContext.SetExceptionErrorCode(engineError != nullptr ? engineError->GetErrorCode() : 0);
}

std::u16string ValueText(const os::Variant& aValue) {
    if (aValue.IsNull()) return u"<null>";
    // This text goes into the message about a difference between tables. A value that cannot be
    // converted must not replace that message with a conversion error of its own.
    try {
        return aValue.AsString();
    } catch (const os::Exception&) {
        return u"<cannot convert to string>";
    }
}

}  // namespace

// --- CATCH ----------------------------------------------------------------------------------------

TkrSqlCatchBlock::TkrSqlCatchBlock(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
TkrSqlCatchBlock::~TkrSqlCatchBlock() = default;

void TkrSqlCatchBlock::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlCatchBlock&>(aSource);
    FCatchPhrase = krSqlCopyOf(source.FCatchPhrase, this);
    FHandler = krSqlCopyOf(source.FHandler, this);
}

bool TkrSqlCatchBlock::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlCatchBlock&>(aNode);
    return krSqlSameNode(FCatchPhrase, other.FCatchPhrase) && krSqlSameNode(FHandler, other.FHandler);
}

void TkrSqlCatchBlock::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The condition is mandatory and the handler optional, so they are read by different calls;
    // the order has to match SaveToStream.
    FCatchPhrase = aStream.ReadNodeAs<TkrSqlCondExp>(this);
    FHandler = krSqlReadOpt<TkrSqlStatementBlock>(aStream, this);
}

void TkrSqlCatchBlock::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // LoadFromStream cannot read a part without its condition, so one is not written in the first
    // place.
    if (!FCatchPhrase) krAssertionFailure(kUnit, __LINE__);
    aStream.WriteNode(*FCatchPhrase);
    aStream.WriteNodeOpt(FHandler.get());
}

std::u16string TkrSqlCatchBlock::ToString() const {
    std::u16string text = u"CATCH ";
    if (FCatchPhrase) text += krTrim(FCatchPhrase->ToString());
    text += u" ";
    if (FHandler) text += FHandler->ToString();
    return text;
}

void TkrSqlCatchBlock::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FCatchPhrase) FCatchPhrase->Traverse(aCallback, aUserData, aIncludeNested);
    if (FHandler) FHandler->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TRY --------------------------------------------------------------------------------------------

TkrSqlTRY::TkrSqlTRY(TkrSqlNode* aParent)
    : TkrSqlRootNode(aParent), FProtectedBlock(std::make_unique<TkrSqlStatementBlock>(this)) {}
TkrSqlTRY::~TkrSqlTRY() = default;

// The single way into the list, also for Assign and LoadFromStream. Since a part without a
// condition is rejected here, the other methods use FCatchPhrase without testing it, whereas
// FHandler may be null and is tested. The returned pointer stays owned by the list and is valid
// until the list is cleared.
TkrSqlCatchBlock* TkrSqlTRY::AddCatchBlock(std::unique_ptr<TkrSqlCatchBlock> aCatchBlock) {
    if (!aCatchBlock || aCatchBlock->Parent() != this || !aCatchBlock->FCatchPhrase)
        krAssertionFailure(kUnit, __LINE__);
    CatchBlocks.push_back(std::move(aCatchBlock));
    return CatchBlocks.back().get();
}

void TkrSqlTRY::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlTRY&>(aSource);
    CatchBlocks.clear();
    FProtectedBlock = krSqlCopyOf(source.FProtectedBlock, this);
    for (const auto& part : source.CatchBlocks) AddCatchBlock(krSqlCopyOf(part, this));
    // The copied conditions have not been checked under this statement, so the next Bind or
    // Execute has to do it.
    fPhrasesChecked = false;
}

bool TkrSqlTRY::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlTRY&>(aNode);
    if (!krSqlSameNode(FProtectedBlock, other.FProtectedBlock)) return false;
    if (CatchBlocks.size() != other.CatchBlocks.size()) return false;
    for (size_t i = 0; i < CatchBlocks.size(); ++i)
        if (!CatchBlocks[i]->Equals(*other.CatchBlocks[i])) return false;
    return true;
}

// The flag is set only after every condition has passed. If one is not Boolean, the exception
// leaves it unset and the next Execute checks again.
void TkrSqlTRY::CheckCatchPhrases(TkrSqlContext* aContext) {
    for (const auto& part : CatchBlocks)
        if (part->FCatchPhrase->GetType(aContext) != krtBoolean)
            throw EkrSqlTestException(u"CATCH phrases must be Boolean expressions");
    fPhrasesChecked = true;
}

// Looks at the conditions only; the protected block and the handlers are not bound from here.
void TkrSqlTRY::Bind(bool, TkrSqlContext* aContext) { CheckCatchPhrases(aContext); }

void TkrSqlTRY::Unbind() {
    FProtectedBlock->Unbind();
    for (const auto& part : CatchBlocks) {
        if (part->FHandler) part->FHandler->Unbind();
        part->FCatchPhrase->Unbind();
    }
    // The types found so far hold for the old bindings only, so they have to be established again
    // before the next run.
    fPhrasesChecked = false;
}

bool TkrSqlTRY::Simplify(TkrSqlContext* aContext) {
    // Returns at the first change, leaving the later parts untouched in that pass. The caller is
    // expected to repeat until the answer is false, as EXECUTE IMMEDIATE does with its block, and
    // so reaches them all.
    if (FProtectedBlock->Simplify(aContext)) return true;
    for (const auto& part : CatchBlocks) {
        if (part->FHandler && part->FHandler->Simplify(aContext)) return true;
        if (part->FCatchPhrase->Simplify(aContext)) return true;
    }
    return false;
}

bool TkrSqlTRY::RefersTo(std::u16string_view aTableName) {
    if (FProtectedBlock->RefersTo(aTableName)) return true;
    for (const auto& part : CatchBlocks) {
        // A condition is an expression and not a statement, so its references are searched for by
        // traversal, while the blocks answer for themselves.
        if (ConditionRefersTo(*part->FCatchPhrase, aTableName, nullptr)) return true;
        if (part->FHandler && part->FHandler->RefersTo(aTableName)) return true;
    }
    return false;
}

bool TkrSqlTRY::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    if (FProtectedBlock->RefersTo2(aTableName, aColumnName)) return true;
    for (const auto& part : CatchBlocks) {
        if (ConditionRefersTo(*part->FCatchPhrase, aTableName, &aColumnName)) return true;
        if (part->FHandler && part->FHandler->RefersTo2(aTableName, aColumnName)) return true;
    }
    return false;
}

// Runs the protected block or a handler in the same way: the scope is on the context exactly as
// long as the block executes, and the block takes over this statement's database if there is one.
// With no database set here, the block keeps its own.
uint32_t TkrSqlTRY::RunUnderScope(TkrSqlStatementBlock& aBlock, TkrSqlExecScope& aScope,
                                  TkrSqlContext& aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                                  int32_t& aRecordsRead, int32_t& aRowsAffected) {
    TScopeGuard push(aContext, aScope);
    if (Database() != nullptr) aBlock.SetDatabase(Database());
    return aBlock.Execute(&aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}

uint32_t TkrSqlTRY::Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                            int32_t& aRecordsRead, int32_t& aRowsAffected) {
    TkrSqlUseGuard use(*this);
    if (aContext == nullptr) krAssertionFailure(kUnit, __LINE__);
    TkrSqlContext& context = *aContext;
    // A statement that was not bound before it runs (one after a schema change) is checked now.
    if (!fPhrasesChecked) CheckCatchPhrases(aContext);
    TkrSqlExecScope scope(estMainBlock);
    // Holds the error beyond the catch clause, so that the conditions and the handler run outside
    // it and the original exception can still be thrown again unchanged.
    std::exception_ptr caught;
    try {
        const uint32_t result = RunUnderScope(*FProtectedBlock, scope, context, aLiveResult, aCursor,
                                              aRecordsRead, aRowsAffected);
        // A failure answered as a code is handled as the error of that code.
        if (result != 0) throw EkrSqlTestException(result);
        return 0;
    } catch (const os::Exception& e) {
        // Only os::Exception and its descendants get here; anything else leaves TRY without a
        // CATCH being tried. The error has to be stored before the conditions are evaluated,
        // because ERROR_MESSAGE and ERROR_CODE in them read it from the context.
        RememberError(context, e);
        caught = std::current_exception();
    }
    for (const auto& part : CatchBlocks) {
        // Any answer other than true, an unknown one from a NULL included, moves on to the next
        // part. With three parts of which the second is true, the first is evaluated and passed
        // over, the second handles the error and the third is not evaluated at all.
        if (part->FCatchPhrase->AsBoolean(aContext) != tsbTrue) continue;
        // A matching CATCH without a handler swallows the error, and the statement counts as
        // successful.
        if (!part->FHandler) return 0;
        // The same scope object served the protected block, so whatever that run left in it is
        // cleared before the handler starts.
        scope.Reset();
        // This is outside the try block: an error raised by the handler goes to the caller and is
        // not offered to the later CATCH parts of this statement.
        return RunUnderScope(*part->FHandler, scope, context, aLiveResult, aCursor, aRecordsRead,
                             aRowsAffected);
    }
    // No condition was true. The exception keeps its type and contents, so an enclosing TRY sees
    // the same error.
    std::rethrow_exception(caught);
}

void TkrSqlTRY::LoadFromStream(TkrSqlPSMReader& aStream) {
    CatchBlocks.clear();
    FProtectedBlock = aStream.ReadNodeAs<TkrSqlStatementBlock>(this);
    // Each part takes at least the marker, version and name length of its frame.
    const int32_t count = aStream.ReadCount(6);
    // Each part is read with this statement as its parent, which AddCatchBlock insists on.
    for (int32_t i = 0; i < count; ++i) AddCatchBlock(aStream.ReadNodeAs<TkrSqlCatchBlock>(this));
    fPhrasesChecked = false;
}

void TkrSqlTRY::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(*FProtectedBlock);
    aStream.WriteInt(CatchBlockCount());
    for (const auto& part : CatchBlocks) aStream.WriteNode(*part);
}

std::u16string TkrSqlTRY::ToString() const {
    std::u16string text = u"TRY " + FProtectedBlock->ToString();
    for (const auto& part : CatchBlocks) text += part->ToString();
    return text + u"END";
}

void TkrSqlTRY::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    FProtectedBlock->Traverse(aCallback, aUserData, aIncludeNested);
    for (const auto& part : CatchBlocks) part->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- SIGNAL -----------------------------------------------------------------------------------------

TkrSqlTHROW::TkrSqlTHROW(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}
TkrSqlTHROW::~TkrSqlTHROW() = default;

void TkrSqlTHROW::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    FExceptionTextExp = krSqlCopyOf(static_cast<const TkrSqlTHROW&>(aSource).FExceptionTextExp, this);
}

bool TkrSqlTHROW::Equals(const TkrSqlNode& aNode) const {
    return &aNode.ClassType() == &ClassType() &&
           krSqlSameNode(FExceptionTextExp, static_cast<const TkrSqlTHROW&>(aNode).FExceptionTextExp);
}

void TkrSqlTHROW::Unbind() {
    if (FExceptionTextExp) FExceptionTextExp->Unbind();
}

bool TkrSqlTHROW::Simplify(TkrSqlContext* aContext) {
    return FExceptionTextExp && FExceptionTextExp->Simplify(aContext);
}

uint32_t TkrSqlTHROW::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    // The expression is required; without it there is nothing to raise, and that is reported as an
    // assertion failure rather than as a signal.
    if (!FExceptionTextExp) krAssertionFailure(kUnit, __LINE__);
    // An error while evaluating the expression passes on in place of the signal. Otherwise the
    // statement always ends in the throw below, whose code lets RememberError recognise a signal
    // and keep its bare text.
    const os::Variant value = FExceptionTextExp->GetValue(aContext);
    // NULL has no text: the error then carries the code's own message.
    throw EkrSqlSignalException(krSqlSignalErrorCode, value.IsNull() ? std::u16string() : value.AsString());
}

void TkrSqlTHROW::LoadFromStream(TkrSqlPSMReader& aStream) {
    FExceptionTextExp = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
}

void TkrSqlTHROW::SaveToStream(TkrSqlPSMWriter& aStream) const {
    if (!FExceptionTextExp) krAssertionFailure(kUnit, __LINE__);
    aStream.WriteNode(*FExceptionTextExp);
}

std::u16string TkrSqlTHROW::ToString() const {
    return u"SIGNAL " + (FExceptionTextExp ? std::u16string(krTrim(FExceptionTextExp->ToString())) : u"");
}

void TkrSqlTHROW::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FExceptionTextExp) FExceptionTextExp->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- ASSERT TABLE -----------------------------------------------------------------------------------

void TkrSqlAssertion::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlAssertion&>(aSource);
    SetTableName1Str(source.TableName1Str());
    SetTableName2Str(source.TableName2Str());
    FIgnoreOrder = source.FIgnoreOrder;
}

bool TkrSqlAssertion::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlAssertion&>(aNode);
    // Table names are compared without regard to case, but by position: A = B and B = A are
    // different statements, although they check the same pair of tables.
    return os::CaseFoldEquals(TableName1Str(), other.TableName1Str()) &&
           os::CaseFoldEquals(TableName2Str(), other.TableName2Str()) && FIgnoreOrder == other.FIgnoreOrder;
}

bool TkrSqlAssertion::RefersTo(std::u16string_view aTableName) {
    return os::CaseFoldEquals(TableName1Str(), aTableName) || os::CaseFoldEquals(TableName2Str(), aTableName);
}

uint32_t TkrSqlAssertion::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    TkrSqlUseGuard use(*this);
    TkrSqlDatabaseProxy* database = Database();
    if (database == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
    // Opens a table read-only and turns a null result into an error, so the code below can use
    // both tables without testing them.
    auto open = [&](const std::u16string& aName) {
        std::unique_ptr<TkrSqlTableProxy> table =
            database->TableByName(this, u"", aName, u"", somReadOnly, false, u"");
        if (!table) RaiseUnableToOpenTable(aName, u"");
        return table;
    };
    std::unique_ptr<TkrSqlTableProxy> table1 = open(TableName1Str());
    std::unique_ptr<TkrSqlTableProxy> table2 = open(TableName2Str());

    const int32_t columns = table1->FieldCount();
    // Checked first, because the loops below use one column index for both tables.
    if (columns != table2->FieldCount()) throw EkrSqlTestException(u"Column counts differ");
    for (int32_t i = 0; i < columns; ++i) {
        const TkrSqlFieldProxy& field1 = *table1->FieldNC(i);
        const TkrSqlFieldProxy& field2 = *table2->FieldNC(i);
        const std::u16string name = field1.Name();
        // Column names have to match exactly, case included, unlike the table names in Equals. The
        // number in the message is the index i, so the first column is reported as #0.
        if (name != field2.Name())
            throw EkrSqlTestException(u"The names of column #%d differs (%s <> %s)",
                                      {i, name, field2.Name()});
        if (field1.GetRealType() != field2.GetRealType())
            throw EkrSqlTestException(u"The type of column #%d (%s) differs", {i, name});
        if (field1.GetSize() != field2.GetSize())
            throw EkrSqlTestException(u"The size of column #%d (%s) differs", {i, name});
    }

    // Sorting both sides on all fields makes rows line up regardless of their stored order, with
    // duplicates kept. The values 1, 1, 2 against 2, 1, 2 become 1, 1, 2 against 1, 2, 2 and
    // differ in row 2. Row numbers in messages then refer to the sorted copies.
    if (FIgnoreOrder) {
        std::unique_ptr<TkrSqlTableProxy> sorted1 = table1->CopySortedOnAllFields(this);
        std::unique_ptr<TkrSqlTableProxy> sorted2 = table2->CopySortedOnAllFields(this);
        // Both copies exist before either original is released by these assignments.
        table1 = std::move(sorted1);
        table2 = std::move(sorted2);
    }

    int32_t rows1 = 0;
    int32_t rows2 = 0;
    bool more1 = table1->First();
    bool more2 = table2->First();
    // Walks both tables in step and ends with the shorter one; the first differing value stops the
    // statement. Two empty tables skip the loop and count as equal.
    while (more1 && more2) {
        ++rows1;
        ++rows2;
        for (int32_t i = 0; i < columns; ++i) {
            TkrSqlFieldProxy& field1 = *table1->FieldNC(i);
            TkrSqlFieldProxy& field2 = *table2->FieldNC(i);
            const os::Variant value1 = field1.GetValue(aContext);
            const os::Variant value2 = field2.GetValue(aContext);
            // Two NULLs count as equal here, although an SQL comparison of them would not be true.
            if (value1.IsNull() && value2.IsNull()) continue;
            if (!CompareFieldValues(roEQ, value1, value2, field1.GetLocaleDesc(), field2.GetLocaleDesc(),
                                    field1.GetDecimals() != 0, field2.GetDecimals() != 0, false))
                throw EkrSqlTestException(u"Value of field %d (%S) differs in row %d (%s vs %s)",
                                          {i, field1.Name(), rows1, ValueText(value1), ValueText(value2)});
        }
        more1 = table1->Next();
        more2 = table2->Next();
    }
    // Counts what is left of the longer table, so that the message gives full totals. With 3 and 5
    // rows, the loop above ends at 3 and 3, and the second loop here takes rows2 to 5. A
    // difference within the first 3 rows would already have been reported instead.
    for (; more1; more1 = table1->Next()) ++rows1;
    for (; more2; more2 = table2->Next()) ++rows2;
    if (rows1 != rows2)
        throw EkrSqlTestException(u"Number of rows differ. Table %s has %d rows whereas table %s has %d rows",
                                  {table1->Name(), rows1, table2->Name(), rows2});
    return 0;
}

void TkrSqlAssertion::LoadFromStream(TkrSqlPSMReader& aStream) {
    SetTableName1Str(aStream.ReadLString());
    SetTableName2Str(aStream.ReadLString());
    // Any byte other than 0 reads as true; SaveToStream writes 1.
    FIgnoreOrder = aStream.ReadByte() != 0;
}

void TkrSqlAssertion::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(TableName1Str());
    aStream.WriteLString(TableName2Str());
    aStream.WriteByte(FIgnoreOrder ? 1 : 0);
}

std::u16string TkrSqlAssertion::ToString() const {
    std::u16string text = u"ASSERT TABLE " + TableName1Str() + u" = " + TableName2Str();
    if (FIgnoreOrder) text += u" IGNORE ORDER";
    return text;
}

void krRegisterErrorHandlingStatements() {
    static std::once_flag once;
    // Repeated calls do nothing more, and a thread that arrives during the first call waits until
    // all the classes are registered.
    std::call_once(once, [] {
        RegisterSqlNodeClass<TkrSqlTRY>();
        RegisterSqlNodeClass<TkrSqlCatchBlock>();
        RegisterSqlNodeClass<TkrSqlTHROW>();
        RegisterSqlNodeClass<TkrSqlAssertion>();
    });
}

}  // namespace kr
