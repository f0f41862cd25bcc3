// The progress screen's bar on the in-memory screen, the keyboard poll for
// an abort, and the interactive frontend's progress step that runs both.
#include <gtest/gtest.h>

#include <vector>

#include "common/common.h"
#include "compress/compress.h"
#include "platform/console.h"
#include "screen/screen.h"
#include "support/test_frontend.h"
#include "support/test_support.h"

namespace {

constexpr uint16_t BAR_CELL = 0x1EDB;
constexpr uint16_t BACKGROUND = 0x0720;
constexpr int BAR_ROW = 12;

uint16_t cell_at(int column, int row) {
    return bios::video_memory[row * 80 + column];
}

// Columns of row 12 that hold the bar cell.
std::vector<int> bar_columns() {
    std::vector<int> columns;
    for (int c = 0; c < 80; ++c)
        if (cell_at(c, BAR_ROW) == BAR_CELL) columns.push_back(c);
    return columns;
}

std::vector<int> span(int first, int last) {
    std::vector<int> v;
    for (int c = first; c <= last; ++c)
        v.push_back(c);
    return v;
}

class Bar : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::fresh_program();
        g_state.video_segment = bios::COLOUR_SEGMENT;
        g_state.bar_cell = BAR_CELL;
        for (uint16_t& cell : bios::video_memory)
            cell = BACKGROUND;
        ProgressMeter& m = g_state.progress_meter;
        m.processed = 0;
        m.countdown = PROGRESS_INTERVAL;
    }
    ProgressMeter& meter() { return g_state.progress_meter; }
    const ProgressBar& bar() { return g_screen.bar; }
    void draw() { draw_progress_bar(meter()); }
};

TEST_F(Bar, CellsDueForTheProcessedFraction) {
    struct Case {
        uint32_t total, processed;
        std::vector<int> columns;
    } cases[] = {
        {1000, 500, span(15, 38)},                // 24 cells
        {1000, 1000, span(15, 63)},               // 49 cells
        {100000000, 90000000, span(15, 58)},      // 44 cells
        {1000, 2000, span(15, 64)},               // stops at column 64
        {4000000000u, 4000000000u, span(15, 63)}, // the product needs 38 bits
        {1000, 0, {}},
        {1000, 20, {}}, // 0.98 of a cell
        {1000, 21, {15}},
        {0, 500, {}}, // a total of 0 draws nothing before the end
    };
    for (const Case& c : cases) {
        SetUp();
        meter().total = c.total;
        meter().processed = c.processed;
        draw();
        EXPECT_EQ(bar_columns(), c.columns) << c.total << "/" << c.processed;
        EXPECT_EQ(bar().cells_drawn, c.columns.size()) << c.total << "/" << c.processed;
        EXPECT_EQ(bar().position, BAR_START_POSITION + 2 * c.columns.size());
    }
}

TEST_F(Bar, OnlyNewCellsAreWritten) {
    meter().total = 1000;
    meter().processed = 500;
    draw();
    // A cell drawn before is never drawn again.
    bios::video_memory[BAR_ROW * 80 + 20] = 0x4141;
    meter().processed = 1000;
    draw();
    EXPECT_EQ(cell_at(20, BAR_ROW), 0x4141);
    EXPECT_EQ(cell_at(63, BAR_ROW), BAR_CELL);
    EXPECT_EQ(cell_at(64, BAR_ROW), BACKGROUND);
    EXPECT_EQ(bar().cells_drawn, 49);
    // A fraction that went down draws nothing.
    meter().processed = 100;
    draw();
    EXPECT_EQ(bar().cells_drawn, 49);
}

TEST_F(Bar, TwiceTheTotalEndsAtColumn64) {
    meter().total = 1000;
    meter().processed = 2000;
    draw();
    draw();
    EXPECT_EQ(bar_columns(), span(15, 64));
    EXPECT_EQ(cell_at(65, BAR_ROW), BACKGROUND);
    EXPECT_EQ(bar().position, BAR_END_POSITION);
    EXPECT_EQ(bar().cells_drawn, 50);
}

TEST_F(Bar, FinishFillsTheRest) {
    // On an empty bar: all 50 cells.
    fill_progress_bar();
    EXPECT_EQ(bar_columns(), span(15, 64));
    EXPECT_EQ(bar().cells_drawn, 0);

    // After processed == total: column 64 alone.
    SetUp();
    meter().total = 777;
    meter().processed = 777;
    draw();
    bios::video_memory[BAR_ROW * 80 + 15] = BACKGROUND; // to see what finish writes
    fill_progress_bar();
    EXPECT_EQ(bar_columns(), span(16, 64));
    EXPECT_EQ(bar().cells_drawn, 49);

    // On a full bar: nothing.
    for (uint16_t& cell : bios::video_memory)
        cell = BACKGROUND;
    fill_progress_bar();
    EXPECT_TRUE(bar_columns().empty());

    // A total of 0: the end still fills the bar.
    SetUp();
    meter().total = 0;
    meter().processed = 12345;
    draw();
    fill_progress_bar();
    EXPECT_EQ(bar_columns(), span(15, 64));
}

std::vector<uint16_t> shown_messages;

class PollAbort : public ::testing::Test {
  protected:
    void SetUp() override {
        console = &testing_support::fresh_program();
        shown_messages.clear();
        testing_support::test_frontend().on_message = [](uint16_t code) -> uint16_t {
            shown_messages.push_back(code);
            return 1;
        };
    }
    bios::MemoryConsole* console = nullptr;
};

TEST_F(PollAbort, KeysAndTheirEffect) {
    struct Case {
        const char* name;
        std::vector<uint16_t> keys;
        std::vector<uint16_t> messages;
        std::vector<uint16_t> left;
    } cases[] = {
        {"no key", {}, {}, {}},
        {"a letter is taken and dropped", {0x1E61}, {}, {}},
        {"Enter is dropped", {keys::ENTER}, {}, {}},
        {"Esc asks", {keys::ESC}, {MSG_CONFIRM_ABORT}, {}},
        {"Ctrl+C asks", {keys::CTRL_C}, {MSG_CONFIRM_ABORT}, {}},
        {"Ctrl+Break asks and stays in the buffer", {0x0000}, {MSG_CONFIRM_ABORT}, {0x0000}},
        {"one key per poll", {0x1E61, keys::ESC}, {}, {keys::ESC}},
        {"a key with character 0x1B but another scan code", {0x021B}, {}, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        for (uint16_t k : c.keys)
            console->push_key(k);
        poll_abort_key();
        EXPECT_EQ(shown_messages, c.messages) << c.name;
        EXPECT_EQ(std::vector<uint16_t>(console->keys.begin(), console->keys.end()), c.left)
            << c.name;
    }
}

TEST_F(PollAbort, EscTypedAfterOtherKeysIsNoticedAtALaterStep) {
    console->push_keys({0x1E61, 0x3062, keys::ESC});
    poll_abort_key();
    poll_abort_key();
    EXPECT_TRUE(shown_messages.empty());
    poll_abort_key();
    EXPECT_EQ(shown_messages, std::vector<uint16_t>{MSG_CONFIRM_ABORT});
}

// The codec's progress step through the interactive frontend: the bar
// grows to the meter, the keyboard is polled once, the countdown starts
// again; the end of the operation fills the bar.
TEST_F(PollAbort, TheProgressStepDrawsTheBarPollsOnceAndTheEndFillsTheBar) {
    g_state.video_segment = bios::COLOUR_SEGMENT;
    g_state.bar_cell = BAR_CELL;
    for (uint16_t& cell : bios::video_memory)
        cell = BACKGROUND;
    ProgressMeter& m = g_state.progress_meter;
    m.total = 1000;
    m.processed = 500;
    m.countdown = 0;
    console->push_keys({keys::ESC, keys::ESC});
    progress_step();
    EXPECT_EQ(bar_columns(), span(15, 38));
    EXPECT_EQ(m.countdown, PROGRESS_INTERVAL);
    EXPECT_EQ(shown_messages, std::vector<uint16_t>{MSG_CONFIRM_ABORT});
    EXPECT_EQ(console->keys.size(), 1u); // the second Esc waits for the next step
    finish_progress_bar();
    EXPECT_EQ(bar_columns(), span(15, 64));
}

// With the real dialog: Esc, then Enter on "< Kontynuuj >", and the
// operation goes on with the screen as it was.
TEST(PollAbortDialog, ContinueRestoresTheScreen) {
    bios::MemoryConsole& console = testing_support::fresh_program();
    g_state.video_segment = bios::COLOUR_SEGMENT;
    for (int i = 0; i < 80 * 25; ++i)
        bios::video_memory[i] = uint16_t(0x0700 | (i % 50 + 40));
    std::vector<uint16_t> before(bios::video_memory, bios::video_memory + 80 * 25);
    console.push_keys({keys::ESC, keys::ENTER});
    poll_abort_key();
    EXPECT_TRUE(console.keys.empty());
    std::vector<uint16_t> after(bios::video_memory, bios::video_memory + 80 * 25);
    EXPECT_TRUE(before == after);
}

} // namespace
