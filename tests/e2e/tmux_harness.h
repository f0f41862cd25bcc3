// Runs the real program in a detached tmux session and reads its screen
// back, so that tests see what a user's terminal shows.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// True when a tmux binary can be run.
bool tmux_available();

// The path of the program built next to the tests.
std::string dorpak_binary();

// One cell of the pane as tmux shows it. Colours are terminal colour
// numbers (0-7, 8-15 bright), -1 for the terminal's default.
struct PaneCell {
    std::string glyph = " "; // UTF-8
    int foreground = -1;
    int background = -1;
    bool bold = false;
    bool reverse = false;
};

struct PaneScreen {
    int columns = 0;
    int rows = 0;
    std::vector<PaneCell> cells; // row by row

    const PaneCell& at(int column, int row) const { return cells[size_t(row * columns + column)]; }
    // The glyphs of `count` cells from (column, row), as UTF-8.
    std::string text(int column, int row, int count) const;
    std::string row_text(int row) const { return text(0, row, columns); }
    std::string dump() const; // every row, for failure messages
};

// Turns `capture-pane -p -e` output into cells.
PaneScreen parse_pane(const std::string& captured, int columns, int rows);

class TmuxSession {
  public:
    // Starts `/bin/sh script` in `directory` in a detached session of
    // columns x rows on a server of its own. `environment` (NAME=value)
    // is added to a small clean environment.
    TmuxSession(const std::string& directory, const std::string& script, int columns, int rows,
                const std::vector<std::string>& environment);
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return started_; }
    // The visible pane, plain text, one line per row.
    std::string text();
    PaneScreen screen();
    // Polls the pane every 50 ms until it shows `wanted`; false after
    // `timeout_ms`.
    bool wait_for_text(const std::string& wanted, int timeout_ms = 10000);
    template <typename Predicate> bool wait_until(Predicate ready, int timeout_ms = 10000);
    // tmux key names: Down, Escape, Enter, F10, Space, ...
    void send_keys(const std::vector<std::string>& keys);
    // Types `text` as literal keys: no key names are looked up in it.
    void send_text(const std::string& text);
    void resize(int columns, int rows);
    // "x,y,visible" of the pane's cursor.
    std::string cursor();

  private:
    int tmux(const std::vector<std::string>& arguments, std::string* output);
    void pause_after_escape();

    std::string socket_;
    std::vector<std::string> environment_;
    int columns_;
    int rows_;
    bool started_ = false;
    // The last key sent was an Esc, at that time.
    bool escape_sent_ = false;
    std::chrono::steady_clock::time_point last_escape_;
};

void sleep_ms(int milliseconds);

template <typename Predicate> bool TmuxSession::wait_until(Predicate ready, int timeout_ms) {
    for (int waited = 0;; waited += 50) {
        if (ready(screen())) return true;
        if (waited >= timeout_ms) return false;
        sleep_ms(50);
    }
}

// Polls every 50 ms until `path` exists and is not empty.
bool wait_for_file(const std::string& path, int timeout_ms = 10000);

} // namespace e2e
