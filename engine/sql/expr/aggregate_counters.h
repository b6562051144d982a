#pragma once
// The accumulators of the aggregate functions COUNT, MIN, MAX, SUM, AVG, MED, STD and LIST, the set of
// values a DISTINCT aggregate has already seen, and the result type and final value of each function.
//
// An accumulator is fed one non-NULL value per row (Add; COUNT(*) calls Increment) and answers its
// current value; Reset starts a new group. An accumulator that has been fed nothing answers NULL (COUNT
// answers 0).
//
// - SUM: integers add exactly in 64 bits and an overflow raises "Arithmetic overflow"; a floating value
//   turns the sum into a double; a decimal (formatted BCD) value turns it into a decimal sum.
// - AVG: the sum divided by the count (real division); over integers the final value is truncated
//   toward zero (AVG of 1 and 2 is 1).
// - MED and STD accept every numeric kind (decimals keep their digits in the variant forms); STD is the
//   sample standard deviation, 0 for a single value.
// - LIST: texts trimmed of control characters and blanks at both ends, joined by ", "; line breaks
//   inside a value survive; DISTINCT lists each text once regardless of case, in sorted order.
//
// Errors: "Not implemented" (EkrInternalSQLException) when an accumulator is asked for another
// function's value.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/field_types.h"
#include "platform/variant.h"

namespace kr {

class TkrLocaleDescriptor;

enum TkrSQLAggFunction : uint8_t { agCount, agMin, agMax, agSum, agAvg, agMed, agSTD, agList };

// "COUNT", "MIN", ... by value.
const char16_t* krAggFunctionName(TkrSQLAggFunction aFunction) noexcept;
// Whether the function accepts an argument of the type (SUM, AVG, MED and STD only numbers).
bool krAggValidType(TkrSQLAggFunction aFunction, TkrFieldType aType) noexcept;
// The result type over an argument of type aArgType (aHasArgument false for COUNT(*)). LIST over a
// non-character argument raises EkrSqlException "The LIST aggregate function expects an argument of
// character type".
TkrFieldType krAggResultType(TkrSQLAggFunction aFunction, bool aHasArgument, TkrFieldType aArgType);

// aVisit.template operator()<T>() for the C++ type T in which a column of aType stores its number (Byte
// uint8_t, Int8 int8_t, Word16 uint16_t, Int16 int16_t, Int32 int32_t, Int64 int64_t, Single float,
// Double double: the types krLoadDirectInteger and krLoadDirectFloat read), aOther() for any other type.
template <typename Visit, typename Other>
auto krVisitStoredNumberType(TkrFieldType aType, Visit&& aVisit, Other&& aOther) {
    switch (aType) {
        case krtByte:
            return aVisit.template operator()<uint8_t>();
        case krtInt8:
            return aVisit.template operator()<int8_t>();
        case krtWord16:
            return aVisit.template operator()<uint16_t>();
        case krtInt16:
            return aVisit.template operator()<int16_t>();
        case krtInt32:
            return aVisit.template operator()<int32_t>();
        case krtInt64:
            return aVisit.template operator()<int64_t>();
        case krtSingle:
            return aVisit.template operator()<float>();
        case krtDouble:
            return aVisit.template operator()<double>();
        default:
            return aOther();
    }
}

class TAggCounter;
// Feeds the number stored at aData (not NULL) by a column of one number type to an accumulator, with the
// effect AddInteger or AddDouble has on it; false as they answer false.
using TkrAggStoredAdd = bool (*)(TAggCounter& aCounter, const uint8_t* aData);

class TAggCounter {
  public:
    explicit TAggCounter(bool aDistinct) : fDistinct(aDistinct) {}
    virtual ~TAggCounter() = default;
    TAggCounter(const TAggCounter&) = delete;
    TAggCounter& operator=(const TAggCounter&) = delete;

    int64_t Count() const noexcept { return FCount; }
    virtual os::Variant GetMax() const;
    virtual os::Variant GetMin() const;
    virtual os::Variant GetSum() const;
    virtual os::Variant GetAvg() const;
    virtual os::Variant GetMed() const;
    virtual os::Variant GetSTD() const;
    virtual std::u16string GetList() const;
    // Feeds a value that is not NULL.
    virtual void Add(const os::Variant& aValue) = 0;
    // Feed an integer (a variant of Int64 kind when aInt64, else of Int32 kind) or a floating value
    // that is not NULL without building a variant, with the effect Add has on that variant. False when
    // the accumulator takes the value only through Add; it has then not been counted.
    virtual bool AddInteger(int64_t /*aValue*/, bool /*aInt64*/) { return false; }
    virtual bool AddDouble(double /*aValue*/) { return false; }
    // The feeder of the numbers a column of aType stores (one of the types krLoadDirectInteger and
    // krLoadDirectFloat read), nullptr when this accumulator has none: AddInteger and AddDouble serve.
    virtual TkrAggStoredAdd StoredAdder(TkrFieldType /*aType*/) const { return nullptr; }
    // Counts a row without a value (COUNT(*)).
    virtual void Increment();
    virtual void Reset();

  protected:
    int64_t FCount = 0;
    bool fDistinct = false;
};

// The accumulator of a function; aVariantForm chooses the variant forms of MED and STD (decimal
// arguments).
std::unique_ptr<TAggCounter> krCreateAggCounter(TkrSQLAggFunction aFunction, bool aDistinct,
                                                bool aVariantForm);

// The aggregate's value from its accumulator: COUNT as Int64, AVG over an integer result type
// truncated toward zero (NULL stays NULL), LIST as a wide string, the others as the accumulator answers.
os::Variant krAggregateValue(TkrSQLAggFunction aFunction, const TAggCounter& aCounter,
                             TkrFieldType aResultType);

// The values a DISTINCT aggregate has seen: hash chains over the values' hashes under a locale, 967 at
// first, the table growing as values come so that chains stay short.
class TkrSqlUniqueVariantList {
  public:
    explicit TkrSqlUniqueVariantList(const TkrLocaleDescriptor* aLocaleDesc);
    ~TkrSqlUniqueVariantList();
    TkrSqlUniqueVariantList(const TkrSqlUniqueVariantList&) = delete;
    TkrSqlUniqueVariantList& operator=(const TkrSqlUniqueVariantList&) = delete;

    // True when the value was new and has been added.
    bool AddValue(const os::Variant& aValue);
    void Clear();

  private:
    struct TSqlHashEntry {
        std::unique_ptr<TSqlHashEntry> Next;
        os::Variant Value;
        uint32_t Hash = 0;
    };
    void Grow();
    static constexpr size_t kBuckets = 967;
    std::vector<std::unique_ptr<TSqlHashEntry>> HashTable;
    size_t FCount = 0;
    const TkrLocaleDescriptor* FLocaleDesc;
};

}  // namespace kr
