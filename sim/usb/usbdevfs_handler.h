#pragma once

#include <umockdev.h>

#include <memory>

#include "sim/usb/gobject_ptr.h"
#include "sim/usb/usb_device_model.h"

namespace kuv::sim::usb {

// The capabilities the emulated usbfs reports: zero-length packets, bulk continuation, no packet size limit
// (libusb then sends a bulk transfer as a single URB) and reaping after disconnect.
std::uint32_t usbdevfs_capabilities();

// A umockdev ioctl handler that plays the kernel's usbfs for one emulated device: the host's ioctls on the
// device node (/dev/bus/usb/BBB/DDD) become calls on `model`. umockdev runs it on its testbed worker thread.
//
// Implemented: GET_CAPABILITIES, CLAIMINTERFACE, RELEASEINTERFACE, SETINTERFACE, SETCONFIGURATION,
// CLEAR_HALT, RESETEP, SUBMITURB, REAPURB (waits until a URB completes), REAPURBNDELAY, DISCARDURB,
// CONNECTINFO, GET_SPEED, GETDRIVER, DISCONNECT_CLAIM, and IOCTL with DISCONNECT and CONNECT (a kernel
// driver named in the device's description is bound until a host detaches it; no driver: ENODATA). Any other
// request fails with ENOTTY; every request but a reap fails with ENODEV once the device is unplugged.
//
// A reap that finds nothing waits: REAPURB until a URB completes, REAPURBNDELAY (libusb's) at most a
// couple of milliseconds when the host has URBs in flight or polls again at once, so that a waiting libusb
// does not spin. umockdev lets one ioctl per open file run at a time, so while a reap waits, other threads of
// the host wait for that file too (the kernel would let them through).
//
// A host that closes the node (or dies) loses its URBs and its interface claim once umockdev has dropped the
// connection, at the latest when the next host opens the node.
//
// The handler keeps what it needs alive by itself: it may outlive the caller's reference while a host still
// holds the node open.
GObjectPtr<UMockdevIoctlBase> make_usbdevfs_handler(std::shared_ptr<UsbDeviceModel> model,
                                                    unsigned device_number);

}  // namespace kuv::sim::usb
