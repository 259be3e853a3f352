#include "station/kuv.h"

#include <iostream>

#include "core/loggers.h"

namespace kuv::station {

int setup_window_front_end() {
    return setup_run_log(std::cerr) ? 0 : 1;
}

Kuv::Kuv(int& argc, char** argv) : argc_(argc), argv_(argv) {}

// Stand-in until the multi-device station lands.
int Kuv::run() {
    static_cast<void>(argc_);
    static_cast<void>(argv_);
    std::cout << "the multi-device window is not built yet" << std::endl;
    return 0;
}

}  // namespace kuv::station
