// Volume names, check bytes and the screen fields that show the volume
// being written or read.
#include <cstring>

#include "archive/archive.h"
#include "main/state.h"
#include "screen/screen.h"

namespace {

constexpr uint16_t NUMBER_COLUMN = 63;
constexpr uint16_t NUMBER_ROW = 8;
constexpr uint16_t PATH_ROW = 24;
constexpr uint16_t PATH_FIELD_COLUMN = 13;
constexpr uint16_t PATH_FIELD_WIDTH = 67;
constexpr uint16_t SCREEN_WIDTH = 80;

} // namespace

void form_volume_name(int16_t number, char* name) {
    int m = number % 100;
    if (m < 0) m += 100;
    std::memcpy(name, VOLUME_NAME_PREFIX, sizeof VOLUME_NAME_PREFIX - 1);
    name[10] = char('0' + m / 10);
    name[11] = char('0' + m % 10);
    name[12] = 0;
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

void show_volume_number() {
    put_text(NUMBER_COLUMN, NUMBER_ROW, g_state.colour_scheme.text, g_state.volume_name + 10);
}

void show_volume_path() {
    const uint16_t title = g_state.colour_scheme.title;
    fill_blank(PATH_FIELD_COLUMN, PATH_ROW, title, PATH_FIELD_WIDTH);
    const char* path = g_state.volume_path;
    size_t length = strnlen(path, sizeof g_state.volume_path - 1);
    // A path longer than the field shows its end, which names the volume.
    if (length > PATH_FIELD_WIDTH) {
        path += length - PATH_FIELD_WIDTH;
        length = PATH_FIELD_WIDTH;
    }
    put_text(uint16_t(SCREEN_WIDTH - length), PATH_ROW, title, path);
}
