#pragma once
// A stream over a file: sequential reads and writes at a position of its own, over the positional
// operations of File.
#include <filesystem>

#include "platform/file.h"
#include "platform/stream.h"

namespace kr::os {

class FileStream final : public Stream {
  public:
    // Opens the file as File::Open does; failures raise EOSError (ESharingViolation for share modes), so
    // that callers keep the system's error code.
    FileStream(const std::filesystem::path& path, FileAccess access, FileCreation creation, FileShare share,
               bool write_through = false);
    // Takes over an open file; the position starts at 0.
    explicit FileStream(File file) noexcept : file_(std::move(file)) {}

    // Reads fewer bytes than asked only at the end of the file. Writes transfer everything or raise
    // EOSError (a full disk, a read-only stream). Seeking below 0 raises EStreamError.
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override { return file_.Size(); }
    void SetSize(int64_t new_size) override { file_.SetEndOfFile(new_size); }

    File& GetFile() noexcept { return file_; }
    const std::filesystem::path& FileName() const noexcept { return file_.Path(); }

  private:
    File file_;
    int64_t position_ = 0;
};

}  // namespace kr::os
