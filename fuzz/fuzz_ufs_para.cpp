// The UFS parameter XML and the provisioning image built from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/errors.h"
#include "fuzz/scratch_file.h"
#include "plans/ufs_para_img.h"

// Parses the input as UFS parameter XML through a scratch file, then builds the provisioning
// image. Input refused with one of three parse errors ends there.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kuv::fuzz::ScratchFile file("ufs_para.xml");
    const std::string& path = file.write(data, size);
    kuv::UfsParaXmlParser parser;
    try {
        parser.parse_xml(path);
    } catch (const kuv::XmlSyntaxError&) {
        return 0;
    } catch (const kuv::NumberFormatError&) {
        return 0;
    } catch (const kuv::IndexError&) {
        return 0;
    }
    try {
        const std::vector<std::uint8_t> image = parser.gen_payload();
        // The second call must give equal bytes, so building an image may not change what the next
        // one contains.
        if (image.size() != kuv::UfsLunCfgDesc::payload_size || parser.gen_payload() != image) {
            std::abort();
        }
    } catch (const kuv::RangeError&) {
    }
    return 0;
}
