// ServerThread: the DICOM listener. It accepts connections on WL_Port and
// runs each one's association on a thread of a bounded pool.
#include "scp/ServerThread.h"

#include <exception>
#include <system_error>
#include <vector>

#include "common/Log.h"
#include "net/Socket.h"
#include "platform/AddressShares.h"
#include "scp/ChildThread.h"

namespace {

// A pool thread without work for this long ends (memory goes back), as
// long as a few others stay ready for the next burst.
constexpr auto kIdleThreadLife = std::chrono::seconds(30);
constexpr size_t kThreadsKeptReady = 4;

// Connections that may wait at the bound for an aborted association's
// thread; past them the next one is refused.
constexpr size_t kMaxWaitingForRoom = 16;

// How long Join waits for the accept loop to see the wake-up connection
// before it shuts the listening socket itself.
constexpr auto kWakeUpWait = std::chrono::seconds(5);

}  // namespace

ServerThread::ServerThread(size_t maxAssociations, std::chrono::milliseconds closePause)
    : maxAssociations_(maxAssociations == 0 ? 1 : maxAssociations),
      closer_(closePause, &lines_.associations) {}

ServerThread::~ServerThread() {
  if (running_) {
    Terminate();
    Socket wakeUp;
    (void)wakeUp.Connect("localhost", port);  // Join falls back on a shutdown
  }
  Join(std::chrono::seconds(5));
}

bool ServerThread::Start() {
  running_ = true;
  try {
    acceptThread_ = std::thread([this] { Execute(); });
    return true;
  } catch (const std::system_error& e) {
    running_ = false;
    WriteLog(std::string("ERROR: Couldn't start the DICOM listener: ") + e.what());
    return false;
  }
}

void ServerThread::Terminate() {
  terminated_ = true;
  // Ends a wait for a free descriptor; a blocked accept still needs the
  // wake-up connection.
  acceptBreaker_.Raise(AbortForStop);
}

size_t ServerThread::Associations() const {
  std::lock_guard<std::mutex> hold(lock_);
  return busy_;
}

size_t ServerThread::CountWaits(int level) const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t count = 0;
  for (const Worker& worker : workers_)
    if (worker.handle != platform::NoSocket && worker.breaker.WaitingLevel() == level) ++count;
  return count;
}

size_t ServerThread::Waiting() const { return CountWaits(EndIdleWaits); }

size_t ServerThread::MidMessage() const { return CountWaits(EndAllWaits); }

size_t ServerThread::Threads() const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t alive = 0;
  for (const Worker& worker : workers_)
    if (!worker.finished) ++alive;
  return alive;
}

void ServerThread::Execute() {
  struct EndMark {
    ServerThread* t;
    ~EndMark() {
      t->listening_ = false;
      t->running_ = false;
    }
  } endMark{this};

  Socket& listener = listener_;
  listener.Breaker = &acceptBreaker_;
  if (!listener.Listen(port)) {
    WriteLog("ERROR: Couldn't initialize port: " + port);
    return;
  }
  if (LogLevel > 0) WriteLog("Initialize DICOM port: " + port);
  // Accepted connections take TCP_NODELAY over from the listening socket:
  // responses leave as soon as they are written, without waiting for the
  // peer's delayed acknowledgement. Without it they still go, only later.
  (void)platform::SetNoDelay(listener.ListenSocketfd);
  // MPPSLock needs no set-up: it exists for the whole process.
  listenHandle_ = listener.ListenSocketfd;
  listening_ = true;
  while (!terminated_ && listener.Accept()) {
    if (terminated_) break;  // the stop handler's wake-up connection
    const platform::SocketHandle handle = listener.Socketfd;
    listener.Socketfd = 0;
    listener.Connected = false;
    try {
      Admit(handle, platform::AddressText(listener.SockAddr.Address));
    } catch (...) {
      WriteLog("ERROR, Exception in Server Thread Loop");
    }
  }
}

void ServerThread::Admit(platform::SocketHandle handle, std::string address) {
  std::unique_lock<std::mutex> hold(lock_);
  ReapFinished(hold);
  if (closing_) {
    hold.unlock();
    platform::CloseSocket(handle);
    return;
  }
  queue_.push_back({handle, std::move(address)});
  // A thread whose association has just ended takes it when it looks at
  // the queue, in a moment: waking another would only make them contend.
  if (queue_.size() <= ending_) return;
  // Or an idle thread.
  if (queue_.size() <= idle_ + ending_) {
    work_.notify_one();
    return;
  }
  // Only this thread adds to the queue and the threads take from its front,
  // so while the connection waits it is the last one.
  if (workers_.size() < maxAssociations_) {
    try {
      Worker& worker = workers_.emplace_back();
      worker.thread = std::thread([this, &worker] { Serve(worker); });
      return;
    } catch (const std::exception&) {
      workers_.pop_back();
      queue_.pop_back();
      hold.unlock();
      WriteLog("ERROR, Exception in Server Thread Loop");
      closer_.Refuse(handle, LimitRejection());
      return;
    }
  }
  // At the bound: make room by aborting an association of the address
  // holding the most; the connection waits for its thread.
  if (queue_.size() <= kMaxWaitingForRoom) {
    if (Worker* chosen = ToMakeRoom(queue_.back().address)) {
      chosen->breaker.Raise(AbortForRoom);
      hold.unlock();
      NoteLimit(false);
      return;
    }
  }
  queue_.pop_back();
  hold.unlock();
  closer_.Refuse(handle, LimitRejection());
  NoteLimit(true);
}

ServerThread::Worker* ServerThread::ToMakeRoom(const std::string& address) {
  const int64_t now = platform::SteadyNanoseconds();
  std::vector<platform::Place> places;
  std::vector<Worker*> held;
  for (Worker& worker : workers_) {
    // One already asked to make room is on its way out.
    if (worker.handle == platform::NoSocket || worker.breaker.Level() != 0) continue;
    const platform::PeerProgress& progress = worker.breaker.Progress();
    const int waiting = worker.breaker.WaitingLevel();
    platform::Standing standing = platform::Standing::Stalled;
    if (waiting == 0 && !progress.AnswerPending()) {
      // Not waiting for its peer: left to finish. One working out the rest
      // of an answer whose peer has not taken what it was sent waits for
      // that peer all the same.
      standing = platform::Standing::AtWork;
    } else if (progress.Moving(now)) {
      standing = platform::Standing::Moving;
    } else if (waiting == EndIdleWaits && !progress.Opening() && !progress.AnswerPending()) {
      // Associated, its answers taken, nothing of its next message come.
      standing = platform::Standing::Idle;
    }
    places.push_back({worker.address, standing, progress.WaitingSince(now)});
    held.push_back(&worker);
  }
  // Connections waiting for a thread count for their address (the new
  // one, the last, not yet).
  for (size_t i = 0; i + 1 < queue_.size(); ++i)
    places.push_back({queue_[i].address, platform::Standing::AtWork, 0});
  const platform::Admission admission =
      platform::AddressShares(places.size(), places.size()).Decide(places, address);
  if (admission.toGo == platform::Admission::kNobody) return nullptr;
  return held[admission.toGo];
}

void ServerThread::NoteLimit(bool refused) {
  std::unique_lock<std::mutex> hold(lock_);
  ++(refused ? refusedSinceLine_ : abortedSinceLine_);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastLimitLine_ < std::chrono::seconds(1)) return;
  lastLimitLine_ = now;
  const std::string line = "WARNING, ServerThread, " + std::to_string(maxAssociations_) +
                           " associations at once: " + std::to_string(refusedSinceLine_) +
                           " refused, " + std::to_string(abortedSinceLine_) +
                           " aborted to make room";
  refusedSinceLine_ = 0;
  abortedSinceLine_ = 0;
  hold.unlock();
  WriteLog(line);
}

void ServerThread::Serve(Worker& worker) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_;
    const bool woken =
        work_.wait_for(hold, kIdleThreadLife, [this] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (closing_ || (!woken && workers_.size() > kThreadsKeptReady)) break;
      continue;
    }
    worker.handle = queue_.front().handle;
    worker.address = std::move(queue_.front().address);
    queue_.pop_front();
    worker.breaker.Reset();  // under the lock: no raise meant for the last one
    ++busy_;
    hold.unlock();
    bool ending = false;
    // Without the lock: a connection queued meanwhile is seen either way,
    // since this thread looks at the queue under the lock before it sleeps.
    auto ended = [this, &ending] {
      ending = true;
      ++ending_;
    };
    try {
      ChildThread(worker.handle, closer_, lines_, &worker.breaker, ended, limits).Execute();
    } catch (...) {
      WriteLog("ERROR, Exception in association thread, Socket: " + std::to_string(worker.handle));
    }
    hold.lock();
    if (ending) --ending_;
    worker.handle = platform::NoSocket;
    --busy_;
    ended_.notify_all();
  }
  worker.finished = true;
}

void ServerThread::ReapFinished(std::unique_lock<std::mutex>& hold) {
  std::list<Worker> finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished) finished.splice(finished.end(), workers_, it);
    it = next;
  }
  if (finished.empty()) return;
  hold.unlock();
  for (Worker& worker : finished) worker.thread.join();
  hold.lock();
}

void ServerThread::Join(std::chrono::milliseconds grace) {
  if (acceptThread_.joinable()) {
    // The wake-up connection normally ends the accept loop; should it not
    // have come through, shutting the listening socket ends the accept.
    const auto until = std::chrono::steady_clock::now() + kWakeUpWait;
    while (running_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const platform::SocketHandle listening = listenHandle_;
    if (running_ && listening != platform::NoSocket) platform::ShutdownBoth(listening);
    acceptThread_.join();
  }
  // Connections still waiting to be accepted (the wake-up one among them)
  // are reset with the listening socket.
  listenHandle_ = platform::NoSocket;
  (void)listener_.Close();
  std::unique_lock<std::mutex> hold(lock_);
  if (!closing_) {
    closing_ = true;
    for (const Queued& queued : queue_) platform::CloseSocket(queued.handle);
    queue_.clear();
    // Associations waiting for their next message end at once; those
    // answering end after their answer, at their next wait.
    for (Worker& worker : workers_)
      if (worker.handle != platform::NoSocket) worker.breaker.Raise(AbortForStop);
    work_.notify_all();
  }
  if (!ended_.wait_for(hold, grace, [this] { return busy_ == 0; })) {
    WriteLog("WARNING, ServerThread, " + std::to_string(busy_) +
             " associations still busy at the stop: their connections are cut");
    for (Worker& worker : workers_)
      if (worker.handle != platform::NoSocket) worker.breaker.Raise(CutForStop);
  }
  std::list<Worker> all;
  all.swap(workers_);
  hold.unlock();
  for (Worker& worker : all)
    if (worker.thread.joinable()) worker.thread.join();
  closer_.CloseAll();
  lines_.Flush();
}
