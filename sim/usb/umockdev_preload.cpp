#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "sim/usb/usb_testbed.h"

namespace kuv::sim::usb {
namespace {

constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";
// Set in the environment of the re-executed program, so that a preload that still does not load ends in an
// error instead of an endless chain of re-executions.
constexpr const char* kReexecMarker = "KUV_UMOCKDEV_REEXEC";

std::string with_preload(const char* current) {
    std::string value = kPreloadLibrary;
    if (current != nullptr && *current != '\0') {
        value += ':';
        value += current;
    }
    return value;
}

// A sanitizer runtime refuses to start behind another preloaded library unless told not to check.
std::string with_asan_link_order_off(const char* current) {
    std::string value = current == nullptr ? "" : current;
    if (value.find("verify_asan_link_order=") != std::string::npos) {
        return value;
    }
    if (!value.empty()) {
        value += ':';
    }
    return value + "verify_asan_link_order=0";
}

}  // namespace

bool umockdev_preload_loaded() {
    void* handle = dlopen(kPreloadLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

void ensure_umockdev_preload(char** argv) {
    // Emulated transfers are short waits; the default 50 us of slack on each makes them much slower.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (umockdev_preload_loaded()) {
        unsetenv(kReexecMarker);
        return;
    }
    if (std::getenv(kReexecMarker) != nullptr) {
        throw Error(std::string("this program was restarted with LD_PRELOAD=") + kPreloadLibrary +
                    " but the library did not load; is the umockdev package installed?");
    }
    setenv("LD_PRELOAD", with_preload(std::getenv("LD_PRELOAD")).c_str(), 1);
    setenv("ASAN_OPTIONS", with_asan_link_order_off(std::getenv("ASAN_OPTIONS")).c_str(), 1);
    setenv(kReexecMarker, "1", 1);
    execv("/proc/self/exe", argv);
    throw Error(std::string("cannot restart this program under ") + kPreloadLibrary + ": " +
                std::strerror(errno));
}

}  // namespace kuv::sim::usb
