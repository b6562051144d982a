/*
 * Keeps a model of one folder in memory, fed by file-change events, and rebuilds the folder from
 * it as a power cut could have left it. Observe passes each event to Record, which updates the
 * names the processes see and queues changes until a flush makes them durable. CutInto replays a
 * random part of the queues over the durable state and writes the result to disk. Names and
 * contents are kept apart: a name maps to an index into fFiles, so flushing a file does not make
 * its name durable. The global lock is taken before the object's own lock.
 */
#include "platform/power_loss.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace kr::os {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSector = 512;

std::mutex g_current_lock;
PowerLossSimulator* g_current = nullptr;

std::vector<uint8_t> ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses system calls directly, so the rebuild raises no change events; Record would need fLock,
// which CutInto holds meanwhile. The loop is there because write may take fewer bytes than asked.
void WriteWhole(const fs::path& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "power cut: " + path.string());
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::system_error(errno, std::generic_category(), "power cut: " + path.string());
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void Apply(std::vector<uint8_t>& aFile, int64_t aOffset, const uint8_t* aData, size_t aCount) {
    const size_t end = static_cast<size_t>(aOffset) + aCount;
    // A write past the end fills the gap with zeros, as when an earlier write that would have
    // filled it was dropped.
    if (aFile.size() < end) aFile.resize(end, 0);
    std::copy(aData, aData + aCount, aFile.begin() + aOffset);
}

fs::path Normal(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // Drops a trailing slash, so that "/a/b/" and "/a/b" compare equal.
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

PowerLossSimulator::PowerLossSimulator(fs::path folder) : fFolder(Normal(fs::absolute(folder))) {
    for (const auto& entry : fs::directory_iterator(fFolder)) {
        if (!entry.is_regular_file()) continue;
        fFiles.push_back({ReadWhole(entry.path()), {}, 0});
        fNames[entry.path().filename().string()] = fFiles.size() - 1;
    }
    fDurableNames = fNames;
    std::lock_guard guard(g_current_lock);
    // Thrown before g_current is set, and a constructor that throws runs no destructor, so the
    // simulator already installed stays in place.
    if (g_current != nullptr) throw std::logic_error("one power-loss simulator at a time");
    g_current = this;
    SetFileChangeObserver(&Observe);
}

PowerLossSimulator::~PowerLossSimulator() {
    std::lock_guard guard(g_current_lock);
    SetFileChangeObserver(nullptr);
    g_current = nullptr;
}

void PowerLossSimulator::IgnoreFlushes(std::function<bool(const std::string&, uint64_t)> ignore) {
    std::lock_guard guard(fLock);
    fIgnoreFlush = std::move(ignore);
}

void PowerLossSimulator::Observe(const FileChangeEvent& event) {
    // Held throughout Record, so the destructor cannot finish while an event is still being
    // recorded.
    std::lock_guard guard(g_current_lock);
    if (g_current != nullptr) g_current->Record(event);
}

std::string PowerLossSimulator::NameIn(const fs::path& path) const {
    const fs::path normal = Normal(path.is_absolute() ? path : fs::absolute(path));
    // Only direct children count; a file in a subfolder gives "" and is ignored by Record.
    return normal.parent_path() == fFolder ? normal.filename().string() : std::string();
}

void PowerLossSimulator::Record(const FileChangeEvent& event) {
    std::lock_guard guard(fLock);
    if (fCut) return;
    if (event.change == FileChange::FlushFolder) {
        if (Normal(fs::absolute(event.path)) == fFolder) {
            fDurableNames = fNames;
            fNameChanges.clear();
        }
        return;
    }
    const std::string name = NameIn(event.path);
    if (name.empty()) return;
    if (event.change == FileChange::Create) {
        // Always a new entry, even for a name used before: the durable names may still point to
        // the old contents. For the same reason entries are not removed on deletion.
        fFiles.push_back({});
        fNames[name] = fFiles.size() - 1;
        fNameChanges.push_back({NameChange::kCreate, name, {}, fFiles.size() - 1});
        return;
    }
    if (event.change == FileChange::Rename) {
        const std::string to = event.new_path != nullptr ? NameIn(*event.new_path) : std::string();
        const auto from = fNames.find(name);
        if (from == fNames.end() || to.empty()) return;
        fNames[to] = from->second;
        fNames.erase(from);
        fNameChanges.push_back({NameChange::kRename, name, to, 0});
        return;
    }
    if (event.change == FileChange::Delete) {
        if (fNames.erase(name) != 0) fNameChanges.push_back({NameChange::kDelete, name, {}, 0});
        return;
    }
    const auto found = fNames.find(name);
    if (found == fNames.end()) return;
    FileState& file = fFiles[found->second];
    switch (event.change) {
        case FileChange::Write: {
            const auto* data = static_cast<const uint8_t*>(event.data);
            // Copies the bytes, since a cut may need them long after the write. A write-through
            // write is queued as well, to keep its place among earlier unflushed changes.
            file.Pending.push_back({false, event.durable, event.offset, {data, data + event.count}});
            break;
        }
        case FileChange::Resize:
            file.Pending.push_back({true, false, event.offset, {}});
            break;
        case FileChange::Flush:
            // An ignored flush leaves the queue as it is, so a later flush that is honoured still
            // makes these changes durable.
            if (fIgnoreFlush && fIgnoreFlush(name, ++file.Flushes)) break;
            for (const Change& change : file.Pending) {
                if (change.Resize)
                    file.Durable.resize(static_cast<size_t>(change.Offset), 0);
                else
                    Apply(file.Durable, change.Offset, change.Data.data(), change.Data.size());
            }
            file.Pending.clear();
            break;
        default:
            break;
    }
}

PowerCut PowerLossSimulator::Cut(uint64_t seed) { return CutInto(seed, fFolder); }

PowerCut PowerLossSimulator::CutInto(uint64_t seed, const fs::path& folder) {
    std::lock_guard guard(fLock);
    fCut = true;
    std::mt19937_64 random(seed);
    PowerCut cut;
    // The names: the durable ones and the first k of the changes since.
    std::map<std::string, size_t> names = fDurableNames;
    // With a create and then a rename pending, keep is 0, 1 or 2: neither survives, only the
    // create, or both. The rename cannot survive alone.
    const size_t keep = std::uniform_int_distribution<size_t>(0, fNameChanges.size())(random);
    cut.NamesLost = static_cast<int>(fNameChanges.size() - keep);
    for (size_t i = 0; i < keep; ++i) {
        const NameChange& change = fNameChanges[i];
        if (change.Kind == NameChange::kCreate) {
            names[change.Name] = change.File;
        } else if (change.Kind == NameChange::kRename) {
            if (const auto from = names.find(change.Name); from != names.end()) {
                names[change.NewName] = from->second;
                names.erase(change.Name);
            }
        } else {
            names.erase(change.Name);
        }
    }
    // The contents: per file, what was flushed and each later change kept, dropped or torn.
    std::vector<std::vector<uint8_t>> contents(fFiles.size());
    for (size_t i = 0; i < fFiles.size(); ++i) {
        contents[i] = fFiles[i].Durable;
        for (const Change& change : fFiles[i].Pending) {
            // Applied without a draw and not counted in the result.
            if (change.Durable) {
                Apply(contents[i], change.Offset, change.Data.data(), change.Data.size());
                continue;
            }
            // 0 keeps the change, 1 drops it and 2 tears it; a size change has no sectors to tear,
            // so it draws only 0 or 1.
            const int choice = std::uniform_int_distribution<int>(0, change.Resize ? 1 : 2)(random);
            if (choice == 1) {
                ++cut.Dropped;
                continue;
            }
            if (change.Resize) {
                contents[i].resize(static_cast<size_t>(change.Offset), 0);
                ++cut.Kept;
                continue;
            }
            const int64_t begin = change.Offset;
            const int64_t end = begin + static_cast<int64_t>(change.Data.size());
            const int64_t first = (begin / kSector + 1) * kSector;  // the first boundary inside the write
            // A write that crosses no sector boundary cannot be torn, so a draw of 2 keeps it
            // whole.
            if (choice == 0 || first >= end) {
                Apply(contents[i], begin, change.Data.data(), change.Data.size());
                ++cut.Kept;
                continue;
            }
            // For 1536 bytes at offset 256, end is 1792 and first is 512, which gives (1791 - 512)
            // / 512 + 1 = 3 boundaries: 512, 1024 and 1536. Using end - 1 leaves out a boundary
            // exactly at the end, where nothing would be torn off.
            const int64_t boundaries = (end - 1 - first) / kSector + 1;
            const int64_t at =
                first + kSector * std::uniform_int_distribution<int64_t>(0, boundaries - 1)(random);
            if (std::uniform_int_distribution<int>(0, 1)(random) == 0)
                Apply(contents[i], begin, change.Data.data(), static_cast<size_t>(at - begin));
            else
                Apply(contents[i], at, change.Data.data() + (at - begin), static_cast<size_t>(end - at));
            ++cut.Torn;
        }
    }
    // Cleared first, so that files whose names did not survive the cut are gone from the result.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) fs::remove(entry.path());
    for (const auto& [name, file] : names) WriteWhole(folder / name, contents[file]);
    return cut;
}

}  // namespace kr::os
