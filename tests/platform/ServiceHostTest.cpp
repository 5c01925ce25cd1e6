// The foreground service host: start, wait for a stop request, stop; and
// the systemd unit file it writes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/ServiceHost.h"
#include "support/TestSupport.h"

namespace {

TEST(ServiceHost, StartThenStopOnceOnRequestOrSignal) {
  // The test runs twice: a stop request should make RunService return 0, and SIGTERM should make
  // it return the signal number.
  for (bool bySignal : {false, true}) {
    std::vector<std::string> order;
    int sig = RunService(
        [&] {
          order.push_back("start");
          // Started threads inherit the blocked stop signals.
          std::thread([bySignal] {
            // The stop comes from another thread after start has returned, so RunService must
            // already be waiting for it.
            if (bySignal)
              kill(getpid(), SIGTERM);
            else
              RequestServiceStop();
          }).detach();
        },
        [&] { order.push_back("stop"); });
    // Start and stop each run exactly once, with start first.
    EXPECT_EQ(order, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(sig, bySignal ? SIGTERM : 0);
  }
}

TEST(ServiceHost, UnitFileIsWrittenAndRemoved) {
  testsupport::TempDir dir;
  // The environment variable moves the unit folder into the temporary folder, and ServiceUnitDir
  // must report it.
  setenv("OSTRAPEL_SYSTEMD_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(ServiceUnitDir(), dir.path());
  std::string error;
  // The program path has a space and a percent sign: ExecStart and ReadWritePaths quote it, every
  // % is doubled, and WorkingDirectory is the folder of the path with its trailing slash.
  ASSERT_TRUE(InstallServiceUnit("Quillon_Ostrapel", "Vermantiqua Ostrapel",
                                 "/opt/my app/100%/VANTIK", error))
      << error;
  std::string text = testsupport::ReadFile(dir.file("Quillon_Ostrapel.service"));
  EXPECT_NE(text.find("Description=Vermantiqua Ostrapel\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"/opt/my app/100%%/VANTIK\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WorkingDirectory=/opt/my app/100%%/\n"), std::string::npos) << text;
  // Each hardening setting must appear as a whole line, word for word.
  for (const char* line : {"NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
                           "ReadWritePaths=\"/opt/my app/100%%/\"\n", "PrivateTmp=yes\n",
                           "ProtectKernelTunables=yes\n",
                           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "LimitNOFILE=65536\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  ASSERT_TRUE(UninstallServiceUnit("Quillon_Ostrapel", error)) << error;
  EXPECT_FALSE(testsupport::FileExists(dir.file("Quillon_Ostrapel.service")));
  // Uninstalling a unit that is already gone still succeeds.
  EXPECT_TRUE(UninstallServiceUnit("Quillon_Ostrapel", error));

  // The folder does not exist, so the install must fail with an error that names the path.
  setenv("OSTRAPEL_SYSTEMD_DIR", dir.file("missing").c_str(), 1);
  EXPECT_FALSE(InstallServiceUnit("Quillon_Ostrapel", "x", "/bin/true", error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  // Unsetting the variable lets later tests use the default folder again.
  unsetenv("OSTRAPEL_SYSTEMD_DIR");
}

// systemd itself accepts the unit as written for a real program file
// (systemd-analyze checks every setting and that ExecStart exists).
TEST(ServiceHost, SystemdAcceptsTheUnit) {
  // This test needs systemd-analyze on the machine.
  REQUIRE_PEERS({"systemd-analyze"});
  testsupport::TempDir dir;
  testsupport::CopyFile("/bin/true", dir.file("VANTIK"));
  // A real executable file lets the verifier's check that ExecStart exists pass.
  chmod(dir.file("VANTIK").c_str(), 0755);
  setenv("OSTRAPEL_SYSTEMD_DIR", dir.path().c_str(), 1);
  std::string error;
  ASSERT_TRUE(
      InstallServiceUnit("Quillon_Ostrapel", "Vermantiqua Ostrapel", dir.file("VANTIK"), error))
      << error;
  unsetenv("OSTRAPEL_SYSTEMD_DIR");
  auto r = testsupport::Run(
      {"systemd-analyze", "verify", "--man=no", dir.file("Quillon_Ostrapel.service")});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Any output that names the unit file followed by a colon counts as a complaint, even with exit
  // code 0.
  EXPECT_EQ(r.output.find("Quillon_Ostrapel.service:"), std::string::npos) << r.output;
}

}  // namespace
