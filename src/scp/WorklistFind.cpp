// WorklistFind: answers Modality Worklist C-FIND requests. Every entry that
// the query finds goes back as one pending response whose elements are
// filled from the entry's columns (WorklistResponse), then the final
// response. The entries are read as the answer goes out (WorklistRows).
#include "scp/WorklistFind.h"

#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "common/Log.h"
#include "common/LogBudget.h"
#include "common/RequestMemory.h"
#include "common/Util.h"
#include "dicom/DcmObj.h"
#include "dicom/WellKnownUIDs.h"
#include "net/Dimse.h"
#include "net/PDU_Service.h"
#include "platform/SmallFile.h"
#include "scp/WorklistQuery.h"
#include "scp/WorklistRows.h"
#include "settings/ServiceSettings.h"

namespace {

// wlfilter.txt is a short list kept by hand; anything larger is no filter
// list, and reading it would hold up the query.
constexpr size_t kMaxFilterBytes = 1 << 20;

// The filter file as last read: the stamp of what was at the path, and
// its lines. Read again only when the stamp changes, so a query costs one
// stat of the path.
struct FilterFile {
  std::mutex lock;
  std::string path;                // the path `stamp` and `lines` describe
  std::optional<FileStamp> stamp;  // none: no file at the path
  std::vector<std::string> lines;
};

FilterFile& Filter() {
  static FilterFile* const filter = new FilterFile;  // outlives every thread
  return *filter;
}

std::vector<std::string> FilterLines(const std::string& path, FileStamp& stamp) {
  std::string content;
  switch (ReadSmallFile(path, kMaxFilterBytes, content, stamp)) {
    case SmallFileResult::Read:
      break;
    case SmallFileResult::Missing:
      return {};
    case SmallFileResult::NotRegular:
      WriteLog("WARNING, GetWLFilter, " + path + " is not a regular file: not read, no filter");
      return {};
    case SmallFileResult::TooLarge:
      WriteLog("WARNING, GetWLFilter, " + path + " is larger than " +
               std::to_string(kMaxFilterBytes) + " bytes: not read, no filter");
      return {};
    case SmallFileResult::Failed:
      WriteLog("WARNING, GetWLFilter, " + path + " cannot be read: no filter");
      return {};
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // edited on Windows
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string GetWLFilter(const std::string& callingAET) {
  const std::string path = ServiceSettings::BaseDir + "wlfilter.txt";
  std::optional<FileStamp> now = StampPath(path);
  FilterFile& filter = Filter();
  std::lock_guard<std::mutex> hold(filter.lock);
  if (filter.path != path || now != filter.stamp) {
    FileStamp read;
    filter.lines = now ? FilterLines(path, read) : std::vector<std::string>{};
    // The file may have changed since it was stamped: keep the stamp of
    // what the lines came from, so that a later change is still seen.
    filter.stamp = read == FileStamp{} ? now : std::optional<FileStamp>(read);
    filter.path = path;
  }
  for (const std::string& line : filter.lines)
    if (GetField(1, "|", line) == callingAET) return line;
  return "";
}

namespace {

// Held responses leave once this many bytes wait, and the send's outcome
// is checked then: a peer that has gone stops the work at the next send.
// Well below what the association sends on its own while holding.
constexpr uint32_t kSendEvery = 64 * 1024;

// What the responses to one request may copy of it in all: the request's
// elements go back in every response, so a large identifier times many
// entries would cost time and traffic out of all proportion.
constexpr uint64_t kMaxCopiedBytes = 128ull << 20;

// The responses held for the socket are charged in steps of this many
// bytes, so that the shared count is not touched for every response.
constexpr size_t kOutputStep = 16 * 1024;

// The entries of one answer that the log names ("Patient="), and, with
// the step lines on, whose responses it shows step by step.
constexpr size_t kNamedPerAnswer = 20;

// At most this many bytes of the statement go into its log line: a
// request's keys make it as long as they are.
constexpr size_t kStatementShown = 1024;

// What the lines of worklist queries may add to the log: 1 KiB a second in
// the long run, in bursts of up to 32 KiB (see LogBudget).
constexpr size_t kQueryLogBytesPerSecond = 1024;
constexpr size_t kQueryLogBurst = 32 * 1024;

LogBudget& QueryLines() {
  // Never destroyed: an association may still log while the process ends.
  static LogBudget* const budget =
      new LogBudget("lines of worklist queries", kQueryLogBytesPerSecond, kQueryLogBurst);
  return *budget;
}

// What one request writes to the log. With the step lines off (LogLevel
// below 2), every line the request causes, its own and those the layers
// below write meanwhile, reaches the log through the budget of query
// lines, in at most two events: the query once it has run, and the rest
// once the request is done. An entry is named only once its response went
// out, and only the first kNamedPerAnswer of an answer; one line counts
// the others. With the step lines on, lines go out as they come, and the
// step lines and dumps of the responses past the first kNamedPerAnswer
// are left out and counted.
class AnswerLog {
 public:
  AnswerLog() : limited_(LogLevel < 2) {
    if (limited_) hold_.emplace();
  }
  ~AnswerLog() { End(); }
  AnswerLog(const AnswerLog&) = delete;
  AnswerLog& operator=(const AnswerLog&) = delete;

  // What was logged so far goes out as one event.
  void Event() {
    if (limited_) Write(hold_->Take());
  }
  // Where the "Patient=" lines of the next response built go; null when
  // that entry is not to be named.
  std::vector<std::string>* Names() {
    return LogLevel > 0 && sent_ + built_ < kNamedPerAnswer ? &building_ : nullptr;
  }
  // Whether the step lines (and dumps) of response `index` are written.
  bool Steps(size_t index) {
    if (LogLevel < 2) return false;
    if (index < kNamedPerAnswer) return true;
    ++stepsLeftOut_;
    return false;
  }
  // A response was built and is held.
  void Built() { ++built_; }
  // Every response built so far has gone out.
  void Sent() {
    sent_ += built_;
    built_ = 0;
    std::move(building_.begin(), building_.end(), std::back_inserter(named_));
    building_.clear();
  }
  // The request is done: the names of the entries sent, the count of the
  // others, and what else was logged.
  void End() {
    if (ended_) return;
    ended_ = true;
    std::vector<std::string> lines = std::move(named_);
    if (LogLevel > 0 && sent_ > kNamedPerAnswer)
      lines.push_back("INFO, CreateWLResponse, " + std::to_string(sent_ - kNamedPerAnswer) +
                      " more entries sent, their patients not named");
    if (stepsLeftOut_ > 0)
      lines.push_back("INFO, Worklist RSP: the step lines and dumps of " +
                      std::to_string(stepsLeftOut_) + " more responses not logged");
    if (limited_) {
      std::vector<std::string> held = hold_->Take();
      lines.insert(lines.end(), held.begin(), held.end());
      hold_.reset();
    }
    Write(lines);
  }

 private:
  // The budget writes past every hold: neither this one nor that of the
  // association's message takes them again.
  void Write(const std::vector<std::string>& lines) {
    if (!limited_) {
      WriteLogLines(lines);
      return;
    }
    (void)QueryLines().WriteLines(lines);
  }

  const bool limited_;
  std::optional<LogHold> hold_;
  std::vector<std::string> building_;  // names of the responses held
  std::vector<std::string> named_;     // names of the responses sent
  size_t built_ = 0;                   // responses held, not yet sent
  size_t sent_ = 0;                    // responses sent
  size_t stepsLeftOut_ = 0;
  bool ended_ = false;
};

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

// How the rows' answer ended.
enum class Answer {
  Sent,        // every row went out
  Cancelled,   // the requester cancelled: the rest is not sent
  Failed,      // the association cannot go on (logged)
  GivenUp,     // its memory was needed while its peer lagged: the association is aborted
  Unreadable,  // the worklist could not be read on (logged)
  NoMemory,    // no memory to go on
};

// Looks, without waiting, whether the requester sent something while its
// answer goes out. Only a C-CANCEL-RQ may come then (no other request can
// be outstanding): one for this request cancels it, one for another is
// ignored (Sent: go on). A release, an abort or a lost connection ends
// the association; any other message aborts it.
Answer LookForCancel(PDU_Service& association, const DcmObj& command) {
  if (!association.HasIncoming()) return Answer::Sent;
  // The responses go on on the request's context, whatever came.
  const uint8_t context = association.pdata.PresentationContextID;
  DcmObj message;
  const bool read = association.Read(&message);
  association.pdata.PresentationContextID = context;
  if (!read) {
    WriteLog("ERROR, Worklist RSP: Failed!, the requester ended the association during the answer");
    return Answer::Failed;
  }
  const uint16_t field = message.GetUS(0x0000, 0x0100);
  if (field != C_CANCEL_RQ) {
    // The requester broke the protocol: it is told so.
    WriteLog("ERROR, Worklist RSP: Failed!, command 0x" + Hex4(field) +
             " came during the answer, where only C-CANCEL-RQ may; association aborted");
    (void)association.abortRQ.Write(association.Link);
    association.Link.dsocket->Close();
    return Answer::Failed;
  }
  if (message.GetUS(0x0000, 0x0120) != command.GetUS(0x0000, 0x0110)) return Answer::Sent;
  return Answer::Cancelled;
}

// Sends the responses of one answer as its entries are read: one pending
// response per entry, held and sent every kSendEvery bytes, a look for a
// cancel after each such send. What the answer holds (the keys, the batch,
// the responses waiting for the socket) is charged to the request's
// charge; while the peer takes the answer, that charge may be asked to
// give it up (see MemoryCharge::Answering), and the bytes the peer took
// are its progress.
class AnswerSender {
 public:
  AnswerSender(PDU_Service& association, const DcmObj& command, MemoryCharge& charge,
               AnswerLog& log)
      : association_(association), command_(command), charge_(charge), log_(log) {
    // Without a way to wake it, an answer is never asked.
    if (association.pdata.GiveUp) charge_.Answering(association.pdata.GiveUp);
  }
  ~AnswerSender() {
    charge_.Answered();
    charge_.Release(outputCharged_);
  }
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;

  // Sends one pending response per entry of `rows` through
  // sendRow(row, index, names), which builds and writes the response of
  // the index-th entry (its "Patient=" lines to `names` when given) and
  // answers false (having logged why) when it could not be written. Stops
  // at the first failure, at a cancel, or when memory runs out.
  template <typename SendRow>
  Answer SendAll(WorklistRows& rows, SendRow sendRow) {
    bool sentBefore = false;  // some of the answer has gone out before its end
    std::vector<SQLRow> batch;
    try {
      for (;;) {
        switch (rows.Next(batch)) {
          case WorklistRows::Result::Read:
            break;
          case WorklistRows::Result::Failed:
            return Answer::Unreadable;
          case WorklistRows::Result::NoMemory:
            return Short(rows.Refusal());
        }
        if (batch.empty()) break;
        for (const SQLRow& row : batch) {
          if (!sendRow(row, built_, log_.Names())) return Answer::Failed;
          ++built_;
          log_.Built();
          if (const ChargeResult taken = ChargeOutput(); taken != ChargeResult::Taken)
            return Short(taken);
          if (association_.Link.OutgoingCount >= kSendEvery) {
            sentBefore = true;
            if (const Answer looked = SendAndLook(); looked != Answer::Sent) return looked;
          }
        }
        if (charge_.AskedToGiveUp()) return Answer::GivenUp;
      }
      // A cancel may have come while the last part went out.
      if (sentBefore) return SendAndLook();
    } catch (const std::exception& e) {
      WriteLog(std::string("ERROR, Exception at CreateWLResponse, ") + e.what());
      return Answer::Failed;
    } catch (...) {
      WriteLog("ERROR, Exception at CreateWLResponse");
      return Answer::Failed;
    }
    return Answer::Sent;
  }

  // Sends what is held (the last responses and the final one); false
  // (logged) when the peer could not be reached.
  bool Send() {
    const uint32_t bytes = association_.Link.OutgoingCount;
    if (!association_.SendHeldMessages()) {
      if (!association_.Link.dsocket->Woken) WriteLog("ERROR, Worklist RSP: Failed!");
      return false;
    }
    charge_.Progress(bytes);
    log_.Sent();
    charge_.Release(outputCharged_);
    outputCharged_ = 0;
    return true;
  }

  // Responses built.
  size_t Built() const { return built_; }
  // Why NoMemory came.
  ChargeResult Refusal() const { return refusal_; }

 private:
  // Memory ran out: asked to give up, or no room came.
  Answer Short(ChargeResult refusal) {
    refusal_ = refusal;
    return charge_.AskedToGiveUp() ? Answer::GivenUp : Answer::NoMemory;
  }

  // The responses waiting for the socket, charged in steps.
  ChargeResult ChargeOutput() {
    const Buffer& link = association_.Link;
    const size_t held = link.Outgoing.size() * size_t{link.SpaceSize};
    if (held <= outputCharged_) return ChargeResult::Taken;
    const size_t more = (held - outputCharged_ + kOutputStep - 1) / kOutputStep * kOutputStep;
    const ChargeResult taken = charge_.Take(more);
    if (taken == ChargeResult::Taken) outputCharged_ += more;
    return taken;
  }

  // Sends what is held, then looks for a cancel.
  Answer SendAndLook() {
    if (!Send()) return charge_.AskedToGiveUp() ? Answer::GivenUp : Answer::Failed;
    const Answer looked = LookForCancel(association_, command_);
    association_.HoldMessages();
    return looked;
  }

  PDU_Service& association_;
  const DcmObj& command_;
  MemoryCharge& charge_;
  AnswerLog& log_;
  size_t built_ = 0;
  size_t outputCharged_ = 0;
  ChargeResult refusal_ = ChargeResult::Taken;
};

// Restores the association's dump flag when the answer is done.
class DumpFlag {
 public:
  explicit DumpFlag(PDU_Service& association)
      : association_(association), was_(association.DumpEnabled) {}
  ~DumpFlag() { association_.DumpEnabled = was_; }
  DumpFlag(const DumpFlag&) = delete;
  DumpFlag& operator=(const DumpFlag&) = delete;
  bool Was() const { return was_; }

 private:
  PDU_Service& association_;
  const bool was_;
};

// One pending response per entry, each built as a data set.
Answer SendRows(AnswerSender& sender, AnswerLog& log, WorklistRows& rows, PDU_Service& association,
                DcmObj& command, DcmObj& identifier, DcmObj& response, const std::string& columns) {
  identifier.AddTag(0x0008, 0x0005, "ISO_IR 100");
  const bool copiesNeedUtf8 = CopiesNeedUtf8(identifier);
  DumpFlag dump(association);
  return sender.SendAll(rows, [&](const SQLRow& row, size_t i, std::vector<std::string>* names) {
    const bool steps = log.Steps(i);
    association.DumpEnabled = dump.Was() && (steps || LogLevel < 2);
    const std::string number = std::to_string(i + 1);
    if (steps) WriteLog("INFO, Start WL Response #" + number);
    FillWLResponse(identifier, response, row, columns, copiesNeedUtf8, names);
    if (steps) WriteLog("INFO, Start cfind.WriteRSP");
    bool written = CFind::WriteRSP(&association, &command, &response,
                                   static_cast<uint16_t>(FindStatus::Pending));
    if (!written) {
      if (!association.Link.dsocket->Woken) WriteLog("ERROR, Worklist RSP: Failed!");
    } else if (steps) {
      WriteLog("INFO, Worklist RSP: Ok!");
    }
    if (steps) WriteLog("INFO, Finish cfind.WriteRSP");
    response.Clear();
    if (steps) WriteLog("INFO, Finish WL Response #" + number);
    return written;
  });
}

// SendRows for responses encoded straight from the layout, each after the
// same `pending` command; nullopt when SendRows has to build them (a dump
// or the step lines asked for, a big-endian transfer syntax).
std::optional<Answer> TrySendEncodedRows(AnswerSender& sender, WorklistRows& rows,
                                         PDU_Service& association, DcmObj& command,
                                         DcmObj& identifier, const DcmObj& response,
                                         const std::string& columns) {
  if (rows.Found() == 0 || LogLevel > 1 || association.DumpEnabled) return std::nullopt;
  if (response.TransferSyntax != ImplicitLittleEndian &&
      response.TransferSyntax != ExplicitLittleEndian)
    return std::nullopt;
  std::optional<ResponseLayout> layout;
  std::vector<uint8_t> pending;
  try {
    identifier.AddTag(0x0008, 0x0005, "ISO_IR 100");  // as SendRows does
    layout.emplace(identifier, columns, response.ExplicitVR);
    if (!CFind::EncodeRSP(&command, !layout->Empty(), static_cast<uint16_t>(FindStatus::Pending),
                          pending))
      return std::nullopt;  // SendRows logs why it cannot answer
  } catch (const std::exception& e) {
    WriteLog(std::string("ERROR, Exception at CreateWLResponse, ") + e.what());
    return Answer::Failed;
  }
  std::vector<uint8_t> encoded;
  return sender.SendAll(rows, [&](const SQLRow& row, size_t, std::vector<std::string>* names) {
    layout->Encode(row, encoded, names);
    if (CFind::WriteEncodedRSP(&association, pending, encoded)) return true;
    if (!association.Link.dsocket->Woken) WriteLog("ERROR, Worklist RSP: Failed!");
    return false;
  });
}

// Answers a request that is not worked on with a final failure status.
bool Refuse(PDU_Service& association, DcmObj& command, FindStatus status, const std::string& why) {
  WriteLog("ERROR, Worklist request refused, " + why + " (status 0x" +
           Hex4(static_cast<uint16_t>(status)) + ")");
  return CFind::WriteRSP(&association, &command, nullptr, static_cast<uint16_t>(status));
}

}  // namespace

void FlushWorklistLog() { QueryLines().Flush(); }

bool RefuseFindOnOtherModel(PDU_Service& association, DcmObj& command) {
  AnswerLog log;
  DcmObj identifier;
  if (!CFind::ReadRQ(&association, &command, &identifier)) {
    WriteLog("ERROR, cfind.ReadRQ failed!");
    return false;
  }
  const std::string model = association.GetAbstractSyntax();
  WriteLog("ERROR, C-FIND refused, the context's abstract syntax " + model +
           " is not the Modality Worklist information model (status 0x" +
           Hex4(static_cast<uint16_t>(FindStatus::SOPClassNotSupported)) + ")");
  return CFind::WriteRSP(&association, &command, nullptr,
                         static_cast<uint16_t>(FindStatus::SOPClassNotSupported));
}

bool ProcessWorklistFind(PDU_Service& association, DcmObj& command) {
  AnswerLog log;
  DcmObj identifier;
  if (!CFind::ReadRQ(&association, &command, &identifier)) {
    WriteLog("ERROR, cfind.ReadRQ failed!");
    return false;
  }
  if (identifier.MemoryRefused != ChargeResult::Taken)
    return Refuse(
        association, command, FindStatus::OutOfResources,
        std::string("identifier not held, ") + ChargeRefusalText(identifier.MemoryRefused));
  if (identifier.TooManyElements)
    return Refuse(association, command, FindStatus::OutOfResources,
                  "more than " + std::to_string(kMaxMessageElements) + " elements");
  // Keys are matched, and copied back, as the UTF-8 the worklist stores.
  if (std::string failed; !IdentifierTextToUtf8(identifier, failed))
    return Refuse(association, command, FindStatus::UnreadableText,
                  "the value of " + failed + " cannot be read in the character set \"" +
                      identifier.GetString(0x0008, 0x0005) + "\"");
  (void)ExpandEmptyStepSequence(identifier);
  DcmObj response;
  std::string columns;
  int count = 0;

  std::string transferSyntax;
  if (!association.GetTransferSyntaxUID(association.pdata.PresentationContextID, transferSyntax))
    transferSyntax = identifier.TransferSyntax;
  std::string filter = GetWLFilter(Trim(association.assocRQ.CallingApTitle));
  // What the request itself holds, before the answer adds to it.
  const size_t requestHeld = identifier.Memory.Held();
  WorklistRows rows(identifier.Memory);
  const WorklistRows::Result opened = rows.Open(identifier, filter, columns, count);
  if (LogLevel > 0 && !rows.StatementText().empty())
    WriteLog("INFO, WLQuery=" + LogPiece(rows.StatementText(), kStatementShown));
  if (opened == WorklistRows::Result::Failed) {
    WriteLog("ERROR, Querying Database");
    return Refuse(association, command, FindStatus::UnableToProcess,
                  "the worklist could not be read");
  }
  if (opened == WorklistRows::Result::NoMemory)
    return Refuse(
        association, command, FindStatus::OutOfResources,
        std::string("no memory to read the entries, ") + ChargeRefusalText(rows.Refusal()));
  const size_t total = rows.Found();
  if (LogLevel > 0) WriteLog("INFO, WLQuery Count=" + std::to_string(total));
  log.Event();
  if (total > 0) {
    const uint32_t length = identifier.Length();
    const uint64_t copied = uint64_t{length} * total;
    if (copied > kMaxCopiedBytes)
      return Refuse(association, command, FindStatus::OutOfResources,
                    std::to_string(total) + " entries would copy " + std::to_string(copied) +
                        " bytes of the request");
    // The answer copies the request: the layout (or one response set) as
    // large as the parsed request, and one encoded response at a time.
    const ChargeResult charged = identifier.Memory.Take(requestHeld + length);
    if (charged != ChargeResult::Taken)
      return Refuse(association, command, FindStatus::OutOfResources,
                    std::string("no memory to answer, ") + ChargeRefusalText(charged));
  }
  response.TransferSyntax = transferSyntax;
  response.ExplicitVR = transferSyntax != ImplicitLittleEndian;

  // The pending responses and the final one go out together, a few sends
  // for the whole answer rather than one per row.
  association.HoldMessages();
  AnswerSender sender(association, command, identifier.Memory, log);
  std::optional<Answer> encoded =
      TrySendEncodedRows(sender, rows, association, command, identifier, response, columns);
  const Answer answer =
      encoded ? *encoded
              : SendRows(sender, log, rows, association, command, identifier, response, columns);
  FindStatus status = FindStatus::Success;
  const std::string sentText =
      std::to_string(sender.Built()) + " of " + std::to_string(total) + " responses";
  switch (answer) {
    case Answer::GivenUp:
      // The association is aborted, with its line; nothing more goes out.
      return false;
    case Answer::Failed:
      // Whatever is still held goes nowhere useful; its outcome adds nothing.
      (void)association.SendHeldMessages();
      return false;
    case Answer::Cancelled:
      status = FindStatus::Cancel;
      if (LogLevel > 0)
        WriteLog("INFO, Worklist RSP: cancelled by the requester after " + sentText);
      break;
    case Answer::Unreadable:
      status = FindStatus::UnableToProcess;
      WriteLog("ERROR, Worklist RSP: the worklist could not be read on after " + sentText +
               " (status 0xC000)");
      break;
    case Answer::NoMemory:
      status = FindStatus::OutOfResources;
      WriteLog("ERROR, Worklist RSP: no memory to go on after " + sentText + ", " +
               ChargeRefusalText(sender.Refusal()) + " (status 0xA700)");
      break;
    case Answer::Sent:
      break;
  }
  if (!CFind::WriteRSP(&association, &command, nullptr, static_cast<uint16_t>(status)) ||
      !sender.Send())
    return false;
  if (LogLevel > 1) WriteLog("INFO, Finish Worklist RSP");
  return true;
}
