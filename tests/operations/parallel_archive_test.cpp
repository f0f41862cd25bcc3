// The archive operation with worker threads: the very archive that the
// one-thread operation writes, volume for volume, whatever the number of
// workers; files that shrink while they are archived; read failures that
// reach the critical-error handler; aborts that must leave no worker
// running.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/common.h"
#include "filelist/filelist.h"
#include "operations/operations.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"
#include "support/test_frontend.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using Volumes = std::map<std::string, std::string>;
// What a progress step sees: the bytes processed, the volume being
// written and the bytes it may still take.
using Step = std::tuple<uint32_t, int16_t, int32_t>;

constexpr size_t POOL_BYTES = size_t(ARCHIVE_CHUNK_BYTES) * ARCHIVE_CHUNK_COUNT;

// Blank and zero runs around the longest run a count can hold (255).
std::string runs_of_blanks_and_zeros() {
    std::string s;
    for (size_t n : {1u, 2u, 254u, 255u, 256u, 257u, 510u, 511u, 1000u}) {
        s += std::string(n, ' ');
        s += 'x';
        s += std::string(n, '\0');
        s += "y ";
    }
    return s;
}

// Compares two archives volume for volume; names the first difference.
::testing::AssertionResult same_volumes(const Volumes& expected, const Volumes& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure()
               << expected.size() << " volumes expected, " << actual.size() << " written";
    for (const auto& [name, bytes] : expected) {
        auto it = actual.find(name);
        if (it == actual.end()) return ::testing::AssertionFailure() << name << " missing";
        const std::string& got = it->second;
        if (got == bytes) continue;
        size_t at = 0;
        while (at < bytes.size() && at < got.size() && bytes[at] == got[at])
            ++at;
        return ::testing::AssertionFailure() << name << " differs at byte " << at << " (sizes "
                                             << bytes.size() << " and " << got.size() << ")";
    }
    return ::testing::AssertionSuccess();
}

// The first step at which two traces of progress steps differ.
std::string first_difference(const std::vector<Step>& expected, const std::vector<Step>& actual) {
    size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i])
        ++i;
    if (i == expected.size() && i == actual.size()) return "the same";
    auto show = [](const std::vector<Step>& v, size_t k) {
        if (k >= v.size()) return std::string("none");
        return "processed " + std::to_string(std::get<0>(v[k])) + ", volume " +
               std::to_string(std::get<1>(v[k])) + ", bytes left " +
               std::to_string(std::get<2>(v[k]));
    };
    return "step " + std::to_string(i + 1) + " of " + std::to_string(expected.size()) +
           ": expected " + show(expected, i) + ", got " + show(actual, i) + " (of " +
           std::to_string(actual.size()) + ")";
}

uint32_t header_total(const std::string& volume) {
    uint32_t total = 0;
    for (int i = 0; i < 4; ++i)
        total |= uint32_t(uint8_t(volume[1 + size_t(i)])) << (8 * i);
    return total;
}

class ParallelArchive : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        current = this;
    }
    void TearDown() override {
        set_list_file_name(nullptr);
        dos::clear_faults();
        current = nullptr;
    }

    void add(const std::string& path, const std::string& contents) {
        write_file(root / ("C/" + path), contents);
        listed_bytes += contents.size();
    }
    void list(const std::string& lines) { write_file(root / "C/LISTA.TXT", lines); }

    // Archives the listed files into a fresh output directory, in volumes
    // of at most `volume_size` bytes: with archive_all for workers 0,
    // otherwise with archive_all_parallel(workers). Returns the volumes.
    Volumes archive(int workers, int64_t volume_size = 1 << 30) {
        prepare(volume_size);
        if (workers == 0)
            archive_all();
        else
            archive_all_parallel(workers);
        EXPECT_EQ(archive_workers_alive(), 0);
        return volumes();
    }

    void prepare(int64_t volume_size) {
        fresh_program();
        fs::remove_all(out());
        make_dirs(out());
        EXPECT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        EXPECT_TRUE(dos::map_drive('D', out().c_str()));
        dos::select_drive(2);
        set_list_file_name("LISTA.TXT");
        TestFrontend& f = test_frontend();
        f.on_message = &ParallelArchive::answer;
        f.on_source_opened = opened_hook;
        f.on_progress = [](const ProgressMeter&) { ParallelArchive::on_progress(); };
        std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "D:\\");
        dos::set_free_space_override('D', volume_size);
        g_state.operation_code = 'A';
        g_state.target_drive = '-';
        changed.clear();
        grown.clear();
        prompts = 0;
        progress_calls = 0;
        progress_backwards = false;
        last_processed = 0;
        steps.clear();
    }

    Volumes volumes() const {
        Volumes v;
        for (auto& e : fs::directory_iterator(out()))
            v[e.path().filename().string()] = read_file(e.path().string());
        return v;
    }

    std::string out() const { return root / "out"; }

    static uint16_t answer(uint16_t code) {
        ParallelArchive& t = *current;
        switch (code) {
        case MSG_VOLUME_PROMPT:
            ++t.prompts;
            if (t.prompts == t.abort_at_prompt) platform::terminate_program(7);
            return 0;
        case MSG_SOURCE_CHANGED:
            t.changed.push_back(g_state.message_path);
            return 0;
        case MSG_SOURCE_GREW:
            t.grown.push_back(g_state.message_path);
            return 0;
        default:
            ADD_FAILURE() << "unexpected message " << code << " (" << g_state.message_path << ")";
            platform::terminate_program(99);
        }
    }

    static void on_progress() {
        ParallelArchive& t = *current;
        ++t.progress_calls;
        uint32_t now = g_state.progress_meter.processed;
        if (now < t.last_processed || now > g_state.progress_meter.total)
            t.progress_backwards = true;
        t.last_processed = now;
        t.steps.emplace_back(now, g_state.volume_number, g_state.volume_bytes_left);
        if (int(t.steps.size()) == t.abort_at_step) platform::terminate_program(8);
    }

    static ParallelArchive* current;
    TempDir root;
    // Told of each file opened for its record (from the thread that opened it).
    void (*opened_hook)(const char* source_path) = nullptr;
    uint64_t listed_bytes = 0;
    std::vector<std::string> changed; // paths that MSG_SOURCE_CHANGED named
    std::vector<std::string> grown;   // paths that MSG_SOURCE_GREW named
    int prompts = 0;
    int abort_at_prompt = 0; // the volume prompt that ends the program, 0 none
    int progress_calls = 0;  // calls of the command-line report
    bool progress_backwards = false;
    uint32_t last_processed = 0;
    std::vector<Step> steps; // every progress step, in order
    int abort_at_step = 0;   // the step that ends the program, 0 none
};

ParallelArchive* ParallelArchive::current = nullptr;

} // namespace

// A tree with every kind of data that the coder treats differently, more
// files than may be open at once, several directories and a file the list
// passes over.
class MixedTree : public ParallelArchive {
  protected:
    void SetUp() override {
        ParallelArchive::SetUp();
        add("DANE/PUSTY.DAT", "");
        add("DANE/A.DAT", "A");
        add("DANE/AB.DAT", "AB");
        add("DANE/SPACJA.DAT", " ");
        add("DANE/SPACJE.DAT", std::string(70000, ' '));
        add("DANE/ZERA.DAT", std::string(300000, '\0'));
        add("DANE/SERIE.DAT", runs_of_blanks_and_zeros());
        add("DANE/LOSOWE.BIN", random_bytes(1 << 20, 11)); // expands
        add("DANE/TABELA.DBF", table_like(3 << 20, 12));
        for (int i = 0; i < 3 * ARCHIVE_OPEN_FILES; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "DANE/ROK1998/F%02d.DAT", i);
            add(name, table_like(size_t(i) * 997 + (i % 3 == 0 ? 70000 : 0), uint32_t(100 + i)));
        }
        add("RAPORTY/BILANS.TXT", table_like(100000, 13));
        add("RAPORTY/POMIN.BIN", "not listed");
        listed_bytes -= 10;
        list("C:\\DANE\\*.*\r\nC:\\DANE\\ROK1998\\*.*\r\nC:\\RAPORTY\\*.TXT\r\n");
    }
};

TEST_F(MixedTree, EveryNumberOfWorkersWritesTheSerialArchiveVolumeForVolume) {
    constexpr int64_t VOLUME = 200003;
    const Volumes serial = archive(0, VOLUME);
    const int serial_steps = progress_calls;
    // The archive spans many volumes and counts every listed byte.
    ASSERT_GE(serial.size(), 10u);
    ASSERT_TRUE(serial.count("ARCHIWUM.A01"));
    EXPECT_EQ(header_total(serial.at("ARCHIWUM.A01")), listed_bytes);

    const std::vector<Step> serial_trace = steps;
    ASSERT_GT(serial_steps, 100);

    for (int workers : {1, 2, 3, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        EXPECT_TRUE(same_volumes(serial, archive(workers, VOLUME)));
        EXPECT_TRUE(changed.empty());
        // Every progress step comes where the serial operation has it: at
        // the same bytes processed, with the same volume and bytes written.
        EXPECT_EQ(g_state.progress_meter.processed, listed_bytes);
        EXPECT_EQ(progress_calls, serial_steps);
        EXPECT_TRUE(steps == serial_trace) << first_difference(serial_trace, steps);
        EXPECT_FALSE(progress_backwards);
    }
}

// An abort at a progress step leaves exactly the volumes that the serial
// operation leaves when aborted at that step: at the first step, in a
// small file, in the files whose pre-pass a helper runs, at the last step.
TEST_F(MixedTree, AnAbortAtAProgressStepLeavesTheVolumesOfTheSerialOperation) {
    constexpr int64_t VOLUME = 200003;
    archive(0, VOLUME);
    const int last_step = progress_calls;
    ASSERT_GT(last_step, 100);
    for (int at : {1, 2, 57, 300, last_step / 2, last_step - 1, last_step}) {
        abort_at_step = at;
        std::map<int, Volumes> left;
        for (int workers : {0, 1, 4, MAX_ARCHIVE_WORKERS}) {
            SCOPED_TRACE("step " + std::to_string(at) + ", workers " + std::to_string(workers));
            prepare(VOLUME);
            try {
                archive_all_parallel(workers);
                ADD_FAILURE() << "the abort did not end the operation";
            } catch (const platform::ProgramTermination& end) {
                EXPECT_EQ(end.exit_code, 8);
            }
            EXPECT_EQ(archive_workers_alive(), 0);
            EXPECT_EQ(int(steps.size()), at);
            // As the program's end flushes them.
            dos::flush_all();
            left[workers] = volumes();
            if (workers > 0) {
                EXPECT_TRUE(same_volumes(left[0], left[workers]));
            }
        }
    }
    abort_at_step = 0;
}

// A step that falls just as a volume is full: the volume is full at the
// step, and the next one is made only after it, as in the serial operation.
TEST_F(MixedTree, AStepAtAFullVolumeComesBeforeTheNextVolume) {
    constexpr int64_t LARGE = 1 << 30;
    archive(0, LARGE);
    // A step after a whole number of 512-byte clusters written (free space
    // is counted in clusters): a volume of just that size is full there.
    size_t at = 0;
    while (at < steps.size() && (LARGE - std::get<2>(steps[at])) % 512 != 0)
        ++at;
    ASSERT_LT(at + 1, steps.size()) << "no step falls at a cluster's end";
    const int64_t volume = LARGE - std::get<2>(steps[at]);
    const Volumes serial = archive(0, volume);
    const std::vector<Step> serial_trace = steps;
    ASSERT_GT(serial_trace.size(), at + 1);
    EXPECT_EQ(serial_trace[at], Step(std::get<0>(serial_trace[at]), 1, 0));
    EXPECT_EQ(std::get<1>(serial_trace[at + 1]), 2);
    for (int workers : {1, 4, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        EXPECT_TRUE(same_volumes(serial, archive(workers, volume)));
        EXPECT_TRUE(steps == serial_trace) << first_difference(serial_trace, steps);
    }
}

TEST_F(MixedTree, OneVolumeAndMoreWorkersThanFilesOpenAtOnce) {
    const Volumes serial = archive(0);
    ASSERT_EQ(serial.size(), 1u);
    EXPECT_TRUE(same_volumes(serial, archive(MAX_ARCHIVE_WORKERS + 5)));
    // No workers: the serial operation itself.
    EXPECT_TRUE(same_volumes(serial, archive(0)));
}

TEST_F(MixedTree, WorkersTheHostRefusesMeanFewerWorkersOrTheSerialOperation) {
    constexpr int64_t VOLUME = 200003;
    const Volumes serial = archive(0, VOLUME);
    for (int started : {0, 1, 3}) {
        SCOPED_TRACE("threads started " + std::to_string(started));
        set_worker_start_limit(started);
        EXPECT_TRUE(same_volumes(serial, archive(MAX_ARCHIVE_WORKERS, VOLUME)));
        EXPECT_EQ(archive_workers_alive(), 0);
    }
    set_worker_start_limit(-1);
}

TEST_F(MixedTree, AnAbortAtAVolumePromptStopsEveryWorker) {
    // By the third volume the workers are ahead with a full pool, waiting
    // for chunks, or reading.
    abort_at_prompt = 3;
    for (int workers : {1, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        prepare(200003);
        try {
            archive_all_parallel(workers);
            ADD_FAILURE() << "the abort did not end the operation";
        } catch (const platform::ProgramTermination& end) {
            EXPECT_EQ(end.exit_code, 7);
        }
        EXPECT_EQ(prompts, 3);
        EXPECT_EQ(archive_workers_alive(), 0);
    }
    // The next operation starts afresh.
    abort_at_prompt = 0;
    const Volumes serial = archive(0, 200003);
    EXPECT_TRUE(same_volumes(serial, archive(4, 200003)));
}

TEST_F(ParallelArchive, FilesWhoseDataExceedsTheWholePoolDoNotStallThePipeline) {
    // Random bytes expand: the data of each file exceeds the chunk pool.
    // While the first is written, the second is coded at the same time and
    // fills the pool; the first must still get chunks to finish.
    add("DUZE/A.BIN", random_bytes(POOL_BYTES, 41));
    add("DUZE/B.BIN", random_bytes(POOL_BYTES, 42));
    add("DUZE/C.DAT", table_like(200000, 43));
    list("C:\\DUZE\\*.*\r\n");
    const Volumes serial = archive(0);
    ASSERT_GT(serial.at("ARCHIWUM.A01").size(), 2 * POOL_BYTES);
    for (int workers : {2, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        EXPECT_TRUE(same_volumes(serial, archive(workers)));
    }
}

TEST_F(ParallelArchive, MoreFilesThanRecordsHeldAheadKeepTheirOrder) {
    // Small files, many more than the records that may wait ahead of the
    // one being written. The large first one holds up the writing long
    // enough for the small ones behind it to fill every place ahead; a
    // large one now and then after it does so again, for a while.
    const int count = 2 * ARCHIVE_PENDING_RECORDS + 3;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "WIELE/P%04d.DAT", i);
        size_t size = i == 0 ? (12 << 20) : i % 300 == 0 ? 400000 : size_t(i % 50) * 13;
        add(name, table_like(size, uint32_t(500 + i)));
    }
    list("C:\\WIELE\\*.*\r\n");
    const Volumes serial = archive(0, 300000);
    ASSERT_GE(serial.size(), 3u);
    EXPECT_TRUE(same_volumes(serial, archive(MAX_ARCHIVE_WORKERS, 300000)));
}

// ---------------------------------------------------------------- a file that shrinks

namespace {

std::string shrinking_host_path;
constexpr size_t SHRUNK_SIZE = 50000;

void shrink_when_opened(const char* source_path) {
    if (std::strcmp(source_path, "C:\\ZMIANY\\ZMIANA.DAT") == 0)
        fs::resize_file(shrinking_host_path, SHRUNK_SIZE);
}

} // namespace

TEST_F(ParallelArchive, AFileThatShrinksAfterItWasOpenedIsFilledWithZerosAndNamed) {
    const std::string before = table_like(100000, 21);
    // Large enough for a helper to run its pre-pass.
    const std::string original = table_like(ARCHIVE_HELPED_BYTES + 300000, 22);
    const std::string after = table_like(70000, 23);
    list("C:\\ZMIANY\\*.*\r\n");
    shrinking_host_path = root / "C/ZMIANY/ZMIANA.DAT";
    opened_hook = shrink_when_opened;

    const fs::file_time_type written_at = fs::file_time_type::clock::now();
    Volumes serial;
    std::vector<Step> serial_trace;
    // A helper takes part only when a worker is idle as the large file
    // starts, and on a loaded machine the workers may not have got there
    // yet: the runs with four workers go on until one did.
    int helped = 0;
    for (int run = 0; run <= 61; ++run) {
        const int workers = run < 2 ? run : 4;
        if (workers == 4 && helped > 0) break;
        SCOPED_TRACE("workers " + std::to_string(workers));
        add("ZMIANY/A.DAT", before);
        add("ZMIANY/ZMIANA.DAT", original);
        add("ZMIANY/Z.DAT", after);
        // The files are written anew for every run: the same times each
        // time, so that the records' heads agree.
        for (const char* name : {"A.DAT", "ZMIANA.DAT", "Z.DAT"})
            fs::last_write_time(root / ("C/ZMIANY/" + std::string(name)), written_at);
        Volumes written = archive(workers, 120000);
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0], "C:\\ZMIANY\\ZMIANA.DAT");
        EXPECT_TRUE(grown.empty());
        if (workers == 0) {
            serial = written;
            serial_trace = steps;
        } else {
            EXPECT_TRUE(same_volumes(serial, written));
            // The zero bytes that fill it take their steps as read ones.
            EXPECT_TRUE(steps == serial_trace) << first_difference(serial_trace, steps);
        }
        if (workers == 4) helped += archive_files_helped();
    }
    EXPECT_EQ(helped, 1);

    // Restored, the record holds the bytes that were left and zero bytes
    // up to the size the file had when it was opened; the files around it
    // are whole.
    fresh_program();
    make_dirs(root / "R");
    ASSERT_TRUE(dos::map_drive('C', (root / "R").c_str()));
    ASSERT_TRUE(dos::map_drive('A', out().c_str()));
    test_frontend().on_message = &ParallelArchive::answer;
    g_state.operation_code = 'D';
    g_state.target_drive = '-';
    std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "A:\\");
    restore_all();
    EXPECT_EQ(read_file(root / "R/ZMIANY/A.DAT"), before);
    EXPECT_EQ(read_file(root / "R/ZMIANY/ZMIANA.DAT"),
              original.substr(0, SHRUNK_SIZE) + std::string(original.size() - SHRUNK_SIZE, '\0'));
    EXPECT_EQ(read_file(root / "R/ZMIANY/Z.DAT"), after);
}

// ---------------------------------------------------------------- a file that grows or is written
// to

namespace {

std::string changing_host_path;
void (*change_to_make)(const std::string& host_path) = nullptr;

void change_when_opened(const char* source_path) {
    if (std::strcmp(source_path, "C:\\ZMIANY\\ZMIANA.DAT") == 0) change_to_make(changing_host_path);
}

void append_to(const std::string& host_path) {
    write_file(host_path, read_file(host_path) + table_like(90000, 24));
}

void write_into(const std::string& host_path) {
    // Later than the clock step of the file's change time.
    usleep(20000);
    std::string data = read_file(host_path);
    data.replace(1000, 5, "ZMIAN");
    write_file(host_path, data);
}

} // namespace

TEST_F(ParallelArchive, AFileThatGrowsOrIsWrittenToWhileArchivedIsNamedAndKeepsItsOpenedSize) {
    const std::string before = table_like(100000, 21);
    const std::string original = table_like(300000, 22);
    const std::string after = table_like(70000, 23);
    std::string rewritten = original;
    rewritten.replace(1000, 5, "ZMIAN");
    struct Case {
        const char* name;
        void (*change)(const std::string&);
        std::string restored; // what the record of the changed file holds
    };
    const Case cases[] = {
        {"grows", append_to, original},
        {"is written to", write_into, rewritten},
    };
    list("C:\\ZMIANY\\*.*\r\n");
    changing_host_path = root / "C/ZMIANY/ZMIANA.DAT";
    opened_hook = change_when_opened;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        change_to_make = c.change;
        Volumes serial, parallel;
        std::vector<Step> traces[2];
        for (int workers : {0, 4}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            add("ZMIANY/A.DAT", before);
            add("ZMIANY/ZMIANA.DAT", original);
            add("ZMIANY/Z.DAT", after);
            // One time for every run, so that the two archives can be
            // compared byte for byte whenever the runs fall.
            for (const char* name : {"A.DAT", "ZMIANA.DAT", "Z.DAT"}) {
                const struct timespec times[2] = {{820454400, 0}, {820454400, 0}};
                ASSERT_EQ(utimensat(AT_FDCWD, (root / (std::string("C/ZMIANY/") + name)).c_str(),
                                    times, 0),
                          0);
            }
            (workers == 0 ? serial : parallel) = archive(workers, 120000);
            traces[workers == 0 ? 0 : 1] = steps;
            // Only the file that changed is named, and not as one that shrank.
            EXPECT_EQ(grown, std::vector<std::string>{"C:\\ZMIANY\\ZMIANA.DAT"});
            EXPECT_TRUE(changed.empty());
        }
        EXPECT_TRUE(same_volumes(serial, parallel));
        EXPECT_TRUE(traces[1] == traces[0]) << first_difference(traces[0], traces[1]);

        // The record holds the size the file had when it was opened.
        fresh_program();
        fs::remove_all(root / "R");
        make_dirs(root / "R");
        ASSERT_TRUE(dos::map_drive('C', (root / "R").c_str()));
        ASSERT_TRUE(dos::map_drive('A', out().c_str()));
        test_frontend().on_message = &ParallelArchive::answer;
        g_state.operation_code = 'D';
        g_state.target_drive = '-';
        std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "A:\\");
        restore_all();
        EXPECT_EQ(read_file(root / "R/ZMIANY/A.DAT"), before);
        EXPECT_TRUE(read_file(root / "R/ZMIANY/ZMIANA.DAT") == c.restored);
        EXPECT_EQ(read_file(root / "R/ZMIANY/Z.DAT"), after);
    }
}

// ---------------------------------------------------------------- read failures

namespace {

struct HandlerLog {
    std::vector<uint16_t> errors;
    std::vector<uint16_t> devices;
    std::vector<uint32_t> processed; // the meter when the dialog came
    std::vector<uint16_t> answers;   // given in turn; 2 after the last
};
HandlerLog handler_log;

uint16_t scripted_handler(uint16_t dos_error, uint16_t device_word) {
    HandlerLog& log = handler_log;
    size_t n = log.errors.size();
    log.errors.push_back(dos_error);
    log.devices.push_back(device_word);
    log.processed.push_back(g_state.progress_meter.processed);
    return n < log.answers.size() ? log.answers[n] : 2;
}

} // namespace

class ReadFailure : public ParallelArchive, public ::testing::WithParamInterface<size_t> {
  protected:
    void SetUp() override {
        ParallelArchive::SetUp();
        // Only one file with data: its reads are the only ones counted,
        // whatever the number of workers.
        add("DANE/PUSTY1.DAT", "");
        add("DANE/GRUBY.DAT", table_like(GetParam(), 31));
        add("DANE/PUSTY2.DAT", "");
        list("C:\\DANE\\*.*\r\n");
        handler_log = HandlerLog{};
    }
    Volumes archive_with_faults(int workers, uint32_t failing_reads) {
        prepare(100000);
        dos::set_critical_handler(scripted_handler);
        // The second read of the file's coding fails, and as many after it;
        // its worker reads it once before, to count its symbols.
        const uint32_t counting_reads =
            uint32_t((GetParam() + ARCHIVE_READ_BYTES - 1) / ARCHIVE_READ_BYTES);
        dos::inject_fault(dos::Service::ReadAt, counting_reads + 2, dos::ERR_READ_FAULT,
                          failing_reads);
        archive_all_parallel(workers);
        return volumes();
    }
};

// A file coded by its worker alone, and one whose pre-pass a helper runs
// (the failure then comes while the helper has blocks that the worker has
// read ahead).
INSTANTIATE_TEST_SUITE_P(Sizes, ReadFailure,
                         ::testing::Values(size_t(400000), size_t(ARCHIVE_HELPED_BYTES) * 3));

TEST_P(ReadFailure, AnsweredRetryTheReadIsMadeAgainAndTheArchiveIsWhole) {
    const Volumes serial = archive(0, 100000);
    const std::vector<Step> serial_trace = steps;
    // A helper takes part only when a worker is idle as the large file
    // starts, and on a loaded machine the workers may not have got there
    // yet: the runs with many workers go on until one did.
    const bool large = GetParam() >= ARCHIVE_HELPED_BYTES;
    int helped = 0, parallel_runs = 0;
    for (int run = 0; run <= 60; ++run) {
        const int workers = run == 0 ? 1 : MAX_ARCHIVE_WORKERS;
        if (workers > 1 && (large ? helped > 0 : parallel_runs > 0)) break;
        SCOPED_TRACE("workers " + std::to_string(workers));
        handler_log = HandlerLog{};
        handler_log.answers = {1};
        const Volumes written = archive_with_faults(workers, 1);
        ASSERT_EQ(handler_log.errors.size(), 1u);
        EXPECT_EQ(handler_log.errors[0] & 0xFF, dos::ERR_READ_FAULT);
        EXPECT_EQ(handler_log.devices[0], 2); // drive C:, a disk
        // The data coded before the failure was written before the dialog.
        EXPECT_GT(handler_log.processed[0], 0u);
        EXPECT_LT(handler_log.processed[0], GetParam());
        EXPECT_TRUE(same_volumes(serial, written));
        // The data read again takes its progress steps where they were due.
        EXPECT_TRUE(steps == serial_trace) << first_difference(serial_trace, steps);
        if (workers > 1) {
            ++parallel_runs;
            helped += archive_files_helped();
        }
        EXPECT_EQ(archive_workers_alive(), 0);
    }
    EXPECT_EQ(helped, large ? 1 : 0);
}

TEST_P(ReadFailure, AnsweredRetryAndThenAbortTheOperationEndsWithEveryWorkerJoined) {
    for (int workers : {1, 2, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        handler_log = HandlerLog{};
        handler_log.answers = {1, 2};
        try {
            archive_with_faults(workers, 2);
            ADD_FAILURE() << "the abort did not end the operation";
        } catch (const platform::ProgramTermination& end) {
            EXPECT_EQ(end.exit_code, platform::EXIT_CRITICAL_ABORT);
        }
        EXPECT_EQ(handler_log.errors.size(), 2u);
        EXPECT_EQ(archive_workers_alive(), 0);
    }
    // Nothing of the aborted operation is left behind for the next one.
    const Volumes serial = archive(0, 100000);
    EXPECT_TRUE(same_volumes(serial, archive(MAX_ARCHIVE_WORKERS, 100000)));
}

// ---------------------------------------------------------------- data set aside

// Files whose data the workers behind the head set aside in scratch files:
// the pool is cut down so that a few megabytes fill it, the file written
// first is large, and those after it expand or are large too. The scratch
// files go to a directory of the test's own.
class SpilledData : public ParallelArchive {
  protected:
    static constexpr int SMALL_POOL = 160; // 640 KiB, 256 KiB of it the head's
    static constexpr int64_t VOLUME = 100000;

    void SetUp() override {
        ParallelArchive::SetUp();
        const char* tmp = std::getenv("TMPDIR");
        had_tmpdir = tmp != nullptr;
        if (tmp) old_tmpdir = tmp;
        scratch_dir = root / "tmp";
        make_dirs(scratch_dir);
        setenv("TMPDIR", scratch_dir.c_str(), 1);
        // The scratch files lie on the file system of the target drive: a
        // free space far above what the archive can take lets them grow,
        // however full this machine's disk is.
        dos::set_scratch_free_space_override(int64_t(1) << 40);
        set_archive_pool_limit(SMALL_POOL);
        add("DUZE/A.DBF", table_like(3 << 20, 51));
        add("DUZE/B.BIN", random_bytes(1 << 20, 52)); // expands
        add("DUZE/C.DBF", table_like(2 << 20, 53));
        add("DUZE/D.TXT", table_like(100000, 54));
        add("DUZE/E.BIN", random_bytes(600000, 55));
        add("DUZE/F.DAT", std::string(400000, '\0'));
        list("C:\\DUZE\\*.*\r\n");
    }
    void TearDown() override {
        set_archive_pool_limit(-1);
        dos::set_scratch_free_space_override(-1);
        if (had_tmpdir)
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        ParallelArchive::TearDown();
    }

    // Nothing of the scratch files is left, open or under a name.
    void expect_no_scratch_left() {
        EXPECT_EQ(dos::scratch_files_open(), 0);
        EXPECT_TRUE(fs::is_empty(scratch_dir));
    }

    // Runs `run` at 16 workers until some data was set aside (the workers
    // behind the head must have got going before it was written, which a
    // loaded machine may delay), at most `tries` times; whether it was.
    template <typename Run> bool until_spilled(Run run, int tries = 20) {
        for (int i = 0; i < tries; ++i) {
            run();
            if (archive_records_spilled() > 0) return true;
        }
        return false;
    }

    std::string scratch_dir;
    std::string old_tmpdir;
    bool had_tmpdir = false;
};

TEST_F(SpilledData, DataSetAsideIsCopiedInWithItsStepsAtEveryNumberOfWorkers) {
    const Volumes serial = archive(0, VOLUME);
    const std::vector<Step> serial_trace = steps;
    ASSERT_GE(serial.size(), 20u);
    ASSERT_GT(serial_trace.size(), 500u);
    for (int workers : {1, 2, 4, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        EXPECT_TRUE(same_volumes(serial, archive(workers, VOLUME)));
        EXPECT_TRUE(steps == serial_trace) << first_difference(serial_trace, steps);
        EXPECT_FALSE(progress_backwards);
        expect_no_scratch_left();
    }
    // Many workers set data aside, with the steps among it.
    const bool spilled = until_spilled([&] {
        EXPECT_TRUE(same_volumes(serial, archive(MAX_ARCHIVE_WORKERS, VOLUME)));
        EXPECT_TRUE(steps == serial_trace) << first_difference(serial_trace, steps);
    });
    EXPECT_TRUE(spilled);
    expect_no_scratch_left();
}

// Where the scratch files would take room that the volumes may need (the
// target's file system keeps less than the most a volume may be given and
// all that the archive can still write), nothing is set aside: the workers
// wait for the pool, and the volumes are the serial operation's.
TEST_F(SpilledData, NothingIsSetAsideWhereItCouldTakeTheVolumesRoom) {
    const Volumes serial = archive(0, VOLUME);
    struct stat scratch_st, target_st;
    ASSERT_EQ(stat(scratch_dir.c_str(), &scratch_st), 0);
    ASSERT_EQ(stat(out().c_str(), &target_st), 0);
    ASSERT_EQ(scratch_st.st_dev, target_st.st_dev) << "the test needs one file system";
    const std::vector<Step> serial_trace = steps;
    const int64_t cap = int64_t(dos::MAX_REPORTED_FREE);
    // Nothing free; the cap alone; the cap and the coded data's bound
    // without the records' heads.
    for (int64_t free : {int64_t(0), cap, cap + 4 * int64_t(listed_bytes) + 16}) {
        SCOPED_TRACE("free " + std::to_string(free));
        dos::set_scratch_free_space_override(free);
        for (int workers : {2, 4, MAX_ARCHIVE_WORKERS}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            EXPECT_TRUE(same_volumes(serial, archive(workers, VOLUME)));
            EXPECT_TRUE(steps == serial_trace) << first_difference(serial_trace, steps);
            EXPECT_EQ(archive_records_spilled(), 0);
            expect_no_scratch_left();
        }
        // The runs that set data aside when it may (see above), none here.
        EXPECT_FALSE(until_spilled([&] { archive(MAX_ARCHIVE_WORKERS, VOLUME); }, 10));
        expect_no_scratch_left();
    }
    // Room for all of it and a few batches more: data is set aside again.
    dos::set_scratch_free_space_override(cap + 8 * int64_t(listed_bytes));
    EXPECT_TRUE(until_spilled(
        [&] { EXPECT_TRUE(same_volumes(serial, archive(MAX_ARCHIVE_WORKERS, VOLUME))); }));
    expect_no_scratch_left();
}

// A scratch directory on another file system than the target's takes no
// room of the volumes: data is set aside there however little it has free.
TEST_F(SpilledData, OnAnotherFileSystemDataIsSetAsideWhateverItsFreeSpace) {
    struct stat other_st, target_st;
    ASSERT_EQ(stat(root.path().c_str(), &target_st), 0);
    if (stat("/dev/shm", &other_st) != 0 || other_st.st_dev == target_st.st_dev ||
        access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/shm on a file system of its own";
    char made[] = "/dev/shm/dorpak-scratch-test-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string other = made;
    setenv("TMPDIR", other.c_str(), 1);
    dos::set_scratch_free_space_override(0);
    const Volumes serial = archive(0, VOLUME);
    EXPECT_TRUE(until_spilled(
        [&] { EXPECT_TRUE(same_volumes(serial, archive(MAX_ARCHIVE_WORKERS, VOLUME))); }));
    EXPECT_EQ(dos::scratch_files_open(), 0);
    EXPECT_TRUE(fs::is_empty(other));
    fs::remove_all(other);
}

TEST_F(SpilledData, WithoutAScratchFileTheWorkersWaitForThePool) {
    const Volumes serial = archive(0, VOLUME);
    const std::vector<Step> serial_trace = steps;
    setenv("TMPDIR", (root / "no-such-dir").c_str(), 1);
    for (int workers : {2, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        EXPECT_TRUE(same_volumes(serial, archive(workers, VOLUME)));
        EXPECT_TRUE(steps == serial_trace) << first_difference(serial_trace, steps);
        EXPECT_EQ(archive_records_spilled(), 0);
        EXPECT_EQ(dos::scratch_files_open(), 0);
    }
}

// A scratch file that takes no more (the host refuses to write past a
// size, as a full disk does): what it holds is copied in, the rest goes
// through the pool, nothing is lost. The volumes stay below the limit.
TEST_F(SpilledData, AScratchFileThatFillsUpLosesNothing) {
    const Volumes serial = archive(0, VOLUME);
    const std::vector<Step> serial_trace = steps;
    // Past the first write of records, and past a few of them.
    for (uint64_t limit : {uint64_t(VOLUME) + 4096, uint64_t(400000)}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        FileSizeLimit full(limit);
        for (int workers : {2, 4, MAX_ARCHIVE_WORKERS}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            EXPECT_TRUE(same_volumes(serial, archive(workers, VOLUME)));
            EXPECT_TRUE(steps == serial_trace) << first_difference(serial_trace, steps);
            expect_no_scratch_left();
        }
        const bool spilled = until_spilled(
            [&] { EXPECT_TRUE(same_volumes(serial, archive(MAX_ARCHIVE_WORKERS, VOLUME))); });
        EXPECT_TRUE(spilled);
        expect_no_scratch_left();
    }
}

// An abort at a progress step, at a volume prompt, and after a failed read,
// while data waits in scratch files: the volumes of the serial operation
// aborted there, every worker joined, every scratch file closed.
TEST_F(SpilledData, AnAbortWhileDataIsSetAsideLeavesTheSerialVolumesAndNoScratchFile) {
    archive(0, VOLUME);
    const int last_step = progress_calls;
    for (int at : {last_step / 10, last_step / 2, last_step - 1}) {
        abort_at_step = at;
        prepare(VOLUME);
        EXPECT_THROW(archive_all(), platform::ProgramTermination);
        dos::flush_all();
        const Volumes serial = volumes();
        for (int workers : {1, 2, 4, MAX_ARCHIVE_WORKERS}) {
            SCOPED_TRACE("step " + std::to_string(at) + ", workers " + std::to_string(workers));
            prepare(VOLUME);
            try {
                archive_all_parallel(workers);
                ADD_FAILURE() << "the abort did not end the operation";
            } catch (const platform::ProgramTermination& end) {
                EXPECT_EQ(end.exit_code, 8);
            }
            EXPECT_EQ(archive_workers_alive(), 0);
            dos::flush_all();
            EXPECT_TRUE(same_volumes(serial, volumes()));
            expect_no_scratch_left();
        }
    }
    abort_at_step = 0;

    abort_at_prompt = 5;
    for (int workers : {2, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("prompt, workers " + std::to_string(workers));
        prepare(VOLUME);
        EXPECT_THROW(archive_all_parallel(workers), platform::ProgramTermination);
        EXPECT_EQ(prompts, 5);
        EXPECT_EQ(archive_workers_alive(), 0);
        expect_no_scratch_left();
    }
    abort_at_prompt = 0;
}

// A read that fails while the files behind the head set data aside:
// answered "retry", the archive is whole; "retry" and then "abort" ends
// the operation with every worker joined. Which file's read fails depends
// on how the workers' reads interleave (a failed read of a file's count
// is not reported: its coding reads it again), so the runs at 16 workers
// go on until the dialog came with data set aside.
TEST_F(SpilledData, AFailedReadWhileDataIsSetAsideIsReportedInItsTurn) {
    const Volumes serial = archive(0, VOLUME);
    const std::vector<Step> serial_trace = steps;
    static int spilled_at_dialog;
    spilled_at_dialog = 0;
    auto handler = [](uint16_t error, uint16_t device) -> uint16_t {
        if (spilled_at_dialog == 0) spilled_at_dialog = archive_records_spilled();
        return scripted_handler(error, device);
    };
    bool reported_while_spilled = false;
    for (int run = 0; run < 40 && !reported_while_spilled; ++run) {
        const int workers = run < 3 ? 1 << run * 2 : MAX_ARCHIVE_WORKERS; // 1, 4, 16, 16, ...
        const uint32_t failing_read = 40 + uint32_t(run % 8) * 20;
        SCOPED_TRACE("workers " + std::to_string(workers) + ", read " +
                     std::to_string(failing_read));
        handler_log = HandlerLog{};
        handler_log.answers = {1};
        spilled_at_dialog = 0;
        prepare(VOLUME);
        dos::set_critical_handler(handler);
        dos::inject_fault(dos::Service::ReadAt, failing_read, dos::ERR_READ_FAULT, 1);
        archive_all_parallel(workers);
        EXPECT_LE(handler_log.errors.size(), 1u);
        EXPECT_TRUE(same_volumes(serial, volumes()));
        EXPECT_TRUE(steps == serial_trace) << first_difference(serial_trace, steps);
        expect_no_scratch_left();
        reported_while_spilled = handler_log.errors.size() == 1 && spilled_at_dialog > 0;
    }
    EXPECT_TRUE(reported_while_spilled);

    for (int workers : {1, 2, 4, MAX_ARCHIVE_WORKERS}) {
        SCOPED_TRACE("abort, workers " + std::to_string(workers));
        handler_log = HandlerLog{};
        handler_log.answers = {1, 2};
        prepare(VOLUME);
        dos::set_critical_handler(scripted_handler);
        dos::inject_fault(dos::Service::ReadAt, 60, dos::ERR_READ_FAULT, 100);
        try {
            archive_all_parallel(workers);
            ADD_FAILURE() << "the abort did not end the operation";
        } catch (const platform::ProgramTermination& end) {
            EXPECT_EQ(end.exit_code, platform::EXIT_CRITICAL_ABORT);
        }
        EXPECT_EQ(handler_log.errors.size(), 2u);
        EXPECT_EQ(archive_workers_alive(), 0);
        expect_no_scratch_left();
    }
}
