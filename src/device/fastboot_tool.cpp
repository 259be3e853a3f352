#include "device/fastboot_tool.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include "core/conf.h"
#include "device/port_names.h"

namespace kuv {
namespace {

// How long the system may take to start the child.
constexpr int kStartWaitMs = 30000;

}  // namespace

FastbootTool::FastbootTool() : FastbootTool(resource_path(fastboot_name(current_os()))) {}

FastbootTool::FastbootTool(std::string program) : program_(std::move(program)) {}

FastbootResult FastbootTool::run_captured(const std::vector<std::string>& arguments) {
    return run(arguments, true);
}

FastbootResult FastbootTool::run_forwarded(const std::vector<std::string>& arguments) {
    return run(arguments, false);
}

void FastbootTool::stop() {
    stop_ = true;
}

FastbootResult FastbootTool::run(const std::vector<std::string>& arguments, bool capture) {
    FastbootResult result;
    if (stop_) {
        result.stopped = true;
        return result;
    }
    QStringList argument_list;
    for (const std::string& argument : arguments) {
        argument_list << QString::fromStdString(argument);
    }
    QProcess process;
    process.setProcessChannelMode(capture ? QProcess::MergedChannels : QProcess::ForwardedChannels);
    process.start(QString::fromStdString(program_), argument_list);
    if (!process.waitForStarted(kStartWaitMs)) {
        const std::string reason = process.errorString().toStdString();
        process.kill();
        process.waitForFinished(static_cast<int>(kTerminateGrace.count()));
        throw FastbootStartError("cannot start " + program_ + ": " + reason);
    }

    QByteArray output;
    while (!process.waitForFinished(static_cast<int>(kWaitSlice.count()))) {
        if (capture) {
            output += process.readAll();
        }
        if (process.state() == QProcess::NotRunning) {
            break;
        }
        if (stop_) {
            result.stopped = true;
            process.terminate();
            if (!process.waitForFinished(static_cast<int>(kTerminateGrace.count()))) {
                process.kill();
                process.waitForFinished(static_cast<int>(kTerminateGrace.count()));
            }
            break;
        }
    }
    if (capture) {
        output += process.readAll();
        result.output = output.toStdString();
    }
    if (process.state() == QProcess::NotRunning) {
        // After a crash QProcess gives the number of the signal that ended the child as its exit code.
        result.exit_code =
            process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -process.exitCode();
    }
    return result;
}

}  // namespace kuv
