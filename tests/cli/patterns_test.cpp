// Which records an extract's patterns choose.
#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

struct PatternCase {
    const char* pattern;
    const char* path;
    bool chosen;
};

TEST(CliPatterns, ChooseRecordsAsDosMatchesNames) {
    const PatternCase cases[] = {
        // A name alone is matched against the file name, wherever it lies.
        {"KONTA.DBF", "C:\\FK\\DANE\\KONTA.DBF", true},
        {"konta.dbf", "C:\\FK\\DANE\\KONTA.DBF", true},
        {"KONTA.DBF", "C:\\FK\\DANE\\KONTA.NTX", false},
        {"*.DBF", "C:\\FK\\DANE\\KONTA.DBF", true},
        {"*.DBF", "C:\\FK\\DANE\\KONTA", false},
        {"K?NTA.DBF", "C:\\FK\\DANE\\KONTA.DBF", true},
        {"KONT?.DBF", "C:\\FK\\DANE\\KONT.DBF", true}, // ? takes a missing character too
        {"KON?.DBF", "C:\\FK\\DANE\\KONTA.DBF", false},
        // What follows a star in its part is ignored, as by DOS.
        {"K*Z.DBF", "C:\\FK\\DANE\\KONTA.DBF", true},
        // A starred pattern without an extension takes any extension (the
        // command line's own rule); without a star it takes none.
        {"S*", "C:\\FK\\DANE\\SALDO.DBF", true},
        {"S*", "C:\\FK\\DANE\\SALDO", true},
        {"SALDO", "C:\\FK\\DANE\\SALDO.DBF", false},
        {"SALDO", "C:\\FK\\DANE\\SALDO", true},
        // A longer pattern is cut to 8.3 as DOS cuts it.
        {"KONTABILNY.DBFX", "C:\\FK\\DANE\\KONTABIL.DBF", true},
        // Polish letters fold to upper case as DOS folds them (ą -> Ą).
        {"\xA5KA.DBF", "C:\\FK\\\xA4KA.DBF", true},
        {"\xA5KA.DBF", "C:\\FK\\AKA.DBF", false},
        // A pattern with a backslash or colon is matched component by
        // component against the whole path.
        {"C:\\FK\\DANE\\*.DBF", "C:\\FK\\DANE\\KONTA.DBF", true},
        {"c:\\fk\\dane\\*.dbf", "C:\\FK\\DANE\\KONTA.DBF", true},
        {"C:\\FK\\*.DBF", "C:\\FK\\DANE\\KONTA.DBF", false},
        {"C:\\FK\\*\\KONTA.DBF", "C:\\FK\\DANE\\KONTA.DBF", true},
        {"D:\\FK\\DANE\\*.DBF", "C:\\FK\\DANE\\KONTA.DBF", false},
        {"C:\\FK\\D?NE\\*.*", "C:\\FK\\DANE\\KONTA.DBF", true},
        {"C:\\FK\\DANE\\S*", "C:\\FK\\DANE\\SALDO.DBF", true},
        {"\\FK\\DANE\\KONTA.DBF", "\\FK\\DANE\\KONTA.DBF", true},
        {"FK\\DANE\\KONTA.DBF", "C:\\FK\\DANE\\KONTA.DBF", false},
    };
    for (const PatternCase& c : cases)
        EXPECT_EQ(cli::record_matches({c.pattern}, c.path), c.chosen)
            << c.pattern << " against " << c.path;
}

TEST(CliPatterns, AnyPatternOfTheListChoosesAndAnEmptyListTakesAll) {
    EXPECT_TRUE(cli::record_matches({}, "C:\\A.DAT"));
    EXPECT_TRUE(cli::record_matches({"*.TXT", "A.DAT"}, "C:\\A.DAT"));
    EXPECT_FALSE(cli::record_matches({"*.TXT", "B.DAT"}, "C:\\A.DAT"));
}

struct ArgumentsCase {
    std::vector<std::string> args;
    bool ok;
    const char* error;
    std::vector<std::string> operands;
};

TEST(CliArguments, OptionsValuesAndOperands) {
    const std::vector<cli::Option> options = {{"--to", "a directory"}, {"--overwrite", nullptr}};
    const ArgumentsCase cases[] = {
        {{"DIR", "--to", "OUT", "A.DAT"}, true, "", {"DIR", "A.DAT"}},
        {{"--overwrite", "DIR"}, true, "", {"DIR"}},
        {{"DIR", "--to"}, false, "--to needs a directory", {}},
        {{"DIR", "--force"}, false, "unknown option --force", {}},
        {{"DIR", "-x"}, false, "unknown option -x", {}},
    };
    for (const ArgumentsCase& c : cases) {
        cli::Arguments parsed;
        std::string error;
        EXPECT_EQ(cli::parse_arguments(c.args, options, &parsed, &error), c.ok) << c.args[1];
        if (!c.ok) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        EXPECT_EQ(parsed.operands, c.operands);
    }
    cli::Arguments parsed;
    std::string error;
    ASSERT_TRUE(
        cli::parse_arguments({"D", "--to", "A", "--to", "B", "--help"}, options, &parsed, &error));
    EXPECT_TRUE(parsed.help);
    ASSERT_NE(parsed.value("--to"), nullptr);
    EXPECT_EQ(*parsed.value("--to"), "B"); // the later one wins
    EXPECT_FALSE(parsed.has("--overwrite"));
}

TEST(CliArguments, SizesAreDecimalByteCounts) {
    const struct {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {{"10240", true, 10240}, {"0", true, 0},
                 {"", false, 0},         {"-1", false, 0},
                 {"+5", false, 0},       {"12k", false, 0},
                 {" 12", false, 0},      {"99999999999999999999", false, 0}};
    for (const auto& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(cli::parse_size(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

} // namespace
