// The file list (dorpak.ini) and the enumeration of the files it names.
//
// The list is read in text mode, one entry per line into an 80-byte
// buffer (a longer line is cut after 79 characters and its rest read as
// the next line), upper-cased (a-z only), ';' in the first column marking
// a comment, and ending at the end of the file or the first empty line.
// Each entry is a DOS path with wildcards; the files it matches are found
// with mask 0x01 (never hidden or system files, nor directories).
#include "filelist/filelist.h"

#include <cstring>

#include "common/common.h"
#include "platform/dos.h"

namespace {

constexpr uint8_t FIND_MASK = 0x01; // ordinary files, read-only ones included

void copy_text(char* out, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
}

// Copies the next entry into list_pattern and raises list_index. False at
// the end of the list.
bool take_next_entry() {
    // Once past the largest index, keep asking for "the next" entry: a
    // wrapped, negative index would start the list over and never end.
    int16_t n = g_state.list_index;
    if (g_state.list_index < INT16_MAX) ++g_state.list_index;
    copy_text(g_state.list_pattern, sizeof g_state.list_pattern, file_list_entry(n));
    return g_state.list_pattern[0] != 0;
}

// Sets up the file that the last find of the current entry reported:
// builds source_path (and the message path that names it). A file that
// cannot be handed out (too large for a record, or its path too long)
// gives false with the message that names it, not shown yet.
bool take_found_file(uint16_t* message) {
    const dos::FindRecord& found = g_state.source_find_record;
    char directory[LIST_LINE_SIZE];
    copy_text(directory, sizeof directory, g_state.list_pattern);
    strip_to_directory(directory);
    const size_t dir_length = std::strlen(directory);
    const size_t name_length = strnlen(found.name(), dos::FIND_NAME_SIZE - 1);

    // The full path always fits the message buffer (79 + 12 characters).
    char* shown = g_state.message_path;
    std::memcpy(shown, directory, dir_length);
    std::memcpy(shown + dir_length, found.name(), name_length);
    shown[dir_length + name_length] = 0;

    if (dos::find_record_too_large(&found)) {
        *message = MSG_FILE_TOO_LARGE;
        return false;
    }
    if (dir_length + name_length >= sizeof g_state.source_path) {
        *message = MSG_SOURCE_SKIPPED;
        return false;
    }
    std::memcpy(g_state.source_path, shown, dir_length + name_length + 1);
    return true;
}

// As take_found_file, and opens the file; a file that cannot be handed out
// or opened is named in a message and passed over: false.
bool open_found_file() {
    uint16_t message = 0;
    if (!take_found_file(&message)) {
        show_message(message);
        return false;
    }
    dos::Stream* s = dos::open_read(g_state.source_path, false);
    if (s == nullptr) {
        show_message(MSG_SOURCE_SKIPPED);
        return false;
    }
    dos::set_buffer(s, g_state.file_buffer, STREAM_BUFFER_SIZE);
    g_state.input_stream = s;
    return true;
}

} // namespace

uint16_t read_list_line() {
    char* line = g_state.list_line;
    for (;;) {
        line[0] = 0;
        if (g_state.list_stream == nullptr ||
            !dos::read_line(g_state.list_stream, line, LIST_LINE_SIZE)) {
            line[0] = 0;
            return 0;
        }
        size_t length = strnlen(line, LIST_LINE_SIZE - 1);
        if (length > 0 && line[length - 1] == '\n') line[--length] = 0;
        // Text mode drops the CR of a CR LF; should a CR still stand
        // before the line end, it is no part of the entry either.
        if (length > 0 && line[length - 1] == '\r') line[--length] = 0;
        for (size_t i = 0; i < length; ++i)
            if (line[i] >= 'a' && line[i] <= 'z') line[i] = char(line[i] - 'a' + 'A');
        if (line[0] == ';') continue;
        return 1;
    }
}

namespace {
const char* list_file_name = LIST_FILE_NAME;
}

void set_list_file_name(const char* name) {
    list_file_name = name ? name : LIST_FILE_NAME;
}

const char* file_list_entry(int16_t n) {
    if (g_state.list_stream == nullptr) {
        g_state.list_stream = dos::open_read(list_file_name, true);
        if (g_state.list_stream == nullptr) {
            g_state.list_line[0] = 0;
            return g_state.list_line;
        }
    }
    // A failed rewind leaves the stream where it was; the read below then
    // ends the list as a read error would.
    if (n <= 0 && !dos::seek_start(g_state.list_stream)) {
        g_state.list_line[0] = 0;
        return g_state.list_line;
    }
    read_list_line();
    return g_state.list_line;
}

void strip_to_directory(char* path) {
    char* cut = std::strrchr(path, '\\');
    if (cut == nullptr) cut = std::strrchr(path, ':');
    if (cut == nullptr)
        path[0] = 0;
    else
        cut[1] = 0;
}

namespace {
uint32_t count_source_size();
}

uint32_t total_source_size() {
    return count_source_size();
}

namespace {

uint32_t count_source_size() {
    uint64_t sum = 0;
    uint64_t files = 0;
    // Entry 0 rewinds the list; every later request means "the next one",
    // so the count never wraps back to the top.
    for (int16_t n = 0;; n = 1) {
        copy_text(g_state.list_pattern, sizeof g_state.list_pattern, file_list_entry(n));
        if (g_state.list_pattern[0] == 0) {
            g_state.listed_bytes = sum;
            g_state.listed_files = files;
            return uint32_t(sum); // the archive format keeps 32 bits of it
        }
        dos::FindRecord found{};
        for (bool more = dos::find_first(g_state.list_pattern, FIND_MASK, &found); more;
             more = dos::find_next(&found)) {
            // A file too large for a record is left out of the archive.
            if (!dos::find_record_too_large(&found)) sum += found.size();
            ++files;
        }
    }
}

} // namespace

uint16_t first_source_file() {
    for (;;) {
        if (!take_next_entry()) return 0;
        // An entry that matches nothing is passed over without a message.
        dos::FindRecord& found = g_state.source_find_record;
        for (bool more = dos::find_first(g_state.list_pattern, FIND_MASK, &found); more;
             more = dos::find_next(&found)) {
            if (open_found_file()) return 1;
        }
    }
}

uint16_t next_source_file() {
    while (dos::find_next(&g_state.source_find_record))
        if (open_found_file()) return 1;
    return first_source_file();
}

namespace {

ListedSource listed_from(bool more, uint16_t* message) {
    dos::FindRecord& found = g_state.source_find_record;
    for (;;) {
        if (more) return take_found_file(message) ? ListedSource::Found : ListedSource::Skipped;
        if (!take_next_entry()) return ListedSource::End;
        more = dos::find_first(g_state.list_pattern, FIND_MASK, &found);
    }
}

} // namespace

ListedSource next_listed_source(bool first, uint16_t* message) {
    return listed_from(!first && dos::find_next(&g_state.source_find_record), message);
}

uint32_t total_source_size_during_walk() {
    // The walk's own search stays as it is (the count's searches use a
    // record of their own and end before the next starts); its place in
    // the list is taken up again: the same lines read once more.
    char pattern[sizeof g_state.list_pattern];
    std::memcpy(pattern, g_state.list_pattern, sizeof pattern);
    const uint32_t total = count_source_size();
    std::memcpy(g_state.list_pattern, pattern, sizeof pattern);
    for (int16_t n = 0; n < g_state.list_index; ++n)
        (void)file_list_entry(n);
    return total;
}
