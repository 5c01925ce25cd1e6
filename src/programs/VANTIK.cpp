// VANTIK: the worklist service program. It runs in the foreground until
// SIGTERM or SIGINT; see ServiceProgramMain for its options.
#include "service/ServiceProgram.h"

int main(int argc, char** argv) { return ServiceProgramMain(argc, argv); }
