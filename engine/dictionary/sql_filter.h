#pragma once
// The SQL filter: a cursor filter given as an SQL condition (the text that would follow WHERE). The
// dictionary only carries the condition and asks a statement object to evaluate it per record buffer; the
// statement class belongs to the SQL engine, which plugs its constructor in when it starts
// (krSetSqlFilterStatementClass), so that the dictionary does not depend on it. Without one, making an
// engine fails with 12289 "SQL Filters require SqlFilterStatementClass to be assigned".
//
// Descriptor stream body (after the class-name frame): version byte (1 or 2; the writer writes 2), signed
// 32-bit length, then the text: version 2 as length UTF-16 units, version 1 as length bytes of 8-bit text
// in the system code page. A length of 0 or less is the empty text. A bad version, a length beyond the
// bytes left in the stream or a short read raise 15498 "Incompatible stream".
//
// A descriptor made in the process may carry an alias besides the text: the condition's columns may then be
// qualified with it as well as with the table's name (any other qualifier is refused when the engine is
// made). The alias is not streamed: a filter read from a stream knows its table's name only.
//
// Evaluation: a record passes when the condition is true; false and unknown do not pass, and neither does
// a record whose evaluation raised (the statement logs that at debug level). An inactive engine passes
// every record without evaluating.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/dictionary/filter_descriptors.h"
#include "platform/variant.h"

namespace kr {

class TkrLocaleDescriptor;

KR_DECLARE_EXCEPTION(EkrBaseSqlFilterDescriptorException, EkrBaseFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrSqlFilterDescriptorException, EkrBaseSqlFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseSqlFilterEngineException, EkrBaseFilterEngineException);
KR_DECLARE_EXCEPTION(EkrSqlFilterEngineException, EkrBaseSqlFilterEngineException);

class TkrBaseSqlFilterDescriptor : public TkrBaseFilterDescriptor {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrBaseSqlFilterDescriptor(std::u16string aExpression, std::u16string aAlias = {})
        : bsfdExpression(std::move(aExpression)), bsfdAlias(std::move(aAlias)) {}
    const std::u16string& Expression() const noexcept { return bsfdExpression; }
    const std::u16string& Alias() const noexcept { return bsfdAlias; }

    void GetExceptionData(IkrExceptionDataContainer& aContainer) const override;

  protected:
    TkrBaseSqlFilterDescriptor() = default;
    std::u16string bsfdExpression;
    std::u16string bsfdAlias;
};

class TkrSqlFilterDescriptor : public TkrBaseSqlFilterDescriptor {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    using TkrBaseSqlFilterDescriptor::TkrBaseSqlFilterDescriptor;
    // Reads the body (see the top of this file).
    explicit TkrSqlFilterDescriptor(os::Stream& aStream);

    uint32_t WriteToStream(os::Stream& aStream, int32_t aVersion) const override;
};

// The evaluator the SQL engine derives from. It is made once per engine (the condition compiled then;
// errors in the condition raise from the constructor) and evaluated per buffer.
class TkrBaseSqlFilterStatement : public TkrObject {
  public:
    explicit TkrBaseSqlFilterStatement(IkrFieldsSource* aFieldsSource) : bsfsFieldsSource(aFieldsSource) {}

    // Sets the buffer, evaluates, clears the buffer; an exception of the evaluation is no match.
    bool MatchesBuffer(const uint8_t* aBuffer);

    // The field of that name: its index (negative when unknown, or a BLOB field of a fields source
    // without BLOB support) with its type, units, decimals and locale.
    int32_t bsfsGetFieldInfo(std::u16string_view aName, TkrFieldType& aType, int32_t& aUnits,
                             int32_t& aDecimals, const TkrLocaleDescriptor*& aLocale) const;
    // The field's value in the buffer under evaluation; NULL outside an evaluation.
    os::Variant bsfsGetFieldValue(int32_t aIndex) const;

    IkrFieldsSource* FieldsSource() const noexcept { return bsfsFieldsSource; }

  protected:
    // Whether the condition holds for bsfsBuffer.
    virtual bool EvaluateFilter() = 0;

    IkrFieldsSource* bsfsFieldsSource;
    const uint8_t* bsfsBuffer = nullptr;
};

// The statement class's constructor: (fields source, condition text, the alias its columns may be
// qualified with besides the table's name; empty for none).
using TkrSqlFilterStatementFactory = std::unique_ptr<TkrBaseSqlFilterStatement> (*)(
    IkrFieldsSource* aFieldsSource, std::u16string_view aSqlText, std::u16string_view aAlias);
// Sets the class when none is set (answers whether it was taken); clearing takes only the class set.
bool krSetSqlFilterStatementClass(TkrSqlFilterStatementFactory aFactory) noexcept;
void krClearSqlFilterStatementClass(TkrSqlFilterStatementFactory aFactory) noexcept;
TkrSqlFilterStatementFactory krSqlFilterStatementClass() noexcept;

class TkrBaseSqlFilterEngine : public TkrBaseFilterEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

  protected:
    using TkrBaseFilterEngine::TkrBaseFilterEngine;
};

class TkrSqlFilterEngine : public TkrBaseSqlFilterEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // aDescriptor must be an SQL filter descriptor ("Invalid class typecast" otherwise); 12289 without a
    // statement class; the statement's errors pass on.
    TkrSqlFilterEngine(const TkrBaseFilterDescriptor* aDescriptor, IkrFieldsSource* aFieldsSource);
    ~TkrSqlFilterEngine() override;

    std::unique_ptr<TkrBaseFilterDescriptor> CreateDescriptor() const override;
    // True when inactive or without a buffer; else the statement's answer.
    bool MatchesBuffer(const uint8_t* aBuffer) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer) const override;

  private:
    std::u16string sfeExpression;
    std::u16string sfeAlias;
    std::unique_ptr<TkrBaseSqlFilterStatement> sfeStatement;
};

}  // namespace kr
