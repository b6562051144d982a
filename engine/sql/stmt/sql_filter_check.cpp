/*
 * Turns the text of a SQL condition into something that can be tested against one record at a
 * time, and supplies the filter and CHECK statements built on it. The text is tokenized, parsed
 * and built into a node tree once, and an evaluator then pairs that tree with a context whose two
 * hooks lead column lookups back to the owning statement: one resolves a name to an index and
 * type, the other fetches the value at that index. Names must be bound before a value can be
 * computed; a filter binds in its constructor, a CHECK at its first evaluation. The context and
 * the tree are reused from record to record, so each evaluation first refreshes the time and row
 * stamp kept in the context.
 */
#include "engine/sql/stmt/sql_filter_check.h"

#include <cstring>
#include <vector>

#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/sql_filter.h"
#include "engine/dictionary/validation_engines.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/loggable_component.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/server_engine.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/builder/build_support.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/parser/sql_parser.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/stmt/sql_engine.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "platform/codepage.h"
#include "platform/date_time.h"
#include "platform/text.h"

namespace kr {

namespace {

// The length of "SELECT * FROM x WHERE ": error positions on line 1 are counted as if the condition
// followed it, so that messages read as users know them.
constexpr size_t kConditionOffset = 22;

// The message quotes the condition as the caller gave it, without the blanks that Compile puts in
// front.
[[noreturn]] void RefuseAsFilter(std::u16string_view aCondition) {
    throw EkrInternalSQLException(
        u"The statement \"%s\" cannot be used as a stand-alone SQL filter statement", {aCondition});
}

// The locale id and catalog mode of the SQL engine of the cursor's server engine (0 and dmPersistant
// without one).
void EngineSettings(TkrAbstractCursor* aCursor, int32_t& aLCID, TkrSqlPSMDictionaryMode& aMode) {
    // Both results are set before any cast is tried, so a null cursor or an engine of another kind
    // leaves usable settings behind.
    aLCID = 0;
    aMode = dmPersistant;
    auto* server =
        aCursor != nullptr ? dynamic_cast<TkrServerEngine*>(aCursor->asoGetServerEngine()) : nullptr;
    if (auto* sql = server != nullptr ? dynamic_cast<TkrSqlEngine*>(server->SqlEngine()) : nullptr) {
        aLCID = sql->LCID();
        aMode = sql->DictionaryMode();
    }
}

class TkrSqlFilterStatement final : public TkrBaseSqlFilterStatement {
  public:
    // The hooks capture this and call methods of the base class, which is already constructed when
    // the evaluator is. The evaluator's constructor only stores them; their first use comes with
    // Bind in the body, so an unknown column name makes the construction itself fail.
    TkrSqlFilterStatement(IkrFieldsSource* aFieldsSource, std::u16string_view aSqlText,
                          std::u16string_view aAlias)
        : TkrBaseSqlFilterStatement(aFieldsSource),
          sfsEvaluator(
              aSqlText, CursorOf(aFieldsSource), true,
              [this](std::u16string_view aName, TkrFieldType& aType, int32_t& aSize, int32_t& aDec,
                     const TkrLocaleDescriptor*& aLocale) {
                  return bsfsGetFieldInfo(aName, aType, aSize, aDec, aLocale);
              },
              [this](int32_t aIndex) { return bsfsGetFieldValue(aIndex); },
              krConditionTableNames(CursorOf(aFieldsSource), aAlias)) {
        sfsEvaluator.Bind();
    }

  protected:
    // Only a definite true passes. With a NULL in column a, the condition a > 5 is unknown, and
    // the record is filtered out.
    bool EvaluateFilter() override { return sfsEvaluator.Evaluate(taNone) == tsbTrue; }

    // Static because it is needed while the members are still being initialized.
    static TkrAbstractCursor* CursorOf(IkrFieldsSource* aFieldsSource) {
        return aFieldsSource != nullptr ? aFieldsSource->GetCursor() : nullptr;
    }

  private:
    TkrSqlConditionEvaluator sfsEvaluator;
};

class TkrSqlCheckStatement final : public TkrBaseSqlCheckStatement {
  public:
    // Nothing is bound here, so wrong column names do not surface until the first evaluation or
    // ResolveRecordColumns. The last argument is nullopt rather than an empty list: with no list,
    // a column qualified with any name can be taken as the record's own.
    TkrSqlCheckStatement(const TkrFieldsDescriptor& aFieldsDescriptor,
                         const TkrFieldDescriptor* aFieldDescriptor, IkrEngineCursor* aCursor,
                         std::u16string_view aSqlText)
        : TkrBaseSqlCheckStatement(aFieldsDescriptor, aFieldDescriptor, aCursor),
          scsEvaluator(
              aSqlText, aCursor != nullptr ? aCursor->ecSqlCursor() : nullptr, false,
              [this](std::u16string_view aName, TkrFieldType& aType, int32_t& aSize, int32_t& aDec,
                     const TkrLocaleDescriptor*& aLocale) {
                  const TkrFieldDescriptor* field = nullptr;
                  const int32_t index = ResolveColumn(aName, aType, aSize, aDec, field);
                  // The locale comes from the resolved field's descriptor; when the name yields no
                  // descriptor, the locale is null.
                  aLocale = field != nullptr ? field->ldiOuterGetUsedLocaleDescriptor() : nullptr;
                  return index;
              },
              [this](int32_t aIndex) { return ColumnValue(aIndex); }, std::nullopt) {}

    // A statement made only to resolve its names has no cursor; its BLOB columns are judged as a
    // table's cursor will read them.
    bool BlobsSupported() const override { return bscsCursor != nullptr || scsResolvingOnly; }
    void ResolveRecordColumns() override {
        // Set before the binding starts, because binding runs the resolver hook and BlobsSupported
        // must already give its answer by then.
        scsResolvingOnly = bscsCursor == nullptr;
        scsEvaluator.BindRecordColumns();
    }

    // The BLOB's content in the version asked for: NULL when empty, text for memo kinds, else bytes.
    os::Variant BlobAsVariant(const TkrFieldDescriptor& aField, int64_t aBlobNr, bool aOld) override {
        if (bscsCursor == nullptr) return os::Variant::Null();
        const int32_t field = bscsFieldsDescriptor.GetFieldFromName(aField.Name());
        // The length is asked for first and the whole content is then read from offset 0. With
        // length 0 the read is skipped and the empty buffer becomes NULL below. A nonzero code
        // from either call is an engine error and is thrown.
        uint32_t length = 0;
        if (const uint32_t code = bscsCursor->sbcBlobGetLength(field, aBlobNr, length, aOld))
            throw EkrSqlCheckStatementException(code);
        std::vector<uint8_t> data;
        if (length > 0)
            if (const uint32_t code = bscsCursor->sbcBlobRead(field, aBlobNr, 0, length, data, aOld))
                throw EkrSqlCheckStatementException(code);
        return krBlobContentAsVariant(aField, std::move(data));
    }

  protected:
    bool Evaluate() override {
        // The presence of an old record decides between update and insert. Only a definite false
        // fails: with a NULL in column a, the condition a > 5 is unknown, and the record is
        // accepted, the opposite of a filter.
        return scsEvaluator.Evaluate(bscsOldRecord != nullptr ? taUpdating : taInserting) != tsbFalse;
    }

  private:
    TkrSqlConditionEvaluator scsEvaluator;
    bool scsResolvingOnly = false;
};

// The address of this function also serves as its identity: the same pointer is passed when
// installing and when removing. The same holds for NewCheckStatement.
std::unique_ptr<TkrBaseSqlFilterStatement> NewFilterStatement(IkrFieldsSource* aFieldsSource,
                                                              std::u16string_view aSqlText,
                                                              std::u16string_view aAlias) {
    return std::make_unique<TkrSqlFilterStatement>(aFieldsSource, aSqlText, aAlias);
}

std::unique_ptr<TkrBaseSqlCheckStatement> NewCheckStatement(const TkrFieldsDescriptor& aFieldsDescriptor,
                                                            const TkrFieldDescriptor* aFieldDescriptor,
                                                            IkrEngineCursor* aCursor,
                                                            std::u16string_view aSqlText) {
    return std::make_unique<TkrSqlCheckStatement>(aFieldsDescriptor, aFieldDescriptor, aCursor, aSqlText);
}

}  // namespace

os::Variant krBlobContentAsVariant(const TkrFieldDescriptor& aField, std::vector<uint8_t> aData) {
    if (aData.empty()) return os::Variant::Null();
    switch (aField.Type()) {
        case krtBlobWideMemo: {
            // Two bytes make one UTF-16 unit, so 10 bytes give 5 units. An odd last byte is
            // dropped: 5 bytes give 2 units, and the copy takes 4 bytes.
            std::u16string text(aData.size() / 2, u'\0');
            std::memcpy(text.data(), aData.data(), text.size() * 2);
            return os::Variant(std::move(text));
        }
        case krtBlobMemo:
            return os::Variant(os::CodePageToUtf16(
                std::string_view(reinterpret_cast<const char*>(aData.data()), aData.size()),
                aField.UsedStorageCodePage()));
        default:
            return os::Variant::FromBytes(std::move(aData));
    }
}

bool krInsideSubQuery(const TkrSqlNode& aNode) {
    // The walk starts at the parent, so a SELECT does not count as being inside itself, while one
    // nested in another SELECT does.
    for (const TkrSqlNode* up = aNode.Parent(); up != nullptr; up = up->Parent())
        if (up->Is<TkrSqlSELECT>()) return true;
    return false;
}

std::vector<std::u16string> krConditionTableNames(TkrAbstractCursor* aCursor, std::u16string_view aAlias) {
    std::vector<std::u16string> names;
    // A cursor of another kind adds no name, just as a null one does. For a cursor whose root name
    // is orders and the alias o, the result is orders, o. The list may be empty, which is still a
    // list and not the same as passing none to the evaluator.
    if (auto* cursor = dynamic_cast<TkrSqlAbstractCursor*>(aCursor))
        names.push_back(cursor->sbcGetRootName());
    if (!aAlias.empty()) names.emplace_back(aAlias);
    return names;
}

TkrSqlConditionEvaluator::TkrSqlConditionEvaluator(std::u16string_view aCondition, TkrAbstractCursor* aCursor,
                                                   bool aIsFilter, TkrSqlExternalColumnResolver aResolver,
                                                   TkrSqlExternalColumnGetter aGetter,
                                                   std::optional<std::vector<std::u16string>> aTables)
    : fCursor(aCursor), fCompiled(TkrSqlCompiledCondition::Compile(aCondition)) {
    auto* database =
        aCursor != nullptr ? dynamic_cast<TkrSqlAbstractDatabase*>(aCursor->Database()) : nullptr;
    // The condition is compiled before this point because its tree tells whether a database is
    // needed. A condition without a sub-query acquires no proxy, and its context is then created
    // without one.
    if (database != nullptr && fCompiled->ReadsTables()) {
        int32_t lcid = 0;
        TkrSqlPSMDictionaryMode mode = dmPersistant;
        EngineSettings(aCursor, lcid, mode);
        fProxy = krAcquireDatabaseProxy(database, lcid, mode);
        // The block must know its database before Bind reaches the sub-queries.
        fCompiled->Block().SetDatabase(fProxy.get());
    }
    fContext = std::make_unique<TkrSqlContext>(fProxy.get(), os::Now(), nullptr);
    fContext->SetIsSqlFilter(aIsFilter);
    fContext->SetExternalColumnResolver(std::move(aResolver));
    fContext->SetExternalColumnGetter(std::move(aGetter));
    fContext->SetExternalColumnTables(std::move(aTables));
}

TkrSqlConditionEvaluator::~TkrSqlConditionEvaluator() {
    // The nodes go before the proxy they were bound to.
    fCompiled.reset();
    fContext.reset();
    // Comes last because both the tree and the context hold plain pointers to the proxy.
    krReleaseDatabaseProxy(fProxy);
}

// Asking a node for its type is what resolves it, which is why the returned types are discarded.
// The condition itself goes first, then the traversal reaches what that step left unresolved.
void TkrSqlConditionEvaluator::Bind() {
    TkrSqlCondExp& condition = fCompiled->Condition();
    TkrSqlContext* context = fContext.get();
    (void)condition.GetType(context);
    // Sub-queries are bound too, outermost first, so that a wrong name in one fails here. A column of the
    // record under test read inside a sub-query is no enclosing query's column: nothing else tells the
    // queries around it that their result changes with the record, so they are told here.
    condition.Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (aNode.Is<TkrSqlSELECT>()) {
                auto& select = static_cast<TkrSqlSELECT&>(aNode);
                // Binding an outer query may already have bound this one, and a Bind that failed
                // halfway may be repeated; the test keeps a query from being bound twice.
                if (!select.IsBound()) select.Bind(false, context);
                return;
            }
            if (!aNode.Is<TkrSqlFieldRef>()) return;
            auto& column = static_cast<TkrSqlFieldRef&>(aNode);
            if (column.FieldNameStr().empty()) return;  // a * its query expands
            (void)column.GetType(context);
            // A negative index means the column was not resolved through the record's hook, so it
            // does not make any query depend on the record.
            if (column.ExternalIndex() < 0) return;
            // The walk goes up to the root and marks every SELECT on the way, not just the
            // nearest. If a record column is read two sub-queries deep, the outer one changes with
            // the record too, and a result kept for it would be stale.
            for (TkrSqlNode* up = column.Parent(); up != nullptr; up = up->Parent())
                if (up->Is<TkrSqlSELECT>()) static_cast<TkrSqlSELECT*>(up)->MarkDependent();
        },
        nullptr, true);
    // Set only after everything has resolved. If a name fails, the flag stays false and the next
    // evaluation tries to bind again.
    fBound = true;
}

// Leaves fBound untouched on purpose of the split: a later evaluation still runs the full Bind,
// sub-queries included.
void TkrSqlConditionEvaluator::BindRecordColumns() {
    fCompiled->Condition().Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (!aNode.Is<TkrSqlFieldRef>() || krInsideSubQuery(aNode)) return;
            auto& column = static_cast<TkrSqlFieldRef&>(aNode);
            // A function call is resolved as well, so that a call of no known function is refused with
            // the columns; its arguments are visited on their own.
            if (column.FieldNameStr().empty()) return;
            (void)column.GetType(fContext.get());
        },
        nullptr, true);
}

TkrSqlTriStateBool TkrSqlConditionEvaluator::Evaluate(TkrSqlTriggerAction aAction) {
    // The action, time and row stamp are put into the context before binding and evaluation, since
    // both work with that same context.
    fContext->SetTriggerAction(aAction);
    fContext->UpdateTime();
    // Each record is a row of its own: results of sub-queries that read it are not taken from the last.
    fContext->StampNewRow();
    try {
        if (!fBound) Bind();
        return fCompiled->Condition().AsBoolean(fContext.get());
    } catch (const std::exception& e) {
        throw;
    }
}

// Leaves the trigger action as the last Evaluate set it, or at the context's initial one.
os::Variant TkrSqlConditionEvaluator::Value() {
    fContext->UpdateTime();
    fContext->StampNewRow();
    if (!fBound) Bind();
    return fCompiled->Condition().GetValue(fContext.get());
}

void TkrSqlConditionEvaluator::Log(std::u16string_view aText) noexcept {
    try {
        if (TkrBaseServerEngine* engine = fCursor != nullptr ? fCursor->asoGetServerEngine() : nullptr)
            engine->lcLog(u"SQL condition failed on a record: " + std::u16string(aText), 0, lpDebug);
    } catch (...) {
        // The log is out of reach; the record fails all the same.
    }
}

std::unique_ptr<TkrSqlCompiledCondition> TkrSqlCompiledCondition::Compile(std::u16string_view aCondition) {
    std::unique_ptr<TkrSqlCompiledCondition> compiled(new TkrSqlCompiledCondition);
    compiled->fSource.assign(kConditionOffset, u' ');
    compiled->fSource.append(aCondition);
    const std::u16string& source = compiled->fSource;
    TkrSQLTokenizer tokenizer;
    const bool scanned = tokenizer.Tokenize(source.data(), source.size(), false, false, compiled->fTokens);
    // The error message and the parser below both need a token list, even when the tokenizer
    // delivered none.
    if (!compiled->fTokens) compiled->fTokens = std::make_unique<TTokenList>();
    if (!scanned) throw EkrInternalSQLException(SqlInvalidTokenMessage(*compiled->fTokens));
    const TTokenList& tokens = *compiled->fTokens;
    TkrSQLParser parser(compiled->fTokens.get());
    if (!parser.ParseSearchCondition()) throw EkrInternalSQLException(SqlSyntaxErrorMessage(parser));
    // What follows the condition: a failure reached beyond it is a syntax error inside the condition;
    // anything else but semicolons is a text that is more than a condition.
    const int32_t end = parser.TokenPtr;
    // For "a = 1;;" the scan skips both semicolons, reaches the end and accepts the text. For "a =
    // 1; b = 2" it stops at b, and the text is rejected.
    int32_t next = end;
    while (next < tokens.TokenCount() && tokens.GetTokenType(next) == tkSemicolon) ++next;
    if (next < tokens.TokenCount() && tokens.GetTokenType(next) != tkEof) {
        if (parser.FailedTokenIndex() > end) throw EkrInternalSQLException(SqlSyntaxErrorMessage(parser));
        RefuseAsFilter(aCondition);
    }
    // This must be the padded text, because the tokens were scanned from it and their positions
    // refer to it.
    parser.SetSource(source);
    compiled->fBlock = std::make_unique<TkrSqlBlock>();
    TkrSqlBuilder builder(parser, TkrSqlBuilderRules::Get());
    std::unique_ptr<TkrSqlCondExp> condition = krBuildSearchCondition(builder, compiled->fBlock.get());
    // The plain pointer is taken before ownership moves to fRoot; it gives typed access to the
    // same node and must not outlive it.
    compiled->fCondition = condition.get();
    compiled->fRoot = std::move(condition);
    return compiled;
}

TkrSqlCompiledCondition::~TkrSqlCompiledCondition() {
    // The pointer is null when Compile threw before the tree was built. Otherwise the condition is
    // unbound while its nodes and block still exist, and the nodes are destroyed before the block
    // they belong to.
    if (fCondition != nullptr) fCondition->Unbind();
    fRoot.reset();
    fBlock.reset();
}

bool TkrSqlCompiledCondition::ReadsTables() const {
    bool found = false;
    // Once a SELECT has been seen the result stays true, whatever nodes follow.
    fCondition->Traverse([&](TkrSqlNode& aNode, void*) { found = found || aNode.Is<TkrSqlSELECT>(); },
                         nullptr, true);
    return found;
}

void krInstallSqlFilterAndCheckStatements() noexcept {
    krSetSqlFilterStatementClass(&NewFilterStatement);
    krSetSqlCheckStatementClass(&NewCheckStatement);
}

void krRemoveSqlFilterAndCheckStatements() noexcept {
    krClearSqlFilterStatementClass(&NewFilterStatement);
    krClearSqlCheckStatementClass(&NewCheckStatement);
}

}  // namespace kr
