#pragma once
// The indices of a table: an ordered list of index descriptors numbered densely from 0, the name of the
// indices engine that keeps them and, in the main variant every table uses, the number of the default
// index. Every insertion, move and removal keeps the numbers in step with the list and is told to the
// registered listeners (which may refuse it beforehand), so that whatever stores an index number can
// follow.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/key_descriptors.h"

namespace kr {

// A table may have at most this many indices.
inline constexpr int32_t krMaxIndexCount = 256;

class TkrBaseIndicesDescriptor : public TkrDictionaryItem, public IkrChangeNotifier {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseIndicesDescriptor, TkrDescriptorOwner*, std::string_view>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrBaseIndicesDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection);
    ~TkrBaseIndicesDescriptor() override;

    const std::string& HeaderSection() const noexcept { return bidHeaderSection; }
    int32_t IndexCount() const noexcept { return static_cast<int32_t>(fIndices.size()); }
    TkrIndexDescriptor& IndexDescriptor(int32_t aIndex) const { return *fIndices.at(aIndex); }
    const std::u16string& IndicesEngine() const noexcept { return fIndicesEngine; }
    void SetIndicesEngine(std::u16string_view aValue);

    virtual const TkrBaseKeyDescriptor::Class& bidDefaultKeyClass() const noexcept;
    virtual const TkrIndexDescriptor::Class& bidDefaultIndexClass() const noexcept;

    // Appends an index: a valid identifier (10022), not present yet ignoring case (10027), on a file of
    // the table (9999). Missing classes take the defaults.
    virtual TkrIndexDescriptor& AddIndex(std::u16string_view aName, int32_t aFileNumber, TkrIndexDups aDups,
                                         std::u16string_view aDesc,
                                         const TkrBaseKeyDescriptor::Class* aKeyClass = nullptr,
                                         const TkrIndexDescriptor::Class* aIndexClass = nullptr);
    // aDups false is idNone, true idAll.
    TkrIndexDescriptor& AddIndex(std::u16string_view aName, int32_t aFileNumber, bool aDups,
                                 std::u16string_view aDesc,
                                 const TkrBaseKeyDescriptor::Class* aKeyClass = nullptr,
                                 const TkrIndexDescriptor::Class* aIndexClass = nullptr);
    // Adds a copy of aSource (everything its stream carries), with an ID of its own.
    TkrIndexDescriptor& AddIndex(const TkrIndexDescriptor& aSource);
    // Inserts at 0 .. IndexCount (9999 otherwise).
    TkrIndexDescriptor& InsertIndexAt(int32_t aInx, std::u16string_view aName, int32_t aFileNumber,
                                      TkrIndexDups aDups, std::u16string_view aDesc,
                                      const TkrBaseKeyDescriptor::Class* aKeyClass = nullptr,
                                      const TkrIndexDescriptor::Class* aIndexClass = nullptr);
    TkrIndexDescriptor& InsertIndexAt(int32_t aInx, std::u16string_view aName, int32_t aFileNumber,
                                      bool aDups, std::u16string_view aDesc,
                                      const TkrBaseKeyDescriptor::Class* aKeyClass = nullptr,
                                      const TkrIndexDescriptor::Class* aIndexClass = nullptr);
    void MoveIndex(int32_t aFrom, int32_t aTo);
    // A position out of range, or a name not present, does nothing.
    void RemoveIndex(int32_t aInx);
    void RemoveIndex(std::u16string_view aName);
    virtual void Clear(bool aNotify);

    // Position of the first index of that name (ignoring case), or -1 / nullptr.
    int32_t GetIndexFromName(std::u16string_view aIndexName) const noexcept;
    TkrIndexDescriptor* GetDescriptorFromName(std::u16string_view aIndexName) const noexcept;

    // Tells the listeners about a change (-1 as aOld: inserted; -1 as aNew: removed).
    virtual void bidIndexChangeNotification(bool aBefore, int32_t aOld, int32_t aNew);
    void AddChangeNotify(TkrDictionaryItem* aItem) override { bidIndexChangeNotifies.Add(aItem); }
    void RemoveChangeNotify(TkrDictionaryItem* aItem) override { bidIndexChangeNotifies.Remove(aItem); }
    IkrChangeNotifier* AsChangeNotifier() noexcept override { return this; }

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    void CheckIndexName(std::u16string_view aName) const;
    void Renumber(int32_t aFrom) noexcept;
    std::unique_ptr<TkrIndexDescriptor> NewIndex(std::u16string_view aName, int32_t aFileNumber,
                                                 const TkrBaseKeyDescriptor::Class* aKeyClass,
                                                 const TkrIndexDescriptor::Class* aIndexClass);

    std::string bidHeaderSection;
    TkrChangeNotifyList bidIndexChangeNotifies;
    std::vector<std::unique_ptr<TkrIndexDescriptor>> fIndices;
    std::u16string fIndicesEngine;
};

class TkrMainIndicesDescriptor : public TkrBaseIndicesDescriptor {
  public:
    using Class = TkrDescriptorClassOf<TkrMainIndicesDescriptor, TkrDescriptorOwner*, std::string_view>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrMainIndicesDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection);

    // -1 exactly when there is no index.
    int32_t DefaultIndex() const noexcept { return midDefaultIndex; }
    // A negative value (or no index) gives 0 when there is an index, else -1; beyond the last index 9999.
    void SetDefaultIndex(int32_t aValue);

    void Clear(bool aNotify) override;
    // Also keeps the default index on the same index.
    void bidIndexChangeNotification(bool aBefore, int32_t aOld, int32_t aNew) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    int32_t midDefaultIndex = -1;
};

}  // namespace kr
