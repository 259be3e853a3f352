#pragma once

// The steps of a download as both engines walk them, read once from a configuration: a force-load image or
// command, a fastboot image or command. Each front end reads them by its own rules (the console from its plan
// entries here, the window when it loads a configuration: window_config.h); a run only walks them and never
// reads an attribute's text.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kuv {

struct PlanEntry;

// A value read from a configuration's text when it is loaded, or the failure that reading met. The failure
// is raised when the value is used, at its step's turn in a run: a malformed entry fails there, after the
// steps before it have run, and loading a configuration never fails on it.
template <typename T>
class Deferred {
  public:
    Deferred() = default;
    Deferred(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor): a value read

    // What `read` returns, or the failure it throws.
    template <typename Read>
    static Deferred of(Read&& read) {
        try {
            return Deferred(read());
        } catch (const std::exception&) {
            Deferred failed;
            failed.failure_ = std::current_exception();
            return failed;
        }
    }

    // The value; throws the failure met when it was read.
    const T& value() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return value_;
    }
    bool has_value() const { return !failure_; }

  private:
    T value_{};
    std::exception_ptr failure_;
};

// A force-load image: sent under `id`, its file `path` (relative to the configuration's folder), tried by
// its retry count `cycle` (none: the entry gives none). The names "ddr_param" and "ufs_param" make it one of
// the parameter-image sequences, whose `path` is the DDR file or the UFS parameter XML.
struct ImageStep {
    enum class Kind { ordinary, ddr_param, ufs_param };
    std::string name;
    Kind kind = Kind::ordinary;
    std::string id_text;  // the id as written
    Deferred<std::int64_t> id;
    std::string path;
    std::optional<Deferred<int>> cycle;
};

// A force-load command: DL_AUTH, a MISC command whose code is `value`, a pause of `value` seconds, or a name
// the engines know nothing to do with.
struct CommandStep {
    enum class Kind { auth, misc, delay, other };
    Deferred<std::string> name;
    Kind kind = Kind::other;
    Deferred<std::int64_t> value;  // misc and delay
};

using ForceLoadStep = std::variant<ImageStep, CommandStep>;

// A fastboot image: `partition` flashed with the file `path`, tried by its retry count `cycle`.
struct FlashStep {
    std::string name;
    std::string partition;
    std::string path;
    std::optional<Deferred<int>> cycle;
};

// A fastboot command: the tool's arguments after the serial number, as one text.
struct ToolCommandStep {
    Deferred<std::string> text;
};

using FastbootPlanStep = std::variant<FlashStep, ToolCommandStep>;

// How a force-load command's name names its kind: exactly "auth", "misc" or "delay" (the console), or by
// containing one of them, tested in that order (the window).
enum class CommandNaming { exact, contains };

CommandStep::Kind command_kind(const std::string& name, CommandNaming naming);
// What an image of this name is (the same rule for both front ends: the exact name).
ImageStep::Kind image_kind(const std::string& name);

// A retry count as a decimal integer; `context` follows the quoted text in the messages (e.g. " of image
// boot"). Throws NumberFormatError or RangeError.
int read_cycle(const std::string& text, const std::string& context = {});
// The console's plan entries as steps: numbers read as the console reads them (an image's cycle quoted with
// its name in a failure), commands named exactly.
std::vector<ForceLoadStep> force_load_steps(const std::vector<PlanEntry>& entries);
std::vector<FastbootPlanStep> fastboot_steps(const std::vector<PlanEntry>& entries);

}  // namespace kuv
