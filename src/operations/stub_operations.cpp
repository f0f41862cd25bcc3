// Placeholder bodies until the subsystem is written; replaced file by file.
#include <cstdlib>
#include "operations/operations.h"
void archive_all() { std::abort(); }
void restore_all() { std::abort(); }
