// The worklist query: the keys of a C-FIND identifier as one SELECT on the
// table Worklist.
#pragma once

#include <string>
#include <vector>

#include "db/SQLdb.h"

class DcmObj;

// One worklist SELECT in two forms. `sql` is what runs: every value from
// the request or the filter line stands as a ? parameter, so all requests
// of one shape share one text (and one compiled statement). `text` is what
// the log shows: the same statement with each value as an escaped literal.
// `values` are the parameters in order.
struct WLStatement {
  std::string sql;
  std::string text;
  std::vector<std::string> values;
  // The pieces of `sql`: the column list selected, and what follows WHERE
  // (a ? for each value), for statements of the same request in other
  // forms.
  std::string columns;
  std::string conditions;
  // Wildcard matches that also try an older row's Windows-1252 bytes.
  // SQLite reads such bytes as one unknown character each, so they match
  // any other; the rows found are checked again against the key itself.
  struct Recheck {
    std::string column;
    std::string key;      // as sent, in UTF-8
    bool prefix = false;  // a prefix match that ignores the case of ASCII letters
  };
  std::vector<Recheck> rechecks;
};

// The statement for `identifier` (see CreateWLQuery) with the filter line
// applied. `columns` receives the column list used ("*" when no key was
// mapped) and `count` grows by one per mapped key.
WLStatement BuildWLStatement(DcmObj& identifier, const std::string& filter, std::string& columns,
                             int& count);
// BuildWLStatement's text form.
std::string BuildWLQuery(DcmObj& identifier, const std::string& filter, std::string& columns,
                         int& count);

// Reads what the statement of BuildWLStatement finds, read-only on the
// "quillon" database, as the C-FIND answer reads it (see WorklistRows),
// and appends one row per entry to `rows`, in name order (rows of an older
// version checked again where the statement cannot tell). False when the
// database did not open or a read failed.
[[nodiscard]] bool WLQuery(DcmObj& identifier, std::vector<SQLRow>& rows, std::string& columns,
                           int& count, const std::string& filter);

// Drops the rows (of the column list `columns`) whose values do not match
// every recheck of the statement.
void KeepMatches(std::vector<SQLRow>& rows, const std::string& columns,
                 const std::vector<WLStatement::Recheck>& rechecks);

// Walks `dataset` (nested sets included) and appends, per mapped key, its
// columns to `columns` and its condition to `conditions`. `whereFlag` is
// shared by the whole walk so that " WHERE " comes once. Every value from
// the identifier is written as an escaped literal; in LIKE conditions "%",
// "_" and "\" of the value match themselves (ESCAPE '\').
void CreateWLQuery(DcmObj& dataset, std::string& columns, std::string& conditions, bool& whereFlag,
                   int& count);

// Converts the text values of `identifier` (nested sets included) in place
// from the Specific Character Set it declares to UTF-8, the form the
// worklist stores. Values in plain ASCII stay as they are. False when a
// value is not valid in that set or the set is one this system does not
// read; `failed` then names the element.
[[nodiscard]] bool IdentifierTextToUtf8(DcmObj& identifier, std::string& failed);

// A Scheduled Procedure Step Sequence key with no item, or with one empty
// item, asks for the whole sequence: it is replaced by one item holding
// every step attribute the worklist holds as an empty return key. True
// when the identifier was changed.
bool ExpandEmptyStepSequence(DcmObj& identifier);
