// Host services that the command-line program needs beyond the DOS ones:
// terminals, host directories and a clock for progress reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

bool stderr_is_terminal();
// Makes a host directory and its missing parents.
bool make_host_directories(const char* path);
bool host_directory_exists(const char* path);
// The absolute, normalised form of a host path that need not exist yet.
bool absolute_host_path(const char* path, char* out, size_t size);
// Writes everything of the file system that holds `path` to its medium.
bool sync_file_system(const char* path);
// Milliseconds of a monotonic clock.
uint64_t monotonic_ms();

} // namespace platform
