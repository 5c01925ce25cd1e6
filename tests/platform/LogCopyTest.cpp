// The live log copy over local datagram sockets.
#include "platform/LogCopy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Appending the process id keeps concurrent test runs apart, since one address holds only one
// receiver.
std::string Unique(const std::string& base) { return base + std::to_string(getpid()); }

TEST(LogCopy, ReceiverGetsTheMessageWithoutItsZeroByte) {
  std::string name = Unique("CopyTest");
  LogCopyReceiver receiver("OstrapelLogView", name);
  ASSERT_TRUE(receiver.ok());
  EXPECT_TRUE(SendLogCopy("OstrapelLogView", name, "INFO, one"));
  EXPECT_TRUE(SendLogCopy("OstrapelLogView", name, ""));
  EXPECT_TRUE(SendLogCopy("OstrapelLogView", name, std::string(50000, 'z')));
  // Messages arrive in send order: the empty one as "" rather than nullopt, and the 50000-byte one
  // whole. Once all three are taken, a short wait yields nullopt.
  EXPECT_EQ(receiver.Receive(std::chrono::seconds(20)), "INFO, one");
  EXPECT_EQ(receiver.Receive(std::chrono::seconds(20)), "");
  EXPECT_EQ(receiver.Receive(std::chrono::seconds(20)), std::string(50000, 'z'));
  EXPECT_EQ(receiver.Receive(std::chrono::milliseconds(50)), std::nullopt);
}

TEST(LogCopy, ClassAndNameBothSelectTheListener) {
  std::string name = Unique("Select");
  LogCopyReceiver receiver("A", name);
  ASSERT_TRUE(receiver.ok());
  LogCopyReceiver second("A", name);
  EXPECT_FALSE(second.ok()) << "one receiver per address";
  // Matching only the class or only the name finds no listener, so the send returns false and
  // nothing reaches the receiver.
  EXPECT_FALSE(SendLogCopy("B", name, "other class"));
  EXPECT_FALSE(SendLogCopy("A", name + "x", "other name"));
  EXPECT_EQ(receiver.Receive(std::chrono::milliseconds(50)), std::nullopt);
}

TEST(LogCopy, CopiesNobodyCanTakeAreLost) {
  EXPECT_FALSE(SendLogCopy("NoSuchClass", Unique("NoSuchWindow"), "lost"));
  // A 200-character name is refused.
  EXPECT_FALSE(SendLogCopy("C", std::string(200, 'n'), "name too long"));
  std::string name = Unique("Big");
  LogCopyReceiver receiver("C", name);
  ASSERT_TRUE(receiver.ok());
  // An 8 MiB message (8 << 20 = 8388608 bytes) is refused even though a listener exists.
  EXPECT_FALSE(SendLogCopy("C", name, std::string(8 << 20, 'b')));
}

// A listener that never reads: the sender gives up instead of hanging.
TEST(LogCopy, AFullListenerDoesNotBlockTheSender) {
  std::string name = Unique("Full");
  LogCopyReceiver receiver("C", name);
  ASSERT_TRUE(receiver.ok());
  bool refused = false;
  // Up to 100000 copies of 1000 bytes each are sent, about 100 MB, stopping at the first refusal.
  // A send that blocked would hang the test instead of failing it.
  for (int i = 0; i < 100000 && !refused; ++i)
    refused = !SendLogCopy("C", name, std::string(1000, 'f'));
  EXPECT_TRUE(refused);
}

}  // namespace
