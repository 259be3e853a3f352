#pragma once

#include <string>
#include <vector>

namespace kuv::cli {

// The console program: reads the command line at construction, run() does the chosen mode and returns the
// process exit status.
class KuvCli {
  public:
    explicit KuvCli(std::vector<std::string> args);
    int run();

  private:
    std::vector<std::string> args_;
};

}  // namespace kuv::cli
