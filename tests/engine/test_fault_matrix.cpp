// Both download engines against a board that misbehaves once, at one packet: for every packet kind of an
// image exchange and of the commands, and for every way a board can answer wrongly (each kind of NAK reason,
// silence, garbage, an ACK with extra bytes, a cut-off answer, an unplug before or after the answer), the
// run ends the way each engine's rules say, within its time limit, with nothing left running and the images
// the board has taken intact.
//
// The console runs a whole download session (serial phase, time-limit watchdog, port scanner); the window
// runs its burn engine beside its timing guard. Time limits and read time-outs are short, so that a wait that
// only a limit ends costs about a second.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "burn_test_host.h"
#include "cli/console_reporter.h"
#include "engine/burn_engine.h"
#include "engine/session.h"
#include "engine/timing_guard.h"
#include "plans/window_config.h"
#include "sim/unique_fd.h"
#include "sim_fixture.h"
#include "support/child_processes.h"
#include "support/lines.h"

namespace kuv::engine::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// ThreadSanitizer makes everything slower; the limits grow with it so that no normal run meets them.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSlowdown = 2;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

// The time a limit allows a stage (the console's watchdog, the window's timing guard).
constexpr auto kStageLimit = 800ms * kSlowdown;
// A NAK is shorter than the 29 bytes asked for: its read returns after the read time-out.
constexpr double kReadTimeoutSeconds = 0.1;
// Beyond this a run counts as hung.
constexpr auto kHang = 20s * kSlowdown;

enum class Engine { console, window };

// The packets of a good run, in order: image a (three data frames), then the commands auth and misc 3.
enum class Kind { conn_start, dl_info, data_first, data_middle, data_last, conn_end, dl_auth, misc };

struct KindInfo {
    Kind kind;
    const char* name;
    const char* type;      // the type as the board's transcript names it
    const char* selector;  // the scenario fault's fields that pick this packet
};

const KindInfo kKinds[] = {
    {Kind::conn_start, "CONN_START", "CONN_START", R"("type": "CONN_START", "nth": 1)"},
    {Kind::dl_info, "DL_INFO", "DL_INFO", R"("type": "DL_INFO", "nth": 1)"},
    {Kind::data_first, "DL_DATA_first", "DL_DATA", R"("type": "DL_DATA", "nth": 1)"},
    {Kind::data_middle, "DL_DATA_middle", "DL_DATA", R"("type": "DL_DATA", "nth": 2)"},
    {Kind::data_last, "DL_DATA_last", "DL_DATA", R"("type": "DL_DATA", "nth": 3)"},
    {Kind::conn_end, "CONN_END", "CONN_END", R"("type": "CONN_END", "nth": 1)"},
    {Kind::dl_auth, "DL_AUTH", "DL_AUTH", R"("type": "DL_AUTH", "nth": 1)"},
    {Kind::misc, "MISC", "MISC", R"("type": "MISC", "misc_code": 3, "nth": 1)"},
};

const KindInfo& info(Kind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

std::size_t position(Kind kind) {
    return static_cast<std::size_t>(kind);
}

bool is_data(Kind kind) {
    return kind == Kind::data_first || kind == Kind::data_middle || kind == Kind::data_last;
}

bool is_command(Kind kind) {
    return kind == Kind::dl_auth || kind == Kind::misc;
}

// The types the board sees in a good run.
Strings good_run() {
    Strings types;
    for (const KindInfo& kind : kKinds) {
        types.emplace_back(kind.type);
    }
    return types;
}

// The good run up to and including the packet of `kind`.
Strings up_to(Kind kind) {
    const Strings all = good_run();
    return Strings(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(position(kind) + 1));
}

Strings operator+(Strings head, const Strings& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

enum class Behaviour {
    nak_resendable,
    nak_final,
    nak_error_misc,
    nak_beyond_table,
    silent,
    garbage,
    ack_extra,
    short_answer,
    unplug_before_answer,
    unplug_after_answer,
};

const char* behaviour_name(Behaviour behaviour) {
    switch (behaviour) {
        case Behaviour::nak_resendable:
        case Behaviour::nak_final:
        case Behaviour::nak_error_misc:
        case Behaviour::nak_beyond_table:
            return "nak";
        case Behaviour::silent:
            return "silent";
        case Behaviour::garbage:
            return "garbage";
        case Behaviour::ack_extra:
            return "ack_extra";
        case Behaviour::short_answer:
            return "short_answer";
        case Behaviour::unplug_before_answer:
            return "unplug_before_answer";
        case Behaviour::unplug_after_answer:
            return "unplug_after_answer";
    }
    return "?";
}

struct FaultCase {
    Engine engine;
    Kind kind;
    Behaviour behaviour;
    int reason;  // for the NAKs
    std::string name;
};

// What GoogleTest prints for a case, and with it the name CTest lists.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

std::string reason_name(int reason) {
    return reason < static_cast<int>(nak_info.size())
               ? std::string(nak_info[static_cast<std::size_t>(reason)])
               : "reason " + std::to_string(reason);
}

std::string reason_text(const FaultCase& c) {
    return std::string(nak_info.at(static_cast<std::size_t>(c.reason)));
}

FaultCase make_case(Engine engine, Kind kind, Behaviour behaviour, int reason = 0) {
    std::string name = std::string(engine == Engine::console ? "console" : "window") + "_" + info(kind).name +
                       "_" + behaviour_name(behaviour);
    if (behaviour_name(behaviour) == std::string("nak")) {
        name += "_" + reason_name(reason);
    }
    for (char& c : name) {
        if (c == ' ') {
            c = '_';
        }
    }
    return {engine, kind, behaviour, reason, name};
}

// Every kind with every behaviour. The resendable reasons (0 to 10) and the final ones (11, 12, 14) take
// turns over the kinds, so that each reason is met and each class of reason meets every kind; "error misc"
// (13), which the window treats apart, and a reason beyond the table (15) meet every kind.
std::vector<FaultCase> all_cases(Engine engine) {
    constexpr int kFinalReasons[] = {11, 12, 14};
    std::vector<FaultCase> cases;
    for (const KindInfo& kind : kKinds) {
        const int at = static_cast<int>(position(kind.kind));
        cases.push_back(make_case(engine, kind.kind, Behaviour::nak_resendable, at));
        if (at + 8 <= 10) {
            cases.push_back(make_case(engine, kind.kind, Behaviour::nak_resendable, at + 8));
        }
        cases.push_back(make_case(engine, kind.kind, Behaviour::nak_final, kFinalReasons[at % 3]));
        cases.push_back(make_case(engine, kind.kind, Behaviour::nak_error_misc, 13));
        cases.push_back(make_case(engine, kind.kind, Behaviour::nak_beyond_table, 15));
        for (const Behaviour behaviour :
             {Behaviour::silent, Behaviour::garbage, Behaviour::ack_extra, Behaviour::short_answer,
              Behaviour::unplug_before_answer, Behaviour::unplug_after_answer}) {
            cases.push_back(make_case(engine, kind.kind, behaviour));
        }
    }
    return cases;
}

std::string scenario_json(const FaultCase& c) {
    std::string action;
    switch (c.behaviour) {
        case Behaviour::nak_resendable:
        case Behaviour::nak_final:
        case Behaviour::nak_error_misc:
        case Behaviour::nak_beyond_table:
            action = R"("action": "nak", "reason": )" + std::to_string(c.reason);
            break;
        case Behaviour::silent:
            action = R"("action": "silent")";
            break;
        case Behaviour::garbage:
            action = R"("action": "garbage")";  // 29 bytes of 0xEE: no head
            break;
        case Behaviour::ack_extra:
            action = R"("action": "ack_extra")";  // the ACK and three more bytes
            break;
        case Behaviour::short_answer:
            action = R"("action": "short", "length": 10)";  // the head and eight more bytes of the answer
            break;
        case Behaviour::unplug_before_answer:
            action = R"("action": "unplug")";
            break;
        case Behaviour::unplug_after_answer:
            action = R"("action": "unplug_after")";
            break;
    }
    return std::string(
               R"({"reboot": "never", "misc": {"3": {"bytes": "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"}},
        "faults": [{)") +
           info(c.kind).selector + ", " + action + "}]}";
}

const std::string kSocId = "b'000102030405060708090a0b0c0d0e0f'";
constexpr std::size_t kImageSize = 2 * 16372 + 500;  // three data frames

// ---- what each engine's rules prescribe -----------------------------------------------------------------

// The console: how the session ends, what it printed (in this order), what the board received.
struct ConsoleExpectation {
    OutcomeKind outcome;
    Strings lines;
    Strings packets;
    bool image_verified;
};

// The console's line for a step of the image exchange that failed; none for a command.
Strings console_step_failure(Kind kind) {
    switch (kind) {
        case Kind::conn_start:
            return {"send conn start fail"};
        case Kind::dl_info:
            return {"send dl info fail"};
        case Kind::data_first:
            return {"error sending frame 0"};
        case Kind::data_middle:
            return {"error sending frame 1"};
        case Kind::data_last:
            return {"error sending frame 2"};
        case Kind::conn_end:
            return {"send conn end fail"};
        case Kind::dl_auth:
        case Kind::misc:
            break;
    }
    return {};
}

// The lines of a serial phase that failed on the channel, up to the end of the session.
Strings console_channel_failure(Kind kind, const std::string& port, bool online) {
    return {"error: serial operation fail!!!",
            "check if com still online...",
            port + (online ? " still online" : " offline"),
            "download fail: abort",
            "current phase: serial",
            std::string("current state: ") + (is_command(kind) ? "command" : "a")};
}

ConsoleExpectation console_expectation(const FaultCase& c, const std::string& port) {
    const Kind kind = c.kind;
    const bool after_image = is_command(kind);
    const Strings done_lines = {"a download success", "command ret value: 0x1 0x0 0x0 0x0",
                                "soc id: " + kSocId};
    switch (c.behaviour) {
        case Behaviour::nak_resendable:
            if (after_image) {  // a command has a budget of one send
                return {OutcomeKind::channel_failure,
                        Strings{"get nak response. reason: " + reason_text(c), "retry remaining: 0",
                                "send packet fail, no retry left!"} +
                            console_channel_failure(kind, port, true),
                        up_to(kind) + Strings{"CONN_ABORT"}, true};
            }
            {  // the image's budget of two sends: the second is taken
                Strings packets = good_run();
                packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(position(kind)),
                               info(kind).type);
                return {
                    OutcomeKind::done,
                    Strings{"get nak response. reason: " + reason_text(c), "retry remaining: 1"} + done_lines,
                    packets, true};
            }
        case Behaviour::nak_final:
        case Behaviour::nak_error_misc:
            return {OutcomeKind::channel_failure,
                    Strings{"get nak response. reason: " + reason_text(c)} + console_step_failure(kind) +
                        console_channel_failure(kind, port, true),
                    up_to(kind), after_image};
        case Behaviour::nak_beyond_table:
            return {OutcomeKind::configuration_error,
                    {"exceptions occurred in execution:"},
                    up_to(kind),
                    after_image};
        case Behaviour::silent:
            return {OutcomeKind::time_limit,
                    {"operation fail: timeout", "download fail: abort", "current phase: serial",
                     std::string("current state: ") + (after_image ? "command" : "a")},
                    up_to(kind),
                    after_image};
        case Behaviour::garbage:
        case Behaviour::ack_extra:
        case Behaviour::short_answer:
            // The answer to CONN_END came, wrongly framed, after the board had taken the image.
            return {OutcomeKind::channel_failure,
                    Strings{"error: received abnormal data"} + console_step_failure(kind) +
                        console_channel_failure(kind, port, true),
                    up_to(kind),
                    after_image || (kind == Kind::conn_end && c.behaviour != Behaviour::garbage)};
        case Behaviour::unplug_before_answer:
            return {OutcomeKind::channel_failure,
                    Strings{"error: serial operation fail"} + console_step_failure(kind) +
                        console_channel_failure(kind, port, false),
                    up_to(kind), after_image};
        case Behaviour::unplug_after_answer: {
            if (kind == Kind::misc) {  // the last packet: the phase is over before anything else is written
                return {OutcomeKind::done, done_lines, good_run(), true};
            }
            const Kind next = static_cast<Kind>(position(kind) + 1);
            return {OutcomeKind::channel_failure,
                    Strings{"error: serial operation fail"} + console_step_failure(next) +
                        console_channel_failure(next, port, false),
                    up_to(kind), position(kind) >= position(Kind::conn_end)};
        }
    }
    return {};
}

// The window: how the run ends, what it showed (in this order), what the board received.
enum class WindowEnd {
    completed,        // the stage ran to its end: completion line, then the engine asks to stop
    engine_stopped,   // the engine asked the panel to stop before the end
    guard_timed_out,  // the engine waited for an answer until the timing guard stopped the download
};

struct WindowExpectation {
    WindowEnd end;
    Strings lines;
    Strings packets;
    bool image_verified;
};

// A line of the catch-all: "{devName}异常：{e}!".
const std::string kCatchAll = "<catch-all>";

WindowExpectation window_expectation(const FaultCase& c) {
    const Kind kind = c.kind;
    const bool after_image = is_command(kind);
    const std::string reason = c.reason < 15 ? reason_text(c) : "";
    const Strings rest_of_stage = {"dl_auth_flag = true", "socid: " + kSocId, "串口阶段镜像下载完成"};
    const Strings image_done = Strings{"a镜像0下载成功\n"} + rest_of_stage;
    // A data frame the board did not take: the image ends with CONN_END, which the board refuses.
    const Strings verify_refused = {">> 镜像数据包发送完成，等待单板内部校验", ">> 错误类型：error verify",
                                    ">> a镜像升级失败"};
    const Strings to_conn_end = up_to(Kind::conn_end);
    switch (c.behaviour) {
        case Behaviour::nak_resendable: {
            if (after_image) {  // commands are never resent
                return {WindowEnd::engine_stopped, {">> 错误类型：" + reason}, up_to(kind), true};
            }
            Strings packets = good_run();
            packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(position(kind)), info(kind).type);
            const std::string shown = (is_data(kind) ? "错误类型：" : ">> 错误类型：") + reason;
            return {WindowEnd::completed, Strings{shown, "第1次数据重传！"} + image_done, packets, true};
        }
        case Behaviour::nak_final:
        case Behaviour::nak_error_misc: {
            const bool goes_on = c.behaviour == Behaviour::nak_error_misc;
            if (is_data(kind)) {  // the next frame follows
                return {WindowEnd::engine_stopped, Strings{"错误类型：" + reason} + verify_refused,
                        to_conn_end, false};
            }
            if (after_image) {
                if (!goes_on) {
                    return {WindowEnd::engine_stopped, {">> 错误类型：" + reason}, up_to(kind), true};
                }
                return {WindowEnd::completed,
                        {">> 错误类型：" + reason, "串口阶段镜像下载完成"},
                        good_run(),
                        true};
            }
            if (!goes_on) {
                return {WindowEnd::engine_stopped,
                        {">> 错误类型：" + reason, ">> a镜像升级失败"},
                        up_to(kind),
                        false};
            }
            return {WindowEnd::completed,
                    Strings{">> 错误类型：" + reason, ">> a镜像升级失败"} + rest_of_stage,
                    up_to(kind) + Strings{"DL_AUTH", "MISC"}, false};
        }
        case Behaviour::nak_beyond_table:
            if (is_data(kind)) {  // the frame loop ends; the image goes on as after its last frame
                return {WindowEnd::engine_stopped, verify_refused, up_to(kind) + Strings{"CONN_END"}, false};
            }
            return {WindowEnd::engine_stopped, {kCatchAll}, up_to(kind), after_image};
        case Behaviour::silent:
            return {WindowEnd::guard_timed_out, {}, up_to(kind), after_image};
        case Behaviour::garbage:  // discarded: nothing is held
            if (is_data(kind)) {
                return {WindowEnd::engine_stopped, verify_refused, to_conn_end, false};
            }
            return {WindowEnd::guard_timed_out, {}, up_to(kind), after_image};
        case Behaviour::ack_extra:  // longer than an ACK: discarded, though the board took the packet
            if (is_data(kind)) {
                return {WindowEnd::completed, image_done, good_run(), true};
            }
            return {WindowEnd::guard_timed_out, {}, up_to(kind), after_image || kind == Kind::conn_end};
        case Behaviour::short_answer:  // held, but neither ACK nor NAK
            if (is_data(kind)) {
                return {WindowEnd::completed, image_done, good_run(), true};
            }
            return {WindowEnd::guard_timed_out,
                    {"数据异常！"},
                    up_to(kind),
                    after_image || kind == Kind::conn_end};
        case Behaviour::unplug_before_answer:
            return {WindowEnd::engine_stopped, {}, up_to(kind), after_image};
        case Behaviour::unplug_after_answer:
            if (kind == Kind::misc) {
                return {WindowEnd::completed, {"socid: " + kSocId, "串口阶段镜像下载完成"}, good_run(), true};
            }
            return {WindowEnd::engine_stopped, {}, up_to(kind), position(kind) >= position(Kind::conn_end)};
    }
    return {};
}

// ---- the fixture --------------------------------------------------------------------------------------

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Waits a moment for threads that have been joined to leave the process (Qt ends a QThread's system thread
// just after wait() returns).
std::size_t threads_after(std::size_t before) {
    std::size_t now = thread_count();
    for (int look = 0; look < 100 && now > before; ++look) {
        std::this_thread::sleep_for(20ms);
        now = thread_count();
    }
    return now;
}

class FaultMatrixTest : public sim::testing::SimulatorFixture,
                        public ::testing::WithParamInterface<FaultCase> {
  protected:
    void SetUp() override {
        image_ = sim::testing::pattern_bytes(kImageSize, 21);
        sim::testing::write_file(work_.path() / "a.img", image_);
        start(scenario_json(GetParam()));
        port_ = simulator_->device(0).force_load_address();
    }

    std::string folder() const { return work_.path().string() + "/"; }

    // The request types the board saw, in order. A packet the engine sends without waiting for its answer
    // (CONN_ABORT) may still be on its way when the run ends: wait a moment for `count` of them.
    Strings packet_types(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            Strings types;
            for (const QJsonObject& line : transcript()) {
                if (line.contains(QStringLiteral("type")) && !line.contains(QStringLiteral("event"))) {
                    types.push_back(line.value(QStringLiteral("type")).toString().toStdString());
                }
            }
            if (types.size() >= count || std::chrono::steady_clock::now() >= deadline) {
                return types;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    // Every transfer the board verified holds the image's bytes; whether image a was verified.
    bool image_verified_intact() const {
        bool verified = false;
        for (const auto& record : simulator_->device(0).recorder().images()) {
            if (record.status == "verified") {
                EXPECT_EQ(stored_image(record.order, record.image_id), image_) << "transfer " << record.order;
                verified = true;
            }
        }
        return verified;
    }

    void run_console();
    void run_window();

    sim::testing::TempDir work_;
    Bytes image_;
    std::string port_;
};

void FaultMatrixTest::run_console() {
    const FaultCase& c = GetParam();
    std::ofstream(work_.path() / "kuv.xml")
        << R"(<kuv><bootrom baud="115200"><image name="a" id="0x1" path="a.img" cycle="2"/>
<command name="auth"/><command name="misc" value="3"/></bootrom></kuv>)";
    SessionSettings settings;
    settings.port = port_;
    settings.xml_path = (work_.path() / "kuv.xml").string();
    settings.read_timeout = kReadTimeoutSeconds;
    settings.write_timeout = 2;
    settings.limits.second = 40ms * kSlowdown;
    settings.limits.serial_base_seconds = kStageLimit / settings.limits.second;
    settings.limits.serial_speed = std::int64_t{1} << 40;  // the image adds nothing to the limit
    settings.com_existence_delay = 100ms * kSlowdown;
    settings.console.print = [](std::string_view) {};
    settings.console.print_error = [](std::string_view) {};
    settings.console.log_info = [](std::string_view, const char*) {};

    const ConsoleExpectation expected = console_expectation(c, port_);
    // A pty's number is free for the next pty once its last end is closed: a test running beside this one
    // could take it between the unplug and the session's look at the port, which would then find it online.
    // A descriptor of the port held here keeps the number taken; the unplug still removes the path.
    const sim::UniqueFd port_held(::open(port_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(port_held.valid()) << port_;
    const std::size_t threads_before = thread_count();
    cli::ConsoleReporter reporter;
    ::testing::internal::CaptureStdout();
    {
        DownloadSession session(settings, reporter);
        session.start();
        EXPECT_TRUE(session.finished().wait_for(kHang)) << "the session hangs";
        session.wait();
        EXPECT_EQ(static_cast<int>(session.outcome().kind), static_cast<int>(expected.outcome))
            << session.outcome().context;
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    Strings lines;
    for (std::size_t begin = 0; begin < printed.size();) {
        const std::size_t end = printed.find('\n', begin);
        lines.push_back(printed.substr(begin, end - begin));
        begin = end == std::string::npos ? printed.size() : end + 1;
    }
    EXPECT_TRUE(test::appear_in_order(lines, expected.lines));
    EXPECT_EQ(packet_types(expected.packets.size()), expected.packets);
    EXPECT_EQ(image_verified_intact(), expected.image_verified);
    EXPECT_LE(threads_after(threads_before), threads_before) << "a thread of the session is left";
    EXPECT_EQ(test::child_count(), 0);
}

void FaultMatrixTest::run_window() {
    const FaultCase& c = GetParam();
    const std::string config_path = folder() + "kuv.xml";
    std::ofstream(config_path) << R"(<kuv><bootrom tool="uart" baud="115200" cycle="0">
<image name="a" id="0x1" path="a.img"/><command name="auth"/><command name="misc" value="3"/></bootrom></kuv>)";
    const auto config =
        xml_parse_window_config(config_path, [](const std::string& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(config);
    TestPanel panel;
    panel.set_config(config->config_data, config_path);
    panel.set_dev_name(port_);
    panel.set_channel(open_burn_channel(port_, 115200, kReadTimeoutSeconds));
    TestPanel guard_view;  // what the timing guard shows and emits
    const WindowExpectation expected = window_expectation(c);

    const std::size_t threads_before = thread_count();
    {
        BurnEngine engine(panel, panel, panel.words);
        const double limit_seconds = std::chrono::duration<double>(kStageLimit).count();
        TimingGuard guard(guard_view.words, TimingLimits{1e12, 1e12, limit_seconds, limit_seconds, 10ms});
        EventFlag run_over;
        std::atomic<bool> engine_ended{false};
        const BurnRun what = panel.burn_run();
        std::thread engine_thread([&] {
            panel.run_engine(engine, what);
            engine_ended = true;
        });
        std::thread guard_thread([&] { guard_view.run_guard(guard, what, run_over); });

        // The panel's side: the first stop request, from the engine or the guard, stops the download.
        const auto deadline = std::chrono::steady_clock::now() + kHang;
        while (panel.stops() == 0 && guard_view.stops() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(panel.stops() > 0 || guard_view.stops() > 0) << "the run hangs";
        if (panel.stops() > 0) {
            // After its stop request the engine's run is over by itself.
            const auto ended_by = std::chrono::steady_clock::now() + 5s * kSlowdown;
            while (!engine_ended && std::chrono::steady_clock::now() < ended_by) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(engine_ended) << "the engine goes on after asking to stop";
        }
        const auto stop_started = std::chrono::steady_clock::now();
        engine.request_stop();
        engine_thread.join();
        run_over.set();
        guard_thread.join();
        EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 2s * kSlowdown) << "the stop is slow";
    }
    panel.set_channel(nullptr);

    const Strings lines = panel.lines();
    switch (expected.end) {
        case WindowEnd::completed:
            EXPECT_EQ(panel.stops(), 1);
            EXPECT_EQ(guard_view.stops(), 0);
            break;
        case WindowEnd::engine_stopped:
            EXPECT_EQ(panel.stops(), 1);
            EXPECT_EQ(guard_view.stops(), 0);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "串口阶段镜像下载完成"), 0);
            break;
        case WindowEnd::guard_timed_out:
            EXPECT_EQ(panel.stops(), 0);
            EXPECT_EQ(guard_view.lines(), Strings{"=======强制升级超时======="});
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "串口阶段镜像下载完成"), 0);
            break;
    }
    Strings expected_lines = expected.lines;
    for (std::string& line : expected_lines) {
        if (line == kCatchAll) {
            // The catch-all's line names the device; its description is the failure's own.
            const auto catch_all = std::find_if(lines.begin(), lines.end(), [&](const std::string& shown) {
                return shown.rfind(port_ + "异常：", 0) == 0 && shown.back() == '!';
            });
            line = catch_all == lines.end() ? "a line " + port_ + "异常：{e}!" : *catch_all;
        }
    }
    EXPECT_TRUE(test::appear_in_order(lines, expected_lines));
    EXPECT_EQ(packet_types(expected.packets.size()), expected.packets);
    EXPECT_EQ(image_verified_intact(), expected.image_verified);
    EXPECT_LE(threads_after(threads_before), threads_before) << "a thread of the engine or guard is left";
    EXPECT_EQ(test::child_count(), 0);
}

TEST_P(FaultMatrixTest, EndsAsTheEngineRulesSay) {
    if (GetParam().engine == Engine::console) {
        run_console();
    } else {
        run_window();
    }
}

std::vector<FaultCase> both_engines() {
    std::vector<FaultCase> cases = all_cases(Engine::console);
    const std::vector<FaultCase> window = all_cases(Engine::window);
    cases.insert(cases.end(), window.begin(), window.end());
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, FaultMatrixTest, ::testing::ValuesIn(both_engines()),
                         [](const ::testing::TestParamInfo<FaultCase>& case_info) {
                             return case_info.param.name;
                         });

}  // namespace
}  // namespace kuv::engine::testing
