// The usbfs rules and the device's data path of an emulated USB device, without umockdev: what the host's
// URBs get, in which order, and what happens when hosts go away or the device is unplugged.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/errors.h"
#include "sim/usb/usb_descriptors.h"
#include "sim/usb/usb_device_model.h"

namespace kuv::sim::usb {
namespace {

using namespace std::chrono_literals;

// The model tells hosts apart only by these ids, so two of them are enough to test who holds the
// interface and who gets a completion.
constexpr ClientId kHost = 1;
constexpr ClientId kOtherHost = 2;
// Bit 7 of an endpoint address is the direction, so 0x82 is endpoint 2 IN and 0x01 is endpoint 1
// OUT. The decoys exist on the device too, but its own bytes never travel over them.
constexpr std::uint8_t kDataOut = 0x01;
constexpr std::uint8_t kDataIn = 0x82;
constexpr std::uint8_t kDecoyIn = 0x81;
constexpr std::uint8_t kDecoyOut = 0x03;
constexpr std::uint8_t kBulk = static_cast<std::uint8_t>(UrbType::Bulk);
constexpr std::uint8_t kControl = static_cast<std::uint8_t>(UrbType::Control);

// For an IN URB the length is the room in the host's buffer, not an expected count; a shorter
// packet completes the URB with fewer bytes.
UrbSubmission bulk_in(UrbAddress urb, int length, std::uint8_t endpoint = kDataIn) {
    return {urb, kBulk, endpoint, length, {}};
}

// The size is read before the data is moved, since a moved-from vector need not keep its size.
UrbSubmission bulk_out(UrbAddress urb, Bytes data, std::uint8_t endpoint = kDataOut) {
    const int length = static_cast<int>(data.size());
    return {urb, kBulk, endpoint, length, std::move(data)};
}

// Builds the 8-byte setup packet with its 16-bit fields low byte first. Value 0x0302 becomes the
// bytes 02 03: string index 2, descriptor type 3.
UrbSubmission control_in(UrbAddress urb, std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::uint16_t length) {
    Bytes setup{request_type,
                request,
                static_cast<std::uint8_t>(value & 0xFF),
                static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(index & 0xFF),
                static_cast<std::uint8_t>(index >> 8),
                static_cast<std::uint8_t>(length & 0xFF),
                static_cast<std::uint8_t>(length >> 8)};
    // A control URB's buffer holds the setup packet and the data stage behind it, so a request for
    // 18 bytes needs a buffer of 26.
    return {urb, kControl, 0x80, 8 + length, setup};
}

// Gives 3, 10, 17 and so on, wrapping at 256. Because 7 is odd, two offsets give the same byte
// only when they are a multiple of 256 apart, so misplaced or swapped data usually shows in a
// comparison.
Bytes counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// The caller must keep from + count within the vector; the iterators are not checked.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// GoogleTest builds a new fixture for each test, so no URB, claim or queued byte carries over from
// one test to the next.
class DeviceModel : public ::testing::Test {
  protected:
    UsbDeviceModel model{force_load_device()};

    // Uses EXPECT because ASSERT macros cannot return from a function with a result. On failure
    // the test goes on with whatever URB the reap returned.
    UrbCompletion reap_ok(ClientId client = kHost) {
        ReapResult reaped = model.reap(client);
        EXPECT_EQ(reaped.error, 0) << "nothing to reap";
        return reaped.urb;
    }

    // EAGAIN means the device is still there but no URB of this client has completed. After an
    // unplug the same call gives ENODEV instead.
    void expect_nothing_to_reap(ClientId client = kHost) { EXPECT_EQ(model.reap(client).error, EAGAIN); }
};

// One IN exchange: the device's sends, then the host's URBs (their buffer sizes), and what each URB gets.
struct InCase {
    const char* name;
    UsbSpeed speed;
    std::vector<std::size_t> sends;
    std::vector<int> urb_lengths;
    bool urbs_first;  // URBs pending before the device sends
    struct Expected {
        // 0 or a negative errno, as in a completed URB. Errors returned directly by the model's
        // calls are positive.
        int status;
        std::size_t from;  // offset into the concatenated sends
        std::size_t count;
    };
    std::vector<Expected> expected;  // per URB; fewer entries than URBs: the rest stay pending
};

TEST(DeviceModelInTransfers, UrbsGetWholePacketsOfOneSendAtATime) {
    // A URB ends when its buffer is full or a short packet arrives. With 1000 bytes at high speed
    // the packets are 512 and 488: two 512-byte URBs take one each. A 600-byte URB takes the
    // first, has 88 bytes left and ends with -EOVERFLOW, still reporting 512. A 40-byte packet
    // into 29 bytes delivers nothing and is used up, so the next URB starts with the following
    // send at offset 40.
    const InCase cases[] = {
        {"29-byte ACK into 29-byte buffer", UsbSpeed::High, {29}, {29}, false, {{0, 0, 29}}},
        {"14-byte NAK ends a 29-byte read at once", UsbSpeed::High, {14}, {29}, false, {{0, 0, 14}}},
        {"two sends are never merged", UsbSpeed::High, {5, 6}, {29, 29}, false, {{0, 0, 5}, {0, 5, 6}}},
        {"URB waiting before the send", UsbSpeed::High, {29}, {29}, true, {{0, 0, 29}}},
        {"URBs complete in submission order", UsbSpeed::High, {3, 4}, {29, 29}, true, {{0, 0, 3}, {0, 3, 4}}},
        {"a send split at a full packet boundary",
         UsbSpeed::High,
         {1000},
         {512, 512},
         false,
         {{0, 0, 512}, {0, 512, 488}}},
        {"full speed splits at 64 bytes", UsbSpeed::Full, {100}, {64, 64}, false, {{0, 0, 64}, {0, 64, 36}}},
        {"ACK followed by more bytes overflows a 29-byte read",
         UsbSpeed::High,
         {40, 3},
         {29, 29},
         false,
         {{-EOVERFLOW, 0, 0}, {0, 40, 3}}},
        {"a packet that does not fit the rest of the buffer overflows",
         UsbSpeed::High,
         {1000},
         {600},
         false,
         {{-EOVERFLOW, 0, 512}}},
        {"an empty send is a zero-length packet",
         UsbSpeed::High,
         {0, 2},
         {29, 29},
         false,
         {{0, 0, 0}, {0, 0, 2}}},
        {"no send: the URB waits", UsbSpeed::High, {}, {29}, true, {}},
    };
    for (const InCase& c : cases) {
        SCOPED_TRACE(c.name);
        UsbDeviceDescription description = force_load_device();
        // The speed sets the bulk packet size, 512 bytes at high and 64 at full speed, so each
        // case needs a model of its own.
        description.speed = c.speed;
        UsbDeviceModel model(description);
        Bytes all;
        std::vector<Bytes> sends;
        for (std::size_t size : c.sends) {
            // Each send continues the pattern where the last one ended: sizes 5 and 6 give bytes 0
            // to 4 and 5 to 10. Expected offsets therefore count across sends, and the sizes of
            // one case may total at most 2000.
            sends.push_back(slice(counting(2000), all.size(), size));
            all.insert(all.end(), sends.back().begin(), sends.back().end());
        }
        // The ASSERT inside leaves only this lambda, not the test. Rising addresses from 0x1000
        // let the loop below check the completion order.
        const auto submit_urbs = [&] {
            for (std::size_t i = 0; i < c.urb_lengths.size(); ++i) {
                ASSERT_EQ(model.submit(kHost, bulk_in(0x1000 + i, c.urb_lengths[i])), 0);
            }
        };
        if (c.urbs_first) {
            submit_urbs();
        }
        for (const Bytes& bytes : sends) {
            model.send(bytes);
        }
        if (!c.urbs_first) {
            submit_urbs();
        }
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            ReapResult reaped = model.reap(kHost);
            ASSERT_EQ(reaped.error, 0) << "URB " << i;
            EXPECT_EQ(reaped.urb.urb, 0x1000 + i);
            EXPECT_EQ(reaped.urb.status, c.expected[i].status) << "URB " << i;
            EXPECT_EQ(reaped.urb.in_data, slice(all, c.expected[i].from, c.expected[i].count)) << "URB " << i;
            EXPECT_EQ(reaped.urb.actual_length, static_cast<int>(c.expected[i].count));
        }
        // Catches a completion too many, and shows that a URB without an expected entry is still
        // pending.
        EXPECT_EQ(model.reap(kHost).error, EAGAIN);
    }
}

TEST_F(DeviceModel, OnlyTheDataEndpointsCarryTheDevicesTraffic) {
    // An OUT transfer to the decoy endpoint completes but never reaches the device.
    ASSERT_EQ(model.submit(kHost, bulk_out(0x10, {1, 2, 3}, kDecoyOut)), 0);
    ASSERT_EQ(model.submit(kHost, bulk_out(0x11, {4, 5}, kDataOut)), 0);
    // The host sees the decoy transfer succeed with all 3 bytes; only receive shows that the
    // device never got them.
    EXPECT_EQ(reap_ok().actual_length, 3);
    EXPECT_EQ(reap_ok().actual_length, 2);
    EXPECT_EQ(model.receive(0ms), (Bytes{4, 5}));
    EXPECT_EQ(model.receive(0ms), std::nullopt);

    // A read on the interrupt endpoint stays pending while the answer goes to the bulk IN endpoint.
    ASSERT_EQ(model.submit(kHost, bulk_in(0x20, 29, kDecoyIn)), 0);
    // With no URB waiting on the bulk IN endpoint the bytes stay queued in the model, and the
    // later URB 0x21 completes with them at once.
    model.send({9, 9});
    expect_nothing_to_reap();
    ASSERT_EQ(model.submit(kHost, bulk_in(0x21, 29)), 0);
    const UrbCompletion answer = reap_ok();
    EXPECT_EQ(answer.urb, 0x21u);
    EXPECT_EQ(answer.in_data, (Bytes{9, 9}));
}

TEST_F(DeviceModel, RefusesUrbsThatUsbfsRefuses) {
    struct Refused {
        const char* name;
        UrbSubmission urb;
        int error;
    };
    // Every URB here fails in submit itself. An unknown endpoint address gives ENOENT, while a
    // wrong type or length for an existing endpoint gives EINVAL.
    const Refused cases[] = {
        {"endpoint the interface lacks", bulk_in(1, 29, 0x85), ENOENT},
        {"interrupt URB on a bulk endpoint",
         {1, static_cast<std::uint8_t>(UrbType::Interrupt), kDataIn, 29, {}},
         EINVAL},
        {"isochronous URB", {1, static_cast<std::uint8_t>(UrbType::Isochronous), kDataIn, 29, {}}, EINVAL},
        {"bulk URB on endpoint 0", bulk_in(1, 29, 0x80), EINVAL},
        {"negative length", bulk_in(1, -1), EINVAL},
        {"control URB shorter than its setup packet", {1, kControl, 0x80, 4, {0x80, 6, 0, 1}}, EINVAL},
        {"control wLength beyond the buffer",
         [] {
             // Builds a valid request for 18 bytes, then shrinks the buffer to leave only 10
             // behind the setup packet.
             UrbSubmission urb = control_in(1, 0x80, 6, 0x0100, 0, 18);
             urb.buffer_length = 8 + 10;
             return urb;
         }(),
         EINVAL},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model.submit(kHost, c.urb), c.error);
    }
    // A refused URB must leave no completion behind, or a host would reap a URB it was told had
    // failed.
    expect_nothing_to_reap();
}

TEST_F(DeviceModel, AnswersStandardControlRequests) {
    struct Request {
        const char* name;
        UrbSubmission urb;
        int status;
        Bytes data;
    };
    const DescriptorSet& descriptors = model.descriptors();
    const Bytes product = *descriptors.get_descriptor(3, kProductIndex, kLangIdEnglishUs);
    // The high byte of value is the descriptor type and the low byte its index, so 0x0201 asks for
    // the second configuration. The length is an upper limit: 9 cuts the configuration to its
    // header, while 255 yields just the 4 bytes of the language list.
    const Request cases[] = {
        {"device descriptor", control_in(1, 0x80, 6, 0x0100, 0, 18), 0, descriptors.device()},
        {"configuration header only", control_in(1, 0x80, 6, 0x0200, 0, 9), 0,
         slice(descriptors.configuration(), 0, 9)},
        {"language ids", control_in(1, 0x80, 6, 0x0300, 0, 255), 0, Bytes{4, 3, 0x09, 0x04}},
        {"product string", control_in(1, 0x80, 6, 0x0302, kLangIdEnglishUs, 255), 0, product},
        {"string that does not exist stalls",
         control_in(1, 0x80, 6, 0x0307, kLangIdEnglishUs, 255),
         -EPIPE,
         {}},
        {"second configuration stalls", control_in(1, 0x80, 6, 0x0201, 0, 9), -EPIPE, {}},
        {"configuration value", control_in(1, 0x80, 8, 0, 0, 1), 0, Bytes{1}},
        {"vendor request stalls", control_in(1, 0xC0, 0x42, 0, 0, 4), -EPIPE, {}},
    };
    for (const Request& c : cases) {
        SCOPED_TRACE(c.name);
        // A stalled request is still accepted by submit; -EPIPE arrives in the completion. Each
        // URB is reaped before the next is submitted, so all can use address 1.
        ASSERT_EQ(model.submit(kHost, c.urb), 0);
        const UrbCompletion done = reap_ok();
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.in_data, c.data);
        // The answer belongs behind the 8 setup bytes in the host's buffer. The offset is the same
        // for a stall with no data.
        EXPECT_EQ(done.data_offset, 8u);
    }
}

TEST_F(DeviceModel, OneHostAtATimeHoldsTheInterface) {
    ASSERT_EQ(model.claim_interface(kHost, 0), 0);
    // Claiming again is harmless for the holder and is not counted: the single release further
    // down frees the interface.
    EXPECT_EQ(model.claim_interface(kHost, 0), 0);
    EXPECT_EQ(model.claim_interface(kOtherHost, 0), EBUSY);
    EXPECT_EQ(model.submit(kOtherHost, bulk_in(1, 29)), EBUSY);
    EXPECT_EQ(model.release_interface(kOtherHost, 0), EINVAL);
    EXPECT_EQ(model.claim_interface(kHost, 1), ENOENT);
    EXPECT_EQ(model.set_interface(kHost, 0, 1), EINVAL);

    ASSERT_EQ(model.release_interface(kHost, 0), 0);
    // This submit makes the other host the holder, which is why the next claim gets EBUSY.
    EXPECT_EQ(model.submit(kOtherHost, bulk_in(1, 29)), 0) << "a URB claims a free interface by itself";
    EXPECT_EQ(model.claim_interface(kHost, 0), EBUSY);
}

TEST_F(DeviceModel, AHostThatGoesAwayTakesNoAnswerWithIt) {
    ASSERT_EQ(model.submit(kHost, bulk_in(0x10, 29)), 0);
    // Closing drops both the pending URB and the claim its submit had made. If URB 0x10 stayed
    // queued, it would be first in line and swallow the answer meant for the next host.
    model.client_closed(kHost);

    // The next host gets the interface and the device's next answer.
    ASSERT_EQ(model.claim_interface(kOtherHost, 0), 0);
    ASSERT_EQ(model.submit(kOtherHost, bulk_in(0x20, 29)), 0);
    model.send({1, 2, 3});
    const UrbCompletion answer = reap_ok(kOtherHost);
    EXPECT_EQ(answer.urb, 0x20u);
    EXPECT_EQ(answer.in_data, (Bytes{1, 2, 3}));
    expect_nothing_to_reap(kHost);
}

TEST_F(DeviceModel, DiscardedUrbEndsCancelledAndLeavesTheNextAnswerAlone) {
    ASSERT_EQ(model.submit(kHost, bulk_in(0x10, 29)), 0);
    // Discarding does not make the URB vanish: it completes with -ENOENT, and the host still has
    // to reap it.
    ASSERT_EQ(model.discard(kHost, 0x10), 0);
    const UrbCompletion cancelled = reap_ok();
    EXPECT_EQ(cancelled.urb, 0x10u);
    EXPECT_EQ(cancelled.status, -ENOENT);
    EXPECT_EQ(model.discard(kHost, 0x10), EINVAL) << "already reaped";
    EXPECT_EQ(model.discard(kOtherHost, 0x99), EINVAL) << "never submitted";

    // Sent while no URB is pending, so the byte must wait for URB 0x11 rather than go to the
    // cancelled one.
    model.send({7});
    ASSERT_EQ(model.submit(kHost, bulk_in(0x11, 29)), 0);
    EXPECT_EQ(reap_ok().in_data, Bytes{7});
}

TEST_F(DeviceModel, UnplugEndsEveryPendingUrbAndTheLink) {
    ASSERT_EQ(model.submit(kHost, bulk_in(0x10, 29)), 0);
    ASSERT_EQ(model.submit(kHost, bulk_in(0x11, 29, kDecoyIn)), 0);
    // An OUT URB completes on submission, so this one is already waiting to be reaped when the
    // device is unplugged, ahead of the two older reads.
    ASSERT_EQ(model.submit(kHost, bulk_out(0x12, {1})), 0);

    EXPECT_TRUE(model.unplug());
    // Only the call that ends the connection returns true; repeating it does no harm.
    EXPECT_FALSE(model.unplug());

    // Completed before the unplug first, then the pending ones, then nothing but ENODEV.
    EXPECT_EQ(reap_ok().urb, 0x12u);
    for (UrbAddress urb : {0x10u, 0x11u}) {
        const UrbCompletion done = reap_ok();
        EXPECT_EQ(done.urb, urb);
        EXPECT_EQ(done.status, -ENODEV);
    }
    // ENODEV comes only after the finished URBs are drained, so a host loses no completion to the
    // unplug.
    EXPECT_EQ(model.reap(kHost).error, ENODEV);
    EXPECT_EQ(model.submit(kHost, bulk_in(0x13, 29)), ENODEV);
    EXPECT_EQ(model.claim_interface(kHost, 0), ENODEV);
    EXPECT_EQ(model.check_connected(), ENODEV);
    EXPECT_THROW(model.receive(0ms), LinkClosed) << "even with an OUT transfer still queued";
    EXPECT_THROW(model.send({1}), LinkClosed);
}

TEST_F(DeviceModel, UnplugWakesAReceiveBlockedInAnotherThread) {
    // The async policy forces a real thread. A deferred call would run only in get, and wait_for
    // would report deferred instead of timeout.
    auto blocked = std::async(std::launch::async, [this] { return model.receive(10s); });
    ASSERT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    model.unplug();
    // The 5 s limit is shorter than the receive's own 10 s, so a ready result here comes from the
    // unplug and not from the receive timing out.
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(blocked.get(), LinkClosed);
}

TEST_F(DeviceModel, ReportsLateCompletionsToItsListener) {
    int calls = 0;
    // The count is checked right after each call, so the listener must have run before send,
    // discard or unplug returns. It fires without any URB being reaped.
    model.set_completion_listener([&calls] { ++calls; });
    ASSERT_EQ(model.submit(kHost, bulk_in(0x10, 29)), 0);
    // A URB that merely starts waiting is not reported.
    EXPECT_EQ(calls, 0);
    model.send({1});
    EXPECT_EQ(calls, 1) << "an IN URB that got its bytes";
    ASSERT_EQ(model.submit(kHost, bulk_in(0x11, 29)), 0);
    ASSERT_EQ(model.discard(kHost, 0x11), 0);
    EXPECT_EQ(calls, 2) << "a cancelled URB";
    ASSERT_EQ(model.submit(kHost, bulk_in(0x12, 29)), 0);
    model.unplug();
    EXPECT_EQ(calls, 3) << "unplugged";
}

TEST(Descriptors, ForceLoadDeviceLaysOutItsEndpointsInOrder) {
    const DescriptorSet descriptors(force_load_device());
    const Bytes& device = descriptors.device();
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[8] | (device[9] << 8), 0x12D1);
    EXPECT_EQ(device[10] | (device[11] << 8), 0xFF88);

    const Bytes& configuration = descriptors.configuration();
    // One configuration and one interface descriptor of 9 bytes each, then four endpoints of 7: 46
    // bytes, which the total length field must repeat.
    ASSERT_EQ(configuration.size(), 9u + 9u + 4 * 7u);
    EXPECT_EQ(configuration[2] | (configuration[3] << 8), static_cast<int>(configuration.size()));
    // Each row holds address, transfer type (2 bulk, 3 interrupt) and packet size, low byte first:
    // 0x00, 0x02 is 512. The order matters to a host that takes the first bulk endpoint of each
    // direction, as it must find 0x01 before the decoy 0x03.
    const std::uint8_t expected[][4] = {
        {0x01, 2, 0x00, 0x02}, {0x82, 2, 0x00, 0x02}, {0x81, 3, 64, 0}, {0x03, 2, 0x00, 0x02}};
    for (std::size_t i = 0; i < 4; ++i) {
        // Skips the two 9-byte descriptors, so the endpoints start at 18, 25, 32 and 39.
        const std::size_t at = 18 + 7 * i;
        SCOPED_TRACE(i);
        EXPECT_EQ(configuration[at + 1], 5);  // endpoint descriptor
        EXPECT_EQ(configuration[at + 2], expected[i][0]);
        EXPECT_EQ(configuration[at + 3], expected[i][1]);
        EXPECT_EQ(configuration[at + 4], expected[i][2]);
        EXPECT_EQ(configuration[at + 5], expected[i][3]);
    }
}

TEST(Descriptors, RejectsWhatNoDeviceCouldDescribe) {
    struct Bad {
        const char* name;
        UsbDeviceDescription description;
    };
    // Every case starts from a valid description and changes one thing, so the exception can only
    // come from that change.
    const auto with = [](auto change) {
        UsbDeviceDescription description = force_load_device();
        change(description);
        return description;
    };
    // An endpoint number has four bits and 0 is reserved for control. An address must be unique
    // even if the type differs. A string descriptor's length is one byte: 127 characters need 2 +
    // 254 = 256, one too many. 0xC3 opens a two-byte sequence that "(" cannot continue.
    const Bad cases[] = {
        {"endpoint 0", with([](UsbDeviceDescription& s) {
             s.endpoints.push_back({0x80, EndpointType::Bulk});
         })},
        {"endpoint 16", with([](UsbDeviceDescription& s) {
             s.endpoints.push_back({0x10, EndpointType::Bulk});
         })},
        {"same address twice", with([](UsbDeviceDescription& s) {
             s.endpoints.push_back({0x82, EndpointType::Interrupt});
         })},
        {"127-character serial", with([](UsbDeviceDescription& s) { s.serial = std::string(127, 'x'); })},
        {"invalid UTF-8", with([](UsbDeviceDescription& s) { s.product = "\xC3("; })},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(DescriptorSet{c.description}, Error);
    }
    UsbDeviceDescription longest = force_load_device();
    // The longest serial that fits: 2 header bytes plus 126 times 2 make 254.
    longest.serial = std::string(126, 'x');
    EXPECT_EQ(DescriptorSet(longest).get_descriptor(3, kSerialIndex, kLangIdEnglishUs)->size(), 254u);
}

TEST(Descriptors, StringsAreUtf16) {
    // One character for each UTF-8 length from one to four bytes. The last, U+1F600, exceeds 16
    // bits and becomes a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits give
    // 0xD83D and lower ten 0xDE00.
    EXPECT_EQ(utf16_from_utf8("A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"),
              (std::vector<std::uint16_t>{0x41, 0xE9, 0x4E2D, 0xD83D, 0xDE00}));
    EXPECT_THROW(utf16_from_utf8("\xC0\x80"), Error) << "overlong form";
    EXPECT_THROW(utf16_from_utf8("\xED\xA0\x80"), Error) << "surrogate";
    EXPECT_THROW(utf16_from_utf8("\xE4\xB8"), Error) << "cut short";
}

TEST(PortPath, NamesAndLimits) {
    EXPECT_EQ((UsbPortPath{1, {4}}).sysfs_name(), "1-4");
    EXPECT_EQ((UsbPortPath{3, {2, 4}}).sysfs_name(), "3-2.4");
    EXPECT_EQ((UsbPortPath{1, {1, 2, 3, 4, 5, 6, 7}}).sysfs_name(), "1-1.2.3.4.5.6.7");
    EXPECT_NO_THROW((UsbPortPath{1, {1, 2, 3, 4, 5, 6, 7}}).validate());
    // Bus 0, no port at all, a port 0 within the chain, and eight ports where seven is the limit.
    for (const UsbPortPath& bad : {UsbPortPath{0, {4}}, UsbPortPath{1, {}}, UsbPortPath{1, {2, 0}},
                                   UsbPortPath{1, {1, 2, 3, 4, 5, 6, 7, 8}}}) {
        // The name is built before validation, so sysfs_name has to cope with invalid paths, even
        // one with no ports.
        SCOPED_TRACE(bad.sysfs_name());
        EXPECT_THROW(bad.validate(), Error);
    }
}

}  // namespace
}  // namespace kuv::sim::usb
