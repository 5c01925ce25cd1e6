// A main for a fuzz target built without libFuzzer (GCC, or the sanitizer
// build): runs the target once on every file named, or on every file of a
// named folder, so the committed seeds and every crash ever found stay
// regression tests in ctest.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

bool RunFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so a read past its end is caught.
  std::vector<uint8_t> exact(bytes);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> paths;
      for (const auto& entry : fs::directory_iterator(arg, ec))
        if (entry.is_regular_file()) paths.push_back(entry.path());
      std::sort(paths.begin(), paths.end());
      for (const auto& p : paths) ok = RunFile(p) && ok, ++files;
    } else {
      ok = RunFile(arg) && ok;
      ++files;
    }
  }
  std::printf("%d inputs run\n", files);
  // No input at all would be a test that checked nothing.
  return ok && files > 0 ? 0 : 1;
}
