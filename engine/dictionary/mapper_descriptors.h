#pragma once
// Mapper descriptors say how the records of one table layout become records of another (restructure,
// import, copies between layouts): a table mapper descriptor per table (the table itself and, below
// it, its nested tables), each with an optional record mapper descriptor listing one field mapper
// descriptor per target field: the source field, what to do with a value that does not fit, whether a
// null source gets the target's default. They are plain data, sent with a restructure request in the
// typed-value form below, copied, and turned into engines by the record mapper engine.
//
// Stream forms (typed values):
//   field mapper   identifier class name; string SourceName; string TargetName; string "dlaFail",
//                  "dlaNull" or "dlaBestFit"; integer 1; Boolean ApplyDefault
//   record mapper  identifier class name; integer 1; [TkrRecordMapperDescriptor: list of field mappers
//                  in target-name order; Boolean ApplyDefaultForUnmapped]
//   table mapper   identifier class name; integer 1; string Name; string MapTo; Boolean has a record
//                  mapper [and the record mapper]; integer TableCount; the children; [TkrTableMapper-
//                  Descriptor: integer 1]
// Every version must be 1 (else 15498); an unregistered class name gives 15499 "%s class is not
// supported: %s"; a data-loss name that is not known reads as a value beyond the three, treated as
// dlaFail by every user.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/dictionary_item.h"
#include "engine/foundation/exceptions.h"

namespace kr {

class TkrReader;
class TkrWriter;
class TkrFieldsDescriptor;
class TkrBaseTableDescriptor;

enum TkrDataLossAction : uint8_t { dlaFail, dlaNull, dlaBestFit };
// A data-loss action read from a stream under an unknown name.
inline constexpr TkrDataLossAction krDataLossActionUnknown = static_cast<TkrDataLossAction>(3);

KR_DECLARE_EXCEPTION(EkrFieldMapperDescriptorException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseRecordMapperDescriptorException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrRecordMapperDescriptorException, EkrBaseRecordMapperDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseTableMapperDescriptorException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrTableMapperDescriptorException, EkrBaseTableMapperDescriptorException);

class TkrFieldMapperDescriptor : public TkrObject {
  public:
    using Class = TkrDescriptorClassOf<TkrFieldMapperDescriptor, std::u16string_view, std::u16string_view,
                                       TkrDataLossAction>;
    static const Class ClassInfo;
    virtual const Class& ClassType() const noexcept { return ClassInfo; }
    static TkrDescriptorRegistry& GetList();

    TkrFieldMapperDescriptor(std::u16string_view aSourceName, std::u16string_view aTargetName,
                             TkrDataLossAction aDataLossAction);

    const std::u16string& SourceName() const noexcept { return bfcdSourceName; }
    void SetSourceName(std::u16string_view aValue) { bfcdSourceName = aValue; }
    const std::u16string& TargetName() const noexcept { return bfcdTargetName; }
    TkrDataLossAction DataLossAction() const noexcept { return bfcdDataLossAction; }
    void SetDataLossAction(TkrDataLossAction aValue) noexcept { bfcdDataLossAction = aValue; }
    bool ApplyDefault() const noexcept { return bfcdApplyDefault; }
    void SetApplyDefault(bool aValue) noexcept { bfcdApplyDefault = aValue; }

    void WriteToWriter(TkrWriter& aWriter, int32_t aClientVersion) const;
    static std::unique_ptr<TkrFieldMapperDescriptor> CreateFromReader(TkrReader& aReader);

  protected:
    // The values after the three names.
    virtual void InternalSaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const;
    virtual void InternalLoadFromReader(TkrReader& aReader);

  private:
    friend class TkrRecordMapperDescriptor;
    std::u16string bfcdSourceName;
    std::u16string bfcdTargetName;
    TkrDataLossAction bfcdDataLossAction;
    bool bfcdApplyDefault = false;
};

class TkrBaseRecordMapperDescriptor : public TkrObject {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseRecordMapperDescriptor>;
    static const Class ClassInfo;
    virtual const Class& ClassType() const noexcept { return ClassInfo; }
    static TkrDescriptorRegistry& GetList();

    void WriteToWriter(TkrWriter& aWriter, int32_t aClientVersion) const;
    static std::unique_ptr<TkrBaseRecordMapperDescriptor> CreateFromReader(TkrReader& aReader);
    // A copy of the same class through the stream form.
    std::unique_ptr<TkrBaseRecordMapperDescriptor> Duplicate() const;

  protected:
    virtual void InternalSaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const;
    virtual void InternalLoadFromReader(TkrReader& aReader);
};

class TkrRecordMapperDescriptor : public TkrBaseRecordMapperDescriptor {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    TkrRecordMapperDescriptor() = default;
    ~TkrRecordMapperDescriptor() override;

    // Files a new mapping under its target name (ignoring case); a target that has one already raises
    // the list's duplicate error and frees the new descriptor.
    TkrFieldMapperDescriptor& AddMapping(std::u16string_view aSourceName, std::u16string_view aTargetName,
                                         TkrDataLossAction aDataLossAction,
                                         const TkrFieldMapperDescriptor::Class* aClass = nullptr);
    // A name without mapping raises the list's index error.
    void DeleteMapping(std::u16string_view aTargetName);
    int32_t FieldMapperIndexOf(std::u16string_view aTargetName) const noexcept;
    TkrFieldMapperDescriptor& UpdateSourceName(std::u16string_view aTargetName,
                                               std::u16string_view aNewSourceName);
    TkrFieldMapperDescriptor& UpdateTargetName(std::u16string_view aOldTargetName,
                                               std::u16string_view aNewTargetName);
    // Every field whose name both layouts have (ignoring case) maps from the old field of that name.
    void MapAllFieldsByName(const TkrFieldsDescriptor& aOldFields, const TkrFieldsDescriptor& aNewFields,
                            TkrDataLossAction aDataLossAction);
    // Old field i to new field i while both have a field i.
    void MapAllFieldsByPosition(const TkrFieldsDescriptor& aOldFields, const TkrFieldsDescriptor& aNewFields,
                                TkrDataLossAction aDataLossAction);

    int32_t FieldMapperCount() const noexcept {
        return static_cast<int32_t>(rmdFieldMapperDescriptors.size());
    }
    TkrFieldMapperDescriptor& FieldMapper(int32_t aIndex) const;
    bool ApplyDefaultForUnmapped() const noexcept { return rmdApplyDefaultForUnmapped; }
    void SetApplyDefaultForUnmapped(bool aValue) noexcept { rmdApplyDefaultForUnmapped = aValue; }

  protected:
    void InternalSaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void InternalLoadFromReader(TkrReader& aReader) override;

  private:
    // Position where aTargetName is or belongs; aFound tells which.
    size_t Locate(std::u16string_view aTargetName, bool& aFound) const noexcept;
    TkrFieldMapperDescriptor& Insert(std::unique_ptr<TkrFieldMapperDescriptor> aDescriptor);
    size_t IndexOrRaise(std::u16string_view aTargetName) const;

    std::vector<std::unique_ptr<TkrFieldMapperDescriptor>> rmdFieldMapperDescriptors;
    bool rmdApplyDefaultForUnmapped = true;
};

class TkrBaseTableMapperDescriptor : public TkrObject {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseTableMapperDescriptor>;
    static const Class ClassInfo;
    virtual const Class& ClassType() const noexcept { return ClassInfo; }
    static TkrDescriptorRegistry& GetList();

    TkrBaseTableMapperDescriptor() = default;
    ~TkrBaseTableMapperDescriptor() override;

    TkrBaseTableMapperDescriptor* Parent() const noexcept { return btmdParent; }
    const std::u16string& Name() const noexcept { return btmdName; }
    const std::u16string& MapTo() const noexcept { return btmdMapTo; }
    void SetMapTo(std::u16string_view aValue) { btmdMapTo = aValue; }

    int32_t TableCount() const noexcept { return static_cast<int32_t>(btmdTables.size()); }
    TkrBaseTableMapperDescriptor& TableDescriptor(int32_t aIndex) const { return *btmdTables.at(aIndex); }
    // 10009 "Duplicated table name: %s" for a name a child has (ignoring case).
    TkrBaseTableMapperDescriptor& AddTable(std::u16string_view aName, const Class* aClass = nullptr);
    void RemoveTable(int32_t aIndex);
    void RemoveTable(std::u16string_view aName);
    int32_t GetTableIndexFromName(std::u16string_view aName) const noexcept;
    // 10024 when there is no such child.
    TkrBaseTableMapperDescriptor& GetTableDescriptorFromName(std::u16string_view aName) const;

    TkrBaseRecordMapperDescriptor* RecordMapper() const noexcept { return btmdRecordMapper.get(); }
    TkrBaseRecordMapperDescriptor& AddRecordMapper(
        const TkrBaseRecordMapperDescriptor::Class* aClass = nullptr);
    void RemoveRecordMapper() { btmdRecordMapper.reset(); }
    void Clear();

    void WriteToWriter(TkrWriter& aWriter, int32_t aClientVersion) const;
    static std::unique_ptr<TkrBaseTableMapperDescriptor> CreateFromReader(TkrReader& aReader);
    std::unique_ptr<TkrBaseTableMapperDescriptor> Duplicate() const;

  protected:
    virtual void InternalSaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const;
    virtual void InternalLoadFromReader(TkrReader& aReader);

  private:
    TkrBaseTableMapperDescriptor* btmdParent = nullptr;
    std::u16string btmdName = u".";
    std::u16string btmdMapTo = u".";
    std::vector<std::unique_ptr<TkrBaseTableMapperDescriptor>> btmdTables;
    std::unique_ptr<TkrBaseRecordMapperDescriptor> btmdRecordMapper;
};

class TkrTableMapperDescriptor : public TkrBaseTableMapperDescriptor {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // A record mapper by field names and, for every nested table both have, a child mapped the same way.
    void MapAllTablesAndFieldsByName(const TkrBaseTableDescriptor& aOldTable,
                                     const TkrBaseTableDescriptor& aNewTable,
                                     TkrDataLossAction aDataLossAction);

  protected:
    void InternalSaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void InternalLoadFromReader(TkrReader& aReader) override;
};

}  // namespace kr
