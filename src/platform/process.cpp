/*
 * Ends runs by exception and tests environment variables.
 */
#include "platform/process.h"

#include <cstdlib>

namespace platform {

void terminate_program(int exit_code) {
    throw ProgramTermination{exit_code};
}

bool environment_has(const char* name) {
    // A variable set to an empty string still counts.
    return std::getenv(name) != nullptr;
}

} // namespace platform
