// Which records an extract's PATTERNs choose.
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/cp852.h"
#include "platform/dos.h"

namespace cli {

namespace {

// Splits at each backslash and keeps empty parts, so the count is one more than the number of
// backslashes: "C:\DOC\A.TXT" gives "C:", "DOC", "A.TXT", and "\DOC" gives "" and "DOC".
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

// One component: DOS matching, a starred pattern without an extension
// taking any extension.
bool component_matches(const std::string& pattern, const std::string& name) {
    // "AB*" is matched as "AB*.*"; "AB" or "AB?" has no star and goes to the matcher unchanged.
    if (pattern.find('.') == std::string::npos && pattern.find('*') != std::string::npos)
        return dos::match_name((pattern + ".*").c_str(), name.c_str());
    return dos::match_name(pattern.c_str(), name.c_str());
}

// A drive prefix ("C:") compares by its letter.
bool drive_matches(const std::string& pattern, const std::string& name) {
    // Reading pattern[0] relies on path_matches having found a two-character component ending in a
    // colon.
    return name.size() == 2 && name[1] == ':' &&
           cp852::upper(uint8_t(pattern[0])) == cp852::upper(uint8_t(name[0]));
}

bool path_matches(const std::string& pattern, const std::string& path) {
    std::vector<std::string> pp = split_path(pattern), rp = split_path(path);
    // Components are compared pairwise, so a star never spans directories: "DOC\*" has two parts
    // and cannot match "DOC\SUB\A.TXT", which has three.
    if (pp.size() != rp.size()) return false;
    for (size_t i = 0; i < pp.size(); ++i) {
        bool drive = i == 0 && pp[i].size() == 2 && pp[i][1] == ':';
        // An empty component (before a leading backslash) matches an empty one.
        bool match = pp[i].empty() || rp[i].empty() ? pp[i].empty() && rp[i].empty()
                     : drive                        ? drive_matches(pp[i], rp[i])
                                                    : component_matches(pp[i], rp[i]);
        if (!match) return false;
    }
    return true;
}

} // namespace

// A pattern with neither backslash nor colon is tested against the file name alone, whatever the
// record's directory; any other must match the whole recorded path.
bool pattern_matches(const std::string& pattern, const char* record_path) {
    std::string path(record_path);
    if (pattern.find('\\') == std::string::npos && pattern.find(':') == std::string::npos) {
        size_t cut = path.find_last_of("\\:");
        return component_matches(pattern, cut == std::string::npos ? path : path.substr(cut + 1));
    }
    return path_matches(pattern, path);
}

// An empty list chooses every record; otherwise one matching pattern is enough.
bool record_matches(const std::vector<std::string>& patterns, const char* record_path) {
    if (patterns.empty()) return true;
    for (const std::string& pattern : patterns)
        if (pattern_matches(pattern, record_path)) return true;
    return false;
}

} // namespace cli
