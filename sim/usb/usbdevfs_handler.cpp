#include "sim/usb/usbdevfs_handler.h"

// clang-format off
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
// clang-format on
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "sim/usb/usb_testbed.h"

namespace kuv::sim::usb {
namespace {

constexpr const char* kClientIdKey = "kuv-usbdevfs-client-id";

std::atomic<ClientId> next_client_id{1};

ClientId client_id(UMockdevIoctlClient* client) {
    return static_cast<ClientId>(
        reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(client), kClientIdKey)));
}

// Host memory behind a pointer in the ioctl argument, copied here; changes go back when the ioctl completes.
class HostMemory {
  public:
    // The `length` bytes that the pointer at `offset` of `parent` points to. Empty for a null pointer or when
    // the host cannot be read.
    HostMemory(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
        GError* error = nullptr;
        data_.reset(umockdev_ioctl_data_resolve(parent, offset, length, &error));
        if (error != nullptr) {
            g_error_free(error);
            data_.reset();
        }
    }

    explicit operator bool() const { return data_ != nullptr && data_->data != nullptr; }
    UMockdevIoctlData* get() const { return data_.get(); }
    std::uint8_t* bytes() const { return data_->data; }

    template <typename T>
    T* as() const {
        return reinterpret_cast<T*>(data_->data);
    }

  private:
    GObjectPtr<UMockdevIoctlData> data_;
};

// The value of the ioctl argument itself (a pointer or an integer).
std::uint64_t argument_value(UMockdevIoctlData* arg) {
    std::uint64_t value = 0;
    std::memcpy(&value, arg->data,
                std::min<std::size_t>(sizeof value, static_cast<std::size_t>(arg->data_len)));
    return value;
}

void complete(UMockdevIoctlClient* client, int error, long result = 0) {
    umockdev_ioctl_client_complete(client, error == 0 ? result : -1, error);
}

// How long a non-blocking reap that finds nothing waits for a URB to complete before it answers EAGAIN.
// libusb polls the emulated node, which is always ready, and reaps at once again: answering EAGAIN at once
// would keep a host that waits for a transfer spinning on a whole core. A completion answers the waiting reap
// at once, so this costs no latency; it only bounds the spin to one round trip per linger.
constexpr guint kReapLingerMs = 2;

class UsbdevfsService : public std::enable_shared_from_this<UsbdevfsService> {
  public:
    UsbdevfsService(std::shared_ptr<UsbDeviceModel> model, unsigned device_number)
        : model_(std::move(model)), device_number_(device_number) {}

    ~UsbdevfsService() {
        for (const Waiter& waiter : waiters_) {
            g_object_unref(waiter.client);
        }
        if (context_ != nullptr) {
            g_main_context_unref(context_);
        }
    }

    UsbdevfsService(const UsbdevfsService&) = delete;
    UsbdevfsService& operator=(const UsbdevfsService&) = delete;

    void client_connected(UMockdevIoctlClient* client);
    void handle(UMockdevIoctlClient* client);
    // From the model, on any thread: a URB completed; a host waiting in REAPURB may now get it.
    void urb_completed();

  private:
    struct Waiter {
        UMockdevIoctlClient* client;  // one reference held
        ClientId id;
        std::uint64_t ticket;
    };

    void handle_submit(UMockdevIoctlClient* client, ClientId id, UMockdevIoctlData* arg);
    void handle_reap(UMockdevIoctlClient* client, ClientId id, UMockdevIoctlData* arg, bool wait);
    void handle_unsigned(UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                         int (*call)(UsbDeviceModel&, ClientId, unsigned), ClientId id);
    void handle_connect_info(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void handle_get_driver(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void handle_driver_ioctl(UMockdevIoctlClient* client, ClientId id, UMockdevIoctlData* arg);
    void expire_later_locked(std::uint64_t ticket);
    void expire(std::uint64_t ticket);
    void serve_waiters();
    void forget_client(ClientId id);

    const std::shared_ptr<UsbDeviceModel> model_;
    const unsigned device_number_;

    std::mutex waiters_mutex_;
    std::vector<Waiter> waiters_;
    std::uint64_t next_ticket_ = 1;
    std::set<ClientId> idle_reapers_;  // clients whose last call was a reap that found nothing
    GMainContext* context_ = nullptr;  // umockdev's worker context, where every client is served
};

// Writes a completed URB back into the host: the URB pointer into the reap argument, then status, length and
// received bytes into the URB and its buffer.
int write_reaped(UMockdevIoctlData* arg, const UrbCompletion& done) {
    HostMemory slot(arg, 0, sizeof(void*));
    if (!slot) {
        return EFAULT;
    }
    std::memcpy(slot.bytes(), &done.urb, sizeof done.urb);
    HostMemory urb_memory(slot.get(), 0, sizeof(usbdevfs_urb));
    if (!urb_memory) {
        return EFAULT;
    }
    auto* urb = urb_memory.as<usbdevfs_urb>();
    urb->status = done.status;
    urb->actual_length = done.actual_length;
    urb->error_count = 0;
    if (!done.in_data.empty()) {
        HostMemory buffer(urb_memory.get(), offsetof(usbdevfs_urb, buffer),
                          done.data_offset + done.in_data.size());
        if (!buffer) {
            return EFAULT;
        }
        std::memcpy(buffer.bytes() + done.data_offset, done.in_data.data(), done.in_data.size());
    }
    return 0;
}

// Answers a reap that waited, and drops the reference the wait held.
void answer_reap(UMockdevIoctlClient* client, const ReapResult& reaped) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    complete(client, reaped.error != 0 ? reaped.error : write_reaped(arg, reaped.urb));
    g_object_unref(client);
}

void UsbdevfsService::client_connected(UMockdevIoctlClient* client) {
    ::pthread_setname_np(::pthread_self(), kServingThreadName);
    const ClientId id = next_client_id.fetch_add(1);
    g_object_set_data(G_OBJECT(client), kClientIdKey,
                      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)));
    // A host that closes its file (or dies) loses its URBs and its interface, as with the kernel. umockdev
    // drops its client object when the connection has ended, at the latest when the next client connects.
    struct Closing {
        std::weak_ptr<UsbdevfsService> service;
        ClientId id;
    };
    g_object_weak_ref(
        G_OBJECT(client),
        [](gpointer data, GObject*) {
            const std::unique_ptr<Closing> closing(static_cast<Closing*>(data));
            if (auto service = closing->service.lock()) {
                service->forget_client(closing->id);
                service->model_->client_closed(closing->id);
            }
        },
        new Closing{weak_from_this(), id});
}

void UsbdevfsService::handle(UMockdevIoctlClient* client) {
    const ClientId id = client_id(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);

    // usbfs lets a file reap its URBs after the device has gone; everything else fails with ENODEV then.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        handle_reap(client, id, arg, request == USBDEVFS_REAPURB);
        return;
    }
    {
        std::lock_guard lock(waiters_mutex_);
        idle_reapers_.erase(id);
    }
    if (const int error = model_->check_connected()) {
        complete(client, error);
        return;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            HostMemory caps(arg, 0, sizeof(std::uint32_t));
            if (!caps) {
                complete(client, EFAULT);
                return;
            }
            *caps.as<std::uint32_t>() = usbdevfs_capabilities();
            complete(client, 0);
            return;
        }
        case USBDEVFS_SUBMITURB:
            handle_submit(client, id, arg);
            return;
        case USBDEVFS_DISCARDURB:
            complete(client, model_->discard(id, argument_value(arg)));
            return;
        case USBDEVFS_CLAIMINTERFACE:
            handle_unsigned(
                client, arg,
                [](UsbDeviceModel& m, ClientId c, unsigned v) { return m.claim_interface(c, v); }, id);
            return;
        case USBDEVFS_RELEASEINTERFACE:
            handle_unsigned(
                client, arg,
                [](UsbDeviceModel& m, ClientId c, unsigned v) { return m.release_interface(c, v); }, id);
            return;
        case USBDEVFS_SETCONFIGURATION:
            handle_unsigned(
                client, arg,
                [](UsbDeviceModel& m, ClientId c, unsigned v) {
                    return m.set_configuration(c, static_cast<int>(v));
                },
                id);
            return;
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
            handle_unsigned(
                client, arg, [](UsbDeviceModel& m, ClientId c, unsigned v) { return m.clear_halt(c, v); },
                id);
            return;
        case USBDEVFS_SETINTERFACE: {
            HostMemory setting(arg, 0, sizeof(usbdevfs_setinterface));
            if (!setting) {
                complete(client, EFAULT);
                return;
            }
            const auto* values = setting.as<usbdevfs_setinterface>();
            complete(client, model_->set_interface(id, values->interface, values->altsetting));
            return;
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            HostMemory claim(arg, 0, sizeof(usbdevfs_disconnect_claim));
            if (!claim) {
                complete(client, EFAULT);
                return;
            }
            if (claim.as<usbdevfs_disconnect_claim>()->interface != 0) {
                complete(client, ENOENT);
                return;
            }
            complete(client, model_->disconnect_kernel_driver(id, true));
            return;
        }
        case USBDEVFS_CONNECTINFO:
            handle_connect_info(client, arg);
            return;
        case USBDEVFS_GET_SPEED:
            complete(client, 0, kernel_speed_code(model_->speed()));
            return;
        case USBDEVFS_GETDRIVER:
            handle_get_driver(client, arg);
            return;
        case USBDEVFS_IOCTL:
            handle_driver_ioctl(client, id, arg);
            return;
        default:
            complete(client, ENOTTY);
            return;
    }
}

void UsbdevfsService::handle_unsigned(UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                                      int (*call)(UsbDeviceModel&, ClientId, unsigned), ClientId id) {
    HostMemory value(arg, 0, sizeof(unsigned));
    if (!value) {
        complete(client, EFAULT);
        return;
    }
    complete(client, call(*model_, id, *value.as<unsigned>()));
}

void UsbdevfsService::handle_get_driver(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    HostMemory request(arg, 0, sizeof(usbdevfs_getdriver));
    if (!request) {
        complete(client, EFAULT);
        return;
    }
    auto* values = request.as<usbdevfs_getdriver>();
    const std::string driver = model_->kernel_driver();
    if (values->interface != 0 || driver.empty()) {
        complete(client, ENODATA);
        return;
    }
    const std::size_t length = std::min(driver.size(), sizeof values->driver - 1);
    std::memcpy(values->driver, driver.data(), length);
    values->driver[length] = '\0';
    complete(client, 0);
}

void UsbdevfsService::handle_connect_info(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    HostMemory info(arg, 0, sizeof(usbdevfs_connectinfo));
    if (!info) {
        complete(client, EFAULT);
        return;
    }
    auto* values = info.as<usbdevfs_connectinfo>();
    values->devnum = device_number_;
    values->slow = 0;  // only a low-speed device is "slow"
    complete(client, 0);
}

void UsbdevfsService::handle_driver_ioctl(UMockdevIoctlClient* client, ClientId id, UMockdevIoctlData* arg) {
    HostMemory command(arg, 0, sizeof(usbdevfs_ioctl));
    if (!command) {
        complete(client, EFAULT);
        return;
    }
    const auto* values = command.as<usbdevfs_ioctl>();
    if (values->ifno != 0) {
        complete(client, EINVAL);
    } else if (static_cast<unsigned long>(values->ioctl_code) == USBDEVFS_DISCONNECT) {
        complete(client, model_->disconnect_kernel_driver(id, false));
    } else if (static_cast<unsigned long>(values->ioctl_code) == USBDEVFS_CONNECT) {
        complete(client, model_->connect_kernel_driver());  // usbfs reports success even when none binds
    } else {
        complete(client, ENOTTY);
    }
}

void UsbdevfsService::handle_submit(UMockdevIoctlClient* client, ClientId id, UMockdevIoctlData* arg) {
    UrbSubmission submission;
    submission.urb = argument_value(arg);
    HostMemory urb_memory(arg, 0, sizeof(usbdevfs_urb));
    if (!urb_memory) {
        complete(client, EFAULT);
        return;
    }
    const auto* urb = urb_memory.as<usbdevfs_urb>();
    submission.type = urb->type;
    submission.endpoint = urb->endpoint;
    submission.buffer_length = urb->buffer_length;
    const bool device_reads_buffer = urb->type == USBDEVFS_URB_TYPE_CONTROL || (urb->endpoint & 0x80) == 0;
    if (device_reads_buffer && urb->buffer_length > 0) {
        HostMemory buffer(urb_memory.get(), offsetof(usbdevfs_urb, buffer),
                          static_cast<std::size_t>(urb->buffer_length));
        if (!buffer) {
            complete(client, EFAULT);
            return;
        }
        submission.buffer.assign(buffer.bytes(), buffer.bytes() + urb->buffer_length);
    }
    complete(client, model_->submit(id, submission));
}

// A reap that finds nothing completed waits: REAPURB until a URB completes; REAPURBNDELAY at most
// kReapLingerMs before it answers EAGAIN.
void UsbdevfsService::handle_reap(UMockdevIoctlClient* client, ClientId id, UMockdevIoctlData* arg,
                                  bool wait) {
    ReapResult reaped;
    {
        // Checking and registering under one lock: a completion in between cannot be missed.
        std::lock_guard lock(waiters_mutex_);
        reaped = model_->reap(id);
        // A first empty reap after a completion answers at once: libusb reaps until EAGAIN after every
        // completion. Lingering is for a host that waits for a URB, or that polls with nothing in flight.
        const bool polling_again = !idle_reapers_.insert(id).second;
        if (reaped.error != EAGAIN) {
            idle_reapers_.erase(id);
        } else if (wait || reaped.urbs_in_flight || polling_again) {
            if (context_ == nullptr) {
                context_ = g_main_context_ref_thread_default();
            }
            const std::uint64_t ticket = next_ticket_++;
            waiters_.push_back({static_cast<UMockdevIoctlClient*>(g_object_ref(client)), id, ticket});
            if (!wait) {
                expire_later_locked(ticket);
            }
            return;
        }
    }
    complete(client, reaped.error != 0 ? reaped.error : write_reaped(arg, reaped.urb));
}

void UsbdevfsService::expire_later_locked(std::uint64_t ticket) {
    struct Expiry {
        std::shared_ptr<UsbdevfsService> service;
        std::uint64_t ticket;
    };
    GSource* timeout = g_timeout_source_new(kReapLingerMs);
    g_source_set_callback(
        timeout,
        [](gpointer data) -> gboolean {
            const auto* expiry = static_cast<Expiry*>(data);
            expiry->service->expire(expiry->ticket);
            return G_SOURCE_REMOVE;
        },
        new Expiry{shared_from_this(), ticket}, [](gpointer data) { delete static_cast<Expiry*>(data); });
    g_source_attach(timeout, context_);
    g_source_unref(timeout);
}

void UsbdevfsService::expire(std::uint64_t ticket) {
    UMockdevIoctlClient* client = nullptr;
    ReapResult reaped;
    {
        std::lock_guard lock(waiters_mutex_);
        const auto waiter = std::find_if(waiters_.begin(), waiters_.end(),
                                         [ticket](const Waiter& w) { return w.ticket == ticket; });
        if (waiter == waiters_.end()) {
            return;  // answered meanwhile
        }
        client = waiter->client;
        reaped = model_->reap(waiter->id);
        if (reaped.error == 0) {
            idle_reapers_.erase(waiter->id);
        }
        waiters_.erase(waiter);
    }
    answer_reap(client, reaped);
}

void UsbdevfsService::urb_completed() {
    std::lock_guard lock(waiters_mutex_);
    if (waiters_.empty() || context_ == nullptr) {
        return;
    }
    auto* self = new std::shared_ptr<UsbdevfsService>(shared_from_this());
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<UsbdevfsService>*>(data))->serve_waiters();
            return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<UsbdevfsService>*>(data); });
}

void UsbdevfsService::serve_waiters() {
    struct Ready {
        UMockdevIoctlClient* client;
        ReapResult reaped;
    };
    std::vector<Ready> ready;
    {
        std::lock_guard lock(waiters_mutex_);
        for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
            ReapResult reaped = model_->reap(waiter->id);
            if (reaped.error == EAGAIN) {
                ++waiter;
                continue;
            }
            if (reaped.error == 0) {
                idle_reapers_.erase(waiter->id);
            }
            ready.push_back({waiter->client, std::move(reaped)});
            waiter = waiters_.erase(waiter);
        }
    }
    for (const Ready& entry : ready) {
        answer_reap(entry.client, entry.reaped);
    }
}

// A client that waits in a reap is kept alive by its waiter entry, so a client that has gone has none.
void UsbdevfsService::forget_client(ClientId id) {
    std::lock_guard lock(waiters_mutex_);
    idle_reapers_.erase(id);
}

template <typename Function>
void connect(UMockdevIoctlBase* handler, const char* signal, Function callback,
             const std::shared_ptr<UsbdevfsService>& service) {
    g_signal_connect_data(
        handler, signal, G_CALLBACK(callback), new std::shared_ptr<UsbdevfsService>(service),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<UsbdevfsService>*>(data); },
        GConnectFlags{});
}

}  // namespace

std::uint32_t usbdevfs_capabilities() {
    return USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
           USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
}

GObjectPtr<UMockdevIoctlBase> make_usbdevfs_handler(std::shared_ptr<UsbDeviceModel> model,
                                                    unsigned device_number) {
    auto service = std::make_shared<UsbdevfsService>(model, device_number);
    std::weak_ptr<UsbdevfsService> weak = service;
    model->set_completion_listener([weak] {
        if (auto alive = weak.lock()) {
            alive->urb_completed();
        }
    });
    GObjectPtr<UMockdevIoctlBase> handler(umockdev_ioctl_base_new());
    connect(
        handler.get(), "client-connected",
        +[](UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
            (*static_cast<std::shared_ptr<UsbdevfsService>*>(data))->client_connected(client);
        },
        service);
    connect(
        handler.get(), "handle-ioctl",
        +[](UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<UsbdevfsService>*>(data))->handle(client);
            return TRUE;
        },
        service);
    return handler;
}

}  // namespace kuv::sim::usb
