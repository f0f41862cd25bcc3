// A fixed tree archived by the interactive program onto small floppies and
// by dorpak-cli at several thread counts, against golden volumes kept in
// tests/operations/golden/: the archive's bytes, and the screens that the
// interactive run shows on the way, stay exactly as they are.
//
// DORPAK_WRITE_GOLDEN=1 writes the golden files anew from this build
// instead of comparing (only when a change of the bytes is intended).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string GOLDEN_DIR = std::string(DORPAK_SOURCE_DIR) + "/tests/operations/golden";
constexpr uint64_t FLOPPY_CAPACITY = 20000; // 19968 bytes free on each blank disk
constexpr uint16_t ANY_KEY = 0x1C0D;

bool writing_golden() {
    const char* v = std::getenv("DORPAK_WRITE_GOLDEN");
    return v && std::string(v) == "1";
}

// The tree: every kind of data the coder treats differently, a file large
// enough for the dictionary to fill and start again, an empty one, a
// read-only one and three directories.
struct TreeFile {
    const char* path; // below C/
    std::string contents;
    bool read_only;
};
std::vector<TreeFile> tree() {
    return {
        {"FK/DANE/KONTA.DBF", table_like(60000, 21), false},
        {"FK/DANE/PUSTY.DAT", "", false},
        {"FK/DANE/SKAN.BIN", random_bytes(24000, 22), true},
        {"FK/DANE/ZERA.DAT", std::string(9000, '\0'), false},
        {"FK/ROK1996/BILANS.TXT", table_like(15000, 23), false},
        {"FK/ROK1996/SPACJE.TXT", std::string(3000, ' ') + "KONIEC\r\n", false},
        {"FK/KONFIG.CFG", "[konfiguracja]\r\ndrukarka=LPT1\r\n", false},
    };
}
const char LIST[] =
    "; kopia\r\nC:\\FK\\DANE\\*.*\r\nC:\\FK\\ROK1996\\*.*\r\nC:\\FK\\KONFIG.CFG\r\n";

std::string volume_name(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "ARCHIWUM.A%02d", number % 100);
    return name;
}

// The 80x25 cells of the screen, two bytes each (character, attribute).
std::string screen_cells() {
    std::string cells;
    for (int i = 0; i < bios::SCREEN_ROWS * bios::SCREEN_COLUMNS; ++i) {
        cells.push_back(char(bios::video_memory[i] & 0xFF));
        cells.push_back(char(bios::video_memory[i] >> 8));
    }
    return cells;
}

// The rows of two screens that differ, as text, for a failure message.
std::string screen_difference(const std::string& want, const std::string& got) {
    std::string out;
    for (int row = 0; row < bios::SCREEN_ROWS; ++row) {
        const size_t at = size_t(row) * bios::SCREEN_COLUMNS * 2;
        const size_t n = size_t(bios::SCREEN_COLUMNS) * 2;
        if (want.size() < at + n || got.size() < at + n) return "sizes differ";
        if (want.compare(at, n, got, at, n) == 0) continue;
        std::string w, g;
        for (size_t i = 0; i < n; i += 2) {
            w.push_back(want[at + i]);
            g.push_back(got[at + i]);
        }
        out += "row " + std::to_string(row) + "\n  want: " + w + "\n  got:  " + g + "\n";
    }
    return out.empty() ? "only attributes differ" : out;
}

void check_golden(const std::string& name, const std::string& got) {
    const std::string path = GOLDEN_DIR + "/" + name;
    if (writing_golden()) {
        write_file(path, got);
        return;
    }
    ASSERT_TRUE(file_exists(path)) << path << " is missing (DORPAK_WRITE_GOLDEN=1 writes it)";
    const std::string want = read_file(path);
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".cells") == 0) {
        EXPECT_TRUE(want == got) << name << ":\n" << screen_difference(want, got);
        return;
    }
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at])
        ++at;
    EXPECT_TRUE(want == got) << name << " differs at byte " << at << " (" << want.size()
                             << " bytes golden, " << got.size() << " written)";
}

class Golden : public ::testing::Test {
  public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        struct tm t = {};
        t.tm_year = 96;
        t.tm_mon = 2;
        t.tm_mday = 15;
        t.tm_hour = 10;
        t.tm_min = 30;
        const time_t when = timegm(&t);
        const std::vector<TreeFile> files = tree();
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string host = root / (std::string("C/") + files[i].path);
            write_file(host, files[i].contents);
            const time_t at = when + time_t(i) * 86400 + 2 * time_t(i);
            struct utimbuf times = {at, at};
            ASSERT_EQ(utime(host.c_str(), &times), 0) << host;
            if (files[i].read_only) {
                ASSERT_EQ(chmod(host.c_str(), 0444), 0);
            }
        }
        write_file(root / "C/dorpak.ini", LIST);
        // Colour and Polish letters: the screens in their colours.
        write_file(root / "C/INST.DTA", std::string("\x01\x00\x01\x00", 4));
        make_dirs(root / "A");
        make_dirs(root / "shelf");
    }

    // Runs the interactive program in-process with `keys`, then Enter for
    // every prompt. `at_key` runs before each key is read.
    int run_interactive(std::initializer_list<uint16_t> keys, void (*at_key)(Golden&)) {
        bios::MemoryConsole& console = fresh_program();
        EXPECT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        EXPECT_TRUE(dos::map_drive('A', (root / "A").c_str(), FLOPPY_CAPACITY));
        console.before_key = [](bios::MemoryConsole&, void* context) {
            Golden& self = *static_cast<Golden*>(context);
            if (self.key_hook) self.key_hook(self);
        };
        console.before_key_context = this;
        key_hook = at_key;
        console.push_keys(keys);
        for (int i = 0; i < 20; ++i)
            console.push_key(ANY_KEY);
        return run_program({"C:\\DORPAK.EXE"});
    }

    // The disk number of the floppy prompt on the screen, 0 for none.
    static int prompted_disk() {
        const std::string line = screen_text(26, 11, 28);
        const std::string head("W\x88\xA2\xBE dysk nr ", 13);
        if (line.compare(0, head.size(), head) != 0) return 0;
        return std::atoi(line.c_str() + head.size());
    }

    void shelve_volumes() {
        for (auto& entry : fs::directory_iterator(root / "A"))
            fs::rename(entry.path(), fs::path(root / "shelf") / entry.path().filename());
    }

    std::map<std::string, std::string> volumes_in(const std::string& dir) {
        std::map<std::string, std::string> v;
        for (auto& entry : fs::directory_iterator(dir))
            v[entry.path().filename().string()] = read_file(entry.path().string());
        return v;
    }

    TempDir root;
    void (*key_hook)(Golden&) = nullptr;
    std::map<int, std::string> prompt_screens; // disk number -> cells at its prompt
    std::string last_screen;
};

} // namespace

// The interactive archive onto floppies: the volumes and the screens at
// the prompts for the second and the last disk.
TEST_F(Golden, InteractiveArchiveOntoFloppiesGivesTheGoldenVolumesAndScreens) {
    ASSERT_EQ(run_interactive({keys::F10, keys::ENTER},
                              [](Golden& t) {
                                  const int disk = prompted_disk();
                                  if (disk == 0) return;
                                  t.prompt_screens[disk] = screen_cells();
                                  t.shelve_volumes();
                              }),
              0)
        << screen_dump();
    shelve_volumes();
    const auto volumes = volumes_in(root / "shelf");
    ASSERT_GE(volumes.size(), 3u);
    int number = 0;
    for (const auto& [name, bytes] : volumes) {
        ++number;
        EXPECT_EQ(name, volume_name(number));
        check_golden(name, bytes);
    }
    ASSERT_TRUE(prompt_screens.count(2));
    ASSERT_TRUE(prompt_screens.count(number));
    check_golden("archive-prompt-2.cells", prompt_screens[2]);
    check_golden("archive-prompt-last.cells", prompt_screens[number]);
}

// dorpak-cli create of the same tree, with the volume size of those disks,
// writes the same volumes on one thread and on several.
TEST_F(Golden, DorpakCliCreateGivesTheGoldenVolumesAtEveryThreadCount) {
    if (writing_golden()) GTEST_SKIP() << "the interactive test writes the golden volumes";
    for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        const std::string out = root / (std::string("out") + threads);
        RunResult r =
            run_process({std::string(DORPAK_BINARY_DIR) + "/dorpak-cli", "create", out, "--list",
                         root / "C/dorpak.ini", "--volume-size", "19968", "--threads", threads},
                        {"TZ=UTC", "DORPAK_DRIVE_C=" + (root / "C")});
        ASSERT_EQ(r.status(), 0) << r.errors;
        const auto volumes = volumes_in(out);
        ASSERT_GE(volumes.size(), 3u);
        for (const auto& [name, bytes] : volumes)
            check_golden(name, bytes);
    }
}

// The interactive verify of the golden volumes: the screen at its
// confirmation, with the bar full.
TEST_F(Golden, InteractiveVerifyOfTheGoldenVolumesShowsTheGoldenScreen) {
    ASSERT_TRUE(file_exists(GOLDEN_DIR + "/" + volume_name(1)));
    ASSERT_EQ(run_interactive({keys::DOWN, keys::DOWN, keys::SPACE, keys::F10, keys::ENTER},
                              [](Golden& t) {
                                  const int disk = prompted_disk();
                                  t.last_screen = screen_cells();
                                  if (disk == 0) return;
                                  for (auto& entry : fs::directory_iterator(t.root / "A"))
                                      fs::remove(entry.path());
                                  const std::string name = volume_name(disk);
                                  if (file_exists(GOLDEN_DIR + "/" + name))
                                      fs::copy_file(GOLDEN_DIR + "/" + name,
                                                    t.root / ("A/" + name));
                              }),
              0)
        << screen_dump();
    // The last key read was the one that confirmed "Archiwum zapisane prawidłowo".
    std::string line;
    for (int column = 26; column < 26 + 28; ++column)
        line.push_back(last_screen[size_t(11 * bios::SCREEN_COLUMNS + column) * 2]);
    EXPECT_EQ(line, std::string("Archiwum zapisane prawid\x88owo"));
    check_golden("verify-confirmation.cells", last_screen);
}
