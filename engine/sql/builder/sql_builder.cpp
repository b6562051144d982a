/*
 * Turns SQL text into a tree of nodes by tokenizing and parsing a private copy, then replaying the
 * parser's choice codes over the tokens. krCompileSql drives the steps and fills a compiled text,
 * which owns the copy, the tokens, the node arena and the block. The builder keeps two cursors,
 * one for tokens and one for codes, that the rules move as they run. Statement and Build look
 * rules up in a process-wide table, and rules call back into the builder for nested parts. Codes
 * carry no labels, so they must be read in exactly the order the parser wrote them.
 */
#include "engine/sql/builder/sql_builder.h"

#include <cstddef>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/heap.h"
#include "engine/sql/parser/sql_parser.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/tree/sql_thread_spare.h"

namespace kr {

// The families header is expanded twice with different meanings of this macro: here it declares
// the registration functions, in Get it calls them. A family added to that header is thus declared
// and registered together.
#define KR_SQL_RULE_FAMILY(Family) void krRegister##Family##Rules(TkrSqlBuilderRules& aRules);
#include "engine/sql/builder/sql_builder_families.h"
#undef KR_SQL_RULE_FAMILY

namespace {
constexpr std::u16string_view kUnit = u"krSQLParse";

// Indexed by the enum value, so the entries must stand in the order of TkrSqlStatementKind.
constexpr std::u16string_view kStatementKindNames[] = {u"INSERT",
                                                       u"UPDATE",
                                                       u"DELETE",
                                                       u"LOGMESSAGE",
                                                       u"CREATE",
                                                       u"DROP",
                                                       u"ALTER",
                                                       u"ASSERT",
                                                       u"SELECT",
                                                       u"RETURN",
                                                       u"DECLARE",
                                                       u"SET",
                                                       u"LEAVE",
                                                       u"ITERATE",
                                                       u"IF",
                                                       u"WHILE",
                                                       u"REPEAT",
                                                       u"CALL",
                                                       u"routine call",
                                                       u"START TRANSACTION",
                                                       u"COMMIT",
                                                       u"ROLLBACK",
                                                       u"TRY",
                                                       u"SIGNAL",
                                                       u"SET PASSWORDS",
                                                       u"USE",
                                                       u"BEGIN ... END",
                                                       u"EXECUTE IMMEDIATE",
                                                       u"OPEN",
                                                       u"FETCH",
                                                       u"CLOSE",
                                                       u"ENABLE or DISABLE"};
// Catches a missing or surplus name, but not two names in the wrong order.
static_assert(std::size(kStatementKindNames) == static_cast<std::size_t>(TkrSqlStatementKind::Count));

constexpr std::u16string_view kProductionNames[] = {u"value expression", u"search condition",
                                                    u"query expression", u"parenthesized query",
                                                    u"name reference",   u"select block"};
static_assert(std::size(kProductionNames) == static_cast<std::size_t>(TkrSqlProduction::Count));
}  // namespace

std::u16string_view SqlStatementKindName(TkrSqlStatementKind aKind) {
    return kStatementKindNames[static_cast<std::size_t>(aKind)];
}

std::u16string_view SqlProductionName(TkrSqlProduction aProduction) {
    return kProductionNames[static_cast<std::size_t>(aProduction)];
}

// --- Rule table ------------------------------------------------------------------------------------------

void TkrSqlBuilderRules::SetStatementRule(TkrSqlStatementKind aKind, TkrSqlStatementRule aRule) {
    auto& slot = fStatements[static_cast<std::size_t>(aKind)];
    // A null rule is refused because an empty slot is how Statement and Build recognize a
    // construct without a rule.
    if (slot != nullptr || aRule == nullptr) krAssertionFailure(kUnit, __LINE__);
    slot = aRule;
}

void TkrSqlBuilderRules::SetProductionRule(TkrSqlProduction aProduction, TkrSqlProductionRule aRule) {
    auto& slot = fProductions[static_cast<std::size_t>(aProduction)];
    if (slot != nullptr || aRule == nullptr) krAssertionFailure(kUnit, __LINE__);
    slot = aRule;
}

const TkrSqlBuilderRules& TkrSqlBuilderRules::Get() {
    // The language initializes a function's static once, even when several threads arrive
    // together, so the table needs no lock of its own.
    static const TkrSqlBuilderRules rules = [] {
        TkrSqlBuilderRules table;
#define KR_SQL_RULE_FAMILY(Family) krRegister##Family##Rules(table);
#include "engine/sql/builder/sql_builder_families.h"
#undef KR_SQL_RULE_FAMILY
        return table;
    }();
    return rules;
}

// --- Entry -----------------------------------------------------------------------------------------------

namespace {
// The address just past the object, where operator new reserved room for the characters. It is
// computed from the address alone, so the constructor can use it before its members are set.
char16_t* SourceBehind(TkrSqlCompiledText* aText) noexcept { return reinterpret_cast<char16_t*>(aText + 1); }

// A compiled text's allocation starts with its size in bytes, so that the thread can keep the last one
// freed and give it to its next text that fits in it: most texts of a session are about as long. Sizes
// are rounded up to kRoomGranule; one larger than kMostKeptRoom is never kept, nor any while the heap
// fills freed memory with zeros.
struct alignas(std::max_align_t) TRoomHeader {
    std::size_t fBytes;
};
constexpr std::size_t kRoomGranule = 256;
constexpr std::size_t kMostKeptRoom = 16384;
void FreeRoom(void* aRoom) noexcept { ::operator delete(aRoom); }
using TSpareRoom = TkrSqlThreadSpare<void, FreeRoom>;

// The setting is reached through a pointer that may be null, which counts as not wiping.
bool HeapWipesFreedMemory() noexcept {
    const int32_t* secureFree = krHeapTable().SecureFree;
    return secureFree != nullptr && *secureFree != 0;
}

// Steps back from the object to the header in front of it. The room is freed unless it is small
// enough, wiping is off and the thread's spare slot accepts it.
void GiveBackRoom(void* aP) noexcept {
    if (aP == nullptr) return;
    TRoomHeader* room = static_cast<TRoomHeader*>(aP) - 1;
    if (room->fBytes > kMostKeptRoom || HeapWipesFreedMemory() || !TSpareRoom::Keep(room)) FreeRoom(room);
}
}  // namespace

// The characters start right behind the object, so its alignment must be enough for them.
static_assert(alignof(TkrSqlCompiledText) >= alignof(char16_t));
// The object starts right behind the header, so the header's alignment must be enough for the
// object.
static_assert(alignof(TkrSqlCompiledText) <= alignof(TRoomHeader));

void* TkrSqlCompiledText::operator new(std::size_t aSize, SourceRoom aRoom) {
    // Header, object, characters and one more for the closing zero share the allocation.
    const std::size_t need = sizeof(TRoomHeader) + aSize + (aRoom.fLength + 1) * sizeof(char16_t);
    auto* room = static_cast<TRoomHeader*>(TSpareRoom::Take());
    // A spare that is too small is freed rather than put back; the larger room made below may take
    // its place when this text is freed.
    if (room != nullptr && room->fBytes < need) {
        FreeRoom(room);
        room = nullptr;
    }
    if (room == nullptr) {
        // Rounds up to whole granules: a need of 300 gives (300 + 255) / 256 = 2 granules, or 512
        // bytes.
        const std::size_t bytes = (need + kRoomGranule - 1) / kRoomGranule * kRoomGranule;
        room = static_cast<TRoomHeader*>(::operator new(bytes));
        // Records the allocated size, not the need, and a reused room keeps its value. A 512-byte
        // room that held a 300-byte text can therefore still serve a need of 500.
        room->fBytes = bytes;
    }
    return room + 1;
}

// The language calls this form when the constructor throws after the matching operator new, so the
// room is given back in that case too.
void TkrSqlCompiledText::operator delete(void* aP, SourceRoom) noexcept { GiveBackRoom(aP); }

void TkrSqlCompiledText::operator delete(void* aP) noexcept { GiveBackRoom(aP); }

// fSource is set to the room behind the object before the characters are there; the body then
// fills it. The view's length leaves out the closing zero.
TkrSqlCompiledText::TkrSqlCompiledText(std::u16string_view aSource)
    : fSource(SourceBehind(this), aSource.size()), fArena(TkrSqlNodeArena::Create()) {
    char16_t* characters = SourceBehind(this);
    std::char_traits<char16_t>::copy(characters, aSource.data(), aSource.size());
    characters[aSource.size()] = u'\0';
}

TkrSqlCompiledText::~TkrSqlCompiledText() {
    // The block is missing when compilation failed before it was assigned.
    if (fBlock) fBlock->PrepareDestroy();
    fBlock.reset();
    // Must follow the reset, because destroying the nodes still touches memory of the arena. The
    // tokens go later still, as members are destroyed after this body.
    fArena->Release();
}

std::unique_ptr<TkrSqlCompiledText> krCompileSql(std::u16string_view aText) {
    // Owned from the start, so an exception from any later step also frees the text, its tokens
    // and its arena.
    std::unique_ptr<TkrSqlCompiledText> compiled(new (TkrSqlCompiledText::SourceRoom{aText.size()})
                                                     TkrSqlCompiledText(aText));
    // The tokenizer works on the copy, not on aText, so the records do not depend on the caller's
    // characters after the return.
    const std::u16string_view source = compiled->fSource;
    TkrSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(source.data(), source.size(), false, compiled->fTokens))
        throw EkrInternalSQLException(SqlInvalidTokenMessage(compiled->fTokens));
    TkrSQLParser parser(&compiled->fTokens);
    if (!parser.Parse()) throw EkrInternalSQLException(SqlSyntaxErrorMessage(parser));
    TkrSqlBuilder builder(parser, TkrSqlBuilderRules::Get());
    // The nodes of the text come from its arena; later ones (simplification, binding) from the heap.
    const TkrSqlNodeArenaScope nodes(compiled->fArena);
    // If a rule throws, the arena scope ends before compiled is destroyed, since locals go in
    // reverse order, and the arena is released last.
    compiled->fBlock = builder.CompileBlock();
    // The count is complete only once the whole block is built.
    compiled->fDeclaresLocals = builder.LocalDeclarations() != 0;
    return compiled;
}

// --- Builder ---------------------------------------------------------------------------------------------

TkrSqlBuilder::TkrSqlBuilder(const TkrSQLParser& aParser, const TkrSqlBuilderRules& aRules)
    : fTokens(aParser.TokenList()),
      fCodes(aParser.Codes().data()),
      fCodeCount(static_cast<int32_t>(aParser.Codes().size())),
      fRules(aRules) {}

void TkrSqlBuilder::RaiseCodesOverrun() { krAssertionFailure(kUnit, __LINE__); }

void TkrSqlBuilder::RaiseUnexpectedCode() { krAssertionFailure(kUnit, __LINE__); }

void TkrSqlBuilder::Skip(int32_t aCount) {
    // The cursor may reach the token count, one past the last token, but not go beyond it.
    if (aCount < 0 || fTokenPtr + aCount > fTokens->TokenCount()) krAssertionFailure(kUnit, __LINE__);
    fTokenPtr += aCount;
}

PTokenRecord TkrSqlBuilder::Take() {
    Skip(1);
    return fTokens->TokenPtr(fTokenPtr - 1);
}

PTokenRecord TkrSqlBuilder::NextToken() const {
    const int32_t index = fTokenPtr < fTokens->TokenCount() ? fTokenPtr : fTokens->TokenCount() - 1;
    return index < 0 ? nullptr : fTokens->TokenPtr(index);
}

std::u16string TkrSqlBuilder::Location(PTokenRecord aToken) {
    if (aToken == nullptr) return u" at line 1, pos 1";
    return TokenRecLocation(aToken);
}

uint64_t TkrSqlBuilder::UnsignedValue(PTokenRecord aToken, uint64_t aMax) {
    uint64_t value = 0;
    // An empty token has no digits and is refused like a bad one.
    bool inRange = TokenRecLen(aToken) > 0;
    for (const char16_t c : TokenRecText(aToken)) {
        if (c < u'0' || c > u'9') {
            inRange = false;
            break;
        }
        const uint64_t digit = static_cast<uint64_t>(c - u'0');
        // Tests before multiplying, so value cannot overflow. With a maximum of 4294967295 and
        // value 429496729, digit 5 gives a limit of 429496729 and passes, while digit 6 gives
        // 429496728 and is refused.
        if (value > (aMax - digit) / 10) {
            inRange = false;
            break;
        }
        value = value * 10 + digit;
    }
    if (!inRange)
        throw EkrInternalSQLException(u"Value out of range at line %d, pos %d",
                                      {TokenRecStartLine(aToken), TokenRecStartPos(aToken)});
    return value;
}

PTokenRecord TkrSqlBuilder::Name() {
    // Which form of name was taken makes no difference here, but its code must be consumed or the
    // next primitive would read it. UnquotedName has no such code.
    Alt();
    return Take();
}

bool TkrSqlBuilder::SwitchState() {
    const bool on = Alt() == 0;
    Skip();
    return on;
}

std::unique_ptr<TkrSqlBlock> TkrSqlBuilder::CompileBlock() {
    auto block = std::make_unique<TkrSqlBlock>();
    // Set before any rule runs, so that rules can reach the block through Block() while it is
    // still being filled.
    fBlock = block.get();
    std::vector<std::pair<std::u16string, bool>> features;
    while (RepNext()) BlockSwitch(*block, features);
    // Handed over once after the loop, and not at all when the text has no feature switch.
    if (!features.empty()) block->SetFeatureSwitches(std::move(features));
    List([&] {
        // An element may be empty: its code is then 0 and nothing is added, so a separator with no
        // statement after it is accepted.
        if (Opt()) block->AddStatement(SwitchedStatement(block.get()));
    });
    Skip();  // the end token
    // Leftover codes mean that some rule read too few; reading too many is caught in Code().
    if (fCodePtr != fCodeCount) krAssertionFailure(kUnit, __LINE__);
    return block;
}

void TkrSqlBuilder::BlockSwitch(TkrSqlBlock& aBlock,
                                std::vector<std::pair<std::u16string, bool>>& aFeatures) {
    switch (Alt()) {
        case 0:  // #L + or -
            Skip();
            aBlock.SetLogging(SwitchState());
            break;
        case 1: {  // #T milliseconds
            Skip();
            const PTokenRecord number = Take();
            // The token is passed along with its value, and a number above UINT32_MAX raises
            // before the block is changed.
            aBlock.SetTimeout(number, static_cast<uint32_t>(UnsignedValue(number, UINT32_MAX)));
            break;
        }
        case 2: {  // #OPT ::group::item [= 'value']
            // Two tokens, the switch word and the first "::"; the second "::" is skipped between
            // the names.
            Skip(2);
            const PTokenRecord group = UnquotedName();
            Skip();
            const PTokenRecord item = UnquotedName();
            // Stays null when no value is given.
            PTokenRecord value = nullptr;
            if (Opt()) {
                Skip();
                value = Take();
            }
            aBlock.AddSwitch(group, item, value);
            break;
        }
        case 3:  // #V + or -
            Skip();
            aBlock.SetVerboseLogging(SwitchState());
            break;
        case 4: {  // #F name + or -
            Skip();
            const PTokenRecord name = Name();
            const bool on = SwitchState();
            // Copies the name's text. Repeated names are not merged: #F x + and then #F x - give
            // two entries in that order.
            aFeatures.emplace_back(std::u16string(TokenRecText(name)), on);
            break;
        }
        default:
            krAssertionFailure(kUnit, __LINE__);
    }
}

std::unique_ptr<TkrSqlRootNode> TkrSqlBuilder::SwitchedStatement(TkrSqlNode* aParent) {
    // The values that hold without a switch. When a switch is repeated, the last one wins.
    bool copyBlobs = false;
    bool useIndexes = true;
    bool allowSimplification = true;
    while (RepNext()) {
        const int32_t which = Alt();
        Skip();
        const bool on = SwitchState();
        if (which == 0)
            copyBlobs = on;
        else if (which == 1)
            useIndexes = on;
        else
            allowSimplification = on;
    }
    std::unique_ptr<TkrSqlRootNode> statement = Statement(aParent);
    if (statement) {
        // The first two are passed on only when they differ from their starting values;
        // simplification is set either way.
        if (copyBlobs) statement->SetCopyBlobs(true);
        if (!useIndexes) statement->SetUseIndexes(false);
        statement->SetAllowSimplification(allowSimplification);
    }
    return statement;
}

std::unique_ptr<TkrSqlRootNode> TkrSqlBuilder::Statement(TkrSqlNode* aParent) {
    // Looked at without consuming it, so the refusal below can name the place where the statement
    // begins.
    const PTokenRecord first = NextToken();
    const int32_t which = Alt();
    // Checked before the cast, as the value indexes the rule table and the name table.
    if (which < 0 || which >= static_cast<int32_t>(TkrSqlStatementKind::Count))
        krAssertionFailure(kUnit, __LINE__);
    const auto kind = static_cast<TkrSqlStatementKind>(which);
    const TkrSqlStatementRule rule = fRules.StatementRule(kind);
    if (rule == nullptr)
        throw EkrInternalSQLException(u"Statement not supported yet: " +
                                      std::u16string(SqlStatementKindName(kind)) + Location(first));
    return rule(*this, aParent);
}

std::unique_ptr<TkrSqlNode> TkrSqlBuilder::Build(TkrSqlProduction aProduction, TkrSqlNode* aParent) {
    const TkrSqlProductionRule rule = fRules.ProductionRule(aProduction);
    if (rule == nullptr)
        throw EkrInternalSQLException(u"Construct not supported yet: " +
                                      std::u16string(SqlProductionName(aProduction)) + Location(NextToken()));
    std::unique_ptr<TkrSqlNode> node = rule(*this, aParent);
    // Callers can use the node without a null check.
    if (!node) krAssertionFailure(kUnit, __LINE__);
    return node;
}

void TkrSqlBuilder::FillStatementList(TkrSqlStatementBlock& aBlock) {
    // Needs at least one statement, as List expects an element first. In "a; b;" the first
    // semicolon is the list's separator and the second is left for the Skip below.
    List([&] { aBlock.AddStatement(Statement(&aBlock)); });
    Skip();  // the final ";"
}

std::unique_ptr<TkrSqlStatementBlock> TkrSqlBuilder::RoutineStatement(TkrSqlNode* aParent) {
    if (Alt() == 0) {
        // Calls the compound rule directly: this production's own choice already stood for the
        // kind, and going through Statement would read one more code.
        std::unique_ptr<TkrSqlRootNode> compound =
            fRules.StatementRule(TkrSqlStatementKind::Compound)(*this, aParent);
        // Guards the downcast that follows, since the rule promises no more than a root node.
        if (!compound->Is<TkrSqlStatementBlock>()) krAssertionFailure(kUnit, __LINE__);
        return std::unique_ptr<TkrSqlStatementBlock>(static_cast<TkrSqlStatementBlock*>(compound.release()));
    }
    // Wraps the lone statement, so callers get a statement block in both cases. The block is made
    // first because it is the statement's parent.
    auto block = std::make_unique<TkrSqlStatementBlock>(aParent);
    block->AddStatement(Statement(block.get()));
    return block;
}

std::unique_ptr<TkrSqlStatementBlock> TkrSqlBuilder::StatementList(TkrSqlNode* aParent) {
    auto block = std::make_unique<TkrSqlStatementBlock>(aParent);
    FillStatementList(*block);
    return block;
}

}  // namespace kr
