/*
 * Fills a UFS configuration from XML and serialises it into a fixed binary image. Two tables drive
 * both directions: each row links an attribute name to a member and a byte width, so parsing and
 * writing share one list of fields. parse_xml stores numbers without testing them against their
 * widths; gen_payload makes that test and throws RangeError. The parser's desc persists between
 * calls, so a second file overlays the first.
 */
#include "plans/ufs_para_img.h"

#include <pugixml.hpp>

#include "core/errors.h"
#include "plans/xml_file.h"

namespace kuv {

// Row order is byte order. Eight 1-byte fields, two of 8 bytes and four of 2 make 8 + 16 + 8 = 32,
// so q_size_kb starts at offset 8 and w_context_capabilities at 24.
const std::array<UfsField<UfsLunDesc>, 14> UfsLunDesc::member_size = {{
    {"b_lu_num", 1, &UfsLunDesc::b_lu_num},
    {"b_lu_enable", 1, &UfsLunDesc::b_lu_enable},
    {"b_boot_lun_id", 1, &UfsLunDesc::b_boot_lun_id},
    {"b_lu_write_protect", 1, &UfsLunDesc::b_lu_write_protect},
    {"b_mem_type", 1, &UfsLunDesc::b_mem_type},
    {"b_data_reliability", 1, &UfsLunDesc::b_data_reliability},
    {"b_logical_block_size", 1, &UfsLunDesc::b_logical_block_size},
    {"b_provisioning_type", 1, &UfsLunDesc::b_provisioning_type},
    {"q_size_kb", 8, &UfsLunDesc::q_size_kb},
    {"q_wb_size_kb", 8, &UfsLunDesc::q_wb_size_kb},
    {"w_context_capabilities", 2, &UfsLunDesc::w_context_capabilities},
    {"w_lu_max_active_hpb_regions", 2, &UfsLunDesc::w_lu_max_active_hpb_regions},
    {"w_hpb_pinned_region_start_idx", 2, &UfsLunDesc::w_hpb_pinned_region_start_idx},
    {"w_num_hpb_pinned_regions", 2, &UfsLunDesc::w_num_hpb_pinned_regions},
}};

// The widths add up to 31: w_periodic_rtc_update starts at offset 6, q_shared_wb_size_kb at 16 and
// q_vendor_config_code at 27. Moving a row shifts the fields after it in the image.
const std::array<UfsField<UfsLunCfgDesc>, 20> UfsLunCfgDesc::member_size = {{
    {"b_boot_enable", 1, &UfsLunCfgDesc::b_boot_enable},
    {"b_descr_access_en", 1, &UfsLunCfgDesc::b_descr_access_en},
    {"b_init_power_mode", 1, &UfsLunCfgDesc::b_init_power_mode},
    {"b_high_priority_lun", 1, &UfsLunCfgDesc::b_high_priority_lun},
    {"b_secure_removal_type", 1, &UfsLunCfgDesc::b_secure_removal_type},
    {"b_init_active_icc_level", 1, &UfsLunCfgDesc::b_init_active_icc_level},
    {"w_periodic_rtc_update", 2, &UfsLunCfgDesc::w_periodic_rtc_update},
    {"b_hpb_enable", 1, &UfsLunCfgDesc::b_hpb_enable},
    {"b_hpb_control", 1, &UfsLunCfgDesc::b_hpb_control},
    {"b_rpmb_region_enable", 1, &UfsLunCfgDesc::b_rpmb_region_enable},
    {"b_rpmb_region1_size", 1, &UfsLunCfgDesc::b_rpmb_region1_size},
    {"b_rpmb_region2_size", 1, &UfsLunCfgDesc::b_rpmb_region2_size},
    {"b_rpmb_region3_size", 1, &UfsLunCfgDesc::b_rpmb_region3_size},
    {"b_wb_red_userspace_en", 1, &UfsLunCfgDesc::b_wb_red_userspace_en},
    {"b_wb_type", 1, &UfsLunCfgDesc::b_wb_type},
    {"q_shared_wb_size_kb", 8, &UfsLunCfgDesc::q_shared_wb_size_kb},
    {"b_config_descr_lock", 1, &UfsLunCfgDesc::b_config_descr_lock},
    {"b_lun_to_grow", 1, &UfsLunCfgDesc::b_lun_to_grow},
    {"b_zq_default", 1, &UfsLunCfgDesc::b_zq_default},
    {"q_vendor_config_code", 4, &UfsLunCfgDesc::q_vendor_config_code},
}};

namespace {

void append_little_endian(std::vector<std::uint8_t>& out, std::string_view name, std::size_t width,
                          const DecimalInteger& value) {
    const auto number = value.to_unsigned();
    // The width test comes first because shifting a 64-bit number by 64 is undefined. For one
    // byte, 255 >> 8 is 0 and fits, while 256 >> 8 is 1 and is refused. Nothing has been appended
    // when this throws.
    const bool fits = number && (width >= sizeof(std::uint64_t) || *number >> (8 * width) == 0);
    if (!fits) {
        throw RangeError("UFS field " + std::string(name) + ": " + value.to_string() + " does not fit " +
                         std::to_string(width) + (width == 1 ? " unsigned byte" : " unsigned bytes"));
    }
    // Lowest byte first: 4660 (0x1234) in two bytes becomes 0x34, 0x12.
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(*number >> (8 * i)));
    }
}

template <typename Desc, std::size_t N>
void append_fields(std::vector<std::uint8_t>& out, const Desc& desc,
                   const std::array<UfsField<Desc>, N>& table) {
    for (const auto& field : table) {
        append_little_endian(out, field.name, field.width, desc.*field.member);
    }
}

// Sets every field of `table` that `element` has as an attribute.
template <typename Desc, std::size_t N>
void apply_attributes(const XmlFile& file, const pugi::xml_node& element, Desc& desc,
                      const std::array<UfsField<Desc>, N>& table) {
    for (const auto& field : table) {
        // The copy into a std::string supplies the terminating null that pugixml needs and a
        // string_view does not promise.
        const auto attribute = element.attribute(std::string(field.name).c_str());
        if (!attribute) {
            // The member keeps what it had: its default, or a value from an earlier element or
            // file.
            continue;
        }
        const auto value = DecimalInteger::parse(attribute.value());
        if (!value) {
            throw NumberFormatError(file.where(element) + ": " + std::string(field.name) + " '" +
                                    attribute.value() + "' is not a decimal integer");
        }
        // Written straight into desc, so fields set before a later failure stay set.
        desc.*field.member = *value;
    }
}

// The caller has checked that b_lu_num is present. 7 gives the last unit, 8 an IndexError, as does
// a number that to_unsigned cannot represent.
std::size_t unit_index(const XmlFile& file, const pugi::xml_node& element) {
    const auto text = element.attribute("b_lu_num").value();
    const auto number = DecimalInteger::parse(text);
    if (!number) {
        throw NumberFormatError(file.where(element) + ": b_lu_num '" + text + "' is not a decimal integer");
    }
    const auto index = number->to_unsigned();
    if (!index || *index >= MAX_LUN_CNT) {
        throw IndexError(file.where(element) + ": b_lu_num " + number->to_string() + " is outside 0 to " +
                         std::to_string(MAX_LUN_CNT - 1));
    }
    return static_cast<std::size_t>(*index);
}

}  // namespace

// Pins the declared sizes. A changed width or an added row has to be matched in these constants by
// hand.
static_assert(UfsLunDesc::payload_size == 32 && UfsLunCfgDesc::own_payload_size == 31);

std::vector<std::uint8_t> UfsLunDesc::gen_payload() const {
    std::vector<std::uint8_t> out;
    out.reserve(payload_size);
    append_fields(out, *this, member_size);
    return out;
}

std::vector<std::uint8_t> UfsLunCfgDesc::gen_payload() const {
    std::vector<std::uint8_t> out;
    out.reserve(payload_size);
    append_fields(out, *this, member_size);
    // All eight units are written, also those no element set, and their place follows the array
    // index, not the value of b_lu_num.
    for (std::size_t n = 0; n < unit.size(); ++n) {
        try {
            const auto bytes = unit[n].gen_payload();
            out.insert(out.end(), bytes.begin(), bytes.end());
        } catch (const RangeError& failure) {
            // A unit does not know its own index, so it is added here. A b_mem_type of 300 in unit
            // 3 gives: UFS field b_mem_type: 300 does not fit 1 unsigned byte (unit 3).
            throw RangeError(std::string(failure.what()) + " (unit " + std::to_string(n) + ")");
        }
    }
    return out;
}

void UfsParaXmlParser::parse_xml(const std::string& path) {
    const XmlFile file(path);
    for (const auto& element : file.root().children("ufs")) {
        // Tested first, so an element with both attributes is device configuration and its
        // b_lu_num is ignored.
        if (element.attribute("b_boot_enable")) {
            apply_attributes(file, element, desc, UfsLunCfgDesc::member_size);
        } else if (element.attribute("b_lu_num")) {
            // unit_index runs before any field is applied, so a bad unit number leaves all units
            // as they were. b_lu_num is then stored as a field too.
            apply_attributes(file, element, desc.unit[unit_index(file, element)], UfsLunDesc::member_size);
        }
    }
}

}  // namespace kuv
