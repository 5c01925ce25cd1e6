// THL7Server: the TCP listener for HL7 orders. Each message goes through the
// order parser and is answered with an ACK^O01 whose MSA segment tells the
// outcome. Connections that frame their messages with MLLP blocks get one
// answer per frame however the frames are cut into TCP pieces.
#include "hl7/THL7Server.h"

#include <algorithm>
#include <any>
#include <exception>
#include <memory>
#include <mutex>

#include "common/Log.h"
#include "common/LogFlood.h"
#include "common/RequestMemory.h"
#include "common/Util.h"
#include "hl7/HL7Message.h"
#include "platform/Clock.h"
#include "settings/SettingsKeys.h"

namespace {

constexpr char kStartBlock = 0x0B;
constexpr char kEndBlock[] = "\x1C\x0D";
// HL7 2.5 gives MSH-10 at most 199 characters; longer echoes are cut.
constexpr size_t kMaxControlID = 199;

// Per-connection state kept between calls of OnExecute.
struct Hl7Connection {
  enum class Mode { Unknown, Framed, Plain } mode = Mode::Unknown;
  bool inFrame = false;
  bool overflow = false;   // frame passed kMaxFrame or the memory budget; its tail is dropped
  bool lastWasFS = false;  // the last byte seen in the frame was 0x1C
  std::string frame;
  // The frame's buffer against the budget of all requests in flight: its
  // capacity, not only its bytes. Shared: the state sits in a std::any,
  // which copies.
  std::shared_ptr<MemoryCharge> charge = std::make_shared<MemoryCharge>();
  size_t charged = 0;  // of it, for the frame's buffer
  // Taken unless the budget dropped the frame.
  ChargeResult refused = ChargeResult::Taken;
};

// Smallest buffer a frame grows to, and how much it grows by at least (a
// quarter), so that a large frame is copied a few times, not once a piece.
constexpr size_t kFrameStart = 4096;

// MSH-10 of the received message as it may be echoed: the segment ends at
// CR or LF, and control bytes would break the framing of our answer.
std::string ReceivedControlID(const std::string& text) {
  std::string field = GetField(10, "|", text);
  std::string out;
  for (char c : field) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') break;
    if (u < 0x20 || u == 0x7F) continue;
    if (out.size() == kMaxControlID) break;
    out += c;
  }
  return out;
}

void Answer(TcpConnection& c, const std::string& receivedID, const std::string& receiveTime,
            const HL7Outcome& outcome) {
  std::string controlID = NextAckControlID();
  if (!c.Write(HL7Acknowledgement(outcome, receivedID, receiveTime, controlID)))
    WriteLog("ERROR, THL7Server::OnExecute, acknowledgement " + controlID + " not sent to " +
             c.PeerAddress());
}

// A received message as the log shows it: whole at the debug level, else
// its head, so one large message cannot flood the day's log.
void LogMessage(const std::string& text) {
  if (LogLevel >= 2 || text.size() <= THL7Server::kLoggedHead) {
    WriteLog(text);
    return;
  }
  WriteLog(text.substr(0, THL7Server::kLoggedHead) + "... (" + std::to_string(text.size()) +
           " bytes)");
}

void HandleMessage(TcpConnection& c, const std::string& text) {
  c.MessageDone();
  if (LogLevel > 0) LogMessage(text);
  std::string receivedID = ReceivedControlID(text);
  std::string receiveTime = FormatClockTime("%Y%m%d%H%M%S", ClockNow());
  HL7Outcome outcome;
  try {
    outcome = ProcessHL7Message(text);
  } catch (const std::exception& e) {
    WriteLog(std::string("ERROR, Exception THL7Server::OnExecute, ") + e.what());
  }
  Answer(c, receivedID, receiveTime, outcome);
}

void HandleOversizedFrame(TcpConnection& c, const std::string& head, ChargeResult refused) {
  c.MessageDone();
  if (refused != ChargeResult::Taken)
    WriteLog("WARNING, THL7Server::OnExecute, MLLP frame dropped, from " + c.PeerAddress() + ": " +
             ChargeRefusalText(refused));
  else
    WriteLog("WARNING, THL7Server::OnExecute, MLLP frame longer than " +
             std::to_string(THL7Server::kMaxFrame) + " bytes dropped, from " + c.PeerAddress());
  Answer(c, ReceivedControlID(head), FormatClockTime("%Y%m%d%H%M%S", ClockNow()), HL7Outcome{});
}

void DropOutsideFrame(TcpConnection& c, size_t count) {
  WriteLog("WARNING, THL7Server::OnExecute, " + std::to_string(count) +
           " bytes outside an MLLP frame dropped, from " + c.PeerAddress());
}

// Makes room in the frame for `n` more bytes and returns how many fit:
// fewer when the budget refuses a larger buffer (`refused` then set). The
// new buffer is charged before it is made and the old one returned after
// the copy, so the charge is what the frame really holds, also meanwhile.
size_t FrameRoom(Hl7Connection& st, size_t n) {
  const size_t size = st.frame.size();
  const size_t capacity = st.frame.capacity();
  if (n <= capacity - size) return n;
  const size_t need = size + n;
  const size_t roomy = std::min(std::max({need, capacity + capacity / 4, kFrameStart}),
                                std::max(need, THL7Server::kMaxFrame));
  // When the budget refuses, what the frame's own allowance still covers
  // is kept, so the frame keeps its head (the answer echoes its control
  // ID); that never waits for the shared budget.
  const size_t allowance = GetRequestMemoryLimits().allowance;
  const size_t own = st.charged < allowance ? std::min(need, allowance - st.charged) : 0;
  for (const size_t wanted : {roomy, own}) {
    if (wanted <= capacity) break;
    const ChargeResult result = st.charge->Take(wanted);
    if (result != ChargeResult::Taken) {
      st.refused = result;
      continue;
    }
    std::string grown;
    grown.reserve(wanted);
    grown.append(st.frame);
    st.frame.swap(grown);
    grown = std::string();
    st.charge->Release(st.charged);
    st.charged = wanted;
    if (wanted >= need) st.refused = ChargeResult::Taken;
    return std::min(n, st.frame.capacity() - size);
  }
  return capacity - size;
}

void AppendToFrame(Hl7Connection& st, const std::string& data, size_t from, size_t to) {
  if (to <= from) return;
  st.lastWasFS = data[to - 1] == kEndBlock[0];
  st.charge->Progress(to - from);
  size_t room = st.overflow ? 0 : THL7Server::kMaxFrame - st.frame.size();
  if (to - from > room) st.overflow = true;
  const size_t wanted = std::min(room, to - from);
  const size_t n = wanted > 0 ? FrameRoom(st, wanted) : 0;
  if (n < wanted) st.overflow = true;
  st.frame.append(data, from, n);
}

void CompleteFrame(TcpConnection& c, Hl7Connection& st) {
  c.SetHolding(false);
  st.charge->Received();  // handled from here on, never asked to give up
  std::string message = std::move(st.frame);
  bool overflow = st.overflow;
  const ChargeResult refused = st.refused;
  const std::shared_ptr<MemoryCharge> charge = st.charge;  // held until answered
  st.frame.clear();
  st.charged = 0;
  st.inFrame = st.overflow = st.lastWasFS = false;
  st.refused = ChargeResult::Taken;
  if (overflow) {
    HandleOversizedFrame(c, message, refused);
  } else {
    HandleMessage(c, message);
  }
  message = std::string();
  charge->ReleaseAll();
}

// Feeds received bytes to the MLLP frame collector; every frame that ends
// here is handled at once, in order.
void FeedFramed(TcpConnection& c, Hl7Connection& st, const std::string& data) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (!st.inFrame) {
      size_t start = data.find(kStartBlock, pos);
      size_t stop = start == std::string::npos ? data.size() : start;
      if (stop > pos) DropOutsideFrame(c, stop - pos);
      if (start == std::string::npos) return;
      st.inFrame = true;
      c.SetHolding(true);  // the frame's time limit runs from here
      // A frame that stalls while others need its memory ends its
      // connection: the sender sends it again.
      st.charge->Receiving([connection = &c] { connection->Shutdown(); });
      pos = start + 1;
      continue;
    }
    // An end block split over two reads: 0x1C ended the last piece.
    if (st.lastWasFS && data[pos] == kEndBlock[1]) {
      if (!st.overflow && !st.frame.empty()) st.frame.pop_back();
      CompleteFrame(c, st);
      pos += 1;
      continue;
    }
    size_t end = data.find(kEndBlock, pos, 2);
    if (end == std::string::npos) {
      AppendToFrame(st, data, pos, data.size());
      return;
    }
    AppendToFrame(st, data, pos, end);
    CompleteFrame(c, st);
    pos = end + 2;
  }
}

// The peer closed (or the listener stopped) inside a frame: without its
// end block the order may be cut short, so it is not processed.
void DropUnfinishedFrame(TcpConnection& c) {
  auto* st = std::any_cast<Hl7Connection>(&c.Data());
  if (!st || !st->inFrame) return;
  st->charge->Received();
  if (st->charge->AskedToGiveUp()) {
    // Senders that stall their frames cause these at will.
    static LogFlood lines("lines of MLLP frames dropped for memory", 1);
    lines.Write("WARNING, THL7Server, unfinished MLLP frame of " +
                std::to_string(st->frame.size()) + " bytes from " + c.PeerAddress() +
                " held memory without progress while another request needed it: connection "
                "closed");
  } else {
    WriteLog("WARNING, THL7Server::OnDisconnect, unfinished MLLP frame of " +
             std::to_string(st->frame.size()) + " bytes dropped, from " + c.PeerAddress());
  }
  st->frame = std::string();
  st->charged = 0;
  st->inFrame = false;
  st->charge->ReleaseAll();
}

void EvictConnection(const std::string& peer, long long heldMs, bool insideFrame) {
  WriteLog("WARNING, THL7Server, connection from " + peer + " closed after " +
           std::to_string(heldMs / 1000) +
           (insideFrame ? " s without finishing its MLLP frame" : " s idle") +
           " to make room: at most " + std::to_string(TcpServer::kMaxConnections) +
           " connections at once");
}

void FrameTimedOut(const std::string& peer, long long frameMs) {
  WriteLog("WARNING, THL7Server, MLLP frame from " + peer + " not finished " +
           std::to_string(frameMs / 1000) + " s after its first byte: connection closed");
}

void AcceptFailed(const std::string& reason) {
  WriteLog("WARNING, THL7Server, cannot accept a connection: " + reason);
}

void RefuseConnection(const std::string& peer) {
  WriteLog("WARNING, THL7Server, connection from " + peer + " refused: at most " +
           std::to_string(TcpServer::kMaxConnections) + " connections at once, none of them idle");
}

}  // namespace

uint16_t HL7PortNumber(const std::string& setting) {
  return DecimalPort(setting, static_cast<uint16_t>(std::stoi(setting::HL7Port.serviceDefault)));
}

THL7Server::THL7Server(uint16_t port, const std::string& baseDir, const std::string& text)
    : server_(std::make_unique<TcpServer>()), baseDir_(baseDir), text_(text) {
  if (!baseDir.empty()) ReadAckApplications(baseDir);
  server_->SetDefaultPort(port);
  server_->SetOnExecute([this](TcpConnection& c) { OnExecute(c); });
  server_->SetOnDisconnect(DropUnfinishedFrame);
  server_->SetOnRefused(RefuseConnection);
  server_->SetOnEvicted(EvictConnection);
  server_->SetOnAcceptError(AcceptFailed);
  server_->SetOnMessageTimeout(FrameTimedOut);
  server_->SetActive(true);
}

THL7Server::~THL7Server() { server_->SetActive(false); }

void THL7Server::SetFrameTimeLimit(std::chrono::milliseconds limit) {
  server_->SetMessageTimeLimit(limit);
}

void THL7Server::OnExecute(TcpConnection& context) {
  size_t count = context.InputBufferSize();
  if (count == 0) return;
  std::string data = context.ReadBytes(count);
  auto* st = std::any_cast<Hl7Connection>(&context.Data());
  if (!st) {
    context.Data() = Hl7Connection{};
    st = std::any_cast<Hl7Connection>(&context.Data());
  }
  if (st->mode == Hl7Connection::Mode::Unknown)
    st->mode = data[0] == kStartBlock ? Hl7Connection::Mode::Framed : Hl7Connection::Mode::Plain;
  if (st->mode == Hl7Connection::Mode::Plain) {
    HandleMessage(context, data);
  } else {
    FeedFramed(context, *st, data);
  }
}
