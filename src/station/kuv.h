#pragma once

#include <QSize>

#include <memory>

class QApplication;

namespace kuv::station {

class MyWindow;

// Sets up what the window front end needs before its window exists (the run log). Returns 0, or the exit
// status to end with when that fails.
int setup_window_front_end();

// The window application: the Qt application, the main window and the primary screen's size, read once
// the window was built.
class Kuv {
  public:
    // Turns on high-DPI scaling before the application exists, then builds the window.
    Kuv(int& argc, char** argv);
    ~Kuv();
    Kuv(const Kuv&) = delete;
    Kuv& operator=(const Kuv&) = delete;

    // Sizes and shows the window and runs the event loop; the process ends when the window closes.
    int run();

  private:
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<MyWindow> window_;
    QSize screen_size_;
};

}  // namespace kuv::station
