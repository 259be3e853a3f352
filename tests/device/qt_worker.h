#pragma once

// Runs channel code in a QThread, as the console's session thread does: serial ports want a thread that Qt
// started, and the thread that opens a port is the only one that touches it.

#include <QThread>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>

namespace kuv::test {

class QtWorker {
  public:
    explicit QtWorker(std::function<void()> body) {
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(body));
        result_ = task->get_future();
        thread_.reset(QThread::create([task] { (*task)(); }));
        thread_->start();
    }
    QtWorker(const QtWorker&) = delete;
    QtWorker& operator=(const QtWorker&) = delete;
    ~QtWorker() { thread_->wait(); }

    // Whether the body has ended within `timeout`.
    bool finished_within(std::chrono::milliseconds timeout) {
        return result_.wait_for(timeout) == std::future_status::ready;
    }
    // Waits for the body and rethrows what it threw.
    void join() {
        thread_->wait();
        result_.get();
    }

  private:
    std::future<void> result_;
    std::unique_ptr<QThread> thread_;
};

// Runs `body` in a new QThread and waits for it; what it throws comes back here.
inline void run_in_qthread(std::function<void()> body) {
    QtWorker(std::move(body)).join();
}

}  // namespace kuv::test
