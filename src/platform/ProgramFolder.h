// Where the running program lives. The program keeps its settings, database,
// logs and order folders beside itself, so every path starts here.
//
// Contract:
// - ProgramFile() is the absolute path of the running program file, as the
//   kernel reports it for /proc/self/exe; "" when that cannot be read.
// - ProgramFolder() is the folder of that file with a trailing '/'; "" when
//   the program file is unknown.
// - Both are safe to call from any thread.
#pragma once

#include <string>

[[nodiscard]] std::string ProgramFile();
[[nodiscard]] std::string ProgramFolder();
