// The rule that decides who gives up a listener's place to a newcomer: a
// table of the places held (address, how its peer gets on, since when)
// and the newcomer's address, and the place that goes or the refusal.
#include "platform/AddressShares.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PeerProgress.h"

namespace {

using platform::AddressShares;
using platform::Admission;
using platform::Place;
using platform::Standing;

// "A stalled 3": address A, Stalled since 3.
Place Parse(const std::string& text, std::vector<std::string>& names) {
  std::istringstream in(text);
  std::string address, standing;
  long long since = 0;
  in >> address >> standing >> since;
  names.push_back(address);
  const Standing kinds[] = {Standing::Stalled, Standing::Idle, Standing::Moving, Standing::Queued,
                            Standing::AtWork};
  const char* words[] = {"stalled", "idle", "moving", "queued", "atwork"};
  Place place;
  for (int i = 0; i < 5; ++i)
    if (standing == words[i]) place.standing = kinds[i];
  place.since = since;
  return place;
}

}  // namespace

TEST(AddressShares, TheAddressHoldingTheMostGivesUpItsPlaceWithTheLeastProgress) {
  constexpr int kRefused = -1, kNobody = -2;
  // Places: "address standing since", comma-separated; `goes` indexes them.
  struct Case {
    const char* name;
    size_t places, perAddress;
    const char* held;
    const char* newcomer;
    int goes;
  } cases[] = {
      {"room left: nobody goes", 4, 0, "A moving 1, A moving 2", "B", kNobody},
      {"the slowest of the address holding the most goes to another", 4, 0,
       "A moving 3, A moving 1, A moving 2, B idle 0", "C", 1},
      {"stalled before idle before moving, whatever has waited longer", 4, 0,
       "A moving 0, A idle 1, A stalled 5, A idle 0", "B", 2},
      {"among idle ones, the one idle longest", 4, 0, "A moving 0, A idle 7, A idle 4, A moving 1",
       "B", 2},
      {"on a tie of counts, the address whose place has made the least progress", 4, 0,
       "A idle 1, A moving 0, B stalled 9, B moving 0", "C", 2},
      {"an address with more than the newcomer's gives, though its own has a stalled one", 5, 0,
       "A moving 5, A moving 6, A moving 7, B stalled 0, B stalled 1", "B", 0},
      {"an address holding as many as any makes room among its own", 4, 0,
       "A idle 1, A moving 0, B stalled 0, B moving 2", "A", 0},
      {"the flood's own newcomer never reaches the lone modality", 4, 0,
       "F moving 1, F moving 2, F stalled 3, M idle 0", "F", 2},
      {"a lone place that gets on never goes", 3, 0, "A moving 0, B moving 1, C moving 2", "D",
       kRefused},
      {"a lone place that gets on stays even for its own address", 3, 0,
       "A moving 0, B moving 1, C moving 2", "A", kRefused},
      {"a lone place without progress may go when every address holds one", 3, 0,
       "A moving 0, B idle 5, C moving 2", "D", 1},
      {"places at work never go", 3, 0, "A atwork 0, A atwork 1, B moving 0", "C", kRefused},
      {"a queued request goes to another address only", 4, 0,
       "A atwork 0, A queued 4, A queued 2, B idle 0", "C", 2},
      {"the address's own queued requests stay", 4, 0,
       "A atwork 0, A queued 4, A queued 2, B idle 0", "A", kRefused},
      {"past its share an address makes room among its own only", 8, 2,
       "A idle 5, A stalled 9, B moving 0", "A", 1},
      {"past its share with nothing of its own that may go: refused", 8, 2,
       "A atwork 5, A queued 9, B idle 0", "A", kRefused},
      {"below its share and below the bound: nobody goes", 8, 2, "A idle 5, B idle 0", "A",
       kNobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    std::vector<Place> held;
    std::istringstream list(c.held);
    for (std::string text; std::getline(list, text, ',');) held.push_back(Parse(text, names));
    for (size_t i = 0; i < held.size(); ++i) held[i].address = names[i];
    const Admission admission = AddressShares(c.places, c.perAddress).Decide(held, c.newcomer);
    EXPECT_EQ(admission.admitted, c.goes != kRefused);
    if (c.goes >= 0) {
      EXPECT_EQ(admission.toGo, static_cast<size_t>(c.goes));
    } else {
      EXPECT_EQ(admission.toGo, Admission::kNobody);
    }
  }
}

// The rule fed by how the peers get on (PeerProgress): a modality's short
// message in flight, sharing its address with a flood of slow readers,
// ranks as getting on and the flood's slowest reader gives up its place to
// the modality's next association; a request that paused in its middle
// goes before all of them.
TEST(AddressShares, AShortMessageInFlightIsNotTheFirstToGo) {
  using platform::PeerProgress;
  constexpr int64_t kMs = 1000000;
  const int64_t now = 600000 * kMs;
  // Readers taking 4 KiB every 3 s for ten minutes, each at its own phase.
  std::vector<PeerProgress> peers(9);
  for (size_t i = 0; i < 6; ++i) {
    peers[i].Open(0);
    for (int64_t at = static_cast<int64_t>(i) * 500 * kMs; at <= now; at += 3000 * kMs)
      peers[i].Moved(PeerProgress::kBytes, at);
  }
  // The modality's association request, then its N-CREATE's command: the
  // data set is on its way.
  PeerProgress& modality = peers[6];
  modality.Open(now - 40 * kMs);
  modality.Moved(250, now - 40 * kMs);
  modality.Finished();
  modality.Arriving(now - 2 * kMs);
  modality.Moved(150, now - 2 * kMs);
  // A request begun a second ago that stopped after its first 100 bytes.
  PeerProgress& paused = peers[7];
  paused.Open(now - 1000 * kMs);
  paused.Moved(100, now - 1000 * kMs);
  // Its first 3 bytes two seconds ago, then nothing.
  PeerProgress& few = peers[8];
  few.Open(now - 2000 * kMs);
  few.Moved(3, now - 2000 * kMs);

  auto decide = [&](size_t count) {
    std::vector<Place> places;
    for (size_t i = 0; i < count; ++i)
      places.push_back({"F", peers[i].Moving(now) ? Standing::Moving : Standing::Stalled,
                        peers[i].WaitingSince(now)});
    return AddressShares(count, 0).Decide(places, "F");
  };
  EXPECT_TRUE(modality.Moving(now));
  EXPECT_EQ(decide(7).toGo, 1u);  // the reader whose last 4 KiB are oldest
  EXPECT_FALSE(paused.Moving(now));
  EXPECT_EQ(decide(8).toGo, 7u);
  EXPECT_FALSE(few.Moving(now));
  EXPECT_EQ(decide(9).toGo, 8u);  // the one waiting longer
}
