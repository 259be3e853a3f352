/*
 * Converts the console's plan entries into the typed steps that a run walks, one step per entry in
 * the same order. Numbers are parsed here, but a failure is stored in the step's Deferred and
 * thrown when value() is called, so building the lists does not stop at a malformed id, cycle or
 * value. The name rules and read_cycle stand apart from the entry loops.
 */
#include "plans/plan_steps.h"

#include "core/errors.h"
#include "core/text_forms.h"
#include "plans/decimal.h"
#include "plans/download_plan.h"

namespace kuv {

// For the text 3x and the context " of image boot" the message reads: cycle '3x' of image boot is
// not a decimal integer.
int read_cycle(const std::string& text, const std::string& context) {
    const auto parsed = DecimalInteger::parse(text);
    if (!parsed) {
        throw NumberFormatError("cycle '" + text + "'" + context + " is not a decimal integer");
    }
    const auto value = parsed->to_int();
    if (!value) {
        throw RangeError("cycle '" + text + "'" + context + " is out of range");
    }
    return *value;
}

CommandStep::Kind command_kind(const std::string& name, CommandNaming naming) {
    using Kind = CommandStep::Kind;
    // With CommandNaming::contains the order decides: misc_delay is misc, since that word is
    // tested before delay. With exact the same name is other.
    for (const auto& [word, kind] :
         {std::pair{"auth", Kind::auth}, std::pair{"misc", Kind::misc}, std::pair{"delay", Kind::delay}}) {
        if (naming == CommandNaming::exact ? name == word : name.find(word) != std::string::npos) {
            return kind;
        }
    }
    return Kind::other;
}

ImageStep::Kind image_kind(const std::string& name) {
    if (name == "ddr_param") {
        return ImageStep::Kind::ddr_param;
    }
    return name == "ufs_param" ? ImageStep::Kind::ufs_param : ImageStep::Kind::ordinary;
}

std::vector<ForceLoadStep> force_load_steps(const std::vector<PlanEntry>& entries) {
    std::vector<ForceLoadStep> steps;
    steps.reserve(entries.size());
    for (const PlanEntry& entry : entries) {
        if (entry.is_image()) {
            const std::string id = entry.id.value_or("");
            const std::string cycle = entry.cycle.value_or("");
            const std::string context = " of image " + entry.name;
            // Deferred::of calls the lambda at once, so capturing these loop locals by reference
            // is sound; the step keeps only the result or the exception.
            steps.emplace_back(ImageStep{entry.name, image_kind(entry.name), id,
                                         Deferred<std::int64_t>::of([&] { return parse_hex(id); }),
                                         entry.path.value_or(""),
                                         Deferred<int>::of([&] { return read_cycle(cycle, context); })});
        } else {
            const std::string value = entry.value.value_or("");
            // Parsed for every command, also those without a value. Whatever parse_hex throws for
            // the empty text stays in the step unless its value is used.
            steps.emplace_back(CommandStep{entry.name, command_kind(entry.name, CommandNaming::exact),
                                           Deferred<std::int64_t>::of([&] { return parse_hex(value); })});
        }
    }
    return steps;
}

std::vector<FastbootPlanStep> fastboot_steps(const std::vector<PlanEntry>& entries) {
    std::vector<FastbootPlanStep> steps;
    steps.reserve(entries.size());
    for (const PlanEntry& entry : entries) {
        if (entry.is_image()) {
            // The console flashes each image once: its cycle is not read.
            steps.emplace_back(
                FlashStep{entry.name, entry.partition.value_or(""), entry.path.value_or(""), std::nullopt});
        } else {
            steps.emplace_back(ToolCommandStep{entry.name});
        }
    }
    return steps;
}

}  // namespace kuv
