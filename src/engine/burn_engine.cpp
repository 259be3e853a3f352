#include "engine/burn_engine.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <variant>

#include "core/conf.h"
#include "core/errors.h"
#include "core/loggers.h"
#include "core/text_forms.h"
#include "engine/timing_guard.h"
#include "plans/download_plan.h"

namespace kuv::engine {
namespace {

using namespace std::chrono_literals;

// How a run ends other than by its last section or a stop request: it leaves without a further word. Not a
// std::exception, so no failure handler on the way takes it.
struct RunEnded {
    Outcome outcome;
};

// A port that is not there: every packet fails as the channel's failure would.
class NoPort : public DeviceIo {
  public:
    void configure(const DeviceIoConfig&) override {}
    void open() override { fail(); }
    Bytes read(std::size_t) override { fail(); }
    void write(const Bytes&) override { fail(); }
    void close() noexcept override {}

  private:
    [[noreturn]] static void fail() { throw DeviceIoBaseError("no open port"); }
};

Outcome stopped_on_request() {
    return {OutcomeKind::stopped, {}, true};
}

}  // namespace

// What the run reports goes to the front end's reporter until a stop is asked for; from then on the run
// says nothing more. Keeps the path of a missing DDR file for the failure it leads to.
class BurnEngine::Relay : public Reporter {
  public:
    Relay(Reporter& reporter, const Interruption& interruption)
        : reporter_(reporter), interruption_(interruption) {}

    void report(const Event& event) override { report_at(event, CallSite{}); }
    void report_at(const Event& event, const CallSite& where) override {
        if (const auto* missing = std::get_if<DdrFileMissing>(&event)) {
            missing_ddr_path = missing->path;
        }
        if (!interruption_.is_set()) {
            reporter_.report_at(event, where);
        }
    }

    std::string missing_ddr_path;

  private:
    Reporter& reporter_;
    const Interruption& interruption_;
};

// What a serial section keeps from entry to entry: the retry count (the section's, replaced by an entry's
// own and spent by retries), the parts of each image sent so far, and the exchange over the panel's port.
struct BurnEngine::Section {
    Section(BurnEngine& engine, Relay& reporter)
        : relay(reporter), exchange(port_of(engine), window_policy(), reporter, engine.interruption_) {}

    static DeviceIo& port_of(BurnEngine& engine) {
        BurnChannel* port = engine.host_.ser();
        if (port == nullptr) {
            static NoPort none;
            return none;
        }
        return port->device();
    }

    Relay& relay;
    int cycle_cnt = 0;
    std::map<std::string, int> image_part_count;
    PacketExchange exchange;
};

// The window's image exchange for the parameter-image sequences: each exchange starts from a per-image
// reset; a failed one or one the device refused with a final reason gives nothing, which ends the sequence.
class BurnEngine::Exchange : public ImageExchange {
  public:
    // file_name: the name a file's exchanges are reported under.
    Exchange(BurnEngine& engine, Section& section, std::string entry_name, std::string file_name)
        : engine_(engine),
          section_(section),
          entry_name_(std::move(entry_name)),
          file_name_(std::move(file_name)) {}

    std::optional<AckWords> send_file(const std::string& path, std::int64_t offset, std::int64_t length,
                                      std::int64_t image_id, std::size_t frame_size) override {
        std::optional<ImageFrames> frames;
        const std::optional<AckWords> words = exchange(file_name_, image_id, [&]() -> ImageFrames* {
            if (!image_file_size(path)) {
                section_.relay.report(ImageFileMissing{path});
                return nullptr;
            }
            frames = ImageFrames::of_file(std::filesystem::u8path(path), offset, length, frame_size);
            return &*frames;
        });
        if (words) {
            next_part_ = {(*words)[0], (*words)[1], 0, 0};
            return next_part_;
        }
        return std::nullopt;
    }
    std::optional<AckWords> send_content(const Bytes& content, std::int64_t image_id) override {
        std::optional<ImageFrames> frames;
        const std::optional<AckWords> words = exchange(entry_name_, image_id, [&] {
            frames = ImageFrames::of_content(content);
            return &*frames;
        });
        // Only a file's acknowledgement asks for a next part.
        return words ? std::optional<AckWords>(next_part_) : std::nullopt;
    }
    AckBytes misc_query(std::int64_t code) override {
        const PacketReply reply = engine_.send_cmd(section_, PacketType::MISC, code);
        // A refused query answers nothing: no stale bytes of an earlier command pass for the device's answer.
        return reply.acked() ? reply.raw : AckBytes{};
    }

    // An exchange ended so that the entry may be tried again (resends spent, a file missing).
    bool failed() const { return failed_; }

  private:
    std::optional<AckWords> exchange(const std::string& name, std::int64_t image_id,
                                     const FramesSource& frames) {
        engine_.say(ProgressReset{});
        section_.exchange.clear_resend_rounds();
        AckWords words{};
        const Attempt attempt = engine_.send_img(section_, name, entry_name_, image_id, frames, &words);
        failed_ = attempt == Attempt::failed;
        if (attempt != Attempt::done) {
            return std::nullopt;
        }
        return words;
    }

    BurnEngine& engine_;
    Section& section_;
    std::string entry_name_;
    std::string file_name_;
    AckWords next_part_{};
    bool failed_ = false;
};

BurnEngine::BurnEngine(BurnHost& host, SlotScanner& scanner, Reporter& reporter)
    : host_(host),
      scanner_(scanner),
      relay_(std::make_unique<Relay>(reporter, interruption_)),
      clock_(monotonic_seconds) {}

BurnEngine::~BurnEngine() = default;

void BurnEngine::request_stop() {
    interruption_.set();
    if (BurnChannel* port = host_.ser()) {
        port->interrupt();
    }
    const std::lock_guard<std::mutex> guard(tool_mutex_);
    if (running_stage_ != nullptr) {
        running_stage_->stop();
    }
}

Outcome BurnEngine::run(const BurnRun& what) {
    run_ = what;
    try {
        return walk();
    } catch (const StopRequested&) {
        return stopped_on_request();
    } catch (const RunEnded& ended) {
        return ended.outcome;
    } catch (const std::exception& failure) {
        if (interruption_.is_set()) {
            // A failure that the stop itself caused (a port closed under a transfer) is not reported.
            return stopped_on_request();
        }
        note(UnexpectedFailure{failure.what(), {}});
        return {OutcomeKind::configuration_error, failure.what()};
    }
}

// ---- the walk ------------------------------------------------------------------------------------------

Outcome BurnEngine::walk() {
    if (!run_->config) {
        return end_of_run(true);
    }
    say(ConfigurationRead{run_->config->path, run_->config->sha256});
    bool all_done = true;
    for (const StepSection& section : run_->config->sections) {
        int cycle_cnt = section.cycle.value();
        if (section.kind.value() == SectionKind::force_load) {
            if (run_->stage.is_force_load()) {
                Section state(*this, *relay_);
                state.cycle_cnt = cycle_cnt;
                force_load_section(section.force_load_steps, state);
            }
        } else {
            switch_over();
            all_done = fastboot_section(section.fastboot_steps, cycle_cnt) && all_done;
        }
    }
    return end_of_run(all_done);
}

void BurnEngine::force_load_section(const std::vector<ForceLoadStep>& steps, Section& state) {
    for (const ForceLoadStep& step : steps) {
        if (const auto* image = std::get_if<ImageStep>(&step)) {
            force_load_image(*image, state);
        } else {
            force_load_command(std::get<CommandStep>(step), state);
        }
    }
    say(SerialStageDone{});
    scanner_.wake_up();
}

void BurnEngine::force_load_image(const ImageStep& step, Section& state) {
    say(ProgressReset{});
    state.exchange.clear_resend_rounds();
    const std::int64_t image_id = step.id.value();
    if (step.cycle) {
        state.cycle_cnt = step.cycle->value();
    }
    if (attempt_image(step, image_id, state) != Attempt::failed) {
        return;
    }
    // Whole-image attempts: the entry's cycle count, cut short when the attempts since the first failure made
    // exactly one round of resends.
    state.exchange.clear_resend_rounds();
    while (state.cycle_cnt != 0) {
        say(ImageRetried{});
        --state.cycle_cnt;
        if (attempt_image(step, image_id, state) != Attempt::failed) {
            return;
        }
        if (state.exchange.resend_rounds() == 1) {
            state.cycle_cnt = 0;
            break;
        }
    }
    say(ImageFailed{step.name});
    state.exchange.abort();
    stop_run({OutcomeKind::channel_failure, "image " + step.name + " failed"});
}

BurnEngine::Attempt BurnEngine::attempt_image(const ImageStep& step, std::int64_t image_id, Section& state) {
    const std::string& name = step.name;
    switch (step.kind) {
        case ImageStep::Kind::ddr_param:
            return send_ddr_para(name, image_id, step.path, state);
        case ImageStep::Kind::ufs_param:
            return send_ufs_para(name, image_id, step.path, state);
        case ImageStep::Kind::ordinary:
            break;
    }
    std::optional<ImageFrames> frames;
    return send_img(state, name, name, image_id, [&]() -> ImageFrames* {
        const std::string joined = image_file_path(run_->config->folder, step.path);
        if (!image_file_size(joined)) {
            state.relay.report(ImageFileMissing{joined});
            return nullptr;
        }
        frames = ImageFrames::of_file(std::filesystem::u8path(joined), 0, 0);
        return &*frames;
    });
}

void BurnEngine::force_load_command(const CommandStep& step, Section& state) {
    say(CommandStarted{step.name.value()});
    switch (step.kind) {
        case CommandStep::Kind::auth:
            send_cmd(state, PacketType::DL_AUTH);
            break;
        case CommandStep::Kind::misc:
            misc_command(step.value.value(), state);
            break;
        case CommandStep::Kind::delay:
            pause(std::chrono::seconds(std::max<std::int64_t>(step.value.value(), 0)));
            break;
        case CommandStep::Kind::other:
            break;
    }
}

void BurnEngine::misc_command(std::int64_t code, Section& state) {
    if (code != 11 && code != 12) {
        send_cmd(state, PacketType::MISC, code);
        return;
    }
    // The die id: four words of MISC 11, then two of MISC 12. A refused query shows no die id line: words
    // of an earlier command would pass for the device's.
    const PacketExchange::DieIdAnswer answer =
        state.exchange.die_id([this](const PacketReply& reply) { check_command_reply(reply); });
    if (!answer.complete) {
        return;
    }
    say(DieId{answer.words});
}

// ---- one image exchange --------------------------------------------------------------------------------

BurnEngine::Attempt BurnEngine::send_img(Section& state, const std::string& name,
                                         const std::string& partition, std::int64_t image_id,
                                         const FramesSource& frames, AckWords* words) {
    const int part = state.image_part_count[name];
    say(ImagePartStarted{name, part, partition});
    const ImageResult result = state.exchange.send_image(image_id, frames);
    switch (result.kind) {
        case ImageResult::Kind::done:
            say(ImagePartDone{name, part});
            ++state.image_part_count[name];
            if (words != nullptr) {
                *words = result.words;
            }
            return Attempt::done;
        case ImageResult::Kind::failed:
            return Attempt::failed;
        case ImageResult::Kind::refused:
            say(ImageRefused{partition});
            if (result.reason != state.exchange.policy().tolerated_reason) {
                stop_run({OutcomeKind::channel_failure, "image " + name + " refused: " + result.reason});
            }
            return Attempt::refused;
        case ImageResult::Kind::channel_failed:
            break;
    }
    stop_run({OutcomeKind::channel_failure, "the channel failed under image " + name});
}

PacketReply BurnEngine::send_cmd(Section& state, PacketType type, std::int64_t data) {
    const PacketReply reply = state.exchange.send_command(
        type == PacketType::MISC ? PacketFactory::generate_packet(type, {0, 0, 0, {}, data})
                                 : PacketFactory::generate_packet(type));
    check_command_reply(reply);
    if (reply.acked()) {
        say(CommandResult{type == PacketType::DL_AUTH ? "auth" : "misc", type == PacketType::MISC ? data : 0,
                          std::vector<std::uint32_t>(reply.words.begin(), reply.words.end()), reply.raw});
    }
    return reply;
}

// A refused command ends the run unless its reason is the tolerated one; a failed channel ends it too.
void BurnEngine::check_command_reply(const PacketReply& reply) {
    if (reply.kind == PacketReply::Kind::channel_failed) {
        stop_run({OutcomeKind::channel_failure, "the channel failed under a command"});
    }
    if (reply.kind == PacketReply::Kind::refused && reply.reason != window_policy().tolerated_reason) {
        stop_run({OutcomeKind::channel_failure, "command refused: " + reply.reason});
    }
}

// ---- parameter images ----------------------------------------------------------------------------------

BurnEngine::Attempt BurnEngine::send_ddr_para(const std::string& name, std::int64_t image_id,
                                              const std::string& path, Section& state) {
    Exchange exchange(*this, state, name, name);
    const SequenceContext context{run_->config->folder, path, image_id, load_ufs_para_};
    const SequenceResult result = download_ddr_para(context, exchange, state.relay);
    if (result == SequenceResult::file_missing) {
        throw FileNotFoundError("DDR parameter file " + state.relay.missing_ddr_path + " not found");
    }
    return exchange.failed() ? Attempt::failed : Attempt::done;
}

BurnEngine::Attempt BurnEngine::send_ufs_para(const std::string& name, std::int64_t image_id,
                                              const std::string& path, Section& state) {
    // The UFS sequence's one file is the firmware, reported under its own name.
    Exchange exchange(*this, state, name, "ufs_fw");
    const SequenceContext context{run_->config->folder, path, image_id, load_ufs_para_};
    try {
        download_ufs_para(context, exchange, state.relay);
    } catch (const XmlSyntaxError&) {
        say(UfsXmlFailed{});
    } catch (const IoError&) {
        say(UfsXmlFailed{});
    }
    return exchange.failed() ? Attempt::failed : Attempt::done;
}

// ---- fastboot stage ------------------------------------------------------------------------------------

void BurnEngine::switch_over() {
    if (run_->stage.is_force_load()) {
        // The fastboot sections are the next run's, under the serial number the slot's scanner finds: this
        // run ends here, and its end is the front end's cue to stop the force-load stage.
        stop_run({OutcomeKind::stopped, "the force-load stage is over; the fastboot stage follows"});
    }
    say(FastbootStarted{});
}

bool BurnEngine::fastboot_section(const std::vector<FastbootPlanStep>& steps, int& cycle_cnt) {
    for (const FastbootPlanStep& step : steps) {
        if (const auto* image = std::get_if<FlashStep>(&step)) {
            if (!fastboot_image(*image, cycle_cnt)) {
                return false;
            }
        } else {
            fastboot_send_cmd(std::get<ToolCommandStep>(step).text.value());
            pause(command_pause_);
        }
    }
    return true;
}

bool BurnEngine::fastboot_image(const FlashStep& step, int& cycle_cnt) {
    say(ProgressReset{});
    if (step.cycle) {
        cycle_cnt = step.cycle->value();
    }
    return fastboot_download(step.name, step.partition, image_file_path(run_->config->folder, step.path),
                             cycle_cnt);
}

bool BurnEngine::fastboot_download(const std::string& image_name, const std::string& partition,
                                   std::string path, int& cycle_cnt) {
    say(FlashStarted{image_name});
    if (!image_file_size(path)) {
        say(FlashFileMissing{path});
        return false;
    }
    std::string output = fastboot_cmd_style(partition, ToolRun::flash, path);
    for (;;) {
        if (contains(output, "Finished")) {
            say(FlashDone{image_name});
            return true;
        }
        if (cycle_cnt == 0) {
            say(FlashFailed{image_name, false});
            return false;
        }
        output = fastboot_cmd_style(partition, ToolRun::flash, path);
        say(FlashFailed{image_name, true});
        --cycle_cnt;
    }
}

void BurnEngine::fastboot_send_cmd(const std::string& command) {
    const std::string output = fastboot_cmd_style(command, ToolRun::command, {});
    if (contains(output, "Finished")) {
        say(FastbootCommandDone{command});
    }
}

std::string BurnEngine::fastboot_cmd_style(const std::string& argument, ToolRun kind,
                                           const std::string& path) {
    const std::string& dev_name = run_->stage.device_name();
    const bool flash = kind == ToolRun::flash;
    const std::vector<std::string> arguments =
        flash ? flash_arguments(dev_name, argument, path)
              : command_arguments(dev_name, argument, CommandWords::runs_of_blanks);
    say(FastbootStep{flash, argument, path});

    FastbootStage stage(resource_path(fastboot_name(current_os())));
    {
        const std::lock_guard<std::mutex> guard(tool_mutex_);
        running_stage_ = &stage;
    }
    struct Unregister {
        BurnEngine& engine;
        ~Unregister() {
            const std::lock_guard<std::mutex> guard(engine.tool_mutex_);
            engine.running_stage_ = nullptr;
        }
    } unregister{*this};
    // A stop that came just before the tool was registered.
    check_stop();

    StageRun result;
    try {
        result = stage.run(arguments, true);
    } catch (const FastbootStartError& failure) {
        note(FastbootStartFailed{failure.what()});
        stop_run({OutcomeKind::configuration_error, failure.what()});
    }
    if (result.stopped) {
        // The tool was ended (terminate, then kill) before the run ends: no flash goes on behind a stop.
        throw StopRequested{};
    }
    const std::string output = without_final_line_end(result.output);
    note(FastbootRan{joined_words(arguments), output, result.exit_code});
    if (flash && result.succeeded()) {
        note(FlashHashed{path, result.image_sha256});
    }
    if (result.timed_out) {
        // Ended as a stop ends it; the board has run out of time, whatever the stage's guard allows.
        const auto limit = std::chrono::ceil<std::chrono::seconds>(stage.limit_for(arguments)).count();
        note(FastbootTimedOut{joined_words(arguments), limit});
        stop_run({OutcomeKind::time_limit, "the fastboot tool ran longer than " + std::to_string(limit) +
                                               " s: " + joined_words(arguments)});
    }
    return output;
}

Outcome BurnEngine::end_of_run(bool all_done) {
    if (all_done) {
        if (scanner_.running()) {
            scanner_.end();
        }
        say(RunCompleted{clock_() - start_time_});
    }
    check_stop();
    if (all_done) {
        return {};
    }
    return {OutcomeKind::fastboot_failure, "a fastboot image failed"};
}

// ---- what the run says, waits, stop --------------------------------------------------------------------

void BurnEngine::say(const Event& event, const CallSite& where) {
    check_stop();
    relay_->report_at(event, where);
}

void BurnEngine::note(const Event& event, const CallSite& where) {
    relay_->report_at(event, where);
}

void BurnEngine::stop_run(Outcome outcome) {
    check_stop();
    throw RunEnded{std::move(outcome)};
}

void BurnEngine::check_stop() const {
    if (interruption_.is_set()) {
        throw StopRequested{};
    }
}

void BurnEngine::pause(std::chrono::milliseconds duration) const {
    if (interruption_.wait_for(duration)) {
        throw StopRequested{};
    }
}

}  // namespace kuv::engine
