/*
 * Carries bytes over a serial port through a QSerialPort that is created, used and closed in the
 * thread that opens it. configure() stores the settings, open() builds the port from them, and
 * read() and write() then run as loops of short waits that look at close_requested_ between
 * slices. Port errors and a requested close go through fail(), which closes the port before
 * throwing, so later calls find serial_obj empty. The flag is not lowered again: once closed, the
 * channel stays closed.
 */
#include "device/serial_io.h"

#include <QSerialPort>
#include <QString>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kuv {
namespace {

std::chrono::milliseconds as_duration(double seconds) {
    return std::chrono::milliseconds(timeout_in_milliseconds(seconds));
}

}  // namespace

// Defined here and not in the header, where QSerialPort is only declared: the unique_ptr member
// needs the complete type to destroy the port.
SerialIo::SerialIo() = default;

SerialIo::~SerialIo() {
    close_port();
}

void SerialIo::configure(const DeviceIoConfig& config) {
    read_timeout_ = as_duration(config.timeout);
    write_timeout_ = as_duration(config.write_timeout);
    config_ = config;
}

void SerialIo::open() {
    if (close_requested_) {
        throw DeviceIoBaseError(std::string(kChannelClosedText));
    }
    // Created here, in the thread that will use it: a QObject belongs to the thread that makes it.
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(QString::fromStdString(config_.port));
    port->setBaudRate(config_.baud);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    // Until it is open the port stays in the local pointer, so this throw destroys it and leaves
    // serial_obj untouched.
    if (!port->open(QIODevice::ReadWrite)) {
        throw DeviceIoBaseError(port->errorString().toStdString());
    }
    // DTR and RTS raised, as a Linux tty has them after open; Qt's Windows back end would leave RTS low. A
    // port without modem lines (a pseudo-terminal) refuses them, which is no failure of the port.
    if (!port->setDataTerminalReady(true) || !port->setRequestToSend(true)) {
        port->clearError();
    }
    {
        const std::lock_guard<std::mutex> lock(owner_mutex_);
        owner_ = std::this_thread::get_id();
        serial_obj = std::move(port);
    }
    // A close that came while the port was opening wins.
    check_usable();
}

Bytes SerialIo::read(std::size_t read_len) {
    check_thread("read");
    check_usable();
    return gather_serial_response(
        read_len,
        {[this](std::size_t length) { return read_once(length); }, [this] { return input_waiting(); },
         [this](std::chrono::milliseconds duration) { pause(duration); }});
}

// Returns as soon as read_len bytes are there, or at the deadline with whatever has come, possibly
// nothing. With 120 ms left and a silent device the waits are about 50, 50 and 20 ms.
Bytes SerialIo::read_once(std::size_t read_len) {
    const auto wanted = static_cast<qint64>(read_len);
    const auto deadline = Clock::now() + read_timeout_;
    while (serial_obj->bytesAvailable() < wanted) {
        check_usable();
        // Rounded up, so that a remaining 0.4 ms still gives a 1 ms wait and only a passed
        // deadline ends the loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        const auto slice = std::min(left, kWaitSlice);
        if (!serial_obj->waitForReadyRead(static_cast<int>(slice.count()))) {
            check_port_error();
        }
    }
    const QByteArray bytes = serial_obj->read(wanted);
    return Bytes(bytes.begin(), bytes.end());
}

bool SerialIo::input_waiting() {
    check_usable();
    if (serial_obj->bytesAvailable() > 0) {
        return true;
    }
    // Bytes still in the system's buffer reach the port object only through a wait; a zero wait polls.
    if (!serial_obj->waitForReadyRead(0)) {
        check_port_error();
    }
    return serial_obj->bytesAvailable() > 0;
}

// Sleeps in slices, about 50 and 50 ms for a pause of 100 ms, so a close is noticed on the way;
// the last check catches one raised during the final slice.
void SerialIo::pause(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        check_usable();
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kWaitSlice));
    }
    check_usable();
}

void SerialIo::write(const Bytes& data) {
    check_thread("write");
    check_usable();
    // Qt takes the bytes into its own buffer and sends them during the waits below. An error gives
    // -1, which matches no size; empty data returns without a wait.
    const qint64 accepted =
        serial_obj->write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
    if (accepted != static_cast<qint64>(data.size())) {
        fail(serial_obj->errorString().toStdString());
    }
    const auto deadline = Clock::now() + write_timeout_;
    while (serial_obj->bytesToWrite() > 0) {
        check_usable();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // Thrown without fail(): a write that runs out of time leaves the port open.
            throw DeviceIoTimeoutError("write timeout on " + config_.port + " after " +
                                       std::to_string(write_timeout_.count()) + " ms");
        }
        if (!serial_obj->waitForBytesWritten(static_cast<int>(std::min(left, kWaitSlice).count()))) {
            check_port_error();
        }
    }
}

void SerialIo::close() noexcept {
    close_requested_ = true;
    if (in_owning_thread()) {
        close_port();
    }
}

// An already closed port just throws. With a close pending the port is still open, and fail()
// closes it here, in the owner's thread.
void SerialIo::check_usable() {
    if (!serial_obj) {
        throw DeviceIoBaseError(std::string(kChannelClosedText));
    }
    if (close_requested_) {
        fail(std::string(kChannelClosedText));
    }
}

void SerialIo::check_port_error() {
    const QSerialPort::SerialPortError error = serial_obj->error();
    // Every wait that runs out of time leaves TimeoutError behind; that is not a failure here.
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError) {
        serial_obj->clearError();
        return;
    }
    fail(serial_obj->errorString().toStdString());
}

// The message must be a finished string by now: close_port() destroys the object whose
// errorString() it may come from.
void SerialIo::fail(const std::string& message) {
    close_port();
    throw DeviceIoBaseError(message);
}

// check_thread() locks owner_mutex_ itself, so it must run before the lock below is taken: the
// mutex is not recursive. The pointer is moved out under the lock, and a second call finds nothing
// to close.
void SerialIo::close_port() noexcept {
    check_thread("close");
    std::unique_ptr<QSerialPort> port;
    {
        const std::lock_guard<std::mutex> lock(owner_mutex_);
        port = std::move(serial_obj);
    }
    if (port && port->isOpen()) {
        port->clear();
        port->close();
    }
}

void SerialIo::check_thread([[maybe_unused]] const char* call) const noexcept {
#ifdef KUV_CHECK_PORT_THREAD
    const std::lock_guard<std::mutex> lock(owner_mutex_);
    if (serial_obj && owner_ != std::this_thread::get_id()) {
        std::fprintf(stderr, "SerialIo: %s of %s from a thread that did not open it\n", call,
                     config_.port.c_str());
        std::abort();
    }
#endif
}

bool SerialIo::in_owning_thread() const {
    const std::lock_guard<std::mutex> lock(owner_mutex_);
    return serial_obj && owner_ == std::this_thread::get_id();
}

}  // namespace kuv
