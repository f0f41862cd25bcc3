// Volume names and check bytes.
#include <cstring>

#include "archive/archive.h"

static_assert(sizeof g_state.volume_name == VOLUME_NAME_SIZE);

void form_volume_name(int16_t number, char* name) {
    int m = number % VOLUME_NAME_PERIOD;
    if (m < 0) m += VOLUME_NAME_PERIOD;
    constexpr size_t digits = sizeof VOLUME_NAME_PREFIX - 1;
    std::memcpy(name, VOLUME_NAME_PREFIX, digits);
    name[digits] = char('0' + m / 10);
    name[digits + 1] = char('0' + m % 10);
    name[digits + 2] = 0;
}

uint8_t check_byte(const uint8_t* data, size_t size, uint8_t check) {
    // Eight bytes at a time; the exclusive-or of the eight lanes is the
    // exclusive-or of all the bytes.
    uint64_t lanes = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        lanes ^= word;
    }
    lanes ^= lanes >> 32;
    lanes ^= lanes >> 16;
    lanes ^= lanes >> 8;
    check ^= uint8_t(lanes);
    for (; i < size; ++i)
        check ^= data[i];
    return check;
}
