/*
 * Feeds argument lists to parse_command_line and checks what comes back: a CommandLine compared
 * field by field for accepted lines, or the exact text of a CommandLineError for refused ones.
 * Both tests walk a table whose rows are independent, so a new option or rule is covered by adding
 * a row. The lists hold the arguments alone, without a program name. A last test checks the usage
 * line and the option descriptions that help_text builds for a given program name.
 */
#include <gtest/gtest.h>

#include "cli/command_line.h"

namespace kuv::cli {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, OptionsPrefixesAndAttachedValues) {
    struct Case {
        const char* name;
        Args args;
        CommandLine expected;
    };
    // Starts from a default CommandLine and applies the row's changes, so a row names only the
    // fields it expects to differ. An option that also disturbs another compared field then fails
    // its row.
    const auto with = [](auto change) {
        CommandLine line;
        change(line);
        return line;
    };
    const Case cases[] = {
        {"full names", {"-port", "/usb/1-4", "-path", "a.xml", "--load-ufs-para"}, with([](CommandLine& l) {
             l.port = "/usb/1-4";
             l.path = "a.xml";
             l.load_ufs_para = true;
         })},
        {"attached values", {"-port=COM5", "-path=x=y.xml"}, with([](CommandLine& l) {
             l.port = "COM5";
             // The value is split off at the first '=' only, so a path that itself contains '='
             // arrives whole.
             l.path = "x=y.xml";
         })},
        {"unique prefixes",
         {"-po", "COM1", "-pa", "c.xml", "--ver", "--w", "--lis", "--lo"},
         with([](CommandLine& l) {
             // Two letters are the least that work here: -p alone fits both -port and -path and is
             // refused in RefusedLines. Likewise --list needs --lis, because --li also fits
             // --line.
             l.port = "COM1";
             l.path = "c.xml";
             l.version = true;
             l.wait_for_com = true;
             l.list = true;
             l.load_ufs_para = true;
         })},
        {"line mode",
         {"--line", "-path", "a.xml", "--result-dir", "out", "--max-boards", "3"},
         with([](CommandLine& l) {
             l.line = true;
             l.path = "a.xml";
             l.result_dir = "out";
             l.max_boards = 3;
         })},
        {"line mode with a station name",
         {"--line", "-path", "a.xml", "--st", "line 7"},
         with([](CommandLine& l) {
             l.line = true;
             l.path = "a.xml";
             l.station = "line 7";
         })},
        {"report with its folder", {"--report", "out"}, with([](CommandLine& l) {
             l.report = true;
             l.report_dirs = {"out"};
         })},
        {"report, folder attached", {"--rep=a b"}, with([](CommandLine& l) {
             l.report = true;
             // An attached folder is one value even with a blank in it; it is not split into a and
             // b.
             l.report_dirs = {"a b"};
         })},
        {"report over several folders, one board, a csv file",
         {"--report", "st1", "st2", "--board", "0x4b555600 0x100", "--csv=line.csv", "st3"},
         with([](CommandLine& l) {
             l.report = true;
             // st3 stands after two other options and still joins the folders, in the order given.
             // The csv value is attached with '=', so st3 cannot be mistaken for it.
             l.report_dirs = {"st1", "st2", "st3"};
             l.board = "0x4b555600 0x100";
             l.csv = "line.csv";
         })},
        {"report without a folder", {"--report"}, with([](CommandLine& l) { l.report = true; })},
        {"help", {"-h"}, with([](CommandLine& l) { l.help = true; })},
        {"empty", {}, CommandLine{}},
    };
    // The fields are compared one by one, so a field added to CommandLine needs its own line here;
    // without it, a row that sets the field wrongly would still pass.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing catches an exception here: a row that is refused fails the whole test and the
        // rows after it are not run.
        const CommandLine line = parse_command_line(c.args);
        EXPECT_EQ(line.port, c.expected.port);
        EXPECT_EQ(line.path, c.expected.path);
        EXPECT_EQ(line.list, c.expected.list);
        EXPECT_EQ(line.version, c.expected.version);
        EXPECT_EQ(line.load_ufs_para, c.expected.load_ufs_para);
        EXPECT_EQ(line.wait_for_com, c.expected.wait_for_com);
        EXPECT_EQ(line.help, c.expected.help);
        EXPECT_EQ(line.line, c.expected.line);
        EXPECT_EQ(line.result_dir, c.expected.result_dir);
        EXPECT_EQ(line.max_boards, c.expected.max_boards);
        EXPECT_EQ(line.report, c.expected.report);
        EXPECT_EQ(line.report_dirs, c.expected.report_dirs);
        EXPECT_EQ(line.board, c.expected.board);
        EXPECT_EQ(line.csv, c.expected.csv);
        EXPECT_EQ(line.station, c.expected.station);
    }
}

TEST(CommandLine, RefusedLines) {
    struct Case {
        Args args;
        const char* error;
    };
    // Candidates for an ambiguous prefix are listed in the order of the usage line. Where a line
    // breaks several rules, the row also fixes which one is reported: --report with --line and
    // -path names -path. A word that is itself an option is not taken as a value, so -port
    // followed by -path lacks its argument.
    const Case cases[] = {
        {{"--bogus"}, "unrecognized arguments: --bogus"},
        {{"-p", "x"}, "ambiguous option: -p could match -port, -path"},
        {{"--l"}, "ambiguous option: --l could match --list, --load-ufs-para, --line"},
        {{"--li"}, "ambiguous option: --li could match --list, --line"},
        {{"--line", "-path", "a.xml", "-port", "/usb/1-4"},
         "argument --line: not allowed with argument -port"},
        {{"--line", "--wait-for-com"}, "argument --line: not allowed with argument --wait-for-com"},
        {{"-path", "a.xml", "--max-boards", "2"}, "argument --max-boards: allowed only with argument --line"},
        {{"-path", "a.xml", "--result-dir", "r"}, "argument --result-dir: allowed only with argument --line"},
        {{"--line", "--max-boards", "0"}, "argument --max-boards: invalid value: '0' (a number from 1)"},
        {{"--line", "--max-boards", "two"}, "argument --max-boards: invalid value: 'two' (a number from 1)"},
        {{"-port"}, "argument -port: expected one argument"},
        {{"-port", "-path", "a.xml"}, "argument -port: expected one argument"},
        {{"--list=yes"}, "argument --list: ignored explicit argument 'yes'"},
        {{"stray"}, "unrecognized arguments: stray"},
        {{"--re", "x"}, "ambiguous option: --re could match --result-dir, --report"},
        {{"--report", "--line", "-path", "a.xml"}, "argument --report: not allowed with argument -path"},
        {{"--report", "r", "-port", "/usb/1-4"}, "argument --report: not allowed with argument -port"},
        {{"-path", "a.xml", "-port", "/usb/1-4", "extra"}, "unrecognized arguments: extra"},
        {{"--report", "r", "--station", "s"}, "argument --report: not allowed with argument --station"},
        {{"--board", "0x1"}, "argument --board: allowed only with argument --report"},
        {{"--line", "-path", "a.xml", "--csv", "x.csv"},
         "argument --csv: allowed only with argument --report"},
    };
    for (const Case& c : cases) {
        try {
            parse_command_line(c.args);
            // Reached only when no exception was thrown. The failure is not fatal, so the
            // remaining rows still run; front() needs each row to have at least one argument.
            ADD_FAILURE() << "accepted: " << c.args.front();
        } catch (const CommandLineError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST(CommandLine, HelpListsEveryOptionWithItsText) {
    const std::string help = help_text("kuv");
    // With position 0, rfind tries only the start of the text, so this demands that the help
    // begins with the usage line.
    EXPECT_EQ(help.rfind("usage: kuv [-h] [--list] [--version] [-port port_name] [-path xml_to_path] "
                         "[--load-ufs-para] [--wait-for-com] [--line] [--result-dir dir] [--max-boards n] "
                         "[--station name] [--report [dir ...]] [--board die_id] [--csv file]\n",
                         0),
              0U);
    // Neighbouring literals join into one string, so commas alone separate the texts. Each is
    // searched for anywhere in the help, and their order is not checked.
    for (const char* text :
         {"list all connected ports", "show version", "specify the port to be opened",
          "specify the path of the configuration file. e.g. kuv_all.xml",
          "download ufs para if there is an entry in config, else skip",
          "wait for serial port. the download will start automatically when a NEW serial port is connected. "
          "existing port will not be detected. the \"port\" arg is ignored when this flag is set",
          "--result-dir dir      line mode: folder of the result records, default ./runLogs/results",
          "--max-boards n        line mode: boards downloaded at once, default 8",
          "--station name        the station's name in the result records, default the host name",
          "--report [dir ...]    summarise the result records in each dir (default ./runLogs/results) and "
          "write "
          "report.html into the first",
          "--csv file            report: also write one row per record into file (RFC 4180)"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace kuv::cli
