// AddressShares: the places of a listener grouped by client address, and
// the one that gives way to a newcomer.
#include "platform/AddressShares.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <vector>

namespace platform {

namespace {

// One address's run in the sorted order: how many places it holds, and the index of the one it
// would give up, which is the least-progress place that MayGo allows, or kNobody when none may go.
struct Group {
  std::string_view address;
  std::size_t count = 0;
  std::size_t best = Admission::kNobody;  // its place to go, if any
};

// Whether `a` has made less progress than `b` (it goes first).
bool Before(const Place& a, std::size_t ai, const Place& b, std::size_t bi) {
  // Standing compares in enum order (Stalled first), then the earlier since, then the index, so no
  // two places tie; e.g. two Idle places since 3 and 5: the one since 3 goes first.
  return std::tie(a.standing, a.since, ai) < std::tie(b.standing, b.since, bi);
}

// held counts the places of this place's address, and own tells whether the newcomer shares that
// address; the default case lets Stalled and Idle places go even when they are alone.
bool MayGo(const Place& place, std::size_t held, bool own) {
  switch (place.standing) {
    case Standing::AtWork:
      return false;
    case Standing::Queued:
      return !own && held > 1;
    case Standing::Moving:
      return held > 1;
    default:
      return true;
  }
}

}  // namespace

AddressShares::AddressShares(std::size_t places, std::size_t perAddress)
    : places_(places == 0 ? 1 : places),
      perAddress_(perAddress == 0 || perAddress > places_ ? places_ : perAddress) {}

Admission AddressShares::Decide(std::span<const Place> held, std::string_view address) const {
  std::size_t mine = 0;
  for (const Place& place : held) mine += place.address == address;
  // E.g. places 10, perAddress 2, nine held, one of them the newcomer's: it is admitted at once
  // and nobody is looked for.
  if (mine < perAddress_ && held.size() < places_) return {true, Admission::kNobody};

  // The places by address; each address's place to go.
  std::vector<std::size_t> order(held.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A stable sort keeps each address's places in index order and makes every address one
  // contiguous run, which the loop below walks.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return held[a].address < held[b].address; });
  std::vector<Group> groups;
  for (std::size_t from = 0; from < order.size();) {
    Group group{held[order[from]].address};
    std::size_t to = from;
    while (to < order.size() && held[order[to]].address == group.address) ++to;
    group.count = to - from;
    const bool own = group.address == address;
    for (std::size_t k = from; k < to; ++k) {
      const std::size_t i = order[k];
      if (!MayGo(held[i], group.count, own)) continue;
      if (group.best == Admission::kNobody || Before(held[i], i, held[group.best], group.best))
        group.best = i;
    }
    groups.push_back(group);
    from = to;
  }
  const Group* ownGroup = nullptr;
  const Group* other = nullptr;
  for (const Group& group : groups) {
    if (group.address == address) ownGroup = &group;
    // Other addresses are weighed only when the newcomer's own share is not full and they hold
    // more than it does; e.g. mine 1: a group of 3 counts, a group of 1 does not.
    if (mine >= perAddress_ || group.count <= mine || group.best == Admission::kNobody) continue;
    if (!other || group.count > other->count ||
        (group.count == other->count &&
         Before(held[group.best], group.best, held[other->best], other->best)))
      other = &group;
  }
  if (other) return {true, other->best};
  // Reached when the newcomer's share is full or no larger address can give way; its own address
  // then gives up its least-progress place.
  if (ownGroup && ownGroup->best != Admission::kNobody) return {true, ownGroup->best};
  return {false, Admission::kNobody};
}

}  // namespace platform
