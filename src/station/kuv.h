#pragma once

namespace kuv::station {

// Sets up what the window front end needs before its window exists (the run log). Returns 0, or the exit
// status to end with when that fails.
int setup_window_front_end();

// The window application.
class Kuv {
  public:
    Kuv(int& argc, char** argv);
    int run();

  private:
    int& argc_;
    char** argv_;
};

}  // namespace kuv::station
