// ProgramState: the one program-wide record through which all subsystems
// share data. It lives in static storage for the whole run; nothing in it
// is allocated, and every buffer has a fixed size.
#pragma once

#include <cstdint>

#include "archive/format.h"
#include "compress/compress.h"
#include "platform/dos.h"
#include "screen/screen.h"
#include "settings/settings.h"

using OperationCode = char; // 'A' archive, 'D' restore, 'W' verify
using TargetDrive = char;   // 'A', 'B', '-' another disk

constexpr uint32_t STREAM_BUFFER_SIZE = 16384;

struct ProgramState {
    // Program flow and settings
    OperationCode operation_code;
    TargetDrive target_drive;
    uint8_t drive_a_present;
    uint8_t drive_b_present;
    uint8_t show_target_menu_first; // argument "A"
    char archive_dir[47];
    ConfigRecord config;
    uint16_t config_loaded;
    uint16_t driver_resident;
    uint16_t polish_letters;
    uint16_t video_segment;
    ColourScheme colour_scheme;
    uint16_t bar_cell;
    char error_drive;

    // Screen
    MenuState menu_state;
    ScreenBand screen_band;
    char message_buffer[80];
    // The file that MSG_SOURCE_SKIPPED, MSG_RESTORE_SKIPPED and
    // MSG_FILE_TOO_LARGE name.
    char message_path[256];
    // When set, show_message hands its code to this function instead.
    MessageHook message_hook;

    // File list
    dos::Stream* list_stream;
    char list_line[80];
    char list_pattern[80];
    int16_t list_index;
    dos::FindRecord source_find_record;
    char source_path[128];
    // The sum of the last total_source_size without its 32-bit wrap: a
    // list of data that sums to a multiple of 4 GiB is not empty.
    uint64_t listed_bytes;

    // Streams and their buffers
    dos::Stream* input_stream;
    dos::Stream* output_stream;
    uint8_t file_buffer[STREAM_BUFFER_SIZE];
    uint8_t volume_buffer[STREAM_BUFFER_SIZE];

    // Archive container
    int16_t volume_number;
    char volume_name[13];
    char volume_path[128];
    uint8_t running_check;
    uint32_t total_size;
    int32_t volume_bytes_left;
    dos::FindRecord volume_find_record;
    VolumeTable volume_table;
    int16_t last_volume_flag;        // reader: first byte of the last volume, -1 empty
    VolumeWriterState volume_writer; // writer: refused bytes carried to the next volume

    // Compression
    ProgressMeter progress_meter;
    // Called at every progress step (the command-line program's report).
    void (*progress_hook)();
    RunLengthState run_length;
    LzwState lzw;

    // Record being restored
    char record_path[256];
    // 0: the record's head failed before the end of its path, so
    // record_path holds only what was read (perhaps no path at all).
    uint8_t record_path_ended;
    uint16_t name_offset;
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    uint8_t method;
    // Which check found an archive damaged, for reports outside the dialog
    // (the command-line program); set just before MSG_ARCHIVE_DAMAGED.
    const char* damage_reason;
};

extern ProgramState g_state;

// Puts ProgramState back to its start values (every field zero, streams
// none, then the initial values of the fields that have one).
void reset_program_state();
