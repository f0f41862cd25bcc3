// Whole operations in a real terminal (tmux): a data tree is archived
// across several volumes, verified and restored, the test swapping disks
// (or typing a directory for each volume) whenever the program asks, as a
// user would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/tmux_harness.h"
#include "support/test_support.h"

using namespace testing_support;
using e2e::PaneScreen;

namespace {

namespace fs = std::filesystem;

// The path prompt's input field: 46 cells from column 17 of row 11.
constexpr int FIELD_COLUMN = 17;
constexpr int FIELD_ROW = 11;
constexpr int FIELD_WIDTH = 46;

// 1996, even seconds: DOS keeps times in two-second steps.
constexpr time_t BASE_TIME = 834567246;

struct DataFile {
    std::string host; // below C/KWOTA/
    std::string contents;
    bool read_only;
    time_t mtime;
};

std::string volume_name(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "ARCHIWUM.A%02d", number % 100);
    return name;
}

std::string disk_prompt(int number) {
    return "Włóż dysk nr " + std::to_string(number) + " do stacji A:";
}

std::string path_prompt(int number) {
    char line[64];
    std::snprintf(line, sizeof line, "Podaj ścieżkę dostępu do pliku archiwum nr %2d", number);
    return line;
}

constexpr char VERIFY_OK[] = "Archiwum zapisane prawidłowo";

time_t mtime_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mtime;
}

bool is_read_only(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

// Moves every file of `from` into `to`.
void move_files(const std::string& from, const std::string& to) {
    for (const auto& entry : fs::directory_iterator(from))
        fs::rename(entry.path(), fs::path(to) / entry.path().filename());
}

void remove_files(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        fs::remove(entry.path());
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// A machine of temporary directories: C:\KWOTA holds the program, its
// settings and its data tree C:\KWOTA\DANE; the tests add a floppy drive
// A: or another disk D:.
class OperationsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!e2e::tmux_available()) GTEST_SKIP() << "tmux is not installed";
        ASSERT_TRUE(fs::exists(e2e::dorpak_binary()))
            << e2e::dorpak_binary() << " is missing: build the dorpak target first";
        root = temp.path();
        program_dir = root + "/C/KWOTA";
        run_dir = root + "/run";
        shelf = root + "/shelf";
        make_dirs(program_dir);
        make_dirs(run_dir);
        make_dirs(shelf);
        fs::copy_file(e2e::dorpak_binary(), program_dir + "/dorpak");
        // Colour screens and Polish letters.
        write_file(program_dir + "/INST.DTA", std::string("\x01\x00\x01\x00", 4));
        write_file(program_dir + "/dorpak.ini",
                   "; dane firmy\r\nC:\\KWOTA\\DANE\\*.*\r\nC:\\KWOTA\\DANE\\ROK1996\\*.*\r\n");
        files = {
            {"DANE/KONTA.DBF", table_like(90000, 1), false, 0},
            {"DANE/STALE.DAT", random_bytes(30000, 2), true, 0},
            {"DANE/ZERA.DAT", std::string(40000, '\0'), false, 0},
            {"DANE/PUSTY.DAT", "", false, 0},
            {"DANE/ROK1996/BILANS.TXT", table_like(60000, 3), false, 0},
            {"DANE/ROK1996/LOSOWE.BIN", random_bytes(25000, 4), false, 0},
        };
        for (size_t i = 0; i < files.size(); ++i) {
            DataFile& f = files[i];
            f.mtime = BASE_TIME + time_t(i) * (37 * 86400 + 3602);
            std::string path = program_dir + "/" + f.host;
            write_file(path, f.contents);
            struct utimbuf times = {f.mtime, f.mtime};
            ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
            if (f.read_only) {
                ASSERT_EQ(chmod(path.c_str(), 0444), 0) << path;
            }
            total_size += uint32_t(f.contents.size());
        }
    }

    // Starts the program in a fresh 80x25 pane with the drives of
    // `drives` (NAME=value) and waits for the main menu. The script
    // records the exit status; the program gets a minute at most and the
    // pane half a minute after it, should the test process be killed.
    void start(const std::vector<std::string>& drives) {
        session.reset();
        fs::remove(run_dir + "/exit.txt");
        std::string script = "cd '" + program_dir + "' || exit 1\n";
        script += "if infocmp tmux-256color >/dev/null 2>&1; then TERM=tmux-256color\n"
                  "else TERM=screen-256color; fi\n"
                  "export TERM\n";
        script += "export TZ=UTC DORPAK_DRIVE_C='" + root + "/C'";
        for (const std::string& d : drives) {
            size_t eq = d.find('=');
            script.append(" ").append(d, 0, eq + 1).append("'").append(d, eq + 1).append("'");
        }
        script += "\nulimit -c 0\n"
                  "timeout --foreground 60 ./dorpak\n"
                  "status=$?\n";
        script += "echo \"EXIT=$status\" > '" + run_dir + "/exit.tmp'";
        script += " && mv '" + run_dir + "/exit.tmp' '" + run_dir + "/exit.txt'\n";
        script += "exec sleep 30\n";
        write_file(run_dir + "/run.sh", script);
        session = std::make_unique<e2e::TmuxSession>(program_dir, run_dir + "/run.sh", 80, 25,
                                                     std::vector<std::string>{});
        ASSERT_TRUE(session->started());
        ASSERT_TRUE(session->wait_for_text(" Co mam robić ? ")) << session->text();
    }

    bool ended() { return fs::exists(run_dir + "/exit.txt"); }

    std::string exit_line() {
        if (!e2e::wait_for_file(run_dir + "/exit.txt")) return "no exit";
        std::string line = read_file(run_dir + "/exit.txt");
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    // Follows a run to its end: whenever the prompt for volume n (n = 1,
    // 2, ... in turn, `prompt_of(n)`) shows, `answer(n)` answers it;
    // `final_text`, once shown, is answered with a key. Returns the exit
    // line, or what went wrong.
    std::string follow_run(const std::function<std::string(int)>& prompt_of,
                           const std::function<bool(int)>& answer, int* prompts,
                           const char* final_text = nullptr, bool* final_seen = nullptr) {
        *prompts = 0;
        for (int waited = 0; waited < 20000; waited += 50) {
            if (ended()) return exit_line();
            std::string pane = session->text();
            if (pane.find(prompt_of(*prompts + 1)) != std::string::npos) {
                if (!answer(*prompts + 1)) return "answer failed";
                ++*prompts;
                waited = 0;
                continue;
            }
            if (final_text && !*final_seen && pane.find(final_text) != std::string::npos) {
                *final_seen = true;
                session->send_keys({"Enter"});
            }
            e2e::sleep_ms(50);
        }
        return "timed out";
    }

    // Floppy prompts: `swap(n)` changes the disk, then a key is pressed.
    std::string follow_disk_prompts(const std::function<void(int)>& swap, int* prompts,
                                    const char* final_text = nullptr, bool* final_seen = nullptr) {
        return follow_run(
            disk_prompt,
            [&](int n) {
                swap(n);
                session->send_keys({"Enter"});
                return true;
            },
            prompts, final_text, final_seen);
    }

    // At the path prompt: waits until the field shows `prefill` with the
    // cursor after it, erases it, types `typed`, sees it echoed in capitals
    // and presses Enter.
    bool type_path(const std::string& prefill, const std::string& typed) {
        auto field_shows = [&](const std::string& text) {
            return session->wait_until([&](const PaneScreen& s) {
                return s.text(FIELD_COLUMN, FIELD_ROW, FIELD_WIDTH) ==
                       text + std::string(FIELD_WIDTH - text.size(), ' ');
            });
        };
        if (!field_shows(prefill)) {
            ADD_FAILURE() << "the field should show \"" << prefill << "\"\n" << session->text();
            return false;
        }
        std::string cursor =
            std::to_string(FIELD_COLUMN + prefill.size()) + "," + std::to_string(FIELD_ROW) + ",1";
        bool cursor_placed = false;
        for (int waited = 0; !cursor_placed && waited <= 2000; waited += 50) {
            cursor_placed = session->cursor() == cursor;
            if (!cursor_placed) e2e::sleep_ms(50);
        }
        if (!cursor_placed) {
            ADD_FAILURE() << "cursor " << session->cursor() << ", expected " << cursor;
            return false;
        }
        for (size_t i = 0; i < prefill.size(); ++i)
            session->send_keys({"BSpace"});
        session->send_text(typed);
        if (!field_shows(upper(typed))) {
            ADD_FAILURE() << "typed \"" << typed << "\"\n" << session->text();
            return false;
        }
        session->send_keys({"Enter"});
        return true;
    }

    // The volumes on the shelf, by number; each must be ARCHIWUM.Ann.
    std::map<int, std::string> shelved_volumes() {
        std::map<int, std::string> volumes;
        for (const auto& entry : fs::directory_iterator(shelf)) {
            std::string name = entry.path().filename().string();
            EXPECT_EQ(name.substr(0, 10), "ARCHIWUM.A") << name;
            volumes[std::stoi(name.substr(10))] = read_file(entry.path().string());
        }
        return volumes;
    }

    // Volumes 1 .. n without a gap; every one but the last exactly as long
    // as its disk had free (the capacity in whole 512-byte clusters) and
    // flagged 0; the last flagged 1; volume 1 carries the total size.
    void expect_volumes(const std::map<int, std::string>& volumes, uint32_t capacity) {
        ASSERT_GE(volumes.size(), 3u);
        int count = int(volumes.size());
        for (const auto& [number, bytes] : volumes) {
            SCOPED_TRACE("volume " + std::to_string(number));
            ASSERT_GE(number, 1);
            ASSERT_LE(number, count);
            ASSERT_GE(bytes.size(), 2u);
            EXPECT_EQ(uint8_t(bytes[0]), number == count ? 1 : 0);
            if (number < count) {
                EXPECT_EQ(bytes.size(), capacity / 512 * 512);
            }
        }
        const std::string& first = volumes.at(1);
        uint32_t recorded = 0;
        uint8_t check = 0;
        for (int i = 0; i < 4; ++i) {
            recorded |= uint32_t(uint8_t(first[size_t(1 + i)])) << (8 * i);
            check ^= uint8_t(first[size_t(1 + i)]);
        }
        EXPECT_EQ(recorded, total_size);
        EXPECT_EQ(uint8_t(first[5]), check);
    }

    // The data tree as it was made: contents, times, read-only attribute.
    void expect_tree_as_made() {
        for (const DataFile& f : files) {
            SCOPED_TRACE(f.host);
            std::string path = program_dir + "/" + f.host;
            ASSERT_TRUE(file_exists(path));
            EXPECT_TRUE(read_file(path) == f.contents) << "contents differ";
            EXPECT_EQ(mtime_of(path), f.mtime);
            EXPECT_EQ(is_read_only(path), f.read_only);
        }
    }

    void empty_tree() {
        fs::remove_all(program_dir + "/DANE");
        ASSERT_FALSE(fs::exists(program_dir + "/DANE"));
    }

    std::string config() { return read_file(program_dir + "/dorpak.cfg"); }

    TempDir temp;
    std::string root, program_dir, run_dir, shelf;
    std::vector<DataFile> files;
    uint32_t total_size = 0;
    std::unique_ptr<e2e::TmuxSession> session;
};

TEST_F(OperationsE2E, ArchiveToFloppiesThenVerifyAndRestoreWithDisksSwapped) {
    const uint32_t capacity = 20480;
    const std::string floppy = root + "/A";
    make_dirs(floppy);
    const std::vector<std::string> drives = {"DORPAK_DRIVE_A=" + floppy,
                                             "DORPAK_DRIVE_A_SIZE=" + std::to_string(capacity)};

    // Archive: drive A: is the target at the start; F10, Enter. At each
    // prompt the finished volumes leave the drive.
    start(drives);
    session->send_keys({"F10", "Enter"});
    int prompts = 0;
    auto swap_disk = [&](int n) {
        PaneScreen s = session->screen();
        SCOPED_TRACE(s.dump());
        EXPECT_EQ(s.text(26, 11, 27), disk_prompt(n));
        EXPECT_EQ(s.text(30, 12, 21), "i wciśnij klawisz ...");
        if (n > 1) {
            // The progress screen still names the volume just finished.
            std::string previous = "A:\\" + volume_name(n - 1);
            EXPECT_EQ(s.text(80 - int(previous.size()), 24, int(previous.size())), previous);
            EXPECT_EQ(s.text(63, 8, 2), volume_name(n - 1).substr(10));
            EXPECT_EQ(s.text(12, 6, 14), " Archiwizacja ");
        }
        move_files(floppy, shelf);
    };
    EXPECT_EQ(follow_disk_prompts(swap_disk, &prompts), "EXIT=0") << session->text();
    move_files(floppy, shelf);
    std::map<int, std::string> volumes = shelved_volumes();
    EXPECT_EQ(int(volumes.size()), prompts);
    expect_volumes(volumes, capacity);
    ASSERT_EQ(config().size(), 48u);
    EXPECT_EQ(config()[0], 'A');

    // Verify, each volume put back alone when asked for: the confirmation,
    // and the data tree untouched.
    auto put_back = [&](int n) {
        remove_files(floppy);
        fs::copy_file(shelf + "/" + volume_name(n), floppy + "/" + volume_name(n));
    };
    start(drives);
    session->send_keys({"Down", "Down", "Space", "F10", "Enter"});
    bool confirmed = false;
    EXPECT_EQ(follow_disk_prompts(put_back, &prompts, VERIFY_OK, &confirmed), "EXIT=0")
        << session->text();
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(prompts, int(volumes.size()));
    expect_tree_as_made();

    // Restore into an emptied tree, the volumes again put back one by one.
    empty_tree();
    start(drives);
    session->send_keys({"Down", "Space", "F10", "Enter"});
    EXPECT_EQ(follow_disk_prompts(put_back, &prompts), "EXIT=0") << session->text();
    EXPECT_EQ(prompts, int(volumes.size()));
    expect_tree_as_made();
    EXPECT_EQ(config()[0], 'A');
}

TEST_F(OperationsE2E, ArchiveToAnotherDiskThenVerifyAndRestoreTypingThePaths) {
    const uint32_t capacity = 24576;
    const std::string disk = root + "/D";
    make_dirs(disk);
    make_dirs(root + "/A");
    // A floppy drive exists, so the target starts on A: and the user
    // chooses "Inny dysk".
    const std::vector<std::string> drives = {"DORPAK_DRIVE_A=" + root + "/A",
                                             "DORPAK_DRIVE_D=" + disk,
                                             "DORPAK_DRIVE_D_SIZE=" + std::to_string(capacity)};
    // Volume n lies in D:\KOPIAn\; the paths are typed in small letters,
    // with and without the closing backslash.
    auto typed_path = [](int n) {
        return n % 2 ? "d:\\kopia" + std::to_string(n) : "D:\\Kopia" + std::to_string(n) + "\\";
    };
    auto saved_path = [](int n) { return "D:\\KOPIA" + std::to_string(n) + "\\"; };
    auto kopia = [&](int n) { return disk + "/KOPIA" + std::to_string(n); };

    // Archive. The capacity counts every file on D:, so a finished volume
    // leaves the disk before the next one is written, as a disk swapped.
    start(drives);
    session->send_keys({"Down", "Down", "Down", "Down", "Down", "Space"});
    ASSERT_TRUE(session->wait_until([](const PaneScreen& s) {
        return s.text(46, 10, 1) == "•" && s.text(46, 8, 1) == " ";
    })) << session->text();
    session->send_keys({"F10", "Enter"});
    int prompts = 0;
    EXPECT_EQ(follow_run(
                  path_prompt,
                  [&](int n) {
                      if (n == 1) {
                          // A directory that does not exist is refused and
                          // the prompt comes back.
                          if (!type_path("", "d:\\brak")) return false;
                          if (!session->wait_for_text("Nie znaleziono podanej ścieżki !")) {
                              ADD_FAILURE() << session->text();
                              return false;
                          }
                          session->send_keys({"Enter"});
                      }
                      if (n > 1) move_files(kopia(n - 1), shelf);
                      make_dirs(kopia(n));
                      // No settings were read at start: the field is empty.
                      return type_path("", typed_path(n));
                  },
                  &prompts),
              "EXIT=0")
        << session->text();
    ASSERT_GE(prompts, 1);
    const int last = prompts;
    move_files(kopia(last), shelf);
    std::map<int, std::string> volumes = shelved_volumes();
    EXPECT_EQ(int(volumes.size()), last);
    expect_volumes(volumes, capacity);
    // The target and the last path typed, upper-cased, with its backslash.
    auto expect_config = [&] {
        std::string c = config();
        ASSERT_EQ(c.size(), 48u);
        EXPECT_EQ(c[0], '-');
        EXPECT_EQ(c.substr(1, saved_path(last).size() + 1), saved_path(last) + '\0');
    };
    expect_config();

    // Every volume back in its own directory.
    for (const auto& [number, bytes] : volumes)
        write_file(kopia(number) + "/" + volume_name(number), bytes);

    // Verify: the target '-' comes from dorpak.cfg; each prompt offers the
    // path typed last, which is erased and typed anew.
    start(drives);
    session->send_keys({"Down", "Down", "Space", "F10", "Enter"});
    bool confirmed = false;
    EXPECT_EQ(
        follow_run(
            path_prompt,
            [&](int n) { return type_path(saved_path(n == 1 ? last : n - 1), typed_path(n)); },
            &prompts, VERIFY_OK, &confirmed),
        "EXIT=0")
        << session->text();
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(prompts, last);
    expect_tree_as_made();

    // Restore into an emptied tree.
    empty_tree();
    start(drives);
    session->send_keys({"Down", "Space", "F10", "Enter"});
    EXPECT_EQ(
        follow_run(
            path_prompt,
            [&](int n) { return type_path(saved_path(n == 1 ? last : n - 1), typed_path(n)); },
            &prompts),
        "EXIT=0")
        << session->text();
    EXPECT_EQ(prompts, last);
    expect_tree_as_made();
    expect_config();
}

} // namespace
