#pragma once
// Table descriptors. A table descriptor describes one table of a dictionary: its fields, how its
// records, BLOBs, indices and auto-increment values are stored, its locale, the named custom descriptors
// attached to it (referential integrity, full text, audit) and the tables nested in it. The dictionary
// root is itself a table descriptor; nested tables hang below a table's tables holder and are addressed
// by ":"-separated paths ("." the table itself, ".." the table above). A table also keeps the registry of
// the constraint names used inside it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/named_descriptor_holder.h"
#include "engine/dictionary/storage_engine_descriptors.h"

namespace kr {

class TkrTablesDescriptor;
class TkrCustomDescsDescriptor;
class TkrNestedTableDescriptor;

// Tables nest at most this deep (the root counts as the first level).
inline constexpr int32_t krMaxTableNesting = 64;

// Base of the named custom descriptors (referential integrity, full text, audit register their classes
// in this family). Its stream body is the item header alone.
class TkrBaseCustomDescriptor : public TkrDictionaryItem {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseCustomDescriptor, TkrDescriptorOwner*, std::u16string_view>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // The name must be a valid identifier (10068).
    TkrBaseCustomDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);

    const std::u16string& Name() const noexcept { return bcdName; }

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;

  private:
    std::u16string bcdName;
};

extern template class TkrNamedDescriptorHolder<TkrBaseCustomDescriptor, EkrCustomDescsDescriptorException>;

// The custom descriptors of a table, in order; names are unique ignoring case.
class TkrCustomDescsDescriptor
    : public TkrNamedDescriptorHolder<TkrBaseCustomDescriptor, EkrCustomDescsDescriptorException> {
  public:
    using Class = TkrDescriptorClassOf<TkrCustomDescsDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrCustomDescsDescriptor(TkrDescriptorOwner* aParent);

    int32_t CustomCount() const noexcept { return Count(); }
    TkrBaseCustomDescriptor& CustomDescriptor(int32_t aIndex) const { return At(aIndex); }
    // 10068 for an invalid name, 10009 for a name present; aClass defaults to TkrBaseCustomDescriptor.
    TkrBaseCustomDescriptor& AddCustom(std::u16string_view aName,
                                       const TkrBaseCustomDescriptor::Class* aClass = nullptr);
    void RemoveCustom(int32_t aInx) { RemoveAt(aInx); }
    void RemoveCustom(std::u16string_view aName) { RemoveNamed(aName); }
    int32_t GetCustomDescriptorFromName(std::u16string_view aName) const noexcept {
        return IndexOfName(aName);
    }
    void Clear() noexcept { ClearItems(); }

  protected:
    TkrBaseCustomDescriptor& AddNamed(std::u16string_view aName,
                                      const TkrBaseCustomDescriptor::Class* aClass) override {
        return AddCustom(aName, aClass);
    }
};

class TkrBaseTableDescriptor : public TkrLocalizedDictionaryItem {
  public:
    static const TkrDescriptorClass ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    ~TkrBaseTableDescriptor() override;

    TkrFieldsDescriptor& FieldsDescriptor() const noexcept { return *tdFieldsDescriptor; }
    TkrCustomDescsDescriptor& CustomDescsDescriptor() const noexcept { return *tdCustomDescsDescriptor; }
    TkrTablesDescriptor& TablesDescriptor() const noexcept { return *tdTablesDescriptor; }
    TkrBaseRecordDescriptor* RecordDescriptor() const noexcept { return tdRecordDescriptor.get(); }
    TkrBaseBlobDescriptor* BlobDescriptor() const noexcept { return tdBlobDescriptor.get(); }
    TkrMainIndicesDescriptor* IndicesDescriptor() const noexcept { return tdIndicesDescriptor.get(); }
    TkrBaseAutoIncDescriptor* AutoIncDescriptor() const noexcept { return tdAutoIncDescriptor.get(); }

    // Replace the slot by a new descriptor of the class given (defaults: TkrBaseRecordDescriptor,
    // TkrHeapBlobDescriptor, TkrBaseAutoIncDescriptor, TkrMainIndicesDescriptor).
    TkrBaseRecordDescriptor& AddRecordDescriptor(const TkrBaseRecordDescriptor::Class* aClass = nullptr);
    TkrBaseBlobDescriptor& AddBlobDescriptor(const TkrBaseBlobDescriptor::Class* aClass = nullptr);
    TkrBaseAutoIncDescriptor& AddAutoIncDescriptor(const TkrBaseAutoIncDescriptor::Class* aClass = nullptr);
    TkrMainIndicesDescriptor& AddIndicesDescriptor(const TkrMainIndicesDescriptor::Class* aClass = nullptr);
    TkrMainIndicesDescriptor& EnsureIndicesDescriptor();
    void RemoveRecordDescriptor();
    void RemoveBlobDescriptor();
    void RemoveAutoIncDescriptor();
    void RemoveIndicesDescriptor();

    // Back to an empty table (the dictionary root: to a fresh dictionary).
    void Clear();
    // aForReading: the dictionary root adds no defaults (readers and destruction).
    virtual void ClearPrim(bool aForReading);

    // -1 when there is no such field or index.
    int32_t GetFieldFromName(std::u16string_view aFieldName) const;
    int32_t GetIndexFromName(std::u16string_view aIndexName) const noexcept;
    // 24 without indices; else 24 plus the index's key length (9999 for a bad index number).
    int32_t BookmarkSize(int32_t aInx) const;
    int32_t KeyLen(int32_t aInx) const;

    // The table at a ":"-separated path from this one ("" and "." this table, ".." the one above);
    // 10024 when a part names no table.
    TkrBaseTableDescriptor& GetChild(std::u16string_view aChildName);
    // The registered constraint names with their items, in name order.
    std::vector<std::pair<std::u16string, TkrDictionaryItem*>> GetConstraints() const;
    TkrDictionaryItem* GetConstraintByName(std::u16string_view aName) const noexcept;
    // False when the index's constraint name is taken in this table; else whether it fits the table.
    bool IsIndexDescValid(const TkrIndexDescriptor& aIndexDesc) const;

    // The table's name from the root: "base:nested:nested".
    virtual std::u16string btdFullName() const = 0;
    // Makes this table a copy of aSource's fields (not required), locales and nested tables, with
    // variable-length compressed records; nothing else is copied.
    virtual void AssignOnlyFields(const TkrBaseTableDescriptor& aSource);

    void diAddConstraint(TkrDictionaryItem* aItem, std::u16string_view aName) override;
    void diRemoveConstraint(TkrDictionaryItem* aItem, std::u16string_view aName) override;
    // An AutoInc or BLOB field needs the table's auto-increment or BLOB descriptor: adds the default.
    void diRequireStorageFor(TkrFieldType aType) override;
    bool FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass, TkrDictionaryItem*& aDescriptor,
                                     TkrDictionaryItem* aFrom = nullptr) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    // aCreateHolders false: the derived class creates the holders itself (CreateHolders), once it is far
    // enough constructed to hand out the IDs.
    explicit TkrBaseTableDescriptor(TkrDescriptorOwner* aParent, bool aCreateHolders = true);
    void CreateHolders();

  private:
    // Frees every sub-descriptor, subtrees that refer to others first.
    void DestroyContents() noexcept;

    std::unique_ptr<TkrFieldsDescriptor> tdFieldsDescriptor;
    std::unique_ptr<TkrBaseBlobDescriptor> tdBlobDescriptor;
    std::unique_ptr<TkrBaseRecordDescriptor> tdRecordDescriptor;
    std::unique_ptr<TkrMainIndicesDescriptor> tdIndicesDescriptor;
    std::unique_ptr<TkrBaseAutoIncDescriptor> tdAutoIncDescriptor;
    std::unique_ptr<TkrCustomDescsDescriptor> tdCustomDescsDescriptor;
    std::unique_ptr<TkrTablesDescriptor> tdTablesDescriptor;
    // Sorted by name (ASCII case ignored); created on first use, freed when empty.
    std::unique_ptr<std::vector<std::pair<std::u16string, TkrDictionaryItem*>>> tdConstraints;
};

class TkrNestedTableDescriptor : public TkrBaseTableDescriptor {
  public:
    using Class = TkrDescriptorClassOf<TkrNestedTableDescriptor, TkrDescriptorOwner*, std::u16string_view>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // The name must be a valid table name (10039).
    TkrNestedTableDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);

    const std::u16string& Name() const noexcept { return ntdName; }
    std::u16string btdFullName() const override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;

  private:
    friend class TkrTablesDescriptor;

    std::u16string ntdName;
};

extern template class TkrNamedDescriptorHolder<TkrNestedTableDescriptor, EkrTablesDescriptorException>;

// The tables nested in a table, in order; names are unique ignoring case.
class TkrTablesDescriptor
    : public TkrNamedDescriptorHolder<TkrNestedTableDescriptor, EkrTablesDescriptorException> {
  public:
    using Class = TkrDescriptorClassOf<TkrTablesDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrTablesDescriptor(TkrDescriptorOwner* aParent);

    int32_t TableCount() const noexcept { return Count(); }
    TkrNestedTableDescriptor& TableDescriptor(int32_t aIndex) const { return At(aIndex); }
    // 10039 for an invalid name, 10009 for a name present, 10004 beyond krMaxTableNesting levels.
    TkrNestedTableDescriptor& AddTable(std::u16string_view aName,
                                       const TkrNestedTableDescriptor::Class* aClass = nullptr);
    void RemoveTable(int32_t aInx) { RemoveAt(aInx); }
    void RemoveTable(std::u16string_view aName) { RemoveNamed(aName); }
    void RenameTable(std::u16string_view aOldName, std::u16string_view aNewName);
    // 10024 when there is no table of that name.
    TkrNestedTableDescriptor& GetTableDescriptorFromName(std::u16string_view aName) const;
    int32_t GetTableIndexFromName(std::u16string_view aName) const noexcept { return IndexOfName(aName); }
    std::vector<std::pair<std::u16string, TkrNestedTableDescriptor*>> GetTables() const;
    void Clear() noexcept { ClearItems(); }

  protected:
    TkrNestedTableDescriptor& AddNamed(std::u16string_view aName,
                                       const TkrNestedTableDescriptor::Class* aClass) override {
        return AddTable(aName, aClass);
    }
};

}  // namespace kr
