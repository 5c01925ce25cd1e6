// THL7Server: the TCP listener for HL7 orders. Each message goes through the
// order parser and is answered with an ACK^O01 whose MSA segment tells the
// outcome. Connections that frame their messages with MLLP blocks get one
// answer per frame however the frames are cut into TCP pieces.
#include "hl7/THL7Server.h"

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Log.h"
#include "common/LogBudget.h"
#include "common/LogFlood.h"
#include "common/RequestMemory.h"
#include "common/Util.h"
#include "hl7/HL7Message.h"
#include "platform/Clock.h"
#include "platform/ProcessMemory.h"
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
  bool outside = false;    // bytes outside a frame came since the last frame
  // The frame's bytes in pieces of at least kPiece bytes, filled in turn:
  // a growing frame is never copied into a larger buffer, which would
  // leave the smaller ones behind in the allocator.
  std::vector<std::string> pieces;
  size_t size = 0;  // bytes in the pieces
  // The pieces' buffers against the budget of all requests in flight: their
  // capacity, not only their bytes. Shared: the state sits in a std::any,
  // which copies.
  std::shared_ptr<MemoryCharge> charge = std::make_shared<MemoryCharge>();
  // Taken unless the budget dropped the frame.
  ChargeResult refused = ChargeResult::Taken;
};

// Smallest piece of a frame, and what each piece costs besides its bytes
// (its place in the list, the allocator's header).
constexpr size_t kPiece = 4096;
constexpr size_t kPieceOverhead = 64;

// Large frames given back since the allocator last returned its free
// memory to the system. Each connection's thread allocates from an arena
// of its own: what one frame freed stays resident in its arena while the
// next large frame, on another thread, takes fresh memory. So once this
// much has come back, it goes back to the system.
constexpr size_t kReturnAfter = size_t{1} << 20;
std::atomic<size_t> givenBackSinceReturn{0};

// Releases what a frame held; after large frames the allocator returns its
// free memory (ordinary orders stay within their allowance and cost no
// such call).
void ReleaseFrame(MemoryCharge& charge) {
  const size_t held = charge.Held();
  charge.ReleaseAll();
  if (held <= GetRequestMemoryLimits().allowance) return;
  if (givenBackSinceReturn.fetch_add(held) + held < kReturnAfter) return;
  givenBackSinceReturn = 0;
  ReturnFreeMemory();
}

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

// What the lines of messages not stored may add to the log below the debug
// level: 1 KiB a second in the long run, in bursts of up to 128 KiB (some
// 180 refused messages at once, each with its head of up to 512 bytes).
constexpr size_t kRefusedLogBytesPerSecond = 1024;
constexpr size_t kRefusedLogBurst = 128 * 1024;

// The budget for the lines of one message; none at the debug level.
LogBudget* Events(LogBudget& budget) { return LogLevel < 2 ? &budget : nullptr; }

void Answer(TcpConnection& c, const std::string& receivedID, const std::string& receiveTime,
            const HL7Outcome& outcome, LogBudget& budget) {
  std::string controlID = NextAckControlID();
  if (!c.Write(HL7Acknowledgement(outcome, receivedID, receiveTime, controlID))) {
    // A peer that goes before its answer can do so for every message.
    LogEvent event(Events(budget));
    WriteLog("ERROR, THL7Server::OnExecute, acknowledgement " + controlID + " not sent to " +
             c.PeerAddress());
  }
}

// A received message as the log shows it, in UTF-8: whole at the debug
// level, else its head, so one large message cannot flood the day's log.
void LogMessage(const std::string& text) {
  WriteLog(HL7MessageForLog(text, LogLevel >= 2 ? text.size() : THL7Server::kLoggedHead));
}

// The lines of one message are one event, written before its answer goes
// out: those of an order stored (AA) are its record and stay; those of a
// message that stored nothing go through the listener's budget.
void HandleMessage(TcpConnection& c, const std::string& text, LogBudget& budget) {
  c.MessageDone();
  std::string receivedID = ReceivedControlID(text);
  std::string receiveTime = FormatClockTime("%Y%m%d%H%M%S", ClockNow());
  HL7Outcome outcome;
  {
    LogEvent event(Events(budget));
    if (LogLevel > 0) LogMessage(text);
    try {
      outcome = ProcessHL7Message(text);
    } catch (const std::exception& e) {
      WriteLog(std::string("ERROR, Exception THL7Server::OnExecute, ") + e.what());
    }
    if (outcome.result == WorklistResult::Done && !outcome.unsupportedType) event.Keep();
  }
  Answer(c, receivedID, receiveTime, outcome, budget);
}

void HandleOversizedFrame(TcpConnection& c, const std::string& head, ChargeResult refused,
                          LogBudget& budget) {
  c.MessageDone();
  {
    LogEvent event(Events(budget));
    if (refused != ChargeResult::Taken)
      WriteLog("WARNING, THL7Server::OnExecute, MLLP frame dropped, from " + c.PeerAddress() +
               ": " + ChargeRefusalText(refused));
    else
      WriteLog("WARNING, THL7Server::OnExecute, MLLP frame longer than " +
               std::to_string(THL7Server::kMaxFrame) + " bytes dropped, from " + c.PeerAddress());
  }
  Answer(c, ReceivedControlID(head), FormatClockTime("%Y%m%d%H%M%S", ClockNow()), HL7Outcome{},
         budget);
}

// Bytes outside a frame belong to no message: they are no progress of the
// sender, and from the first of them the connection is inside something
// unfinished, with a message's time limit.
void DropOutsideFrame(TcpConnection& c, Hl7Connection& st, size_t count, LogFlood& lines) {
  c.NoProgress(count);
  if (!st.outside) {
    st.outside = true;
    c.BeginMessage();
  }
  lines.Write("WARNING, THL7Server::OnExecute, " + std::to_string(count) +
              " bytes outside an MLLP frame dropped, from " + c.PeerAddress());
}

// Adds an empty piece for at least `n` bytes, charged before it is made.
// When the budget refuses, the piece is what the frame's own allowance
// still covers (that never waits for the shared budget), so a dropped frame
// keeps its head for the answer's control ID; `refused` tells why, and no
// piece follows. False when not even that is left.
bool AddPiece(Hl7Connection& st, size_t n) {
  size_t capacity = std::max(n, kPiece);
  if (const ChargeResult result = st.charge->Take(capacity + kPieceOverhead);
      result != ChargeResult::Taken) {
    st.refused = result;
    const size_t allowance = GetRequestMemoryLimits().allowance;
    const size_t held = st.charge->Held() + kPieceOverhead;
    if (held >= allowance) return false;
    capacity = std::min(capacity, allowance - held);
    if (st.charge->Take(capacity + kPieceOverhead) != ChargeResult::Taken) return false;
  }
  std::string piece;
  piece.reserve(capacity);
  st.pieces.push_back(std::move(piece));
  return true;
}

void AppendToFrame(Hl7Connection& st, const std::string& data, size_t from, size_t to) {
  if (to <= from) return;
  st.lastWasFS = data[to - 1] == kEndBlock[0];
  st.charge->Progress(to - from);
  size_t room = st.overflow ? 0 : THL7Server::kMaxFrame - st.size;
  if (to - from > room) st.overflow = true;
  size_t n = std::min(room, to - from);
  while (n > 0) {
    if (st.pieces.empty() || st.pieces.back().size() == st.pieces.back().capacity()) {
      if (st.refused != ChargeResult::Taken || !AddPiece(st, n)) {
        st.overflow = true;
        return;
      }
    }
    std::string& piece = st.pieces.back();
    const size_t take = std::min(n, piece.capacity() - piece.size());
    piece.append(data, from, take);
    st.size += take;
    from += take;
    n -= take;
  }
}

// The frame as one text for the parser. While the pieces are copied it is
// held twice, which is charged first; when that is refused, the frame is
// dropped (`refused` set) and only its head is kept for the answer.
std::string JoinFrame(Hl7Connection& st) {
  if (st.pieces.empty()) return std::string();
  if (st.pieces.size() > 1 && !st.overflow) {
    st.refused = st.charge->Take(st.size);
    if (st.refused == ChargeResult::Taken) {
      std::string text;
      text.reserve(st.size);
      for (const std::string& piece : st.pieces) text += piece;
      st.pieces.clear();
      st.charge->Release(st.charge->Held() - st.size);
      return text;
    }
    st.overflow = true;
  }
  return std::move(st.pieces.front());
}

void CompleteFrame(TcpConnection& c, Hl7Connection& st, LogBudget& budget) {
  c.SetHolding(false);
  st.charge->Received();  // handled from here on, never asked to give up
  std::string message = JoinFrame(st);
  const bool overflow = st.overflow;
  const ChargeResult refused = st.refused;
  const std::shared_ptr<MemoryCharge> charge = st.charge;  // held until answered
  st.pieces.clear();
  st.size = 0;
  st.inFrame = st.overflow = st.lastWasFS = false;
  st.refused = ChargeResult::Taken;
  if (overflow) {
    HandleOversizedFrame(c, message, refused, budget);
  } else {
    HandleMessage(c, message, budget);
  }
  message = std::string();
  ReleaseFrame(*charge);
}

// Feeds received bytes to the MLLP frame collector; every frame that ends
// here is handled at once, in order.
void FeedFramed(TcpConnection& c, Hl7Connection& st, const std::string& data,
                LogFlood& outsideLines, LogBudget& messageLines) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (!st.inFrame) {
      size_t start = data.find(kStartBlock, pos);
      size_t stop = start == std::string::npos ? data.size() : start;
      // Senders that end a frame with CR LF, or put CR LF between frames,
      // send nothing outside one: those bytes are passed over, no progress
      // and no start of something unfinished.
      const size_t breaks =
          static_cast<size_t>(std::count_if(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                            data.begin() + static_cast<std::ptrdiff_t>(stop),
                                            [](char b) { return b == '\r' || b == '\n'; }));
      c.NoProgress(breaks);
      if (stop - pos > breaks) DropOutsideFrame(c, st, stop - pos - breaks, outsideLines);
      if (start == std::string::npos) return;
      st.inFrame = true;
      st.outside = false;
      c.BeginMessage();  // the frame's time limit runs from here
      // A frame that stalls while others need its memory ends its
      // connection: the sender sends it again.
      st.charge->Receiving([connection = &c] { connection->Shutdown(); });
      pos = start + 1;
      continue;
    }
    // An end block split over two reads: 0x1C ended the last piece.
    if (st.lastWasFS && data[pos] == kEndBlock[1]) {
      if (!st.overflow && st.size > 0) {
        st.pieces.back().pop_back();
        --st.size;
      }
      CompleteFrame(c, st, messageLines);
      pos += 1;
      continue;
    }
    size_t end = data.find(kEndBlock, pos, 2);
    if (end == std::string::npos) {
      AppendToFrame(st, data, pos, data.size());
      return;
    }
    AppendToFrame(st, data, pos, end);
    CompleteFrame(c, st, messageLines);
    pos = end + 2;
  }
}

// The peer closed (or the listener stopped) inside a frame: without its
// end block the order may be cut short, so it is not processed.
void DropUnfinishedFrame(TcpConnection& c, LogFlood& lines, LogFlood& givenUpLines) {
  auto* st = std::any_cast<Hl7Connection>(&c.Data());
  if (!st || !st->inFrame) return;
  st->charge->Received();
  if (st->charge->AskedToGiveUp()) {
    givenUpLines.Write("WARNING, THL7Server, unfinished MLLP frame of " + std::to_string(st->size) +
                       " bytes from " + c.PeerAddress() +
                       " held memory without progress while another request needed it: "
                       "connection closed");
  } else {
    lines.Write("WARNING, THL7Server::OnDisconnect, unfinished MLLP frame of " +
                std::to_string(st->size) + " bytes dropped, from " + c.PeerAddress());
  }
  st->pieces = std::vector<std::string>();
  st->size = 0;
  st->inFrame = false;
  ReleaseFrame(*st->charge);
}

std::string EvictedLine(const TcpServer::Eviction& e) {
  const std::string how =
      e.gettingOn ? " while its sender got on"
                  : " after " + std::to_string(e.waitedMs / 1000) +
                        (e.insideMessage ? " s without finishing its MLLP frame" : " s idle");
  return "WARNING, THL7Server, connection from " + e.peer + " closed" + how +
         " to make room: at most " + std::to_string(TcpServer::kMaxConnections) +
         " connections at once, " + std::to_string(e.addressHeld) + " of them from its address";
}

std::string TimedOutLine(TcpConnection& c, long long frameMs) {
  const auto* st = std::any_cast<Hl7Connection>(&c.Data());
  if (st && st->outside && !st->inFrame)
    return "WARNING, THL7Server, bytes outside an MLLP frame from " + c.PeerAddress() + " for " +
           std::to_string(frameMs / 1000) + " s without a frame: connection closed";
  return "WARNING, THL7Server, MLLP frame from " + c.PeerAddress() + " not finished " +
         std::to_string(frameMs / 1000) + " s after its first byte: connection closed";
}

void AcceptFailed(const std::string& reason) {
  WriteLog("WARNING, THL7Server, cannot accept a connection: " + reason);
}

std::string RefusedLine(const std::string& peer) {
  return "WARNING, THL7Server, connection from " + peer + " refused: at most " +
         std::to_string(TcpServer::kMaxConnections) +
         " connections at once, and none of them may make room";
}

}  // namespace

// Lines a peer can cause by connecting, whatever it sends: at most one of
// each kind a second reaches the log, with the count of those left out.
// The lines of messages that stored nothing go through a byte budget.
struct THL7Server::ConnectionLines {
  LogBudget notStored{"lines of HL7 messages not stored", kRefusedLogBytesPerSecond,
                      kRefusedLogBurst};
  LogFlood outsideFrame{"lines of bytes outside MLLP frames", 1};
  LogFlood unfinishedFrame{"lines of unfinished MLLP frames", 1};
  LogFlood pushedOut{"lines of HL7 connections closed to make room", 1};
  LogFlood refused{"lines of HL7 connections refused", 1};
  LogFlood timedOut{"lines of MLLP frames past their time", 1};
  LogFlood givenUp{"lines of MLLP frames dropped for memory", 1};

  std::array<LogFlood*, 6> All() {
    return {&outsideFrame, &unfinishedFrame, &pushedOut, &refused, &timedOut, &givenUp};
  }
};

uint16_t HL7PortNumber(const std::string& setting) {
  return DecimalPort(setting, static_cast<uint16_t>(std::stoi(setting::HL7Port.serviceDefault)));
}

THL7Server::THL7Server(uint16_t port, const std::string& baseDir, const std::string& text)
    : lines_(std::make_unique<ConnectionLines>()),
      server_(std::make_unique<TcpServer>()),
      baseDir_(baseDir),
      text_(text) {
  if (!baseDir.empty()) ReadAckApplications(baseDir);
  ConnectionLines& lines = *lines_;
  server_->SetDefaultPort(port);
  server_->SetOnExecute([this](TcpConnection& c) { OnExecute(c); });
  // Every connection ends here: the counts of lines left out are written
  // once their second has passed.
  server_->SetOnDisconnect([&lines](TcpConnection& c) {
    DropUnfinishedFrame(c, lines.unfinishedFrame, lines.givenUp);
    for (LogFlood* flood : lines.All()) flood->Tick();
  });
  server_->SetOnRefused(
      [&lines](const std::string& peer) { lines.refused.Write(RefusedLine(peer)); });
  server_->SetOnEvicted(
      [&lines](const TcpServer::Eviction& e) { lines.pushedOut.Write(EvictedLine(e)); });
  server_->SetOnAcceptError(AcceptFailed);
  server_->SetOnMessageTimeout([&lines](TcpConnection& c, long long frameMs) {
    lines.timedOut.Write(TimedOutLine(c, frameMs));
  });
  server_->SetActive(true);
}

THL7Server::~THL7Server() {
  server_->SetActive(false);
  for (LogFlood* flood : lines_->All()) flood->Flush();
  lines_->notStored.Flush();
}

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
    HandleMessage(context, data, lines_->notStored);
  } else {
    FeedFramed(context, *st, data, lines_->outsideFrame, lines_->notStored);
  }
}
