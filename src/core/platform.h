#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kuv::platform {

// The operating system's name: "Windows" on Windows, "Linux" elsewhere. The platform branch is chosen once
// by this name.
std::string os_name();
bool is_windows();

// Folder of the running executable (absolute), or empty if it cannot be determined.
std::string executable_dir();

// File name of the running executable without its extension ("kuv"), or empty if it cannot be determined.
std::string executable_name();

// The platform's path separator as used in paths the program builds.
char path_separator();

// The command line in UTF-8, the program's name first. Windows hands main() its arguments in the ANSI code
// page, which cannot hold every character of a path: there the wide command line is converted instead, and
// `argv` is used only if that fails. Elsewhere the arguments are taken as they are.
std::vector<std::string> command_line(int argc, char** argv);

// Makes the console show the program's UTF-8 output as such (Windows: the console's code pages become
// UTF-8, and its escape sequences are switched on where it has them). Nothing to do elsewhere.
void use_utf8_console();
// Sets back what use_utf8_console changed (Windows: the user's code pages and console modes); safe to call
// from any thread, more than once. end_process calls it.
void restore_console();
// Whether the stream is a terminal on which ESC [ K clears to the end of the line. Where it is not (a Windows
// console without escape sequences) a redrawn line must blank out the rest of the previous one itself.
bool terminal_clears_line(std::FILE* stream);

// Opens a file as std::fopen does, by the path as the file system spells it: on Windows by its wide name,
// so that any character reaches the file system whatever the process's code page. The file is never
// inherited by a child process (Windows: mode "N"; elsewhere "e", close-on-exec): a fastboot tool started
// while a log is open would otherwise hold it open for its whole run, and on Windows a file that a child
// holds cannot be renamed (the run log's rotation) or deleted.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
// Whether the open file's name is gone from the file system (deleted, or its folder deleted) while the file
// is still open: writing on would reach no file anyone can read. Windows deletes no file that open_file
// holds.
bool file_deleted(std::FILE* file);

// Makes every child process end with this process, also when this process is killed or crashes (Windows:
// a job object that kills its processes when its last handle closes). Nothing to do elsewhere. Returns
// what failed, when it did.
std::optional<std::string> end_children_with_process();

// Windows: calls `stop` (from the console's own thread) when the user presses Ctrl+C or Ctrl+Break in the
// program's console or closes it (`closing`), in place of the C runtime's handling, which ends the process at
// once on Ctrl+Break and on a close, and forgets a SIGINT handler after the first Ctrl+C. After a close that
// thread is held: the system would end the process as soon as it returned, and ends it about 5 s later in any
// case, so `stop` must lead to the end within that time. A later call replaces `stop`. Nothing elsewhere,
// where Ctrl+C is SIGINT.
void on_console_stop(std::function<void(bool closing)> stop);

// Ends the process at once with `status`, without destructors or any library's clean-up: on Windows by
// TerminateProcess (ExitProcess would still run every loaded library's detach code after the other threads
// were killed: a hang or crash risk), elsewhere by std::_Exit.
[[noreturn]] void terminate_process(int status);

// The line break of the platform's text files: CR LF on Windows, LF elsewhere.
const char* line_break();

// Whether the stream is an interactive terminal.
bool is_terminal(std::FILE* stream);

// A file path written with either separator, turned into the platform's form: on Windows every '/' becomes a
// backslash, elsewhere every backslash becomes '/'. Nothing else changes (no normalisation, no resolution).
std::string platform_process_file_path(std::string path);

}  // namespace kuv::platform
