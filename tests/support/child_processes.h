#pragma once
// The child processes of a test process, to show that nothing it started is left running.

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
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

// The command lines and states of this process's children and the names of its threads, for a failure
// message that says what was left running.
inline std::string what_runs() {
    std::string text = "children:";
    for (const int pid : child_pids()) {
        const std::string folder = "/proc/" + std::to_string(pid);
        std::ifstream stat(folder + "/stat");
        int ignored = 0;
        std::string name, state;
        stat >> ignored >> name >> state;
        std::ifstream cmdline_file(folder + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
        for (char& c : cmdline) {
            c = c == '\0' ? ' ' : c;
        }
        text += " [" + std::to_string(pid) + " " + state + " " + cmdline + "]";
    }
    text += " threads:";
    DIR* tasks = ::opendir("/proc/self/task");
    for (dirent* entry = ::readdir(tasks); entry != nullptr; entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        text += " " + name;
    }
    ::closedir(tasks);
    return text;
}

}  // namespace kuv::test
