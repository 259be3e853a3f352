#include "station/kuv.h"

#include <QApplication>
#include <QMetaObject>
#include <QScreen>
#include <QSessionManager>

#include <iostream>

#include "core/console_log.h"
#include "core/loggers.h"
#include "core/platform.h"
#include "station/my_window.h"

namespace kuv::station {

int setup_window_front_end() {
    // The window's threads print to the console beside it; none of them may wait for that console.
    print_without_waiting();
    return setup_run_log(std::cerr) ? 0 : 1;
}

Kuv::Kuv(int& argc, char** argv) {
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    application_ = std::make_unique<QApplication>(argc, argv);
    window_ = std::make_unique<MyWindow>();
    // A log-off or shutdown reaches a window's process as the session's end (Windows: WM_QUERYENDSESSION,
    // then WM_ENDSESSION), never as a console event: the window closes within the time Windows gives, in the
    // handler itself (the process is ended as soon as the message is answered). The process ends in the
    // window's close handler, so the first of the two that comes is the last.
    const auto end_of_session = [window = window_.get()] { window->close_for(CloseCause::session_end); };
    QObject::connect(
        application_.get(), &QGuiApplication::commitDataRequest, window_.get(),
        [end_of_session](QSessionManager&) { end_of_session(); }, Qt::DirectConnection);
    QObject::connect(application_.get(), &QCoreApplication::aboutToQuit, window_.get(), end_of_session,
                     Qt::DirectConnection);
    if (const QScreen* screen = QApplication::primaryScreen()) {
        screen_size_ = screen->size();
    }
}

Kuv::~Kuv() = default;

int Kuv::run() {
    window_->resize(window_size_for(screen_size_));
    window_->show();
    // Closing the console window beside the window, or Ctrl+C / Ctrl+Break in it, closes the window as its
    // close button does: the downloads are stopped and the run log flushed before the process ends, within
    // Windows' 5 s after a console close. Called from the console's thread; the window lives until the
    // process ends in its close handler.
    platform::on_console_stop([window = window_.get()](bool closing) {
        QMetaObject::invokeMethod(
            window,
            [window, closing] {
                window->close_for(closing ? CloseCause::console_closed : CloseCause::window);
            },
            Qt::QueuedConnection);
    });
    // The process ends in the window's close handler; the loop's result is not used.
    return QApplication::exec();
}

}  // namespace kuv::station
