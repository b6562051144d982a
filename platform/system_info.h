#pragma once
// Facts about the machine and the running program: computer name, process id, memory status, the
// program's own file and folder, processor count, and cryptographically random bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kr::os {

// The host name, as the network knows this computer.
std::u16string ComputerName();

uint32_t ProcessId() noexcept;

struct MemoryStatus {
    uint32_t memory_load = 0;          // percent of physical memory in use, 0..100
    uint64_t total_physical = 0;       // bytes
    uint64_t available_physical = 0;   // bytes that could be used without swapping
    uint64_t total_page_file = 0;      // physical memory plus swap
    uint64_t available_page_file = 0;  // available physical memory plus free swap
    uint64_t total_virtual = 0;        // address space the process may use
    uint64_t available_virtual = 0;    // of that, not yet in use
};
// Raises EOSError when the system cannot be asked.
MemoryStatus GetMemoryStatus();

// The running program's file (from /proc/self/exe) and the folder that holds it.
std::filesystem::path ProgramPath();
std::filesystem::path ProgramFolder();

// Processors this process may run on (at least 1).
uint32_t NumberOfProcessors() noexcept;

// Fills `buffer` with `size` bytes from the kernel's cryptographic random source. Raises EOSError when
// that source cannot be read; never falls back to a weaker source.
void RandomBytes(void* buffer, size_t size);

}  // namespace kr::os
