#include "platform/process.h"

namespace platform {

void terminate_program(int exit_code) {
    throw ProgramTermination{exit_code};
}

} // namespace platform
