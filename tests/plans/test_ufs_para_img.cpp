/*
 * Checks how XML ufs elements become a fixed 287-byte image: parse_xml reads the file into the
 * parser and gen_payload then lays the values out. Faults surface in two stages. Bad XML, text
 * that is no number and unit numbers outside 0 to 7 fail while parsing, but a number too wide for
 * its field fails only when the image is built. The fixture supplies the temporary files, and
 * expected images are written as the bytes that differ from zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "plans/ufs_para_img.h"
#include "temp_files.h"

namespace kuv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes from..from+count-1 counting up from `first`.
Bytes counting(std::uint8_t first, std::size_t count) {
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
        // The cast keeps the low 8 bits. counting(7, 32) gives 7 to 38, with no wrap.
        bytes.push_back(static_cast<std::uint8_t>(first + i));
    }
    return bytes;
}

class UfsParaImage : public ::testing::Test {
  protected:
    // Runs both stages on one fresh parser, so nothing carries over between cases; an exception
    // from either stage reaches the caller.
    Bytes image_of(const std::string& xml) {
        UfsParaXmlParser parser;
        parser.parse_xml(files_.write("ufs_para.xml", xml));
        return parser.gen_payload();
    }

    test::TempFiles files_;
};

TEST_F(UfsParaImage, PutsEveryFieldAtItsOffsetLittleEndian) {
    struct Placed {
        std::size_t offset;
        Bytes bytes;
    };
    struct Case {
        const char* name;
        std::string xml;
        std::vector<Placed> non_zero;  // every other byte is 0
    };
    // The configuration part takes bytes 0 to 30 and unit n starts at 31 + 32 * n: unit 1 at 63,
    // unit 2 at 95, unit 3 at 127, unit 7 at 255. A unit's number is its first byte and q_size_kb
    // starts 8 bytes in, hence 135 for unit 3. Low bytes come first: 258 is 0x0102 and is stored
    // as 2, 1, while 1024 is 0x0400 and is stored as 0, 4.
    const Case cases[] = {
        {"no ufs child", "<ufs_para><other b_boot_enable='1'/></ufs_para>", {}},
        {"configuration fields",
         "<r><ufs b_boot_enable='1' w_periodic_rtc_update='258'/></r>",
         {{0, {1}}, {6, {2, 1}}}},
        // values 1..31 in table order fill bytes 0..30 with 01..1f: every offset and width of the
        // configuration part
        {"whole configuration part",
         "<r><ufs b_boot_enable='1' b_descr_access_en='2' b_init_power_mode='3' b_high_priority_lun='4'"
         " b_secure_removal_type='5' b_init_active_icc_level='6' w_periodic_rtc_update='2055' "
         "b_hpb_enable='9'"
         " b_hpb_control='10' b_rpmb_region_enable='11' b_rpmb_region1_size='12' b_rpmb_region2_size='13'"
         " b_rpmb_region3_size='14' b_wb_red_userspace_en='15' b_wb_type='16' "
         "q_shared_wb_size_kb='1735880461161533969'"
         " b_config_descr_lock='25' b_lun_to_grow='26' b_zq_default='27' "
         "q_vendor_config_code='522067228'/></r>",
         {{0, counting(1, 31)}}},
        {"unit 3 size",
         "<r><ufs b_lu_num='3' q_size_kb='1024'/></r>",
         {{127, {3}}, {135, {0, 4, 0, 0, 0, 0, 0, 0}}}},
        // unit 7 with values counting from 7 fills bytes 255..286, the last of the image
        {"whole last unit",
         "<r><ufs b_lu_num='7' b_lu_enable='8' b_boot_lun_id='9' b_lu_write_protect='10' b_mem_type='11'"
         " b_data_reliability='12' b_logical_block_size='13' b_provisioning_type='14' "
         "q_size_kb='1591200115485380623'"
         " q_wb_size_kb='2169921498189994007' w_context_capabilities='8223' "
         "w_lu_max_active_hpb_regions='8737'"
         " w_hpb_pinned_region_start_idx='9251' w_num_hpb_pinned_regions='9765'/></r>",
         {{255, counting(7, 32)}}},
        {"widest values that fit",
         "<r><ufs b_boot_enable='255' q_vendor_config_code='4294967295' "
         "q_shared_wb_size_kb='18446744073709551615'/>"
         "<ufs b_lu_num='0' w_context_capabilities='65535'/></r>",
         {{0, {0xff}}, {16, Bytes(8, 0xff)}, {27, Bytes(4, 0xff)}, {31 + 24, {0xff, 0xff}}}},
        {"nested ufs has no effect",
         "<r><group><ufs b_boot_enable='1'/><ufs b_lu_num='1' b_lu_enable='1'/></group></r>",
         {}},
        {"ufs with neither key attribute is ignored", "<r><ufs q_size_kb='7' b_lu_enable='1'/></r>", {}},
        // b_boot_enable makes it a configuration element: its b_lu_num and unit fields are ignored
        {"configuration element wins",
         "<r><ufs b_boot_enable='1' b_lu_num='5' q_size_kb='9' b_wb_type='3'/></r>",
         {{0, {1}}, {15, {3}}}},
        {"repeated elements merge, later value wins",
         "<r><ufs b_boot_enable='1' b_hpb_enable='1'/><ufs b_lu_num='3' q_size_kb='1'/>"
         "<ufs b_boot_enable='2' b_wb_type='5'/><ufs b_lu_num='3' b_lu_enable='1' q_size_kb='2'/></r>",
         {{0, {2}}, {8, {1}}, {15, {5}}, {127, {3, 1}}, {135, {2}}}},
        {"sign and blanks around values",
         "<r><ufs b_lu_num=' +2 ' b_lu_enable='\t1\n' b_mem_type='-0'/></r>",
         {{95, {2, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 31 configuration bytes plus 8 units of 32 bytes make 287. Units the XML does not mention
        // stay all zero, their number byte included.
        Bytes expected(287, 0);
        for (const auto& placed : c.non_zero) {
            // Iterator offsets are signed, hence the cast. The copy does not grow the vector, so
            // each placed run must end by byte 286.
            std::copy(placed.bytes.begin(), placed.bytes.end(),
                      expected.begin() + static_cast<long>(placed.offset));
        }
        // Comparing whole vectors also catches a wrong length and a stray byte outside the listed
        // runs.
        EXPECT_EQ(image_of(c.xml), expected);
    }
}

TEST_F(UfsParaImage, BuildsTheSameBytesOnEveryCall) {
    UfsParaXmlParser parser;
    parser.parse_xml(files_.write("ufs_para.xml", "<r><ufs b_lu_num='1' q_size_kb='5'/></r>"));
    const auto first = parser.gen_payload();
    // Building must not use up or change the parsed values, so a second call has to match the
    // first byte for byte.
    EXPECT_EQ(parser.gen_payload(), first);
    EXPECT_EQ(first.size(), UfsLunCfgDesc::payload_size);
}

// One value per exception type the parser may throw; other is the starting value and stands for an
// unexpected type.
enum class Kind { io, xml_syntax, number_format, index, other };

TEST_F(UfsParaImage, ReadingFailsWithKindsThatKeepFileFaultsApartFromContentFaults) {
    struct Case {
        const char* name;
        std::string xml;
        Kind kind;
        const char* cause;
    };
    // The causes quote the value as written in the XML. The unit number 99999999999999999999
    // exceeds 64 bits yet must be reported as an index fault with all its digits, not as a number
    // format fault.
    const Case cases[] = {
        {"hexadecimal", "<r><ufs b_boot_enable='0x10'/></r>", Kind::number_format, "b_boot_enable '0x10'"},
        {"fraction", "<r><ufs b_boot_enable='1' b_wb_type='1.5'/></r>", Kind::number_format,
         "b_wb_type '1.5'"},
        {"empty value", "<r><ufs b_lu_num='1' q_size_kb=''/></r>", Kind::number_format, "q_size_kb ''"},
        {"unit number not a number", "<r><ufs b_lu_num='three'/></r>", Kind::number_format,
         "b_lu_num 'three'"},
        {"unit 8", "<r><ufs b_lu_num='8'/></r>", Kind::index, "b_lu_num 8 is outside 0 to 7"},
        {"unit -1", "<r><ufs b_lu_num='-1'/></r>", Kind::index, "b_lu_num -1"},
        {"unit beyond 64 bits", "<r><ufs b_lu_num='99999999999999999999'/></r>", Kind::index,
         "b_lu_num 99999999999999999999"},
        {"malformed", "<r><ufs b_boot_enable='1'></r>", Kind::xml_syntax, "Start-end tags mismatch"},
        {"not xml", "b_boot_enable=1", Kind::xml_syntax, "No document element found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays other if nothing is thrown or only the last handler matches, so the comparison
        // after the handlers fails in both cases.
        Kind kind = Kind::other;
        std::string what;
        // Handlers are tried from top to bottom and the first match wins, so the one for
        // std::exception has to stay last or it would take the failures meant for the specific
        // types.
        try {
            UfsParaXmlParser().parse_xml(files_.write("ufs_para.xml", c.xml));
            ADD_FAILURE() << "read without failure";
        } catch (const IoError& e) {
            kind = Kind::io;
            what = e.what();
        } catch (const XmlSyntaxError& e) {
            kind = Kind::xml_syntax;
            what = e.what();
        } catch (const NumberFormatError& e) {
            kind = Kind::number_format;
            what = e.what();
        } catch (const IndexError& e) {
            kind = Kind::index;
            what = e.what();
        } catch (const std::exception& e) {
            what = e.what();
        }
        EXPECT_EQ(kind, c.kind) << what;
        // The file name must appear in messages about content as well, whichever kind was thrown.
        EXPECT_NE(what.find("ufs_para.xml"), std::string::npos) << what;
        EXPECT_NE(what.find(c.cause), std::string::npos) << what;
    }
    // A file that cannot be found belongs to the IoError side, apart from the content faults
    // above.
    EXPECT_THROW(UfsParaXmlParser().parse_xml(files_.folder() + "/missing.xml"), IoError);
}

TEST_F(UfsParaImage, AValueThatDoesNotFitItsFieldFailsTheImage) {
    // Each number is the first one past a limit: 256 for 1 byte, 65536 for 2, 4294967296 for 4,
    // 18446744073709551616 for 8, and -1 below zero. The last is 2 to the power 64, so the parser
    // has to keep values beyond 64 bits until the image is built. Unit fields also name their
    // unit.
    const std::pair<const char*, const char*> cases[] = {
        {"<r><ufs b_boot_enable='256'/></r>", "b_boot_enable: 256 does not fit 1 unsigned byte"},
        {"<r><ufs b_boot_enable='-1'/></r>", "b_boot_enable: -1 does not fit"},
        {"<r><ufs b_boot_enable='0' q_vendor_config_code='4294967296'/></r>",
         "q_vendor_config_code: 4294967296 does not fit 4 unsigned bytes"},
        {"<r><ufs b_lu_num='2' w_context_capabilities='65536'/></r>",
         "w_context_capabilities: 65536 does not fit 2 unsigned bytes (unit 2)"},
        {"<r><ufs b_lu_num='6' q_size_kb='18446744073709551616'/></r>",
         "q_size_kb: 18446744073709551616 does not fit 8 unsigned bytes (unit 6)"},
    };
    for (const auto& [xml, message] : cases) {
        SCOPED_TRACE(xml);
        UfsParaXmlParser parser;
        // Stands outside the try block because parsing must accept these values; an exception here
        // fails the test.
        parser.parse_xml(files_.write("ufs_para.xml", xml));
        try {
            parser.gen_payload();
            ADD_FAILURE() << "image built";
        } catch (const RangeError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace kuv
