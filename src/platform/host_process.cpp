/*
 * Asks Linux, through the /proc/self/exe link, which file this process runs.
 */
#include "platform/host_process.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

bool executable_path(char* path, size_t size) {
    if (!path || size == 0) return false;
    char resolved[PATH_MAX];
    if (!::realpath("/proc/self/exe", resolved)) return false;
    size_t length = std::strlen(resolved);
    // The terminating NUL needs room too: a 10-character path takes size 11.
    if (length >= size) return false;
    std::memcpy(path, resolved, length + 1);
    return true;
}

} // namespace platform
