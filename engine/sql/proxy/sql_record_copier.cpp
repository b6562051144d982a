#include "engine/sql/proxy/sql_record_copier.h"

#include <cstring>

#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/field_mappers.h"
#include "engine/foundation/assertions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "platform/exceptions.h"

namespace kr {

namespace {

// A NULL source makes the target NULL (true); otherwise the target's null flag is cleared for the value.
bool CopiedNull(TkrSqlFieldProxy& aSource, TkrSqlFieldProxy& aTarget) {
    if (aSource.IsNull()) {
        aTarget.SetFieldToNull();
        return true;
    }
    TkrSqlTableProxy& target = *aTarget.OwnerTable();
    target.FieldsDescriptor().SetRecordFieldNull(aTarget.Index(), target.RecordBuffer(), false);
    return false;
}

// The field's bytes as they are, with its null flag: both sides store the value alike.
class TkrSqlBlitFieldCopier : public TkrSqlAbstractFieldCopier {
  public:
    TkrSqlBlitFieldCopier(TkrSqlFieldProxy* aSource, TkrSqlFieldProxy* aTarget)
        : FSource(aSource), FTarget(aTarget), FMoveSize(static_cast<size_t>(aSource->GetPhysicalSize())) {
        if (aSource->GetType() != aTarget->GetType()) krAssertionFailure(u"krSqlRecordCopier", __LINE__);
    }
    void Execute() override {
        if (CopiedNull(*FSource, *FTarget)) return;
        std::memcpy(FTarget->GetFieldBuffer(), FSource->GetFieldBuffer(), FMoveSize);
    }

  private:
    TkrSqlFieldProxy* FSource;
    TkrSqlFieldProxy* FTarget;
    size_t FMoveSize;
};

// Converts through the engine's field mapper.
class TkrSqlMapFieldCopier : public TkrSqlAbstractFieldCopier {
  public:
    TkrSqlMapFieldCopier(TkrSqlFieldProxy* aSource, TkrSqlFieldProxy* aTarget)
        : FSource(aSource), FTarget(aTarget) {
        FMapper = TkrBaseFieldMapper::CreateMapper(
            *aSource->Descriptor(), dynamic_cast<IkrEngineCursor*>(aSource->OwnerTable()->Cursor()),
            *aTarget->Descriptor(), dynamic_cast<IkrEngineCursor*>(aTarget->OwnerTable()->Cursor()), nullptr,
            Mapper);
        if (!Mapper)
            throw os::Exception(u"No valid FieldMapper found to map values of type " +
                                std::u16string(krFieldTypeNames[aSource->GetRealType()]) + u" to " +
                                std::u16string(krFieldTypeNames[aTarget->GetRealType()]));
    }
    void Execute() override {
        if (CopiedNull(*FSource, *FTarget)) return;
        const uint32_t code = Mapper(FSource->GetFieldBuffer(), FTarget->GetFieldBuffer());
        if (code == 1)
            FTarget->SetFieldToNull();
        else if (code != 0)
            throw EkrSqlMapFieldCopierException(code);
    }

  private:
    TkrSqlFieldProxy* FSource;
    TkrSqlFieldProxy* FTarget;
    TkrMappingMethod Mapper;
    std::unique_ptr<TkrBaseFieldMapper> FMapper;
};

// BLOB contents, read and written again.
class TkrSqlBLOBFieldCopier : public TkrSqlAbstractFieldCopier {
  public:
    TkrSqlBLOBFieldCopier(TkrSqlFieldProxy* aSource, TkrSqlFieldProxy* aTarget)
        : FSourceField(aSource), FTargetField(aTarget) {}
    void Execute() override {
        if (FSourceField->IsNull()) {
            FTargetField->SetFieldToNull();
            return;
        }
        FTargetField->SetFieldToNull();
        FTargetField->WriteBlobFromVariant(FSourceField->ReadBlobAsVariant());
    }

  protected:
    TkrSqlFieldProxy* FSourceField;
    TkrSqlFieldProxy* FTargetField;
};

// A link to the source BLOB where the target can hold one, else the contents.
class TkrSqlBLOBFieldRefCopier : public TkrSqlBLOBFieldCopier {
  public:
    using TkrSqlBLOBFieldCopier::TkrSqlBLOBFieldCopier;
    void Execute() override {
        if (FSourceField->IsNull()) {
            FTargetField->SetFieldToNull();
            return;
        }
        TkrSqlTableProxy& source = *FSourceField->OwnerTable();
        TkrSqlTableProxy& target = *FTargetField->OwnerTable();
        const int64_t number = FSourceField->GetBLOBNo();
        std::u16string linkedTable;
        int64_t linkedBlob = 0;
        const bool sourceIsLink =
            source.Cursor()->sbcBlobIsLink(FSourceField->Index(), number, linkedTable, linkedBlob);
        const std::u16string sourceName = source.Cursor()->sbcGetRootName();
        if (!target.IsTemp() ||
            (!sourceIsLink && (sourceName.empty() || source.Database() != target.Database()))) {
            TkrSqlBLOBFieldCopier::Execute();
            return;
        }
        if (!sourceIsLink) {
            linkedTable = source.Cursor()->acGetFullName();
            linkedBlob = number;
        }
        int64_t created = 0;
        if (const uint32_t code =
                target.Cursor()->sbcBlobCreateLink(FTargetField->Index(), linkedTable, linkedBlob, created))
            throw EkrSqlFieldProxyException(code);
        FTargetField->SetBLOBNo(created);
    }
};

// Through a variant (computed columns and types that store differently).
class TkrSqlCalcFieldCopier : public TkrSqlAbstractFieldCopier {
  public:
    TkrSqlCalcFieldCopier(TkrSqlFieldProxy* aSource, TkrSqlFieldProxy* aTarget)
        : FSourceField(aSource), FTargetField(aTarget) {}
    void Execute() override {
        FTargetField->SetValue(FSourceField->GetValue(nullptr, false, krtBoolean, true), false, true);
    }

  private:
    TkrSqlFieldProxy* FSourceField;
    TkrSqlFieldProxy* FTargetField;
};

bool BlitCompatible(const TkrSqlFieldProxy& aSource, const TkrSqlFieldProxy& aTarget) {
    return aSource.GetType() == aTarget.GetType() && aSource.GetRealType() == aTarget.GetRealType() &&
           aSource.GetPhysicalSize() == aTarget.GetPhysicalSize() && aSource.GetSize() == aTarget.GetSize() &&
           aSource.GetDecimals() == aTarget.GetDecimals() && aSource.GetCodepage() == aTarget.GetCodepage() &&
           !aSource.CalculatedField() && !aTarget.CalculatedField();
}

}  // namespace

TkrSqlRecordCopier::~TkrSqlRecordCopier() = default;

void TkrSqlRecordCopier::Add(TkrSqlFieldProxy* SourceField, TkrSqlFieldProxy* TargetField) {
    TkrSqlTableProxy& source = *SourceField->OwnerTable();
    TkrSqlTableProxy& target = *TargetField->OwnerTable();
    const bool sourceBlob = krIsBlobFieldType(SourceField->GetType());
    const bool targetBlob = krIsBlobFieldType(TargetField->GetType());
    std::unique_ptr<TkrSqlAbstractFieldCopier> copier;
    if (SourceField->CalculatedField() || TargetField->CalculatedField() || source.IsMetaTable() ||
        target.IsMetaTable()) {
        CantBlit = true;
        if (!BlitCompatible(*SourceField, *TargetField))
            copier = std::make_unique<TkrSqlCalcFieldCopier>(SourceField, TargetField);
        else if (sourceBlob)
            copier = std::make_unique<TkrSqlBLOBFieldCopier>(SourceField, TargetField);
        else
            copier = std::make_unique<TkrSqlBlitFieldCopier>(SourceField, TargetField);
    } else {
        if (sourceBlob || targetBlob) FContainsBLOBFields = true;
        if (!FCopyBlobs && source.Database() == target.Database() && sourceBlob &&
            SourceField->GetType() == TargetField->GetType() &&
            (!source.IsTemp() || SourceField->IsBlobRef())) {
            CantBlit = true;
            copier = std::make_unique<TkrSqlBLOBFieldRefCopier>(SourceField, TargetField);
        } else if (sourceBlob && targetBlob) {
            copier = std::make_unique<TkrSqlBLOBFieldCopier>(SourceField, TargetField);
        } else if (sourceBlob || targetBlob) {
            copier = std::make_unique<TkrSqlCalcFieldCopier>(SourceField, TargetField);
        } else if (BlitCompatible(*SourceField, *TargetField)) {
            copier = std::make_unique<TkrSqlBlitFieldCopier>(SourceField, TargetField);
        } else {
            copier = std::make_unique<TkrSqlMapFieldCopier>(SourceField, TargetField);
        }
        if (!CantBlit) {
            if (!sourceBlob && SourceField->Index() == LastIndex && TargetField->Index() == LastIndex &&
                SourceField->GetRealType() == TargetField->GetRealType() &&
                SourceField->GetSize() == TargetField->GetSize()) {
                LastIndex = SourceField->Index() + 1;
                if (FirstSource == nullptr) {
                    FirstSource = &source;
                    FirstTarget = &target;
                } else if (FirstSource != &source || FirstTarget != &target) {
                    CantBlit = true;
                }
            } else {
                CantBlit = true;
            }
        }
    }
    FFieldCopierList.push_back(std::move(copier));
}

void TkrSqlRecordCopier::Prepare() {
    FInitialized = true;
    if (FFieldCopierList.empty() || CantBlit || FirstSource == nullptr) return;
    const int32_t length = FirstSource->RecordLen();
    CanBlit = length == FirstTarget->RecordLen() && LastIndex == FirstSource->FieldCount() &&
              LastIndex == FirstTarget->FieldCount() &&
              FirstSource->FieldsDescriptor().HasSameFields(FirstTarget->FieldsDescriptor(), nullptr);
    RecLen = length;
}

void TkrSqlRecordCopier::Execute() {
    if (!FInitialized) Prepare();
    if (CanBlit) {
        std::memcpy(FirstTarget->RecordBuffer(), FirstSource->RecordBuffer(), static_cast<size_t>(RecLen));
        return;
    }
    for (const auto& copier : FFieldCopierList) copier->Execute();
}

}  // namespace kr
