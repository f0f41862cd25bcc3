// Shared pieces of the archive container tests: drives mapped to temporary
// directories, a scripted keyboard that names each prompt from the screen
// and lets the test act there (swapping "disks" like a user would), the
// volume layout that the writing rule gives, and whole streams written and
// read back.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "common/common.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"
#include "support/test_support.h"

namespace archive_test {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Seven different attributes, so that a field drawn in the wrong role shows.
constexpr ColourScheme DISTINCT = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// Bytes that differ from position to position, so that a byte lost,
// doubled or moved shows.
inline std::string pattern_bytes(size_t n, uint32_t seed = 1) {
    return testing_support::random_bytes(n, seed);
}

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(char(b));
    return s;
}

using testing_support::stream_of;
using testing_support::volume_file_name;
using testing_support::volumes_by_rule;

inline std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override { start(0); }

    // A fresh program with C: (the program's directory, current) and the
    // floppy A: of `capacity` bytes (0: the host's free space).
    void start(uint64_t capacity) {
        console = &testing_support::fresh_program();
        ASSERT_TRUE(dos::map_drive('C', c_drive.path().c_str()));
        dos::select_drive(2);
        map_floppy(capacity);
        g_state.colour_scheme = DISTINCT;
        g_state.driver_resident = 1;
        g_state.target_drive = 'A';
        g_state.operation_code = 'A';
        std::strcpy(g_state.archive_dir, "A:\\");
        console->before_key = &ArchiveTest::at_key;
        console->before_key_context = this;
        prompts.clear();
        on_prompt = nullptr;
        disks_taken_out = 0;
    }

    void map_floppy(uint64_t capacity) {
        dos::unmap_drive('A');
        ASSERT_TRUE(dos::map_drive('A', a_drive.path().c_str(), capacity));
    }

    // What the dialog on the screen asks, named briefly.
    static std::string prompt_label() {
        const std::string row9 = testing_support::screen_text(0, 9, 80);
        const std::string row11 = testing_support::screen_text(0, 11, 80);
        auto has = [&](const std::string& row, const char* text) {
            return row.find(text) != std::string::npos;
        };
        for (int n = 1; n <= 999; ++n) {
            char text[40];
            std::snprintf(text, sizeof text, "dysk nr %d do stacji ", n);
            size_t at = row11.find(text);
            if (at != std::string::npos)
                return "disk " + std::to_string(n) + " " + row11.substr(at + std::strlen(text), 2);
        }
        if (has(row9, "pliku archiwum nr ")) {
            size_t at = row9.find("pliku archiwum nr ") + std::strlen("pliku archiwum nr ");
            return "path " + row9.substr(at, 2);
        }
        if (has(row11, "Brak miejsca na dysku ")) {
            size_t at =
                row11.find("Brak miejsca na dysku ") + std::strlen("Brak miejsca na dysku ");
            return "no space " + row11.substr(at, 4);
        }
        if (has(row11, "Archiwum jest uszkodzone !")) return "damaged";
        if (has(row11, "miejsca na dysku !")) return "restore no space";
        if (has(row11, "Nie znaleziono pliku archiwum")) return "archive not found";
        if (has(row11, "Nie znaleziono podanej")) return "path not found";
        return "? " + row11;
    }

    static void at_key(bios::MemoryConsole& console, void* context) {
        auto* self = static_cast<ArchiveTest*>(context);
        // A new prompt is one that finds no key waiting: the keys of one
        // prompt are pushed together.
        if (!console.keys.empty()) return;
        std::string label = prompt_label();
        self->prompts.push_back(label);
        if (self->prompts.size() > 5000) throw std::runtime_error("endless prompting");
        if (self->on_prompt) self->on_prompt(label);
        if (console.keys.empty()) console.push_key(bios::ascii_key_word('x'));
    }

    // Takes the disk out of the floppy drive and lays it on the shelf as
    // disk number `disk`.
    void take_out_disk(int disk) {
        std::string dir = shelf / std::to_string(disk);
        testing_support::make_dirs(dir);
        for (const std::string& name : files_in(a_drive.path()))
            std::filesystem::rename(a_drive / name, dir + "/" + name);
    }

    // Swapping as a user does while writing: at the first prompt for disk
    // n (n >= 2) the disk n-1 is taken out.
    void swap_disks_while_writing() {
        on_prompt = [this](const std::string& label) {
            int n = 0;
            if (std::sscanf(label.c_str(), "disk %d", &n) == 1 && n >= 2 &&
                n - 1 > disks_taken_out) {
                take_out_disk(n - 1);
                disks_taken_out = n - 1;
            }
        };
    }

    // The disks written by swap_disks_while_writing, each expected to hold
    // exactly its own volume file; the last one is still in the drive.
    std::vector<std::string> written_volumes() {
        std::vector<std::string> out;
        for (int d = 1; d <= disks_taken_out + 1; ++d) {
            std::string dir = d <= disks_taken_out ? shelf / std::to_string(d) : a_drive.path();
            std::vector<std::string> names = files_in(dir);
            EXPECT_EQ(names, std::vector<std::string>{volume_file_name(d)}) << "disk " << d;
            if (names.size() != 1) return out;
            out.push_back(read_file(dir + "/" + names[0]));
        }
        return out;
    }

    // Serving volumes as a user does while reading: at each prompt for
    // disk n the drive holds volume n alone.
    void serve_volumes(const std::vector<std::string>& volumes) {
        served = volumes;
        on_prompt = [this](const std::string& label) {
            int n = 0;
            if (std::sscanf(label.c_str(), "disk %d", &n) != 1) return;
            for (const std::string& name : files_in(a_drive.path()))
                std::filesystem::remove(a_drive / name);
            if (n >= 1 && size_t(n) <= served.size())
                write_file(a_drive / volume_file_name(n), served[size_t(n) - 1]);
        };
    }

    // The stream written byte by byte (chunk 0) or in blocks of `chunk`,
    // then the final volume closed.
    static void write_stream(const std::string& data, size_t chunk) {
        const auto* p = reinterpret_cast<const uint8_t*>(data.data());
        if (chunk == 0) {
            for (size_t i = 0; i < data.size(); ++i)
                write_archive_byte(p[i]);
        } else {
            for (size_t i = 0; i < data.size(); i += chunk)
                write_archive_bytes(p + i, std::min(chunk, data.size() - i));
        }
        close_final_volume();
    }

    // The whole stream as the reader gives it, up to its end.
    static std::string read_stream(size_t limit = 1u << 26) {
        std::string out;
        for (int b = read_archive_byte(); b >= 0; b = read_archive_byte()) {
            out.push_back(char(b));
            if (out.size() > limit) break;
        }
        return out;
    }

    // Starts a read-back run on the same drives, as a restore would.
    void start_reading(char operation = 'W') {
        start(0);
        g_state.operation_code = operation;
    }

    // Runs `body`, which must end the program; returns the exit code.
    static int run_to_end(const std::function<void()>& body) {
        try {
            body();
        } catch (const platform::ProgramTermination& end) {
            return end.exit_code;
        }
        ADD_FAILURE() << "the program did not end";
        return -1;
    }

    TempDir c_drive;
    TempDir a_drive;
    TempDir shelf;
    bios::MemoryConsole* console = nullptr;
    std::vector<std::string> prompts;
    std::function<void(const std::string&)> on_prompt;
    int disks_taken_out = 0;
    std::vector<std::string> served;
};

using Labels = std::vector<std::string>;

} // namespace archive_test
