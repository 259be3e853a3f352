#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "engine/session.h"

namespace kuv::cli {

// The console program: reads the command line at construction and chooses a mode ("version", "list",
// "download", "line", "report", "exit"; "help" and "usage" for what the option parser answers itself); run()
// carries it out and returns the process exit status. The session's time limits from the console's constants.
engine::SessionLimits console_limits();

class KuvCli {
  public:
    explicit KuvCli(std::vector<std::string> args);
    int run();

    const std::string& mode() const { return mode_; }
    const std::string& port() const { return port_; }
    const std::string& xml_path() const { return xml_path_; }

    static int print_version();
    static int list_ports();

  private:
    void choose_mode(const CommandLine& line);
    int run_dispatcher(const std::string& mode);
    int download_process();
    void choose_line_mode(const CommandLine& line);
    int line_process();
    int report_process();
    // The configuration's path made absolute against the working folder, as the console tells it.
    static std::string absolute_xml_path(const std::string& path);

    std::string program_;
    std::string mode_;
    std::string parse_error_;
    std::string port_;
    std::string xml_path_;
    bool load_ufs_para_ = false;
    bool wait_for_com_ = false;
    std::filesystem::path result_dir_;
    std::size_t max_boards_ = 8;
    std::string station_;  // empty: the host name
    std::vector<std::filesystem::path> report_dirs_;
    std::optional<std::string> report_board_;
    std::optional<std::filesystem::path> report_csv_;
    std::map<std::string, std::function<int()>> dispatcher_;
};

}  // namespace kuv::cli
