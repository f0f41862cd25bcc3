// dorpak-cli as a script uses it: create, list, verify and extract, and
// the archive it writes compared with the interactive program's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "common/common.h"
#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace cli_tests;
namespace fs = std::filesystem;

namespace {

// Sets access and modification time alike, in whole seconds. It returns void because ASSERT_EQ
// needs that, so a failure does not stop the caller.
void set_mtime(const std::string& path, time_t when) {
    struct utimbuf times = {when, when};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// Gives 0 for a missing file, so two missing files would compare equal. Callers have to check that
// the file exists first.
time_t mtime_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Keyed by file name, so that comparing two maps checks names, number and contents at once,
// whatever order the directory is read in.
std::map<std::string, std::string> volumes_in(const std::string& dir) {
    std::map<std::string, std::string> v;
    for (auto& e : fs::directory_iterator(dir))
        v[e.path().filename().string()] = read_file(e.path());
    return v;
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set in this process too, because the interactive program runs inside it; DOS stamps hold
        // local time, and both programs must agree on it.
        setenv("TZ", "UTC", 1);
        tzset();
        // One empty file, three of table-like data and one of random bytes. The map iterates in
        // path order, so KONTA.DBF gets the first date below.
        files = {{"FK/DANE/KONTA.DBF", table_like(30000, 1)},
                 {"FK/DANE/PUSTY.DAT", ""},
                 {"FK/DANE/OBROTY.DAT", table_like(12000, 2)},
                 {"FK/DANE/SKAN.BIN", random_bytes(25000, 4)},
                 {"FK/RAPORT.TXT", table_like(5000, 3)}};
        time_t when = 889957800; // 15 March 1998, 10:30:00
        for (auto& [path, contents] : files) {
            write_file(root / ("C/" + path), contents);
            set_mtime(root / ("C/" + path), when);
            // A day and two seconds apart: each file gets its own date, and the seconds stay even,
            // as DOS stamps count in steps of two.
            when += 86400 + 2;
        }
        // The list mixes a wildcard line with a bare name, and its lines end in CR LF. RAPORT.TXT
        // lies beside the list.
        write_file(root / "C/FK/dorpak.ini", ";dane\r\nC:\\FK\\DANE\\*.*\r\nRAPORT.TXT\r\n");
        // DORPAK_DRIVE_C makes a host directory serve as C:, so the DOS paths in the list lead to
        // the files above.
        env = Env{"TZ=UTC", "DORPAK_DRIVE_C=" + (root / "C")};
    }
    TempDir root;
    std::map<std::string, std::string> files;
    Env env;
};

} // namespace

TEST_F(Cli, CreateListVerifyExtractRoundTrip) {
    Result c =
        cli({"create", root / "out", "--list", root / "C/FK/dorpak.ini", "--volume-size", "12000"},
            env);
    ASSERT_EQ(c.status, 0) << c.err;
    auto volumes = volumes_in(root / "out");
    // The random bytes of SKAN.BIN alone, 25000 of them, are more than one volume of 12000 can
    // take.
    ASSERT_GE(volumes.size(), 2u);
    EXPECT_TRUE(volumes.count("ARCHIWUM.A01"));
    EXPECT_TRUE(volumes.count("ARCHIWUM.A02"));

    Result l = cli({"list", root / "out"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("C:\\FK\\DANE\\KONTA.DBF"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("1998-03-15 10:30:00"), std::string::npos) << l.out;
    // A list line without a directory part is recorded as the bare name.
    EXPECT_NE(l.out.find("\nRAPORT.TXT "), std::string::npos) << l.out;

    Result j = cli({"list", root / "out", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    // The empty file must have its own record. Each backslash is doubled once by JSON and once
    // more by the C++ literal.
    EXPECT_NE(j.out.find("\"path\": \"C:\\\\FK\\\\DANE\\\\PUSTY.DAT\", \"size\": 0"),
              std::string::npos)
        << j.out;

    Result v = cli({"verify", root / "out"});
    EXPECT_EQ(v.status, 0) << v.err;

    Result x = cli({"extract", root / "out", "--to", root / "x"});
    ASSERT_EQ(x.status, 0) << x.err;
    for (auto& [path, contents] : files) {
        // Relative records land below the current drive C:.
        std::string host = path == "FK/RAPORT.TXT" ? "x/C/RAPORT.TXT" : "x/C/" + path;
        ASSERT_TRUE(file_exists(root / host)) << host;
        EXPECT_EQ(read_file(root / host), contents) << host;
        // Equality is exact because the times set in SetUp have even seconds, which a DOS stamp
        // keeps without loss.
        EXPECT_EQ(mtime_of(root / host), mtime_of(root / ("C/" + path))) << host;
    }

    // A second extraction refuses to overwrite; --overwrite does it.
    Result again = cli({"extract", root / "out", "--to", root / "x", "*.DBF"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("KONTA.DBF"), std::string::npos) << again.err;
    Result forced = cli({"extract", root / "out", "--to", root / "x", "--overwrite", "*.DBF"});
    EXPECT_EQ(forced.status, 0) << forced.err;
}

TEST_F(Cli, PatternsChooseRecords) {
    ASSERT_EQ(cli({"create", root / "out", "--list", root / "C/FK/dorpak.ini"}, env).status, 0);
    // The first pattern has a full path and a wildcard; the second is in lower case and must still
    // find RAPORT.TXT.
    Result x =
        cli({"extract", root / "out", "--to", root / "x", "C:\\FK\\DANE\\K*.*", "raport.txt"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(file_exists(root / "x/C/FK/DANE/KONTA.DBF"));
    EXPECT_TRUE(file_exists(root / "x/C/RAPORT.TXT"));
    EXPECT_FALSE(file_exists(root / "x/C/FK/DANE/OBROTY.DAT"));
    EXPECT_FALSE(file_exists(root / "x/C/FK/DANE/PUSTY.DAT"));

    // A star without an extension takes any extension.
    Result star = cli({"extract", root / "out", "--to", root / "y", "C:\\FK\\DANE\\S*"});
    ASSERT_EQ(star.status, 0) << star.err;
    EXPECT_TRUE(file_exists(root / "y/C/FK/DANE/SKAN.BIN"));
    EXPECT_FALSE(file_exists(root / "y/C/FK/DANE/KONTA.DBF"));
}

// The command-line archive is made first and serves as one side; the other comes from the
// interactive program, run in this process with a scripted keyboard.
TEST_F(Cli, CreateIsByteIdenticalToTheInteractiveArchive) {
    ASSERT_EQ(
        cli({"create", root / "out", "--list", root / "C/FK/dorpak.ini", "--volume-size", "12288"},
            env)
            .status,
        0);
    // The interactive program, archiving the same files to floppies of
    // 12288 bytes that are swapped at every prompt.
    make_dirs(root / "A");
    make_dirs(root / "shelf");
    write_file(root / "C/FK/INST.DTA", std::string("\x01\x00\x00\x00", 4));
    bios::MemoryConsole& console = fresh_program();
    ASSERT_TRUE(dos::map_drive('C', (root / "C").c_str()));
    ASSERT_TRUE(dos::map_drive('A', (root / "A").c_str(), 12288));
    // The hook captures nothing and gets its directories through the context pointer, so this
    // object has to live until run_program returns.
    struct Swap {
        std::string from, to;
    } swap{root / "A", root / "shelf"};
    // Before each key is delivered, whatever lies in A: moves to the shelf. The writer thus finds
    // an empty floppy after each prompt.
    console.before_key = [](bios::MemoryConsole&, void* context) {
        auto* s = static_cast<Swap*>(context);
        for (auto& e : fs::directory_iterator(s->from))
            fs::rename(e.path(), fs::path(s->to) / e.path().filename());
    };
    console.before_key_context = &swap;
    // F10 and Enter start the archiving, and the Enters that follow answer the disk prompts.
    console.push_keys({keys::F10, keys::ENTER});
    for (int i = 0; i < 30; ++i)
        console.push_key(keys::ENTER);
    EXPECT_EQ(run_program({"C:\\FK\\DORPAK.EXE"}), 0) << screen_dump();
    // No key follows the last volume for certain, so it may still be in the drive and is shelved
    // here.
    for (auto& e : fs::directory_iterator(root / "A"))
        fs::rename(e.path(), fs::path(root / "shelf") / e.path().filename());
    auto written = volumes_in(root / "out");
    // At least three volumes, so the comparison covers a first, a middle and a final one.
    EXPECT_GE(written.size(), 3u);
    EXPECT_EQ(written, volumes_in(root / "shelf"));
}

TEST_F(Cli, ExtractOfClimbingPathsWritesNothingOutsideTheOutputDirectory) {
    write_file(
        root / "arch/ARCHIWUM.A01",
        archive_of_abc_records({"C:\\..\\..\\..\\ESC1.DAT", "..\\..\\ESC2.DAT", "D:\\..\\ESC3.DAT",
                                "C:\\A\\..\\..\\..\\ESC4.DAT", "C:\\OK.DAT"}));
    // The output directory lies two levels below the root, so a path followed literally would
    // still land inside the tree searched below: from x/C, the three steps up of ESC1 lead to the
    // root itself.
    make_dirs(root / "deep/x");
    Result x = cli({"extract", root / "arch", "--to", root / "deep/x"});
    EXPECT_EQ(x.status, 0) << x.err;
    // The harmless record comes after the climbing ones and must still be extracted.
    EXPECT_EQ(read_file(root / "deep/x/C/OK.DAT"), "ABC");
    for (auto& e : fs::recursive_directory_iterator(root.path())) {
        std::string p = e.path().string();
        // An ESC file inside the output directory is allowed; one whose path does not begin there
        // is a failure.
        if (p.find("ESC") != std::string::npos && p.find(root / "deep/x/") != 0)
            ADD_FAILURE() << "written outside the output directory: " << p;
    }
    EXPECT_FALSE(file_exists(root / "deep/ESC1.DAT"));
    EXPECT_FALSE(file_exists(root / "ESC2.DAT"));
}

// Status 4 stands for damaged data, 3 for a missing volume and 2 for a wrong command line, so a
// script can tell them apart.
TEST_F(Cli, DamagedAndMissingVolumesGiveDistinctStatuses) {
    ASSERT_EQ(
        cli({"create", root / "out", "--list", root / "C/FK/dorpak.ini", "--volume-size", "12000"},
            env)
            .status,
        0);
    // A flipped byte in the data of the first record.
    std::string v1 = read_file(root / "out/ARCHIWUM.A01");
    std::string damaged = v1;
    // The volume header and the path, attribute, stamp and size fields of the first record end
    // well before offset 200, so the flipped bit spoils file data and the report can still name
    // the file.
    damaged[200] = char(damaged[200] ^ 0x20);
    write_file(root / "bad/ARCHIWUM.A01", damaged);
    fs::copy_file(root / "out/ARCHIWUM.A02", root / "bad/ARCHIWUM.A02");
    // The number of volumes depends on the compression, so those from 3 to 9 are copied as far as
    // they exist. With one left out, the result would be status 3.
    for (int i = 3; i <= 9; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "ARCHIWUM.A%02d", i);
        if (file_exists(root / ("out/" + std::string(name))))
            fs::copy_file(root / ("out/" + std::string(name)), root / ("bad/" + std::string(name)));
    }
    Result d = cli({"verify", root / "bad"});
    EXPECT_EQ(d.status, 4) << d.err;
    EXPECT_NE(d.err.find("KONTA.DBF"), std::string::npos) << d.err;

    // Volume 2 missing.
    write_file(root / "missing/ARCHIWUM.A01", v1);
    // The flag of volume 1 says that more follow, so the absent second volume must be noticed and
    // named.
    Result m = cli({"verify", root / "missing"});
    EXPECT_EQ(m.status, 3) << m.err;
    EXPECT_NE(m.err.find("ARCHIWUM.A02"), std::string::npos) << m.err;

    // A missing argument, an unknown command and a volume size too small to use are all usage
    // errors.
    EXPECT_EQ(cli({"verify"}).status, 2);
    EXPECT_EQ(cli({"frobnicate"}).status, 2);
    EXPECT_EQ(cli({"create", root / "o2", "--volume-size", "12"}).status, 2);
    Result help = cli({"extract", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--overwrite"), std::string::npos);
}

TEST_F(Cli, EveryThreadCountGivesTheSameArchiveListingAndFiles) {
    // A record large enough to be decoded in pieces by several workers.
    files["FK/DANE/DUZY.DBF"] = table_like(1500000, 5) + random_bytes(600000, 6);
    write_file(root / "C/FK/DANE/DUZY.DBF", files["FK/DANE/DUZY.DBF"]);
    const std::string list = root / "C/FK/dorpak.ini";
    ASSERT_EQ(
        cli({"create", root / "one", "--list", list, "--volume-size", "300000", "--threads", "1"},
            env)
            .status,
        0);
    // The run with one thread is the reference for all the others.
    const auto serial = volumes_in(root / "one");
    ASSERT_GE(serial.size(), 3u);
    const Result serial_list = cli({"list", root / "one", "--threads", "1"});
    ASSERT_EQ(serial_list.status, 0) << serial_list.err;
    for (const char* threads : {"2", "3", "8"}) {
        SCOPED_TRACE(threads);
        const std::string out = root / (std::string("out") + threads);
        Result c = cli(
            {"create", out, "--list", list, "--volume-size", "300000", "--threads", threads}, env);
        ASSERT_EQ(c.status, 0) << c.err;
        // The source files are not rewritten between the runs, so their stamps agree and the
        // archives can be compared byte for byte.
        EXPECT_TRUE(volumes_in(out) == serial);

        // Reads the reference archive and not the new one, so a fault in writing cannot hide one
        // in reading.
        Result l = cli({"list", root / "one", "--threads", threads});
        EXPECT_EQ(l.status, 0) << l.err;
        EXPECT_EQ(l.out, serial_list.out);
        EXPECT_EQ(cli({"verify", root / "one", "--threads", threads}).status, 0);
        const std::string x = root / (std::string("x") + threads);
        Result e = cli({"extract", root / "one", "--to", x, "--threads", threads});
        ASSERT_EQ(e.status, 0) << e.err;
        for (auto& [path, contents] : files) {
            std::string host = path == "FK/RAPORT.TXT" ? "/C/RAPORT.TXT" : "/C/" + path;
            EXPECT_EQ(read_file(x + host), contents) << host;
        }
    }
    // Zero, a negative number, no number and one above the limit must be refused with the usage
    // status, and the message must name the option.
    for (const char* bad : {"0", "-1", "x", "2000"}) {
        Result r = cli({"verify", root / "one", "--threads", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--threads"), std::string::npos) << r.err;
    }
}
