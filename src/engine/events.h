#pragma once

// What the download engine tells its front end, as typed events. The engine never prints: a front end's
// Reporter turns these into its own words (the console's lines and progress line, the window's log view).

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/kuv_packet.h"
#include "core/loggers.h"
#include "device/device_io.h"

namespace kuv::engine {

// ---- serial phase --------------------------------------------------------------------------------------

// The channel has its settings.
struct DeviceConfigured {
    DeviceIoConfig config;
};
// The channel could not be opened; the phase fails.
struct ChannelOpenFailed {
    std::string cause;
};
// An entry of a plan has completed; the console draws its separator line here.
struct EntryDone {};

struct ImageStarted {
    std::string name;
    std::string id_text;  // the id as written in the configuration
};
// An image file is about to be framed (the joined path), whether or not it exists.
struct ImageFileOpened {
    std::string path;
};
enum class FrameSource { whole_file, file_segment, memory };
struct FramesPrepared {
    FrameSource source;
    std::int64_t size;  // the length announced to the device
};
// An ordinary image's file is missing; the entry is skipped.
struct ImageFileMissing {
    std::string entry_path;
};
// CONN_START of an image exchange is about to be sent.
struct ExchangeStarted {};
enum class ExchangeStep { conn_start, dl_info, data_frame, conn_end, command };
// The device refused a packet. final: the reason is never retried; otherwise retries_left sends remain.
// attempt: 0 for the packet's first send, n for its n-th resend.
struct PacketRefused {
    std::string reason;
    int retries_left;
    bool final;
    ExchangeStep step = ExchangeStep::conn_start;
    int attempt = 0;
};
// A packet's sends are spent (with the console's rules CONN_ABORT went out instead of it).
struct BudgetSpent {
    ExchangeStep step = ExchangeStep::conn_start;
};
// A refused packet is sent again; attempt counts the resends from 1.
struct PacketResent {
    int attempt;
};
// What came back was not a packet (too short, too long, or without the packet head).
struct ReplyDiscarded {
    Bytes bytes;
};
// The answer to a packet was neither ACK nor NAK. discarded: it was not a packet at all.
struct AbnormalResponse {
    ExchangeStep step = ExchangeStep::conn_start;
    Bytes reply;
    bool discarded = false;
};
// The channel timed out or failed under a packet.
struct ChannelError {
    bool timed_out;
    std::string cause;
};
// A step of an image exchange was not acknowledged; frame is the data frame's index for data_frame.
struct ExchangeStepFailed {
    ExchangeStep step;
    std::size_t frame = 0;
};
// The data frames of an image start; progress follows frame by frame.
struct DataStarted {
    std::size_t frames;
};
// The length and id of an image, about to be announced in DL_INFO.
struct ImageAnnounced {
    std::int64_t length;
    std::int64_t image_id;
};
// A data frame was sent and its first reply read.
struct FrameSent {
    std::size_t index;
    std::size_t length;
};
// A data frame was acknowledged: done of total frames, bytes_done of the announced bytes_total.
// after_resend: the acknowledgement came for a resend.
struct Progress {
    std::size_t done;
    std::size_t total;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
    bool after_resend = false;
};
// A data frame was refused with a reason that has no text: the data frames end here (the window's rule).
struct FramesAbandoned {
    std::string cause;
};
// The data frames ended; all_sent is false when a frame failed, channel_failed when the channel failed
// under it.
struct DataFinished {
    bool all_sent;
    bool channel_failed = false;
};
// Every frame of one image exchange was read for sending: the SHA-256 (lower-case hexadecimal) of the bytes
// read, and the file they came from (empty for bytes held in memory).
struct FramesHashed {
    std::string path;
    std::string sha256;
    std::int64_t bytes = 0;
};
struct ImageDone {
    std::string name;
};

struct CommandStarted {
    std::string name;
};
// The value of a "misc" command.
struct CommandValue {
    std::int64_t value;
};
// An acknowledged "auth" or "misc" command: the ACK's result words and raw bytes.
struct CommandResult {
    std::string name;
    std::int64_t misc_code;
    std::vector<std::uint32_t> words;
    std::array<std::uint8_t, 16> raw;
};
// Up to six die id words (fewer when a query was refused).
struct DieId {
    std::vector<std::uint32_t> words;
};
struct DelayStarted {
    std::int64_t seconds;
};
struct UnknownCommand {
    std::string name;
};

// ---- parameter-image sequences -------------------------------------------------------------------------

struct DdrStarted {};
struct DdrFileMissing {
    std::string path;
};
struct DdrHeaderLength {
    std::uint32_t length;
};
// The device asked for the next DDR segment (offset relative to the end of the header).
struct DdrSegmentRequested {
    std::uint32_t offset;
    std::uint32_t length;
};
struct DdrFinished {};
enum class UfsSkip { switched_off, no_firmware_list, no_matching_firmware };
struct UfsSkipped {
    UfsSkip reason;
};
struct UfsIdentity {
    std::string vendor;
    std::string model;
    std::string version;
};

// ---- fastboot phase ------------------------------------------------------------------------------------

struct FastbootStarted {};
// The tool's whole command line, joined with blanks and unquoted; for a flash also the partition and the
// image's file as given to the tool (a blank in the path cannot be told from the command line).
struct FastbootCommand {
    std::string command_line;
    std::string partition;   // empty for a command
    std::string image_path;  // empty for a command
};
// A flash ended with status 0: the SHA-256 (lower-case hexadecimal) of its image file as the tool read it,
// taken while it flashed; empty when the file could not be read.
struct FlashHashed {
    std::string path;
    std::string sha256;
};
// The tool ended an entry with a non-zero status (a negated signal number for a child ended by a signal).
struct FastbootFailed {
    std::string entry;
    int exit_code;
};
// What the tool wrote for one entry, when the session captures it instead of letting it through.
struct FastbootOutput {
    std::string text;
};
struct FastbootFinished {};
// A stop is waiting for a running tool to end.
struct FastbootStopping {};
// A run of the tool outlasted its bound (tool_run_limit) and was ended as a stop ends it; the run counts as
// having run out of time. arguments: the tool's arguments joined with blanks.
struct FastbootTimedOut {
    std::string arguments;
    std::int64_t limit_seconds;
};

// ---- the window's burn engine ------------------------------------------------------------------------

// An image entry, or one exchange of a parameter-image sequence, starts: the bar goes back to 0.
struct ProgressReset {};
// One exchange of an image under `name`; part counts the exchanges of that name in the section. `entry` is
// the configuration entry the exchange belongs to: the parameter-image sequences send several under one entry
// (the UFS firmware under "ufs_fw" within "ufs_param").
struct ImagePartStarted {
    std::string name;
    int part;
    std::string entry;
};
struct ImagePartDone {
    std::string name;
    int part;
};
// The device refused an image's control packet for good; partition names the entry (may be empty).
struct ImageRefused {
    std::string partition;
};
// A failed image is attempted again (the bar gets its normal look back).
struct ImageRetried {};
// An image failed in every attempt; CONN_ABORT follows and the run ends.
struct ImageFailed {
    std::string name;
};
// The UFS parameter XML could not be read.
struct UfsXmlFailed {};
// Every force-load section has been walked.
struct SerialStageDone {};
// A fastboot image entry starts.
struct FlashStarted {
    std::string name;
};
struct FlashFileMissing {
    std::string path;
};
// The tool is about to run: flash `argument` (a partition) with `path`, or the command `argument`.
struct FastbootStep {
    bool flash;
    std::string argument;
    std::string path;
};
// The tool ran: its arguments joined with blanks, its captured output without a final line end, its status.
struct FastbootRan {
    std::string arguments;
    std::string output;
    int status;
};
// The fastboot tool could not be started.
struct FastbootStartFailed {
    std::string cause;
};
struct FlashDone {
    std::string name;
};
// A flash did not finish; retry: it is run again.
struct FlashFailed {
    std::string name;
    bool retry;
};
struct FastbootCommandDone {
    std::string command;
};
// A run walked its whole configuration; elapsed_seconds counts from the panel's start time.
struct RunCompleted {
    double elapsed_seconds;
};

// ---- the window's timing guard ----------------------------------------------------------------------

// An image file that counts toward a stage's limit is not there (its joined path): it adds nothing.
struct GuardFileMissing {
    std::string path;
};
// The guard's figures for one run: its start on its clock, each stage's image bytes and limit in seconds.
struct GuardStarted {
    double start_time;
    std::uintmax_t force_load_bytes;
    std::uintmax_t fastboot_bytes;
    double force_load_limit;
    double fastboot_limit;
};
enum class GuardStage { force_load, fastboot };
// The run's stage took longer than its limit.
struct GuardLimitPassed {
    GuardStage stage;
};

// ---- session -------------------------------------------------------------------------------------------

// The download configuration a run reads: its path and the SHA-256 (lower-case hexadecimal) of its bytes as
// they were read.
struct ConfigurationRead {
    std::string path;
    std::string sha256;
};

// A line of the configuration reader's own (e.g. "No fastboot in config").
struct ConfigurationNote {
    std::string line;
};
enum class ConfigurationFault { missing_attribute, file_not_found, xml_syntax };
struct ConfigurationFailed {
    ConfigurationFault fault;
};
// A failure nobody handles: what() and the detail for the log (may be empty).
struct UnexpectedFailure {
    std::string what;
    std::string detail;
};
// The port name is not a force-load port: it is taken as a fastboot serial number.
struct TreatedAsFastboot {
    std::string port;
};
struct DownloadStarted {};
struct TimeLimitSet {
    std::int64_t seconds;
};
struct SerialPhaseSkipped {};
struct SwitchSkipped {};
struct FastbootDeviceFound {
    std::string serial;
};
struct SerialPhaseStarted {};
// The serial phase failed on the channel. printed: the failure's own text (empty when its cause was reported
// already); context: where it happened.
struct SerialPhaseFailed {
    std::string printed;
    std::string context;
};
struct PortPresence {
    std::string port;
    bool online;
};
// A value did not fit its packet field.
struct RangeFailure {
    std::string what;
};
// An image's file was not found while the time limit was estimated.
struct EstimateFileMissing {
    std::string entry_path;
};
struct TimeLimitReached {};
// The session is being ended early (failure, time limit, stop request).
struct SessionAborting {
    std::string phase;
};
// The phase that ran when the session was ended, after it was stopped.
struct PhaseState {
    std::string state;
};
struct PhaseStopFailed {};
// The session ran to its end without being aborted; elapsed_seconds counts from DownloadStarted.
struct SessionFinished {
    bool succeeded;
    std::int64_t elapsed_seconds;
};

using Event = std::variant<
    DeviceConfigured, ChannelOpenFailed, EntryDone, ImageStarted, ImageFileOpened, FramesPrepared,
    ImageFileMissing, ExchangeStarted, PacketRefused, BudgetSpent, PacketResent, ReplyDiscarded,
    AbnormalResponse, ImageAnnounced, FrameSent, FramesAbandoned, ChannelError, ExchangeStepFailed,
    DataStarted, Progress, DataFinished, FramesHashed, FlashHashed, ImageDone, CommandStarted, CommandValue,
    CommandResult, DieId, DelayStarted, UnknownCommand, DdrStarted, DdrFileMissing, DdrHeaderLength,
    DdrSegmentRequested, DdrFinished, UfsSkipped, UfsIdentity, FastbootStarted, FastbootCommand,
    FastbootFailed, FastbootOutput, FastbootFinished, FastbootStopping, ConfigurationNote,
    ConfigurationFailed, UnexpectedFailure, TreatedAsFastboot, DownloadStarted, TimeLimitSet,
    SerialPhaseSkipped, SwitchSkipped, FastbootDeviceFound, SerialPhaseStarted, SerialPhaseFailed,
    PortPresence, RangeFailure, EstimateFileMissing, TimeLimitReached, SessionAborting, PhaseState,
    PhaseStopFailed, SessionFinished, ProgressReset, ImagePartStarted, ImagePartDone, ImageRefused,
    ImageRetried, ImageFailed, UfsXmlFailed, SerialStageDone, FlashStarted, FlashFileMissing, FastbootStep,
    FastbootRan, FastbootStartFailed, FlashDone, FlashFailed, FastbootCommandDone, RunCompleted,
    FastbootTimedOut, ConfigurationRead, GuardFileMissing, GuardStarted, GuardLimitPassed>;

// Receives the engine's events. report may be called from the session's thread and, for the events of an
// early end (TimeLimitReached, SessionAborting, PhaseState, FastbootStopping), from the thread that ends the
// session: an implementation must be safe to call from any thread.
class Reporter {
  public:
    virtual ~Reporter() = default;
    Reporter() = default;
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    virtual void report(const Event& event) = 0;
    // The same, with the place in the engine that made the event; a reporter that writes run-log records
    // names it in them.
    virtual void report_at(const Event& event, const CallSite& where) {
        static_cast<void>(where);
        report(event);
    }
};

// Drops every event (tests that only look at the wire).
class SilentReporter : public Reporter {
  public:
    void report(const Event&) override {}
};

}  // namespace kuv::engine
