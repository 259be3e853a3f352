/*
 * Runs the fastboot program as a child process and turns its end into a FastbootResult. Both
 * public run calls go through run(), which waits in short slices so that the stop flag and the
 * optional time limit are noticed while the child works. The flag is never cleared here, so a
 * stopped FastbootTool starts nothing more; list_fastboot_devices uses a tool of its own for its
 * one query.
 */
#include "device/fastboot_tool.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include "core/conf.h"

namespace kuv {
namespace {

// How long the system may take to start the child.
constexpr int kStartWaitMs = 30000;

}  // namespace

ToolEnding tool_ending_for(Os os) {
    return os == Os::Windows ? ToolEnding::kill : ToolEnding::terminate_then_kill;
}

FastbootTool::FastbootTool() : FastbootTool(resource_path(fastboot_name(current_os()))) {}

FastbootTool::FastbootTool(std::string program, ToolEnding ending)
    : program_(std::move(program)), ending_(ending) {}

FastbootResult FastbootTool::run_captured(const std::vector<std::string>& arguments,
                                          std::optional<std::chrono::milliseconds> limit) {
    return run(arguments, true, limit);
}

FastbootResult FastbootTool::run_forwarded(const std::vector<std::string>& arguments,
                                           std::optional<std::chrono::milliseconds> limit) {
    return run(arguments, false, limit);
}

void FastbootTool::stop() {
    stop_ = true;
}

FastbootResult FastbootTool::run(const std::vector<std::string>& arguments, bool capture,
                                 std::optional<std::chrono::milliseconds> limit) {
    FastbootResult result;
    // A stop that came before the start leaves exit_code at -1 and the output empty.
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
        // Read before the kill and the wait below, since a failing wait can replace the error
        // text.
        const std::string reason = process.errorString().toStdString();
        process.kill();
        process.waitForFinished(static_cast<int>(kTerminateGrace.count()));
        throw FastbootStartError("cannot start " + program_ + ": " + reason);
    }

    // The limit counts from here, so a slow start is not charged to it. It is tested once per
    // slice: with 2000 ms, the child is ended at about 2050 ms at the latest, plus the grace
    // period.
    const auto started = std::chrono::steady_clock::now();
    QByteArray output;
    while (!process.waitForFinished(static_cast<int>(kWaitSlice.count()))) {
        if (capture) {
            output += process.readAll();
        }
        // waitForFinished() also returns false for a child that is no longer running. Leaving
        // before the flags are set keeps a run that ended by itself from being reported as stopped
        // or timed out.
        if (process.state() == QProcess::NotRunning) {
            break;
        }
        result.stopped = stop_;
        // A stop wins over an expired limit, so at most one of the two flags is set.
        result.timed_out = !result.stopped && limit && std::chrono::steady_clock::now() - started >= *limit;
        if (result.stopped || result.timed_out) {
            if (ending_ == ToolEnding::terminate_then_kill) {
                process.terminate();
                if (process.waitForFinished(static_cast<int>(kTerminateGrace.count()))) {
                    break;
                }
            }
            process.kill();
            process.waitForFinished(static_cast<int>(kTerminateGrace.count()));
            break;
        }
    }
    // Picks up what arrived since the last slice; a child that ends within the first slice never
    // enters the loop body, and all its output is read here.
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

std::optional<std::string> list_fastboot_devices(const std::string& program,
                                                 std::chrono::milliseconds limit) {
    try {
        FastbootResult result = FastbootTool(program).run_captured({"devices"}, limit);
        // Only the time limit is tested: the tool is local to this call, so no stop can reach it.
        // The output of a run with a nonzero exit status is still returned.
        if (result.timed_out) {
            return std::nullopt;
        }
        return std::move(result.output);
    } catch (const FastbootStartError&) {
        return std::nullopt;
    }
}

}  // namespace kuv
