// VANTIK: the worklist service. Until the service shell lands this entry
// only reports the version it was built as.
#include <cstdio>

extern const char kOstrapelVersionRecord[];

int main() {
  std::printf("VANTIK %s: the service is not built yet\n", kOstrapelVersionRecord);
  return 0;
}
