// The words every room shares: the operation and its target, the message
// codes, the settings record and the colour roles, the size of the stream
// buffers, and the counters of the progress meter and the codec. Plain
// constants and records; nothing here does anything.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------- the run

using OperationCode = char; // 'A' archive, 'D' restore, 'W' verify
using TargetDrive = char;   // 'A', 'B', '-' another disk

// The two big stream buffers: one for a volume, one for the source or
// restored file.
constexpr uint32_t STREAM_BUFFER_SIZE = 16384;

// ---------------------------------------------------------------- settings

// The 48 bytes of dorpak.cfg.
struct ConfigRecord {
    char saved_target;   // 'A', 'B' or '-'
    char saved_path[47]; // NUL-terminated, at most 46 characters
};
static_assert(sizeof(ConfigRecord) == 48);

// The seven colour roles, in the order in which they are stored.
struct ColourScheme {
    uint16_t frame;
    uint16_t text;
    uint16_t highlight;
    uint16_t title;
    uint16_t dialog_button;
    uint16_t dialog_highlight;
    uint16_t dialog_frame;
};

// ---------------------------------------------------------------- messages

// What an operation tells the user (show_message): 0-15 are the DOS
// critical-error codes, 256 on the program's own messages.
enum MessageCode : uint16_t {
    MSG_WRITE_PROTECTED = 0,
    MSG_BAD_DRIVE_NAME = 1,
    MSG_NOT_READY = 2,
    MSG_CRC_ERROR = 4,
    MSG_SEEK_ERROR = 6,
    MSG_BAD_MEDIA = 7,
    MSG_SECTOR_NOT_FOUND = 8,
    MSG_WRITE_FAULT = 10,
    MSG_READ_FAULT = 11,
    MSG_VOLUME_PROMPT = 256,
    MSG_ARCHIVE_DAMAGED = 257,
    MSG_HARDWARE_ERROR = 258,
    MSG_CONFIRM_ABORT = 259,
    MSG_ARCHIVE_OK = 261,
    MSG_BAD_METHOD = 262,
    MSG_NO_SPACE = 263,
    MSG_ARCHIVE_NOT_FOUND = 264,
    MSG_PATH_NOT_FOUND = 265,
    MSG_NO_DATA = 266,
    MSG_RESTORE_NO_SPACE = 267,
    // Messages of this implementation; the file concerned is in
    // ProgramState::message_path.
    MSG_SOURCE_SKIPPED = 268,  // a listed file could not be opened: left out
    MSG_RESTORE_SKIPPED = 269, // a file could not be restored: passed over
    MSG_FILE_TOO_LARGE = 270,  // a listed file of 4 GiB or more: left out
    MSG_SOURCE_CHANGED = 271,  // a file shrank while it was read: filled up with zeros
    MSG_SOURCE_GREW = 272,     // a file grew or was written to while it was read
};

// ---------------------------------------------------------------- progress and codec

// Symbols between two progress steps.
constexpr uint16_t PROGRESS_INTERVAL = 4096;

// The countdown to the next progress step after `symbols` more symbols
// from `countdown` on (both as the meter keeps it: the symbols up to the
// next step, that one included; 1 to PROGRESS_INTERVAL).
inline uint32_t countdown_after(uint32_t countdown, uint64_t symbols) {
    if (symbols < countdown) return uint32_t(countdown - symbols);
    return uint32_t(PROGRESS_INTERVAL - (symbols - countdown) % PROGRESS_INTERVAL);
}

// The counters behind the progress of an operation. How the progress is
// shown is the frontend's (common/common.h).
struct ProgressMeter {
    uint32_t total;      // bytes the whole operation is expected to process
    uint32_t processed;  // bytes processed since it began
    uint32_t file_start; // restoring: `processed` where the record's data began
    uint16_t countdown;  // symbols left until the next progress step
};

// The run-length pre-pass: 0 idle, 1 a run byte given (its count follows),
// 2 a count to give.
struct RunLengthState {
    uint16_t phase;
    uint16_t run_count;
    int16_t run_byte;
};

// The LZW coder's state between two calls.
struct LzwState {
    uint8_t code_width;
    uint16_t next_code;
    uint16_t code_limit;
    uint16_t bit_buffer;
    uint8_t bit_count;
};
