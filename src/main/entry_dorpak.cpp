// Entry point of the interactive program.
#include "main/program.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    try {
        program_main(argc, argv);
    } catch (const platform::ProgramTermination& end) {
        return end.exit_code;
    }
}
