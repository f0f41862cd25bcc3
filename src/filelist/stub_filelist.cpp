// Placeholder bodies until the subsystem is written; replaced file by file.
#include <cstdlib>
#include "filelist/filelist.h"
uint16_t read_list_line() { std::abort(); }
const char* file_list_entry(int16_t) { std::abort(); }
void strip_to_directory(char*) { std::abort(); }
uint32_t total_source_size() { std::abort(); }
uint16_t first_source_file() { std::abort(); }
uint16_t next_source_file() { std::abort(); }
