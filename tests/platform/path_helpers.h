// Path helpers shared by the path-resolution tests.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/dos.h"

namespace path_tests {

// The host path a DOS path resolves to, or "<none>".
inline std::string resolved(const char* dos_path, bool allow_new_leaf = false) {
    char host[4096];
    if (!dos::resolve_path(dos_path, host, sizeof host, allow_new_leaf)) return "<none>";
    return host;
}

// The real path of a host path.
inline std::string real(const std::string& path) {
    char buffer[4096];
    if (!realpath(path.c_str(), buffer)) return "<missing " + path + ">";
    return buffer;
}

} // namespace path_tests
