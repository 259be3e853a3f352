/*
 * Turns the console's arguments into a CommandLine and produces the usage and help texts, all from
 * one table of options. parse_command_line() looks up each option word in the table and writes
 * through the member pointers stored there, so a new option needs a table entry and a field rather
 * than new parsing code. Rules about which options go together are checked after all words have
 * been read, which makes them independent of the order on the command line. A refusal is thrown as
 * CommandLineError.
 */
#include "cli/command_line.h"

#include <algorithm>

namespace kuv::cli {
namespace {

// The member pointers say which CommandLine field an option fills; a null pointer means the option
// has no such part. Their combination selects the branch in parse_command_line().
struct OptionSpec {
    std::vector<std::string> names;
    const char* value_name;  // nullptr for a switch
    const char* help;
    // A switch has a flag, an option with a value a value; one with both is a switch whose value may be left
    // out ("--report" or "--report DIR"); a switch with a list takes every word that is not an option
    // ("--report DIR DIR").
    bool CommandLine::*flag;
    std::optional<std::string> CommandLine::*value;
    std::vector<std::string> CommandLine::*list = nullptr;
};

constexpr const char* kWaitForComHelp =
    "wait for serial port. the download will start automatically when a NEW serial port is connected. "
    "existing "
    "port will not be detected. the \"port\" arg is ignored when this flag is set";

constexpr const char* kLineHelp =
    "production line: download every force-load board plugged from now on, each in its own session, until "
    "ctrl+c; one line per board event and a json result record per board. takes -path, --load-ufs-para, "
    "--result-dir and --max-boards";

// Built on first use and kept for the life of the program, so find_option() may hand out
// references into it. The order of entries is the order in the usage and help texts and in the
// message about an ambiguous option.
const std::vector<OptionSpec>& option_specs() {
    static const std::vector<OptionSpec> specs = {
        {{"-h", "--help"}, nullptr, "show this help message and exit", &CommandLine::help, nullptr},
        {{"--list"}, nullptr, "list all connected ports", &CommandLine::list, nullptr},
        {{"--version"}, nullptr, "show version", &CommandLine::version, nullptr},
        {{"-port"}, "port_name", "specify the port to be opened", nullptr, &CommandLine::port},
        {{"-path"},
         "xml_to_path",
         "specify the path of the configuration file. e.g. kuv_all.xml",
         nullptr,
         &CommandLine::path},
        {{"--load-ufs-para"},
         nullptr,
         "download ufs para if there is an entry in config, else skip",
         &CommandLine::load_ufs_para,
         nullptr},
        {{"--wait-for-com"}, nullptr, kWaitForComHelp, &CommandLine::wait_for_com, nullptr},
        {{"--line"}, nullptr, kLineHelp, &CommandLine::line, nullptr},
        {{"--result-dir"},
         "dir",
         "line mode: folder of the result records, default ./runLogs/results",
         nullptr,
         &CommandLine::result_dir},
        {{"--max-boards"},
         "n",
         "line mode: boards downloaded at once, default 8",
         nullptr,
         &CommandLine::max_boards_text},
        {{"--station"},
         "name",
         "the station's name in the result records, default the host name",
         nullptr,
         &CommandLine::station},
        {{"--report"},
         "[dir ...]",
         "summarise the result records in each dir (default ./runLogs/results) and write report.html into "
         "the "
         "first",
         &CommandLine::report,
         nullptr,
         &CommandLine::report_dirs},
        {{"--board"},
         "die_id",
         "report: print one board's history in time order (die id words, with or without 0x and blanks)",
         nullptr,
         &CommandLine::board},
        {{"--csv"},
         "file",
         "report: also write one row per record into file (RFC 4180)",
         nullptr,
         &CommandLine::csv},
    };
    return specs;
}

// The option a word names: exactly, or as the only option it is a prefix of.
const OptionSpec& find_option(const std::string& word) {
    // "--lis" fits only "--list" and is accepted. "--li" also fits "--line" and is refused with
    // both names in the message.
    std::vector<std::pair<const OptionSpec*, std::string>> matches;
    for (const OptionSpec& spec : option_specs()) {
        for (const std::string& name : spec.names) {
            // An exact name wins at once, so it would stay usable even if a longer option began
            // with the same letters.
            if (name == word) {
                return spec;
            }
            // The length test concerns an argument such as "-=x", whose word is a lone "-" and
            // would otherwise be a prefix of every name.
            if (word.size() > 1 && name.compare(0, word.size(), word) == 0) {
                matches.emplace_back(&spec, name);
            }
        }
    }
    if (matches.size() == 1) {
        return *matches.front().first;
    }
    if (matches.empty()) {
        throw CommandLineError("unrecognized arguments: " + word);
    }
    std::string names;
    for (const auto& match : matches) {
        names += (names.empty() ? "" : ", ") + match.second;
    }
    throw CommandLineError("ambiguous option: " + word + " could match " + names);
}

// A lone "-" is a plain word. A negative number looks like an option, so "--max-boards -1" fails
// for want of a value, while "--max-boards=-1" gets as far as the check of the number.
bool looks_like_option(const std::string& word) {
    return word.size() > 1 && word[0] == '-';
}

// The report reads records and downloads nothing: it takes no download option.
void check_report_options(const CommandLine& line) {
    if (!line.report) {
        return;
    }
    // The order decides which conflict is named: for "--report --line -path x" the message speaks
    // of -path.
    const std::pair<bool, const char*> others[] = {
        {line.port.has_value(), "-port"},
        {line.path.has_value(), "-path"},
        {line.load_ufs_para, "--load-ufs-para"},
        {line.wait_for_com, "--wait-for-com"},
        {line.line, "--line"},
        {line.result_dir.has_value(), "--result-dir"},
        {line.max_boards_text.has_value(), "--max-boards"},
        {line.station.has_value(), "--station"},
    };
    for (const auto& [given, name] : others) {
        if (given) {
            throw CommandLineError(std::string("argument --report: not allowed with argument ") + name);
        }
    }
}

// The report's own options go with --report only.
void check_report_only_options(const CommandLine& line) {
    if (line.report) {
        return;
    }
    if (line.board) {
        throw CommandLineError("argument --board: allowed only with argument --report");
    }
    if (line.csv) {
        throw CommandLineError("argument --csv: allowed only with argument --report");
    }
}

// The line mode's options go with --line only, and --line with no port of its own.
void check_line_options(CommandLine& line) {
    // --station is left out on purpose of this check, since it is also accepted without --line.
    // The parameter is not const because the parsed board count is stored in it.
    if (line.line) {
        if (line.port) {
            throw CommandLineError("argument --line: not allowed with argument -port");
        }
        if (line.wait_for_com) {
            throw CommandLineError("argument --line: not allowed with argument --wait-for-com");
        }
    } else if (line.result_dir) {
        throw CommandLineError("argument --result-dir: allowed only with argument --line");
    } else if (line.max_boards_text) {
        throw CommandLineError("argument --max-boards: allowed only with argument --line");
    }
    if (line.max_boards_text) {
        const std::string& text = *line.max_boards_text;
        // Four digits at most keep std::stoi within an int, so it cannot throw. "0008" gives 8,
        // while "0", "12345" and an empty text are refused.
        const bool digits =
            !text.empty() && text.size() <= 4 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || std::stoi(text) < 1) {
            throw CommandLineError("argument --max-boards: invalid value: '" + text + "' (a number from 1)");
        }
        line.max_boards = static_cast<std::size_t>(std::stoi(text));
    }
}

}  // namespace

// An option may take following words as its values by moving `i` forward. Plain words that no
// option takes are collected and judged after the loop, because only then is it known whether
// --report was given. A repeated option with a single value keeps the last one.
CommandLine parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine line;
    std::vector<std::string> unrecognized;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!looks_like_option(argument)) {
            unrecognized.push_back(argument);
            continue;
        }
        // Only the first "=" separates, so "-path=a=b" has the value "a=b". Without one, find()
        // returns npos and substr() yields the whole argument.
        const std::size_t equals = argument.find('=');
        const std::string word = argument.substr(0, equals);
        const OptionSpec& spec = find_option(word);
        // The last name is the long form where there are two: errors about "-h" speak of "--help".
        const std::string& shown = spec.names.back();
        // This has to come before the test for a switch: a list option has no single value and
        // would be taken for one.
        if (spec.list != nullptr) {
            line.*(spec.flag) = true;
            if (equals != std::string::npos) {
                (line.*(spec.list)).push_back(argument.substr(equals + 1));
            }
            while (i + 1 < arguments.size() && !looks_like_option(arguments[i + 1])) {
                (line.*(spec.list)).push_back(arguments[++i]);
            }
            continue;
        }
        if (spec.flag != nullptr && spec.value != nullptr) {
            line.*(spec.flag) = true;
            if (equals != std::string::npos) {
                line.*(spec.value) = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size() && !looks_like_option(arguments[i + 1])) {
                line.*(spec.value) = arguments[++i];
            }
            continue;
        }
        // "--list=x" is refused rather than accepted with the value ignored.
        if (spec.value == nullptr) {
            if (equals != std::string::npos) {
                throw CommandLineError("argument " + shown + ": ignored explicit argument '" +
                                       argument.substr(equals + 1) + "'");
            }
            line.*(spec.flag) = true;
            continue;
        }
        // "-port=" stores an empty string, which still counts as given in the later checks. A
        // following word is taken only if it does not look like an option.
        if (equals != std::string::npos) {
            line.*(spec.value) = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size() && !looks_like_option(arguments[i + 1])) {
            line.*(spec.value) = arguments[++i];
        } else {
            throw CommandLineError("argument " + shown + ": expected one argument");
        }
    }
    // Plain words go behind the folders that --report took itself, even if they stood earlier: "b
    // --report a" gives a, then b. The order matters, as report.html is written into the first
    // folder.
    if (line.report) {
        // "--report a --csv x.csv b": every plain word is a folder of the report.
        line.report_dirs.insert(line.report_dirs.end(), unrecognized.begin(), unrecognized.end());
        unrecognized.clear();
    }
    // All leftover words are named in one message. An error thrown inside the loop comes before
    // it.
    if (!unrecognized.empty()) {
        std::string words;
        for (const std::string& word : unrecognized) {
            words += (words.empty() ? "" : " ") + word;
        }
        throw CommandLineError("unrecognized arguments: " + words);
    }
    // The report check goes first, so "--report --result-dir d" is described as a conflict with
    // --report and not as a missing --line. These checks also run when --help is given.
    check_report_options(line);
    check_report_only_options(line);
    check_line_options(line);
    return line;
}

// Shows the first name of an option with its value, for example "[-h]" or "[-port port_name]".
std::string usage_text(const std::string& program) {
    std::string text = "usage: " + program;
    for (const OptionSpec& spec : option_specs()) {
        text += " [" + spec.names.front() +
                (spec.value_name != nullptr ? std::string(" ") + spec.value_name : "") + "]";
    }
    return text;
}

std::string help_text(const std::string& program) {
    std::string text = usage_text(program) + "\n\noptions:\n";
    for (const OptionSpec& spec : option_specs()) {
        std::string names;
        for (const std::string& name : spec.names) {
            names += (names.empty() ? "" : ", ") + name +
                     (spec.value_name != nullptr ? std::string(" ") + spec.value_name : "");
        }
        text += "  " + names;
        // Help texts start in column 24: two blanks, then the names padded to 22. "-h, --help" has
        // 10 characters and gets 12 blanks; names of 22 or more put the help on a line of its own.
        text += names.size() < 22 ? std::string(22 - names.size(), ' ') : "\n" + std::string(24, ' ');
        text += std::string(spec.help) + "\n";
    }
    return text;
}

}  // namespace kuv::cli
