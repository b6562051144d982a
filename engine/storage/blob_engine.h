#pragma once
// BLOB engines: the BLOB values of one table (memo, graphic and binary fields) in one of the table's files,
// each named by a 64-bit BLOB number that the record stores. Two engines implement this contract:
// segmented_blob_engine.h ("kr1xDefault", BLOBs in a heap) and simple_blob_engine.h ("kr1xSimple", chains of
// "KRBH" blocks, the older layout).
//
// Contracts every engine keeps:
// - All changes are block changes in the caller's storage transaction; a failure part way leaves dirty
//   blocks that the transaction's rollback undoes. Read, GetBlobLength, IsFileBlob and IsBlobLink change
//   nothing. The table's locks serialise writers; the engine has no lock of its own.
// - Write at an offset above the current length raises 9998; Truncate to more than the length 10029.
// - Besides ordinary BLOBs an engine records two read-only kinds: a file BLOB names an outside file whose
//   contents are the value, a BLOB link names a BLOB of another table, which the caller resolves through
//   the link callbacks. Writing to either raises 10502.
// - Read and GetBlobLength answer 0 or an error code (a file BLOB's file access: 15440 open, 15441 read,
//   15442 close; a link's callback result; 11896 for a damaged root) with its reason set for the thread.
//   Damaged structures found on the way raise the engine's exception naming the file.
//
// File BLOBs are confined to the table's folder: a name is accepted only when it is relative, holds no
// ".." part, and resolves, after symbolic links, to a file inside the folder of the table's file, and
// not to one of the engine's own files there (the table's or another table's files, journals): neither a
// name with the extension of one of the table's files or of journals, nor a file that starts like a table
// file or a journal. Anything else is refused with 15440 when the BLOB is created and answered with
// 15440 when a stored name is read.
// Sessions from other hosts may create file BLOBs only when the server's setting "AllowRemoteFileBlobs"
// is on (off by default): the server engine passes aRemoteCaller for such sessions and sets the engine's
// AllowRemoteFileBlobs from the setting; a refused request raises 10498.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/storage_engine_registry.h"

namespace kr {

class TkrBaseBlobDescriptor;
class TkrBaseTableDescriptor;
class TkrBaseTransaction;

KR_DECLARE_EXCEPTION(EkrBaseBlobEngineException, EkrBaseSubEngineException);

// The server setting that lets sessions from other hosts create file BLOBs.
inline constexpr std::u16string_view krAllowRemoteFileBlobsSetting = u"AllowRemoteFileBlobs";

// Resolve BLOB links: the length of, and bytes from, BLOB aBlobNr of table aTableName; 0 or an error code.
using TkrBlobLinkGetLength =
    std::function<uint32_t(std::u16string_view aTableName, int64_t aBlobNr, uint32_t& aLength)>;
using TkrBlobLinkRead = std::function<uint32_t(std::u16string_view aTableName, int64_t aBlobNr,
                                               uint32_t aOffset, uint32_t aLen, os::Stream& aStream)>;

class TkrBaseBlobEngine : public TkrBaseSubEngine {
  public:
    using Class = TkrSubEngineClassOf<TkrBaseBlobEngine, const TkrBaseBlobDescriptor*,
                                      std::span<TkrBlockAccess* const>, TkrBaseTransaction*>;
    static const Class ClassInfo;
    static TkrSubEngineRegistry* GetList();
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // The engine the descriptor names, over the table's files (aTrans given when the file is being
    // created); nullptr without descriptor; 15503 "Unknown BLOB engine" for a name nobody registered.
    static std::unique_ptr<TkrBaseBlobEngine> CreateEngine(const TkrBaseBlobDescriptor* aDescriptor,
                                                           std::span<TkrBlockAccess* const> aFiles,
                                                           TkrBaseTransaction* aTrans);
    static std::unique_ptr<TkrBaseBlobEngine> CreateEngine(TkrBaseTableDescriptor& aTable,
                                                           std::span<TkrBlockAccess* const> aFiles,
                                                           TkrBaseTransaction* aTrans);
    // The kind's check of a table: its BLOB descriptor's check.
    static void CheckValidTable(TkrBaseTableDescriptor& aTable);
    // Nothing without descriptor; 15503 for an unknown name; else the named class's descriptor check.
    static void CheckValidFromDescriptor(const TkrBaseBlobDescriptor* aDescriptor);

    // The BLOB file is aFiles[descriptor's FileNumber] (9999 when there is none); bseID from the
    // descriptor, bseTableVersion from the table's first file.
    TkrBaseBlobEngine(const TkrBaseBlobDescriptor* aDescriptor, std::span<TkrBlockAccess* const> aFiles);

    // A new empty BLOB.
    virtual void AddBlob(TkrBaseTransaction* aTrans, int64_t& aBlobNr) = 0;
    // A new BLOB holding the aLen bytes at aBlob: AddBlob and a Write at offset 0 in one step, which an
    // engine may take as one change of its blocks.
    virtual void AddBlobWithData(TkrBaseTransaction* aTrans, uint32_t aLen, const void* aBlob,
                                 int64_t& aBlobNr);
    // A new BLOB link to BLOB aTableBlobNr of table aTableName.
    virtual void AddBlobLink(TkrBaseTransaction* aTrans, std::u16string_view aTableName, int64_t aTableBlobNr,
                             int64_t& aBlobNr) = 0;
    // A new file BLOB naming aFileName (checked as the header says; 10498 for a remote caller unless
    // AllowRemoteFileBlobs).
    void AddFileBlob(TkrBaseTransaction* aTrans, std::u16string_view aFileName, int64_t& aBlobNr,
                     bool aRemoteCaller = false);
    // Frees the BLOB and everything it holds.
    virtual void DeleteBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr) = 0;
    // Frees the BLOB only when it is empty, answering whether it did.
    virtual bool FreeBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr) = 0;
    // 0 and the length, or an error code (aLength 0).
    virtual uint32_t GetBlobLength(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                   const TkrBlobLinkGetLength& aLengthMethod, uint32_t& aLength) = 0;
    virtual bool IsFileBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr, std::u16string& aFileName) = 0;
    virtual bool IsBlobLink(TkrBaseTransaction* aTrans, int64_t aBlobNr, std::u16string& aSrcTableName,
                            int64_t& aSrcTableBlobNr) = 0;
    // Appends up to aLen bytes from aOffset to aStream (nothing from beyond the end); 0 or an error code.
    virtual uint32_t Read(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          const TkrBlobLinkRead& aReadMethod, os::Stream& aStream) = 0;
    virtual void Truncate(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aLen) = 0;
    virtual void Write(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                       const void* aBlob) = 0;
    // The transaction is rolling back.
    virtual void Rollback(TkrBaseTransaction* aTrans);

    // Reads up to aLen bytes at aOffset of a file BLOB's file into aStream; 0, 15440, 15441 or 15442.
    uint32_t ReadFileBlob(std::u16string_view aFileName, uint32_t aOffset, uint32_t aLen,
                          os::Stream& aStream);
    // The size of a file BLOB's file; 0, 15440 or 15442 (a size above 4 GB - 1 answers 15490).
    uint32_t GetFileBlobLength(std::u16string_view aFileName, uint32_t& aLength);
    // The file a file BLOB name stands for, after the checks of the header; 15440 when it is refused (or,
    // with aMustExist, when it does not exist).
    std::filesystem::path ResolveFileBlobName(std::u16string_view aFileName, bool aMustExist) const;

    bool AllowRemoteFileBlobs() const noexcept { return bbeAllowRemoteFileBlobs; }
    void SetAllowRemoteFileBlobs(bool aValue) noexcept { bbeAllowRemoteFileBlobs = aValue; }
    TkrBlockAccess* BlobFile() const noexcept { return bbeBlobFile; }
    int32_t ID() const noexcept { return bseID; }

  protected:
    // Stores a file BLOB whose name passed the checks.
    virtual void DoAddFileBlob(TkrBaseTransaction* aTrans, std::u16string_view aFileName,
                               int64_t& aBlobNr) = 0;
    // Creates the engine's header section of aSize bytes (aTrans given: a new file, zeroed) or finds it.
    uint16_t RegisterSection(TkrBaseTransaction* aTrans, std::string_view aName, uint8_t aSize);
    // "[<file>, (<BLOB number>)]" texts.
    [[noreturn]] virtual void RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                          EkrBaseException::FormatArgs aArgs) const;
    [[noreturn]] void RaiseBlob(uint32_t aCode, std::u16string_view aText, int64_t aBlobNr) const;
    // A BLOB number from outside names a block of the BLOB file (aBlock): a number of 0 or less, the
    // header block or a block beyond the file is no BLOB here, 10030 "Number is not a valid KorvidDB BLOB
    // number", not damage of the file.
    void CheckBlobBlock(TkrBaseTransaction* aTrans, int64_t aBlobNr, TkrBlockNumber aBlock) const;
    // 9998 / 10029 with "[<file>, (<n>), offset <o>, length <l>]".
    [[noreturn]] void RaiseOffset(uint32_t aCode, std::u16string_view aText, int64_t aBlobNr,
                                  uint64_t aOffset, uint64_t aLength) const;

    TkrBlockAccess* bbeBlobFile = nullptr;
    bool bbeAllowRemoteFileBlobs = false;
    // The extensions of the table's files (without the dot), which no file BLOB may have.
    std::vector<std::u16string> bbeTableFileExtensions;

  private:
    template <class F>
    uint32_t FileBlobAccess(std::u16string_view aFileName, F&& aWork);
};

// Registers the BLOB kind and its engines ("kr1xDefault", "kr1xSimple"); the storage registration runs it
// once.
void krRegisterBlobSubEngines();

}  // namespace kr
