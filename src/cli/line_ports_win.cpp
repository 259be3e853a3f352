/*
 * Answers that there is no line mode here, and throws if a poller is requested anyway.
 */
#include "cli/line_ports.h"

#include "core/errors.h"

namespace kuv::cli {

bool line_mode_supported() {
    return false;
}

NewPortPoller line_port_poller(LineWriter&) {
    throw Error("the line mode runs on Linux only");
}

}  // namespace kuv::cli
