// Whether the program can run on the terminal it was started from.
// (Its own header first: term.h defines macros that clash with names there.)
#include "platform/terminal.h"

#include <ncursesw/curses.h>
#include <ncursesw/term.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

bool terminal_available(char* why, size_t size) {
    auto refuse = [&](const char* text, const char* type) {
        if (size > 0) std::snprintf(why, size, text, type);
        return false;
    };
    if (!isatty(STDIN_FILENO)) return refuse("dorpak: standard input is not a terminal", "");
    if (!isatty(STDOUT_FILENO)) return refuse("dorpak: standard output is not a terminal", "");
    const char* type = std::getenv("TERM");
    if (!type || !*type) return refuse("dorpak: the TERM variable is not set", "");
    int error = 0;
    if (setupterm(type, STDOUT_FILENO, &error) != OK)
        return refuse("dorpak: terminal type '%s' is unknown", type);
    const char* address = tigetstr("cup");
    bool addressable = address && address != reinterpret_cast<const char*>(-1);
    del_curterm(cur_term);
    if (!addressable) return refuse("dorpak: terminal type '%s' cannot move the cursor", type);
    return true;
}
