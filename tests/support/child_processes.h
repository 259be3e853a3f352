#pragma once
// The child processes of a test process, to show that nothing it started is left running.

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace kuv::test {

// The pids of this process's child processes, by their parent pid in /proc.
inline std::vector<int> child_pids() {
    std::vector<int> children;
    DIR* proc = ::opendir("/proc");
    for (dirent* entry = ::readdir(proc); entry != nullptr; entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        int pid = 0;
        std::string name, state;
        long parent = 0;
        if (stat >> pid >> name >> state >> parent && parent == ::getpid()) {
            children.push_back(pid);
        }
    }
    ::closedir(proc);
    return children;
}

inline int child_count() {
    return static_cast<int>(child_pids().size());
}

}  // namespace kuv::test
