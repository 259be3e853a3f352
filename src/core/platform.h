#pragma once

#include <cstdio>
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
// UTF-8). Nothing to do elsewhere.
void use_utf8_console();

// The line break of the platform's text files: CR LF on Windows, LF elsewhere.
const char* line_break();

// Whether the stream is an interactive terminal.
bool is_terminal(std::FILE* stream);

// A file path written with either separator, turned into the platform's form: on Windows every '/' becomes a
// backslash, elsewhere every backslash becomes '/'. Nothing else changes (no normalisation, no resolution).
std::string platform_process_file_path(std::string path);

}  // namespace kuv::platform
