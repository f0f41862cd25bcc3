// Facts about the running program that only the host can tell.
#pragma once

#include <cstddef>

namespace platform {

// The absolute host path of the running executable, with every symbolic
// link resolved. False when it cannot be found or does not fit in `size`.
bool executable_path(char* path, size_t size);

} // namespace platform
