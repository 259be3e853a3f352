#include "station/kuv.h"

#include <QApplication>
#include <QMetaObject>
#include <QScreen>

#include <iostream>

#include "core/loggers.h"
#include "core/platform.h"
#include "station/my_window.h"

namespace kuv::station {

int setup_window_front_end() {
    return setup_run_log(std::cerr) ? 0 : 1;
}

Kuv::Kuv(int& argc, char** argv) {
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    application_ = std::make_unique<QApplication>(argc, argv);
    window_ = std::make_unique<MyWindow>();
    if (const QScreen* screen = QApplication::primaryScreen()) {
        screen_size_ = screen->size();
    }
}

Kuv::~Kuv() = default;

int Kuv::run() {
    window_->resize(window_size_for(screen_size_));
    window_->show();
    // Closing the console window beside the window, or Ctrl+C in it, closes the window as its close button
    // does: the downloads are stopped before the process ends. Called from the console's thread; the window
    // lives until the process ends in its close handler.
    platform::on_console_close([window = window_.get()] {
        QMetaObject::invokeMethod(window, &MyWindow::close, Qt::QueuedConnection);
    });
    // The process ends in the window's close handler; the loop's result is not used.
    return QApplication::exec();
}

}  // namespace kuv::station
