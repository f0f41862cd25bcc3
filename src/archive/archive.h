// The archive container: the format of volumes and records, the volume
// writer (write_archive_byte) and the volume reader (read_archive_byte).
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/format.h"

// Fills `name` (13 bytes) with "ARCHIWUM.A%c%c" for volume `number`.
void form_volume_name(int16_t number, char* name);

void write_archive_byte(uint8_t b);
// Appends `size` bytes, exactly as that many write_archive_byte calls would.
void write_archive_bytes(const uint8_t* data, size_t size);
int32_t free_bytes_on_drive(char drive_letter);

int read_archive_byte();
