#include "station/kuv.h"

#include <iostream>

namespace kuv::station {

int setup_window_front_end() { return 0; }

Kuv::Kuv(int& argc, char** argv) : argc_(argc), argv_(argv) {}

// Stand-in until the multi-device station lands.
int Kuv::run() {
    static_cast<void>(argc_);
    static_cast<void>(argv_);
    std::cout << "the multi-device window is not built yet" << std::endl;
    return 0;
}

}  // namespace kuv::station
