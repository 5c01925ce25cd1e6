// The page kit of the web administration: the head every full page starts
// with, the menu bar and footer, the background query form script, the paged
// result table, and the modality and time selection lists. Every routine
// returns a new text and keeps no state; values from the database or the
// request are HTML-escaped where they are placed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/WebText.h"

class SQLdb;

// Rows of a paged table and the page size.
inline constexpr int kPageRows = 10;

// The twelve modality codes of the entry forms, by position.
inline constexpr const char* kModalities[] = {"CR", "CT", "MR", "US", "DX",  "OT",
                                              "MG", "PT", "NM", "XA", "ECG", "ES"};
inline constexpr int kModalityCount = 12;

// The document type, "<HTML><HEAD>", the character set (UTF-8),
// "<TITLE>" + title and the style sheet link; the caller adds its scripts and "</HEAD><BODY>\r\n".
std::string PageHead(const std::string& title);

// The hidden input "_charset_" that every form of the pages carries first:
// a browser's submit fills it with the encoding it used, and the scripts'
// requests, which send the form's fields as UTF-8, carry it as it is
// written, "UTF-8". The request handler reads the parameters in that set.
std::string CharsetField();

// The jQuery script and the script that sends the form `formId` in the
// background and shows the answer in the element `resultId`.
std::string QueryFormScript(const std::string& formId, const std::string& resultId);

// The result form "querypage" (action "form_" + suffix) with one page of the
// rows of `select`, or the error paragraph when the query fails. A column
// of the type "KEY" is no column of the table: its value (the row's key as
// ToHex gives it) goes into a hidden input before the row's tick box. The
// Delete button asks once before it sends the ticked rows.
std::string PagedQueryTable(const std::string& suffix, const WebParams& params, SQLdb& db,
                            const std::string& select, int total,
                            const std::vector<std::string>& columns, int rights);

std::string MenuBar(int rights);
// The footer; also closes BODY and HTML.
std::string PageFooter();
// The SELECT "Modality"; `preset` outside 0..11 selects nothing. A code
// `other` (one outside the list that an entry holds) is added as a last
// option and selected.
std::string ModalitySelect(int preset, const std::string& other = "");
// The SELECTs "HOUR" (00 to 23) and "MINUTES" (00 to 50). Preset from
// "hh:mm" or, where that is empty or not a number, from the clock (the
// minute rounded down to the list). With `keepStored` the preset is a
// stored time exactly: an hour or minute that the lists lack, or none,
// is shown as an option of its own and selected.
std::string TimeSelect(const std::string& preset, bool keepStored = false);

// The name of the hidden input that carries a row's exact key, as the
// hexadecimal text of its bytes (ToHex), so a key holding ";", blanks or
// bytes of an older character set reaches the page behind it unchanged.
inline constexpr const char* kKeyField = "Key";

// One row of a result table as its form posts it: whether the row was
// ticked, its key (exact from the hidden key input; for a post without
// one, the trimmed value of the row's first column) and its other inputs
// (names and values trimmed) in order.
struct PostedRow {
  bool ticked = false;
  bool exactKey = false;
  std::string key;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first input of that name, "" when none.
  [[nodiscard]] std::string Field(const std::string& name) const;
};
// The rows of a result table's post; `firstColumn` names the input that
// begins a row when there is no key input. The last parameter (the
// pressed button) belongs to no row.
std::vector<PostedRow> PostedRows(const WebParams& params, const std::string& firstColumn);
