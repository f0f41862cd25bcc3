// The one command-line parser of the commands.
#include <cerrno>
#include <cstdlib>

#include "cli/cli.h"

namespace cli {

bool Arguments::has(const char* name) const {
    return value(name) != nullptr;
}

// Relies on operands_before[i] belonging to options[i]: for "A B --to D P" the entry of --to is 2,
// so A and B precede it and P follows.
size_t Arguments::operands_before_option(const char* name) const {
    size_t before = operands.size();
    for (size_t i = 0; i < options.size(); ++i)
        if (options[i].first == name) before = operands_before[i];
    return before;
}

// Scans to the end so that the last use wins; the pointer leads into `options` itself and holds
// only until that vector changes.
const std::string* Arguments::value(const char* name) const {
    const std::string* found = nullptr;
    for (const auto& [option, value] : options)
        if (option == name) found = &value;
    return found;
}

bool parse_arguments(const std::vector<std::string>& args, const std::vector<Option>& options,
                     Arguments* out, std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") {
            out->help = true;
            continue;
        }
        if (a.empty() || a[0] != '-') {
            out->operands.push_back(a);
            continue;
        }
        const Option* option = nullptr;
        for (const Option& o : options)
            if (a == o.name) option = &o;
        if (!option) {
            *error = "unknown option " + a;
            return false;
        }
        out->operands_before.push_back(out->operands.size());
        if (!option->value_name) {
            out->options.emplace_back(a, std::string());
            continue;
        }
        if (i + 1 >= args.size()) {
            // Takes back the count just pushed, so that both lists stay equally long.
            out->operands_before.pop_back();
            *error = a + " needs " + option->value_name;
            return false;
        }
        // Takes the next argument unexamined: "--to --help" makes --help the value.
        out->options.emplace_back(a, args[++i]);
    }
    return true;
}

bool parse_size(const char* text, uint64_t* value) {
    // strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge number;
    // empty text fails here too.
    if (text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old error would reject a good
    // number.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || !end || *end) return false;
    *value = v;
    return true;
}

} // namespace cli
