// The turns of the password checks: two at once and one per address, the
// line served in rotation by address, a new address always finding a
// place, shared verifications, and checks that end giving back what they
// hold.
#include "web/PasswordLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Step = PasswordLine::Step;

// A check of `address` and whether its wait is over.
struct Check {
  Check(PasswordLine& line, const std::string& from)
      : check(std::make_shared<PasswordCheck>(line, from)), ready(std::make_shared<bool>(false)) {}
  // Begins it, and notes when its wait is over.
  Step Begin(PasswordLine& line, const std::string& key = "") {
    const Step step = line.Begin(*check, key);
    if (step == Step::Wait) check->WhenReady([r = ready] { *r = true; });
    return step;
  }
  std::shared_ptr<PasswordCheck> check;
  std::shared_ptr<bool> ready;
};

// Resumes `c` and ends its turn when it has one: the step it got.
Step Finish(PasswordLine& line, Check& c) {
  AuthResult result = AuthResult::Busy;
  std::string stored;
  const Step step = line.Resume(*c.check, result, stored);
  if (step == Step::Verify) {
    line.EndTurn(*c.check, AuthResult::Accepted);
    line.Land(*c.check, AuthResult::Accepted, "");
  }
  return step;
}

TEST(PasswordLine, TurnsGoInRotationByAddress) {
  PasswordLine line;
  Check a1(line, "a"), a2(line, "a"), b1(line, "b"), c1(line, "c"), c2(line, "c"), d1(line, "d");
  EXPECT_EQ(a1.Begin(line), Step::Verify);
  EXPECT_EQ(a2.Begin(line), Step::Wait);  // one at once per address
  EXPECT_EQ(b1.Begin(line), Step::Verify);
  for (Check* c : {&c1, &c2, &d1}) EXPECT_EQ(c->Begin(line), Step::Wait);  // two at once
  EXPECT_EQ(line.Running(), 2u);
  EXPECT_EQ(line.Waiting(), 4u);

  // a had a turn, c and d had none: c (first come) goes before a's second.
  line.EndTurn(*a1.check, AuthResult::Accepted);
  EXPECT_TRUE(*c1.ready);
  EXPECT_FALSE(*a2.ready);
  line.EndTurn(*b1.check, AuthResult::Accepted);  // c runs: d, which had none yet
  EXPECT_TRUE(*d1.ready);
  EXPECT_EQ(Finish(line, c1), Step::Verify);  // c had its turn after a: a's second
  EXPECT_TRUE(*a2.ready);
  EXPECT_FALSE(*c2.ready);
  EXPECT_EQ(Finish(line, d1), Step::Verify);
  EXPECT_TRUE(*c2.ready);
  EXPECT_EQ(Finish(line, a2), Step::Verify);
  EXPECT_EQ(Finish(line, c2), Step::Verify);
  EXPECT_EQ(line.Running(), 0u);
  EXPECT_EQ(line.Waiting(), 0u);
}

// An address whose password was refused lately comes after the others,
// whatever its turn in the rotation; it still gets its turn.
TEST(PasswordLine, AnAddressOfARefusedPasswordComesAfterTheOthers) {
  PasswordLine line;
  Check x1(line, "x"), y1(line, "y"), x2(line, "x"), y2(line, "y"), z1(line, "z");
  ASSERT_EQ(x1.Begin(line), Step::Verify);
  ASSERT_EQ(y1.Begin(line), Step::Verify);
  for (Check* c : {&x2, &y2, &z1}) ASSERT_EQ(c->Begin(line), Step::Wait);
  line.EndTurn(*y1.check, AuthResult::Accepted);
  ASSERT_TRUE(*z1.ready);  // no turn yet: z first
  line.EndTurn(*x1.check, AuthResult::Refused);
  EXPECT_TRUE(*y2.ready);  // x had its turn before y, but was refused
  EXPECT_FALSE(*x2.ready);
  EXPECT_EQ(Finish(line, z1), Step::Verify);
  EXPECT_TRUE(*x2.ready);
}

// The line is full of one address's checks: another of that address is
// busy at once, while each new address takes the place of that address's
// newest; a check that ends, or whose time is up, gives back its place
// or its turn.
TEST(PasswordLine, ANewAddressAlwaysFindsAPlace) {
  PasswordLine line;
  Check r1(line, "r1"), r2(line, "r2");
  ASSERT_EQ(r1.Begin(line), Step::Verify);
  ASSERT_EQ(r2.Begin(line), Step::Verify);
  std::vector<Check> flood;
  for (size_t i = 0; i < PasswordLine::kWaiting; ++i) {
    flood.emplace_back(line, "x");
    ASSERT_EQ(flood.back().Begin(line), Step::Wait);
  }
  Check more(line, "x");
  EXPECT_EQ(more.Begin(line), Step::Busy);
  Check nurse(line, "nurse"), admin(line, "admin");
  EXPECT_EQ(nurse.Begin(line), Step::Wait);
  EXPECT_EQ(admin.Begin(line), Step::Wait);
  EXPECT_EQ(line.Waiting(), PasswordLine::kWaiting);
  for (size_t i = 0; i < flood.size(); ++i)  // the newest two of x were pushed out
    EXPECT_EQ(*flood[i].ready, i + 2 >= flood.size()) << i;
  EXPECT_EQ(Finish(line, flood.back()), Step::Busy);

  // Addresses that hold as many places as the most: none gives one up.
  Check again(line, "nurse");
  std::vector<Check> others;
  for (int i = 0; i < 64; ++i) {
    others.emplace_back(line, "y" + std::to_string(i));
    (void)others.back().Begin(line);
  }
  EXPECT_EQ(again.Begin(line), Step::Busy);
  // x gave up places down to one; then the newest of those holding one.
  EXPECT_FALSE(*nurse.ready);
  EXPECT_FALSE(*flood.front().ready);

  // The next turns: first the addresses that had none in the order they
  // came (the nurse first), and x, which had none either, only by its
  // first check.
  line.EndTurn(*r1.check, AuthResult::Accepted);
  EXPECT_TRUE(*flood.front().ready);
  line.EndTurn(*r2.check, AuthResult::Accepted);
  EXPECT_TRUE(*nurse.ready);

  // A turn never taken comes back when its check ends; a check whose time
  // is up leaves the line busy.
  const size_t waiting = line.Waiting();
  nurse.check.reset();
  EXPECT_TRUE(*admin.ready);
  EXPECT_EQ(line.Waiting(), waiting - 1);
  EXPECT_EQ(Finish(line, others.front()), Step::Busy);
  EXPECT_EQ(line.Waiting(), waiting - 2);
}

// Checks with the same credentials share one verification, as long as
// it runs; its end without a result lets those waiting for it go busy.
TEST(PasswordLine, ChecksOfTheSameCredentialsShareOneVerification) {
  PasswordLine line;
  Check first(line, "a");
  ASSERT_EQ(first.Begin(line, "k"), Step::Verify);
  std::vector<Check> joined;
  for (size_t i = 0; i < PasswordLine::kJoiners; ++i) {
    joined.emplace_back(line, i % 2 ? "a" : "b");
    ASSERT_EQ(joined.back().Begin(line, "k"), Step::Wait);
  }
  Check tooMany(line, "c");
  EXPECT_EQ(tooMany.Begin(line, "k"), Step::Busy);
  EXPECT_EQ(line.Running(), 1u);
  EXPECT_EQ(line.Waiting(), 0u);
  EXPECT_EQ(joined.front().check->Longest(), PasswordLine::kLongestJoin);

  line.EndTurn(*first.check, AuthResult::Accepted);
  EXPECT_FALSE(*joined.front().ready);
  line.Land(*first.check, AuthResult::Accepted, "$hash");
  for (Check& j : joined) {
    EXPECT_TRUE(*j.ready);
    AuthResult result = AuthResult::Busy;
    std::string stored;
    EXPECT_EQ(line.Resume(*j.check, result, stored), Step::Done);
    EXPECT_EQ(result, AuthResult::Accepted);
    EXPECT_EQ(stored, "$hash");
  }

  // Landed: the same key flies again; a flier that ends without a result
  // (its connection closed) answers its joiners busy.
  Check second(line, "b"), blocker(line, "c"), flier(line, "a"), joiner(line, "d");
  ASSERT_EQ(second.Begin(line), Step::Verify);
  ASSERT_EQ(blocker.Begin(line), Step::Verify);
  ASSERT_EQ(flier.Begin(line, "k"), Step::Wait);
  ASSERT_EQ(joiner.Begin(line, "k"), Step::Wait);
  flier.check.reset();
  EXPECT_TRUE(*joiner.ready);
  AuthResult result = AuthResult::Accepted;
  std::string stored;
  EXPECT_EQ(line.Resume(*joiner.check, result, stored), Step::Done);
  EXPECT_EQ(result, AuthResult::Busy);
  EXPECT_EQ(line.Waiting(), 0u);
}

// Checks that joined a verification learn its result and when a refusal
// may be answered, which is the verification's time, not their own.
TEST(PasswordLine, JoinersLearnWhenARefusalMayBeAnswered) {
  PasswordLine line;
  Check first(line, "a"), joiner(line, "b");
  EXPECT_EQ(first.Begin(line, "key"), Step::Verify);
  EXPECT_EQ(joiner.Begin(line, "key"), Step::Wait);
  const auto at = std::chrono::steady_clock::time_point() + std::chrono::hours(7);
  line.EndTurn(*first.check, AuthResult::Refused);
  line.Land(*first.check, AuthResult::Refused, "stored", at);
  EXPECT_TRUE(*joiner.ready);
  AuthResult result = AuthResult::Busy;
  std::string stored;
  std::chrono::steady_clock::time_point answerAt;
  EXPECT_EQ(line.Resume(*joiner.check, result, stored, &answerAt), Step::Done);
  EXPECT_EQ(result, AuthResult::Refused);
  EXPECT_EQ(stored, "stored");
  EXPECT_EQ(answerAt, at);
}

}  // namespace
