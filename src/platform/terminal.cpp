// The terminal console: ncursesw output, raw tty input, signals.
#include "platform/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <ncursesw/curses.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "platform/cp852.h"
#include "platform/key_decoder.h"

void (*terminal_fatal_signal_hook)() = nullptr;
void (*terminal_leave_hook)() = nullptr;

namespace {

constexpr int CELLS = bios::SCREEN_COLUMNS * bios::SCREEN_ROWS;
constexpr int FATAL_SIGNALS[] = {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS, SIGFPE};
constexpr int FATAL_COUNT = int(sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0]);

TerminalConsole the_console;

// Set-up.
SCREEN* terminal_screen = nullptr;
FILE* output_file = nullptr;
FILE* input_file = nullptr;
int input_fd = -1;
int output_fd = -1;
termios saved_tty;
bool at_exit_registered = false;

// Read by the signal handlers.
volatile sig_atomic_t active = 0;
volatile sig_atomic_t interrupt_requested = 0;
volatile sig_atomic_t resize_requested = 0;
int wake_pipe[2] = {-1, -1};
char reset_sequence[256];
size_t reset_length = 0;
// Set when the terminal was asked to become 80x25: the request that gives
// it its old size back, sent at exit while it is still 80x25.
volatile sig_atomic_t resize_asked = 0;
// Terminals without an alternate screen are cleared when the program ends.
bool alternate_screen = true;
char clear_sequence[64];
size_t clear_length = 0;
char restore_size_sequence[32];
size_t restore_size_length = 0;

struct sigaction previous_fatal[FATAL_COUNT];
struct sigaction previous_interrupt;
struct sigaction previous_resize;
struct sigaction previous_stop; // ncurses puts its own SIGTSTP handler in place

// Keyboard.
KeyDecoder decoder;
KeyQueue key_buffer;
timespec last_byte_time;
bool leave_requested = false; // Esc or Ctrl+C at the notice to enlarge

// Screen.
uint16_t shown[CELLS];
bool full_redraw = true;
int shown_cursor_column = -1;
int shown_cursor_row = -1;
int terminal_width = 0;
int terminal_height = 0;
bool too_small = false;
int colour_count = 0;
int16_t colour_pairs[16][8];
int next_colour_pair = 1;
wchar_t glyphs[256];

// --- signals -------------------------------------------------------------

void write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // a hung-up terminal takes nothing
        data += n;
        length -= size_t(n);
    }
}

void wake_up() {
    int saved_errno = errno;
    char byte = 1;
    // A full pipe already holds a wake-up: a failed write loses nothing.
    ssize_t written = write(wake_pipe[1], &byte, 1);
    (void)written;
    errno = saved_errno;
}

// True when the tty on `fd` is exactly as large as the screen.
bool has_screen_size(int fd) {
    winsize size;
    return ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col == bios::SCREEN_COLUMNS &&
           size.ws_row == bios::SCREEN_ROWS;
}

void on_interrupt(int) {
    interrupt_requested = 1;
    wake_up();
}

void on_resize(int) {
    resize_requested = 1;
    wake_up();
}

// Restores the terminal with async-signal-safe calls only, then lets the
// signal end the program with its default action.
void on_fatal_signal(int signal_number) {
    if (active) {
        active = 0;
        if (resize_asked && has_screen_size(output_fd))
            write_all(output_fd, restore_size_sequence, restore_size_length);
        write_all(output_fd, reset_sequence, reset_length);
        tcsetattr(input_fd, TCSANOW, &saved_tty);
        if ((signal_number == SIGTERM || signal_number == SIGHUP) && terminal_fatal_signal_hook)
            terminal_fatal_signal_hook();
    }
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    // The signal is blocked while this handler runs: it is delivered, with
    // the default action, as soon as the handler returns (a fault then
    // recurs at the same instruction).
    raise(signal_number);
}

bool install_handler(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    return sigaction(signal_number, &action, nullptr) == 0;
}

bool save_handlers() {
    for (int i = 0; i < FATAL_COUNT; ++i)
        if (sigaction(FATAL_SIGNALS[i], nullptr, &previous_fatal[i]) != 0) return false;
    return sigaction(SIGINT, nullptr, &previous_interrupt) == 0 &&
           sigaction(SIGWINCH, nullptr, &previous_resize) == 0 &&
           sigaction(SIGTSTP, nullptr, &previous_stop) == 0;
}

bool install_handlers() {
    for (int signal_number : FATAL_SIGNALS)
        if (!install_handler(signal_number, on_fatal_signal, 0)) return false;
    // SA_RESTART keeps the file services' reads and writes from failing
    // with EINTR; poll() in the keyboard loop is woken by the pipe.
    return install_handler(SIGINT, on_interrupt, SA_RESTART) &&
           install_handler(SIGWINCH, on_resize, SA_RESTART);
}

void restore_handlers() {
    for (int i = 0; i < FATAL_COUNT; ++i)
        sigaction(FATAL_SIGNALS[i], &previous_fatal[i], nullptr);
    sigaction(SIGINT, &previous_interrupt, nullptr);
    sigaction(SIGWINCH, &previous_resize, nullptr);
    sigaction(SIGTSTP, &previous_stop, nullptr);
}

// Appends a terminfo string to `buffer` (holding `length` of `size`).
void append_capability(const char* capability, char* buffer, size_t size, size_t& length) {
    const char* text = tigetstr(capability);
    if (!text || text == reinterpret_cast<const char*>(-1)) return;
    size_t n = std::strlen(text);
    if (length + n >= size) return;
    std::memcpy(buffer + length, text, n);
    length += n;
}

void append_reset(const char* capability) {
    append_capability(capability, reset_sequence, sizeof reset_sequence, reset_length);
}

// What endwin would send, ready for a signal handler: cancel a sequence
// cut off halfway, normal attributes, visible cursor, the normal screen.
// A terminal without a screen of its own for the program (the Linux
// console) is cleared instead, so that no part of the program's screen
// stays behind.
void prepare_reset_sequence() {
    reset_length = 0;
    reset_sequence[reset_length++] = 0x18; // CAN
    append_reset("sgr0");
    append_reset("cnorm");
    size_t before = reset_length;
    append_reset("rmcup");
    alternate_screen = reset_length > before;
    clear_length = 0;
    if (!alternate_screen) {
        append_capability("clear", clear_sequence, sizeof clear_sequence, clear_length);
        append_reset("clear");
    }
}

// --- screen --------------------------------------------------------------

bool utf8_locale() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
}

// The user's character set, unless it is plain ASCII (the C locale of a
// bare environment): then UTF-8, which every current terminal speaks.
void choose_locale() {
    if (std::setlocale(LC_CTYPE, "") && utf8_locale()) return;
    const char* codeset = nl_langinfo(CODESET);
    bool ascii = !codeset || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
                 strcasecmp(codeset, "ASCII") == 0 || codeset[0] == 0;
    if (!ascii) return;
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
}

// Glyphs that the terminal's character set cannot show one cell wide
// become '?', so that no cell can shift the rest of its row.
void prepare_glyphs() {
    for (int byte = 0; byte < 256; ++byte) {
        wchar_t glyph = wchar_t(cp852::glyph(uint8_t(byte)));
        glyphs[byte] = wcwidth(glyph) == 1 ? glyph : L'?';
    }
}

short colour_pair(int foreground, int background) {
    int16_t& pair = colour_pairs[foreground][background];
    if (pair == 0) {
        if (next_colour_pair >= COLOR_PAIRS) return 0;
        if (init_pair(short(next_colour_pair), short(foreground), short(background)) != OK)
            return 0;
        pair = int16_t(next_colour_pair++);
    }
    return pair;
}

void draw_cell(int index) {
    uint16_t cell = bios::video_memory[index];
    CellColours colours = attribute_colours(uint8_t(cell >> 8), colour_count);
    attr_t attributes = A_NORMAL;
    if (colours.bold) attributes |= A_BOLD;
    if (colours.reverse) attributes |= A_REVERSE;
    short pair = colours.foreground >= 0 ? colour_pair(colours.foreground, colours.background) : 0;
    wchar_t text[2] = {glyphs[cell & 0xFF], 0};
    cchar_t character;
    setcchar(&character, text, attributes, pair, nullptr);
    // The bottom-right cell leaves the cursor nowhere to go and reports
    // ERR; the cell is drawn all the same.
    mvwadd_wch(stdscr, index / bios::SCREEN_COLUMNS, index % bios::SCREEN_COLUMNS, &character);
}

int glyph_count(const char* utf8) {
    int count = 0;
    for (; *utf8; ++utf8)
        if ((uint8_t(*utf8) & 0xC0) != 0x80) ++count;
    return count;
}

void draw_enlarge_request() {
    char text[128];
    std::snprintf(text, sizeof text, "Powiększ okno terminala do 80×25 znaków (teraz %d×%d)",
                  terminal_width, terminal_height);
    int width = glyph_count(text);
    int column = terminal_width > width ? (terminal_width - width) / 2 : 0;
    werase(stdscr);
    mvwaddstr(stdscr, terminal_height / 2, column, text);
}

// Drops what was typed but not read yet: the keys typed at the notice to
// enlarge the terminal that have not been read when it goes.
void drop_pending_input() {
    key_decoder_reset(decoder);
    if (tcflush(input_fd, TCIFLUSH) == 0) return;
    uint8_t bytes[256];
    pollfd fd{input_fd, POLLIN, 0};
    while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) &&
           read(input_fd, bytes, sizeof bytes) > 0) {
    }
}

// A terminal that starts smaller than the screen is asked to become 80x25
// (xterm's window resize request; terminals that do not know it ignore
// it). Its old size is asked for again at exit, if it did become 80x25.
void request_screen_size() {
    resize_asked = 0;
    if (!too_small) return;
    int length = std::snprintf(restore_size_sequence, sizeof restore_size_sequence, "\x1b[8;%d;%dt",
                               terminal_height, terminal_width);
    if (length <= 0 || size_t(length) >= sizeof restore_size_sequence) return;
    restore_size_length = size_t(length);
    char request[32];
    std::snprintf(request, sizeof request, "\x1b[8;%d;%dt", bios::SCREEN_ROWS,
                  bios::SCREEN_COLUMNS);
    write_all(output_fd, request, std::strlen(request));
    resize_asked = 1;
}

void apply_terminal_size() {
    winsize size;
    if (ioctl(output_fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    terminal_width = COLS;
    terminal_height = LINES;
    bool was_small = too_small;
    too_small = terminal_width < bios::SCREEN_COLUMNS || terminal_height < bios::SCREEN_ROWS;
    if (was_small && !too_small) drop_pending_input();
    curs_set(too_small ? 0 : 1);
    werase(stdscr);
    clearok(curscr, TRUE);
    full_redraw = true;
}

// Shows what changed since the last time: changed cells, the cursor.
void bring_up_to_date() {
    if (too_small) {
        if (full_redraw) {
            draw_enlarge_request();
            wnoutrefresh(stdscr);
            doupdate();
            full_redraw = false;
        }
        return;
    }
    bool changed = full_redraw;
    for (int i = 0; i < CELLS; ++i) {
        if (!full_redraw && shown[i] == bios::video_memory[i]) continue;
        draw_cell(i);
        shown[i] = bios::video_memory[i];
        changed = true;
    }
    int column = bios::cursor_column();
    int row = bios::cursor_row();
    if (changed || column != shown_cursor_column || row != shown_cursor_row) {
        wmove(stdscr, row, column);
        wnoutrefresh(stdscr);
        doupdate();
        shown_cursor_column = column;
        shown_cursor_row = row;
    }
    full_redraw = false;
}

// --- keyboard ------------------------------------------------------------

long milliseconds_since(const timespec& then) {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return ESC_TIMEOUT_MS;
    return (now.tv_sec - then.tv_sec) * 1000L + (now.tv_nsec - then.tv_nsec) / 1000000L;
}

// Keys typed at the notice to enlarge the terminal are dropped: nothing
// shows what they would do. Esc and Ctrl+C there ask to leave.
void queue_keys(const uint16_t* keys, int count) {
    for (int i = 0; i < count; ++i) {
        if (!too_small)
            key_queue_push(key_buffer, keys[i]); // full: lost
        else if (keys[i] == keys::ESC || keys[i] == keys::CTRL_C)
            leave_requested = true;
    }
}

// The tty is gone (hang-up, closed pseudo-terminal): end as on SIGHUP.
[[noreturn]] void input_lost() {
    raise(SIGHUP);
    _exit(128 + SIGHUP);
}

void take_signal_requests() {
    if (interrupt_requested) {
        interrupt_requested = 0;
        if (too_small)
            leave_requested = true;
        else
            key_queue_break(key_buffer);
    }
    if (resize_requested) {
        resize_requested = 0;
        apply_terminal_size();
    }
}

// Takes in what the tty and the signal handlers delivered, waiting at
// most `timeout_ms` (-1: until something comes).
void read_input(int timeout_ms) {
    pollfd fds[2] = {{input_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) input_lost();
    if (ready > 0 && (fds[1].revents & POLLIN)) {
        char drain[64];
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        uint8_t bytes[256];
        ssize_t n = read(input_fd, bytes, sizeof bytes);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) input_lost();
        for (ssize_t i = 0; i < n; ++i) {
            uint16_t keys[KEY_DECODER_MAX_KEYS];
            queue_keys(keys, key_decoder_feed(decoder, bytes[i], keys));
        }
        if (n > 0 && clock_gettime(CLOCK_MONOTONIC, &last_byte_time) != 0)
            last_byte_time = timespec{0, 0};
    } else if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
        input_lost();
    }
    take_signal_requests();
}

// Milliseconds until a pending Esc is settled; -1 when nothing is pending.
int escape_wait() {
    if (!key_decoder_pending(decoder)) return -1;
    long left = ESC_TIMEOUT_MS - milliseconds_since(last_byte_time);
    return left > 0 ? int(left) : 0;
}

void settle_escape() {
    if (escape_wait() != 0) return;
    uint16_t keys[KEY_DECODER_MAX_KEYS];
    queue_keys(keys, key_decoder_timeout(decoder, keys));
}

// The key the program may have now. While the terminal is too small none:
// keys typed before it became so wait until the screen shows again.
bool next_key(uint16_t* key, bool take) {
    if (too_small) return false;
    return take ? key_queue_pop(key_buffer, key) : key_queue_front(key_buffer, key);
}

// Esc or Ctrl+C came at the notice to enlarge the terminal.
void leave_if_asked() {
    if (!leave_requested) return;
    leave_requested = false;
    if (terminal_leave_hook) terminal_leave_hook();
}

bool set_up(int input, int output, const char* terminal_type) {
    choose_locale();
    prepare_glyphs();
    if (tcgetattr(input, &saved_tty) != 0) return false;
    if (pipe(wake_pipe) != 0) return false;
    for (int fd : wake_pipe) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
            fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            return false;
    }
    input_fd = input;
    output_fd = output;
    int input_copy = dup(input);
    if (input_copy < 0) return false;
    input_file = fdopen(input_copy, "r");
    if (!input_file) {
        close(input_copy);
        return false;
    }
    int output_copy = dup(output);
    if (output_copy < 0) return false;
    output_file = fdopen(output_copy, "w");
    if (!output_file) {
        close(output_copy);
        return false;
    }
    // The original dispositions, before ncurses puts its own in place.
    if (!save_handlers()) return false;
    // The size comes from the tty, neither from LINES/COLUMNS nor from the
    // terminfo entry alone (the Linux console's gives none).
    use_env(FALSE);
    use_tioctl(TRUE);
    terminal_screen = newterm(terminal_type, output_file, input_file);
    if (!terminal_screen) return false;
    set_term(terminal_screen);
    raw();
    noecho();
    nonl();
    keypad(stdscr, FALSE); // the key decoder reads the sequences
    set_escdelay(ESC_TIMEOUT_MS);
    // Eight clean bits in: UTF-8 letters must arrive whole.
    termios tty;
    if (tcgetattr(input, &tty) != 0) return false;
    tty.c_iflag &= ~tcflag_t(ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tty.c_cflag = (tty.c_cflag & ~tcflag_t(CSIZE)) | CS8;
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    if (tcsetattr(input, TCSANOW, &tty) != 0) return false;
    def_prog_mode();
    if (has_colors() && start_color() == OK) {
        colour_count = COLORS;
    } else {
        colour_count = 0;
    }
    std::memset(colour_pairs, 0, sizeof colour_pairs);
    next_colour_pair = 1;
    prepare_reset_sequence();
    key_decoder_reset(decoder);
    key_buffer = KeyQueue{};
    leave_requested = false;
    interrupt_requested = 0;
    resize_requested = 0;
    shown_cursor_column = -1;
    shown_cursor_row = -1;
    too_small = false;
    apply_terminal_size();
    request_screen_size();
    active = 1;
    if (!install_handlers()) return false;
    if (!at_exit_registered) at_exit_registered = std::atexit(stop_terminal) == 0;
    return true;
}

void close_files() {
    if (output_file) std::fclose(output_file);
    if (input_file) std::fclose(input_file);
    output_file = nullptr;
    input_file = nullptr;
    for (int& fd : wake_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

} // namespace

bios::Console* start_terminal() {
    return start_terminal_on(STDIN_FILENO, STDOUT_FILENO, nullptr);
}

bios::Console* start_terminal_on(int input, int output, const char* terminal_type) {
    if (terminal_screen) return &the_console;
    if (set_up(input, output, terminal_type)) return &the_console;
    if (terminal_screen) {
        stop_terminal();
    } else {
        close_files();
    }
    return nullptr;
}

void stop_terminal() {
    if (!terminal_screen) return;
    active = 0;
    restore_handlers();
    if (resize_asked && has_screen_size(output_fd))
        write_all(output_fd, restore_size_sequence, restore_size_length);
    resize_asked = 0;
    curs_set(1);
    endwin();
    if (!alternate_screen) write_all(output_fd, clear_sequence, clear_length);
    delscreen(terminal_screen);
    terminal_screen = nullptr;
    close_files();
    tcsetattr(input_fd, TCSANOW, &saved_tty);
}

uint16_t TerminalConsole::wait_key() {
    // Any key made up here could keep a dialog loop spinning for ever.
    if (!terminal_screen) throw std::runtime_error("no terminal to read keys from");
    take_signal_requests(); // a Ctrl+Break that came meanwhile goes first
    leave_if_asked();
    bring_up_to_date();
    for (;;) {
        uint16_t key;
        if (next_key(&key, true)) return key;
        read_input(escape_wait());
        settle_escape();
        leave_if_asked();
        bring_up_to_date(); // a resize redraws
    }
}

bool TerminalConsole::peek_key(uint16_t* key) {
    if (!terminal_screen) return false;
    take_signal_requests();
    bring_up_to_date();
    read_input(0);
    // An Esc just read is settled at once: waiting out the short Esc
    // timeout here keeps Esc from being noticed only one poll later.
    for (int wait = escape_wait(); wait > 0; wait = escape_wait())
        read_input(wait);
    settle_escape();
    leave_if_asked();
    bring_up_to_date();
    return next_key(key, false);
}

void TerminalConsole::beep() {
    if (terminal_screen) ::beep();
}

bool TerminalConsole::shows_colours() {
    return colour_count >= 8;
}

void TerminalConsole::shutdown() {
    stop_terminal();
}
