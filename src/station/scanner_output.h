#pragma once

// Where a window scanner's messages go: printed lines to standard output, records to the window's run log.
// Tests replace both sinks. Both are called from the scanner's thread.

#include <spdlog/common.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/loggers.h"
#include "device/console.h"
#include "device/inventory_connection.h"

namespace kuv::station {

struct ScannerOutput {
    using PrintSink = std::function<void(std::string_view line)>;
    using LogSink =
        std::function<void(spdlog::level::level_enum level, std::string_view text, const CallSite& where)>;

    static void run_log(spdlog::level::level_enum level, std::string_view text, const CallSite& where) {
        logger().log(where.location, level, text);
    }

    PrintSink print = Console::standard_print;
    LogSink log = run_log;

    void info(std::string_view text, const CallSite& where = {}) const {
        log(spdlog::level::info, text, where);
    }
    void error(std::string_view text, const CallSite& where = {}) const {
        log(spdlog::level::err, text, where);
    }
    void debug(std::string_view text, const CallSite& where = {}) const {
        log(spdlog::level::debug, text, where);
    }
    // Printed and recorded at information level.
    void say(std::string_view text, const CallSite& where = {}) const {
        print(text);
        info(text, where);
    }
};

// A scanner's record of its inventory connection: the failure at error level, the recovery at information
// level.
inline InventoryConnection::Report inventory_report(const ScannerOutput& output) {
    return [output](InventoryConnection::Health health, const std::string& text) {
        if (health == InventoryConnection::Health::failing) {
            output.error(text);
        } else {
            output.info(text);
        }
    };
}

}  // namespace kuv::station
