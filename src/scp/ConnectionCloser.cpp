// ConnectionCloser: ended associations' connections wait out their close
// pause here, watched by one thread, instead of each keeping a thread asleep.
#include "scp/ConnectionCloser.h"

#include <exception>

#include "common/Log.h"

namespace {

// Most bytes of a refused connection's request read and dropped before the
// answer goes out; the rest stays unread.
constexpr size_t RefusedRequestBytes = 65536;

// After it found peers closed, the thread lets more closes gather this
// long before it looks again.
constexpr auto kGatherPause = std::chrono::milliseconds(5);

}  // namespace

ConnectionCloser::ConnectionCloser(std::chrono::milliseconds pause, LogBudget* lines)
    : pause_(pause), lines_(lines) {
  running_ = watch_.Valid() && StartThread();
}

ConnectionCloser::~ConnectionCloser() { CloseAll(); }

bool ConnectionCloser::StartThread() {
  try {
    thread_ = std::thread([this] { Run(); });
    return true;
  } catch (const std::exception& e) {
    WriteLog(std::string("ERROR, ConnectionCloser, no thread: ") + e.what() +
             "; connections close without their pause");
    return false;
  }
}

void ConnectionCloser::Shut(platform::SocketHandle handle) {
  if (handle == platform::NoSocket) return;
  platform::ShutdownBoth(handle);
  platform::CloseSocket(handle);
}

// Each close is an event of its own.
void ConnectionCloser::WriteCloseLines(const std::vector<std::string>& lines) {
  if (!lines_ || LogLevel > 1) {
    WriteLogLines(lines);
    return;
  }
  for (const std::string& line : lines) (void)lines_->WriteLines({line});
}

size_t ConnectionCloser::Held() const {
  std::lock_guard<std::mutex> hold(lock_);
  return held_.size();
}

void ConnectionCloser::Close(platform::SocketHandle handle, int number) {
  Entry entry;
  entry.handle = handle;
  entry.number = number;
  Add(std::move(entry), platform::SocketWatch::Kind::PeerClosed);
}

void ConnectionCloser::Refuse(platform::SocketHandle handle, std::string answer) {
  Entry entry;
  entry.handle = handle;
  entry.number = handle;
  entry.refused = true;
  entry.answer = std::move(answer);
  Add(std::move(entry), platform::SocketWatch::Kind::Readable);
}

void ConnectionCloser::Add(Entry entry, platform::SocketWatch::Kind kind) {
  std::unique_lock<std::mutex> hold(lock_);
  if (closing_ || !running_) {
    hold.unlock();
    Shut(entry.handle);
    if (!entry.refused && LogLevel > 0)
      WriteCloseLines({"Close Connection: " + std::to_string(entry.number)});
    return;
  }
  entry.key = nextKey_++;
  entry.due = std::chrono::steady_clock::now() + pause_;
  const bool wasEmpty = held_.empty();
  held_.push_back(std::move(entry));
  Entry& added = held_.back();
  // Without a watch the connection still closes when its pause ends.
  if (added.handle != platform::NoSocket) (void)watch_.Watch(added.handle, kind, added.key);
  hold.unlock();
  // A thread with nothing held sleeps without a time limit.
  if (wasEmpty) watch_.Wake();
}

ConnectionCloser::Entry* ConnectionCloser::Find(uint64_t key) {
  // Keys grow by one in the order entries are added, so the position
  // follows from the key of the first one.
  if (held_.empty() || key < held_.front().key) return nullptr;
  const uint64_t at = key - held_.front().key;
  return at < held_.size() ? &held_[at] : nullptr;
}

void ConnectionCloser::Handle(Entry& entry) {
  if (entry.handle == platform::NoSocket) return;
  bool peerClosed = true;
  if (entry.refused && !entry.answered) {
    // The request has begun: drop what has come of it, then answer.
    char scratch[4096];
    size_t dropped = 0;
    long got = 0;
    while (dropped < RefusedRequestBytes &&
           (got = platform::ReceiveNow(entry.handle, scratch, sizeof scratch)) > 0)
      dropped += static_cast<size_t>(got);
    peerClosed = got == 0 || got == -1;
    if (!peerClosed)
      peerClosed = platform::SendNow(entry.handle, entry.answer.data(), entry.answer.size()) < 0;
    entry.answered = true;
    if (!peerClosed &&
        watch_.Watch(entry.handle, platform::SocketWatch::Kind::PeerClosed, entry.key))
      return;
    // Without a watch the connection waits out its pause.
    if (!peerClosed) return;
  }
  // The peer has closed (or the connection failed): the descriptor can go
  // now; the entry stays until its pause ends, for its log line. The
  // shutdown still matters: a peer that only half-closed waits for our end
  // of the connection to close in order.
  Shut(entry.handle);
  entry.handle = platform::NoSocket;
}

void ConnectionCloser::Run() {
  std::vector<uint64_t> ready;
  std::vector<std::string> lines;
  std::unique_lock<std::mutex> hold(lock_);
  while (!closing_) {
    int timeoutMs = -1;
    if (!held_.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(held_.front().due -
                                                               std::chrono::steady_clock::now());
      timeoutMs = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    hold.unlock();
    ready.clear();
    if (!watch_.Wait(timeoutMs, ready)) {
      // The watch failed: fall back to closing each connection when its
      // pause ends.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(timeoutMs < 0 || timeoutMs > 100 ? 100 : timeoutMs));
    }
    hold.lock();
    for (uint64_t key : ready)
      if (Entry* entry = Find(key)) Handle(*entry);
    if (!ready.empty()) {
      // Under load peers close one after the other: gather them for a
      // moment rather than waking for each.
      hold.unlock();
      std::this_thread::sleep_for(kGatherPause);
      hold.lock();
    }
    const auto now = std::chrono::steady_clock::now();
    bool popped = false;
    while (!held_.empty() && held_.front().due <= now) {
      Entry& entry = held_.front();
      Shut(entry.handle);
      if (!entry.refused && LogLevel > 0)
        lines.push_back("Close Connection: " + std::to_string(entry.number));
      held_.pop_front();
      popped = true;
    }
    const bool drained = popped && held_.empty();
    if (!lines.empty() || drained) {
      hold.unlock();
      WriteCloseLines(lines);
      lines.clear();
      if (drained && drained_) drained_();
      hold.lock();
    }
  }
}

void ConnectionCloser::CloseAll() {
  std::deque<Entry> left;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closing_) return;
    closing_ = true;
    left.swap(held_);
  }
  watch_.Wake();
  if (thread_.joinable()) thread_.join();
  for (Entry& entry : left) {
    Shut(entry.handle);
    if (!entry.refused && LogLevel > 0)
      WriteCloseLines({"Close Connection: " + std::to_string(entry.number)});
  }
}
