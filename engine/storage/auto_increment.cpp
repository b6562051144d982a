#include "engine/storage/auto_increment.h"

#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/storage/table_header.h"

namespace kr {

const TkrSimpleAutoIncEngine::Class TkrSimpleAutoIncEngine::ClassInfo{
    {u"TkrSimpleAutoIncEngine", &TkrBaseAutoIncEngine::ClassInfo, &TkrBaseAutoIncEngine::GetList, nullptr,
     nullptr},
    &Class::Make<TkrSimpleAutoIncEngine>};

TkrSimpleAutoIncEngine::TkrSimpleAutoIncEngine(TkrBaseAutoIncDescriptor* aDescriptor,
                                               std::span<TkrBlockAccess* const> aFiles,
                                               TkrBaseTransaction* aTransaction)
    : TkrBaseAutoIncEngine(aDescriptor, aFiles, aTransaction) {
    if (aDescriptor != nullptr && aDescriptor->IsOfClass(TkrAdvAutoIncDescriptor::ClassInfo)) {
        const auto* advanced = static_cast<TkrAdvAutoIncDescriptor*>(aDescriptor);
        aieInitialValue = advanced->InitialValue();
        aieStep = advanced->Step() != 0 ? advanced->Step() : 1;
    }
    const std::string name = aDescriptor != nullptr && !aDescriptor->HeaderSection().empty()
                                 ? aDescriptor->HeaderSection()
                                 : std::string("AutoInc");
    auto header = baieDataFile->HeaderAccess(aTransaction, aTransaction != nullptr);
    aieHeaderSection = header->RegisterHeaderSection(name, 4, aTransaction != nullptr, false);
    if (aTransaction != nullptr) krPutU32(header->Header, aieHeaderSection, aieInitialValue - aieStep);
}

uint32_t TkrSimpleAutoIncEngine::NextAutoIncValue(TkrBaseTransaction* aTransaction) {
    auto header = baieDataFile->HeaderAccess(aTransaction, true);
    const uint32_t value = krGetU32(header->Header, aieHeaderSection);
    uint32_t next;
    if (value <= 0xFFFFFFFFu - aieStep)
        next = value + aieStep;
    else if (value == aieInitialValue - aieStep)
        next = aieInitialValue;
    else
        throw EkrBaseAutoIncEngineException(DBIERR_MAXVALERR, u"Maximum AutoInc value has been reached");
    krPutU32(header->Header, aieHeaderSection, next);
    return next;
}

uint32_t TkrSimpleAutoIncEngine::ReadAutoIncValue(TkrBaseTransaction* aTransaction) {
    auto header = baieDataFile->HeaderAccess(aTransaction, false);
    return krGetU32(header->Header, aieHeaderSection);
}

void TkrSimpleAutoIncEngine::SetAutoIncValue(TkrBaseTransaction* aTransaction, uint32_t aValue) {
    auto header = baieDataFile->HeaderAccess(aTransaction, true);
    krPutU32(header->Header, aieHeaderSection, aValue);
}

}  // namespace kr
