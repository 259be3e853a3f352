#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plans/decimal.h"

namespace kuv {

// The UFS provisioning image: how the board's UFS storage is to be configured, built from a small XML file
// and sent to the device as one image. 31 bytes of device configuration, then eight units of 32 bytes, unit 0
// first; every field an unsigned little-endian number of its width.

inline constexpr std::size_t MAX_LUN_CNT = 8;

// One row of a field table: the field's name (also its XML attribute name), its width in bytes in the image,
// and where the value is kept.
template <typename Desc>
struct UfsField {
    std::string_view name;
    std::size_t width;
    DecimalInteger Desc::*member;
};

// Field values are kept as the XML states them, without a range test; the widths are enforced by gen_payload.

// One logical unit.
struct UfsLunDesc {
    static constexpr std::size_t payload_size = 32;
    static const std::array<UfsField<UfsLunDesc>, 14> member_size;  // in image order

    DecimalInteger b_lu_num;
    DecimalInteger b_lu_enable;
    DecimalInteger b_boot_lun_id;
    DecimalInteger b_lu_write_protect;
    DecimalInteger b_mem_type;
    DecimalInteger b_data_reliability;
    DecimalInteger b_logical_block_size;
    DecimalInteger b_provisioning_type;
    DecimalInteger q_size_kb;
    DecimalInteger q_wb_size_kb;
    DecimalInteger w_context_capabilities;
    DecimalInteger w_lu_max_active_hpb_regions;
    DecimalInteger w_hpb_pinned_region_start_idx;
    DecimalInteger w_num_hpb_pinned_regions;

    // The unit's 32 bytes. Fails with RangeError when a value is negative or too wide for its field.
    std::vector<std::uint8_t> gen_payload() const;
};

// The device configuration and its units.
struct UfsLunCfgDesc {
    static constexpr std::size_t own_payload_size = 31;
    static constexpr std::size_t payload_size =
        own_payload_size + MAX_LUN_CNT * UfsLunDesc::payload_size;     // 287
    static const std::array<UfsField<UfsLunCfgDesc>, 20> member_size;  // in image order

    DecimalInteger b_boot_enable;
    DecimalInteger b_descr_access_en;
    DecimalInteger b_init_power_mode;
    DecimalInteger b_high_priority_lun;
    DecimalInteger b_secure_removal_type;
    DecimalInteger b_init_active_icc_level;
    DecimalInteger w_periodic_rtc_update;
    DecimalInteger b_hpb_enable;
    DecimalInteger b_hpb_control;
    DecimalInteger b_rpmb_region_enable;
    DecimalInteger b_rpmb_region1_size;
    DecimalInteger b_rpmb_region2_size;
    DecimalInteger b_rpmb_region3_size;
    DecimalInteger b_wb_red_userspace_en;
    DecimalInteger b_wb_type;
    DecimalInteger q_shared_wb_size_kb;
    DecimalInteger b_config_descr_lock;
    DecimalInteger b_lun_to_grow;
    DecimalInteger b_zq_default;
    DecimalInteger q_vendor_config_code;  // 4 bytes in the image despite its name

    std::array<UfsLunDesc, MAX_LUN_CNT> unit;

    // The whole 287-byte image. Fails with RangeError, naming the field and unit, when a value does not fit.
    std::vector<std::uint8_t> gen_payload() const;
};

// Reads a UFS parameter XML. Of the root's direct children only those named ufs count: one with b_boot_enable
// sets configuration fields, otherwise one with b_lu_num sets fields of that unit; attributes that are not
// fields of the element's kind are ignored. Elements apply in document order, a later value replacing an
// earlier one.
class UfsParaXmlParser {
  public:
    UfsParaXmlParser() = default;

    // Applies the XML file at `path` (UTF-8) to desc. Fails with IoError (FileNotFoundError when there is no
    // such file) and XmlSyntaxError, which callers tell apart from the faults in the content:
    // NumberFormatError for a value that is not a decimal integer and IndexError for a b_lu_num outside 0
    // to 7.
    void parse_xml(const std::string& path);

    // The image built from desc; the same bytes on every call. Fails with RangeError.
    std::vector<std::uint8_t> gen_payload() const { return desc.gen_payload(); }

    UfsLunCfgDesc desc;
};

}  // namespace kuv
