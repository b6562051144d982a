#include "engine/storage/record_engine.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/block_heap.h"
#include "engine/storage/cached_heap.h"
#include "engine/storage/record_compression.h"
#include "engine/storage/static_record_engine.h"
#include "engine/storage/variable_record_engine.h"
#include "platform/format.h"

namespace kr {

namespace {
TkrSubEngineRegistry gRecordEngines;

void CheckRecordTable(TkrBaseTableDescriptor& aTable) { TkrBaseRecordEngine::CheckValidTable(aTable); }
}  // namespace

const TkrBaseRecordEngine::Class TkrBaseRecordEngine::ClassInfo{
    {u"TkrBaseRecordEngine", &TkrBaseSubEngine::ClassInfo, &TkrBaseRecordEngine::GetList, &CheckRecordTable,
     nullptr},
    nullptr};

TkrSubEngineRegistry* TkrBaseRecordEngine::GetList() { return &gRecordEngines; }

std::unique_ptr<TkrBaseRecordEngine> TkrBaseRecordEngine::CreateEngine(
    const TkrBaseRecordDescriptor* aDescriptor, TkrRecordFiles aFiles, TkrBaseTransaction* aTrans) {
    if (aDescriptor == nullptr) return nullptr;
    const auto* cls = static_cast<const Class*>(ClassInfo.FindEngineClass(aDescriptor->RecordEngine()));
    if (cls == nullptr || cls->Create == nullptr)
        krRaiseUnknownEngine<EkrBaseRecordEngineException>(u"Record", aDescriptor->RecordEngine());
    return cls->Create(aDescriptor, aFiles, aTrans);
}

std::unique_ptr<TkrBaseRecordEngine> TkrBaseRecordEngine::CreateEngine(TkrBaseTableDescriptor& aTable,
                                                                       TkrRecordFiles aFiles,
                                                                       TkrBaseTransaction* aTrans) {
    return CreateEngine(aTable.RecordDescriptor(), aFiles, aTrans);
}

void TkrBaseRecordEngine::CheckValidTable(TkrBaseTableDescriptor& aTable) {
    const TkrBaseRecordDescriptor* record = aTable.RecordDescriptor();
    if (record == nullptr) return;
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(record->RecordEngine());
    if (cls == nullptr) krRaiseUnknownEngine<EkrBaseRecordEngineException>(u"Record", record->RecordEngine());
    if (cls->CheckValidDescriptor != nullptr) cls->CheckValidDescriptor(aTable);
}

TkrBaseRecordEngine::TkrBaseRecordEngine(const TkrBaseRecordDescriptor* aDescriptor, TkrRecordFiles aFiles) {
    auto* descriptor = const_cast<TkrBaseRecordDescriptor*>(aDescriptor);
    const TkrFieldsDescriptor* fields = descriptor->FindRelated<TkrFieldsDescriptor>();
    if (fields == nullptr)
        throw EkrBaseRecordEngineException(DBIERR_INVALIDDESC,
                                           u"The record descriptor belongs to no table with fields");
    const int32_t file = aDescriptor->FileNumber();
    if (file < 0 || static_cast<size_t>(file) >= aFiles.size() ||
        aFiles[static_cast<size_t>(file)] == nullptr)
        throw EkrBaseRecordEngineException(DBIERR_INVALIDDESC, u"The record file %d is not open", {file});
    bseID = aDescriptor->ID();
    breDataFile = aFiles[static_cast<size_t>(file)];
    bseTableVersion = aFiles[0] != nullptr ? aFiles[0]->_File()->fiKorvidVersion : 0;
    const int32_t length = fields->RecordLength();
    if (length <= 0 || length > 0xFFFF) throw EkrBaseRecordEngineException(DBIERR_KR_MAXRECORDSIZE);
    breRecordLength = static_cast<uint16_t>(length);
    breHeaderSectionName = aDescriptor->HeaderSection();
    breTempRecBuf.assign(breRecordLength, 0);
}

void TkrBaseRecordEngine::Rollback(TkrBaseTransaction*) {}

bool TkrBaseRecordEngine::FitRecordFileBlockSize(TkrBaseTableDescriptor& aTable, int32_t aOverhead) {
    TkrBaseRecordDescriptor* record = aTable.RecordDescriptor();
    auto* dictionary = aTable.FindParent<TkrDataDictionary>();
    if (dictionary == nullptr) dictionary = dynamic_cast<TkrDataDictionary*>(&aTable);
    if (record == nullptr || dictionary == nullptr) return true;
    const int32_t length = aTable.FieldsDescriptor().RecordLength();
    for (int code = krbs4k; code <= krbs64k; ++code) {
        if (dictionary->UsableBlockSize(static_cast<TkrBlockSize>(code)) < length + aOverhead) continue;
        TkrFileDescriptor& file = dictionary->FilesDescriptor().FileDescriptor(record->FileNumber());
        if (file.BlockSize() < code) file.SetBlockSize(static_cast<TkrBlockSize>(code));
        return true;
    }
    return false;
}

TkrBaseFilterEngine* TkrBaseRecordEngine::ActiveFilter(TkrBaseFilterEngine* aFilter) {
    return aFilter != nullptr && aFilter->Active() ? aFilter : nullptr;
}

void TkrBaseRecordEngine::RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                      EkrBaseException::FormatArgs aArgs) const {
    throw EkrBaseRecordEngineException(aCode, aText, aArgs);
}

void TkrBaseRecordEngine::RaiseBlock(uint32_t aCode, std::u16string_view aText, TkrBlockNumber aBlock) const {
    const std::u16string name = breDataFile->fiName();
    RaiseEngine(aCode, std::u16string(aText) + u" [%s, block %d]", {name, aBlock});
    krRaiseRoutineReturned();
}

void TkrBaseRecordEngine::RaiseRef(uint32_t aCode, std::u16string_view aText, int64_t aRefNr) const {
    const std::u16string name = breDataFile->fiName();
    RaiseEngine(aCode, std::u16string(aText) + u" [%s, ref %d]", {name, static_cast<long long>(aRefNr)});
    krRaiseRoutineReturned();
}

void TkrBaseRecordEngine::RaiseBadBlockNumber(TkrBlockNumber aBlock) const {
    RaiseBlock(DBIERR_KR_BADBLOCKNR, u"Block number is either < 0, or >= number of blocks in file", aBlock);
}

void TkrBaseRecordEngine::CheckChainStep(uint32_t& aSteps, TkrBlockNumber aBlock) const {
    const TkrBaseFile* file = breDataFile->_File();
    if (++aSteps > file->ChainStepLimit())
        RaiseBlock(DBIERR_FILECORRUPT, u"The chain of data blocks loops", aBlock);
}

uint16_t TkrBaseRecordEngine::RegisterSection(TkrBaseTransaction* aTrans, uint8_t aSize, bool aClear) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = breDataFile->HeaderAccess(aTrans, aTrans != nullptr);
    const uint16_t offset =
        header->RegisterHeaderSection(breHeaderSectionName, aSize, aTrans != nullptr, false);
    if (aClear && aTrans != nullptr) std::memset(static_cast<uint8_t*>(header->Header) + offset, 0, aSize);
    return offset;
}

void krRegisterRecordSubEngines() {
    TkrBaseSubEngine::AddKindChecker(TkrBaseRecordEngine::ClassInfo);
    TkrBaseSubEngine::AddKindChecker(TkrBaseBlockHeapEngine::ClassInfo);
    TkrBaseSubEngine::AddKindChecker(TkrBaseHeapEngine::ClassInfo);
    TkrBaseSubEngine::AddKindChecker(TkrBaseRecordCompressionEngine::ClassInfo);
    TkrStaticRecordEngine::ClassInfo.Register(krDefaultEngineName);
    TkrStaticRecordEngine::ClassInfo.Register(u"Static");
    TkrVariableRecordEngine::ClassInfo.Register(u"Variable");
    TkrNonfragmentingBlockHeapEngine::ClassInfo.Register(krDefaultEngineName);
    TkrCachedHeapEngine::ClassInfo.Register(krDefaultEngineName);
    TkrNullRecordCompressionEngine::ClassInfo.Register(u"Null");
    TkrSmartRecordCompressionEngine::ClassInfo.Register(u"Smart");
}

}  // namespace kr
