/*
 * Answers questions about the machine and process from Linux system calls and the /proc and cgroup
 * files, and supplies random bytes. The memory status is put together in steps: host figures
 * first, then a container limit, then the derived load, swap and address-space values. Small
 * readers report unreadable files through their return value, and the callers choose a fallback or
 * do without the figure. Failures with no fallback left are raised as OS errors. Nothing is
 * cached, so each call asks the system again.
 */
#include "platform/system_info.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {

namespace fs = std::filesystem;

std::u16string ComputerName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the last byte stays zero and ends the text.
    if (gethostname(name, sizeof name - 1) != 0) RaiseLastOSError(u"ComputerName");
    return Utf8ToUtf16(name);
}

uint32_t ProcessId() noexcept { return static_cast<uint32_t>(getpid()); }

namespace {

// Address space a 64-bit process may use when no limit is set: the 47-bit user half on x86-64.
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

// Reads the kB values of /proc/meminfo that MemoryStatus needs; false when the file cannot be read.
struct MemInfo {
    uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
    // Tells a MemAvailable of 0 from a file that has no such line.
    bool has_available = false;
};

bool ReadMemInfo(MemInfo& info) {
    FILE* file = std::fopen("/proc/meminfo", "re");
    if (file == nullptr) return false;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char key[64];
        unsigned long long kb = 0;
        // Lines without a name, a colon and a number are skipped. The width 63 leaves room for the
        // terminator in key.
        if (std::sscanf(line, "%63[^:]: %llu", key, &kb) != 2) continue;
        const uint64_t bytes = static_cast<uint64_t>(kb) * 1024;
        if (std::strcmp(key, "MemTotal") == 0) {
            info.total = bytes;
        } else if (std::strcmp(key, "MemAvailable") == 0) {
            info.available = bytes;
            info.has_available = true;
        } else if (std::strcmp(key, "SwapTotal") == 0) {
            info.swap_total = bytes;
        } else if (std::strcmp(key, "SwapFree") == 0) {
            info.swap_free = bytes;
        }
    }
    std::fclose(file);
    // A readable file without a usable MemTotal also counts as failure, which sends the caller to
    // sysinfo.
    return info.total != 0;
}

// A single number from a file such as a cgroup limit; false for "max", a missing file or junk.
bool ReadNumberFile(const char* path, uint64_t& value) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    unsigned long long number = 0;
    // The text "max" does not parse as a number, so an unlimited cgroup looks the same as one
    // without a limit file.
    const bool ok = std::fscanf(file, "%llu", &number) == 1;
    std::fclose(file);
    value = number;
    return ok;
}

// Bytes of address space the process maps now.
uint64_t MappedBytes() {
    // The first number in statm is the total program size in pages. On failure the answer is 0,
    // and the caller then reports the whole address space as available.
    FILE* file = std::fopen("/proc/self/statm", "re");
    if (file == nullptr) return 0;
    unsigned long long pages = 0;
    if (std::fscanf(file, "%llu", &pages) != 1) pages = 0;
    std::fclose(file);
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

MemoryStatus GetMemoryStatus() {
    MemInfo info;
    if (!ReadMemInfo(info)) {
        // The struct keyword is needed because sysinfo is also the name of the function called
        // below.
        struct sysinfo fallback {};
        if (sysinfo(&fallback) != 0) RaiseLastOSError(u"GetMemoryStatus");
        // The counts are in units of mem_unit bytes; widening to 64 bits first keeps the product
        // from overflowing where long has 32 bits.
        info.total = uint64_t{fallback.totalram} * fallback.mem_unit;
        info.swap_total = uint64_t{fallback.totalswap} * fallback.mem_unit;
        info.swap_free = uint64_t{fallback.freeswap} * fallback.mem_unit;
        info.available = uint64_t{fallback.freeram + fallback.bufferram} * fallback.mem_unit;
        info.has_available = true;
    }
    if (!info.has_available) info.available = info.total;  // kernels before 3.14; an estimate only
    // In a container the memory controller's limit is the real total.
    uint64_t limit = 0, used = 0;
    // A limit at or above the host's memory restricts nothing and is ignored.
    if (ReadNumberFile("/sys/fs/cgroup/memory.max", limit) && limit < info.total) {
        info.total = limit;
        // With a limit of 1000 and 400 used, 600 is left; the host's own available figure still
        // wins if it is smaller. An unreadable usage file, or usage at or over the limit, gives 0.
        const uint64_t left =
            ReadNumberFile("/sys/fs/cgroup/memory.current", used) && used < limit ? limit - used : 0;
        info.available = std::min(info.available, left);
    }
    // Keeps available at or below total, on which the unsigned subtraction for the load depends.
    info.available = std::min(info.available, info.total);

    MemoryStatus status;
    // For a total of 8 GiB with 2 GiB available, the load is 6 * 100 / 8 = 75. The division
    // truncates, and the max with 1 avoids dividing by zero.
    status.total_physical = info.total;
    status.available_physical = info.available;
    status.memory_load =
        static_cast<uint32_t>((info.total - info.available) * 100 / std::max<uint64_t>(info.total, 1));
    status.total_page_file = info.total + info.swap_total;
    status.available_page_file = info.available + std::min(info.swap_free, info.swap_total);

    rlimit address_limit{};
    status.total_virtual = kUserAddressSpace;
    if (getrlimit(RLIMIT_AS, &address_limit) == 0 && address_limit.rlim_cur != RLIM_INFINITY) {
        status.total_virtual = std::min<uint64_t>(address_limit.rlim_cur, kUserAddressSpace);
    }
    const uint64_t mapped = MappedBytes();
    // Mapped space can exceed a limit that was lowered later, so the difference is clamped to 0
    // instead of wrapping round.
    status.available_virtual = mapped < status.total_virtual ? status.total_virtual - mapped : 0;
    return status;
}

fs::path ProgramPath() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) RaiseOSError(error.value(), u"ProgramPath");
    return path;
}

fs::path ProgramFolder() { return ProgramPath().parent_path(); }

uint32_t NumberOfProcessors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first because it reflects processors the process is barred from. The
    // call fails if the kernel's mask does not fit cpu_set_t, and the online count then serves.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<uint32_t>(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1;
}

namespace {

// The same kernel source through its device, for kernels without getrandom.
void RandomBytesFromDevice(unsigned char* target, size_t size) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) RaiseLastOSError(u"RandomBytes");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, target + done, size - done);
        // A signal before any byte arrived is no failure; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file sets no errno, so EIO stands in for it. The value is saved before close,
            // which may overwrite errno.
            const int error = n < 0 ? errno : EIO;
            close(fd);
            RaiseOSError(error, u"RandomBytes");
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

void RandomBytes(void* buffer, size_t size) {
    auto* target = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        // Large requests may be filled only in part, so the loop goes on from done. With flags 0
        // the call blocks until the kernel's source has been seeded. For size 0 the loop never
        // runs and buffer is not touched.
        const ssize_t n = getrandom(target + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Only the part still missing is handed over; bytes already delivered stay.
            if (errno == ENOSYS) return RandomBytesFromDevice(target + done, size - done);
            RaiseLastOSError(u"RandomBytes");
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace kr::os
