// dorpak-cli salvage on sets that the program made and that were then
// damaged as old disks are: for each, every record the damage does not
// touch comes back byte for byte, nothing wrong stands under a record's own
// name, the exit status tells whether anything was lost, and nothing is
// written outside OUTDIR.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace cli_tests;
namespace fs = std::filesystem;

namespace {

// Cases below cut volume 2 at byte 5000 and blank bytes 4096 to 4607 of volume 3, so a smaller
// size here could make those edits lengthen a volume or throw instead of damaging it.
constexpr int VOLUME_SIZE = 12000;

// "C:\FK\DANE\A.DAT" -> "C/FK/DANE/A.DAT"; a bare name goes below C:.
std::string host_of(const std::string& dos_path) {
    std::string p = dos_path;
    if (p.size() >= 2 && p[1] == ':')
        p = p.substr(0, 1) + p.substr(2);
    else
        p = "C\\" + p;
    // Runs last so that the backslash put in for a bare name is turned as well: "A.DAT" becomes
    // "C\A.DAT" and then "C/A.DAT".
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// A record covers the half-open range from start to end, counted in the joined stream and not in a
// volume file. The path stands first in it, so start + path_length() is the index of the path's
// terminator.
struct RecordAt {
    std::string dos_path;
    std::string contents;
    size_t start = 0; // in the archive stream
    size_t end = 0;   // the start of the next record, or the stream's end
    size_t path_length() const { return dos_path.size(); }
};

// An archive the program made, with the place of every record in its
// stream and of every volume's part of the stream.
struct Archive {
    std::map<int, std::string> volumes; // number -> bytes
    std::vector<RecordAt> records;
    // Ascending by volume number and by index together, which where() relies on when it keeps the
    // last volume that begins at or before an index.
    std::map<int, size_t> base; // volume -> stream index of its first stream byte

    // Bytes at the front of a volume file that are not part of the stream. make_archive strips
    // them when it joins the volumes, and the functions below add or subtract them to pass between
    // file offsets and stream indexes.
    size_t header(int volume) const { return volume == 1 ? 6 : 1; }
    // The volume and the offset in it of stream index i.
    std::pair<int, size_t> where(size_t i) const {
        // Walks the volumes upwards and keeps the last one whose part starts at or before i. With
        // a volume 1 of 12000 bytes, volume 2 has base 11994, so index 12000 gives volume 2 and
        // offset 12000 - 11994 + 1 = 7.
        int v = base.begin()->first;
        for (const auto& [number, at] : base)
            if (at <= i) v = number;
        return {v, i - base.at(v) + header(v)};
    }
    // The inverse of where(). The offset must be at least header(volume): a smaller one lands in
    // the volume before, or wraps round below zero for volume 1.
    size_t stream_index(int volume, size_t offset) const {
        return base.at(volume) + offset - header(volume);
    }
    // One past the volume's last stream byte, which equals the base of the next volume if there is
    // one. Together with base it gives the half-open range used for a volume that is lost as a
    // whole.
    size_t stream_end(int volume) const {
        return base.at(volume) + volumes.at(volume).size() - header(volume);
    }
};

// Writes the files below a host directory that stands for drive C, has the program pack them, then
// reads the volumes back and locates the records in the bytes. Paths in `files` use forward
// slashes and need at least one directory, since the part before the last slash becomes a line of
// the list.
Archive make_archive(const std::string& root, const std::string& dir,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    Archive a;
    std::string list;
    // A set, so that a directory holding several files gives one line in the list and not one for
    // each file.
    std::set<std::string> dirs;
    for (const auto& [path, contents] : files) {
        write_file(root + "/C/" + path, contents);
        dirs.insert(path.substr(0, path.rfind('/')));
    }
    for (const std::string& d : dirs) {
        std::string dos = d;
        std::replace(dos.begin(), dos.end(), '/', '\\');
        list += "C:\\" + dos + "\\*.*\r\n";
    }
    write_file(root + "/C/LISTA.INI", list);
    Result c = cli({"create", root + "/" + dir, "--list", root + "/C/LISTA.INI", "--volume-size",
                    std::to_string(VOLUME_SIZE)},
                   Env{"TZ=UTC", "DORPAK_DRIVE_C=" + (root + "/C")});
    EXPECT_EQ(c.status, 0) << c.err;
    std::string stream;
    // Volumes are read from number 1 up to the first that does not exist, so the numbers in the
    // map have no gaps.
    for (int n = 1; file_exists(root + "/" + dir + "/" + volume_file_name(n)); ++n) {
        a.volumes[n] = read_file(root + "/" + dir + "/" + volume_file_name(n));
        // Taken before the volume's bytes are appended, while the stream's length is still the
        // index its first byte will get.
        a.base[n] = stream.size();
        stream += a.volumes[n].substr(a.header(n));
    }
    for (const auto& [path, contents] : files) {
        std::string dos = "C:\\" + path;
        std::replace(dos.begin(), dos.end(), '/', '\\');
        // The search runs over the joined stream, so a path split between two volumes is found
        // too. The zero byte after the path keeps it from matching the beginning of a longer path.
        size_t at = stream.find(dos + std::string(1, '\0'));
        EXPECT_NE(at, std::string::npos) << dos;
        a.records.push_back({dos, contents, at, 0});
    }
    // The records may stand in another order than `files`, and the end of one is known only from
    // the start of the next. The sort must therefore come before the loop that fills in `end`,
    // where the last record runs to the end of the stream.
    std::sort(a.records.begin(), a.records.end(),
              [](const RecordAt& x, const RecordAt& y) { return x.start < y.start; });
    for (size_t i = 0; i < a.records.size(); ++i)
        a.records[i].end = i + 1 < a.records.size() ? a.records[i + 1].start : stream.size();
    return a;
}

// Every file below `dir` (relative path -> contents).
std::map<std::string, std::string> files_below(const std::string& dir) {
    std::map<std::string, std::string> out;
    // A run that writes nothing may leave no OUTDIR at all, and the iterator below would throw on
    // a missing directory.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out[e.path().string().substr(dir.size() + 1)] = read_file(e.path());
    return out;
}

// One damaged set: the volumes of the main directory, those of a second
// SOURCE given before it (if any), and the stream ranges of the archive
// that the damage touched.
struct Damaged {
    // A number that is absent means no such file, while an empty string means a file of zero
    // bytes. The two are separate cases for salvage.
    std::map<int, std::string> volumes;
    std::map<int, std::string> first_source;
    // Half-open ranges that may overlap. A record that shares even one byte with a range is
    // excused from coming back whole, so a range that is too wide weakens the test and one that is
    // too narrow makes it fail wrongly.
    std::vector<std::pair<size_t, size_t>> touched;
};

// The two archives are made once and shared by the tests, which must not change them. A test takes
// a copy from intact(), damages that and works in a temporary directory of its own.
class Salvage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
        made = new TempDir;
        // The sizes are chosen for their edges: an empty file, a file of one byte, and 25000
        // random bytes, which cannot fit in one volume of 12000. The number of files, 12, is
        // repeated in the summary line that the intact set is checked against.
        std::vector<std::pair<std::string, std::string>> files = {
            {"FK/DANE/KONTA.DBF", table_like(30000, 1)},
            {"FK/DANE/PUSTY.DAT", ""},
            {"FK/DANE/OBROTY.DAT", random_bytes(9000, 2)},
            {"FK/DANE/SKAN.BIN", random_bytes(25000, 3)},
            {"FK/DANE/A.DAT", "A"},
            {"FK/DANE/B.DAT", table_like(2000, 4)},
            {"FK/DANE/C.DAT", table_like(1500, 5)},
            {"FK/DANE/D.DAT", random_bytes(3000, 6)},
            {"FK/DANE/E.DAT", table_like(4000, 7)},
            {"FK/DANE/F.DAT", table_like(800, 8)},
            {"FK/DANE/DUZY.DAT", table_like(60000, 9)},
            {"FK/RAPORT.TXT", table_like(5000, 10)},
        };
        ours = new Archive(make_archive(made->path() + "/ours", "set", files));
        // Another archive, whose volume 2 holds whole records of its own.
        std::vector<std::pair<std::string, std::string>> other = {
            {"INNE/X1.DAT", random_bytes(8000, 20)}, {"INNE/X2.DAT", table_like(3000, 21)},
            {"INNE/X3.DAT", table_like(2500, 22)},   {"INNE/X4.DAT", random_bytes(6000, 23)},
            {"INNE/X5.DAT", table_like(20000, 24)},
        };
        foreign = new Archive(make_archive(made->path() + "/other", "set", other));
    }
    static void TearDownTestSuite() {
        delete ours;
        delete foreign;
        delete made;
    }

    // A record in the middle of the set that lies within one volume and
    // has data enough to damage.
    static const RecordAt& inner_record() {
        for (size_t i = 2; i < ours->records.size(); ++i) {
            const RecordAt& r = ours->records[i];
            // The record's first and last bytes must lie in the same volume. Its length must
            // exceed the path, the 12 bytes from the terminator through the header check, and 40
            // more: with a path of 16 characters, more than 68 bytes.
            if (ours->where(r.start).first == ours->where(r.end - 1).first &&
                r.end - r.start > r.path_length() + 12 + 40)
                return r;
        }
        ADD_FAILURE() << "no record within one volume";
        // Only keeps the returned reference valid; the test has already been marked as failed.
        return ours->records[0];
    }

    // Writes the damaged set, salvages it and checks what every damaged set
    // must give. Returns the result for further checks.
    Result check(const Damaged& d, int status, const std::string& what) {
        TempDir root;
        const std::string set = root / "set", first = root / "first", out = root / "out";
        fs::create_directories(set);
        for (const auto& [n, bytes] : d.volumes)
            write_file(set + "/" + volume_file_name(n), bytes);
        std::vector<std::string> args = {"salvage"};
        if (!d.first_source.empty()) {
            fs::create_directories(first);
            for (const auto& [n, bytes] : d.first_source)
                write_file(first + "/" + volume_file_name(n), bytes);
            // The second directory goes before the main one on the command line, so its copy of a
            // volume is the first that salvage is given.
            args.push_back(first);
        }
        args.push_back(set);
        args.insert(args.end(), {"--to", out});
        // Taken after the inputs are written and before the run, so a changed or deleted input
        // volume shows up as well as a new file.
        const auto outside_before = files_below(root.path());

        Result r = cli(args, {"TZ=UTC"});
        EXPECT_EQ(r.status, status) << what << "\n" << r.out << r.err;

        // Every record the damage does not touch, byte for byte.
        for (const RecordAt& rec : ours->records) {
            bool touched = false;
            // Two half-open ranges overlap when each starts before the other ends. For a record at
            // 100 to 200, damage at 199 to 200 touches it and damage at 200 to 201 does not. An
            // empty range at 0 touches nothing.
            for (const auto& [from, to] : d.touched)
                touched |= from < rec.end && rec.start < to;
            if (touched) continue;
            const std::string host = out + "/" + host_of(rec.dos_path);
            EXPECT_TRUE(file_exists(host)) << what << ": " << rec.dos_path << "\n" << r.out;
            if (file_exists(host)) {
                // Compared inside EXPECT_TRUE so that a mismatch reports the path and does not
                // print thousands of binary bytes.
                EXPECT_TRUE(read_file(host) == rec.contents) << what << ": " << rec.dos_path;
            }
        }
        // Under a record's own name only that record's bytes; a .partial
        // file only beside a record's name, never longer than the record.
        std::map<std::string, const RecordAt*> by_host;
        // Records of the foreign archive are legitimate output too, because a foreign volume can
        // hold whole records that salvage brings back. The pointers stay valid since both archives
        // outlive the test.
        for (const Archive* a : {ours, foreign})
            for (const RecordAt& rec : a->records)
                by_host[host_of(rec.dos_path)] = &rec;
        for (const auto& [name, contents] : files_below(out)) {
            const bool partial = name.size() > 8 && name.substr(name.size() - 8) == ".partial";
            const std::string base = partial ? name.substr(0, name.size() - 8) : name;
            if (!by_host.count(base)) {
                ADD_FAILURE() << what << ": unexpected file " << name;
                continue;
            }
            // Here a .partial file is held to its length alone; its bytes are compared in the test
            // for a failed trailing check.
            if (partial)
                EXPECT_LE(contents.size(), by_host[base]->contents.size()) << what << ": " << name;
            else
                EXPECT_TRUE(contents == by_host[base]->contents)
                    << what << ": wrong bytes in " << name;
        }
        // Nothing outside OUTDIR.
        auto outside_after = files_below(root.path());
        // Takes OUTDIR's files out of the later listing, so that what is left must equal the
        // earlier one in names and contents. erase returns the next entry, which keeps the loop
        // valid while the map shrinks.
        for (auto it = outside_after.begin(); it != outside_after.end();)
            it = it->first.compare(0, 4, "out/") == 0 ? outside_after.erase(it) : std::next(it);
        EXPECT_TRUE(outside_after == outside_before) << what << ": written outside OUTDIR";
        return r;
    }

    // Damages one byte and records it as touched in the same step. The volume must still be
    // present and uncut in `d`, so flips come before any erase or resize. The mask must not be
    // zero, and a second flip with the same mask undoes the first.
    static void flip(Damaged* d, size_t stream_index, uint8_t mask) {
        auto [v, off] = ours->where(stream_index);
        d->volumes[v][off] = char(d->volumes[v][off] ^ mask);
        d->touched.push_back({stream_index, stream_index + 1});
    }

    static Damaged intact() { return {ours->volumes, {}, {}}; }

    static TempDir* made;
    static Archive* ours;
    static Archive* foreign;
};

TempDir* Salvage::made = nullptr;
Archive* Salvage::ours = nullptr;
Archive* Salvage::foreign = nullptr;

} // namespace

TEST_F(Salvage, TheSetSpansEnoughVolumesForTheCases) {
    // Later cases damage volumes 2 and 3, the last one and the one before it. With five or more
    // volumes these are four different volumes. The foreign set needs three so that its volume 2
    // is not its last.
    ASSERT_GE(ours->volumes.size(), 5u);
    ASSERT_GE(foreign->volumes.size(), 3u);
    // The large record crosses at least one volume boundary.
    bool crosses = false;
    for (const RecordAt& r : ours->records)
        crosses |= ours->where(r.start).first != ours->where(r.end - 1).first;
    EXPECT_TRUE(crosses);
}

TEST_F(Salvage, AnIntactSetComesBackWholeWithStatusZero) {
    Result r = check(intact(), 0, "intact");
    EXPECT_NE(r.out.find("salvage: 12 records found: 12 recovered"), std::string::npos) << r.out;
    // The newline in front ties the match to the start of a line, so the word inside the summary
    // does not count.
    EXPECT_EQ(r.out.find("\nskipped "), std::string::npos) << r.out;
}

TEST_F(Salvage, DamagedRecordsAreSkippedAndTheRestComesBack) {
    const RecordAt& rec = inner_record();
    const size_t fixed = rec.start + rec.path_length(); // the terminator
    // Offsets from the terminator, as the cases use them: a date byte at 4, a size byte at 6, the
    // method at 10, the header check at 11 and the data from 12. For a record at 1000 with a path
    // of 16 characters, `fixed` is 1016 and `data` is 1028.
    const size_t data = fixed + 12;
    struct Case {
        const char* what;
        std::function<void(Damaged*)> damage;
        std::string partial; // what the record's .partial file holds ("" none)
    } cases[] = {
        {"a path byte of a head", [&](Damaged* d) { flip(d, rec.start + 3, 0x04); }, ""},
        {"a date byte of a head", [&](Damaged* d) { flip(d, fixed + 4, 0x01); }, ""},
        {"the header check", [&](Damaged* d) { flip(d, fixed + 11, 0x10); }, ""},
        {"a byte of the data", [&](Damaged* d) { flip(d, data + (rec.end - data) / 2, 0x5A); }, ""},
        {"the trailing check", [&](Damaged* d) { flip(d, rec.end - 1, 0x01); }, rec.contents},
        {"the size, with a header check to match",
         [&](Damaged* d) {
             // The same bit is turned over in the size and in the header check, so that the check
             // still agrees with the altered head and the damage has to be noticed by other means.
             flip(d, fixed + 6, 0x01);
             flip(d, fixed + 11, 0x01);
         },
         ""},
        {"the method, with a header check to match",
         [&](Damaged* d) {
             flip(d, fixed + 10, 0x01);
             flip(d, fixed + 11, 0x01);
         },
         ""},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that the damage of one does not carry over into the next.
        Damaged d = intact();
        c.damage(&d);
        Result r = check(d, 1, c.what);
        // Only whether the string is empty matters here, as a sign that the report must list the
        // record as partial.
        if (!c.partial.empty()) {
            EXPECT_NE(r.out.find("partial   " + rec.dos_path), std::string::npos)
                << c.what << r.out;
        }
    }
}

TEST_F(Salvage, ATrailingCheckThatFailsKeepsTheBytesUnderPartialOnly) {
    const RecordAt& rec = inner_record();
    Damaged d = intact();
    flip(&d, rec.end - 1, 0x01);
    TempDir root;
    for (const auto& [n, bytes] : d.volumes)
        write_file(root / ("set/" + volume_file_name(n)), bytes);
    Result r = cli({"salvage", root / "set", "--to", root / "out"}, {"TZ=UTC"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string host = root / ("out/" + host_of(rec.dos_path));
    EXPECT_FALSE(file_exists(host));
    // Fatal, unlike the check before it, because the next line reads this file.
    ASSERT_TRUE(file_exists(host + ".partial")) << r.out;
    EXPECT_TRUE(read_file(host + ".partial") == rec.contents);
    EXPECT_NE(r.out.find("the trailing check does not match"), std::string::npos) << r.out;

    // extract stops there, as it always did.
    Result x = cli({"extract", root / "set", "--to", root / "x"}, {"TZ=UTC"});
    EXPECT_EQ(x.status, 4) << x.err;
}

TEST_F(Salvage, VolumesLostCutOrForeign) {
    const int last = ours->volumes.rbegin()->first;
    auto whole_volume = [](int v) { return std::make_pair(ours->base.at(v), ours->stream_end(v)); };
    struct Case {
        const char* what;
        std::function<void(Damaged*)> damage;
        // Not derived from `touched`: a foreign volume beside the real one and garbage after the
        // last volume both expect 1 although every record must come back.
        int status;
    } cases[] = {
        {"a missing middle volume",
         [&](Damaged* d) {
             d->volumes.erase(2);
             d->touched.push_back(whole_volume(2));
         },
         1},
        {"an empty middle volume",
         [&](Damaged* d) {
             d->volumes[3] = "";
             d->touched.push_back(whole_volume(3));
         },
         1},
        {"a cut volume",
         [&](Damaged* d) {
             d->volumes[2].resize(5000);
             // Offsets 5000 and up are gone. As the volume has one header byte, the loss starts
             // 4999 bytes into its part of the stream.
             d->touched.push_back({ours->stream_index(2, 5000), ours->stream_end(2)});
         },
         1},
        {"a cut last volume",
         [&](Damaged* d) {
             d->volumes[last].resize(d->volumes[last].size() / 2);
             // The half is worked out from the untouched archive, because the copy in `d` has
             // already been resized and halving it again would give a quarter.
             d->touched.push_back({ours->stream_index(last, ours->volumes.at(last).size() / 2),
                                   ours->stream_end(last)});
         },
         1},
        {"no volume 1",
         [&](Damaged* d) {
             d->volumes.erase(1);
             d->touched.push_back(whole_volume(1));
         },
         1},
        {"a missing last volume",
         [&](Damaged* d) {
             d->volumes.erase(last);
             d->touched.push_back(whole_volume(last));
         },
         1},
        {"a foreign volume in place of one",
         [&](Damaged* d) {
             d->volumes[2] = foreign->volumes.at(2);
             d->touched.push_back(whole_volume(2));
         },
         1},
        {"a foreign volume given beside the real one",
         [&](Damaged* d) { d->first_source[2] = foreign->volumes.at(2); }, 1},
        {"a duplicate volume", [&](Damaged* d) { d->first_source[2] = ours->volumes.at(2); }, 0},
        {"two copies of a disk with different bad sectors",
         [&](Damaged* d) {
             // The blanked stretches, 1024 to 1535 in one copy and 4096 to 4607 in the other, do
             // not overlap, so every byte survives in at least one. Nothing is marked as touched:
             // salvage must combine the copies and exit with 0.
             d->first_source[3] = ours->volumes.at(3);
             d->first_source[3].replace(1024, 512, 512, '\0');
             d->volumes[3].replace(4096, 512, 512, '\0');
         },
         0},
        {"garbage after the last volume's data",
         [&](Damaged* d) { d->volumes[last] += random_bytes(700, 30); }, 1},
    };
    for (const Case& c : cases) {
        Damaged d = intact();
        c.damage(&d);
        Result r = check(d, c.status, c.what);
        // The extra checks are chosen by the case's text, so rewording a case above without
        // changing it here silently drops them.
        if (std::string(c.what) == "a foreign volume given beside the real one") {
            EXPECT_EQ(r.out.find("INNE"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("not used"), std::string::npos) << r.out;
        }
        if (std::string(c.what) == "no volume 1") {
            EXPECT_NE(r.out.find("total size unknown"), std::string::npos) << r.out;
        }
        if (std::string(c.what) == "a missing middle volume") {
            EXPECT_NE(r.out.find("volume    2: missing"), std::string::npos) << r.out;
        }
        if (std::string(c.what) == "a cut volume") {
            EXPECT_NE(r.out.find("it may have been cut"), std::string::npos) << r.out;
        }
        if (std::string(c.what) == "a foreign volume in place of one") {
            // Its own records are whole and come back, and the report says
            // that the volume does not fit the ones around it.
            EXPECT_NE(r.out.find("recovered C:\\INNE\\"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("or belong to another archive"), std::string::npos) << r.out;
        }
    }
}

TEST_F(Salvage, RunsOfZerosWhereSectorsCouldNotBeRead) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        // The generator's sequence is fixed by the C++ standard, so the seed named in a failure
        // message brings back the same damage.
        std::mt19937 rng(seed);
        Damaged d = intact();
        for (int i = 0; i < 3; ++i) {
            const int v = 1 + int(rng() % d.volumes.size());
            std::string& bytes = d.volumes[v];
            // Rounds up so that a short sector at the end can be chosen. A volume of 12000 bytes
            // has sectors 0 to 23, and the last covers 11776 to 12000, only 224 bytes.
            const size_t sector = rng() % ((bytes.size() + 511) / 512);
            const size_t from = sector * 512, to = std::min(bytes.size(), from + 512);
            // Replaced by as many zeros as were taken out, so the bytes that follow keep their
            // offsets.
            bytes.replace(from, to - from, to - from, '\0');
            const size_t h = ours->header(v);
            // Header bytes have no stream index, so the range is clipped to begin after them.
            // Sector 0 of volume 1 covers offsets 6 to 512, which is stream 0 to 506.
            const size_t a = std::max(from, h), b = std::max(to, h);
            if (b > a)
                d.touched.push_back({ours->stream_index(v, a), ours->stream_index(v, b)});
            else
                d.touched.push_back({0, 0});
            if (from < h && v == 1) d.touched.push_back({0, 0}); // volume 1's header
        }
        check(d, 1, "zero runs, seed " + std::to_string(seed));
    }
}

TEST_F(Salvage, ExistingFilesAreLeftAloneWithoutOverwrite) {
    const RecordAt& rec = inner_record();
    Damaged d = intact();
    flip(&d, rec.end - 1, 0x01); // its trailing check: kept only as .partial
    TempDir root;
    for (const auto& [n, bytes] : d.volumes)
        write_file(root / ("set/" + volume_file_name(n)), bytes);
    // Never the damaged record, since inner_record() looks from the third record on. This one is
    // whole, and just the file already standing in its place keeps it from being written.
    const RecordAt& other = ours->records.front();
    write_file(root / ("out/" + host_of(other.dos_path)), "older");
    write_file(root / ("out/" + host_of(rec.dos_path)), "the good old one");

    Result r = cli({"salvage", root / "set", "--to", root / "out"}, {"TZ=UTC"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(read_file(root / ("out/" + host_of(other.dos_path))), "older");
    EXPECT_NE(r.out.find("not written: exists"), std::string::npos) << r.out;
    // A damaged record leaves the file of its name as it was.
    EXPECT_EQ(read_file(root / ("out/" + host_of(rec.dos_path))), "the good old one");
    EXPECT_TRUE(file_exists(root / ("out/" + host_of(rec.dos_path) + ".partial")));

    // Nor is a .partial file of an earlier run written over.
    const std::string partial = read_file(root / ("out/" + host_of(rec.dos_path) + ".partial"));
    // A text that salvage would not produce itself, so that a rewritten file could not pass for
    // one left alone.
    write_file(root / ("out/" + host_of(rec.dos_path) + ".partial"), "kept");
    Result again = cli({"salvage", root / "set", "--to", root / "out"}, {"TZ=UTC"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("not written: a .partial file exists"), std::string::npos)
        << again.out;
    EXPECT_EQ(read_file(root / ("out/" + host_of(rec.dos_path) + ".partial")), "kept");

    // With --overwrite the whole record replaces the old file, and the
    // damaged one still does not.
    Result o = cli({"salvage", root / "set", "--to", root / "out", "--overwrite"}, {"TZ=UTC"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(read_file(root / ("out/" + host_of(other.dos_path))) == other.contents);
    EXPECT_EQ(read_file(root / ("out/" + host_of(rec.dos_path))), "the good old one");
    // With --overwrite the "kept" text gives way to the same bytes that the first run saved.
    EXPECT_TRUE(read_file(root / ("out/" + host_of(rec.dos_path) + ".partial")) == partial);
}

TEST_F(Salvage, APartialFileIsNeverWrittenThroughALink) {
    const RecordAt& rec = inner_record();
    Damaged d = intact();
    flip(&d, rec.end - 1, 0x01);
    TempDir root;
    for (const auto& [n, bytes] : d.volumes)
        write_file(root / ("set/" + volume_file_name(n)), bytes);
    write_file(root / "elsewhere.txt", "not to be touched");
    const std::string partial = root / ("out/" + host_of(rec.dos_path) + ".partial");
    // The directory has to exist before the link can be placed where salvage will want to put its
    // .partial file.
    make_dirs(partial.substr(0, partial.rfind('/')));
    ASSERT_EQ(symlink((root / "elsewhere.txt").c_str(), partial.c_str()), 0);
    // --overwrite is given so that the refusal comes from the link and not from the rule that
    // spares existing files.
    Result r = cli({"salvage", root / "set", "--to", root / "out", "--overwrite"}, {"TZ=UTC"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(read_file(root / "elsewhere.txt"), "not to be touched");
    EXPECT_NE(r.out.find("not written: cannot keep its .partial file"), std::string::npos) << r.out;
    // The link is still a link, and nothing is left under a temporary name.
    EXPECT_TRUE(fs::is_symlink(partial));
    for (const auto& e : fs::directory_iterator(partial.substr(0, partial.rfind('/'))))
        EXPECT_NE(e.path().filename().string().rfind(".dorpak-", 0), 0u) << e.path();
}

TEST_F(Salvage, TheReportAsJson) {
    const RecordAt& rec = inner_record();
    Damaged d = intact();
    flip(&d, rec.end - 1, 0x01);
    // Comes after the flip, which needs its volume present. The check for a partial record below
    // also relies on the chosen record lying outside this volume.
    d.volumes.erase(ours->volumes.rbegin()->first - 1);
    TempDir root;
    for (const auto& [n, bytes] : d.volumes)
        write_file(root / ("set/" + volume_file_name(n)), bytes);
    Result r = cli({"salvage", root / "set", "--to", root / "out", "--json"}, {"TZ=UTC"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string path_json = rec.dos_path;
    // Doubles each backslash as JSON requires, so C:\FK becomes C:\\FK. The step of 2 passes over
    // both characters; a step of 1 would find the second one again and never finish.
    for (size_t i = 0; (i = path_json.find('\\', i)) != std::string::npos; i += 2)
        path_json.insert(i, "\\");
    // Size and byte count are equal because just the trailing check was damaged and the whole
    // contents could be kept.
    EXPECT_NE(r.out.find("{\"path\": \"" + path_json + "\", \"state\": \"partial\", \"size\": " +
                         std::to_string(rec.contents.size()) +
                         ", \"bytes\": " + std::to_string(rec.contents.size())),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"stretches\": [\n    {\"volume\": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"note\": \"missing\", \"loss\": true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"whole\": false}"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(Salvage, RecordPathsNeverLeadOutOfOutdir) {
    // Records whose paths climb, between damaged bytes.
    TempDir root;
    std::string v = archive_of_abc_records({"..\\..\\..\\UCIEK1.DAT", "C:\\..\\..\\UCIEK2.DAT",
                                            "\\..\\UCIEK3.DAT", "D:\\..\\..\\UCIEK4.DAT"});
    // Pushes everything from offset 40 on back by 300 bytes, so the later records no longer stand
    // where an undamaged archive would have them.
    v.insert(40, std::string(300, '\x55'));
    write_file(root / "set/ARCHIWUM.A01", v);
    const auto before = files_below(root.path());
    Result r = cli({"salvage", root / "set", "--to", root / "out"}, {"TZ=UTC"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto after = files_below(root.path());
    int inside = 0;
    for (auto it = after.begin(); it != after.end();) {
        if (it->first.compare(0, 4, "out/") == 0) {
            ++inside;
            if (it->first.find(".partial") == std::string::npos) {
                EXPECT_EQ(it->second, "ABC") << it->first;
            }
            it = after.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_TRUE(after == before) << r.out;
    // One of the four records may be lost to the inserted bytes. The minimum also keeps the test
    // from passing merely because nothing was written.
    EXPECT_GE(inside, 3) << r.out;
}

TEST_F(Salvage, BadArguments) {
    TempDir root;
    EXPECT_EQ(cli({"salvage", "--to", root / "out"}).status, 2);
    EXPECT_EQ(cli({"salvage", root / "nothing", "--to", root / "out"}).status, 2);
    // Makes the directory a usable SOURCE, so that the next call fails for its missing --to alone.
    write_file(root / "set/ARCHIWUM.A01", ours->volumes.at(1));
    EXPECT_EQ(cli({"salvage", root / "set"}).status, 2);
    write_file(root / "set/INNY.BIN", "x");
    EXPECT_EQ(cli({"salvage", root / "set/INNY.BIN", "--to", root / "out"}).status, 2);
    // A volume file given by itself, in place of its directory.
    Result r = cli({"salvage", root / "set/ARCHIWUM.A01", "--to", root / "out"}, {"TZ=UTC"});
    EXPECT_EQ(r.status, 1) << r.out << r.err; // the volumes after it are missing
    EXPECT_NE(r.out.find("recovered C:\\FK\\DANE\\"), std::string::npos) << r.out;
}
