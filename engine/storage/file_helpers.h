#pragma once
// File-name helpers and the file operations of the storage layer that raise engine exceptions
// (EkrFileManagementException with the OS error and the failed call in the message).
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/storage/storage_errors.h"

namespace kr {

// Deletes a file; failure raises EkrFileManagementException 15393 with the OS error and the context
// DeleteFile ("<name>").
void krDeleteFileOrRaise(const std::filesystem::path& aFileName);
// Renames a file without ever replacing an existing one; failure raises EkrFileManagementException
// 15394 with the OS error and the context RenameFile (from "<old>" to "<new>"). The folders of both
// names are flushed afterwards, so that the rename survives a power loss; a failed flush raises the
// write error (9218) and suspends the engine.
void krMoveFileOrRaise(const std::filesystem::path& aOldName, const std::filesystem::path& aNewName);
// Folder + "/" + name, without a second separator when the folder ends in one ("/" or "\"); the name
// alone when the folder is empty.
std::u16string krJoinFolderAndName(std::u16string_view aFolder, std::u16string_view aName);
// Name + "." + extension (given without its dot, the dot added even when it is empty).
std::u16string krFileNameWithExt(std::u16string_view aName, std::u16string_view aExt);

}  // namespace kr
