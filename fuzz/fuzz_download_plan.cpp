// The console's download configuration reader. It fails only with the kinds it documents.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/scratch_file.h"
#include "plans/download_plan.h"

// Writes the input to a scratch file, reads it as a download plan, then resolves the path of each
// serial and fastboot entry that has one. The four caught errors count as proper refusals; another
// exception escapes and ends the fuzzing run as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kuv::fuzz::ScratchFile file("download.xml");
    const std::string& path = file.write(data, size);
    try {
        const kuv::DownloadPlan plan = kuv::read_download_plan(path, [](const std::string&) {});
        const std::string folder = kuv::config_folder(path);
        for (const auto* phase : {&plan.dl_cmds.serial, &plan.dl_cmds.fastboot}) {
            for (const kuv::PlanEntry& entry : *phase) {
                // An entry may have no path, and dereferencing an empty optional would be
                // undefined.
                if (entry.path) {
                    (void)kuv::resolve_plan_path(folder, *entry.path);
                }
            }
        }
    } catch (const kuv::FileNotFoundError&) {
    } catch (const kuv::XmlSyntaxError&) {
    } catch (const kuv::MissingAttributeError&) {
    } catch (const kuv::InvalidConfigError&) {
    }
    return 0;
}
