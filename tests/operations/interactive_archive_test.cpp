// The interactive program's archive to another disk, which runs on worker
// threads: whatever their number, the volumes, the screen and the state of
// the volumes at every progress poll, and what an Esc at a chosen poll
// leaves, are those of the single-threaded operation (the run with no
// worker started).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "operations/operations.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string PROGRAM = "C:\\KWOTA\\DORPAK.EXE";
constexpr int64_t VOLUME_FREE = 150000; // several volumes

// What the user sees and what is written at one progress poll.
struct Poll {
    std::string cells; // the whole screen, character and attribute
    int16_t volume_number;
    int32_t volume_bytes_left;
    uint32_t processed;
    bool operator==(const Poll&) const = default;
};

// The keyboard of a run: nothing is typed during the progress but an Esc
// at poll `esc_at` (0: none), answered with `answer`; each directory
// prompt is answered D:\ and Enter.
class ScriptedKeyboard : public bios::MemoryConsole {
  public:
    bool peek_key(uint16_t* key) override {
        Poll p{screen_cells(), g_state.volume_number, g_state.volume_bytes_left,
               g_state.progress_meter.processed};
        polls.push_back(std::move(p));
        if (int(polls.size()) != esc_at) return false;
        keys.insert(keys.begin(), answer.begin(), answer.end());
        keys.push_front(keys::ESC);
        *key = keys::ESC;
        return true;
    }
    uint16_t wait_key() override {
        if (keys.empty() && screen_text(17, 9, 5) == "Podaj") {
            push_text("D:\\");
            push_key(keys::ENTER);
        }
        // The dialog is on the screen when its first key is read.
        if (dialog_up) {
            dialog = screen_cells();
            dialog_line = screen_text(27, 11, 26);
            dialog_up = false;
        }
        const uint16_t key = MemoryConsole::wait_key();
        if (key == keys::ESC && esc_at > 0 && int(polls.size()) == esc_at && dialog.empty())
            dialog_up = true;
        return key;
    }

    static std::string screen_cells() {
        std::string cells;
        for (int i = 0; i < bios::SCREEN_ROWS * bios::SCREEN_COLUMNS; ++i) {
            cells.push_back(char(bios::video_memory[i] & 0xFF));
            cells.push_back(char(bios::video_memory[i] >> 8));
        }
        return cells;
    }

    int esc_at = 0;
    std::vector<uint16_t> answer; // the keys of the abort dialog
    std::vector<Poll> polls;
    bool dialog_up = false;
    std::string dialog; // the screen as the dialog's answer was typed
    std::string dialog_line;
};

// What one run gives.
struct Outcome {
    int exit_code;
    std::map<std::string, std::string> volumes;
    std::string settings; // dorpak.cfg as the run left it
    std::vector<Poll> polls;
    std::string dialog;
    std::string dialog_line;
};

class InteractiveArchive : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        const std::string c = root / "C/KWOTA";
        write_file(c + "/INST.DTA", std::string("\x01\x00\x01\x00", 4));
        write_file(c + "/dorpak.ini", "C:\\KWOTA\\DANE\\*.*\r\nC:\\KWOTA\\DANE\\ROK\\*.*\r\n");
        write_file(c + "/DANE/PUSTY.DAT", "");
        write_file(c + "/DANE/SPACJE.DAT", std::string(70000, ' '));
        write_file(c + "/DANE/ZERA.DAT", std::string(300000, '\0'));
        write_file(c + "/DANE/LOSOWE.BIN", random_bytes(200000, 5));
        // Large enough for a second worker to run its pre-pass.
        write_file(c + "/DANE/KSIEGA.DBF", table_like(ARCHIVE_HELPED_BYTES + 300000, 6));
        for (int i = 0; i < 40; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/DANE/ROK/F%02d.DAT", i);
            write_file(c + name,
                       table_like(size_t(i) * 1531 + (i % 7 == 0 ? 90000 : 0), uint32_t(60 + i)));
        }
    }
    void TearDown() override { set_worker_start_limit(-1); }

    // The interactive archive to D:\ with at most `workers` worker threads
    // (0: the single-threaded operation).
    Outcome run(int workers, int esc_at = 0, std::vector<uint16_t> answer = {}) {
        fs::remove_all(out());
        make_dirs(out());
        fs::remove(root / "C/KWOTA/dorpak.cfg");
        fresh_program();
        EXPECT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        EXPECT_TRUE(dos::map_drive('D', out().c_str()));
        dos::set_free_space_override('D', VOLUME_FREE);
        set_worker_start_limit(workers);
        ScriptedKeyboard keyboard;
        keyboard.esc_at = esc_at;
        keyboard.answer = std::move(answer);
        keyboard.push_keys({keys::F10, keys::ENTER}); // archive, to the other disk
        bios::set_console(&keyboard);
        Outcome r;
        r.exit_code = run_program({PROGRAM});
        bios::set_console(nullptr);
        // The program's archive to another disk runs on the workers.
        EXPECT_EQ(archive_workers_started(), std::min(workers, default_archive_workers()));
        EXPECT_EQ(archive_workers_alive(), 0);
        for (auto& e : fs::directory_iterator(out()))
            r.volumes[e.path().filename().string()] = read_file(e.path().string());
        const std::string cfg = root / "C/KWOTA/dorpak.cfg";
        if (file_exists(cfg)) r.settings = read_file(cfg);
        r.polls = std::move(keyboard.polls);
        r.dialog = std::move(keyboard.dialog);
        r.dialog_line = std::move(keyboard.dialog_line);
        return r;
    }

    std::string out() const { return root / "D"; }

    TempDir root;
};

// The first poll at which two runs differ, for a failure message.
std::string first_difference(const std::vector<Poll>& want, const std::vector<Poll>& got) {
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
        ++i;
    if (i == want.size() && i == got.size()) return "the same";
    if (i == want.size() || i == got.size())
        return std::to_string(want.size()) + " polls expected, " + std::to_string(got.size()) +
               " made";
    const Poll& w = want[i];
    const Poll& g = got[i];
    return "poll " + std::to_string(i + 1) + ": processed " + std::to_string(w.processed) + "/" +
           std::to_string(g.processed) + ", volume " + std::to_string(w.volume_number) + "/" +
           std::to_string(g.volume_number) + ", bytes left " + std::to_string(w.volume_bytes_left) +
           "/" + std::to_string(g.volume_bytes_left) +
           (w.cells == g.cells ? "" : ", the screens differ");
}

} // namespace

// The volumes, and at every poll the screen, the volume being written and
// its bytes, at several numbers of workers (as many as the processors
// allow: on one processor every run is the single-threaded one).
TEST_F(InteractiveArchive, ToAnotherDiskEveryNumberOfWorkersGivesTheSerialVolumesAndScreens) {
    const Outcome serial = run(0);
    ASSERT_EQ(serial.exit_code, 0) << screen_dump();
    ASSERT_GE(serial.volumes.size(), 4u);
    ASSERT_GT(serial.polls.size(), 300u);
    for (int workers : {1, 2, 4, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const Outcome r = run(workers);
        EXPECT_EQ(r.exit_code, 0) << screen_dump();
        EXPECT_TRUE(r.volumes == serial.volumes);
        EXPECT_TRUE(r.polls == serial.polls) << first_difference(serial.polls, r.polls);
        EXPECT_EQ(r.settings, serial.settings);
    }
}

// Esc at a chosen poll: "< Kontynuuj >" goes on to the same archive;
// "< Przerwij >" ends the run with the same dialog on the screen and the
// same volumes and settings left behind.
TEST_F(InteractiveArchive, AnEscAtAChosenPollEndsOrGoesOnAsTheSerialRunDoes) {
    const std::vector<uint16_t> go_on = {keys::ENTER};
    const std::vector<uint16_t> abort = {keys::RIGHT, keys::ENTER};
    const Outcome whole = run(0);
    ASSERT_GT(whole.polls.size(), 300u);
    const int last = int(whole.polls.size());
    for (int at : {1, 88, 250, last}) {
        for (const auto& answer : {go_on, abort}) {
            const bool aborted = answer.size() > 1;
            SCOPED_TRACE("Esc at poll " + std::to_string(at) +
                         (aborted ? ", < Przerwij >" : ", < Kontynuuj >"));
            const Outcome serial = run(0, at, answer);
            EXPECT_EQ(serial.exit_code, 0);
            ASSERT_FALSE(serial.dialog.empty()) << "no dialog at the poll";
            EXPECT_EQ(serial.dialog_line, "Na pewno chcesz przerwa\x86 ?");
            if (aborted) {
                EXPECT_EQ(int(serial.polls.size()), at);
                EXPECT_TRUE(serial.volumes != whole.volumes);
            } else {
                EXPECT_TRUE(serial.volumes == whole.volumes);
            }
            for (int workers : {2, MAX_ARCHIVE_WORKERS}) {
                SCOPED_TRACE("workers " + std::to_string(workers));
                const Outcome r = run(workers, at, answer);
                EXPECT_EQ(r.exit_code, serial.exit_code);
                EXPECT_TRUE(r.dialog == serial.dialog) << "the dialog's screen differs";
                EXPECT_TRUE(r.polls == serial.polls) << first_difference(serial.polls, r.polls);
                EXPECT_TRUE(r.volumes == serial.volumes);
                EXPECT_EQ(r.settings, serial.settings);
            }
        }
    }
}
