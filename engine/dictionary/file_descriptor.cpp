/*
 * Keeps the ordered list of a table's files with the settings of each file, and saves and loads
 * both. A file's number is its index in fFiles, so inserting, moving and removing end with a
 * renumbering from the first changed position. These operations announce the change to the
 * registered items before touching the list, so an item that raises at that point stops the change
 * with the list intact. AddFile holds the checks for a new file, and InsertFileAt builds on it.
 * Saving writes class name and extension ahead of a file's own record, because loading needs both
 * to construct the object.
 */
#include "engine/dictionary/file_descriptor.h"

#include <algorithm>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/foundation/typed_values.h"

namespace kr {

namespace {

// This function and ClassInfo refer to each other: ClassInfo is given the function's address, and
// the function hands the address of ClassInfo to the registry.
TkrDescriptorRegistry& FileDescriptorRegistry() {
    return krFamilyRegistry<TkrFileDescriptor>({{&TkrFileDescriptor::ClassInfo}});
}

TkrDescriptorRegistry& FilesDescriptorRegistry() {
    return krFamilyRegistry<TkrFilesDescriptor>({{&TkrFilesDescriptor::ClassInfo}});
}

// Extension of a file other than file 0: a valid identifier, "$" allowed (10042 with the message).
void CheckFurtherExtension(std::u16string_view aExtension) {
    // An empty extension fails this check too, so it stays reserved for file 0. Uniqueness is not
    // tested here; callers look for duplicates separately.
    if (krCheckValidIdent(aExtension, DBIERR_INVALIDFILEEXTN, false, true) != 0)
        krRaiseDictionary<EkrFilesDescriptorException>(DBIERR_INVALIDFILEEXTN, krsdInvalidFileExtension,
                                                       {aExtension});
}

}  // namespace

// --- TkrFileDescriptor ------------------------------------------------------------------------------

const TkrFileDescriptor::Class TkrFileDescriptor::ClassInfo{
    {u"TkrFileDescriptor", &TkrDictionaryItem::ClassInfo, &FileDescriptorRegistry},
    &TkrFileDescriptor::Class::Make<TkrFileDescriptor>};

// The extension is stored unchecked, and the number stays 0 until a files descriptor assigns one.
// AddFile and CheckValid do the checking.
TkrFileDescriptor::TkrFileDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aExtension)
    : TkrDictionaryItem(aParent), fdExtension(aExtension) {}

void TkrFileDescriptor::SetDesc(std::u16string_view aDesc) {
    // Comparing comes before the read-only check, so setting the value an item already has
    // succeeds even on a read-only item. The other setters of this class do the same.
    if (aDesc == fdDesc) return;
    CheckReadOnly();
    fdDesc = aDesc;
}

void TkrFileDescriptor::SetBlockSize(TkrBlockSize aBlockSize) {
    if (aBlockSize == fdBlockSize) return;
    // BlockSizeBytes uses fdBlockSize as an index into krBlockSizeShift, so a value at or above
    // the count must never be stored.
    if (aBlockSize >= krBlockSizeCount)
        krRaiseDictionary<EkrFileDescriptorException>(DBIERR_INVALIDDESC, krsdInvalidBlockSize,
                                                      {static_cast<int>(aBlockSize)});
    CheckReadOnly();
    fdBlockSize = aBlockSize;
}

// Finds the enum value whose shift gives exactly aBytes: 16384 equals 1 << 14 and selects krbs16k,
// while 12000 equals no power of two and raises with 12000 in the message. Nothing is rounded.
void TkrFileDescriptor::SetBlockSizeBytes(int32_t aBytes) {
    for (int size = 0; size < krBlockSizeCount; ++size) {
        if (aBytes == 1 << krBlockSizeShift[size]) {
            SetBlockSize(static_cast<TkrBlockSize>(size));
            return;
        }
    }
    krRaiseDictionary<EkrFileDescriptorException>(DBIERR_INVALIDDESC, krsdInvalidBlockSize, {aBytes});
}

int32_t TkrFileDescriptor::UsableBlockSize() const {
    const IkrDictionaryRoot* root = DictionaryRoot();
    if (root == nullptr)
        krRaiseDictionary<EkrFileDescriptorException>(DBIERR_OBJNOTFOUND, krsdNoParentOfType,
                                                      {std::u16string_view(u"TkrDataDictionary")});
    return root->ddUsableBlockSize(BlockSizeBytes());
}

void TkrFileDescriptor::SetInitialSize(TkrGrowSize aBlocks) {
    if (aBlocks == fdInitialSize) return;
    // Both sizes count blocks, not bytes, and share the lower limit krMinGrowSize. There is no
    // upper limit here.
    if (aBlocks < krMinGrowSize) krRaiseDictionary<EkrFileDescriptorException>(DBIERR_INVALIDDESC);
    CheckReadOnly();
    fdInitialSize = aBlocks;
}

void TkrFileDescriptor::SetGrowSize(TkrGrowSize aBlocks) {
    if (aBlocks == fdGrowSize) return;
    if (aBlocks < krMinGrowSize) krRaiseDictionary<EkrFileDescriptorException>(DBIERR_INVALIDDESC);
    CheckReadOnly();
    fdGrowSize = aBlocks;
}

// The rule depends on fdNumber: file 0 must have no extension, and a later file needs a valid one.
// The number must therefore be right before this runs, which is why the files descriptor sets it
// first.
void TkrFileDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    const bool valid = fdNumber == 0
                           ? fdExtension.empty()
                           : krCheckValidIdent(fdExtension, DBIERR_INVALIDFILEEXTN, false, true) == 0;
    if (!valid) krRaiseDictionary<EkrFileDescriptorException>(DBIERR_INVALIDFILEEXTN);
}

// fdNumber is not compared. The files descriptor compares files index by index, so position is
// covered there.
bool TkrFileDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrFileDescriptor&>(aItem);
    return fdExtension == other.fdExtension && fdDesc == other.fdDesc && fdBlockSize == other.fdBlockSize &&
           fdInitialSize == other.fdInitialSize && fdGrowSize == other.fdGrowSize;
}

// The order of the writes must match LoadFromReader. The leading 1 is the version that
// krReadVersion checks on loading, and the extension is missing because the files descriptor
// writes it ahead of this record.
void TkrFileDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteString(fdDesc);
    // The size goes out in bytes, so the stream does not depend on the numeric values of
    // TkrBlockSize.
    aWriter.WriteInteger(int64_t{BlockSizeBytes()});
    aWriter.WriteInteger(fdInitialSize);
    aWriter.WriteInteger(fdGrowSize);
}

void TkrFileDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    krReadVersion<EkrFileDescriptorException>(aReader, 1, 1);
    SetDesc(aReader.ReadString());
    const int64_t blockSize = aReader.ReadInt64();
    // The range is tested before narrowing to 32 bits. Otherwise 4294971296 (2^32 + 4096) could
    // turn into 4096 and pass; -1 matches no block size, so such input raises.
    SetBlockSizeBytes(blockSize < 0 || blockSize > INT32_MAX ? -1 : static_cast<int32_t>(blockSize));
    const int32_t initialSize = aReader.ReadInteger();
    const int32_t growSize = aReader.ReadInteger();
    // The fields are set directly instead of through the setters, so a bad size is reported as an
    // incompatible stream. Both values are checked before either is stored.
    if (initialSize < krMinGrowSize || growSize < krMinGrowSize)
        krRaiseDictionary<EkrFileDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
    fdInitialSize = initialSize;
    fdGrowSize = growSize;
}

// --- TkrFilesDescriptor -----------------------------------------------------------------------------

const TkrFilesDescriptor::Class TkrFilesDescriptor::ClassInfo{
    {u"TkrFilesDescriptor", &TkrDictionaryItem::ClassInfo, &FilesDescriptorRegistry},
    &TkrFilesDescriptor::Class::Make<TkrFilesDescriptor>};

TkrFilesDescriptor::TkrFilesDescriptor(TkrDescriptorOwner* aParent) : TkrDictionaryItem(aParent) {}

// Destroys the files while this object, which is their parent, is still whole.
TkrFilesDescriptor::~TkrFilesDescriptor() { fFiles.clear(); }

std::unique_ptr<TkrFileDescriptor> TkrFilesDescriptor::NewFile(const TkrFileDescriptor::Class* aClass,
                                                               std::u16string_view aExtension) {
    const TkrFileDescriptor::Class& fileClass = aClass != nullptr ? *aClass : TkrFileDescriptor::ClassInfo;
    return fileClass.Create(this, aExtension);
}

// Restores the rule that fFiles[i] has number i, from aFrom to the end. Callers pass the lowest
// index that changed, since files before it keep their numbers.
void TkrFilesDescriptor::Renumber(int32_t aFrom) noexcept {
    for (int32_t i = aFrom < 0 ? 0 : aFrom; i < FileCount(); ++i) fFiles[i]->fdNumber = i;
}

TkrFileDescriptor& TkrFilesDescriptor::AddFile(std::u16string_view aExtension, TkrBlockSize aBlockSize,
                                               std::u16string_view aDesc,
                                               const TkrFileDescriptor::Class* aClass) {
    CheckReadOnly();
    // The first file takes the opposite rule from later ones: "IDX" is refused on an empty list,
    // and an empty extension is refused on any other.
    if (fFiles.empty()) {
        if (!aExtension.empty())
            krRaiseDictionary<EkrFilesDescriptorException>(DBIERR_INVALIDFILEEXTN, krsdInvalidFileExtension,
                                                           {aExtension});
    } else {
        CheckFurtherExtension(aExtension);
    }
    if (GetFileFromExt(aExtension) != -1)
        krRaiseDictionary<EkrFilesDescriptorException>(DBIERR_NAMENOTUNIQUE, krsdDuplicatedFileExtension,
                                                       {aExtension});
    // The file is built and its block size checked before it joins the list, so an invalid size
    // raises with fFiles unchanged. FileCount() is read before push_back and is thus the index the
    // file will get.
    std::unique_ptr<TkrFileDescriptor> file = NewFile(aClass, aExtension);
    file->fdDesc = aDesc;
    file->SetBlockSize(aBlockSize);
    file->fdNumber = FileCount();
    fFiles.push_back(std::move(file));
    return *fFiles.back();
}

TkrFileDescriptor& TkrFilesDescriptor::InsertFileAt(int32_t aInx, std::u16string_view aExtension,
                                                    TkrBlockSize aBlockSize, std::u16string_view aDesc,
                                                    const TkrFileDescriptor::Class* aClass) {
    CheckReadOnly();
    // FileCount() itself is allowed and means appending.
    if (aInx < 0 || aInx > FileCount())
        krRaiseDictionary<EkrFilesDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds, {aInx});
    fidFileChangeNotification(true, -1, aInx);
    TkrFileDescriptor& file = AddFile(aExtension, aBlockSize, aDesc, aClass);
    if (file.fdNumber == aInx) return file;
    // AddFile put the new file last; the rotation brings it to aInx and shifts the rest up by one.
    // Inserting BLB at 1 into "", IX1 first gives "", IX1, BLB and then "", BLB, IX1. The returned
    // reference stays valid because only the pointers move.
    std::rotate(fFiles.begin() + aInx, fFiles.end() - 1, fFiles.end());
    Renumber(aInx);
    fidFileChangeNotification(false, -1, aInx);
    return file;
}

void TkrFilesDescriptor::MoveFile(int32_t aFrom, int32_t aTo) {
    CheckReadOnly();
    const auto inMovableRange = [this](int32_t i) { return i >= 1 && i < FileCount(); };
    // If both positions are bad, the message names aFrom.
    if (!inMovableRange(aFrom) || !inMovableRange(aTo))
        krRaiseDictionary<EkrFilesDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds,
                                                       {inMovableRange(aFrom) ? aTo : aFrom});
    if (aFrom == aTo) return;
    fidFileChangeNotification(true, aFrom, aTo);
    std::unique_ptr<TkrFileDescriptor> moving = std::move(fFiles[aFrom]);
    fFiles.erase(fFiles.begin() + aFrom);
    // aTo is the final index, counted after the file has been taken out. Moving 3 to 1 in "", BLB,
    // IX1, IX2 gives "", IX2, BLB, IX1, and renumbering starts at 1, the smaller of the two
    // positions.
    fFiles.insert(fFiles.begin() + aTo, std::move(moving));
    Renumber(std::min(aFrom, aTo));
    fidFileChangeNotification(false, aFrom, aTo);
}

void TkrFilesDescriptor::RemoveFile(int32_t aInx) {
    CheckReadOnly();
    if (aInx == 0)
        krRaiseDictionary<EkrFilesDescriptorException>(DBIERR_KR_DICT_OBJINUSE, krsdCannotRemoveBaseFile);
    if (aInx < 1 || aInx >= FileCount()) return;
    fidFileChangeNotification(true, aInx, -1);
    // Holding the pointer keeps the file alive until the function returns, so it still exists,
    // though out of the list, during the second notification.
    std::unique_ptr<TkrFileDescriptor> removed = std::move(fFiles[aInx]);
    fFiles.erase(fFiles.begin() + aInx);
    Renumber(aInx);
    fidFileChangeNotification(false, aInx, -1);
}

void TkrFilesDescriptor::RenameFile(int32_t aInx, std::u16string_view aNewExtension) {
    CheckReadOnly();
    if (aInx < 1 || aInx >= FileCount())
        krRaiseDictionary<EkrFilesDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds, {aInx});
    CheckFurtherExtension(aNewExtension);
    TkrFileDescriptor& file = *fFiles[aInx];
    // The lookup ignores case and would find the file itself when "blb" becomes "BLB", so a change
    // of case skips the duplicate test. No notification follows, as numbers stay the same.
    if (!krSameAsciiNames(file.fdExtension, aNewExtension) && GetFileFromExt(aNewExtension) != -1)
        krRaiseDictionary<EkrFilesDescriptorException>(DBIERR_NAMENOTUNIQUE, krsdDuplicatedFileExtension,
                                                       {aNewExtension});
    file.fdExtension = aNewExtension;
}

void TkrFilesDescriptor::RenameFile(std::u16string_view aOldExtension, std::u16string_view aNewExtension) {
    // An unknown old extension gives -1 and an empty one normally gives file 0; the other overload
    // refuses both as out of bounds.
    RenameFile(GetFileFromExt(aOldExtension), aNewExtension);
}

void TkrFilesDescriptor::Clear(bool aNotify) {
    CheckReadOnly();
    // The count is taken first because FileCount() is 0 once the list is cleared, and the second
    // round still has to name the old positions. Unlike RemoveFile, this also drops file 0.
    const int32_t count = FileCount();
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i) fidFileChangeNotification(true, i, -1);
    fFiles.clear();
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i) fidFileChangeNotification(false, i, -1);
}

int32_t TkrFilesDescriptor::GetFileFromExt(std::u16string_view aFileExt) const noexcept {
    for (int32_t i = 0; i < FileCount(); ++i)
        if (krSameAsciiNames(fFiles[i]->fdExtension, aFileExt)) return i;
    return -1;
}

// -1 stands for "no position": (-1, n) is an insertion at n, (n, -1) a removal and (m, n) a move.
void TkrFilesDescriptor::fidFileChangeNotification(bool aBefore, int32_t aOld, int32_t aNew) {
    fidFileChangeNotifies.Notify(
        [&](TkrDictionaryItem* item) { item->diFileChangeNotify(aBefore, aOld, aNew); });
}

void TkrFilesDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    if (fFiles.empty())
        krRaiseDictionary<EkrFilesDescriptorException>(DBIERR_INVALIDRECSTRUCT, krsdFilesRequireOneFile);
    for (int32_t i = 0; i < FileCount(); ++i) {
        TkrFileDescriptor& file = *fFiles[i];
        // Comparing with earlier files only covers each pair once: file 2 is checked against files
        // 0 and 1.
        for (int32_t j = 0; j < i; ++j)
            if (krSameAsciiNames(fFiles[j]->fdExtension, file.fdExtension))
                krRaiseDictionary<EkrFilesDescriptorException>(
                    DBIERR_NAMENOTUNIQUE, krsdDuplicatedFileExtension, {file.fdExtension});
        file.fdNumber = i;
        file.CheckValid(aForBuild);
    }
}

bool TkrFilesDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrFilesDescriptor&>(aItem);
    if (FileCount() != other.FileCount()) return false;
    for (int32_t i = 0; i < FileCount(); ++i)
        if (!fFiles[i]->IsEqual(*other.fFiles[i])) return false;
    return true;
}

void TkrFilesDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Clients below this version cannot be sent a file list, so saving raises instead of leaving
    // it out.
    if (aClientVersion < krClientVersion20000)
        krRaiseDictionary<EkrFilesDescriptorException>(DBIERR_SERVERVERSION);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(FileCount());
    for (const auto& file : fFiles) {
        aWriter.WriteString(file->ClassType().Name);
        aWriter.WriteString(file->fdExtension);
        file->SaveToWriter(aWriter, aClientVersion);
    }
}

void TkrFilesDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    using E = EkrFilesDescriptorException;
    krReadVersion<E>(aReader, 1, 1);
    // The old list is dropped without notifications. If a later read raises, the files loaded so
    // far remain.
    fFiles.clear();
    const int32_t count = aReader.ReadInteger();
    if (count < 0) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    for (int32_t i = 0; i < count; ++i) {
        const auto& fileClass =
            krReadDescriptorClass<E>(aReader, TkrFileDescriptor::ClassInfo, u"FileDescriptor");
        std::u16string extension = aReader.ReadString();
        // The string must be read even for file 0, to reach the record behind it, but its content
        // is dropped so that file 0 has no extension.
        if (i == 0) extension.clear();
        std::unique_ptr<TkrFileDescriptor> file = fileClass.Create(this, extension);
        file->fdNumber = i;
        file->LoadFromReader(aReader);
        fFiles.push_back(std::move(file));
    }
}

}  // namespace kr
