// The real terminal behind the BIOS screen and keyboard.
//
// The 80x25 cell array bios::video_memory is shown in the user's terminal
// (ncursesw): code page 852 characters as their Unicode glyphs, attributes
// as the 16 PC colours. The terminal is brought up to date only when the
// program waits for a key or polls the keyboard, and then only the cells
// that changed since the last time are drawn. Input is read raw from the
// tty and turned into BIOS key words by the key decoder (key_decoder.h).
//
// A terminal that starts smaller than 80x25 is asked to become 80x25 (the
// window resize request of xterm and its kin, CSI 8;25;80t); when it has
// done so, its old size is asked for again at exit. A terminal that stays
// or becomes too small shows a notice to enlarge it instead of the screen,
// and the program goes on running. Keys typed at the notice are dropped,
// never carried out later; Esc, Ctrl+C and Ctrl+Break there call
// terminal_leave_hook, which ends the program. A larger terminal shows the
// screen at its top-left.
//
// A terminal without colours shows attributes as bold and reverse only;
// the console says so (shows_colours), so that the program draws with its
// monochrome attributes there.
//
// SIGINT from outside arrives as the Ctrl+Break word 0x0000. The terminal
// is restored on every way out: stop_terminal() for an orderly end, and
// the fatal signals SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS and
// SIGFPE, which restore it and then end the program with the signal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/console.h"

// False, with a reason for standard error, when standard input or output
// is not a terminal, or the terminal type is unknown or cannot address
// the cursor.
bool terminal_available(char* why, size_t size);

// Sets up the terminal on standard input and output and returns its
// console; nullptr when the terminal cannot be set up. Call once.
bios::Console* start_terminal();
// The same on the given tty descriptors and terminal type (nullptr: the
// TERM variable). Used by start_terminal and by tests on a pseudo-terminal.
bios::Console* start_terminal_on(int input_fd, int output_fd, const char* terminal_type);

// Restores the terminal: cursor, colours, tty settings, the normal screen.
// Idempotent; also run at exit.
void stop_terminal();

// Called on SIGTERM and SIGHUP after the terminal has been restored and
// before the signal ends the program, so that the program can flush what
// it wrote. Runs inside the signal handler.
extern void (*terminal_fatal_signal_hook)();

// Called from wait_key or peek_key when the user presses Esc or Ctrl+C
// (or a SIGINT comes) while the notice to enlarge the terminal is shown.
// It ends the program and does not return; while it is unset, those keys
// are dropped like every other key typed at the notice.
extern void (*terminal_leave_hook)();

// How one PC text attribute is shown. `foreground` and `background` are
// curses colour numbers (-1: not used, the terminal has no colours).
struct CellColours {
    int16_t foreground;
    int16_t background;
    bool bold;
    bool reverse;
};

// The colours of `attribute` on a terminal with `colours` colours: 16 or
// more show bright foregrounds as colours 8-15; 8 show them as bold; fewer
// than 8 have bold for bright and reverse for a lit background. The blink
// bit is ignored.
CellColours attribute_colours(uint8_t attribute, int colours);

// The console that start_terminal sets up.
class TerminalConsole : public bios::Console {
  public:
    uint16_t wait_key() override;
    bool peek_key(uint16_t* key) override;
    void beep() override;
    bool shows_colours() override;
    void shutdown() override;
};
