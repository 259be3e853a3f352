/*
 * Plays the host's part of the force-load protocol against a simulated device and checks both the
 * answers and what the device records. Each test starts the simulator with a JSON scenario, then
 * sends packets through host(), either a whole image at a time or packet by packet, with classify
 * turning an answer into short text to compare. A transfer is CONN_START, DL_INFO, the data frames
 * and CONN_END, and it ends up as a numbered file, an image record and transcript lines. The later
 * tests script faults, unplugging and DDR segment requests on top of this sequence.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sim_fixture.h"

namespace kuv::sim {
namespace {

using namespace std::chrono_literals;
using testing::all_acks;
using testing::classify;
using testing::data_packet;
using testing::misc_packet;
using testing::packet_bytes;
using testing::pattern_bytes;

class ForceLoad : public testing::SimulatorFixture {};

// Without a reboot the device stays in force-load, so one test can send as many images as it
// likes.
constexpr const char* kStayInForceLoad = R"({"reboot": "never"})";

TEST_F(ForceLoad, ImagesArriveByteForByteOneFilePerTransfer) {
    start(kStayInForceLoad);
    // frames is the size divided by 16372, rounded up: 100000 bytes take 7 frames, 16372 take 1,
    // 16373 take 2, and an empty image takes none.
    struct Image {
        std::uint32_t id;
        std::size_t size;
        std::size_t frames;
    };
    const Image images[] = {
        {0x1, 100000, 7}, {0x2, 0, 0}, {0x3, 16372, 1}, {0xE, 16373, 2}, {0x7FFFFFFF, 1, 1}};
    for (const auto& image : images) {
        SCOPED_TRACE("image " + std::to_string(image.id));
        const Bytes bytes = pattern_bytes(image.size, image.id);
        EXPECT_EQ(host().send_image(image.id, bytes), all_acks(image.frames));
    }
    // The same image id again is a transfer of its own.
    EXPECT_EQ(host().send_image(0x1, pattern_bytes(10, 99)), all_acks(1));

    // Files are numbered by transfer, starting at 1, whatever the image id; this is why image 0x1
    // can be stored twice, as transfers 1 and 6.
    int order = 1;
    for (const auto& image : images) {
        EXPECT_EQ(stored_image(order++, image.id), pattern_bytes(image.size, image.id))
            << "image " << image.id;
    }
    EXPECT_EQ(stored_image(6, 0x1), pattern_bytes(10, 99));
    const auto records = simulator_->device(0).recorder().images();
    ASSERT_EQ(records.size(), 6U);
    EXPECT_EQ(records[3].image_id, 0xEU);
    EXPECT_EQ(records[3].received, 16373U);
    EXPECT_EQ(records[3].status, "verified");
    EXPECT_EQ(records[5].file, "images/006-id1.bin");

    // The transcript has one line per packet, with its fields and the answer.
    const auto lines = transcript();
    // The first DL_INFO in the transcript belongs to the first transfer, image 0x1 with its 100000
    // bytes.
    const auto dl_info = std::find_if(lines.begin(), lines.end(), [](const QJsonObject& line) {
        return line.value(QStringLiteral("type")).toString() == QStringLiteral("DL_INFO");
    });
    ASSERT_NE(dl_info, lines.end());
    EXPECT_EQ(dl_info->value(QStringLiteral("image_id")).toString(), QStringLiteral("0x1"));
    EXPECT_EQ(dl_info->value(QStringLiteral("image_len")).toInt(), 100000);
    EXPECT_EQ(dl_info->value(QStringLiteral("answer")).toString(), QStringLiteral("ACK"));
    // Transcript lines without a type are not packets and must not be counted.
    const auto packets = std::count_if(lines.begin(), lines.end(), [](const QJsonObject& line) {
        return line.contains(QStringLiteral("type"));
    });
    // Six transfers with three control packets each, then the data frames of each transfer in
    // order: 18 + 12 = 30.
    EXPECT_EQ(packets, 3 * 6 + 7 + 0 + 1 + 2 + 1 + 1);
}

TEST_F(ForceLoad, PacketsSplitIntoSmallWritesAreReassembled) {
    start(kStayInForceLoad);
    const Bytes image = pattern_bytes(40000, 5);
    auto& port = host();
    // Sends one packet in several writes and reads one answer after the last. Had the device
    // answered a part of the packet, that answer would be read here instead of the ACK.
    const auto send_in_pieces = [&](const Bytes& packet, std::size_t piece) {
        for (std::size_t at = 0; at < packet.size(); at += piece) {
            port.write(
                Bytes(packet.begin() + static_cast<std::ptrdiff_t>(at),
                      packet.begin() + static_cast<std::ptrdiff_t>(std::min(packet.size(), at + piece))));
            // The pause gives the device time to read a piece before the next one follows, so that
            // the pieces do not simply merge in the terminal's buffer.
            std::this_thread::sleep_for(1ms);
        }
        return classify(port.read_answer());
    };
    // One byte at a time also splits the packet's header across reads.
    EXPECT_EQ(send_in_pieces(packet_bytes(PacketType::CONN_START), 1), "ACK");
    EXPECT_EQ(send_in_pieces(packet_bytes(PacketType::DL_INFO, {9, 40000, 0, {}, 0}), 3), "ACK");
    // 40000 bytes make frames of 16372, 16372 and 7256 bytes.
    for (std::size_t offset = 0; offset < image.size(); offset += 16372) {
        const Bytes frame =
            data_packet(image.data() + offset, std::min<std::size_t>(16372, image.size() - offset));
        EXPECT_EQ(send_in_pieces(frame, 5000), "ACK");
    }
    EXPECT_EQ(send_in_pieces(packet_bytes(PacketType::CONN_END), 5), "ACK");
    EXPECT_EQ(stored_image(1, 9), image);
}

TEST_F(ForceLoad, AnswersMiscAndAuthAsTheScenarioSays) {
    start(R"({
        "reboot": "never",
        "die_id": ["0x11", "0x22", "0x33", "0x44", "0x55", "0x66"],
        "ufs": {"vendor": "ABC", "version": "0102", "model": "XYZ123"},
        "auth_flag": 0,
        "misc": {"1": {"words": [1, 2]}, "0x20": {"bytes": "000102030405060708090a0b0c0d0e0f"}}
    })");
    const auto words = [&](std::uint32_t code) {
        const auto answer = host().exchange(misc_packet(code));
        EXPECT_EQ(classify(answer), "ACK") << "MISC " << code;
        return get_ret_from_ack(*answer);
    };
    // Reads a text field of fixed width at the given offset of an ACK's raw data. A shorter text
    // ends at its first NUL; one that fills the field has none and is returned whole.
    const auto text = [&](std::uint32_t code, std::size_t offset, std::size_t size) {
        const auto answer = host().exchange(misc_packet(code));
        const auto raw = get_raw_ret_from_ack(*answer);
        std::string decoded(raw.begin() + static_cast<std::ptrdiff_t>(offset),
                            raw.begin() + static_cast<std::ptrdiff_t>(offset + size));
        return decoded.substr(0, decoded.find('\0'));
    };
    using Words = std::array<std::uint32_t, 4>;
    // The six die id words do not fit in one answer of four: code 11 carries the first four, code
    // 12 the other two with zeros behind them.
    EXPECT_EQ(words(11), (Words{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(words(12), (Words{0x55, 0x66, 0, 0}));
    EXPECT_EQ(words(1), (Words{1, 2, 0, 0}));
    // Code 8 carries vendor and version side by side, at offsets 0 and 8; the model has code 9 to
    // itself.
    EXPECT_EQ(text(8, 0, 8), "ABC");
    EXPECT_EQ(text(8, 8, 4), "0102");
    EXPECT_EQ(text(9, 0, 16), "XYZ123");
    // The scripted bytes count up from 00 to 0f, so each must equal its own index; a swap of the
    // byte order within words would show.
    const auto raw = get_raw_ret_from_ack(*host().exchange(misc_packet(0x20)));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(raw[i], i);
    }
    EXPECT_EQ(get_ret_from_ack(*host().exchange(packet_bytes(PacketType::DL_AUTH)))[0], 0U);
    EXPECT_EQ(classify(host().exchange(misc_packet(0x77))), "NAK:error misc");
}

// Flips one bit in front of the tail and leaves the tail itself whole, so that the checksum is the
// one thing wrong with the packet.
Bytes with_crc_damaged(Bytes packet) {
    packet[packet.size() - 4] ^= 0x01;
    return packet;
}

// Takes type and length as they are given, so a test can send combinations that the protocol does
// not allow. The refusals expected for them concern these fields, not the checksum.
Bytes with_word(PacketType type, std::uint16_t data_len, const Bytes& data) {
    Packet packet(type, data_len, data);
    return packet.get_payload();
}

// A header announcing `announced` data bytes, followed by only `sent` of them.
Bytes truncated(std::size_t announced, std::size_t sent) {
    // The temporary pattern lives until the end of this statement, long enough for data_packet to
    // read it.
    Bytes whole = data_packet(pattern_bytes(announced, 3).data(), announced);
    // The 8 header bytes stay, followed by sent data bytes; the rest, checksum and tail included,
    // is cut off. With 100 announced and 50 sent, 58 bytes go out.
    whole.resize(8 + sent);
    return whole;
}

TEST_F(ForceLoad, ChecksEveryPacketAsTheBootRomDoes) {
    // The incomplete packet is answered only once the device stops waiting for the rest of it, so
    // a short packet timeout keeps that case quick.
    start(R"({"reboot": "never", "packet_timeout_ms": 150, "resync_quiet_ms": 30})");
    const Bytes conn_start = packet_bytes(PacketType::CONN_START);
    // Announces 10 bytes, so that frame_5 leaves the image short and frame_11 goes past its end.
    const Bytes info_10 = packet_bytes(PacketType::DL_INFO, {4, 10, 0, {}, 0});
    const Bytes conn_end = packet_bytes(PacketType::CONN_END);
    Bytes swapped_head = conn_start;
    std::swap(swapped_head[0], swapped_head[1]);
    Bytes wrong_tail = conn_start;
    wrong_tail.back() = 0xAA;
    const Bytes frame_5 = data_packet(pattern_bytes(5, 1).data(), 5);
    const Bytes frame_11 = data_packet(pattern_bytes(11, 1).data(), 11);

    struct Case {
        const char* name;
        std::vector<Bytes> acked;  // sent first, each answered with an ACK
        Bytes refused;
        const char* answer;
    };
    // Each case is built so that a single rule is broken. The 16373-byte frame follows a DL_INFO
    // for 20000 bytes, so it stays within the announced length and only the frame limit can refuse
    // it. CONN_START with 2 data bytes fails on the length, with 4 wrong ones on their contents.
    // The acked packets bring the device into the state in which the refused one is out of place.
    const Case cases[] = {
        {"head", {}, swapped_head, "NAK:error head"},
        {"crc", {}, with_crc_damaged(conn_start), "NAK:error crc"},
        {"tail", {}, wrong_tail, "NAK:error tail"},
        {"unknown type", {}, with_word(static_cast<PacketType>(9), 0, {}), "NAK:error type"},
        {"data length of CONN_START",
         {},
         with_word(PacketType::CONN_START, 2, {0x5A, 0x5A}),
         "NAK:error dtln"},
        {"data length of CONN_END", {}, with_word(PacketType::CONN_END, 1, {0}), "NAK:error dtln"},
        {"CONN_START payload", {}, with_word(PacketType::CONN_START, 4, {1, 2, 3, 4}), "NAK:error cndt"},
        {"DL_INFO without CONN_START", {}, info_10, "NAK:error cndt"},
        {"DL_DATA before DL_INFO", {conn_start}, frame_5, "NAK:error dlif"},
        {"frame over 16372 bytes",
         {conn_start, packet_bytes(PacketType::DL_INFO, {4, 20000, 0, {}, 0})},
         data_packet(pattern_bytes(16373, 1).data(), 16373),
         "NAK:error size"},
        {"data beyond the announced length", {conn_start, info_10}, frame_11, "NAK:error dldt"},
        {"CONN_END short of the announced length",
         {conn_start, info_10, frame_5},
         conn_end,
         "NAK:error verify"},
        {"CONN_END without DL_INFO", {conn_start}, conn_end, "NAK:error dlif"},
        {"incomplete packet", {}, truncated(100, 50), "NAK:error dtln"},
        {"unknown MISC code", {}, misc_packet(0x1234), "NAK:error misc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& request : c.acked) {
            // A setup packet that is refused ends the test, since the answer after it would say
            // nothing about the case.
            ASSERT_EQ(classify(host().exchange(request)), "ACK");
        }
        EXPECT_EQ(classify(host().exchange(c.refused)), c.answer);
        // The device is in step with the host again: a whole image goes through.
        EXPECT_EQ(host().send_image(0x5, pattern_bytes(20, 5)), all_acks(1));
    }
    const auto records = simulator_->device(0).recorder().images();
    // This is the transfer from the case where CONN_END came too early: 10 bytes announced, 5
    // received. A failed transfer stays on record with what had arrived.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const ImageRecord& record) {
        return record.status == "verify failed" && record.received == 5 && record.announced == 10;
    }));
}

// One step of a fault case: a request and the answer the host sees, or only a further wait for an answer.
struct Step {
    Bytes request;  // empty: only read
    const char* answer;
    // Enough for an ordinary answer. Steps that wait for a late answer or for the port to go away
    // ask for more, and the one that must give up before a slow answer asks for less.
    std::chrono::milliseconds wait = 400ms;
};

TEST_F(ForceLoad, ScriptedFaultsShowOnTheHostSide) {
    const Bytes conn_start = packet_bytes(PacketType::CONN_START);
    const Bytes info_2_frames = packet_bytes(PacketType::DL_INFO, {7, 16372 + 100, 0, {}, 0});
    const Bytes image = pattern_bytes(16372 + 100, 7);
    const Bytes frame_1 = data_packet(image.data(), 16372);
    const Bytes frame_2 = data_packet(image.data() + 16372, 100);
    const Bytes conn_end = packet_bytes(PacketType::CONN_END);
    const Bytes auth = packet_bytes(PacketType::DL_AUTH);

    struct Case {
        const char* name;
        const char* faults;
        std::vector<Step> steps;
    };
    // nth counts only the packets that the fault's other fields match: with misc_code 11 the
    // request for 12 in between is not counted, and without a type every packet is. A NAK by
    // number shows as its name where there is one, so 1 reads "error args" while 15 stays a
    // number. The slow answer comes after 600 ms: a read of 150 ms sees none, and the next step,
    // which sends nothing, picks it up. An ACK has 29 bytes, so three extra ones make 32.
    const Case cases[] = {
        {"NAK for the n-th packet of a type, then normal again",
         R"([{"type": "DL_DATA", "nth": 2, "action": "nak", "reason": "error crc"}])",
         {{conn_start, "ACK"},
          {info_2_frames, "ACK"},
          {frame_1, "ACK"},
          {frame_2, "NAK:error crc"},
          {frame_2, "ACK"},
          {conn_end, "ACK"}}},
        {"NAK for several packets in a row",
         R"([{"type": "MISC", "misc_code": 11, "nth": 1, "times": 2, "action": "nak", "reason": 1}])",
         {{misc_packet(11), "NAK:error args"},
          {misc_packet(12), "ACK"},
          {misc_packet(11), "NAK:error args"},
          {misc_packet(11), "ACK"}}},
        {"NAK for every packet of a type",
         R"([{"type": "CONN_END", "every": true, "action": "nak", "reason": "error verify"}])",
         {{conn_start, "ACK"},
          {info_2_frames, "ACK"},
          {frame_1, "ACK"},
          {frame_2, "ACK"},
          {conn_end, "NAK:error verify"},
          {conn_end, "NAK:error verify"}}},
        {"NAK with a reason beyond the table",
         R"([{"type": "DL_AUTH", "nth": 1, "action": "nak", "reason": 15}])",
         {{auth, "NAK:15"}}},
        {"silence",
         R"([{"type": "DL_AUTH", "nth": 1, "action": "silent"}])",
         {{auth, "none"}, {auth, "ACK"}}},
        {"garbage",
         R"([{"type": "CONN_START", "nth": 1, "action": "garbage"}])",
         {{conn_start, "UNKNOWN:29 bytes"}, {conn_start, "ACK"}}},
        {"garbage given as bytes",
         R"([{"type": "MISC", "every": true, "action": "garbage", "bytes": "5f fa 07 00 11 00"}])",
         {{misc_packet(3), "UNKNOWN:6 bytes"}}},
        {"ACK followed by extra bytes",
         R"([{"type": "CONN_START", "nth": 1, "action": "ack_extra"}])",
         {{conn_start, "UNKNOWN:32 bytes"}}},
        {"slow answer",
         R"([{"type": "DL_AUTH", "nth": 1, "action": "slow", "delay_ms": 600}])",
         {{auth, "none", 150ms}, {{}, "ACK", 2000ms}}},
        {"short answer",
         R"([{"type": "DL_AUTH", "nth": 1, "action": "short", "length": 6}])",
         {{auth, "UNKNOWN:6 bytes"}, {auth, "ACK"}}},
        {"unplug after the answer",
         R"([{"type": "DL_AUTH", "nth": 1, "action": "unplug_after"}])",
         {{auth, "ACK"}, {auth, "gone", 2000ms}}},
        {"unplug after n packets",
         R"([{"nth": 3, "action": "unplug"}])",
         {{auth, "ACK"}, {misc_packet(3), "ACK"}, {auth, "gone", 2000ms}}},
        {"unplug in the middle of an image",
         R"([{"type": "DL_DATA", "image_id": 7, "nth": 2, "action": "unplug"}])",
         {{conn_start, "ACK"}, {info_2_frames, "ACK"}, {frame_1, "ACK"}, {frame_2, "gone", 2000ms}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous case's simulator, so that each case starts with a fresh device and
        // fault counts at zero. The first call comes before anything was started, and the
        // framework calls TearDown once more at the end, so it has to cope with both.
        TearDown();
        start(std::string(R"({"reboot": "never", "faults": )") + c.faults + "}");
        std::vector<std::string> seen;
        std::vector<std::string> expected;
        for (const auto& step : c.steps) {
            // A step without a request must not write anything, or the device would see one more
            // packet.
            if (!step.request.empty()) {
                host().write(step.request);
            }
            // Answers are collected and compared in one go, so a failure shows the whole sequence
            // and not just the first difference.
            seen.push_back(classify(host().read_answer(step.wait)));
            expected.emplace_back(step.answer);
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(ForceLoad, ExtraBytesAfterAnAckAreTheScriptedOnes) {
    start(
        R"({"reboot": "never", "faults": [{"type": "CONN_START", "nth": 1, "action": "ack_extra", "bytes": "c0ffee"}]})");
    const auto answer = host().exchange(packet_bytes(PacketType::CONN_START));
    // Stops before the answer is used if none came or the length is wrong: 29 bytes of ACK and 3
    // scripted ones.
    ASSERT_TRUE(answer && answer->size() == 32);
    EXPECT_EQ(get_resp_type(Bytes(answer->begin(), answer->begin() + 29)), RespType::ACK);
    EXPECT_EQ(Bytes(answer->begin() + 29, answer->end()), Bytes({0xC0, 0xFF, 0xEE}));
}

TEST_F(ForceLoad, UnplugInTheMiddleOfAnImageRemovesThePortAndKeepsWhatArrived) {
    const auto link = out_.path() / "ttyKUV";
    start(R"({"reboot": "never", "faults": [{"type": "DL_DATA", "nth": 3, "action": "unplug"}]})", 1, link);
    // With a single device the link has exactly the name that was given, without a number.
    ASSERT_EQ(simulator_->device(0).force_load_address(), link.string());
    // Taken while the link exists, because the unplug removes it and with it the way to the
    // pseudo-terminal's name.
    const testing::OpenPty pts(std::filesystem::read_symlink(link).string());
    const Bytes image = pattern_bytes(5 * 16372, 11);
    // CONN_START, DL_INFO and two frames are acknowledged; the third frame sets off the fault, and
    // sending stops there although the image has five.
    EXPECT_EQ(host().send_image(0x3, image), (std::vector<std::string>{"ACK", "ACK", "ACK", "ACK", "gone"}));
    ASSERT_TRUE(simulator_->device(0).wait_for_phase(DevicePhase::Finished, 5s));
    EXPECT_EQ(simulator_->device(0).end_reason(), "unplugged by a fault");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_FALSE(pts.still_there()) << pts.path();
    // The frame that set off the unplug is not stored: 2 * 16372 = 32744 bytes remain.
    EXPECT_EQ(stored_image(1, 0x3), Bytes(image.begin(), image.begin() + 2 * 16372));
    EXPECT_EQ(simulator_->device(0).recorder().images().at(0).status, "abandoned");
}

// The host side of a DDR parameter image: the first segment is the boot mark and header, then each CONN_END
// ACK asks for the next piece of the data after them (a length of 0 means: to the end).
struct DdrRun {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;  // as received, the final 0, 0 included
    std::vector<Bytes> segments;                                    // as sent
    bool ok = true;
};

DdrRun send_ddr_image(testing::HostPort& host, std::uint32_t image_id, const Bytes& file) {
    // The header length is a little-endian number at offset 28, so the file needs at least 32
    // bytes.
    const std::uint32_t header_len = file[28] | (file[29] << 8) | (file[30] << 16) | (file[31] << 24);
    // The boot mark takes 16 bytes. With a header length of 0x100 the data starts at 0x110, and
    // the device's offsets count from there.
    const std::size_t data_start = 16 + header_len;
    DdrRun run;
    Bytes segment(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(data_start));
    while (true) {
        std::array<std::uint32_t, 4> words{};
        run.segments.push_back(segment);
        // Adding 16371 before dividing rounds up to whole frames: 272 bytes give 1, 16384 give 2.
        // words is filled from the answer to CONN_END.
        if (host.send_image(image_id, segment, &words) != all_acks((segment.size() + 16371) / 16372)) {
            // The segment that failed is already in segments but has no entry in requests.
            run.ok = false;
            return run;
        }
        run.requests.emplace_back(words[0], words[1]);
        // Only both words being 0 ends the image; a length of 0 with another offset still asks for
        // data.
        if (words[0] == 0 && words[1] == 0) {
            return run;
        }
        const std::size_t from = data_start + words[0];
        // The scenario has to keep offset and length within the file, because they are used here
        // as they come.
        const std::size_t length = words[1] != 0 ? words[1] : file.size() - from;
        segment.assign(file.begin() + static_cast<std::ptrdiff_t>(from),
                       file.begin() + static_cast<std::ptrdiff_t>(from + length));
    }
}

TEST_F(ForceLoad, DdrSegmentRequestsAreServedInOrder) {
    // The fault counts the CONN_END packets of image 5 over the whole test. The third is the one
    // after the second requested segment, so the first run breaks off there and the later runs,
    // with higher counts, go through.
    start(R"({"reboot": "never",
              "ddr": {"image_id": "0x5", "requests": [{"offset": "0x40", "length": "0x200"},
                                                     {"offset": "0x0", "length": "0x40"},
                                                     {"offset": "0x4000", "length": 0}]},
              "faults": [{"type": "CONN_END", "image_id": 5, "nth": 3, "action": "nak", "reason": "error verify"}]})");
    // Boot mark, header of 0x100 and 0x8000 bytes of data, 33040 bytes in all. The header length
    // is then written over the pattern.
    Bytes file = pattern_bytes(16 + 0x100 + 0x8000, 21);
    file[28] = 0x00;  // header length 0x100
    file[29] = 0x01;
    file[30] = 0x00;
    file[31] = 0x00;

    // The third segment fails; the host sends the whole image again and the device starts over.
    const DdrRun failed = send_ddr_image(host(), 5, file);
    EXPECT_FALSE(failed.ok);
    // The header segment, the one at 0x40 and the one at 0x0, which was refused.
    EXPECT_EQ(failed.segments.size(), 3U);

    const DdrRun run = send_ddr_image(host(), 5, file);
    ASSERT_TRUE(run.ok);
    using Requests = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(run.requests, (Requests{{0x40, 0x200}, {0x0, 0x40}, {0x4000, 0}, {0, 0}}));
    const auto slice = [&](std::size_t from, std::size_t length) {
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(from),
                     file.begin() + static_cast<std::ptrdiff_t>(from + length));
    };
    // Transfers 1 to 3 are the failed run; 4 to 7 the good one, each stored as it arrived.
    EXPECT_EQ(stored_image(4, 5), slice(0, 0x110));
    // Requested offset 0x40 lies at 0x110 + 0x40 = 0x150 in the file.
    EXPECT_EQ(stored_image(5, 5), slice(0x150, 0x200));
    EXPECT_EQ(stored_image(6, 5), slice(0x110, 0x40));
    // Offset 0x4000 with length 0 runs to the end of the file, which is 0x4000 bytes here.
    EXPECT_EQ(stored_image(7, 5), slice(0x4110, file.size() - 0x4110));
    // Another image between DDR images does not disturb the sequence.
    EXPECT_EQ(host().send_image(0x6, pattern_bytes(10, 6)), all_acks(1));
    // After a finished run the device starts again with its first request.
    EXPECT_EQ(send_ddr_image(host(), 5, file).requests, run.requests);
}

}  // namespace
}  // namespace kuv::sim
