#include "engine/storage/blob_engine.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/journal.h"
#include "engine/storage/segmented_blob_engine.h"
#include "engine/storage/simple_blob_engine.h"
#include "engine/storage/table_header.h"
#include "platform/file.h"
#include "platform/stream.h"
#include "platform/string_list.h"

namespace kr {

namespace {

TkrSubEngineRegistry gBlobEngines;

void CheckBlobTable(TkrBaseTableDescriptor& aTable) { TkrBaseBlobEngine::CheckValidTable(aTable); }

constexpr uint32_t kFileChunk = 65536;

// Whether aPath lies strictly inside aFolder (both canonical).
// Whether aPath is (or would be) one of the engine's own files: it has the extension of a file of the
// table or of a journal, or it starts like a table file or a journal (another table's file of any
// extension, a hard link to one).
bool IsEngineFile(const std::filesystem::path& aPath, const std::vector<std::u16string>& aTableExtensions) {
    const std::u16string extension = os::PathToText(aPath.extension());
    if (extension.size() > 1) {
        const std::u16string_view bare = std::u16string_view(extension).substr(1);
        if (os::CaseFoldEquals(bare, krDefaultJournalExtension)) return true;
        for (const std::u16string& own : aTableExtensions)
            if (os::CaseFoldEquals(bare, own)) return true;
    }
    char start[4] = {};
    std::ifstream in(aPath, std::ios::binary);
    if (!in.read(start, sizeof start)) return false;  // missing, unreadable or too short for either
    return krHasSignature(start, krSignatureKR1) || krHasSignature(start, krSignatureKR2) ||
           std::memcmp(start, krJournalSignature, sizeof start) == 0;
}

bool Inside(const std::filesystem::path& aFolder, const std::filesystem::path& aPath) {
    auto f = aFolder.begin();
    auto p = aPath.begin();
    for (; f != aFolder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the trailing separator's empty part
        if (p == aPath.end() || *f != *p) return false;
    }
    return p != aPath.end() && !p->empty();
}

}  // namespace

const TkrBaseBlobEngine::Class TkrBaseBlobEngine::ClassInfo{
    {u"TkrBaseBlobEngine", &TkrBaseSubEngine::ClassInfo, &TkrBaseBlobEngine::GetList, &CheckBlobTable,
     nullptr},
    nullptr};

TkrSubEngineRegistry* TkrBaseBlobEngine::GetList() { return &gBlobEngines; }

std::unique_ptr<TkrBaseBlobEngine> TkrBaseBlobEngine::CreateEngine(const TkrBaseBlobDescriptor* aDescriptor,
                                                                   std::span<TkrBlockAccess* const> aFiles,
                                                                   TkrBaseTransaction* aTrans) {
    if (aDescriptor == nullptr) return nullptr;
    krRegisterStorageSubEngines();
    const auto* cls = static_cast<const Class*>(ClassInfo.FindEngineClass(aDescriptor->BlobEngine()));
    if (cls == nullptr || cls->Create == nullptr)
        krRaiseUnknownEngine<EkrBaseBlobEngineException>(u"BLOB", aDescriptor->BlobEngine());
    return cls->Create(aDescriptor, aFiles, aTrans);
}

std::unique_ptr<TkrBaseBlobEngine> TkrBaseBlobEngine::CreateEngine(TkrBaseTableDescriptor& aTable,
                                                                   std::span<TkrBlockAccess* const> aFiles,
                                                                   TkrBaseTransaction* aTrans) {
    return CreateEngine(aTable.BlobDescriptor(), aFiles, aTrans);
}

void TkrBaseBlobEngine::CheckValidTable(TkrBaseTableDescriptor& aTable) {
    CheckValidFromDescriptor(aTable.BlobDescriptor());
}

void TkrBaseBlobEngine::CheckValidFromDescriptor(const TkrBaseBlobDescriptor* aDescriptor) {
    if (aDescriptor == nullptr) return;
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(aDescriptor->BlobEngine());
    if (cls == nullptr) krRaiseUnknownEngine<EkrBaseBlobEngineException>(u"BLOB", aDescriptor->BlobEngine());
    if (cls->CheckValidDescriptor != nullptr)
        cls->CheckValidDescriptor(*const_cast<TkrBaseBlobDescriptor*>(aDescriptor));
}

TkrBaseBlobEngine::TkrBaseBlobEngine(const TkrBaseBlobDescriptor* aDescriptor,
                                     std::span<TkrBlockAccess* const> aFiles) {
    const int32_t file = aDescriptor != nullptr ? aDescriptor->FileNumber() : 0;
    if (file < 0 || static_cast<size_t>(file) >= aFiles.size() ||
        aFiles[static_cast<size_t>(file)] == nullptr)
        throw EkrBaseBlobEngineException(DBIERR_INVALIDDESCNUM, u"The BLOB file %d does not exist", {file});
    bbeBlobFile = aFiles[static_cast<size_t>(file)];
    for (TkrBlockAccess* access : aFiles) {
        if (access == nullptr) continue;
        const std::u16string extension = os::PathToText(os::PathFromText(access->fiName()).extension());
        if (extension.size() > 1) bbeTableFileExtensions.push_back(extension.substr(1));
    }
    bseID = aDescriptor != nullptr ? aDescriptor->ID() : 0;
    bseTableVersion =
        aFiles[0] != nullptr ? aFiles[0]->_File()->fiKorvidVersion : bbeBlobFile->_File()->fiKorvidVersion;
}

void TkrBaseBlobEngine::Rollback(TkrBaseTransaction*) {}

void TkrBaseBlobEngine::AddBlobWithData(TkrBaseTransaction* aTrans, uint32_t aLen, const void* aBlob,
                                        int64_t& aBlobNr) {
    AddBlob(aTrans, aBlobNr);
    if (aLen != 0) Write(aTrans, aBlobNr, 0, aLen, aBlob);
}

uint16_t TkrBaseBlobEngine::RegisterSection(TkrBaseTransaction* aTrans, std::string_view aName,
                                            uint8_t aSize) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = bbeBlobFile->HeaderAccess(aTrans, aTrans != nullptr);
    const uint16_t offset = header->RegisterHeaderSection(aName, aSize, aTrans != nullptr, false);
    if (aTrans != nullptr) std::memset(static_cast<uint8_t*>(header->Header) + offset, 0, aSize);
    return offset;
}

void TkrBaseBlobEngine::RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                    EkrBaseException::FormatArgs aArgs) const {
    throw EkrBaseBlobEngineException(aCode, aText, aArgs);
}

void TkrBaseBlobEngine::RaiseBlob(uint32_t aCode, std::u16string_view aText, int64_t aBlobNr) const {
    const std::u16string name = bbeBlobFile->fiName();
    RaiseEngine(aCode, std::u16string(aText) + u" [%s, (%d)]", {name, static_cast<long long>(aBlobNr)});
    krRaiseRoutineReturned();
}

void TkrBaseBlobEngine::CheckBlobBlock(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                       TkrBlockNumber aBlock) const {
    if (aBlobNr <= 0 || aBlock == 0 || !bbeBlobFile->ValidBlock(aBlock, aTrans))
        RaiseBlob(DBIERR_INVALIDBLOBHANDLE, u"Number is not a valid KorvidDB BLOB number", aBlobNr);
}

void TkrBaseBlobEngine::RaiseOffset(uint32_t aCode, std::u16string_view aText, int64_t aBlobNr,
                                    uint64_t aOffset, uint64_t aLength) const {
    const std::u16string name = bbeBlobFile->fiName();
    RaiseEngine(aCode, std::u16string(aText) + u" [%s, (%d), offset %d, length %d]",
                {name, static_cast<long long>(aBlobNr), static_cast<long long>(aOffset),
                 static_cast<long long>(aLength)});
    krRaiseRoutineReturned();
}

// ---- file BLOBs ----

void TkrBaseBlobEngine::AddFileBlob(TkrBaseTransaction* aTrans, std::u16string_view aFileName,
                                    int64_t& aBlobNr, bool aRemoteCaller) {
    aBlobNr = 0;
    if (aRemoteCaller && !bbeAllowRemoteFileBlobs)
        throw EkrBaseBlobEngineException(
            DBIERR_NOTSUFFTABLERIGHTS,
            u"Sessions from other hosts may not create file BLOBs (setting \"%s\" is off)",
            {krAllowRemoteFileBlobsSetting});
    ResolveFileBlobName(aFileName, false);
    DoAddFileBlob(aTrans, aFileName, aBlobNr);
}

std::filesystem::path TkrBaseBlobEngine::ResolveFileBlobName(std::u16string_view aFileName,
                                                             bool aMustExist) const {
    auto refuse = [&](std::u16string_view aWhy) {
        throw EkrBaseBlobEngineException(DBIERR_KR_FILEBLOBOPEN, u"File BLOB name \"%s\" refused: %s [%s]",
                                         {aFileName, aWhy, bbeBlobFile->fiName()});
    };
    if (aFileName.empty()) refuse(u"the name is empty");
    if (aFileName.find(u'\0') != std::u16string_view::npos) refuse(u"the name holds a zero character");
    if (aFileName[0] == u'/' || aFileName[0] == u'\\' || (aFileName.size() >= 2 && aFileName[1] == u':'))
        refuse(u"only names relative to the table's folder are allowed");
    const std::filesystem::path relative = os::PathFromText(aFileName);
    if (relative.is_absolute() || relative.has_root_path())
        refuse(u"only names relative to the table's folder are allowed");
    for (const std::filesystem::path& part : relative)
        if (part == "..") refuse(u"the name may not lead out of the table's folder (\"..\")");
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(bbeBlobFile->_File()->fiPath, ec);
    if (ec) refuse(u"the table's folder cannot be resolved");
    const std::filesystem::path full = aMustExist ? std::filesystem::canonical(folder / relative, ec)
                                                  : std::filesystem::weakly_canonical(folder / relative, ec);
    if (ec) refuse(u"the file cannot be found");
    if (!Inside(folder, full)) refuse(u"the name resolves to a file outside the table's folder");
    if (IsEngineFile(full, bbeTableFileExtensions))
        refuse(u"the name is that of one of the engine's own files");
    if (aMustExist && !std::filesystem::is_regular_file(full, ec)) refuse(u"the name does not name a file");
    return full;
}

template <class F>
uint32_t TkrBaseBlobEngine::FileBlobAccess(std::u16string_view aFileName, F&& aWork) {
    std::filesystem::path path;
    try {
        path = ResolveFileBlobName(aFileName, true);
    } catch (const EkrBaseException& e) {
        return EkrBaseException::krSetMessage(e.GetErrorCode(), e.GetErrorString());
    }
    std::unique_ptr<TkrBaseFile> file = TkrBaseFile::Alloc(false, path, nullptr);
    try {
        file->OpenFile(omReadOnly, smShared, false, false);
        aWork(*file);
        file->CloseFile();
        return 0;
    } catch (const EkrBaseException& e) {
        uint32_t code = e.GetErrorCode();
        switch (code) {
            case DBIERR_READERR:
                code = DBIERR_KR_FILEBLOBREAD;
                break;
            case DBIERR_FILENOACCESS:
                code = DBIERR_KR_FILEBLOBOPEN;
                break;
            case DBIERR_KR_CLOSEFAILED:
                code = DBIERR_KR_FILEBLOBCLOSE;
                break;
            case DBIERR_KR_BLOBTOOBIG:
                break;
            default:
                throw;
        }
        const std::u16string text = e.GetProcessedErrorString();
        try {
            if (file->FileIsOpen()) file->CloseFile();
        } catch (const EkrBaseException&) {
            // The first failure is the one reported.
        }
        return EkrBaseException::krSetMessage(code, text);
    }
}

uint32_t TkrBaseBlobEngine::ReadFileBlob(std::u16string_view aFileName, uint32_t aOffset, uint32_t aLen,
                                         os::Stream& aStream) {
    return FileBlobAccess(aFileName, [&](TkrBaseFile& aFile) {
        std::vector<uint8_t> buffer(std::min<uint32_t>(aLen, kFileChunk));
        int64_t at = aOffset;
        uint32_t left = aLen;
        while (left > 0) {
            const uint32_t n = aFile.ReadFileAt(at, std::min<uint32_t>(left, kFileChunk), buffer.data());
            if (n == 0) break;
            aStream.WriteBuffer(buffer.data(), n);
            at += n;
            left -= n;
        }
    });
}

uint32_t TkrBaseBlobEngine::GetFileBlobLength(std::u16string_view aFileName, uint32_t& aLength) {
    aLength = 0;
    return FileBlobAccess(aFileName, [&](TkrBaseFile& aFile) {
        const int64_t size = aFile.FileSize();
        if (size < 0 || size > UINT32_MAX)
            throw EkrBaseBlobEngineException(DBIERR_KR_BLOBTOOBIG,
                                             u"The file of a file BLOB is larger than 4 GB");
        aLength = static_cast<uint32_t>(size);
    });
}

void krRegisterBlobSubEngines() {
    TkrBaseSubEngine::AddKindChecker(TkrBaseBlobEngine::ClassInfo);
    TkrSegmentedBlobEngine::ClassInfo.Register(krDefaultEngineName);
    TkrSimpleBlobEngine::ClassInfo.Register(u"kr1xSimple");
}

}  // namespace kr
