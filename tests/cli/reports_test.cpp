// What dorpak-cli tells a script: the line each extract and create ends
// with, patterns and list entries that match nothing, an archive that would
// need more than 100 volumes, a volume that cannot be closed, volumes too
// short for what they should hold, files that change while they are read,
// and record paths from an archive that never reach the terminal raw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_runner.h"
#include "common/common.h"
#include "operations/operations.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "support/test_support.h"

using namespace testing_support;
using cli_tests::Env;
using cli_tests::Result;
using cli_tests::with;
namespace fs = std::filesystem;

namespace {

// Forwards to cli_tests::cli with an empty environment list by default. The volume-closing test
// uses `before` for the fiu-run words that have to wrap the command.
Result run_cli(const std::vector<std::string>& args, const Env& env = {},
               const std::vector<std::string>& before = {}) {
    return cli_tests::cli(args, env, before);
}

// std::getline drops the newline and gives no extra entry for a final one, so "a\n\nb\n" becomes
// "a", "", "b", and empty text becomes an empty list. The empty line in the middle is kept, so a
// stray blank line in a report fails the comparisons below.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Empty output gives an empty string, because back() on an empty vector is undefined. A run that
// says nothing then fails its comparison instead of crashing the test.
std::string last_line(const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? std::string() : lines.back();
}

// Whether `text` holds a control byte (as a terminal would take it).
bool has_control_byte(const std::string& text) {
    // The bytes are read as unsigned. With a signed char, the UTF-8 bytes of ą (C4 85) would be
    // negative, hence below 0x20, and would be reported as control bytes. Only the newline is
    // excused; a tab or a carriage return counts.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    return false;
}

// A volume 1 header for a stream of files of `total` bytes, final or not.
std::string first_header(uint32_t total, bool final) {
    // The result is six bytes long: the volume 1 check below compares it with substr(0, 6), and a
    // header followed by the four characters C:\K makes the ten-byte volume.
    return volume_header(1, final, total);
}

// Lays out a host directory that stands for drive C:, with three files in DANE (one of them
// empty), one file in FK and a list that names all four. googletest builds a new fixture for each
// test, so every test starts with its own root and may change these files freely.
class CliReports : public ::testing::Test {
  protected:
    void SetUp() override {
        // The zone is set in this process too, because create_in_process runs the command here and
        // not as a child with `env`. tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        write_file(root / "C/FK/DANE/KONTA.DBF", random_bytes(30000, 1));
        // An empty file still gets a record and counts among the files written, but it brings no
        // data. A list that matches this file alone therefore has nothing to archive.
        write_file(root / "C/FK/DANE/PUSTY.DAT", "");
        write_file(root / "C/FK/DANE/OBROTY.DAT", table_like(12000, 2));
        write_file(root / "C/FK/RAPORT.TXT", table_like(5000, 3));
        // One entry is a full path with wildcards, the other a bare name that is looked up in the
        // list's own directory, C:\FK. Together they choose 3 + 1 = 4 files; LISTA.INI lies in FK
        // and matches neither entry.
        write_file(root / "C/FK/LISTA.INI", "C:\\FK\\DANE\\*.*\r\nRAPORT.TXT\r\n");
        env = Env{"TZ=UTC", "DORPAK_DRIVE_C=" + (root / "C")};
    }
    // Runs create with drive C: mapped by `env` and puts the words of `more` after the list. The
    // status is left for the caller to check, since several tests expect a failure.
    Result create(const std::string& out, const std::string& list,
                  const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"create", out, "--list", list};
        args.insert(args.end(), more.begin(), more.end());
        return run_cli(args, env);
    }
    TempDir root;
    Env env;
};

} // namespace

TEST_F(CliReports, ExtractAndCreateEndWithWhatBecameOfTheFiles) {
    // A file of 4 GiB (sparse) cannot be described by a record: left out.
    write_file(root / "C/FK/WIELKI/DUZY.DAT", "");
    // The size is 4294967296, one more than 32 bits can hold. The widening to uint64_t has to come
    // before the shift, as 4 << 30 does not fit in an int.
    fs::resize_file(root / "C/FK/WIELKI/DUZY.DAT", uint64_t(4) << 30);
    write_file(root / "C/FK/Z_DUZYM.INI", "C:\\FK\\DANE\\*.*\r\nC:\\FK\\WIELKI\\*.*\r\n");
    // The cases share this directory and run in order: the first writes the archive that the
    // extract cases read, and the fourth needs the files that the third left in x.
    const std::string out = root / "out";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string last;                   // the line the run ends with
        // Compared as a whole list, so a line too many, a line missing or a changed order fails as
        // well.
        std::vector<std::string> also_said; // lines before it
    };
    // In the extract cases the three counts add up to the 4 records read. With *.DAT over an
    // earlier extract, OBROTY and PUSTY are chosen but already there (2 passed over), while KONTA
    // and RAPORT are not chosen (2 left out). Records left out by a pattern do not spoil the
    // status: the last case ends with 0. A file passed over, or a pattern that matches no record,
    // makes it 1.
    const Case cases[] = {
        {"create",
         {"create", out, "--list", root / "C/FK/LISTA.INI", "--volume-size", "10240"},
         0,
         "dorpak-cli: 5 volumes written to " + out + ": 4 files written, 0 left out, 0 passed over",
         {}},
        {"create with a file left out",
         {"create", root / "out2", "--list", root / "C/FK/Z_DUZYM.INI"},
         1,
         "dorpak-cli: 1 volume written to " + root / "out2" +
             ": 3 files written, 1 left out, 0 passed over",
         {"dorpak-cli: 4 GiB or larger, left out: C:\\FK\\WIELKI\\DUZY.DAT"}},
        {"extract",
         {"extract", out, "--to", root / "x"},
         0,
         "dorpak-cli: 4 records read: 4 files written, 0 left out, 0 passed over",
         {}},
        {"extract again: the files chosen are there already",
         {"extract", out, "--to", root / "x", "*.DAT"},
         1,
         "dorpak-cli: 4 records read: 0 files written, 2 left out, 2 passed over",
         {"dorpak-cli: exists, not overwritten (use --overwrite): C:\\FK\\DANE\\OBROTY.DAT",
          "dorpak-cli: exists, not overwritten (use --overwrite): C:\\FK\\DANE\\PUSTY.DAT"}},
        {"a pattern that matches no record",
         {"extract", out, "--to", root / "y", "konta.dbf", "*.XYZ", "C:\\INNY\\*.*"},
         1,
         "dorpak-cli: 4 records read: 1 file written, 3 left out, 0 passed over",
         {"dorpak-cli: PATTERN *.XYZ matches no record",
          "dorpak-cli: PATTERN C:\\INNY\\*.* matches no record"}},
        {"patterns that each match",
         {"extract", out, "--to", root / "z", "RAPORT.TXT", "C:\\FK\\DANE\\K*"},
         0,
         "dorpak-cli: 4 records read: 2 files written, 2 left out, 0 passed over",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run_cli(c.args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(last_line(r.err), c.last) << r.err;
        std::vector<std::string> said = lines_of(r.err);
        // The last line has been compared on its own, so it is taken off before the rest is
        // checked. The guard is needed because pop_back on an empty vector is undefined.
        if (!said.empty()) said.pop_back();
        EXPECT_EQ(said, c.also_said) << r.err;
    }
    // Agrees with the "5 volumes" of the first case, and shows that the extract runs in between
    // added nothing to the archive's directory.
    EXPECT_EQ(names_in(out).size(), 5u);
    // The pattern was typed in lower case, yet the file gets the name and folders of its record,
    // below a folder for the drive letter.
    EXPECT_TRUE(file_exists(root / "y/C/FK/DANE/KONTA.DBF"));
}

TEST_F(CliReports, AListThatMatchesNothingNamesItsEntriesAndTheDirectoriesOfTheirDrives) {
    // D: is mapped to an empty directory and Q: is not mapped at all, which gives the two
    // different endings of the message.
    make_dirs(root / "D");
    const std::string c_root = root / "C";
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::string> said;
    };
    // Entries are reported in the order of the list and in upper case, so d:\x.dat comes back as
    // D:\X.DAT. Only the bare name BRAK.TXT gets the "relative to" part. In the second case
    // PUSTY.DAT does match, so it is not named, but its zero bytes still leave nothing to archive.
    const Case cases[] = {
        {"no entry matches a file",
         "C:\\FK\\NIC\\*.DAT\r\nd:\\x.dat\r\nQ:\\A.DAT\r\nBRAK.TXT\r\n",
         {"dorpak-cli: list entry C:\\FK\\NIC\\*.DAT matches no file (C: is " + c_root + ")",
          "dorpak-cli: list entry D:\\X.DAT matches no file (D: is " + root / "D" + ")",
          "dorpak-cli: list entry Q:\\A.DAT matches no file (Q: is not mapped)",
          "dorpak-cli: list entry BRAK.TXT matches no file (C: is " + c_root +
              ", relative to C:\\FK)",
          "dorpak-cli: nothing to archive: the list names no file with data"}},
        {"an entry matches only an empty file",
         "C:\\FK\\DANE\\PUSTY.DAT\r\nC:\\FK\\NIC.DAT\r\n",
         {"dorpak-cli: list entry C:\\FK\\NIC.DAT matches no file (C: is " + c_root + ")",
          "dorpak-cli: nothing to archive: the list names no file with data"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root / "C/FK/NIC.INI", c.list);
        // The result must not depend on an earlier case: both fail with status 5, so sharing one
        // output directory is harmless here.
        Result r = run_cli({"create", root / "out", "--list", root / "C/FK/NIC.INI"},
                           with(env, {"DORPAK_DRIVE_D=" + (root / "D")}));
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_EQ(lines_of(r.err), c.said) << r.err;
    }
}

TEST_F(CliReports, MoreThanOneHundredVolumesStopBeforeVolumeOneIsWrittenOver) {
    // Random bytes grow under the coder: far more than 100 volumes of 10240.
    const std::string data = random_bytes(900000, 5);
    // 100 volumes of 10240 bytes hold 1024000 bytes, headers included, so these 900000 bytes pass
    // the limit only if coding makes them about 124000 bytes longer. Data that compresses would
    // not reach the error.
    write_file(root / "C/LOS/LOSOWE.BIN", data);
    write_file(root / "C/LOS/LISTA.INI", "C:\\LOS\\LOSOWE.BIN\r\n");
    const std::string list = root / "C/LOS/LISTA.INI";

    Result r = create(root / "out", list, {"--volume-size", "10240"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("needs more than 100 volumes of 10240 bytes"), std::string::npos) << r.err;
    // Volume numbers are written with two digits, modulo 100: volume 100 is A00 and volume 101
    // would be A01 again. That is why the run has to stop before it opens volume 101.
    EXPECT_NE(r.err.find("volume 101 would be written over ARCHIWUM.A01"), std::string::npos);
    EXPECT_NE(r.err.find("The volumes in " + root / "out" + " are an incomplete archive"),
              std::string::npos)
        << r.err;
    // Kept in a variable because the last check of this test looks for the same sentence with the
    // number filled in.
    const std::string said = "The smallest --volume-size that holds it in 100 volumes is ";
    // The position has to be asserted before it is used: npos plus the length would wrap round to
    // a small offset, and a number would be read from the wrong place. std::stoull takes the
    // digits and stops at the full stop after them.
    size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    const uint64_t smallest = std::stoull(r.err.substr(at + said.size()));

    // Volume 1 is still volume 1: full (flag 0), with the total size.
    const std::set<std::string> names = names_in(root / "out");
    // All 100 volumes of the failed run stay on the disk, which is why the message has to call
    // them an incomplete archive.
    EXPECT_EQ(names.size(), 100u);
    const std::string v1 = read_file(root / "out/ARCHIWUM.A01");
    EXPECT_EQ(v1.size(), 10240u);
    EXPECT_EQ(v1.substr(0, 6), first_header(900000, false));
    // The path begins right after the six header bytes. These are the first 16 of its 17
    // characters, so a volume 1 overwritten with later data would not pass.
    EXPECT_EQ(v1.substr(6, 16), "C:\\LOS\\LOSOWE.BI");

    // That size is enough, and one byte less is not.
    Result fits = create(root / "fits", list, {"--volume-size", std::to_string(smallest)});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_LE(names_in(root / "fits").size(), 100u);
    // Neither verify nor extract is given a drive mapping; they need only the archive's directory
    // and, for extract, the target.
    EXPECT_EQ(run_cli({"verify", root / "fits"}).status, 0);
    Result x = run_cli({"extract", root / "fits", "--to", root / "x"});
    EXPECT_EQ(x.status, 0) << x.err;
    // Compared inside EXPECT_TRUE, so a failure does not print 900000 bytes twice.
    EXPECT_TRUE(read_file(root / "x/C/LOS/LOSOWE.BIN") == data);
    // The size named must not depend on the size tried: 10240 and smallest - 1 both have to give
    // the same number.
    Result less = create(root / "less", list, {"--volume-size", std::to_string(smallest - 1)});
    EXPECT_EQ(less.status, 5) << less.err;
    EXPECT_NE(less.err.find(said + std::to_string(smallest) + "."), std::string::npos) << less.err;
}

TEST_F(CliReports, AVolumeThatCannotBeClosedIsADiskErrorNamingItsPathAndTheHostsReason) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "libfiu's preload wrappers do not run under AddressSanitizer";
#endif
    // Both the program and its preload library are needed. The library is looked for at this one
    // path, so a host that keeps it elsewhere skips the test too.
    if (!on_path("fiu-run") || !fs::exists("/usr/lib/fiu/fiu_posix_preload.so"))
        GTEST_SKIP() << "libfiu (fiu-utils) is not installed";
    struct Case {
        const char* name;
        const char* failure; // libfiu's failure point and errno
        // Has to be the same error as the failinfo number in `failure` (on Linux 5 is EIO and 28
        // is ENOSPC), because the expected message is built from strerror of this value.
        int host_error;
    };
    // The failure points are enabled without a probability, so the function fails whenever it is
    // called. A sync that fails is reported with the same words as a close that fails; only the
    // host's reason differs.
    const Case cases[] = {
        {"the close fails", "posix/io/oc/close,failinfo=5", EIO},
        {"the sync finds the disk full", "posix/io/sync/fsync,failinfo=28", ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error number makes the names differ, out-5 and out-28, so neither case can find a
        // volume of the other.
        const std::string out = root / (std::string("out-") + std::to_string(c.host_error));
        Result r = run_cli({"create", out, "--list", root / "C/FK/LISTA.INI"}, env,
                           {"fiu-run", "-x", "-c", std::string("enable name=") + c.failure});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_EQ(last_line(r.err), "dorpak-cli: cannot close volume " + out +
                                        "/ARCHIWUM.A01: " + std::strerror(c.host_error) +
                                        "; the volumes in " + out + " are an incomplete archive")
            << r.err;
        // The volume that could not be vouched for is not left behind.
        EXPECT_FALSE(file_exists(out + "/ARCHIWUM.A01"));
    }
}

TEST_F(CliReports, ShortVolumesAndAFirstRecordWithoutAPathEndNameTheVolumeNotTheirBytes) {
    // Bytes that a path would be made of, with a control byte, and no
    // terminator among them.
    std::string garbage;
    // ESC stands at 3, 10, 17 and so on; the other bytes run from 0x41 to 0x72, so none is zero.
    // 300 bytes without a terminator go past the limit of 255 characters. The text begins with
    // "ABC", which is why that case forbids "ABC" in the message.
    for (int i = 0; i < 300; ++i)
        garbage += char(i % 7 == 3 ? 0x1B : 0x41 + i % 50);
    struct Case {
        const char* name;
        std::vector<std::string> volumes;
        std::string said;
        std::string unsaid; // must not appear
    };
    const std::string dir = root / "arch";
    // The two volumes shorter than six bytes fail at the header, before a record is spoken of. In
    // the next three the first record's path never ends, so the message names the volume where
    // reading gave up (A02 when the path runs on into volume 2) and quotes none of the path. In
    // the last, record 1 is whole and the five bytes after it begin record 2, so what was read of
    // that path is shown and no volume is named.
    const Case cases[] = {
        {"an empty volume 1",
         {""},
         "damaged archive: ARCHIWUM.A01 is 0 bytes long, too short for its 6-byte header (" + dir +
             "/ARCHIWUM.A01)",
         "record"},
        {"volume 1 of three bytes",
         {std::string("\x01\x03\x00", 3)},
         "damaged archive: ARCHIWUM.A01 is 3 bytes long, too short for its 6-byte header (" + dir +
             "/ARCHIWUM.A01)",
         "record"},
        {"a first record whose path never ends",
         {first_header(3, true) + garbage},
         "damaged archive: the first record's head is damaged before its path ends (path longer "
         "than 255 characters; " +
             dir + "/ARCHIWUM.A01)",
         "ABC"},
        {"a ten-byte volume 1 whose record runs on into volume 2",
         {first_header(3, false) + "C:\\K", std::string(1, '\x01') + garbage},
         "damaged archive: the first record's head is damaged before its path ends (path longer "
         "than 255 characters; " +
             dir + "/ARCHIWUM.A02)",
         "C:\\K"},
        {"a ten-byte final volume 1",
         {first_header(3, true) + "C:\\K"},
         "damaged archive: the first record's head is damaged before its path ends (archive ends "
         "inside a record header; " +
             dir + "/ARCHIWUM.A01)",
         "C:\\K"},
        {"a later record cut inside its path keeps what was read of it",
         {archive_of_abc_records({"C:\\A.DAT"}) + "C:\\DA"},
         "damaged archive: record 2 (C:\\DA): archive ends inside a record header",
         "ARCHIWUM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the A02 of the two-volume case would still lie beside the single volume of
        // the case after it.
        fs::remove_all(dir);
        for (int k = 0; k < int(c.volumes.size()); ++k) {
            char name[16];
            // Index 0 gives ARCHIWUM.A01 and index 1 gives ARCHIWUM.A02. The modulo keeps the
            // number at two digits, so the name always fits the buffer.
            std::snprintf(name, sizeof name, "ARCHIWUM.A%02d", (k + 1) % 100);
            write_file(dir + "/" + name, c.volumes[size_t(k)]);
        }
        Result r = run_cli({"verify", dir});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(last_line(r.err), "dorpak-cli: " + c.said);
        // Searched in everything the run said, not just in its last line.
        EXPECT_EQ(r.err.find(c.unsaid), std::string::npos) << r.err;
        EXPECT_FALSE(has_control_byte(r.err)) << r.err;
    }
}

TEST_F(CliReports, RecordPathsFromAnArchiveReachTheTerminalWithControlBytesEscaped) {
    // Drawn in code page 852: an escape sequence, a bell, DEL, a Polish letter.
    const std::string hostile = "C:\\A\x1B[2J\x07.DAT";
    // 0xA5 is ą in code page 852. It is a letter, so it must come out as readable UTF-8, while the
    // DEL beside it must be escaped.
    const std::string polish = "C:\\\xA5\x7F.DAT";
    const std::string archive = archive_of_abc_records({hostile, polish});
    write_file(root / "arch/ARCHIWUM.A01", archive);
    std::string damaged = archive;
    // The offset is 6 for the volume header, 13 + 1 for the path and its terminator, then 10 + 1 +
    // 6 up to the check: byte 37. One flipped bit is enough for verify to refuse the record. The
    // sum follows the record layout and has to change with it.
    damaged[6 + hostile.size() + 1 + 10 + 1 + 6] ^= 0x40; // the first trailing check
    write_file(root / "bad/ARCHIWUM.A01", damaged);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said; // on standard output or error
    };
    // A control byte is shown as a backslash, an x and two hex digits. In JSON that backslash is
    // doubled like those of the path, so a parser gives back the same text that the plain listing
    // shows.
    const Case cases[] = {
        {"list", {"list", root / "arch"}, 0, {"C:\\A\\x1b[2J\\x07.DAT ", "C:\\ą\\x7f.DAT "}},
        {"list --json",
         {"list", root / "arch", "--json"},
         0,
         {"\"path\": \"C:\\\\A\\\\x1b[2J\\\\x07.DAT\"", "\"path\": \"C:\\\\ą\\\\x7f.DAT\""}},
        {"verify of a damaged record",
         {"verify", root / "bad"},
         4,
         {"dorpak-cli: damaged archive: record 1 (C:\\A\\x1b[2J\\x07.DAT): trailing check"}},
        {"extract, where the names cannot be made",
         {"extract", root / "arch", "--to", root / "x"},
         1,
         {"C:\\A\\x1b[2J\\x07.DAT\n", "C:\\ą\\x7f.DAT\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run_cli(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The listings go to standard output and the complaints to standard error, so the two are
        // joined for the search. They are checked separately for control bytes below.
        for (const std::string& s : c.said)
            EXPECT_NE((r.out + r.err).find(s), std::string::npos) << s << "\n" << r.out << r.err;
        EXPECT_FALSE(has_control_byte(r.out)) << r.out;
        EXPECT_FALSE(has_control_byte(r.err)) << r.err;
    }
}

// ---------------------------------------------------------------- a file that changes

namespace {

// source_opened is told only the DOS path, so the host path of the file to change is handed over
// here. The test has to set it before the run.
std::string growing_host_path;

// dorpak-cli's frontend, but a listed file grows the moment it is open.
struct GrowingFrontend : cli::CliFrontend {
    // Compares with the DOS path, so the other listed files stay as they are. The old contents are
    // read in full before the file is written again with 8 more bytes, 30000 becoming 30008.
    void source_opened(const char* source_path) override {
        if (std::strcmp(source_path, "C:\\FK\\DANE\\KONTA.DBF") == 0)
            write_file(growing_host_path, read_file(growing_host_path) + "DOPISANE");
    }
};

// Runs dorpak-cli create in this process with `frontend`, so that the file
// can be changed at the very moment it is open; the exit status and
// standard error.
Result create_in_process(const std::vector<std::string>& args, const std::string& c_root,
                         cli::CliFrontend* frontend) {
    fresh_program();
    // The reset has to come before the frontend is set, since it would wipe the pointer.
    cli::g_run = cli::Run{};
    cli::g_run.frontend = frontend;
    // The command runs in this process, so the mapping has to be in this process's own
    // environment.
    setenv("DORPAK_DRIVE_C", c_root.c_str(), 1);
    ::testing::internal::CaptureStderr();
    Result r{-1, "", ""};
    // The command can end in two ways, by returning its status or by throwing ProgramTermination
    // with an exit code. Both are turned into the status that a caller of the program would see.
    try {
        r.status = cli::command_create(args);
    } catch (const platform::ProgramTermination& end) {
        r.status = end.exit_code;
    }
    // Taken after the catch, so what was printed before an early termination is kept too.
    r.err = ::testing::internal::GetCapturedStderr();
    unsetenv("DORPAK_DRIVE_C");
    // The frontend belongs to the calling test and dies with it, so the pointer must not stay in
    // the global state. The mapping and the program's state are cleared for the same reason: later
    // tests run in this process.
    cli::g_run = cli::Run{};
    fresh_program();
    return r;
}

} // namespace

TEST_F(CliReports, AFileThatGrowsWhileItIsArchivedIsNamedAndTheRunEndsWithStatusOne) {
    // Read before the run, because the file on the host is changed during it and can no longer
    // serve for the comparison.
    const std::string original = read_file(root / "C/FK/DANE/KONTA.DBF");
    growing_host_path = root / "C/FK/DANE/KONTA.DBF";
    GrowingFrontend growing;
    // The arguments begin with the output directory: command_create is called directly, so there
    // is no "create" word to take off.
    Result r =
        create_in_process({root / "out", "--list", root / "C/FK/LISTA.INI"}, root / "C", &growing);
    // All four files were written, yet the status is 1, so a script can notice the doubtful copy
    // without reading the text.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_of(r.err),
              (std::vector<std::string>{
                  "dorpak-cli: changed while read, its copy may be incomplete or inconsistent: "
                  "C:\\FK\\DANE\\KONTA.DBF",
                  "dorpak-cli: 1 volume written to " + root / "out" +
                      ": 4 files written (1 changed while read), 0 left out, 0 passed over"}))
        << r.err;
    // The record holds the file as it was when it was opened.
    Result x = run_cli({"extract", root / "out", "--to", root / "x"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(read_file(root / "x/C/FK/DANE/KONTA.DBF") == original);
}
