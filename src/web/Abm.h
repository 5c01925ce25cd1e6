// The page kit of the web administration: the head every full page starts
// with, the menu bar and footer, the background query form script, the paged
// result table, and the modality and time selection lists. Every routine
// returns a new text and keeps no state; values from the database or the
// request are HTML-escaped where they are placed.
#pragma once

#include <string>
#include <vector>

#include "web/WebText.h"

class SQLdb;

// Rows of a paged table and the page size.
inline constexpr int kPageRows = 10;

// The twelve modality codes of the entry forms, by position.
inline constexpr const char* kModalities[] = {"CR", "CT", "MR", "US", "DX",  "OT",
                                              "MG", "PT", "NM", "XA", "ECG", "ES"};
inline constexpr int kModalityCount = 12;

// The document type, "<HTML><HEAD><TITLE>" + title and the style sheet
// link; the caller adds its scripts and "</HEAD><BODY>\r\n".
std::string PageHead(const std::string& title);

// The jQuery script and the script that sends the form `formId` in the
// background and shows the answer in the element `resultId`.
std::string QueryFormScript(const std::string& formId, const std::string& resultId);

// The result form "querypage" (action "form_" + suffix) with one page of the
// rows of `select`, or the error paragraph when the query fails.
std::string PagedQueryTable(const std::string& suffix, const WebParams& params, SQLdb& db,
                            const std::string& select, int total,
                            const std::vector<std::string>& columns, int rights);

std::string MenuBar(int rights);
// The footer; also closes BODY and HTML.
std::string PageFooter();
// The SELECT "Modality"; `preset` outside 0..11 selects nothing.
std::string ModalitySelect(int preset);
// The SELECTs "HOUR" (01 to 24) and "MINUTES" (00 to 50), preset from
// "hh:mm" or, where that is empty or not a number, from the clock.
std::string TimeSelect(const std::string& preset);
