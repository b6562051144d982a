#pragma once
// The physical files of a table: file 0 (data and dictionary, no extension) and optional further files
// (BLOBs, indices) that differ by extension. The files descriptor keeps them in order and tells the
// descriptors that refer to files by number about every change to the list.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/dictionary/dictionary_item.h"

namespace kr {

class TkrFilesDescriptor;

class TkrFileDescriptor : public TkrDictionaryItem {
  public:
    using Class = TkrDescriptorClassOf<TkrFileDescriptor, TkrDescriptorOwner*, std::u16string_view>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrFileDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aExtension);

    const std::u16string& Extension() const noexcept { return fdExtension; }
    const std::u16string& Desc() const noexcept { return fdDesc; }
    void SetDesc(std::u16string_view aDesc);
    TkrBlockSize BlockSize() const noexcept { return fdBlockSize; }
    void SetBlockSize(TkrBlockSize aBlockSize);
    // 4096 .. 65536; any other value raises 10004 "%d is not a valid BlockSize".
    int32_t BlockSizeBytes() const noexcept { return 1 << krBlockSizeShift[fdBlockSize]; }
    void SetBlockSizeBytes(int32_t aBytes);
    // The dictionary root's usable size for this block size; 8712 without a root above.
    int32_t UsableBlockSize() const;
    TkrGrowSize InitialSize() const noexcept { return fdInitialSize; }
    void SetInitialSize(TkrGrowSize aBlocks);
    TkrGrowSize GrowSize() const noexcept { return fdGrowSize; }
    void SetGrowSize(TkrGrowSize aBlocks);
    int32_t Number() const noexcept { return fdNumber; }

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    friend class TkrFilesDescriptor;

    std::u16string fdExtension;
    std::u16string fdDesc;
    TkrBlockSize fdBlockSize = krbs4k;
    TkrGrowSize fdInitialSize = 4;
    TkrGrowSize fdGrowSize = 1;
    int32_t fdNumber = 0;
};

class TkrFilesDescriptor : public TkrDictionaryItem, public IkrChangeNotifier {
  public:
    using Class = TkrDescriptorClassOf<TkrFilesDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrFilesDescriptor(TkrDescriptorOwner* aParent);
    ~TkrFilesDescriptor() override;

    int32_t FileCount() const noexcept { return static_cast<int32_t>(fFiles.size()); }
    TkrFileDescriptor& FileDescriptor(int32_t aIndex) const { return *fFiles.at(aIndex); }

    // Appends a file (no notification). The first file must have an empty extension, every further
    // one a valid identifier (10042); an extension already present raises 10009.
    TkrFileDescriptor& AddFile(std::u16string_view aExtension, TkrBlockSize aBlockSize,
                               std::u16string_view aDesc, const TkrFileDescriptor::Class* aClass = nullptr);
    // Inserts at 0 .. FileCount (9999 otherwise), telling the registered items before and after.
    TkrFileDescriptor& InsertFileAt(int32_t aInx, std::u16string_view aExtension, TkrBlockSize aBlockSize,
                                    std::u16string_view aDesc,
                                    const TkrFileDescriptor::Class* aClass = nullptr);
    // Files 1 .. FileCount - 1 only: file 0 never moves (9999).
    void MoveFile(int32_t aFrom, int32_t aTo);
    // File 0 raises 15502; a position out of range does nothing; a registered item may veto (15502).
    void RemoveFile(int32_t aInx);
    void RenameFile(int32_t aInx, std::u16string_view aNewExtension);
    void RenameFile(std::u16string_view aOldExtension, std::u16string_view aNewExtension);
    void Clear(bool aNotify);
    // Position of the first file with that extension (ASCII case ignored), or -1.
    int32_t GetFileFromExt(std::u16string_view aFileExt) const noexcept;

    void AddChangeNotify(TkrDictionaryItem* aItem) override { fidFileChangeNotifies.Add(aItem); }
    void RemoveChangeNotify(TkrDictionaryItem* aItem) override { fidFileChangeNotifies.Remove(aItem); }
    IkrChangeNotifier* AsChangeNotifier() noexcept override { return this; }
    void fidFileChangeNotification(bool aBefore, int32_t aOld, int32_t aNew);

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    // Builds a file of aClass (default TkrFileDescriptor) owned by this descriptor.
    std::unique_ptr<TkrFileDescriptor> NewFile(const TkrFileDescriptor::Class* aClass,
                                               std::u16string_view aExtension);
    void Renumber(int32_t aFrom) noexcept;

    TkrChangeNotifyList fidFileChangeNotifies;
    std::vector<std::unique_ptr<TkrFileDescriptor>> fFiles;
};

}  // namespace kr
