/*
 * Carries out the force-load steps of a plan over one serial channel. start() opens the channel,
 * runs the steps in plan order and closes it. An image passes through prepared_: framing a file or
 * a block of memory fills it, and download_image() sends what it finds there, so framing has to
 * come first. Parameter images take the same route, driven by their sequence through Exchange.
 * Failures leave as exceptions, while stop() is meant to be called from another thread and works
 * through a signal and the closing of the channel.
 */
#include "engine/serial_downloader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/text_forms.h"

namespace kuv::engine {
namespace {

// %g drops trailing zeros, so 5.0 gives "5" and 0.25 gives "0.25", where std::to_string would give
// "5.000000".
std::string format_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

// The console's image exchange for the parameter-image sequences: a failed exchange throws and ends the
// phase, and every packet gets the entry's budget.
class SerialDownloader::Exchange : public ImageExchange {
  public:
    Exchange(SerialDownloader& downloader, int budget) : downloader_(downloader), budget_(budget) {}

    std::optional<AckWords> send_file(const std::string& path, std::int64_t offset, std::int64_t length,
                                      std::int64_t image_id, std::size_t frame_size) override {
        // The path is taken as the sequence gives it, without resolve(): the sequence has the
        // configuration folder in its context.
        downloader_.frame_file(path, offset, length, frame_size);
        return downloader_.download_image(image_id, budget_);
    }
    std::optional<AckWords> send_content(const Bytes& content, std::int64_t image_id) override {
        downloader_.prepare_in_memory_content(content);
        return downloader_.download_image(image_id, budget_);
    }
    // A refused query answers with the bytes of the last acknowledged packet.
    AckBytes misc_query(std::int64_t code) override {
        downloader_.exchange_.misc(code, budget_);
        return downloader_.exchange_.last_ack_raw();
    }

  private:
    SerialDownloader& downloader_;
    int budget_;
};

std::string describe_device_config(const DeviceIoConfig& config) {
    return "{'port': '" + config.port + "', 'baud': " + std::to_string(config.baud) +
           ", 'timeout': " + format_number(config.timeout) +
           ", 'write_timeout': " + format_number(config.write_timeout) + "}";
}

SerialDownloader::SerialDownloader(std::vector<PlanEntry> cmds, const DeviceIoConfig& serial_config,
                                   std::string work_dir, DlProps props, Reporter& reporter)
    : SerialDownloader(
          std::move(cmds), serial_config, std::move(work_dir), props, reporter,
          DeviceIoFactory::get_platform_device_io(parse_port_address(current_os(), serial_config.port))) {}

// device_io must not be null, since exchange_ is bound to the object behind it. exchange_ also
// holds references to reporter_ and stop_requested_, so these members have to stay declared before
// it.
SerialDownloader::SerialDownloader(std::vector<PlanEntry> cmds, const DeviceIoConfig& serial_config,
                                   std::string work_dir, DlProps props, Reporter& reporter,
                                   std::unique_ptr<DeviceIo> device_io)
    : steps_(force_load_steps(cmds)),
      device_io_(std::move(device_io)),
      work_dir_(std::move(work_dir)),
      props_(props),
      reporter_(reporter),
      exchange_(*device_io_, console_policy(1), reporter_, stop_requested_) {
    device_io_->configure(serial_config);
    reporter_.report(DeviceConfigured{serial_config});
}

SerialDownloader::~SerialDownloader() = default;

std::string SerialDownloader::get_curr_state() const {
    // A copy is returned under the lock, because the session's abort() may ask from another thread
    // while start() changes the state.
    const std::lock_guard<std::mutex> guard(state_mutex_);
    return curr_state_;
}

void SerialDownloader::set_curr_state(std::string state) {
    const std::lock_guard<std::mutex> guard(state_mutex_);
    curr_state_ = std::move(state);
}

void SerialDownloader::stop() {
    // The signal is set before the channel closes, so that whatever fails on the closed channel
    // can already see that a stop was asked for.
    stop_requested_.set();
    device_io_->close();
}

std::string SerialDownloader::resolve(const std::string& file_name) const {
    return image_file_path(work_dir_, file_name);
}

void SerialDownloader::open_channel() {
    try {
        device_io_->open();
    } catch (const DeviceIoBaseError& error) {
        reporter_.report(ChannelOpenFailed{error.what()});
        throw SerialPhaseError(std::string("cannot open serial port: ") + error.what());
    }
}

// A step that throws skips the close at the end. For an IoError or a RangeError, DownloadSession
// then closes the channel through abort() and stop().
void SerialDownloader::start() {
    open_channel();
    for (const ForceLoadStep& step : steps_) {
        if (const auto* image = std::get_if<ImageStep>(&step)) {
            run_image(*image);
        } else {
            run_command(std::get<CommandStep>(step));
        }
    }
    device_io_->close();
}

void SerialDownloader::run_image(const ImageStep& step) {
    set_curr_state(step.name);
    reporter_.report(ImageStarted{step.name, step.id_text});
    // value() is called after the report, so if it throws, the image has already been announced.
    const std::int64_t img_id = step.id.value();
    // An entry without a cycle hands on a budget of 0.
    const int budget = step.cycle ? step.cycle->value() : 0;
    const std::string& path = step.path;
    if (step.kind != ImageStep::Kind::ordinary) {
        Exchange exchange(*this, budget);
        const SequenceContext context{work_dir_, path, img_id, props_.load_ufs_para};
        // The console's exchange throws on failure; a missing DDR file only skips the entry.
        if (step.kind == ImageStep::Kind::ddr_param) {
            download_ddr_para(context, exchange, reporter_);
        } else {
            download_ufs_para(context, exchange, reporter_);
        }
        reporter_.report(EntryDone{});
        return;
    }
    try {
        prepare_file(path);
    } catch (const FileNotFoundError&) {
        // This event stands in for ImageDone and EntryDone: RecordBuilder closes the image as
        // "missing" on it. The phase goes on with the next step.
        reporter_.report(ImageFileMissing{path});
        return;
    }
    download_image(img_id, budget);
    reporter_.report(ImageDone{step.name});
    reporter_.report(EntryDone{});
}

void SerialDownloader::run_command(const CommandStep& step) {
    const std::string& name = step.name.value();
    set_curr_state("command");
    reporter_.report(CommandStarted{name});

    std::optional<Packet> packet;
    std::int64_t misc_code = 0;
    switch (step.kind) {
        case CommandStep::Kind::auth:
            packet = PacketFactory::generate_packet(PacketType::DL_AUTH);
            break;
        case CommandStep::Kind::misc:
            misc_code = step.value.value();
            reporter_.report(CommandValue{misc_code});
            // Both codes take the same way: the exchange asks for the die id itself, and the
            // answer goes out as a DieId event instead of a CommandResult.
            if (misc_code == 11 || misc_code == 12) {
                misc_get_die_id();
                return;
            }
            packet = PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, misc_code});
            break;
        case CommandStep::Kind::delay: {
            // A negative value is reported as it stands but waited as zero: -5 gives
            // DelayStarted{-5} and no pause. EntryDone comes before the pause, not after it.
            const std::int64_t seconds = step.value.value();
            reporter_.report(DelayStarted{seconds});
            reporter_.report(EntryDone{});
            // stop() cuts the pause short: ending a session never waits for a long delay entry.
            stop_requested_.wait_for(std::chrono::seconds(std::max<std::int64_t>(seconds, 0)));
            return;
        }
        case CommandStep::Kind::other:
            reporter_.report(UnknownCommand{name});
            reporter_.report(EntryDone{});
            return;
    }
    // Only the auth and misc cases get here, and both have filled packet; the others have
    // returned. A new kind must do one or the other, because dereferencing an empty optional is
    // undefined.
    const PacketReply reply = exchange_.send_command(*packet);
    if (!reply.acked()) {
        throw SerialPhaseError("command " + name + " was not acknowledged");
    }
    reporter_.report(CommandResult{name, misc_code, {reply.words.begin(), reply.words.end()}, reply.raw});
    reporter_.report(EntryDone{});
}

void SerialDownloader::prepare_file(const std::string& file_name, std::int64_t offset, std::int64_t read_len,
                                    std::size_t max_read) {
    frame_file(resolve(file_name), offset, read_len, max_read);
}

void SerialDownloader::frame_file(const std::string& path, std::int64_t offset, std::int64_t read_len,
                                  std::size_t max_read) {
    // Cleared first, so that a file that cannot be framed leaves nothing prepared, rather than the
    // previous image, which could then be sent under the wrong id.
    prepared_.reset();
    // Reported before the file is touched, so the event also appears for a file that turns out to
    // be missing.
    reporter_.report(ImageFileOpened{path});
    try {
        prepared_ = ImageFrames::of_file(std::filesystem::u8path(path), offset, read_len, max_read);
    } catch (const FrameReadError& failure) {
        throw SerialPhaseError(failure.what(), failure.what());
    }
    // RecordBuilder adds these lengths to the open image: two parts of 4096 and 512 bytes in one
    // entry make a size of 4608.
    reporter_.report(FramesPrepared{prepared_->source(), prepared_->announced_length()});
}

void SerialDownloader::prepare_in_memory_content(const Bytes& content, std::int64_t offset,
                                                 std::int64_t read_len, std::size_t max_read) {
    prepared_ = ImageFrames::of_content(content, offset, read_len, max_read);
    reporter_.report(FramesPrepared{FrameSource::memory, prepared_->announced_length()});
}

// The reference points into prepared_ and is good only until the next framing. With nothing
// prepared, the caller gets an empty layout that lives as long as the process.
const FileAttr& SerialDownloader::file_attr() const {
    static const FileAttr none;
    return prepared_ ? prepared_->layout() : none;
}

AckWords SerialDownloader::download_image(std::int64_t img_id, int budget) {
    // Set anew for each image, because exchange_ is shared by all steps and their budgets differ.
    exchange_.set_image_packet_sends(budget);
    ImageResult result;
    try {
        result = exchange_.send_image(img_id, [this] { return prepared_ ? &*prepared_ : nullptr; });
    } catch (const FrameReadError& failure) {
        // Reading can fail during the exchange as well as during framing. Both cases give the text
        // as context and as what(), so the user sees it too.
        throw SerialPhaseError(failure.what(), failure.what());
    }
    switch (result.kind) {
        case ImageResult::Kind::done:
            return result.words;
        case ImageResult::Kind::failed:
        case ImageResult::Kind::refused:
        case ImageResult::Kind::channel_failed:
            break;
    }
    // Every kind but done ends the phase, and the step alone chooses the message. A data frame is
    // named by its number and image id in the throw below; the command step shares that text.
    switch (result.step) {
        case ExchangeStep::conn_start:
            throw SerialPhaseError("image exchange failed at CONN_START");
        case ExchangeStep::dl_info:
            throw SerialPhaseError("image exchange failed at DL_INFO");
        case ExchangeStep::conn_end:
            throw SerialPhaseError("image exchange failed at CONN_END");
        case ExchangeStep::data_frame:
        case ExchangeStep::command:
            break;
    }
    throw SerialPhaseError("error sending frame " + std::to_string(result.frame) + " of image " +
                           hex_form(static_cast<std::uint64_t>(img_id)));
}

void SerialDownloader::misc_get_die_id() {
    reporter_.report(DieId{exchange_.die_id().words});
}

}  // namespace kuv::engine
