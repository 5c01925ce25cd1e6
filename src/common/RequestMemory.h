// The memory that requests in flight hold: the bytes of a message while it
// is assembled, the data set parsed from it and the copies made to answer
// it. Whatever peers send, the service's peak stays within a fixed budget:
// each request may hold a small allowance of its own, what it holds beyond
// that comes out of one budget shared by all requests, and no request may
// hold more than a per-request bound. Memory is charged as its bytes arrive
// or are made, never as a length field announces them.
//
// When the shared budget is used up, room comes from a request that its
// peer is still sending but no longer advances, or from an answer that its
// peer no longer takes: of the requests being received and the answers
// being taken that hold shared memory, the one that has gone longest
// without progress is asked to give it up (its owner drops it, and the
// peer's association or connection ends), and the request in need waits a
// bounded time for it. A request whose bytes keep coming, or an answer
// whose bytes are taken, at kProgressRate or more stays current; one that
// stalls, or trickles slower, ages; a request being handled is never
// asked. Only when no room comes within the wait is a charge refused; its
// handler then refuses the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The bounds in bytes. The allowance covers every ordinary request (a
// worklist identifier or an MPPS data set is a few kilobytes), so they
// never touch the shared budget; the association cap bounds how many
// allowances are held at once.
struct RequestMemoryLimits {
  size_t shared = size_t{128} << 20;     // all requests together, beyond their allowances
  size_t perRequest = size_t{64} << 20;  // one request in all
  size_t allowance = size_t{128} << 10;  // one request's own, not taken from the shared budget
  // How long a receiving request may go without progress before it may be
  // asked to make room: pauses between the pieces of a steady sender stay
  // below it.
  std::chrono::milliseconds stallGrace{1000};
  // How long a charge that finds the shared budget used up waits for room.
  std::chrono::milliseconds roomWait{5000};
};

// Bytes a second that keep a receiving request current: one largest PDU.
inline constexpr size_t kProgressRate = 16384;

// The limits in force; tests set smaller ones. Changing them while charges
// are held is allowed only for charges that are released under the same
// limits (tests set them between requests).
RequestMemoryLimits GetRequestMemoryLimits();
void SetRequestMemoryLimits(const RequestMemoryLimits& limits);

// Bytes of the shared budget in use now.
size_t SharedRequestMemoryInUse();

// What a charge could not take.
enum class ChargeResult {
  Taken,
  OverRequestBound,  // the request would hold more than perRequest
  OverSharedBudget,  // the requests in flight together would pass the shared budget
};

// Why a charge was refused, as a phrase for log lines.
const char* ChargeRefusalText(ChargeResult result);

// The memory one request holds, returned when the charge goes (or is
// released). Move-only; used by one thread at a time (its owner), except
// that another thread may ask a receiving charge to give up (see
// Receiving).
class MemoryCharge {
 public:
  MemoryCharge();
  ~MemoryCharge();
  // A moved charge is no longer receiving (the receiving mark stays with
  // the object it was set on).
  MemoryCharge(MemoryCharge&& other) noexcept;
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;

  // Takes `bytes` more, or nothing at all when that would pass a bound.
  // When the shared budget is used up, asks for room as described above
  // and waits for it at most roomWait.
  [[nodiscard]] ChargeResult Take(size_t bytes);
  // Returns up to `bytes` of what is held; the caller has freed them. When
  // much of the shared budget comes back, the allocator's free memory is
  // handed back to the system.
  void Release(size_t bytes);
  void ReleaseAll() { Release(held_); }
  size_t Held() const { return held_; }

  // From now on the charge holds a request that its peer is still sending,
  // begun now (nothing happens when it is receiving already). While it
  // holds shared memory it may be asked to make room: `giveUp` is then
  // called once, on another thread and under the budget's lock, so it must
  // only wake the owner, who drops the request and releases what it holds.
  void Receiving(std::function<void()> giveUp);
  // `bytes` of the request have arrived, or of the answer were taken
  // (progress, see kProgressRate).
  void Progress(size_t bytes);
  // The request is whole, or dropped: it is no longer asked to make room.
  void Received();
  // As Receiving and Received, for an answer that its peer is taking: from
  // Answering on, Progress counts the bytes the peer took, and the charge
  // may be asked to give up what it holds while its peer lags.
  void Answering(std::function<void()> giveUp) { Receiving(std::move(giveUp)); }
  void Answered() { Received(); }
  // Whether this charge was asked to give up what it holds.
  bool AskedToGiveUp() const;

  struct Holder;

 private:
  // Takes `more` of the shared budget when it is free, without waiting.
  static bool TakeShared(size_t more);
  // The shared budget is used up: asks for room and waits for it.
  bool TakeSharedWithRoom(size_t more);
  // Lists or updates the holder after its shared memory changed.
  void NoteShared();

  size_t held_ = 0;                 // in all
  size_t shared_ = 0;               // of it, taken from the shared budget
  std::unique_ptr<Holder> holder_;  // made by the first Receiving
};
