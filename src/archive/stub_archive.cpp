// Placeholder bodies until the subsystem is written; replaced file by file.
#include <cstdlib>
#include "archive/archive.h"
void form_volume_name(int16_t, char*) { std::abort(); }
void write_archive_byte(uint8_t) { std::abort(); }
void write_archive_bytes(const uint8_t*, size_t) { std::abort(); }
int32_t free_bytes_on_drive(char) { std::abort(); }
int read_archive_byte() { std::abort(); }
