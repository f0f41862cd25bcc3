// The archive operation writes one record per listed file through the
// volume writer; restore and verify read the records back through the
// volume reader, check every header, data and length, and either write the
// files at their recorded paths or send the data to the null device.
#include "operations/operations.h"

#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "common/common.h"
#include "compress/compress.h"
#include "filelist/filelist.h"
#include "platform/dos.h"

static_assert(sizeof g_state.record_path == RECORD_PATH_READ_MAX + 1);
static_assert(sizeof(RecordHeader::path) == RECORD_PATH_READ_MAX + 1);
// The nine bytes of a record are the find record's from its attribute on.
static_assert(dos::FIND_TIME - dos::FIND_ATTRIBUTE == RECORD_TIME_AT);
static_assert(dos::FIND_DATE - dos::FIND_ATTRIBUTE == RECORD_DATE_AT);
static_assert(dos::FIND_SIZE - dos::FIND_ATTRIBUTE == RECORD_SIZE_AT);
static_assert(dos::FIND_NAME - dos::FIND_ATTRIBUTE > RECORD_ENTRY_SIZE - 1);

namespace {

void set_message_path(const char* path) {
    std::snprintf(g_state.message_path, sizeof g_state.message_path, "%s", path);
}

void reset_meter() {
    ProgressMeter& meter = g_state.progress_meter;
    meter.processed = 0;
    meter.countdown = PROGRESS_INTERVAL;
    g_state.run_length.phase = 0;
}

// Writes one record: its head, the compressed data and the trailing check.
void write_record() {
    write_record_header(g_state.source_path,
                        g_state.source_find_record.bytes + dos::FIND_ATTRIBUTE);
    lzw_compress_file();
    write_archive_byte(g_state.running_check);
}

} // namespace

void show_archived_name(const char* name) {
    frontend().show_file_name(name);
}

void write_record_header(const char* source_path, const uint8_t* entry) {
    uint8_t header_check = 0;
    for (const char* p = source_path; *p; ++p) {
        uint8_t c = uint8_t(*p);
        write_archive_byte(c);
        header_check ^= c;
    }
    write_archive_byte(0);
    for (size_t i = 0; i < RECORD_ENTRY_SIZE; ++i) {
        write_archive_byte(entry[i]);
        header_check ^= entry[i];
    }
    write_archive_byte(METHOD_LZW);
    write_archive_byte(header_check);
}

bool start_archive() {
    g_state.total_size = total_source_size();
    if (g_state.listed_bytes == 0) show_message(MSG_NO_DATA);
    // Files that were counted but are no longer there (or were all passed
    // over) leave nothing to archive: ending quietly would look like a
    // finished backup.
    if (!first_source_file()) {
        show_message(MSG_NO_DATA);
        return false;
    }
    start_archive_meter();
    return true;
}

void start_archive_meter() {
    reset_meter();
    g_state.progress_meter.total = g_state.total_size;
}

void fix_source_record(SourceStamp* opened) {
    // Taken first: any change after it shows in the file's change time.
    opened->valid = dos::stream_stamp(g_state.input_stream, &opened->stamp);
    // The record describes the file as it is now open: its size is the
    // number of bytes the data will hold, whatever happened to the file
    // since it was found.
    uint16_t time_word = 0, date_word = 0;
    uint32_t size = 0;
    if (dos::stream_info(g_state.input_stream, &time_word, &date_word, &size))
        fix_record_entry(g_state.source_find_record.bytes + dos::FIND_ATTRIBUTE, time_word,
                         date_word, size);
    frontend().source_opened(g_state.source_path);
}

void fix_record_entry(uint8_t* entry, uint16_t time_word, uint16_t date_word, uint32_t size) {
    entry[RECORD_TIME_AT] = uint8_t(time_word);
    entry[RECORD_TIME_AT + 1] = uint8_t(time_word >> 8);
    entry[RECORD_DATE_AT] = uint8_t(date_word);
    entry[RECORD_DATE_AT + 1] = uint8_t(date_word >> 8);
    for (int i = 0; i < 4; ++i)
        entry[RECORD_SIZE_AT + i] = uint8_t(size >> (8 * i));
}

bool source_changed(const dos::Stream* source, const SourceStamp& opened, uint32_t size) {
    if (!opened.valid) return false;
    dos::FileStamp now;
    if (!dos::stream_stamp(source, &now)) return false;
    return stamp_changed(opened, now, size);
}

bool stamp_changed(const SourceStamp& opened, const dos::FileStamp& now, uint32_t size) {
    if (!opened.valid) return false;
    // Bytes beyond the recorded size were not read; a change time moved on
    // means the file was written to (or its entry changed) while it was.
    return now.size > size || now.change_seconds != opened.stamp.change_seconds ||
           now.change_nanoseconds != opened.stamp.change_nanoseconds;
}

void finish_archived_record(const char* source_path, bool filled, bool changed) {
    if (filled) {
        // The file shrank while it was read; its record was completed with
        // zero bytes so that the archive stays sound.
        set_message_path(source_path);
        show_message(MSG_SOURCE_CHANGED);
    } else if (changed) {
        // The record holds the file at the size it had when opened, read
        // while it changed.
        set_message_path(source_path);
        show_message(MSG_SOURCE_GREW);
    }
    frontend().record_done(true);
}

void archive_all() {
    if (!start_archive()) return;
    do {
        frontend().show_file_name(g_state.source_find_record.name());
        SourceStamp opened;
        fix_source_record(&opened);
        dos::Stream* source = g_state.input_stream;
        const uint32_t size = g_state.source_find_record.size();
        dos::set_exact_length(source, size);
        write_record();
        const bool filled = source->short_filled;
        const bool changed = source_changed(source, opened, size);
        dos::close(source);
        g_state.input_stream = nullptr;
        finish_archived_record(g_state.source_path, filled, changed);
    } while (next_source_file());

    finish_progress_bar();
    close_final_volume();
}

namespace {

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

} // namespace

dos::Stream* open_recorded_path() {
    make_record_directory();
    dos::Stream* out = dos::create_output(g_state.record_path, dos::OUTPUT_REPLACE, nullptr);
    if (!out) {
        set_message_path(g_state.record_path);
        show_message(MSG_RESTORE_SKIPPED);
    }
    return out;
}

HeaderRead read_record_header(RecordHeader* header, int (*next_byte)(), DamageReason* reason) {
    RecordHeader& h = *header;
    h.path[0] = 0;
    h.name_offset = 0;
    h.attribute = 0;
    h.time = h.date = 0;
    h.size = 0;
    h.method = 0;
    h.path_ended = false;
    int first = next_byte();
    if (first < 0) return HeaderRead::End;

    // The path, up to its terminating zero byte; a report names the path
    // read so far.
    uint8_t header_check = uint8_t(first);
    size_t length = 0;
    int c = first;
    for (;;) {
        if (length >= RECORD_PATH_READ_MAX) {
            *reason = DamageReason::PathTooLong;
            return HeaderRead::Damaged;
        }
        h.path[length++] = char(c);
        h.path[length] = 0;
        if (c == '\\') h.name_offset = uint16_t(length);
        c = next_byte();
        if (c < 0) {
            *reason = DamageReason::HeadEnds;
            return HeaderRead::Damaged;
        }
        if (c == 0) break;
        header_check ^= uint8_t(c);
    }
    h.path_ended = true;

    uint8_t fields[RECORD_FIELDS_SIZE];
    for (uint8_t& f : fields) {
        int b = next_byte();
        if (b < 0) {
            *reason = DamageReason::HeadEnds;
            return HeaderRead::Damaged;
        }
        f = uint8_t(b);
        header_check ^= f;
    }
    const RecordFields r = record_fields(fields);
    h.attribute = r.attribute;
    h.time = r.time;
    h.date = r.date;
    h.size = r.size;
    h.method = r.method;
    int stored_check = next_byte();
    if (stored_check < 0 || uint8_t(stored_check) != header_check) {
        *reason = DamageReason::HeaderCheck;
        return HeaderRead::Damaged;
    }
    return HeaderRead::Record;
}

void start_restore() {
    reset_meter();
    g_state.progress_meter.file_start = 0;
}

void take_record_header(const RecordHeader& h) {
    std::memcpy(g_state.record_path, h.path, sizeof g_state.record_path);
    g_state.record_path[sizeof g_state.record_path - 1] = 0;
    g_state.record_path_ended = h.path_ended ? 1 : 0;
    g_state.name_offset = h.name_offset;
    g_state.attribute = h.attribute;
    g_state.time = h.time;
    g_state.date = h.date;
    g_state.size = h.size;
    g_state.method = h.method;
}

void report_damage(DamageReason reason) {
    g_state.damage_reason = damage_text(reason);
    show_message(MSG_ARCHIVE_DAMAGED);
}

dos::Stream* open_record_output(bool* restoring) {
    // The null device when verifying; when restoring, the file at its
    // recorded path, or the null device when that file cannot be created
    // (its data is still read and checked).
    dos::Stream* out = is_verify() ? nullptr : frontend().open_restore_output();
    *restoring = out != nullptr;
    if (!out) out = dos::open_null();
    g_state.output_stream = out;
    dos::set_buffer(out, g_state.file_buffer, STREAM_BUFFER_SIZE);
    frontend().show_file_name(g_state.record_path + g_state.name_offset);
    return out;
}

bool check_record_data_end(uint8_t expected, int trailing, uint16_t run_phase) {
    if (trailing < 0 || uint8_t(trailing) != expected) {
        report_damage(DamageReason::TrailingCheck);
        return false;
    }
    // A blank or zero byte without its count: the rest of the run would
    // go to the next record's file. The encoder always writes the count.
    if (run_phase != 0) {
        report_damage(DamageReason::EndsInRun);
        return false;
    }
    return true;
}

bool check_record_length() {
    const ProgressMeter& meter = g_state.progress_meter;
    if (meter.processed - meter.file_start == g_state.size) return true;
    report_damage(DamageReason::Length);
    return false;
}

namespace {

void record_done(bool written) {
    ProgressMeter& meter = g_state.progress_meter;
    meter.file_start = meter.processed;
    frontend().record_done(written);
}

} // namespace

bool finish_record_output(dos::Stream* out, bool restoring) {
    g_state.output_stream = nullptr;
    if (!restoring) {
        dos::close(out); // the null device
        record_done(false);
        return true;
    }
    // A file that did not fit is not restored: the old one of its name
    // (if any) stays, and the message names the record.
    if (!dos::flush(out) && out->disk_full) {
        dos::abandon_output(out);
        set_message_path(g_state.record_path);
        show_message(MSG_RESTORE_NO_SPACE);
        record_done(false);
        return false;
    }
    dos::set_time_date(out, g_state.time, g_state.date);
    dos::OutputFailure failure = dos::OutputFailure::None;
    if (!dos::commit_output(out, g_state.attribute, &failure)) {
        set_message_path(g_state.record_path);
        if (failure == dos::OutputFailure::DiskFull || failure == dos::OutputFailure::WriteError)
            show_message(MSG_RESTORE_NO_SPACE);
        else
            show_message(MSG_RESTORE_SKIPPED); // its name was taken meanwhile
        record_done(false);
        return false;
    }
    record_done(true);
    return true;
}

void abandon_record_output(dos::Stream* out, bool restoring) {
    g_state.output_stream = nullptr;
    if (restoring)
        dos::abandon_output(out);
    else
        dos::close(out); // the null device
}

void restore_all() {
    start_restore();
    RecordHeader header;
    for (;;) {
        DamageReason reason = DamageReason::HeadEnds;
        HeaderRead read = read_record_header(&header, read_archive_byte, &reason);
        if (read == HeaderRead::End) {
            finish_progress_bar();
            return;
        }
        take_record_header(header);
        if (read == HeaderRead::Damaged) {
            // Past a damaged head there is no record to go on with.
            report_damage(reason);
            return;
        }

        bool restoring = false;
        dos::Stream* out = open_record_output(&restoring);
        if (g_state.method == METHOD_LZW)
            lzw_expand_file();
        else
            show_message(MSG_BAD_METHOD);

        uint8_t expected = g_state.running_check;
        int trailing = read_archive_byte();
        bool sound = check_record_data_end(expected, trailing, g_state.run_length.phase);
        // Whatever a report said, the next record starts from idle.
        if (!sound) g_state.run_length.phase = 0;
        // Only a record that has passed every check replaces a file.
        if (sound && check_record_length())
            finish_record_output(out, restoring);
        else
            abandon_record_output(out, restoring);
    }
}
