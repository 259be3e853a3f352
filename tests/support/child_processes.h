#pragma once
// The child processes of a test process, to show that nothing it started is left running.

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kuv::test {

// Child processes of this process, by their parent pid in /proc.
inline int child_count() {
    int children = 0;
    DIR* proc = ::opendir("/proc");
    for (dirent* entry = ::readdir(proc); entry != nullptr; entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid, name, state;
        long parent = 0;
        if (stat >> pid >> name >> state >> parent && parent == ::getpid()) {
            ++children;
        }
    }
    ::closedir(proc);
    return children;
}

}  // namespace kuv::test
