// Placeholder bodies until the subsystem is written; replaced file by file.
#include <cstdlib>
#include "main/program.h"
void program_main(int, char**) { std::abort(); }
void quit_program() { std::abort(); }
uint16_t is_verify() { std::abort(); }
