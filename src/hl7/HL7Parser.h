// The HL7 order parser: one ORM^O01 message becomes inserts, updates or
// deletes of worklist entries.
#pragma once

#include <string>

#include "db/WorklistDB.h"

// Where an order came from.
enum class OrderSource {
  Connection,  // an HL7 sender over TCP
  File,        // the drop folder: a file imported again after a crash may hold
               // an order already stored, which then counts as done
};

// The outcome of one message: the result of its last order, and when that
// order was refused for a value it holds, or the whole message for its
// character set, the reason as a short text naming the field ("PID-5
// (Patient Name) holds ..."), which the acknowledgement carries.
struct OrderOutcome {
  WorklistResult result = WorklistResult::Failed;
  std::string refusal;
};

// Parses the whole message and runs one worklist operation per order: an
// ORC with NW, XO or CA and its OBR, together with the segments up to the
// next ORC (a ZDS before or after the OBR gives the study UID). Segments
// are split at CR, LF or CR LF; fields, components and repetitions at the
// delimiters that MSH-1 and MSH-2 declare; escape sequences are decoded;
// text is read in the character set of MSH-18 and stored as UTF-8. A value
// that the worklist cannot carry to a modality (bytes not valid in that
// set, a control character, a separator inside a name, ID or UID) refuses
// its order (Failed, with the reason), and the first refusal is the
// message's outcome whatever its later orders do; a separator in a
// description is stored as '/', with a log line. Otherwise returns the
// outcome of the last order run (NW: Done, AccessionUsed or Failed; XO:
// Done, NotStoredOnChange or Failed; CA: Done, NotStoredOnCancel or
// Failed); Failed when none ran or the database did not open. Safe to
// call from several threads at once.
[[nodiscard]] WorklistResult ParseORM(const std::string& text);
// Same on a connection the caller opened (and may hold a transaction on).
// When that transaction ends under it (SQLite rolls back after some
// errors), no further operation runs and the result is Failed.
[[nodiscard]] WorklistResult ParseORM(const std::string& text, SQLdb& db);
[[nodiscard]] OrderOutcome ParseOrder(const std::string& text, SQLdb& db, OrderSource source);
