// SocketWatch: one-shot readiness watches on many sockets through one epoll
// set, with an eventfd that wakes the waiting thread.
#include "platform/SocketWatch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>

namespace platform {

namespace {

// The key of the wake handle; watch keys are the callers' own numbers, so
// this one value is kept for it.
constexpr uint64_t WakeKey = ~uint64_t{0};

uint32_t EventsOf(SocketWatch::Kind kind) {
  uint32_t events = EPOLLRDHUP | EPOLLONESHOT;  // hang-ups and errors always count
  if (kind == SocketWatch::Kind::Readable) events |= EPOLLIN;
  return events;
}

}  // namespace

SocketWatch::SocketWatch() {
  set_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (set_ < 0 || wake_ < 0) return;
  epoll_event entry{};
  entry.events = EPOLLIN;
  entry.data.u64 = WakeKey;
  if (epoll_ctl(set_, EPOLL_CTL_ADD, wake_, &entry) != 0) {
    close(wake_);
    wake_ = -1;
  }
}

SocketWatch::~SocketWatch() {
  if (wake_ >= 0) close(wake_);
  if (set_ >= 0) close(set_);
}

bool SocketWatch::Watch(SocketHandle handle, Kind kind, uint64_t key) {
  if (!Valid() || key == WakeKey) return false;
  epoll_event entry{};
  entry.events = EventsOf(kind);
  entry.data.u64 = key;
  // Most handles are new to the set; a re-armed one is already in it.
  if (epoll_ctl(set_, EPOLL_CTL_ADD, handle, &entry) == 0) return true;
  return errno == EEXIST && epoll_ctl(set_, EPOLL_CTL_MOD, handle, &entry) == 0;
}

bool SocketWatch::Wait(int timeoutMs, std::vector<uint64_t>& ready) {
  if (!Valid()) return false;
  // A full batch means more may be ready: they are taken now, without
  // waiting, so that closes never queue up behind the batch size.
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  int wait = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    int count = epoll_wait(set_, events, kBatch, wait);
    if (count < 0) return errno == EINTR;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == WakeKey) {
        uint64_t drained = 0;
        if (read(wake_, &drained, sizeof drained) < 0 && errno != EAGAIN) return false;
        continue;
      }
      ready.push_back(events[i].data.u64);
    }
    if (count < kBatch) return true;
    wait = 0;
  }
}

void SocketWatch::Wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  // Only fails when the counter is full, which wakes the wait all the same.
  [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
}

}  // namespace platform
