// Salvage's report: a line for each record found, each stretch skipped and
// each volume that was not read whole, then the counts; or all of it as
// one JSON document.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace cli {

namespace {

// Collects what a salvage run finds and turns it into text lines or a single JSON document. Counts
// and the finished JSON items live in file-wide variables, so report_start must come first and
// report_end last, with the record, stretch and volume calls between them. In text mode each call
// prints its line at once; in JSON mode it only stores an item, and nothing is printed until
// report_end. The same counts then decide the exit code in both modes.
struct Counts {
    int records = 0;
    int recovered = 0;
    int partial = 0;
    int lost = 0;
    int not_written = 0;
    int stretches = 0;
    uint64_t skipped_bytes = 0;
    int volume_problems = 0;
};
Counts counts;
std::vector<std::string> json_records, json_stretches, json_volumes;

const char* state_name(SalvageState state) {
    switch (state) {
    case SalvageState::Recovered:
        return "recovered";
    case SalvageState::Partial:
        return "partial";
    case SalvageState::Lost:
        // Leaves the switch for the return below, so that a value outside the enum also gives a
        // string and not a null pointer.
        break;
    }
    return "lost";
}

std::string number(uint64_t n) {
    return std::to_string(n);
}

// A host file name or a message, already UTF-8, for a JSON string.
std::string json_text(const std::string& text) {
    return json_string(text);
}

// Takes the progress line off the terminal first, or the report would be mixed with it. The text
// goes through "%s" because paths may hold percent signs.
void line(const std::string& text) {
    clear_progress_line();
    std::printf("%s\n", text.c_str());
}

} // namespace

void report_start() {
    counts = Counts{};
    json_records.clear();
    json_stretches.clear();
    json_volumes.clear();
}

void report_record(const SalvagedRecord& r) {
    ++counts.records;
    switch (r.state) {
    case SalvageState::Recovered:
        ++counts.recovered;
        break;
    case SalvageState::Partial:
        ++counts.partial;
        break;
    case SalvageState::Lost:
        ++counts.lost;
        break;
    }
    // A subset of recovered, not a fourth state: such a record is counted in both, so partial,
    // lost and recovered alone add up to records.
    if (r.state == SalvageState::Recovered && !r.not_written.empty()) ++counts.not_written;
    const std::string path = to_utf8(r.path.c_str());
    if (g_run.json) {
        std::string j = "{\"path\": " + json_string(path) + ", \"state\": \"" +
                        state_name(r.state) + "\", \"size\": " + number(r.size) +
                        ", \"bytes\": " + number(r.bytes) + ", \"volume\": " + number(r.volume) +
                        ", \"offset\": " + number(r.offset);
        if (!r.file.empty()) j += ", \"file\": " + json_text(r.file);
        if (!r.reason.empty()) j += ", \"reason\": " + json_text(r.reason);
        if (!r.not_written.empty()) j += ", \"not_written\": " + json_text(r.not_written);
        json_records.push_back(j + "}");
        // The item waits in json_records; printing here would break the single document that
        // report_end writes.
        return;
    }
    std::string text = std::string(state_name(r.state));
    // Pads the state to a column of 10, the width that "skipped" and "volume" are padded to by
    // hand in the other lines; "recovered" has 9 letters, so one space remains.
    text.resize(10, ' ');
    text += path + " (";
    if (r.state == SalvageState::Recovered)
        text += number(r.size) + " bytes";
    else
        text += number(r.bytes) + " of " + number(r.size) + " bytes";
    text += "; volume " + number(r.volume) + ", offset " + number(r.offset) + ")";
    if (!r.file.empty()) text += " -> " + r.file;
    if (!r.reason.empty()) text += ": " + r.reason;
    if (!r.not_written.empty()) text += "; not written: " + r.not_written;
    line(text);
}

void report_stretch(const SkippedStretch& s) {
    ++counts.stretches;
    counts.skipped_bytes += s.length;
    if (g_run.json) {
        std::string j = "{\"volume\": " + number(s.volume) + ", \"offset\": " + number(s.offset) +
                        ", \"length\": " + number(s.length);
        if (!s.note.empty()) j += ", \"note\": " + json_text(s.note);
        json_stretches.push_back(j + "}");
        return;
    }
    line("skipped   volume " + number(s.volume) + ", offset " + number(s.offset) + ", " +
         number(s.length) + " bytes: nothing recognisable" +
         (s.note.empty() ? "" : " (" + s.note + ")"));
}

void report_volume(const VolumeNote& v) {
    // A note without loss is still reported, but leaves the exit code as it is.
    if (v.loss) ++counts.volume_problems;
    if (g_run.json) {
        std::string j = "{\"volume\": " + number(v.volume);
        if (!v.origin.empty()) j += ", \"file\": " + json_text(v.origin);
        j += ", \"note\": " + json_text(v.text) + ", \"loss\": " + (v.loss ? "true" : "false");
        json_volumes.push_back(j + "}");
        return;
    }
    line("volume    " + number(v.volume) + (v.origin.empty() ? "" : " (" + v.origin + ")") + ": " +
         v.text);
}

int report_end(int64_t total_size) {
    const Counts& c = counts;
    // Everything recovered is not enough: one record not written, one skipped stretch or one
    // warning of the run makes the result CLI_INCOMPLETE.
    const bool whole = c.partial == 0 && c.lost == 0 && c.not_written == 0 && c.stretches == 0 &&
                       c.volume_problems == 0 && g_run.warnings == 0;
    if (g_run.json) {
        // Joins items that are already JSON, with commas only between them; an empty list becomes
        // "[]" on one line.
        auto array = [](const std::vector<std::string>& items) {
            std::string a = "[";
            for (size_t i = 0; i < items.size(); ++i)
                a += (i ? ",\n    " : "\n    ") + items[i];
            return a + (items.empty() ? "]" : "\n  ]");
        };
        // The strings behind the c_str() calls are temporaries that last until the end of this
        // statement, so they must stay inside the call. A negative total_size means unknown and
        // becomes null.
        std::printf(
            "{\n  \"records\": %s,\n  \"stretches\": %s,\n  \"volumes\": %s,\n"
            "  \"counts\": {\"records\": %d, \"recovered\": %d, \"partial\": %d, "
            "\"lost\": %d, \"not_written\": %d, \"stretches\": %d, \"skipped_bytes\": %llu, "
            "\"volume_problems\": %d, \"total_size\": %s, \"whole\": %s}\n}\n",
            array(json_records).c_str(), array(json_stretches).c_str(), array(json_volumes).c_str(),
            c.records, c.recovered, c.partial, c.lost, c.not_written, c.stretches,
            static_cast<unsigned long long>(c.skipped_bytes), c.volume_problems,
            total_size < 0 ? "null" : std::to_string(total_size).c_str(), whole ? "true" : "false");
    } else {
        // A count with its noun, one or many.
        auto counted = [](uint64_t n, const char* one, const char* many) {
            // Only 1 takes the singular: "1 record", but "0 records".
            return number(n) + " " + (n == 1 ? one : many);
        };
        std::string text = "salvage: " + counted(uint64_t(c.records), "record", "records") +
                           " found: " + number(c.recovered) + " recovered";
        if (c.not_written) text += " (" + number(c.not_written) + " not written)";
        text += ", " + number(c.partial) + " partial, " + number(c.lost) + " lost; " +
                counted(uint64_t(c.stretches), "stretch", "stretches") + " skipped (" +
                counted(c.skipped_bytes, "byte", "bytes") + "); " +
                counted(uint64_t(c.volume_problems), "volume problem", "volume problems") +
                "; total size " +
                (total_size < 0 ? std::string("unknown") : number(uint64_t(total_size)) + " bytes");
        line(text);
    }
    std::fflush(stdout);
    return whole ? CLI_OK : CLI_INCOMPLETE;
}

} // namespace cli
