#pragma once
// Power-loss simulation for tests. A killed process loses nothing it wrote (the kernel keeps its writes,
// flushed or not); a power cut loses what no flush made durable. The simulator watches the regular files
// directly in one folder through the file-change observer (file.h) and records, per file, every write and
// size change since that file's last flush, and every create, rename and deletion since the folder's last
// flush. Cut() then rebuilds the folder as a disk could have left it at that moment:
//   - what a flush covered is kept (a write of a write-through file counts as flushed at once);
//   - each write not yet flushed is kept, dropped, or torn at a 512-byte boundary (only the sectors before
//     or after it arrive), each chosen independently; a size change not yet flushed is kept or dropped;
//   - of the folder's changes of names not yet flushed, the first k are kept (k chosen from 0 to all),
//     since a file system records them in order.
// Choices come from the seed given to Cut, so one seed rebuilds the same folder. One simulator at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"

namespace kr::os {

// What a cut chose.
struct PowerCut {
    int Kept = 0;       // writes and size changes not flushed that arrived whole
    int Dropped = 0;    // ... that were lost
    int Torn = 0;       // writes that arrived in part
    int NamesLost = 0;  // changes of names not flushed that were lost
};

class PowerLossSimulator {
  public:
    // Watches the regular files in `folder`; what they hold now counts as durable. Installs the observer.
    explicit PowerLossSimulator(std::filesystem::path folder);
    // Removes the observer.
    ~PowerLossSimulator();
    PowerLossSimulator(const PowerLossSimulator&) = delete;
    PowerLossSimulator& operator=(const PowerLossSimulator&) = delete;

    // A hook of the test build: a flush for which `ignore` answers true (given the file's name and the
    // number of flushes of that name seen so far, from 1) makes nothing durable, as if the code that
    // called it had left it out.
    void IgnoreFlushes(std::function<bool(const std::string& name, uint64_t nth)> ignore);

    // Rebuilds the folder as a power cut now could leave it (see above) and stops watching: changes made
    // after the cut are not recorded, and the files the folder holds are replaced.
    PowerCut Cut(uint64_t seed);
    // The same, built in `folder` (its regular files replaced) while the watched folder is left alone:
    // for a process whose other threads go on changing names there until the process ends (changes of
    // names do not pass the fault hook, so a rebuild in place would take changes made after the cut).
    PowerCut CutInto(uint64_t seed, const std::filesystem::path& folder);

  private:
    struct Change {
        bool Resize = false;
        bool Durable = false;
        int64_t Offset = 0;  // of a write; the size of a resize
        std::vector<uint8_t> Data;
    };
    struct FileState {
        std::vector<uint8_t> Durable;
        std::vector<Change> Pending;
        uint64_t Flushes = 0;
    };
    struct NameChange {
        enum { kCreate, kRename, kDelete } Kind;
        std::string Name;
        std::string NewName;  // of a rename
        size_t File = 0;      // of a create
    };

    static void Observe(const FileChangeEvent& event);
    void Record(const FileChangeEvent& event);
    // The name of `path` when it is directly in the folder, else "".
    std::string NameIn(const std::filesystem::path& path) const;

    std::mutex fLock;
    const std::filesystem::path fFolder;
    bool fCut = false;
    std::vector<FileState> fFiles;
    std::map<std::string, size_t> fNames;         // as the processes see them
    std::map<std::string, size_t> fDurableNames;  // as of the folder's last flush
    std::vector<NameChange> fNameChanges;         // since then
    std::function<bool(const std::string&, uint64_t)> fIgnoreFlush;
};

}  // namespace kr::os
