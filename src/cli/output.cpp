// Text for the user: DOS strings in UTF-8, JSON, warnings, the end of a
// run, and the lines of a listing.
#include <cstdio>

#include "cli/cli.h"
#include "common/common.h"
#include "platform/cli_host.h"
#include "platform/cp852.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace cli {

std::string to_utf8(const char* text) {
    return cp852::to_utf8(text, true);
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string attribute_letters(uint8_t a) {
    std::string s;
    s += a & dos::ATTR_READ_ONLY ? 'R' : '-';
    s += a & dos::ATTR_HIDDEN ? 'H' : '-';
    s += a & dos::ATTR_SYSTEM ? 'S' : '-';
    s += a & dos::ATTR_ARCHIVE ? 'A' : '-';
    return s;
}

std::string date_time_text(uint16_t date, uint16_t time) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9),
                  (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F,
                  (time & 0x1F) * 2u);
    return buf;
}

void warn(const char* what, const char* path) {
    ++g_run.warnings;
    g_run.last_warning = what;
    clear_progress_line();
    std::fprintf(stderr, "dorpak-cli: %s: %s\n", what, to_utf8(path).c_str());
}

[[noreturn]] void finish(int status) {
    platform::terminate_program(status);
}

[[noreturn]] void fail(int status, const std::string& message) {
    clear_progress_line();
    std::fprintf(stderr, "dorpak-cli: %s\n", message.c_str());
    // The extracted files in the background that passed their checks take
    // their names; every other one is removed and named. Then, as the
    // interactive program does on every end, what was written so far (a
    // volume) reaches its disk, and no file being restored is left.
    report_unfinished_writes();
    dos::flush_all();
    finish(status);
}

[[noreturn]] void usage_error(const std::string& message, const char* help) {
    std::fprintf(stderr, "dorpak-cli: %s\n\n%s", message.c_str(), help);
    finish(CLI_USAGE);
}

std::string current_record() {
    return g_state.record_path[0] ? to_utf8(g_state.record_path) : std::string("(none)");
}

std::string volume_host_path() {
    const std::string name = g_state.volume_name;
    if (g_state.operation_code == 'A')
        return name.empty() ? g_run.out_host_dir : g_run.out_host_dir + "/" + name;
    // Reading: where the volume came from, a directory, the volume file
    // itself or an image (IMAGE::NAME, as mtools names a file in one).
    const std::string& origin = g_run.volume_origin;
    if (name.empty() || origin.empty()) return origin.empty() ? name : origin;
    if (platform::host_directory_exists(origin.c_str())) return origin + "/" + name;
    std::string base = origin.substr(origin.rfind('/') + 1);
    for (char& c : base)
        c = char(cp852::upper(uint8_t(c)));
    return base == name ? origin : origin + "::" + name;
}

void list_record(bool) {
    show_progress();
    ++g_run.records;
    std::string path = to_utf8(g_state.record_path);
    std::string when = date_time_text(g_state.date, g_state.time);
    clear_progress_line();
    if (g_run.json) {
        std::printf("%s\n  {\"path\": %s, \"size\": %u, \"datetime\": \"%sT%s\", "
                    "\"attributes\": \"%s\", \"attribute_byte\": %u}",
                    g_run.records == 1 ? "" : ",", json_string(path).c_str(),
                    unsigned(g_state.size), when.substr(0, 10).c_str(), when.substr(11).c_str(),
                    attribute_letters(g_state.attribute).c_str(), unsigned(g_state.attribute));
    } else {
        std::printf("%-40s %10u  %s  %s\n", path.c_str(), unsigned(g_state.size), when.c_str(),
                    attribute_letters(g_state.attribute).c_str());
    }
}

void count_record(bool) {
    show_progress();
    ++g_run.records;
}

} // namespace cli
