/*
 * Keeps a cursor over a File whose transfers take explicit offsets, moving it only once a transfer
 * or seek has succeeded.
 */
#include "platform/file_stream.h"

#include "platform/exceptions.h"

namespace kr::os {

FileStream::FileStream(const std::filesystem::path& path, FileAccess access, FileCreation creation,
                       FileShare share, bool write_through)
    : file_(File::Open(path, access, creation, share, write_through)) {}

int64_t FileStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const auto done = static_cast<int64_t>(file_.ReadAt(position_, buffer, static_cast<size_t>(count)));
    position_ += done;
    return done;
}

int64_t FileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    int64_t end = 0;
    // Checked before the write, so a position too near INT64_MAX raises with nothing written.
    if (__builtin_add_overflow(position_, count, &end)) throw EStreamError(u"Invalid stream position");
    file_.WriteAt(position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

int64_t FileStream::Seek(int64_t offset, SeekOrigin origin) {
    // The size is asked for only when seeking from the end.
    position_ = ResolveSeek(offset, origin, position_, origin == SeekOrigin::End ? file_.Size() : 0);
    return position_;
}

}  // namespace kr::os
