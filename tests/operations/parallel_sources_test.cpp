// The archive operation with worker threads, where each worker opens its
// own files: files that it cannot open so (a link inside the drive, a file
// too large for a record, an open that fails with a device error) end with
// the same messages in the same order, the same dialogs at the same point
// of the data, and the same archive as the one-thread operation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/common.h"
#include "filelist/filelist.h"
#include "operations/operations.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "support/test_frontend.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using Volumes = std::map<std::string, std::string>;

// What the user was told, in order: messages with the path they name,
// critical-error dialogs with the data written when they came, progress
// steps with the bytes processed and written when they came.
struct Told {
    std::vector<std::string> events;
    std::vector<uint16_t> answers; // to the dialogs, in turn; 2 after the last
    size_t dialogs = 0;
};
Told told;

uint16_t on_message(uint16_t code) {
    const bool names_a_file = code == MSG_SOURCE_SKIPPED || code == MSG_FILE_TOO_LARGE ||
                              code == MSG_SOURCE_CHANGED || code == MSG_SOURCE_GREW;
    told.events.push_back("message " + std::to_string(code) +
                          (names_a_file ? std::string(" ") + g_state.message_path : ""));
    return 0;
}

uint16_t on_critical(uint16_t dos_error, uint16_t device_word) {
    told.events.push_back("dialog " + std::to_string(dos_error & 0xFF) + " drive " +
                          std::to_string(device_word) + " at " +
                          std::to_string(g_state.progress_meter.processed));
    const size_t n = told.dialogs++;
    return n < told.answers.size() ? told.answers[n] : 2;
}

class ParallelSources : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        // Small and larger files around the ones that cannot be opened by
        // their workers, in two directories.
        for (int i = 0; i < 12; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "C/DANE/P%02d.DAT", i);
            write_file(root / name, table_like(size_t(i % 4) * 40000 + 17, uint32_t(300 + i)));
        }
        write_file(root / "C/KSIEGI/DUZY.DBF", table_like(1500000, 301));
        write_file(root / "C/KSIEGI/MALY.TXT", "maly");
        write_file(root / "C/LISTA.TXT", "C:\\DANE\\*.*\r\nC:\\KSIEGI\\*.*\r\n");
    }
    void TearDown() override {
        set_list_file_name(nullptr);
        dos::clear_faults();
    }

    // Archives the list with `workers` (0: the one-thread operation),
    // with the failures that `arm` injects; the volumes written. An end
    // of the program is noted as an event.
    Volumes archive(int workers, void (*arm)() = nullptr) {
        fresh_program();
        fs::remove_all(out());
        make_dirs(out());
        EXPECT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        EXPECT_TRUE(dos::map_drive('D', out().c_str()));
        dos::select_drive(2);
        set_list_file_name("LISTA.TXT");
        TestFrontend& f = test_frontend();
        f.on_message = on_message;
        f.on_critical = on_critical;
        f.on_record = [](bool written) { told.events.push_back(written ? "record" : "no record"); };
        f.on_progress = [](const ProgressMeter& meter) {
            told.events.push_back("step at " + std::to_string(meter.processed) + ", volume " +
                                  std::to_string(g_state.volume_number) + " with " +
                                  std::to_string(g_state.volume_bytes_left) + " bytes left");
        };
        install_critical_handler();
        std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "D:\\");
        dos::set_free_space_override('D', 1 << 30);
        g_state.operation_code = 'A';
        g_state.target_drive = '-';
        if (arm) arm();
        try {
            if (workers == 0)
                archive_all();
            else
                archive_all_parallel(workers);
        } catch (const platform::ProgramTermination& end) {
            told.events.push_back("ended " + std::to_string(end.exit_code));
        }
        EXPECT_EQ(archive_workers_alive(), 0);
        dos::clear_faults();
        Volumes v;
        for (auto& e : fs::directory_iterator(out()))
            v[e.path().filename().string()] = read_file(e.path().string());
        return v;
    }

    std::string out() const { return root / "out"; }

    TempDir root;
};

struct Case {
    const char* name;
    void (*prepare)(const std::string& c_dir);
    void (*arm)(); // failures injected into each run, or nullptr
    std::vector<uint16_t> answers;
};

void a_link_inside_the_drive(const std::string& c) {
    fs::create_symlink("P03.DAT", c + "/DANE/P04LINK.DAT");
}

void a_file_too_large_for_a_record(const std::string& c) {
    int fd = ::open((c + "/DANE/P05WIELK.DAT").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(4ull << 30)), 0);
    ASSERT_EQ(::close(fd), 0);
}

void nothing(const std::string&) {}

// The list file is the first file opened; the fourth open is that of the
// third file listed.
void third_file_fails_to_open() {
    dos::inject_fault(dos::Service::Open, 4, dos::ERR_READ_FAULT, 1);
}
void last_files_fail_to_open() {
    dos::inject_fault(dos::Service::Open, 14, dos::ERR_NOT_READY, 2);
}

const Case cases[] = {
    {"a link inside the drive", a_link_inside_the_drive, nullptr, {}},
    {"a file too large for a record", a_file_too_large_for_a_record, nullptr, {}},
    {"an open that fails, answered retry", nothing, third_file_fails_to_open, {1}},
    {"two opens that fail, answered retry twice", nothing, last_files_fail_to_open, {1, 1}},
    {"an open that fails, answered abort", nothing, third_file_fails_to_open, {2}},
};

TEST_F(ParallelSources, FilesWorkersCannotOpenEndAsInTheOneThreadOperation) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "C/DANE/P04LINK.DAT");
        fs::remove_all(root / "C/DANE/P05WIELK.DAT");
        c.prepare(root / "C");
        told = Told{};
        told.answers = c.answers;
        const Volumes serial = archive(0, c.arm);
        const std::vector<std::string> serial_told = told.events;
        // Every dialog the case is about came, and nothing else ended the run.
        ASSERT_EQ(told.dialogs, c.answers.size());
        ASSERT_FALSE(serial.empty());
        for (int workers : {1, 4, MAX_ARCHIVE_WORKERS}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            told = Told{};
            told.answers = c.answers;
            const Volumes parallel = archive(workers, c.arm);
            EXPECT_EQ(told.events, serial_told);
            ASSERT_EQ(parallel.size(), serial.size());
            for (const auto& [name, bytes] : serial)
                EXPECT_TRUE(parallel.count(name) && parallel.at(name) == bytes) << name;
        }
    }
}

TEST_F(ParallelSources, AListWithOnlyFilesThatCannotBeArchivedEndsWithNoData) {
    // Every listed file is too large: nothing to archive, and no volume.
    fs::remove_all(root / "C/DANE");
    fs::remove_all(root / "C/KSIEGI");
    make_dirs(root / "C/DANE");
    a_file_too_large_for_a_record(root / "C");
    write_file(root / "C/LISTA.TXT", "C:\\DANE\\*.*\r\n");
    told = Told{};
    const Volumes serial = archive(0);
    const std::vector<std::string> serial_told = told.events;
    ASSERT_GE(serial_told.size(), 2u);
    for (int workers : {1, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        told = Told{};
        const Volumes parallel = archive(workers);
        EXPECT_EQ(told.events, serial_told);
        EXPECT_EQ(parallel, serial);
    }
}

} // namespace
