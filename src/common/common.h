// What every room stands on, above the platform: the one program state,
// and the frontend, the one seam through which the rooms below the two
// programs (operations, codec, archive container, file list, settings,
// screen) talk to the user. The interactive program (main/) and
// dorpak-cli (cli/) each implement the frontend once and install it
// before anything runs; tests install their own (tests/support/).
//
// This room includes nothing of the program but the platform's door and
// common/types.h, the words every room shares.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "common/types.h"
#include "platform/dos.h"

// ---------------------------------------------------------------- the program state

// The one program-wide record through which the rooms share data. It lives
// in static storage for the whole run; nothing in it is allocated, and
// every buffer has a fixed size. A room's own bookkeeping that no other
// room reads stays in that room.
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

    // Messages
    char message_buffer[80];
    // The file that MSG_SOURCE_SKIPPED, MSG_RESTORE_SKIPPED and
    // MSG_FILE_TOO_LARGE name.
    char message_path[256];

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
    // The files that count found (each may give a record).
    uint64_t listed_files;

    // Streams and their buffers
    dos::Stream* input_stream;
    dos::Stream* output_stream;
    uint8_t file_buffer[STREAM_BUFFER_SIZE];
    uint8_t volume_buffer[STREAM_BUFFER_SIZE];

    // Archive container
    int16_t volume_number;
    char volume_name[13]; // VOLUME_NAME_SIZE (archive/format.h)
    char volume_path[128];
    uint8_t running_check;
    uint32_t total_size;
    int32_t volume_bytes_left;
    dos::FindRecord volume_find_record;
    int16_t last_volume_flag; // reader: first byte of the last volume, -1 empty

    // Compression
    ProgressMeter progress_meter;
    RunLengthState run_length;
    LzwState lzw;

    // Record being restored
    char record_path[256]; // at most RECORD_PATH_READ_MAX (archive/format.h) bytes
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

// 1 when the operation is a verify ('W').
uint16_t is_verify();

// ---------------------------------------------------------------- the frontend

// Everything the rooms below the programs ask of the user or report to
// them. Every call comes from the thread that runs the program.
class Frontend {
  public:
    // A message by its code (MessageCode): the user's answer (1 "< Kontynuuj
    // >", 2 "< Przerwij >", a key's character code, or 0), or the program
    // ends here.
    virtual uint16_t message(uint16_t code) = 0;
    // A progress step: g_state.progress_meter as the operation has it now.
    // The frontend shows it and may look for the user's wish to abort
    // (asking through message(MSG_CONFIRM_ABORT)).
    virtual void progress(const ProgressMeter& meter) = 0;
    // The operation has reached the normal end of its work.
    virtual void progress_finished() = 0;
    // The name of the file being archived or restored (a DOS 8.3 name, or
    // the rest of a record path after its last backslash).
    virtual void show_file_name(const char* name) = 0;
    // The volume being written or read: its number (g_state.volume_name),
    // then, once its file is open, its path (g_state.volume_path).
    virtual void show_volume_number() = 0;
    virtual void show_volume_path() = 0;
    // A file to be archived is open and its record's size fixed, before any
    // of its bytes are read (g_state.input_stream in the single-threaded
    // operation). The parallel archive calls it on the worker thread that
    // opened the file: it must touch nothing that the program's thread uses.
    virtual void source_opened(const char* source_path) = 0;
    // Where a restored record goes: the stream to write it to, made by
    // dos::create_output (so that the file takes its name only once the
    // record has passed every check), or nullptr to read and check the
    // record without writing it. The record is in g_state (record_path,
    // attribute, time, date, size).
    virtual dos::Stream* open_restore_output() = 0;
    // A record has passed every check (restore and verify), or an archive
    // operation has written one; `written`: it went to a file.
    virtual void record_done(bool written) = 0;
    // Runs a command line of the letter driver; its outcome is not examined.
    virtual int run_command(const char* command_line) = 0;
    // A device-level failure inside a DOS service (dos.h: CriticalHandler):
    // 1 to retry the call, 2 to abort.
    virtual uint16_t critical_error(uint16_t dos_error, uint16_t device_word) = 0;
    // Ends the program in order (in the interactive program: quit_program).
    [[noreturn]] virtual void quit() = 0;

  protected:
    ~Frontend() = default;
};

// Installs the frontend the rooms talk to; nullptr leaves none, and then
// every call of frontend() throws std::logic_error.
void set_frontend(Frontend* frontend);
Frontend& frontend();

// The operations' names for the frontend.
inline uint16_t show_message(uint16_t code) {
    return frontend().message(code);
}
[[noreturn]] inline void end_program() {
    frontend().quit();
    std::abort(); // quit never returns
}
// Makes device-level failures of the DOS services go to the frontend's
// critical_error (dos::set_critical_handler); before this they only make
// the failing call fail.
void install_critical_handler();
