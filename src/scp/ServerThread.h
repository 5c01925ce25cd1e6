// The DICOM front door: ServerThread listens on WL_Port and starts one
// ChildThread per accepted connection.
#pragma once

#include <atomic>
#include <memory>
#include <string>

// The listener. Start() runs Execute() on a detached thread that keeps the
// object alive (via shared_from_this) until it ends; the owner may drop its
// pointer at any time and still ask it to terminate while it runs.
class ServerThread : public std::enable_shared_from_this<ServerThread> {
 public:
  std::string port;  // the WL_Port text

  // Starts the thread. Call once.
  void Start();
  // Asks the accept loop to end; it notices after the next accept returns
  // (the stop handler connects once to the port for that).
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // True from Start() until Execute() has returned.
  bool Running() const { return running_; }
  // True once the port is listened on (false again when the loop ended).
  bool Listening() const { return listening_; }

  void Execute();

 private:
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> listening_{false};
};
