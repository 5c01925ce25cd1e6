// Throughput of the DICOM byte path: a message cut into P-DATA-TF fragments,
// sent over a loopback TCP connection and collected again, and the in-memory
// moves between the message buffer and the link buffer.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/Buffer.h"
#include "net/PDataTF.h"
#include "net/Socket.h"

namespace {

// A connected pair on 127.0.0.1: `sender` and `receiver` Buffers.
struct Loopback {
  Loopback() {
    Socket listener;
    for (int port = 41000; port < 42000 && this->port.empty(); ++port)
      if (listener.Listen(std::to_string(port))) this->port = std::to_string(port);
    bool accepted = false;
    std::thread acceptor([&listener, &accepted] { accepted = listener.Accept(); });
    if (!sender.dsocket->Connect("127.0.0.1", port)) std::abort();
    acceptor.join();
    if (!accepted) std::abort();
    receiver.dsocket->Socketfd = listener.Socketfd;
    receiver.dsocket->Connected = listener.Connected;
    listener.Socketfd = 0;
    listener.Connected = false;
    for (Buffer* b : {&sender, &receiver}) {
      b->SetIncomingEndian(BIG_ENDIAN_ORDER);
      b->SetOutgoingEndian(BIG_ENDIAN_ORDER);
    }
  }
  std::string port;
  Buffer sender;
  Buffer receiver;
};

void BM_PDataTFLoopback(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> message(size, 0x5A);
  Loopback link;
  std::mutex lock;
  std::condition_variable wake;
  long requested = 0;
  bool done = false;
  std::thread sender([&] {
    PDataTF out;
    out.PresentationContextID = 1;
    long sent = 0;
    for (;;) {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [&] { return done || requested > sent; });
      if (requested == sent) return;
      hold.unlock();
      out.VRBuffer.Write(message.data(), static_cast<uint32_t>(size));
      out.BlockSize = MAX_FRAGMENT_SIZE;
      if (!out.Write(link.sender)) return;  // the reader then fails and says so
      ++sent;
    }
  });
  PDataTF in;
  std::vector<unsigned char> received(size);
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++requested;
    }
    wake.notify_one();
    in.MessageComplete = 0;
    while (!in.MessageComplete) {
      uint8_t type = 0;
      if ((in.Length == 0 && !link.receiver.ReadU8(type)) || !in.ReadDynamic(link.receiver)) {
        state.SkipWithError("read failed");
        break;
      }
    }
    if (!in.VRBuffer.Read(received.data(), static_cast<uint32_t>(size))) {
      state.SkipWithError("message incomplete");
      break;
    }
    in.Charge.ReleaseAll();  // as the association does once it took the message
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  wake.notify_one();
  sender.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_PDataTFLoopback)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// Queuing a message and moving it out in fragment-sized pieces, no socket.
void BM_BufferMoveOut(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<unsigned char> message(size, 0x33);
  for (auto _ : state) {
    Buffer message_buffer;
    Buffer link;
    message_buffer.Write(message.data(), size);
    for (uint32_t left = size; left > 0;) {
      uint32_t piece = left < MAX_FRAGMENT_SIZE ? left : MAX_FRAGMENT_SIZE;
      if (!message_buffer.MoveOut(link, piece)) std::abort();
      left -= piece;
      link.Outgoing.clear();
      link.OutgoingCount = 0;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_BufferMoveOut)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
