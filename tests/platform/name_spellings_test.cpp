// Short plain-ASCII names are looked up by trying their few spellings
// instead of reading the directory: the answer must be the one a full
// listing gives (the exact spelling when DOS can see it, else the first
// visible case-variant in byte order; for find-first the first variant in
// byte order), and a name with no host spelling must be missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/path_helpers.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace path_tests;

namespace {

// The name and size that find-first reports for `pattern`, or "<none>".
std::string found(const char* pattern) {
    dos::FindRecord record;
    std::memset(&record, 0, sizeof record);
    if (!dos::find_first(pattern, dos::ATTR_READ_ONLY, &record)) return "<none>";
    return std::string(record.name()) + " " + std::to_string(record.size());
}

class NameSpellings : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_program();
        // F1.DAT: two variants, neither upper case.
        write_file(c / "f1.dat", "lower");
        write_file(c / "F1.dAt", "mixed!");
        // G2.DAT: the upper-case spelling leads out of the drive.
        write_file(outside / "secret", "secret");
        make_link(outside / "secret", c / "G2.DAT");
        write_file(c / "g2.Dat", "inside");
        // P3.DAT: the upper-case spelling is a pipe.
        EXPECT_EQ(mkfifo((c / "P3.DAT").c_str(), 0644), 0);
        write_file(c / "p3.dat", "regular");
        // D5.DAT: only a dangling link.
        make_link(c / "nowhere", c / "D5.DAT");
        // In a subdirectory of a lower-case name.
        write_file(c / "sub/x1.txt", "deep");
        // A name with more letters than are tried one by one.
        write_file(c / "Faktury.dbf", "long");
        write_file(c / "faktury.DBF", "long2");
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
    }

    static void make_link(const std::string& target, const std::string& link) {
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    }

    TempDir c;
    TempDir outside;
};

TEST_F(NameSpellings, ResolveTakesTheExactThenTheFirstVisibleVariant) {
    const std::string root = real(c.path());
    struct Case {
        const char* dos_path;
        bool new_leaf;
        std::string host; // relative to the root, or "<none>"
    } cases[] = {
        {"C:\\F1.DAT", false, "/F1.dAt"}, // "F1.dAt" < "f1.dat"
        {"C:\\f1.dat", false, "/f1.dat"}, // the exact spelling
        {"C:\\F1.dAt", false, "/F1.dAt"},
        {"C:\\f1.DAT", false, "/F1.dAt"},
        {"C:\\G2.DAT", false, "/g2.Dat"}, // the link out of the drive is passed over
        {"C:\\P3.DAT", false, "/p3.dat"}, // so is the pipe
        {"C:\\D5.DAT", false, "<none>"},
        {"C:\\Q4.DAT", false, "<none>"},
        {"C:\\Q4.DAT", true, "/Q4.DAT"}, // a new name is spelled as given
        {"C:\\q4.dat", true, "/q4.dat"},
        {"C:\\f1.dat", true, "/f1.dat"}, // an existing name is not spelled anew
        {"C:\\F1.DAT", true, "/F1.dAt"},
        {"C:\\SUB\\X1.TXT", false, "/sub/x1.txt"},
        {"C:\\SUB\\X2.TXT", true, "/sub/X2.TXT"},
        {"C:\\NOSUB\\X2.TXT", true, "<none>"},
        {"C:\\FAKTURY.DBF", false, "/Faktury.dbf"}, // read from the listing
    };
    for (const Case& k : cases) {
        std::string expected = k.host == "<none>" ? k.host : root + k.host;
        EXPECT_EQ(resolved(k.dos_path, k.new_leaf), expected) << k.dos_path;
    }
}

TEST_F(NameSpellings, FilesOpenAndAreCreatedThroughTheirSpelling) {
    dos::Stream* in = dos::open_read("C:\\F1.DAT", false);
    ASSERT_NE(in, nullptr);
    std::string text;
    for (int b; (b = dos::get_byte(in)) >= 0;)
        text += char(b);
    dos::close(in);
    EXPECT_EQ(text, "mixed!");

    // Writing to a name that exists in another case overwrites that file
    // rather than making a second one beside it.
    dos::Stream* out = dos::create_write("C:\\SUB\\X1.TXT");
    ASSERT_NE(out, nullptr);
    for (char ch : std::string("new"))
        dos::put_byte(out, uint8_t(ch));
    ASSERT_TRUE(dos::close(out));
    EXPECT_EQ(read_file(c / "sub/x1.txt"), "new");
    EXPECT_FALSE(file_exists(c / "sub/X1.TXT"));

    // The dangling link is never written through.
    EXPECT_EQ(dos::create_write("C:\\D5.DAT"), nullptr);
    EXPECT_FALSE(file_exists(c / "nowhere"));
}

TEST_F(NameSpellings, FindFirstOfOneNameAgreesWithTheListing) {
    // The same name once as a plain name (tried spelling by spelling) and
    // once through a wildcard (read from the listing) must give the same.
    struct Case {
        const char* name;
        const char* wildcard;
    } cases[] = {
        {"C:\\F1.DAT", "C:\\F1.DA?"},           {"C:\\f1.dat", "C:\\F1.DA?"},
        {"C:\\G2.DAT", "C:\\G2.DA?"},           {"C:\\P3.DAT", "C:\\P3.DA?"},
        {"C:\\D5.DAT", "C:\\D5.DA?"},           {"C:\\Q4.DAT", "C:\\Q4.DA?"},
        {"C:\\SUB\\X1.TXT", "C:\\SUB\\X1.TX?"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(found(k.name), found(k.wildcard)) << k.name;
    // And what the listing gives is the first variant in byte order.
    EXPECT_EQ(found("C:\\F1.DAT"), "F1.DAT 6");
    EXPECT_EQ(found("C:\\SUB\\X1.TXT"), "X1.TXT 4");
    EXPECT_EQ(found("C:\\Q4.DAT"), "<none>");
    EXPECT_EQ(found("C:\\FAKTURY.DBF"), "FAKTURY.DBF 4");
}

} // namespace

// Creating new files remembers the directory's names, so that later new
// names are not looked for spelling by spelling. That memory must never
// hide a spelling that appeared, by this program or any other, since.
TEST_F(NameSpellings, RememberedNamesNeverHideASpellingMadeSince) {
    auto create = [](const char* dos_path, const std::string& text) {
        dos::Stream* out = dos::create_write(dos_path);
        if (!out) return false;
        for (char ch : text)
            dos::put_byte(out, uint8_t(ch));
        return dos::close(out);
    };
    // Long names (more letters than are tried one by one) and short ones.
    const char* names[][2] = {{"KONTRAHE.DBF", "kontrahe.dbf"}, {"A1.DAT", "a1.dat"}};
    for (const auto& name : names) {
        SCOPED_TRACE(name[0]);
        std::string upper = std::string("C:\\SUB\\") + name[0];
        ASSERT_TRUE(create("C:\\SUB\\FIRST.DAT", "1"));            // the listing is read here
        write_file(c / (std::string("sub/") + name[1]), "theirs"); // another program's file
        ASSERT_TRUE(create(upper.c_str(), "ours"));
        EXPECT_EQ(read_file(c / (std::string("sub/") + name[1])), "ours");
        EXPECT_FALSE(file_exists(c / (std::string("sub/") + name[0])))
            << "a second spelling was made";

        // Deleted through DOS and made again in another case outside.
        ASSERT_TRUE(dos::delete_file(upper.c_str()));
        write_file(c / (std::string("sub/") + name[1]), "again");
        ASSERT_TRUE(create(upper.c_str(), "ours2"));
        EXPECT_EQ(read_file(c / (std::string("sub/") + name[1])), "ours2");
        EXPECT_FALSE(file_exists(c / (std::string("sub/") + name[0])));
        ASSERT_TRUE(dos::delete_file(upper.c_str()));
        ASSERT_TRUE(dos::delete_file("C:\\SUB\\FIRST.DAT"));
    }

    // The same path now naming another directory (moved away, made anew
    // with a file of its own).
    ASSERT_TRUE(create("C:\\SUB\\FIRST.DAT", "1"));
    ASSERT_EQ(rename((c / "sub").c_str(), (c / "old").c_str()), 0);
    write_file(c / "sub/Zeta.dat", "theirs");
    ASSERT_TRUE(create("C:\\SUB\\ZETA.DAT", "ours"));
    EXPECT_EQ(read_file(c / "sub/Zeta.dat"), "ours");
    EXPECT_FALSE(file_exists(c / "sub/ZETA.DAT"));

    // A directory made through DOS, then a file in it from outside.
    ASSERT_TRUE(dos::make_directory("C:\\NOWA"));
    ASSERT_TRUE(create("C:\\NOWA\\B1.DAT", "1"));
    write_file(c / "NOWA/ksiega.txt", "theirs");
    ASSERT_TRUE(create("C:\\NOWA\\KSIEGA.TXT", "ours"));
    EXPECT_EQ(read_file(c / "NOWA/ksiega.txt"), "ours");
    EXPECT_FALSE(file_exists(c / "NOWA/KSIEGA.TXT"));

    // A name this program made, given again in another case.
    ASSERT_TRUE(create("C:\\NOWA\\MIXED.DAT", "first"));
    ASSERT_TRUE(create("C:\\NOWA\\mixed.dat", "second"));
    EXPECT_EQ(read_file(c / "NOWA/MIXED.DAT"), "second");
    EXPECT_FALSE(file_exists(c / "NOWA/mixed.dat"));

    // Many new names in one directory each come out once, as given.
    for (int i = 0; i < 300; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "C:\\NOWA\\F%05d.DAT", i);
        ASSERT_TRUE(create(path, std::to_string(i))) << path;
    }
    for (int i = 0; i < 300; i += 37) {
        char host[32];
        std::snprintf(host, sizeof host, "NOWA/F%05d.DAT", i);
        EXPECT_EQ(read_file(c / host), std::to_string(i));
    }

    // The watch released, as at the end of an extraction: a spelling made
    // outside afterwards is still seen, and the watch can be set up again.
    const bool watched = dos::set_deferred_creation(true);
    dos::set_deferred_creation(false);
    ASSERT_TRUE(create("C:\\NOWA\\C1.DAT", "1"));
    dos::release_directory_watch();
    write_file(c / "NOWA/wolne.dat", "theirs");
    ASSERT_TRUE(create("C:\\NOWA\\WOLNE.DAT", "ours"));
    EXPECT_EQ(read_file(c / "NOWA/wolne.dat"), "ours");
    EXPECT_FALSE(file_exists(c / "NOWA/WOLNE.DAT"));
    EXPECT_EQ(dos::set_deferred_creation(true), watched);
    dos::set_deferred_creation(false);
}
