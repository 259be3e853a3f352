#include "cli/kuv_cli.h"

#include <algorithm>
#include <iostream>

#include "core/conf.h"

namespace kuv::cli {

KuvCli::KuvCli(std::vector<std::string> args) : args_(std::move(args)) {}

// Stand-in until the console downloader lands: it knows the version and says what it cannot do yet.
int KuvCli::run() {
    if (std::find(args_.begin(), args_.end(), "--version") != args_.end()) {
        std::cout << version << std::endl;
        return 0;
    }
    std::cout << "the console downloader is not built yet; only --version works" << std::endl;
    return 1;
}

}  // namespace kuv::cli
