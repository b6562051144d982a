#pragma once
// The standard engine heap put into service: its heap operation table (size-class pools and large
// blocks, the committed block types, identity mapping blocks, status, the emergency lists), the
// cleanup thread that gives unused memory back to the system, and the rules for the optional heap
// extension library. Private to the foundation; the rest of the engine uses heap.h.
//
// Cleanup thread: wakes every 500 ms and cleans the pools; over five ticks it also runs the committed
// block cleanup (ticks 1 and 3) and the chunk and region cleanup (tick 5). A forced cleanup runs two full
// rounds and waits for them, at most 10 s. It survives ten exceptions and is stopped and joined when the
// last reference to the heap is released (at process end).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/foundation/heap.h"

namespace kr {

// The standard heap's table; brings the heap up on first use.
const TkrMemoryManagerTable& krStandardHeapTable();
// Starts the cleanup thread (once; later calls do nothing).
void krStartHeapCleanupThread();
// Ticks the cleanup thread has run since it started (for tests).
uint64_t krHeapCleanupTicks();

// Name of the per-process heap record: "__KorvidMM6__" and the four bytes of the process id in memory
// order (least significant first), two upper-case hexadecimal digits each.
std::string krSharedHeapRecordName(uint32_t aProcessId);

// The optional heap extension library. It is looked for only when a setting names it, only as a plain
// file name in the program's own folder (never through the search path or the environment), and only
// when neither the file nor the folder can be written by anyone but its owner (root or this user).
enum TkrHeapExtensionResult {
    hxLoaded = 0,           // found with the engine's version
    hxNotFound = 1,         // not named, not there, or refused by the rules above
    hxWrongVersion = 2,     // "AWE not loaded (Incorrect Version Number)"
    hxVersionTooLarge = 3,  // "AWE not loaded (Version Buffer Too Small)"
    hxNoVersion = 4,        // "AWE not loaded (No Version Info Found)"
};
// Checks the rules for aFileName in aFolder; answers the full path, or an empty path when refused.
std::filesystem::path krHeapExtensionPath(const std::filesystem::path& aFolder,
                                          std::u16string_view aFileName);
// Loads the named library from the program's folder when the rules allow, checks its version (the
// exported 32-bit "krmmVersion", major x 10,000 + minor x 100 + build) and unloads it again unless it
// matches. The result's text replaces the heap description for 2, 3 and 4.
TkrHeapExtensionResult krInitMMDll(std::u16string_view aFileName, const std::filesystem::path& aFolder = {});
const char* krHeapExtensionDescription(TkrHeapExtensionResult aResult);  // nullptr for 0 and 1

// Name of the program setting (a command-line parameter, "/HeapExtension:<file name>") that names the
// heap extension library; without it nothing is loaded.
inline constexpr char16_t krHeapExtensionSetting[] = u"HeapExtension";
// Runs krInitMMDll for the library the setting names, if any, and puts the refusal text in place of the
// heap description for results 2, 3 and 4. Programs call it at start, before other threads exist.
TkrHeapExtensionResult krLoadHeapExtensionFromSetting(const std::filesystem::path& aFolder = {});

}  // namespace kr
