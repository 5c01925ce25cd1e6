// The tests of the remote PACS: the DICOM echo against a real archive
// (DCMTK's dcmqrscp), the ping of 127.0.0.1, and the result and log lines
// of every kind of ICMP answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigTestSupport.h"
#include "config/EchoSCU.h"
#include "config/TForm2.h"
#include "config/WinPing.h"
#include "platform/Ping.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// These titles match the dcmqrscp configuration written in SetUp.
constexpr const char* kArchiveAE = "ARCHIVE";
constexpr const char* kOurAE = "OSTRAPEL";

// dcmqrscp answering echoes for the AE title ARCHIVE, and only from the
// calling AE title OSTRAPEL.
class PacsEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEERS({"dcmqrscp"});
    port_ = std::to_string(testsupport::FreePort());
    std::filesystem::create_directories(dir_.file("db"));
    WriteFile(dir_.file("qr.cfg"), "NetworkTCPPort = " + port_ +
                                       "\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                                       "HostTable BEGIN\n"
                                       "configprogram = (" +
                                       kOurAE + ", localhost, 0), (" + kOurAE +
                                       ", 127.0.0.1, 0)\n"
                                       "HostTable END\nVendorTable BEGIN\nVendorTable END\n"
                                       "AETable BEGIN\n" +
                                       kArchiveAE + " " + dir_.file("db") +
                                       " RW (10, 10mb) configprogram\n" + "AETable END\n");
    // The fixture holds the archive process for the whole test, and the process's output goes to
    // dcmqrscp.log.
    archive_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"dcmqrscp", "-c", dir_.file("qr.cfg")}, dir_.file("dcmqrscp.log"));
    ASSERT_TRUE(testsupport::WaitForPort(std::stoi(port_)))
        << testsupport::ReadFile(dir_.file("dcmqrscp.log"));
  }

  TempDir dir_;
  std::string port_;
  std::unique_ptr<testsupport::Process> archive_;
};

// The closed-port case uses a second free port on which nothing is started. The form's path names
// a file that does not exist, and nothing creates it.
TEST_F(PacsEcho, EchoButtonUsesTheValuesAsTyped) {
  const std::string closedPort = std::to_string(testsupport::FreePort());
  const struct {
    const char* what;
    std::string callingAE, calledAE, port;
    const char* message;
  } cases[] = {
      {"the archive", kOurAE, kArchiveAE, port_, "DICOM Echo OK!"},
      {"a wrong PACS AE title", kOurAE, "NOTTHERE", port_, "ERROR, DICOM Echo Failed!"},
      {"a calling AE title the archive does not know", "STRANGER", kArchiveAE, port_,
       "ERROR, DICOM Echo Failed!"},
      {"a closed port", kOurAE, kArchiveAE, closedPort, "ERROR, DICOM Echo Failed!"},
  };
  // Values typed, never saved: the file stays untouched.
  TForm2 form(dir_.file("PELOMA.ini"));
  form.CheckBox2->setChecked(true);
  // Blanks around a value are dropped, as the service drops them when it
  // reads the saved file; a port the service would not take is refused.
  const struct {
    const char* what;
    std::string callingAE, calledAE, host, port;
    const char* message;
  } asTheServiceReads[] = {
      {"blanks around every value", " OSTRAPEL ", "\tARCHIVE ", " 127.0.0.1 ", " " + port_ + " ",
       "DICOM Echo OK!"},
      {"a port that is no number", kOurAE, kArchiveAE, "127.0.0.1", port_ + "x",
       "ERROR, PACS_Port must be a number from 1 to 65535"},
      {"a port out of range", kOurAE, kArchiveAE, "127.0.0.1", "-1",
       "ERROR, PACS_Port must be a number from 1 to 65535"},
  };
  // Each value is trimmed before use, so the padded values still reach the archive. A port with
  // trailing letters, or one below 1, is refused with the range message.
  for (const auto& c : asTheServiceReads) {
    SCOPED_TRACE(c.what);
    form.Edit4->setText(QString::fromStdString(c.callingAE));
    form.Edit3->setText(QString::fromStdString(c.calledAE));
    form.Edit9->setText(QString::fromStdString(c.host));
    form.Edit5->setText(QString::fromStdString(c.port));
    MessageBoxes boxes;
    form.Button4->click();
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.message});
  }
  form.CheckBox2->setChecked(true);
  // Each case gets a new MessageBoxes, so only that click's box is compared. Every failure shows
  // the same generic message, whatever the cause.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    form.Edit4->setText(QString::fromStdString(c.callingAE));
    form.Edit3->setText(QString::fromStdString(c.calledAE));
    form.Edit9->setText("127.0.0.1");
    form.Edit5->setText(QString::fromStdString(c.port));
    MessageBoxes boxes;
    form.Button4->click();
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.message});
  }
  EXPECT_FALSE(testsupport::FileExists(dir_.file("PELOMA.ini")));
}

// The log lines are collected before the echoes, so the failed echo's reason is the last line
// written. The third echo shows the archive still answers after a failed association elsewhere.
TEST_F(PacsEcho, EchoLogsWhyItFailed) {
  LogLines log;
  EXPECT_TRUE(EchoSCU(kOurAE, kArchiveAE, "127.0.0.1", port_, kEchoTimeoutSeconds));
  const std::string closedPort = std::to_string(testsupport::FreePort());
  EXPECT_FALSE(EchoSCU(kOurAE, kArchiveAE, "127.0.0.1", closedPort, kEchoTimeoutSeconds));
  EXPECT_EQ(log.Lines().back(), "ERROR, EchoSCU, OpenAssoc failed");
  // The archive still serves after both.
  EXPECT_TRUE(EchoSCU(kOurAE, kArchiveAE, "127.0.0.1", port_, kEchoTimeoutSeconds));
}

// The counter of sent echo requests is read before each click. Loopback, localhost and a padded
// address each send exactly one request. An empty address is refused with the address rule, and
// nothing is sent or logged.
TEST(WinPing, PingButtonOfLoopbackAndOfNothing) {
  TForm2 form("/nonexistent/PELOMA.ini");
  form.CheckBox2->setChecked(true);
  const struct {
    const char* address;
    std::string message;
    bool sends;
  } cases[] = {{"127.0.0.1", "Ping OK", true},
               {"localhost", "Ping OK", true},
               {" 127.0.0.1\t", "Ping OK", true},
               {"", "ERROR, PACS_IP" + kAddressRule, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    form.Edit9->setText(c.address);
    LogLines log;
    const std::uint64_t sent = EchoRequestsSent();
    MessageBoxes boxes;
    form.Button5->click();
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.message})
        << "a loopback ping needs ping sockets (sysctl net.ipv4.ping_group_range) or root";
    EXPECT_EQ(EchoRequestsSent(), sent + (c.sends ? 1 : 0));
    if (!c.sends) {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// A port on 127.0.0.1 that listens and never answers: tells whether anyone
// connected.
class Listener {
 public:
  // Binding to port 0 on loopback lets the system pick a free port, which getsockname reads back.
  // If any step fails, port_ stays 0, and the test asserts against that.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // A connection waits to be accepted (connect returns only once it does).
  bool Knocked() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Echo and Ping refuse what OK would not save, with OK's message, before
// they send anything.
TEST(RemotePacsTests, EchoAndPingRefuseWhatOkRefuses) {
  Listener pacs;
  ASSERT_NE(pacs.port(), 0);
  TForm2 form("/nonexistent/PELOMA.ini");
  form.CheckBox2->setChecked(true);
  // This puts valid values in all four fields, so that in each case only the one bad field can
  // cause the refusal.
  const auto typeGood = [&] {
    form.Edit4->setText("OSTRAPEL");
    form.Edit3->setText("ARCHIVE");
    form.Edit9->setText("127.0.0.1");
    form.Edit5->setText(QString::number(pacs.port()));
  };
  const struct {
    QLineEdit* edit;
    std::string refusal;
    std::vector<QString> bad;
    bool pingToo;
  } fields[] = {
      {form.Edit4, "ERROR, WL_AET" + kAETitleRule, UnusableAETitles(), false},
      {form.Edit3, "ERROR, PACS_AET" + kAETitleRule, UnusableAETitles(), false},
      {form.Edit9, "ERROR, PACS_IP" + kAddressRule, UnusableAddresses(), true},
  };
  // Echo is clicked for every bad value. Ping is clicked as well only for the address field, so
  // one box is expected, or two for the address field. The listener and the request counter must
  // stay untouched, which shows that nothing went out.
  for (const auto& field : fields) {
    for (const QString& bad : field.bad) {
      SCOPED_TRACE(field.refusal + " <- '" + bad.toStdString() + "'");
      typeGood();
      field.edit->setText(bad);
      const std::uint64_t pings = EchoRequestsSent();
      MessageBoxes boxes;
      form.Button4->click();
      if (field.pingToo) form.Button5->click();
      EXPECT_EQ(boxes.Texts(), std::vector<std::string>(field.pingToo ? 2 : 1, field.refusal));
      EXPECT_FALSE(pacs.Knocked());
      EXPECT_EQ(EchoRequestsSent(), pings);
    }
  }
  // Nor does Echo go while two of the service's own ports are one number
  // (HL7Port's 2100 here), which OK would not save either.
  typeGood();
  // Only this one field differs from the valid values, so the port clash alone causes the refusal.
  form.Edit7->setText("2100");
  MessageBoxes boxes;
  form.Button4->click();
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"ERROR, WL_Port and HL7Port are both 2100: "
                                                    "each listener of the service needs a port "
                                                    "of its own"});
  EXPECT_FALSE(pacs.Knocked());
}

// With a reply, PingResult logs the sender's address and the reply status as four hex digits, then
// an error line for some statuses; a TTL-expired reply adds no line yet still gives result 1. With
// no reply, it logs the failed call and then a line chosen by the error code. Other codes are
// printed in hex, as 113 shows as 0071.
TEST(WinPing, ResultAndLinesOfEveryAnswer) {
  PingReply router;
  // htonl stores the address in network byte order, which the log prints as 10.1.2.3.
  router.Address = htonl(0x0A010203);  // 10.1.2.3
  const std::string sent = "INFO, Sent icmp message to pacs.local";
  const std::string failed = "ERROR, Call to IcmpSendEcho2 failed";
  const struct {
    const char* what;
    int replies;
    std::uint32_t status;
    int error;
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {"echo reply", 1, kIpSuccess, 0, 0, {sent, "INFO, Received from 10.1.2.3, Status=0000"}},
      {"host unreachable",
       1,
       kIpDestHostUnreachable,
       0,
       1,
       {sent, "INFO, Received from 10.1.2.3, Status=2AFB",
        "ERROR, Destination host was unreachable"}},
      {"network unreachable",
       1,
       kIpDestNetUnreachable,
       0,
       1,
       {sent, "INFO, Received from 10.1.2.3, Status=2AFA",
        "ERROR, Destination Network was unreachable"}},
      {"timed out in the reply",
       1,
       kIpRequestTimedOut,
       0,
       1,
       {sent, "INFO, Received from 10.1.2.3, Status=2B02", "ERROR, Request timed out"}},
      {"TTL expired on the way is no answer of the PACS",
       1,
       kIpTtlExpiredTransit,
       0,
       1,
       {sent, "INFO, Received from 10.1.2.3, Status=2B05"}},
      {"no reply in time",
       0,
       0,
       static_cast<int>(kIpRequestTimedOut),
       1,
       {failed, "ERROR, Request timed out"}},
      {"reply buffer",
       0,
       0,
       static_cast<int>(kIpBufferTooSmall),
       1,
       {failed, "ERROR, ReplyBufferSize to small"}},
      {"send failed", 0, 0, 113, 1, {failed, "ERROR, Extended error returned: 0071"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One reply is reused with only its status changed. In the cases with no reply, no "Received"
    // line is written.
    router.Status = c.status;
    LogLines log;
    EXPECT_EQ(PingResult("pacs.local", c.replies, router, c.error), c.result);
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

}  // namespace
