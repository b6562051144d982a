/*
 * Compiles a pattern once with PCRE2 and runs searches against it. The constructor builds three
 * engine objects held in Code: the compiled pattern, the match context with the limits, and the
 * match data. Search overwrites the match data and MatchCount, and both GroupSpan overloads read
 * them, so a group can be asked for only after a Search and describes the latest one. Failures
 * leave as EkrInternalSQLException, with the engine's own message except when a limit is reached.
 */
#include "engine/sql/expr/regular_expression.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <iterator>
#include <memory>

#include "engine/sql/expr/predicates.h"

namespace kr {

namespace {

std::u16string ErrorText(int aCode) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(aCode, buffer, std::size(buffer));
    // The engine returns a negative number instead of a length when it does not know the code or
    // the buffer is too small; the text is then empty.
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), length > 0 ? size_t(length) : 0);
}

[[noreturn]] void RaiseEngineError(int aCode) {
    throw EkrInternalSQLException(u"Error in regular expression: " + ErrorText(aCode));
}

}  // namespace

struct TkrSqlRegularExpression::Code {
    pcre2_code* Pattern = nullptr;
    pcre2_match_context* Limits = nullptr;
    pcre2_match_data* Match = nullptr;
    int MatchCount = 0;
    // Runs for a half-built object too, when the constructor throws. The PCRE2 free functions
    // accept null, so members not yet created need no test.
    ~Code() {
        pcre2_match_data_free(Match);
        pcre2_match_context_free(Limits);
        pcre2_code_free(Pattern);
    }
};

TkrSqlRegularExpression::TkrSqlRegularExpression(std::u16string_view aPattern, bool aIgnoreCase) {
    auto code = std::make_unique<Code>();
    pcre2_compile_context* compileContext = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(compileContext, PCRE2_NEWLINE_ANY);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // With PCRE2_MATCH_INVALID_UTF an unpaired surrogate in the searched text does not make the
    // search fail; it simply cannot be part of a match.
    const uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (aIgnoreCase ? PCRE2_CASELESS : 0u);
    code->Pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(aPattern.data()), aPattern.size(), options,
                                  &errorCode, &errorOffset, compileContext);
    pcre2_compile_context_free(compileContext);
    if (code->Pattern == nullptr) {
        const std::string offset = std::to_string(errorOffset);
        throw EkrInternalSQLException(u"Error in regular expression at offset " +
                                      std::u16string(offset.begin(), offset.end()) + u": " +
                                      ErrorText(errorCode));
    }
    code->Limits = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(code->Limits, krSimilarMatchLimit);
    pcre2_set_depth_limit(code->Limits, krSimilarDepthLimit);
    pcre2_set_heap_limit(code->Limits, krSimilarHeapLimitKiB);
    code->Match = pcre2_match_data_create_from_pattern(code->Pattern, nullptr);
    if (code->Limits == nullptr || code->Match == nullptr) RaiseEngineError(PCRE2_ERROR_NOMEMORY);
    // Ownership passes to the raw pointer last, because the destructor does not run for an object
    // whose constructor threw.
    fCode = code.release();
}

TkrSqlRegularExpression::~TkrSqlRegularExpression() { delete fCode; }

bool TkrSqlRegularExpression::Search(std::u16string_view aText, Span* aSpan) {
    const int rc = pcre2_match(fCode->Pattern, reinterpret_cast<PCRE2_SPTR>(aText.data()), aText.size(), 0, 0,
                               fCode->Match, fCode->Limits);
    // A positive result is the highest group that was set plus one. For (a)|(b) on "a" it is 2, so
    // group 2 counts as unset; on "b" it is 3, and group 1 is recognised by PCRE2_UNSET instead.
    fCode->MatchCount = rc > 0 ? rc : 0;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
        throw EkrInternalSQLException(u"Regular expression exceeded its match limit");
    if (rc < 0) RaiseEngineError(rc);
    if (aSpan != nullptr && !GroupSpan(0u, *aSpan)) return false;
    return true;
}

bool TkrSqlRegularExpression::GroupSpan(uint32_t aNumber, Span& aSpan) const {
    uint32_t groups = 0;
    pcre2_pattern_info(fCode->Pattern, PCRE2_INFO_CAPTURECOUNT, &groups);
    if (aNumber > groups) RaiseEngineError(PCRE2_ERROR_NOSUBSTRING);
    // A group beyond the highest one that took part was not set.
    if (aNumber >= static_cast<uint32_t>(fCode->MatchCount)) return false;
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(fCode->Match);
    const PCRE2_SIZE start = offsets[2 * aNumber], end = offsets[2 * aNumber + 1];
    if (start == PCRE2_UNSET || end < start) return false;
    aSpan = {start, end - start};
    return true;
}

bool TkrSqlRegularExpression::GroupSpan(std::u16string_view aName, Span& aSpan) const {
    // The engine expects a name ending in zero, which a view does not promise, hence the copy.
    const std::u16string name(aName);
    const int number =
        pcre2_substring_number_from_name(fCode->Pattern, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
    if (number < 0) RaiseEngineError(number);
    return GroupSpan(static_cast<uint32_t>(number), aSpan);
}

}  // namespace kr
