// The path and folder of the running program file, from /proc/self/exe.
#include "platform/ProgramFolder.h"

#include <limits.h>
#include <unistd.h>

#include <vector>

std::string ProgramFile() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // A path that filled the buffer may have been cut: no path rather than a wrong one.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ProgramFolder() {
  std::string file = ProgramFile();
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return "";
  return file.substr(0, slash + 1);
}
