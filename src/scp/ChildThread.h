// ChildThread: one DICOM association on an accepted connection; it
// dispatches the association's messages to C-ECHO, the worklist C-FIND and
// the MPPS handlers.
#pragma once

#include <memory>

// One association on an accepted connection. Start() hands the object to a
// detached thread that runs Execute() and then frees it.
class ChildThread {
 public:
  explicit ChildThread(int handle) : socketHandle(handle) {}
  int socketHandle;

  static void Start(std::unique_ptr<ChildThread> child);
  void Execute();

  // Associations whose thread has not yet ended (for tests and shutdown).
  static int LiveCount();
};
