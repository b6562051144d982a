/*
 * Carries an SQL condition through the dictionary and lets a plugged-in statement object judge
 * record buffers by it. A descriptor holds the text and moves it to and from streams; an engine
 * copies text and alias out of a descriptor, then asks the factory in gSqlFilterStatementClass for
 * its statement. The factory must therefore be set before an engine is made. For a record, control
 * goes from the engine's MatchesBuffer to the statement's, then to the derived EvaluateFilter,
 * which fetches values through bsfsGetFieldValue from the buffer set for that call.
 */
#include "engine/dictionary/sql_filter.h"

#include <string>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/field_types.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/plugged_class.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data.h"
#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace kr {

namespace {

// One slot for the process. It is looked up while an engine is constructed, so a later change does
// not touch statements already made.
TkrPluggedClass<TkrSqlFilterStatementFactory> gSqlFilterStatementClass;

[[noreturn]] void Refuse() { throw EkrSqlFilterDescriptorException(DBIERR_KR_INCOMPATSTREAM); }

// A count of 0 or less reads nothing and succeeds. A short read is refused, so the caller does not
// go on with a partly filled buffer.
void ReadExactly(os::Stream& aStream, void* aBuffer, int64_t aCount) {
    if (aCount > 0 && aStream.Read(aBuffer, aCount) != aCount) Refuse();
}

// The bytes between the position and the end; a length beyond them is refused before anything is
// allocated for it.
int64_t BytesLeft(os::Stream& aStream) {
    // A position past the end gives a negative difference; as 0 it makes the caller refuse a text
    // of one byte or more.
    const int64_t left = aStream.Size() - aStream.Position();
    return left < 0 ? 0 : left;
}

}  // namespace

// --- Descriptors ----------------------------------------------------------------------------------------

const TkrBaseFilterDescriptor::Class TkrBaseSqlFilterDescriptor::ClassInfo{
    {u"TkrBaseSqlFilterDescriptor", &TkrBaseFilterDescriptor::ClassInfo,
     TkrBaseFilterDescriptor::ClassInfo.GetList},
    nullptr};
// The base class has a null creator; this one can be made from a stream by the constructor that
// reads the body.
const TkrBaseFilterDescriptor::Class TkrSqlFilterDescriptor::ClassInfo{
    {u"TkrSqlFilterDescriptor", &TkrBaseSqlFilterDescriptor::ClassInfo,
     TkrBaseFilterDescriptor::ClassInfo.GetList},
    [](os::Stream& aStream) -> std::unique_ptr<TkrBaseFilterDescriptor> {
        return std::make_unique<TkrSqlFilterDescriptor>(aStream);
    }};

void TkrBaseSqlFilterDescriptor::GetExceptionData(IkrExceptionDataContainer& aContainer) const {
    aContainer.AddValue(u"Expression", bsfdExpression);
}

// Expects the stream to stand just behind the class-name frame. The alias stays empty.
TkrSqlFilterDescriptor::TkrSqlFilterDescriptor(os::Stream& aStream) {
    uint8_t version = 0;
    ReadExactly(aStream, &version, 1);
    if (version != 1 && version != 2) Refuse();
    uint8_t bytes[4];
    ReadExactly(aStream, bytes, 4);
    const int32_t length = krLoadLE<int32_t>(bytes);
    // bsfdExpression is still empty here, so a length of -5 ends as the empty text with nothing
    // more read.
    if (length <= 0) return;
    // Widened before doubling: 0x7FFFFFFF units are 4294967294 bytes, too many for an int32_t.
    const int64_t size = version == 2 ? int64_t{length} * 2 : int64_t{length};
    if (size > BytesLeft(aStream)) Refuse();
    if (version == 2) {
        bsfdExpression.resize(static_cast<size_t>(length));
        ReadExactly(aStream, bsfdExpression.data(), size);
    } else {
        std::string text(static_cast<size_t>(length), '\0');
        ReadExactly(aStream, text.data(), size);
        bsfdExpression = os::CodePageToUtf16(text, os::CP_ACP);
    }
}

// The unnamed version argument has no influence: the body is written as version 2 for any value of
// it.
uint32_t TkrSqlFilterDescriptor::WriteToStream(os::Stream& aStream, int32_t) const {
    WriteClassNameFrame(aStream);
    const uint8_t version = 2;
    aStream.WriteBuffer(&version, 1);
    uint8_t bytes[4];
    krStoreLE<int32_t>(bytes, static_cast<int32_t>(bsfdExpression.size()));
    aStream.WriteBuffer(bytes, 4);
    // The length field counts units, this call counts bytes: "x = 1" has length 5 and 10 bytes of
    // text.
    aStream.WriteBuffer(bsfdExpression.data(), static_cast<int64_t>(bsfdExpression.size() * 2));
    return 0;
}

// --- Statement base ---------------------------------------------------------------------------------------

bool krSetSqlFilterStatementClass(TkrSqlFilterStatementFactory aFactory) noexcept {
    return gSqlFilterStatementClass.Set(aFactory);
}
void krClearSqlFilterStatementClass(TkrSqlFilterStatementFactory aFactory) noexcept {
    gSqlFilterStatementClass.Clear(aFactory);
}
TkrSqlFilterStatementFactory krSqlFilterStatementClass() noexcept { return gSqlFilterStatementClass.Get(); }

// The statement keeps the pointer in a member for the length of the call, so it can work on one
// buffer at a time, and the buffer must stay valid until the return.
bool TkrBaseSqlFilterStatement::MatchesBuffer(const uint8_t* aBuffer) {
    bsfsBuffer = aBuffer;
    bool matches;
    try {
        matches = EvaluateFilter();
    } catch (...) {
        matches = false;  // a record whose evaluation fails does not pass
    }
    bsfsBuffer = nullptr;
    return matches;
}

// The output parameters are written only when a field is found; on a negative result they keep the
// caller's values.
int32_t TkrBaseSqlFilterStatement::bsfsGetFieldInfo(std::u16string_view aName, TkrFieldType& aType,
                                                    int32_t& aUnits, int32_t& aDecimals,
                                                    const TkrLocaleDescriptor*& aLocale) const {
    if (bsfsFieldsSource == nullptr) return -1;
    // A negative answer of the source is passed on as it is, while the other failures give -1, so
    // callers should test for below 0.
    const int32_t index = bsfsFieldsSource->GetFieldFromName(aName);
    if (index < 0) return index;
    const IkrFieldDescriptor* field = bsfsFieldsSource->GetFieldDescriptor(index);
    if (field == nullptr) return -1;
    if (krIsBlobFieldType(field->GetFieldType()) && !bsfsFieldsSource->BlobsSupported()) return -1;
    aType = field->GetFieldType();
    aUnits = field->GetFieldUnits();
    aDecimals = field->GetFieldDecPl();
    aLocale = field->ldiOuterGetUsedLocaleDescriptor();
    return index;
}

os::Variant TkrBaseSqlFilterStatement::bsfsGetFieldValue(int32_t aIndex) const {
    if (bsfsBuffer == nullptr || bsfsFieldsSource == nullptr) return os::Variant::Null();
    return bsfsFieldsSource->GetFieldAsVariant(bsfsBuffer, aIndex);
}

// --- Engine ---------------------------------------------------------------------------------------------

const TkrBaseFilterEngine::Class TkrBaseSqlFilterEngine::ClassInfo{
    {u"TkrBaseSqlFilterEngine", &TkrBaseFilterEngine::ClassInfo, TkrBaseFilterEngine::ClassInfo.GetList},
    nullptr};
const TkrBaseFilterEngine::Class TkrSqlFilterEngine::ClassInfo{
    {u"TkrSqlFilterEngine", &TkrBaseSqlFilterEngine::ClassInfo, TkrBaseFilterEngine::ClassInfo.GetList},
    [](const TkrBaseFilterDescriptor* aDescriptor,
       IkrFieldsSource* aFieldsSource) -> std::unique_ptr<TkrBaseFilterEngine> {
        return std::make_unique<TkrSqlFilterEngine>(aDescriptor, aFieldsSource);
    }};

TkrSqlFilterEngine::TkrSqlFilterEngine(const TkrBaseFilterDescriptor* aDescriptor,
                                       IkrFieldsSource* aFieldsSource)
    : TkrBaseSqlFilterEngine(aDescriptor, aFieldsSource) {
    // A descriptor of another class gives null here instead of raising, which allows the error
    // below.
    const auto* descriptor = dynamic_cast<const TkrSqlFilterDescriptor*>(aDescriptor);
    if (descriptor == nullptr) throw os::EConvertError(u"Invalid class typecast");
    sfeExpression = descriptor->Expression();
    sfeAlias = descriptor->Alias();
    const TkrSqlFilterStatementFactory factory = krSqlFilterStatementClass();
    if (factory == nullptr)
        throw EkrSqlFilterEngineException(DBIERR_NOTSUPPORTED,
                                          u"SQL Filters require SqlFilterStatementClass to be assigned");
    // The statement gets views of the engine's own strings, which are declared before sfeStatement
    // and so outlive it.
    sfeStatement = factory(aFieldsSource, sfeExpression, sfeAlias);
}

TkrSqlFilterEngine::~TkrSqlFilterEngine() = default;

// Built from the engine's copies, so the descriptor it was made from is no longer needed, and the
// alias is kept.
std::unique_ptr<TkrBaseFilterDescriptor> TkrSqlFilterEngine::CreateDescriptor() const {
    return std::make_unique<TkrSqlFilterDescriptor>(sfeExpression, sfeAlias);
}

bool TkrSqlFilterEngine::MatchesBuffer(const uint8_t* aBuffer) {
    if (!Active() || aBuffer == nullptr) return true;
    // The constructor stores whatever the factory returned; a null statement shows up here, at the
    // first record of an active engine.
    if (!sfeStatement)
        throw EkrSqlFilterEngineException(
            DBIERR_NOTSUPPORTED, u"TkrSqlFilterEngine.MatchesBuffer requires sfeStatement to be assigned");
    return sfeStatement->MatchesBuffer(aBuffer);
}

void TkrSqlFilterEngine::GetExceptionData(IkrExceptionDataContainer& aContainer) const {
    TkrBaseFilterEngine::GetExceptionData(aContainer);
    aContainer.AddValue(u"Expression", sfeExpression);
}

}  // namespace kr
