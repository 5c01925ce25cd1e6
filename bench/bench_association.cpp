// Associations per second between the system's own requestor and acceptor
// on loopback: associate, one C-ECHO, release; 1 and 16 clients at once.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "FreePort.h"
#include "dicom/DcmObj.h"
#include "net/Dimse.h"
#include "net/FindSCU.h"
#include "net/PDU_Service.h"
#include "net/Socket.h"

namespace {

const char* const Verification = "1.2.840.10008.1.1";

// Answers C-ECHO on every association, one detached thread each.
class EchoAcceptor {
 public:
  EchoAcceptor() {
    port_ = std::to_string(FreePort());
    if (!listener_.Listen(port_)) return;
    std::thread([this] { Serve(); }).detach();
  }
  const std::string& port() const { return port_; }

 private:
  void Serve() {
    while (listener_.Accept()) {
      platform::SocketHandle handle = listener_.Socketfd;
      listener_.Socketfd = 0;
      listener_.Connected = false;
      std::thread([handle] {
        PDU_Service pdu;
        pdu.Link.dsocket->SetTimeout(30);
        // Waits as the service's association threads wait: breakable.
        platform::WaitBreaker breaker;
        pdu.Link.dsocket->Breaker = &breaker;
        if (!pdu.Multiplex(handle)) return;
        for (;;) {
          DcmObj command;
          if (!pdu.Read(&command)) return;
          if (!CEcho::ReadRQ(&pdu, &command) || !CEcho::WriteRSP(&pdu, &command)) return;
        }
      }).detach();
    }
  }

  Socket listener_;
  std::string port_;
};

EchoAcceptor& Acceptor() {
  static EchoAcceptor acceptor;  // lives until the program ends
  return acceptor;
}

void BM_AssociateEchoRelease(benchmark::State& state) {
  const std::string port = Acceptor().port();
  int64_t failed = 0;
  for (auto _ : state) {
    PDU_Service pdu;
    bool ok =
        OpenAssociationDefaultTS(&pdu, "BENCH", "ECHO", "127.0.0.1", port, Verification, 30) &&
        CEcho::WriteRQ(&pdu, Verification) && CEcho::ReadRSP(&pdu);
    pdu.Close();
    if (!ok) ++failed;
  }
  state.counters["associations/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}

BENCHMARK(BM_AssociateEchoRelease)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
