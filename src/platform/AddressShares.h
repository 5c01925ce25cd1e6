// Who gives up a place when a listener is full: the places of a listener
// (its connections) are shared by client address, so that no address,
// however many connections it opens, keeps another address out.
//
// Contract:
// - The listener describes each place it holds (Place): the client's
//   address, how its peer gets on (Standing) and since when it has gone
//   without progress. Places already on their way out are not listed;
//   connections accepted and waiting for their place are listed as AtWork.
// - Decide() tells what to do with a newcomer of `address` when the
//   listener holds `places` places, at most `perAddress` of them for one
//   address:
//   - Below both bounds: it is admitted and nobody goes.
//   - When its address already holds `perAddress` places: one of its own
//     address's places goes, or the newcomer is refused.
//   - At `places`: an address holding more places than the newcomer's
//     gives one up, the one holding the most first (on a tie, the one whose
//     place to go has made the least progress); when none of them can (its
//     own address holds as many as any, or theirs may not go), one of its
//     own address's places goes; otherwise the newcomer is refused.
// - Within an address the place with the least progress goes: Stalled (a
//   request, a message or the taking of an answer begun and not getting
//   on) before Idle (its work done, nothing of the next come) before
//   Moving (getting on, the slowest first) before Queued (the listener has
//   what the peer sent in hand, to work on now or soon, and lets that work
//   finish before the place goes); within each kind the one that has gone
//   longest without progress (the earliest `since`). A place goes whatever
//   it is doing, except:
//   - AtWork places (the listener is working for them) never go;
//   - Queued places go only to a newcomer of another address;
//   - a place that is the only one of its address goes only while its
//     peer makes no progress (Stalled or Idle).
//   So an address with few places keeps them while others hold more, and
//   a lone connection that gets on is never pushed out.
// - Pure: no state, no locks, no clock; the caller passes what it sees.
//   Decide() costs O(n log n) in the places listed: call it when a bound
//   is reached, not for every newcomer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// How a place's peer gets on, from the least progress to the most.
enum class Standing : std::uint8_t { Stalled, Idle, Moving, Queued, AtWork };

struct Place {
  std::string_view address;  // the client's address, without its port
  Standing standing = Standing::Idle;
  std::int64_t since = 0;  // steady-clock time it has gone without progress from
};

struct Admission {
  static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  bool admitted = false;
  // Index into the places of the one that makes room; kNobody when none
  // need go (or the newcomer is refused).
  std::size_t toGo = kNobody;
};

class AddressShares {
 public:
  // `places` at most in all, `perAddress` at most for one address (at most
  // `places`; 0 counts as `places`).
  AddressShares(std::size_t places, std::size_t perAddress);

  std::size_t Places() const { return places_; }
  std::size_t PerAddress() const { return perAddress_; }

  [[nodiscard]] Admission Decide(std::span<const Place> held, std::string_view address) const;

 private:
  std::size_t places_;
  std::size_t perAddress_;
};

}  // namespace platform
