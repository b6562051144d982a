/*
 * Wraps the platform's delete and rename calls so that an OS failure leaves the storage layer as
 * an engine exception carrying the error code and a readable context, and builds file names from
 * their parts. Both file operations go through one template that catches the platform error and
 * converts it. A move also flushes the folders concerned, and a failure there sets a process-wide
 * fatal flag before it is passed on.
 */
#include "engine/storage/file_helpers.h"

#include <cerrno>

#include "engine/foundation/errors.h"
#include "engine/storage/block_file.h"
#include "platform/file.h"
#include "platform/text.h"

namespace kr {

namespace {

// Runs a file-system call; its OS error is raised as EkrFileManagementException with `aCode` and the
// context text.
template <class TCall>
void FileManagement(uint32_t aCode, const std::u16string& aContext, TCall&& aCall) {
    try {
        aCall();
    } catch (const os::EOSError& e) {
        // krCreateOSError is not handed the OS error number, so errno is loaded with it first.
        errno = e.ErrorCode();
        throw krCreateOSError<EkrFileManagementException>(aCode, aContext);
    }
}

std::u16string Quoted(const std::filesystem::path& aName) { return u"\"" + os::PathToText(aName) + u"\""; }

std::filesystem::path FolderOf(const std::filesystem::path& aName) {
    // A bare name such as "a.tmp" has an empty parent, which stands for the current folder.
    // Expanding the result lets two spellings be compared.
    const std::filesystem::path folder = aName.parent_path();
    return os::ExpandFileName(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace

void krDeleteFileOrRaise(const std::filesystem::path& aFileName) {
    FileManagement(DBIERR_KR_DELETEFILE, u"DeleteFile (" + Quoted(aFileName) + u")",
                   [&] { os::DeleteFile(aFileName); });
}

void krMoveFileOrRaise(const std::filesystem::path& aOldName, const std::filesystem::path& aNewName) {
    FileManagement(DBIERR_KR_RENAMEFILE,
                   u"RenameFile (from " + Quoted(aOldName) + u" to " + Quoted(aNewName) + u")",
                   [&] { os::RenameFile(aOldName, aNewName); });
    // The new name, and the old one gone, survive a power loss only once their folders are flushed.
    try {
        const std::filesystem::path from = FolderOf(aOldName);
        const std::filesystem::path to = FolderOf(aNewName);
        krFlushFolder(to);
        if (from != to) krFlushFolder(from);
    } catch (...) {
        // By now the rename has happened and is not undone; the flag is set before the exception
        // goes on.
        krFatalException.store(true);
        throw;
    }
}

std::u16string krJoinFolderAndName(std::u16string_view aFolder, std::u16string_view aName) {
    std::u16string result(aFolder);
    if (!aFolder.empty() && aFolder.back() != u'/' && aFolder.back() != u'\\') result += u'/';
    result += aName;
    return result;
}

std::u16string krFileNameWithExt(std::u16string_view aName, std::u16string_view aExt) {
    std::u16string result(aName);
    result += u'.';
    result += aExt;
    return result;
}

}  // namespace kr
