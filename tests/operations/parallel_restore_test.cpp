// Restore and verify with the decoding on worker threads, side by side with
// the serial operation on the same archives: the same files, bytes, times
// and attributes, the same record hook calls, the same damage reports
// naming the same record, nothing of a later record written after a damage,
// and every worker ended however the operation ends.
//
// The archives are built here from the record format: each record's head
// and check bytes by hand, its data by the production encoder, the stream
// cut into volumes at chosen places.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/common.h"
#include "compress/lzw_core.h"
#include "compress/lzw_memory.h"
#include "operations/operations.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"
#include "support/test_frontend.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- building archives

using testing_support::Entry;
using Source = Entry;

struct Archive {
    std::vector<std::string> volumes;
    std::vector<size_t> record_ends; // stream offset after each record
};

// The volumes of the records' stream cut after the stream offsets `cuts`.
Archive archive_of(const std::vector<Record>& records, uint32_t total,
                   const std::vector<size_t>& cuts) {
    Archive a;
    std::string stream;
    for (const Record& r : records) {
        stream += r.bytes();
        a.record_ends.push_back(stream.size());
    }
    a.volumes = volumes_cut(stream, total, cuts);
    return a;
}

uint32_t total_of(const std::vector<Source>& sources) {
    uint32_t t = 0;
    for (const Source& s : sources)
        t += uint32_t(s.data.size());
    return t;
}

// Every DOS time word and date word as a host time (the tests run in UTC).
time_t host_time(uint16_t time_word, uint16_t date_word) {
    struct tm t = {};
    t.tm_year = 80 + (date_word >> 9);
    t.tm_mon = ((date_word >> 5) & 0x0F) - 1;
    t.tm_mday = date_word & 0x1F;
    t.tm_hour = time_word >> 11;
    t.tm_min = (time_word >> 5) & 0x3F;
    t.tm_sec = (time_word & 0x1F) * 2;
    return timegm(&t);
}

// The host path below the C: folder of a DOS path on C:.
std::string below_c(const std::string& dos_path) {
    std::string p = dos_path.substr(dos_path.compare(0, 3, "C:\\") == 0 ? 3 : 0);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

// ---------------------------------------------------------------- running restores

struct FileState {
    std::string contents;
    time_t mtime = 0;
    uint8_t attribute = 0;
    bool operator==(const FileState&) const = default;
};

// The first difference of two file maps, for failure messages.
std::string difference(const std::map<std::string, FileState>& a,
                       const std::map<std::string, FileState>& b) {
    for (const auto& [path, f] : a) {
        auto it = b.find(path);
        if (it == b.end()) return path + " only in the first";
        if (!(it->second == f))
            return path + ": " + std::to_string(f.contents.size()) + " vs " +
                   std::to_string(it->second.contents.size()) + " bytes, mtime " +
                   std::to_string(f.mtime) + " vs " + std::to_string(it->second.mtime) +
                   ", attribute " + std::to_string(f.attribute) + " vs " +
                   std::to_string(it->second.attribute);
    }
    for (const auto& [path, f] : b)
        if (!a.count(path)) return path + " only in the second";
    return "none";
}

struct Outcome {
    uint16_t ended = 0; // the message that ended the run, 0: it ran to its end
    std::string reason; // the damage reason at that message
    std::string named;  // the record being restored at that message
    std::vector<std::string> hooks;
    std::vector<std::pair<int, size_t>> prompts; // volume asked for, records finished then
    std::map<std::string, FileState> files;      // below C:, by host path
    uint32_t processed = 0;
};

struct Ended {
    uint16_t code;
};

Outcome* current = nullptr;
bool damage_returns = false; // a message hook that lets damage reports return

uint16_t answer(uint16_t code) {
    if (code == MSG_VOLUME_PROMPT) {
        current->prompts.push_back({g_state.volume_number, current->hooks.size()});
        return 0;
    }
    if (code == MSG_RESTORE_SKIPPED) return 0;
    current->ended = code;
    current->reason = g_state.damage_reason ? g_state.damage_reason : "";
    current->named = g_state.record_path;
    if (damage_returns && (code == MSG_ARCHIVE_DAMAGED || code == MSG_BAD_METHOD)) return 0;
    throw Ended{code};
}

void note_record(bool written) {
    current->hooks.push_back(std::string(g_state.record_path) + (written ? " written" : " read"));
}

class ParallelRestore : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void lay_out(const Archive& a) {
        fs::remove_all(a_dir);
        make_dirs(a_dir);
        for (size_t k = 0; k < a.volumes.size(); ++k) {
            char name[16];
            std::snprintf(name, sizeof name, "ARCHIWUM.A%02zu", (k + 1) % 100);
            write_file(a_dir + "/" + name, a.volumes[k]);
        }
    }

    // Restores (operation 'D') or verifies ('W') the archive laid out in A:
    // onto an empty C:, serially (`workers` 0) or in parallel.
    Outcome run(int workers, char operation = 'D', int64_t disk_full_after = -1) {
        fs::remove_all(c_dir);
        make_dirs(c_dir);
        fresh_program();
        Outcome out;
        current = &out;
        EXPECT_TRUE(dos::map_drive('A', a_dir.c_str()));
        EXPECT_TRUE(dos::map_drive('C', c_dir.c_str()));
        dos::select_drive(2);
        if (disk_full_after >= 0) dos::inject_disk_full('C', disk_full_after);
        TestFrontend& frontend = test_frontend();
        frontend.on_message = answer;
        frontend.on_record = note_record;
        g_state.operation_code = operation;
        g_state.target_drive = '-';
        std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "A:\\");
        try {
            if (workers == 0)
                restore_all();
            else
                restore_all_parallel(workers);
        } catch (const Ended&) {
        } catch (const platform::ProgramTermination&) {
            out.ended = 0xFFFF;
        }
        EXPECT_EQ(restore_workers_alive(), 0) << workers << " workers";
        out.processed = g_state.progress_meter.processed;
        // As the program's end does: what was written reaches the files.
        dos::flush_all();
        for (const auto& e : fs::recursive_directory_iterator(c_dir)) {
            if (!e.is_regular_file()) continue;
            std::string host = e.path().string();
            FileState f;
            f.contents = read_file(host);
            struct stat st;
            if (stat(host.c_str(), &st) == 0) f.mtime = st.st_mtime;
            char dos_path[256];
            if (dos::host_to_dos_path(host.c_str(), dos_path, sizeof dos_path))
                dos::get_attributes(dos_path, &f.attribute);
            out.files[host.substr(c_dir.size() + 1)] = f;
        }
        test_frontend().on_record = nullptr;
        dos::reset_platform();
        current = nullptr;
        return out;
    }

    // The files of `sources` as a restore must leave them.
    static std::map<std::string, FileState> files_of(const std::vector<Source>& sources) {
        std::map<std::string, FileState> files;
        for (const Source& s : sources)
            files[below_c(s.path)] = {s.data, host_time(s.time, s.date), s.attribute};
        return files;
    }

    static std::vector<std::string> hooks_of(const std::vector<Source>& sources, size_t count,
                                             const char* how = " written") {
        std::vector<std::string> h;
        for (size_t i = 0; i < count; ++i)
            h.push_back(sources[i].path + how);
        return h;
    }

    TempDir root;
    const std::string a_dir = root / "A";
    const std::string c_dir = root / "C";
};

const int WORKER_COUNTS[] = {1, 2, 8};

// Many small records, empty and tiny ones among them, in a few
// directories, with times and attributes of their own.
std::vector<Source> small_sources(int count, uint32_t seed) {
    std::vector<Source> s;
    const char* dirs[] = {"C:\\DANE\\", "C:\\DANE\\ROK1996\\", "C:\\KOPIE\\"};
    for (int i = 0; i < count; ++i) {
        Source f;
        char name[16];
        std::snprintf(name, sizeof name, "F%04d.DAT", i);
        f.path = std::string(dirs[i % 3]) + name;
        size_t n = i % 7 == 0 ? 0 : i % 5 == 0 ? 1 + i % 3 : 100 + (i * 37) % 3000;
        f.data = i % 2 ? table_like(n, seed + uint32_t(i)) : random_bytes(n, seed + uint32_t(i));
        f.time = uint16_t((8 + i % 10) << 11 | (i % 60) << 5 | (i % 30));
        f.date = uint16_t((16 + i % 20) << 9 | (1 + i % 12) << 5 | (1 + i % 28));
        if (i % 11 == 3) f.attribute = dos::ATTR_ARCHIVE | dos::ATTR_READ_ONLY;
        s.push_back(f);
    }
    return s;
}

// ---------------------------------------------------------------- sound archives

TEST_F(ParallelRestore, SoundArchiveAcrossVolumesGivesTheSerialFilesTimesAttributesAndHooks) {
    std::vector<Source> sources = small_sources(150, 1);
    // Larger than both pools: random bytes whose data expands beyond the
    // input pool, and runs that decode to more than the output pool.
    const size_t in_pool = size_t(RESTORE_IN_CHUNK_BYTES) * RESTORE_IN_CHUNK_COUNT;
    const size_t out_pool = size_t(RESTORE_OUT_CHUNK_BYTES) * RESTORE_OUT_CHUNK_COUNT;
    sources.insert(sources.begin() + 20,
                   Source{"C:\\DANE\\LOSOWE.BIN", random_bytes(in_pool + 4096, 7)});
    sources.insert(sources.begin() + 60,
                   Source{"C:\\DANE\\PUSTE.DBF", long_runs(out_pool + 100000, 8)});
    // Several dictionary resets inside one record, and a bare name.
    sources.insert(sources.begin() + 90, Source{"C:\\KOPIE\\TABELA.DBF", table_like(400000, 9)});
    sources.push_back(Source{"KONIEC.TXT", "koniec\r\n", dos::ATTR_ARCHIVE, 0x0000, 0x0021});

    std::vector<Record> records;
    for (const Source& s : sources)
        records.push_back(record_of(s));
    Archive probe = archive_of(records, total_of(sources), {});
    const std::vector<size_t>& ends = probe.record_ends;
    // Volume ends: exactly after record 9 (the next volume begins with a
    // record), inside a head, at an odd place inside the data of the record
    // with the resets (a data word split across two volumes), then every
    // 600000 bytes.
    std::vector<size_t> cuts = {ends[9], ends[30] + 5, ends[89] + records[90].head.size() + 101};
    for (size_t at = 600000; at + 1000 < ends.back(); at += 600000)
        cuts.push_back(at);
    std::sort(cuts.begin(), cuts.end());
    Archive archive = archive_of(records, total_of(sources), cuts);
    lay_out(archive);
    ASSERT_GE(archive.volumes.size(), 8u);

    Outcome serial = run(0);
    ASSERT_EQ(serial.ended, 0) << serial.reason << " in " << serial.named;
    EXPECT_EQ(serial.files, files_of(sources));
    EXPECT_EQ(serial.hooks, hooks_of(sources, sources.size()));
    EXPECT_EQ(serial.processed, total_of(sources));
    for (int workers : WORKER_COUNTS) {
        Outcome parallel = run(workers);
        EXPECT_EQ(parallel.ended, 0) << parallel.reason << " in " << parallel.named;
        EXPECT_TRUE(parallel.files == serial.files)
            << workers << " workers: " << difference(parallel.files, serial.files);
        EXPECT_EQ(parallel.hooks, serial.hooks) << workers << " workers";
        EXPECT_EQ(parallel.prompts, serial.prompts) << workers << " workers";
        EXPECT_EQ(parallel.processed, serial.processed) << workers << " workers";
    }

    // A verify writes nothing and reads every record.
    Outcome serial_verify = run(0, 'W');
    EXPECT_TRUE(serial_verify.files.empty());
    EXPECT_EQ(serial_verify.hooks, hooks_of(sources, sources.size(), " read"));
    for (int workers : WORKER_COUNTS) {
        Outcome parallel = run(workers, 'W');
        EXPECT_EQ(parallel.ended, 0) << parallel.reason;
        EXPECT_TRUE(parallel.files.empty());
        EXPECT_EQ(parallel.hooks, serial_verify.hooks) << workers << " workers";
        EXPECT_EQ(parallel.processed, total_of(sources)) << workers << " workers";
    }
}

TEST_F(ParallelRestore, NextDiskIsAskedForOnlyWhenTheRecordsBeforeItAreWritten) {
    std::vector<Source> sources = small_sources(60, 2);
    std::vector<Record> records;
    for (const Source& s : sources)
        records.push_back(record_of(s));
    Archive probe = archive_of(records, total_of(sources), {});
    const std::vector<size_t>& ends = probe.record_ends;
    // A volume that ends with a record, one that ends inside a record, one
    // that ends inside a head.
    std::vector<size_t> cuts = {ends[12], ends[25] - 3, ends[40] + 2};
    lay_out(archive_of(records, total_of(sources), cuts));
    // At the prompt for volume n, the records that end before it are
    // finished and no other.
    std::vector<std::pair<int, size_t>> expected = {{1, 0}};
    for (size_t k = 0; k < cuts.size(); ++k) {
        size_t finished = 0;
        while (finished < ends.size() && ends[finished] <= cuts[k])
            ++finished;
        expected.push_back({int(k + 2), finished});
    }
    for (int workers : {0, 1, 2, 8}) {
        Outcome o = run(workers);
        EXPECT_EQ(o.ended, 0) << workers << " workers";
        EXPECT_EQ(o.prompts, expected) << workers << " workers";
    }

    // Without its last volume the run ends at the prompt for it, every
    // record of the volumes before it complete.
    fs::remove(a_dir + "/ARCHIWUM.A04");
    Outcome serial = run(0);
    EXPECT_EQ(serial.ended, MSG_ARCHIVE_NOT_FOUND);
    for (int workers : WORKER_COUNTS) {
        Outcome parallel = run(workers);
        EXPECT_EQ(parallel.ended, MSG_ARCHIVE_NOT_FOUND) << workers << " workers";
        EXPECT_EQ(parallel.hooks, hooks_of(sources, expected.back().second)) << workers;
        EXPECT_TRUE(parallel.files == serial.files)
            << workers << " workers: " << difference(parallel.files, serial.files);
    }
}

TEST_F(ParallelRestore, WorkersTheHostRefusesMeanFewerWorkersOrTheSerialRestore) {
    std::vector<Source> sources = small_sources(40, 5);
    sources.push_back(Source{"C:\\DANE\\DUZY.DAT", random_bytes(RESTORE_PIECE_RECORD_BYTES, 13)});
    std::vector<Record> records;
    for (const Source& s : sources)
        records.push_back(record_of(s));
    lay_out(archive_of(records, total_of(sources), {}));
    Outcome serial = run(0);
    ASSERT_EQ(serial.ended, 0) << serial.reason;
    for (int started : {0, 1, 2}) {
        SCOPED_TRACE("threads started " + std::to_string(started));
        set_worker_start_limit(started);
        Outcome parallel = run(MAX_RESTORE_WORKERS);
        EXPECT_EQ(parallel.ended, 0) << parallel.reason;
        EXPECT_TRUE(parallel.files == serial.files) << difference(parallel.files, serial.files);
        EXPECT_EQ(parallel.hooks, serial.hooks);
    }
    set_worker_start_limit(-1);
}

// ---------------------------------------------------------------- damaged archives

struct DamageCase {
    const char* what;
    uint16_t message;
    bool pieces; // a large damaged record is still shared out in pieces
    void (*tamper)(std::vector<Record>& records, std::vector<Source>& sources, size_t at,
                   size_t* stream_cut);
};

constexpr size_t DAMAGED = 24;

const DamageCase DAMAGE_CASES[] = {
    {"a flipped bit in the data", MSG_ARCHIVE_DAMAGED, true,
     [](std::vector<Record>& r, std::vector<Source>&, size_t at, size_t*) {
         r[at].data[r[at].data.size() / 2] ^= 0x10;
     }},
    {"a wrong trailing check", MSG_ARCHIVE_DAMAGED, true,
     [](std::vector<Record>& r, std::vector<Source>&, size_t at, size_t*) {
         r[at].trailing ^= 0x01;
     }},
    {"a size one byte too large", MSG_ARCHIVE_DAMAGED, true,
     [](std::vector<Record>& r, std::vector<Source>& s, size_t at, size_t*) {
         r[at].head = record_head(s[at], uint32_t(s[at].data.size() + 1));
     }},
    {"a size far too small", MSG_ARCHIVE_DAMAGED, false,
     [](std::vector<Record>& r, std::vector<Source>& s, size_t at, size_t*) {
         r[at].head = record_head(s[at], 1000);
     }},
    {"a size three quarters of the data", MSG_ARCHIVE_DAMAGED, true,
     [](std::vector<Record>& r, std::vector<Source>& s, size_t at, size_t*) {
         r[at].head = record_head(s[at], uint32_t(s[at].data.size() / 4 * 3));
     }},
    {"a wrong header check", MSG_ARCHIVE_DAMAGED, false,
     [](std::vector<Record>& r, std::vector<Source>&, size_t at, size_t*) {
         r[at].head.back() ^= 0x40;
     }},
    {"an unknown method", MSG_BAD_METHOD, false,
     [](std::vector<Record>& r, std::vector<Source>& s, size_t at, size_t*) {
         r[at].head = record_head(s[at], uint32_t(s[at].data.size()), 1);
     }},
    {"a first code above 255", MSG_ARCHIVE_DAMAGED, false,
     [](std::vector<Record>& r, std::vector<Source>&, size_t at, size_t*) {
         r[at].data = packed_codes({{300, 9}, {END_CODE, 9}});
         r[at].trailing = char(xor_of(r[at].data));
     }},
    {"a code above next_code", MSG_ARCHIVE_DAMAGED, false,
     [](std::vector<Record>& r, std::vector<Source>&, size_t at, size_t*) {
         r[at].data = packed_codes({{'A', 9}, {'B', 9}, {300, 9}, {END_CODE, 9}});
         r[at].trailing = char(xor_of(r[at].data));
     }},
    {"data that ends after a blank without its count", MSG_ARCHIVE_DAMAGED, false,
     [](std::vector<Record>& r, std::vector<Source>& s, size_t at, size_t*) {
         r[at].data = packed_codes({{'A', 9}, {' ', 9}, {END_CODE, 9}});
         r[at].trailing = char(xor_of(r[at].data));
         r[at].head = record_head(s[at], 2);
     }},
    {"the last volume cut inside a record's data", MSG_ARCHIVE_DAMAGED, true,
     [](std::vector<Record>& r, std::vector<Source>&, size_t at, size_t* cut) {
         *cut = r[at].head.size() + r[at].data.size() / 2 + 1;
     }},
    {"the last volume cut inside a record's head", MSG_ARCHIVE_DAMAGED, false,
     [](std::vector<Record>& r, std::vector<Source>&, size_t at, size_t* cut) {
         *cut = r[at].head.size() - 4;
     }},
    {"the last volume cut before a trailing check", MSG_ARCHIVE_DAMAGED, true,
     [](std::vector<Record>& r, std::vector<Source>&, size_t at, size_t* cut) {
         *cut = r[at].head.size() + r[at].data.size();
     }},
};

// An archive of 60 records over three volumes whose record DAMAGED is
// damaged; the records after it are small, so that the workers have decoded
// many of them when the damage is reported.
struct DamagedArchive {
    std::vector<Source> sources;
    Archive archive;
};

// The damaged record's data: one piece, or (large) many pieces that the
// workers decode at once.
std::string damaged_data(bool large) {
    return large ? random_bytes(1500000, 11) : table_like(300000, 11);
}

DamagedArchive damaged_archive(const DamageCase& k, bool large = false) {
    DamagedArchive d;
    d.sources = small_sources(60, 3);
    d.sources[DAMAGED].data = damaged_data(large);
    std::vector<Record> records;
    for (const Source& s : d.sources)
        records.push_back(record_of(s));
    size_t cut_in_record = 0;
    k.tamper(records, d.sources, DAMAGED, &cut_in_record);
    std::vector<Record> kept = records;
    std::string tail;
    if (cut_in_record) {
        // The stream ends inside the damaged record.
        kept.resize(DAMAGED);
        tail = records[DAMAGED].bytes().substr(0, cut_in_record);
    }
    Archive probe = archive_of(kept, total_of(d.sources), {});
    std::vector<size_t> cuts = {probe.record_ends[DAMAGED / 2] + 7,
                                probe.record_ends[DAMAGED - 1] - 2};
    d.archive = archive_of(kept, total_of(d.sources), cuts);
    d.archive.volumes.back() += tail;
    return d;
}

TEST_F(ParallelRestore, FirstDamageIsReportedLikeTheSerialRestoreAndNothingLaterIsWritten) {
    for (const DamageCase& k : DAMAGE_CASES)
        for (bool large : {false, true}) {
            SCOPED_TRACE(k.what);
            SCOPED_TRACE(large ? "a record of many pieces" : "a record of one piece");
            DamagedArchive d = damaged_archive(k, large);
            lay_out(d.archive);
            const std::string damaged_file = below_c(d.sources[DAMAGED].path);
            for (char operation : {'D', 'W'}) {
                Outcome serial = run(0, operation);
                EXPECT_EQ(serial.ended, k.message) << serial.reason;
                EXPECT_EQ(serial.named, d.sources[DAMAGED].path);
                const char* how = operation == 'D' ? " written" : " read";
                EXPECT_EQ(serial.hooks, hooks_of(d.sources, DAMAGED, how));
                if (operation == 'D') {
                    // Every record before the damaged one complete; nothing of
                    // it (under any name) or after it.
                    std::map<std::string, FileState> before = files_of(
                        std::vector<Source>(d.sources.begin(), d.sources.begin() + DAMAGED));
                    EXPECT_EQ(serial.files.count(damaged_file), 0u);
                    EXPECT_TRUE(serial.files == before) << difference(serial.files, before);
                }
                for (int workers : WORKER_COUNTS) {
                    Outcome parallel = run(workers, operation);
                    if (large && k.pieces && workers > 1) {
                        EXPECT_GT(restore_pieces_cut(), 2) << workers;
                    }
                    EXPECT_EQ(parallel.ended, serial.ended) << workers << " workers";
                    EXPECT_EQ(parallel.reason, serial.reason) << workers << " workers";
                    EXPECT_EQ(parallel.named, serial.named) << workers << " workers";
                    // The bytes decoded when the report came: the size guard
                    // at the serial decoder's very progress step.
                    EXPECT_EQ(parallel.processed, serial.processed) << workers << " workers";
                    EXPECT_EQ(parallel.hooks, serial.hooks) << workers << " workers";
                    EXPECT_TRUE(parallel.files == serial.files)
                        << workers << " workers: " << difference(parallel.files, serial.files);
                }
            }
        }
}

TEST_F(ParallelRestore, DamageReportThatReturnsEndsTheOperationThere) {
    const DamageCase& k = DAMAGE_CASES[1]; // a wrong trailing check
    DamagedArchive d = damaged_archive(k);
    lay_out(d.archive);
    damage_returns = true;
    for (int workers : WORKER_COUNTS) {
        Outcome o = run(workers);
        EXPECT_EQ(o.ended, MSG_ARCHIVE_DAMAGED) << workers << " workers";
        EXPECT_EQ(o.named, d.sources[DAMAGED].path);
        EXPECT_EQ(o.hooks, hooks_of(d.sources, DAMAGED));
        for (size_t i = DAMAGED + 1; i < d.sources.size(); ++i)
            EXPECT_EQ(o.files.count(below_c(d.sources[i].path)), 0u) << d.sources[i].path;
    }
    damage_returns = false;
}

// ---------------------------------------------------------------- damage anywhere

// A small archive of two volumes with one byte changed, at every place in
// turn (volume headers included), and with its second volume missing: the
// same end, report, record, bytes decoded, record reports and files as the
// serial restore, at every worker count.
TEST_F(ParallelRestore, ByteDamagedAnywhereGivesTheSerialOutcome) {
    std::vector<Source> sources;
    const size_t sizes[] = {0, 3, 60, 700, 1, 300};
    for (size_t i = 0; i < 6; ++i) {
        Source f;
        f.path = "C:\\DANE\\M" + std::to_string(i) + ".DAT";
        f.data = i % 2 ? table_like(sizes[i], uint32_t(30 + i)) : random_bytes(sizes[i], 30 + i);
        sources.push_back(f);
    }
    std::vector<Record> records;
    for (const Source& s : sources)
        records.push_back(record_of(s));
    Archive probe = archive_of(records, total_of(sources), {});
    const Archive sound = archive_of(records, total_of(sources), {probe.record_ends[2] + 9});
    ASSERT_EQ(sound.volumes.size(), 2u);

    auto compare = [&](const char* what) {
        for (char operation : {'D', 'W'}) {
            Outcome serial = run(0, operation);
            for (int workers : {1, 2, 4, 16}) {
                Outcome parallel = run(workers, operation);
                EXPECT_EQ(parallel.ended, serial.ended) << what << ", " << workers;
                EXPECT_EQ(parallel.reason, serial.reason) << what << ", " << workers;
                EXPECT_EQ(parallel.named, serial.named) << what << ", " << workers;
                EXPECT_EQ(parallel.processed, serial.processed) << what << ", " << workers;
                EXPECT_EQ(parallel.hooks, serial.hooks) << what << ", " << workers;
                EXPECT_TRUE(parallel.files == serial.files)
                    << what << ", " << workers << ": " << difference(parallel.files, serial.files);
            }
        }
    };
    for (size_t v = 0; v < sound.volumes.size(); ++v)
        for (size_t at = 0; at < sound.volumes[v].size(); ++at)
            for (uint8_t flip : {uint8_t(0x01), uint8_t(0xFF)}) {
                Archive damaged = sound;
                damaged.volumes[v][at] = char(damaged.volumes[v][at] ^ flip);
                lay_out(damaged);
                const std::string what = "volume " + std::to_string(v + 1) + " byte " +
                                         std::to_string(at) + " ^ " + std::to_string(flip);
                compare(what.c_str());
            }
    Archive missing = sound;
    missing.volumes.pop_back();
    missing.volumes[0][0] = char(VOLUME_FLAG_MORE);
    lay_out(missing);
    compare("the second volume missing");
}

// ---------------------------------------------------------------- a full disk

TEST_F(ParallelRestore, FullDiskGivesTheSerialMessageForTheSameRecord) {
    std::vector<Source> sources = small_sources(40, 4);
    sources[15].data = table_like(200000, 12);
    std::vector<Record> records;
    for (const Source& s : sources)
        records.push_back(record_of(s));
    lay_out(archive_of(records, total_of(sources), {}));
    uint32_t before = 0;
    for (size_t i = 0; i < 15; ++i)
        before += uint32_t(sources[i].data.size());
    // The disk fills up inside record 15, or exactly where it begins.
    for (int64_t room : {int64_t(before) + 70000, int64_t(before)}) {
        SCOPED_TRACE(room);
        Outcome serial = run(0, 'D', room);
        EXPECT_EQ(serial.ended, MSG_RESTORE_NO_SPACE);
        EXPECT_EQ(serial.named, sources[15].path);
        EXPECT_EQ(serial.hooks, hooks_of(sources, 15));
        EXPECT_EQ(serial.files,
                  files_of(std::vector<Source>(sources.begin(), sources.begin() + 15)))
            << difference(serial.files,
                          files_of(std::vector<Source>(sources.begin(), sources.begin() + 15)));
        for (int workers : WORKER_COUNTS) {
            Outcome parallel = run(workers, 'D', room);
            EXPECT_EQ(parallel.ended, MSG_RESTORE_NO_SPACE) << workers << " workers";
            EXPECT_EQ(parallel.named, serial.named) << workers << " workers";
            EXPECT_EQ(parallel.hooks, serial.hooks) << workers << " workers";
            // The file that did not fit is not there, under any name.
            EXPECT_EQ(parallel.files.count(below_c(sources[15].path)), 0u);
            EXPECT_TRUE(parallel.files == serial.files)
                << workers << " workers: " << difference(parallel.files, serial.files);
        }
    }
}

} // namespace
