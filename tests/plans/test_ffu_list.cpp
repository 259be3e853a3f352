/*
 * Checks a parser that turns lines of blank-separated vendor, model, version and file name into a
 * lookup by the exact triple. The fixture writes the given text to a temporary file, and the tests
 * then query the parser or inspect its ffu_list. A list counts as a whole: one short line must
 * leave nothing to find.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "plans/ffu_list.h"
#include "temp_files.h"

namespace kuv {
namespace {

class FfuList : public ::testing::Test {
  protected:
    FfuListParser parse(const std::string& text) {
        FfuListParser parser;
        parser.parse_file(files_.write("ffu_list.txt", text));
        return parser;
    }

    test::TempFiles files_;
};

TEST_F(FfuList, FindsTheFileOfExactlyTheGivenTriple) {
    // The adjacent literals join into one text, so the \r after m3_old.bin directly precedes the
    // next VENDOR3: a lone carriage return must end a line too. Fields after the fourth are
    // dropped.
    const auto list = parse(
        "VENDOR1 MODEL-X 0100 model_x_0100.bin\r\n"
        "VENDOR2 M2 0200 m2.bin\n"
        "VENDOR3 M3 0300 m3_old.bin\r"
        "VENDOR3 M3 0300 m3.bin extra fields\n"
        "VENDOR4  0400 no_model.bin\n"
        "VENDOR5 M5 0500 m5.bin");
    struct Case {
        const char* vendor;
        const char* model;
        const char* version;
        const char* file;
    };
    const Case cases[] = {
        {"VENDOR1", "MODEL-X", "0100", "model_x_0100.bin"},  // CRLF stripped
        {"VENDOR2", "M2", "0200", "m2.bin"},                 // LF stripped
        {"VENDOR3", "M3", "0300", "m3.bin"},                 // a later line replaces an earlier one
        {"VENDOR4", "", "0400", "no_model.bin"},             // two blanks make an empty field
        {"VENDOR5", "M5", "0500", "m5.bin"},                 // last line without a line end
        {"vendor1", "MODEL-X", "0100", ""},
        {"VENDOR1", "model-x", "0100", ""},
        {"VENDOR1 ", "MODEL-X", "0100", ""},
        {"VENDOR1", "MODEL-X", "0100 ", ""},
        {"VENDOR1", "MODEL-X", "100", ""},
        {"VENDOR4", "0400", "no_model.bin", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.find_ffu_file(c.vendor, c.model, c.version), c.file)
            << "'" << c.vendor << "' '" << c.model << "' '" << c.version << "'";
    }
    // Six lines give five entries because both VENDOR3 lines share one triple.
    EXPECT_EQ(list.ffu_list.size(), 5U);
}

TEST_F(FfuList, ALineWithFewerThanFourFieldsFailsTheWholeList) {
    const std::pair<const char*, const char*> cases[] = {
        {"V1 M1 0100 a.bin\n\nV2 M2 0200 b.bin\n", "line 2"},
        {"V1 M1 0100 a.bin\r\n\r\n", "line 2"},
        {"V1 M1 0100\n", "line 1"},
        {"V1 M1 0100 a.bin\nV2\tM2\t0200\tb.bin\n", "line 2"},  // only blanks separate fields
    };
    for (const auto& [text, line] : cases) {
        SCOPED_TRACE(text);
        FfuListParser parser;
        try {
            parser.parse_file(files_.write("ffu_list.txt", text));
            ADD_FAILURE() << "list read";
        } catch (const MissingFieldError& e) {
            // The message must hold the file name and the line number counted from 1, empty lines
            // included.
            EXPECT_NE(std::string(e.what()).find(std::string("ffu_list.txt ") + line), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(parser.ffu_list.empty());
        EXPECT_EQ(parser.find_ffu_file("V1", "M1", "0100"), "");
    }
}

TEST_F(FfuList, EmptyAndMissingFiles) {
    // An empty file is a valid list without entries; only a file that is absent throws.
    EXPECT_TRUE(parse("").ffu_list.empty());
    EXPECT_THROW(FfuListParser().parse_file(files_.folder() + "/missing.txt"), FileNotFoundError);
}

}  // namespace
}  // namespace kuv
