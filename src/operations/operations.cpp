// The archive operation writes one record per listed file through the
// volume writer; restore and verify read the records back through the
// volume reader, check every header, data and length, and either write the
// files at their recorded paths or send the data to the null device.
#include "operations/operations.h"

#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "compress/compress.h"
#include "filelist/filelist.h"
#include "main/program.h"
#include "main/state.h"
#include "platform/dos.h"
#include "screen/screen.h"

namespace {

constexpr uint16_t NAME_FIELD_COLUMN = 23;
constexpr uint16_t NAME_FIELD_ROW = 8;
constexpr uint16_t NAME_FIELD_WIDTH = 12;
constexpr size_t RECORD_PATH_MAX = 255;

// Shows a file name in the name field of the progress screen, cut to the
// field so that a long name never runs into the rest of the screen.
void show_file_name(const char* name) {
    char shown[NAME_FIELD_WIDTH + 1];
    size_t n = std::strlen(name);
    if (n > NAME_FIELD_WIDTH) n = NAME_FIELD_WIDTH;
    std::memcpy(shown, name, n);
    shown[n] = 0;
    fill_blank(NAME_FIELD_COLUMN, NAME_FIELD_ROW, g_state.colour_scheme.text, NAME_FIELD_WIDTH);
    put_text(NAME_FIELD_COLUMN, NAME_FIELD_ROW, g_state.colour_scheme.text, shown);
}

void set_message_path(const char* path) {
    std::snprintf(g_state.message_path, sizeof g_state.message_path, "%s", path);
}

void reset_meter() {
    ProgressMeter& meter = g_state.progress_meter;
    meter.processed = 0;
    meter.cells_drawn = 0;
    meter.bar_position = BAR_START_POSITION;
    meter.countdown = PROGRESS_INTERVAL;
    g_state.run_length.phase = 0;
}

// Writes one record: path, terminator, the nine find-record bytes, method,
// header check, the compressed data and the trailing check.
void write_record() {
    uint8_t header_check = 0;
    for (const char* p = g_state.source_path; *p; ++p) {
        uint8_t c = uint8_t(*p);
        write_archive_byte(c);
        header_check ^= c;
    }
    write_archive_byte(0);
    const uint8_t* entry = g_state.source_find_record.bytes + dos::FIND_ATTRIBUTE;
    for (int i = 0; i < 9; ++i) {
        write_archive_byte(entry[i]);
        header_check ^= entry[i];
    }
    write_archive_byte(METHOD_LZW);
    write_archive_byte(header_check);
    lzw_compress_file();
    write_archive_byte(g_state.running_check);
}

} // namespace

void archive_all() {
    g_state.total_size = total_source_size();
    if (g_state.listed_bytes == 0) show_message(MSG_NO_DATA);
    // Files that were counted but are no longer there (or were all passed
    // over) leave nothing to archive: ending quietly would look like a
    // finished backup.
    if (!first_source_file()) {
        show_message(MSG_NO_DATA);
        return;
    }

    reset_meter();
    g_state.progress_meter.total = g_state.total_size;

    do {
        show_file_name(g_state.source_find_record.name());
        // The record describes the file as it is now open: its size is the
        // number of bytes the data will hold, whatever happened to the file
        // since it was found.
        dos::Stream* source = g_state.input_stream;
        uint16_t time_word = 0, date_word = 0;
        uint32_t size = 0;
        if (dos::stream_info(source, &time_word, &date_word, &size)) {
            uint8_t* entry = g_state.source_find_record.bytes;
            entry[dos::FIND_TIME] = uint8_t(time_word);
            entry[dos::FIND_TIME + 1] = uint8_t(time_word >> 8);
            entry[dos::FIND_DATE] = uint8_t(date_word);
            entry[dos::FIND_DATE + 1] = uint8_t(date_word >> 8);
            for (int i = 0; i < 4; ++i)
                entry[dos::FIND_SIZE + i] = uint8_t(size >> (8 * i));
        }
        dos::set_exact_length(source, g_state.source_find_record.size());
        write_record();
        bool filled = source->short_filled;
        dos::close(source);
        g_state.input_stream = nullptr;
        if (filled) {
            // The file shrank while it was read; its record was completed
            // with zero bytes so that the archive stays sound.
            set_message_path(g_state.source_path);
            show_message(MSG_SOURCE_CHANGED);
        }
    } while (next_source_file());

    finish_progress_bar();
    close_final_volume();
}

namespace {

// Reads one archive byte inside a record; the end of the archive there
// means the archive is damaged.
uint8_t record_byte() {
    int b = read_archive_byte();
    if (b < 0) {
        g_state.damage_reason = "archive ends inside a record header";
        show_message(MSG_ARCHIVE_DAMAGED);
    }
    return uint8_t(b);
}

// Makes the record's directory when it is missing (one level only).
void make_record_directory() {
    const char* path = g_state.record_path;
    const char* last = std::strrchr(path, '\\');
    if (!last) return;
    const char* dir_start = path;
    if (path[0] && path[1] == ':') dir_start = path + 2;
    // The directory part with its leading and trailing backslashes must be
    // longer than a single backslash.
    if (last - dir_start < 1) return;
    char directory[81];
    size_t n = size_t(last - path);
    if (n >= sizeof directory) return;
    std::memcpy(directory, path, n);
    directory[n] = 0;
    dos::FindRecord probe;
    if (!dos::find_first(directory, dos::ATTR_DIRECTORY, &probe)) dos::make_directory(directory);
}

const RestoreTarget* restore_target = nullptr;
RecordHook record_hook = nullptr;

// The default output of a restore: the file at its recorded path, or
// nullptr (with the user told) when it cannot be created.
dos::Stream* open_recorded_path() {
    make_record_directory();
    dos::Stream* out = dos::create_write(g_state.record_path);
    if (!out) {
        set_message_path(g_state.record_path);
        show_message(MSG_RESTORE_SKIPPED);
    }
    return out;
}

void finish_recorded_path() {
    dos::set_attributes(g_state.record_path, g_state.attribute);
}

const RestoreTarget RECORDED_PATHS = {open_recorded_path, finish_recorded_path};

} // namespace

void set_restore_target(const RestoreTarget* target) {
    restore_target = target;
}
void set_record_hook(RecordHook hook) {
    record_hook = hook;
}

void restore_all() {
    reset_meter();
    g_state.progress_meter.file_start = 0;
    const bool verify = is_verify() != 0;

    for (;;) {
        int first = read_archive_byte();
        if (first < 0) {
            finish_progress_bar();
            return;
        }

        // The path, up to its terminating zero byte.
        uint8_t header_check = uint8_t(first);
        size_t length = 0;
        g_state.name_offset = 0;
        uint8_t c = uint8_t(first);
        for (;;) {
            if (length >= RECORD_PATH_MAX) {
                g_state.damage_reason = "path longer than 255 characters";
                show_message(MSG_ARCHIVE_DAMAGED);
            }
            g_state.record_path[length++] = char(c);
            g_state.record_path[length] = 0; // a report names the path read so far
            if (c == '\\') g_state.name_offset = uint16_t(length);
            c = record_byte();
            if (c == 0) break;
            header_check ^= c;
        }
        g_state.record_path[length] = 0;

        uint8_t fields[10];
        for (uint8_t& f : fields) {
            f = record_byte();
            header_check ^= f;
        }
        g_state.attribute = fields[0];
        g_state.time = uint16_t(fields[1] | fields[2] << 8);
        g_state.date = uint16_t(fields[3] | fields[4] << 8);
        g_state.size = uint32_t(fields[5]) | uint32_t(fields[6]) << 8 | uint32_t(fields[7]) << 16 |
                       uint32_t(fields[8]) << 24;
        g_state.method = fields[9];
        int stored_check = read_archive_byte();
        if (stored_check < 0 || uint8_t(stored_check) != header_check) {
            g_state.damage_reason = "header check";
            show_message(MSG_ARCHIVE_DAMAGED);
        }

        // The output: the null device when verifying; when restoring, the
        // file at its recorded path, or the null device when that file
        // cannot be created (its data is still read and checked).
        const RestoreTarget& target = restore_target ? *restore_target : RECORDED_PATHS;
        dos::Stream* out = verify ? nullptr : target.open_output();
        const bool restoring = out != nullptr;
        if (!out) out = dos::open_null();
        g_state.output_stream = out;
        dos::set_buffer(out, g_state.file_buffer, STREAM_BUFFER_SIZE);

        show_file_name(g_state.record_path + g_state.name_offset);

        if (g_state.method == METHOD_LZW)
            lzw_expand_file();
        else
            show_message(MSG_BAD_METHOD);

        uint8_t expected = g_state.running_check;
        int trailing = read_archive_byte();
        if (trailing < 0 || uint8_t(trailing) != expected) {
            g_state.damage_reason = "trailing check";
            show_message(MSG_ARCHIVE_DAMAGED);
        }

        if (!dos::flush(out) && out->disk_full) show_message(MSG_RESTORE_NO_SPACE);
        dos::set_time_date(out, g_state.time, g_state.date);
        g_state.output_stream = nullptr;
        bool closed = dos::close(out);
        if (restoring) {
            if (!closed) show_message(MSG_RESTORE_NO_SPACE);
            target.finish_output();
        }

        ProgressMeter& meter = g_state.progress_meter;
        if (meter.processed - meter.file_start != g_state.size) {
            g_state.damage_reason = "length";
            show_message(MSG_ARCHIVE_DAMAGED);
        }
        meter.file_start = meter.processed;
        if (record_hook) record_hook(restoring);
    }
}
