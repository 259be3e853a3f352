/*
 * Forwards each call to the running platform's port discovery, asked for anew every time, so
 * nothing is remembered here between calls. The waiting functions block the calling thread until
 * the discovery returns or throws, with `stop` handed on to end them early.
 */
#include "device/kuv_cross_platform.h"

namespace kuv {

std::vector<std::string> platform_list_device() {
    // The temporary Console lives to the end of the full statement, so it outlasts the listing.
    return platform_port_discovery(Console{})->list_device();
}

bool platform_check_com_existence(const std::string& com_name, const Console& console) {
    return platform_port_discovery(console)->check_com_existence(com_name);
}

bool platform_check_com_existence(const PortAddress& port, const Console& console) {
    return platform_port_discovery(console)->check_com_existence(port);
}

std::string platform_wait_for_one_device(const Console& console, const StopRequested& stop) {
    return platform_port_discovery(console)->wait_for_one_device(stop);
}

void platform_wait_for_dev(const std::string& name, bool online, const Console& console,
                           const StopRequested& stop) {
    platform_port_discovery(console)->wait_for_dev(name, online, stop);
}

void platform_wait_for_dev(const PortAddress& port, bool online, const Console& console,
                           const StopRequested& stop) {
    platform_port_discovery(console)->wait_for_dev(port, online, stop);
}

}  // namespace kuv
