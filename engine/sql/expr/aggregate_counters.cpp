/*
 * Computes SQL aggregates one value at a time. krCreateAggCounter picks an accumulator for the
 * function, values reach it through Add or the typed AddInteger and AddDouble, and
 * krAggregateValue reads the one getter that belongs to the function; a getter the accumulator
 * does not override raises an internal error. The typed adders return false, with nothing changed,
 * when the held state cannot take a plain number, so the same value can still go through Add.
 * Reset empties an accumulator for another run of values. A separate chained hash table tells
 * whether a value has been seen before, comparing under a locale.
 */
#include "engine/sql/expr/aggregate_counters.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/expr/variant_arithmetic.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/unicode.h"

namespace kr {

namespace {

[[noreturn]] void RaiseNotImplemented() { throw EkrInternalSQLException(u"Not implemented"); }
[[noreturn]] void RaiseSumOverflow() { throw os::EVariantOverflowError(u"Arithmetic overflow"); }

// Every numeric kind as a double (decimals through their digits); false for anything else.
bool NumericAsDouble(const os::Variant& aValue, double& aResult) {
    // A decimal is rounded to a double here, so a caller that needs all its digits has to stay
    // with variant arithmetic, as the two Var counters below do while they add.
    if (krVarIsFmtBcd(aValue)) {
        aResult = krFmtBcdToDouble(VarToBcd(aValue));
        return true;
    }
    if (!aValue.IsOrdinal() && !aValue.IsFloat()) return false;
    // Booleans are turned away by type, so that true never enters a sum or a median as a number.
    if (aValue.Type() == os::varBoolean) return false;
    aResult = aValue.AsDouble();
    return true;
}

// Accepts the same values as NumericAsDouble, without converting them. The two must change
// together: TAggCounterSum::Add tests a value here and then ignores what NumericAsDouble returns.
bool IsNumericValue(const os::Variant& aValue) noexcept {
    return krVarIsFmtBcd(aValue) ||
           ((aValue.IsOrdinal() || aValue.IsFloat()) && aValue.Type() != os::varBoolean);
}

// The value is never looked at, so whatever is passed to Add counts, NULL included. This is the
// one counter here that answers Increment, which lets rows be counted without a value.
class TAggCounterCount final : public TAggCounter {
  public:
    using TAggCounter::TAggCounter;
    void Add(const os::Variant&) override { ++FCount; }
    void Increment() override { ++FCount; }
};

// MIN (aKeep krCmpLess) and MAX (aKeep krCmpGreater): the first value, then any value that compares
// on the kept side of the one held.
template <int aKeep>
class TAggCounterExtreme final : public TAggCounter {
  public:
    using TAggCounter::TAggCounter;
    // Each instantiation answers only its own getter; the other falls through to the base version,
    // which raises.
    os::Variant GetMin() const override { return aKeep == krCmpLess ? Current() : TAggCounter::GetMin(); }
    os::Variant GetMax() const override { return aKeep == krCmpGreater ? Current() : TAggCounter::GetMax(); }
    void Add(const os::Variant& aValue) override {
        // The first value is taken without a comparison, since FValue holds nothing yet. An equal
        // value does not replace the held one, so the first of several equals stays.
        if (FCount == 0 || CompareVariantsGeneric(aValue, FValue) == aKeep) FValue = aValue;
        ++FCount;
    }
    // False means the held value is of another kind and nothing changed, FCount included. With MIN
    // holding 5, an 8 orders as greater and is only counted, while a 3 orders as less and replaces
    // it.
    bool AddInteger(int64_t aValue, bool aInt64) override {
        if (FCount != 0) {
            if (FValue.Type() != os::varInteger && FValue.Type() != os::varInt64) return false;
            if (Order(aValue, FValue.AsInt64()) != aKeep) return Counted();
        }
        // aInt64 only selects the variant type that is stored. When it is false the value is
        // narrowed, so it must fit in 32 bits.
        FValue =
            aInt64 ? os::Variant::FromInt64(aValue) : os::Variant::FromInt32(static_cast<int32_t>(aValue));
        return Counted();
    }
    bool AddDouble(double aValue) override {
        if (FCount != 0) {
            // Only a held double is compared here. After an integer or a decimal the value is
            // refused, and the mixed comparison is left to Add.
            if (FValue.Type() != os::varDouble) return false;
            if (Order(aValue, FValue.AsDouble()) != aKeep) return Counted();
        }
        FValue = os::Variant::FromDouble(aValue);
        return Counted();
    }
    void Reset() override {
        // Every reader of FValue checks FCount first, so the zero alone makes the counter empty;
        // clearing FValue lets go of the held value.
        FCount = 0;
        FValue = os::Variant::Null();
    }

  private:
    os::Variant Current() const { return FCount == 0 ? os::Variant::Null() : FValue; }
    bool Counted() noexcept {
        ++FCount;
        return true;
    }
    // The order the variants' comparison gives two numbers of one kind; NaN above every number.
    template <class T>
    static int Order(T aLeft, T aRight) noexcept {
        if constexpr (std::is_floating_point_v<T>) {
            // With a NaN both < and > are false, so without this branch it would rank equal to any
            // number and the result would depend on the row order. As it is, MAX keeps a NaN once
            // it has one, and MIN gives it up for the first number.
            if (std::isnan(aLeft) || std::isnan(aRight))
                return std::isnan(aLeft) == std::isnan(aRight) ? krCmpEqual
                       : std::isnan(aLeft)                     ? krCmpGreater
                                                               : krCmpLess;
        }
        return aLeft < aRight ? krCmpLess : aLeft > aRight ? krCmpGreater : krCmpEqual;
    }
    os::Variant FValue;
};
using TAggCounterMin = TAggCounterExtreme<krCmpLess>;
using TAggCounterMax = TAggCounterExtreme<krCmpGreater>;

// The sum is held exactly as a 64-bit integer while only integers came, as a double once a floating
// value came, and as a decimal once a decimal came.
// The stored number as AddInteger or AddDouble of the sum take it (called without a virtual call: the
// average adds alike).
template <typename T>
bool AddStoredOf(TAggCounter& aCounter, const uint8_t* aData);

// FState names the one field that holds the sum: FSumInt, FSum or FSumVariant. It moves only from
// Integer to Float or Decimal, or from Float to Decimal, until Reset, and each move carries the
// sum so far along. For 2 and then 0.5, FSumInt is 2, then FSum becomes 2.0 and ends at 2.5.
class TAggCounterSum : public TAggCounter {
  public:
    using TAggCounter::TAggCounter;
    os::Variant GetSum() const override {
        if (FCount == 0) return os::Variant::Null();
        switch (FState) {
            case State::Integer:
                return os::Variant::FromInt64(FSumInt);
            case State::Float:
                return os::Variant::FromDouble(FSum);
            case State::Decimal:
                return FSumVariant;
        }
        return os::Variant::Null();
    }
    os::Variant GetAvg() const override {
        if (FCount == 0) return os::Variant::Null();
        // A decimal sum is divided as a variant, so it does not pass through a double here.
        if (FState == State::Decimal) return krVarDiv(FSumVariant, os::Variant::FromInt64(FCount));
        // The integer sum is converted before the division, so 1 and 2 average to 1.5 and not to
        // 1. Any cut to a whole number happens later, in krAggregateValue.
        const double sum = FState == State::Integer ? static_cast<double>(FSumInt) : FSum;
        return os::Variant::FromDouble(sum / static_cast<double>(FCount));
    }
    void Add(const os::Variant& aValue) override {
        ++FCount;
        // An integer into an integer sum, the common case, before the kind tests below.
        if (FState == State::Integer && krVarIsInteger(aValue)) {
            // The builtin stores the wrapped result even when it reports an overflow, so after the
            // exception the sum is unusable until Reset.
            if (__builtin_add_overflow(FSumInt, aValue.AsInt64(), &FSumInt)) RaiseSumOverflow();
            return;
        }
        if (krVarIsFmtBcd(aValue)) {
            if (FState != State::Decimal) {
                // The sum so far becomes the first operand of the decimal addition. If the decimal
                // is the first value, that operand is the integer 0. FSumInt and FSum are not read
                // again until Reset.
                FSumVariant = FState == State::Integer ? os::Variant::FromInt64(FSumInt)
                                                       : os::Variant::FromDouble(FSum);
                FState = State::Decimal;
            }
            FSumVariant = krVarAdd(FSumVariant, aValue);
            return;
        }
        if (!IsNumericValue(aValue)) return;
        if (FState == State::Decimal) {
            // Once the sum is decimal, integers and floating values are added as variants too; the
            // state never goes back to a cheaper form by itself.
            FSumVariant = krVarAdd(FSumVariant, aValue);
        } else if ((krVarIsInteger(aValue) || aValue.Type() == os::varUInt64) && FState == State::Integer) {
            if (aValue.Type() == os::varUInt64) {
                const uint64_t u = aValue.AsUInt64();
                // Above INT64_MAX the cast below would give a negative number and lower the sum.
                // This applies to an integer sum only; a floating sum takes such a value as a
                // double.
                if (u > static_cast<uint64_t>(INT64_MAX)) RaiseSumOverflow();
                if (__builtin_add_overflow(FSumInt, static_cast<int64_t>(u), &FSumInt)) RaiseSumOverflow();
            } else if (__builtin_add_overflow(FSumInt, aValue.AsInt64(), &FSumInt)) {
                RaiseSumOverflow();
            }
        } else {
            if (FState == State::Integer) {
                // From here on the sum is a double, so an integer sum beyond 2^53 may be rounded
                // at this step.
                FSum = static_cast<double>(FSumInt);
                FState = State::Float;
            }
            double d = 0;
            // The result can be ignored because IsNumericValue has already let the value through.
            NumericAsDouble(aValue, d);
            FSum += d;
        }
    }
    bool AddInteger(int64_t aValue, bool) override {
        // Integers after integers first: the case of every row of a sum over an integer column.
        if (FState == State::Integer) [[likely]] {
            ++FCount;
            if (__builtin_add_overflow(FSumInt, aValue, &FSumInt)) RaiseSumOverflow();
            return true;
        }
        // Refused before FCount is raised, so that handing the same value to Add afterwards counts
        // it once.
        if (FState == State::Decimal) return false;
        ++FCount;
        // An integer joins a floating sum as a double and does not bring the integer state back.
        FSum += static_cast<double>(aValue);
        return true;
    }
    bool AddDouble(double aValue) override {
        if (FState == State::Decimal) return false;
        ++FCount;
        if (FState == State::Integer) {
            FSum = static_cast<double>(FSumInt);
            FState = State::Float;
        }
        FSum += aValue;
        return true;
    }
    // Gives a plain function pointer for one stored number type, so that a loop over rows can add
    // straight from the record bytes without a virtual call or a variant for each. A null pointer
    // means there is no such adder and the value has to go another way.
    TkrAggStoredAdd StoredAdder(TkrFieldType aType) const override {
        return krVisitStoredNumberType(
            aType, []<typename T>() -> TkrAggStoredAdd { return &AddStoredOf<T>; },
            []() -> TkrAggStoredAdd { return nullptr; });
    }
    void Reset() override {
        FCount = 0;
        FState = State::Integer;
        FSumInt = 0;
        FSum = 0;
        FSumVariant = os::Variant::Null();
    }

  private:
    // The stored number as AddInteger or AddDouble of this class take it (called without a virtual
    // call: the average adds alike).

    enum class State : uint8_t { Integer, Float, Decimal };
    State FState = State::Integer;
    int64_t FSumInt = 0;
    double FSum = 0;
    os::Variant FSumVariant;
};

template <typename T>
bool AddStoredOf(TAggCounter& aCounter, const uint8_t* aData) {
    // The cast is unchecked: an adder may be called only with a TAggCounterSum or a class derived
    // from it, such as the counter whose StoredAdder returned it.
    auto& sum = static_cast<TAggCounterSum&>(aCounter);
    // aData must point to at least sizeof(T) readable bytes in little-endian order.
    const T value = krLoadLE<T>(aData);
    if constexpr (std::is_floating_point_v<T>)
        return sum.TAggCounterSum::AddDouble(static_cast<double>(value));
    else
        return sum.TAggCounterSum::AddInteger(static_cast<int64_t>(value), false);
}
// Made here for every stored number type: an adder's address taken inside the generic visitor is not
// always made by itself.
template bool AddStoredOf<uint8_t>(TAggCounter&, const uint8_t*);
template bool AddStoredOf<int8_t>(TAggCounter&, const uint8_t*);
template bool AddStoredOf<uint16_t>(TAggCounter&, const uint8_t*);
template bool AddStoredOf<int16_t>(TAggCounter&, const uint8_t*);
template bool AddStoredOf<int32_t>(TAggCounter&, const uint8_t*);
template bool AddStoredOf<int64_t>(TAggCounter&, const uint8_t*);
template bool AddStoredOf<float>(TAggCounter&, const uint8_t*);
template bool AddStoredOf<double>(TAggCounter&, const uint8_t*);

// Adds exactly as the sum does and inherits its GetAvg; only GetSum is closed. The qualified calls
// in AddStoredOf stay correct because neither AddInteger nor AddDouble is overridden here. An
// override would be bypassed by them.
class TAggCounterAvg final : public TAggCounterSum {
  public:
    using TAggCounterSum::TAggCounterSum;
    os::Variant GetSum() const override { RaiseNotImplemented(); }
};

// Needs a sorted list with at least one element, since for an empty one n / 2 - 1 would wrap
// around. For 1, 3, 5, 9 it averages the elements at 1 and 2 and gives 4; for 1, 3, 5 it gives the
// element at 1, which is 3.
double MedianOfSorted(const std::vector<double>& aValues) {
    const size_t n = aValues.size();
    return n % 2 == 1 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2.0;
}

class TAggCounterMed final : public TAggCounter {
  public:
    using TAggCounter::TAggCounter;
    os::Variant GetMed() const override {
        if (Values.empty()) return os::Variant::Null();
        // A copy is sorted because the getter is const; the collected values keep their arrival
        // order, and more can be added afterwards. The call needs memory for a second list.
        std::vector<double> sorted = Values;
        std::sort(sorted.begin(), sorted.end());
        return os::Variant::FromDouble(MedianOfSorted(sorted));
    }
    void Add(const os::Variant& aValue) override {
        ++FCount;
        double d = 0;
        // Values that are not numbers raise FCount but are not collected, so the median goes by
        // the size of Values and not by FCount.
        if (NumericAsDouble(aValue, d)) Values.push_back(d);
    }
    void Reset() override {
        FCount = 0;
        Values.clear();
    }

  private:
    std::vector<double> Values;
};

// Must be false for equal values, because std::sort requires a strict ordering.
bool VariantLess(const os::Variant& a, const os::Variant& b) {
    return CompareVariantsGeneric(a, b) == krCmpLess;
}

class TAggCounterMedVar final : public TAggCounter {
  public:
    using TAggCounter::TAggCounter;
    os::Variant GetMed() const override {
        const size_t n = Values.size();
        if (n == 0) return os::Variant::Null();
        std::vector<os::Variant> sorted = Values;
        std::sort(sorted.begin(), sorted.end(), VariantLess);
        // With an odd count the middle value is returned as it came, in its own type; only an even
        // count needs arithmetic, and that is done on variants.
        if (n % 2 == 1) return sorted[n / 2];
        return krVarDiv(krVarAdd(sorted[n / 2 - 1], sorted[n / 2]), os::Variant::FromInt32(2));
    }
    void Add(const os::Variant& aValue) override {
        ++FCount;
        if (IsNumericValue(aValue)) Values.push_back(aValue);
    }
    void Reset() override {
        FCount = 0;
        Values.clear();
    }

  private:
    std::vector<os::Variant> Values;
};

// The standard deviation of no value is NULL, of one value 0.
os::Variant SpreadOfFewValues(size_t aCount) {
    return aCount == 0 ? os::Variant::Null() : os::Variant::FromInt32(0);
}

// Sample standard deviation in two passes: the mean is known only at the end, so every number is
// kept. For 2, 4, 6 the mean is 4, the squares add up to 8, divided by n - 1 = 2 they give 4, and
// the root is 2.
class TAggCounterStd final : public TAggCounter {
  public:
    using TAggCounter::TAggCounter;
    os::Variant GetSTD() const override {
        const size_t n = Values.size();
        // Also guards the division below, where n - 1 would be 0 for a single value.
        if (n < 2) return SpreadOfFewValues(n);
        const double mean = FSum / static_cast<double>(n);
        double s = 0;
        for (double v : Values) s += (v - mean) * (v - mean);
        return os::Variant::FromDouble(std::sqrt(s / static_cast<double>(n - 1)));
    }
    void Add(const os::Variant& aValue) override {
        ++FCount;
        double d = 0;
        if (!NumericAsDouble(aValue, d)) return;
        // FSum and Values change together, so that the mean divides by the number of values
        // actually summed; FCount may be larger.
        FSum += d;
        Values.push_back(d);
    }
    void Reset() override {
        FCount = 0;
        FSum = 0;
        Values.clear();
    }

  private:
    double FSum = 0;
    std::vector<double> Values;
};

// The same formula as TAggCounterStd, with the mean, the differences and the squares in variant
// arithmetic. Only the last quotient becomes a double, for the square root.
class TAggCounterStdVar final : public TAggCounter {
  public:
    using TAggCounter::TAggCounter;
    os::Variant GetSTD() const override {
        const size_t n = Values.size();
        if (n < 2) return SpreadOfFewValues(n);
        const os::Variant mean = krVarDiv(FSum, os::Variant::FromInt64(static_cast<int64_t>(n)));
        os::Variant s = os::Variant::FromInt32(0);
        for (const os::Variant& v : Values) {
            const os::Variant d = krVarSub(v, mean);
            s = krVarAdd(s, krVarMul(d, d));
        }
        double sd = 0;
        NumericAsDouble(krVarDiv(s, os::Variant::FromInt64(static_cast<int64_t>(n - 1))), sd);
        return os::Variant::FromDouble(std::sqrt(sd));
    }
    void Add(const os::Variant& aValue) override {
        ++FCount;
        if (!IsNumericValue(aValue)) return;
        FSum = krVarAdd(FSum, aValue);
        Values.push_back(aValue);
    }
    void Reset() override {
        FCount = 0;
        // The sum has to restart as the number 0, like the field's initial value, because Add uses
        // it as an operand at once.
        FSum = os::Variant::FromInt32(0);
        Values.clear();
    }

  private:
    os::Variant FSum = os::Variant::FromInt32(0);
    std::vector<os::Variant> Values;
};

// Stands for a CR LF pair inside one item from Add until GetList, which would otherwise flatten
// the pair like a separator. The mark is itself below 32, so Add has to trim the text before it
// puts marks in.
constexpr char16_t kLineBreakMark = 14;

// Control characters and blanks removed at both ends, carriage returns and line feeds kept.
std::u16string TrimKeepLineBreaks(std::u16string_view aText) {
    // Both loops stop where the ends meet, so a text made only of such characters comes out empty.
    auto drop = [](char16_t c) { return c <= 32 && c != u'\r' && c != u'\n'; };
    size_t b = 0, e = aText.size();
    while (b < e && drop(aText[b])) ++b;
    while (e > b && drop(aText[e - 1])) --e;
    return std::u16string(aText.substr(b, e - b));
}

// Joins strings into one text. Items a and b are first written as lines with CR LF after each;
// then CR becomes a comma and LF a blank, giving "a, b, ", and the tail is stripped to "a, b". An
// item's own CR LF pairs come back as real line breaks.
class TAggCounterList final : public TAggCounter {
  public:
    using TAggCounter::TAggCounter;
    std::u16string GetList() const override {
        if (!HasList) return {};
        std::u16string all;
        for (const std::u16string& s : StringValues) {
            all += s;
            all += u"\r\n";
        }
        // A lone CR or LF inside an item is flattened here as well; only a full pair was marked by
        // Add and survives.
        for (char16_t& c : all) {
            if (c == u'\n')
                c = u' ';
            else if (c == u'\r')
                c = u',';
        }
        while (!all.empty() && (all.back() == u' ' || all.back() == u',')) all.pop_back();
        std::u16string result;
        result.reserve(all.size());
        // The marks are expanded only after the flattening above; done earlier, the restored line
        // breaks would become commas and blanks too.
        for (char16_t c : all) {
            if (c == kLineBreakMark)
                result += u"\r\n";
            else
                result += c;
        }
        return result;
    }
    void Add(const os::Variant& aValue) override {
        ++FCount;
        // Anything but a string is counted and left out of the list.
        if (!aValue.IsString()) return;
        HasList = true;
        std::u16string text = TrimKeepLineBreaks(aValue.AsString());
        std::u16string marked;
        marked.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            // The bound check keeps a CR at the very end from reading past the text; such a CR is
            // copied as it is. The extra step over i skips the LF of a pair.
            if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
                marked += kLineBreakMark;
                ++i;
            } else {
                marked += text[i];
            }
        }
        if (!fDistinct) {
            StringValues.push_back(std::move(marked));
            return;
        }
        // Keys and StringValues run in parallel, one index for one item. A DISTINCT list therefore
        // comes out in the order of its upper-case forms, while a plain list keeps arrival order.
        // For b, A, B the keys end as A, B and the texts as A, b: the last B finds its key and is
        // dropped, so the first spelling stays.
        const std::u16string key = os::ToUpper(marked);
        auto at = std::lower_bound(Keys.begin(), Keys.end(), key);
        if (at != Keys.end() && *at == key) return;
        // Taken before the insertion, which invalidates the iterator.
        const auto index = at - Keys.begin();
        Keys.insert(at, key);
        StringValues.insert(StringValues.begin() + index, std::move(marked));
    }
    void Reset() override {
        FCount = 0;
        HasList = false;
        StringValues.clear();
        Keys.clear();
    }

  private:
    bool HasList = false;
    std::vector<std::u16string> StringValues;
    std::vector<std::u16string> Keys;  // upper-case forms of a DISTINCT list, sorted
};

}  // namespace

const char16_t* krAggFunctionName(TkrSQLAggFunction aFunction) noexcept {
    // Indexed by the enum value, so the order here must follow TkrSQLAggFunction, with agList
    // last. A new function needs its name at the matching place.
    static constexpr const char16_t* kNames[] = {u"COUNT", u"MIN", u"MAX", u"SUM",
                                                 u"AVG",   u"MED", u"STD", u"LIST"};
    return aFunction <= agList ? kNames[aFunction] : u"";
}

// Only the functions that calculate restrict their argument. LIST passes here for every type; its
// demand for character data is enforced by krAggResultType, which throws.
bool krAggValidType(TkrSQLAggFunction aFunction, TkrFieldType aType) noexcept {
    switch (aFunction) {
        case agSum:
        case agAvg:
        case agMed:
        case agSTD:
            return IsIntegerType(aType) || aType == krtSingle || aType == krtDouble || aType == krtExtended ||
                   aType == krtCurrency || aType == krtBCD || aType == krtFmtBCD;
        default:
            return true;
    }
}

TkrFieldType krAggResultType(TkrSQLAggFunction aFunction, bool aHasArgument, TkrFieldType aArgType) {
    // Comes before the argument check, so COUNT is a 64-bit integer with or without an argument.
    if (aFunction == agCount) return krtInt64;
    if (!aHasArgument) return krtDouble;
    if (aFunction == agList) {
        if (!IsCharacterType(aArgType))
            throw EkrSqlException(u"The LIST aggregate function expects an argument of character type");
        return krtNullString;
    }
    // SUM widens to 64 bits to match the integer sum of its counter. AVG keeps the integer type of
    // its argument, which is why krAggregateValue cuts the average to a whole number.
    if (IsIntegerType(aArgType)) return aFunction == agSum ? krtInt64 : aArgType;
    switch (aArgType) {
        case krtSingle:
        case krtDouble:
            return aFunction == agSum ? krtDouble : aArgType;
        case krtExtended:
            return krtDouble;
        case krtCurrency:
        case krtBCD:
        case krtFmtBCD:
            return aArgType;
        default:
            return aFunction == agAvg || aFunction == agMed || aFunction == agSTD ? krtDouble : aArgType;
    }
}

os::Variant TAggCounter::GetMax() const { RaiseNotImplemented(); }
os::Variant TAggCounter::GetMin() const { RaiseNotImplemented(); }
os::Variant TAggCounter::GetSum() const { RaiseNotImplemented(); }
os::Variant TAggCounter::GetAvg() const { RaiseNotImplemented(); }
os::Variant TAggCounter::GetMed() const { RaiseNotImplemented(); }
os::Variant TAggCounter::GetSTD() const { RaiseNotImplemented(); }
std::u16string TAggCounter::GetList() const { RaiseNotImplemented(); }
void TAggCounter::Increment() { RaiseNotImplemented(); }
// Clears only the count. The counters with state of their own override this without calling it, so
// each of them must zero FCount itself.
void TAggCounter::Reset() { FCount = 0; }

// aVariantForm matters for MED and STD only, where it selects variant arithmetic over doubles; SUM
// and AVG change form by themselves as values arrive. Of the counters here only LIST acts on the
// distinct flag, so the others take a repeated value again each time it is added.
std::unique_ptr<TAggCounter> krCreateAggCounter(TkrSQLAggFunction aFunction, bool aDistinct,
                                                bool aVariantForm) {
    switch (aFunction) {
        case agCount:
            return std::make_unique<TAggCounterCount>(aDistinct);
        case agMin:
            return std::make_unique<TAggCounterMin>(aDistinct);
        case agMax:
            return std::make_unique<TAggCounterMax>(aDistinct);
        case agSum:
            return std::make_unique<TAggCounterSum>(aDistinct);
        case agAvg:
            return std::make_unique<TAggCounterAvg>(aDistinct);
        case agMed:
            if (aVariantForm) return std::make_unique<TAggCounterMedVar>(aDistinct);
            return std::make_unique<TAggCounterMed>(aDistinct);
        case agSTD:
            if (aVariantForm) return std::make_unique<TAggCounterStdVar>(aDistinct);
            return std::make_unique<TAggCounterStd>(aDistinct);
        case agList:
            return std::make_unique<TAggCounterList>(aDistinct);
    }
    throw EkrInternalSQLException(u"Invalid aggregate function: %d", {static_cast<int32_t>(aFunction)});
}

os::Variant krAggregateValue(TkrSQLAggFunction aFunction, const TAggCounter& aCounter,
                             TkrFieldType aResultType) {
    switch (aFunction) {
        case agCount:
            return os::Variant::FromInt64(aCounter.Count());
        case agMin:
            return aCounter.GetMin();
        case agMax:
            return aCounter.GetMax();
        case agSum:
            return aCounter.GetSum();
        case agMed:
            return aCounter.GetMed();
        case agSTD:
            return aCounter.GetSTD();
        case agList:
            return os::Variant::FromString(aCounter.GetList());
        case agAvg: {
            os::Variant avg = aCounter.GetAvg();
            // A NULL average stays NULL. For an integer result type the fraction is cut towards
            // zero: 1.5 gives 1 and -1.5 gives -1. For the other functions aResultType has no
            // effect.
            if (avg.IsNull() || !IsIntegerType(aResultType)) return avg;
            double d = 0;
            NumericAsDouble(avg, d);
            return os::Variant::FromInt64(static_cast<int64_t>(std::trunc(d)));
        }
    }
    throw EkrInternalSQLException(u"Invalid aggregate function: %d", {static_cast<int32_t>(aFunction)});
}

TkrSqlUniqueVariantList::TkrSqlUniqueVariantList(const TkrLocaleDescriptor* aLocaleDesc)
    : HashTable(kBuckets), FLocaleDesc(aLocaleDesc) {}

TkrSqlUniqueVariantList::~TkrSqlUniqueVariantList() { Clear(); }

// Returns true if the value was new and is now stored, false if an equal one was already there.
// The hash and the comparison use the same locale descriptor, because values that compare equal
// must also hash alike; otherwise they could sit in different buckets and both be accepted.
bool TkrSqlUniqueVariantList::AddValue(const os::Variant& aValue) {
    uint32_t locale = 0, flags = 0;
    ResolveCompareLocale(FLocaleDesc, FLocaleDesc, locale, flags);
    const uint32_t hash = HashVariantValue(aValue, FLocaleDesc, nullptr, 0);
    auto& head = HashTable[hash % HashTable.size()];
    for (TSqlHashEntry* e = head.get(); e != nullptr; e = e->Next.get())
        if (e->Hash == hash && krCompareVariants(e->Value, aValue, locale, flags) == krCmpEqual) return false;
    auto entry = std::make_unique<TSqlHashEntry>();
    entry->Value = aValue;
    entry->Hash = hash;
    // The old chain moves behind the new entry before the entry becomes the head; in the other
    // order the chain would be lost.
    entry->Next = std::move(head);
    head = std::move(entry);
    // Grows once there are more than two entries per bucket on average, which keeps the chains
    // short.
    if (++FCount > 2 * HashTable.size()) Grow();
    return true;
}

// Relinks the existing entries into a larger table, for example 201 buckets after 100. Each entry
// is placed by its stored Hash, so no value is hashed or copied again, and FCount stays as it is.
void TkrSqlUniqueVariantList::Grow() {
    std::vector<std::unique_ptr<TSqlHashEntry>> table(HashTable.size() * 2 + 1);
    for (auto& head : HashTable) {
        while (head) {
            std::unique_ptr<TSqlHashEntry> entry = std::move(head);
            // The head must advance to the rest of the chain before the entry's Next is
            // overwritten with its new neighbours.
            head = std::move(entry->Next);
            auto& target = table[entry->Hash % table.size()];
            entry->Next = std::move(target);
            target = std::move(entry);
        }
    }
    HashTable = std::move(table);
}

void TkrSqlUniqueVariantList::Clear() {
    for (auto& head : HashTable) {
        // Unlinked one by one so that a long chain does not recurse in the destructors.
        while (head) head = std::move(head->Next);
    }
    // The buckets are emptied but the table keeps its size, so a list that is filled again starts
    // with the room it had grown to.
    FCount = 0;
}

}  // namespace kr
