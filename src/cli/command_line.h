#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kuv::cli {

// What the console's command line says. Options may come in any order; a long option may be shortened to
// any prefix that names one option only; a value may be attached with "=".
struct CommandLine {
    bool help = false;
    bool list = false;
    bool version = false;
    std::optional<std::string> port;
    std::optional<std::string> path;
    bool load_ufs_para = false;
    bool wait_for_com = false;
    // The production line mode: every board plugged from now on, until Ctrl+C.
    bool line = false;
    std::optional<std::string> result_dir;
    std::optional<std::string> max_boards_text;  // as given
    std::size_t max_boards = 8;                  // read from max_boards_text
    // The station's name in the result records (line mode; the console takes it too).
    std::optional<std::string> station;
    // The yield report over folders of result records; the folders when any are given.
    bool report = false;
    std::vector<std::string> report_dirs;
    std::optional<std::string> board;  // the report: one board's history, by its die id
    std::optional<std::string> csv;    // the report: one row per record into this file
};

// The command line is refused by the parser; what() is the error line's text.
class CommandLineError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws CommandLineError.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text(const std::string& program);
std::string help_text(const std::string& program);

}  // namespace kuv::cli
