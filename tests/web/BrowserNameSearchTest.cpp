// The worklist search typed into the real search form in Chromium
// (tests/web/browser_names.js): family names in any script and any case
// find their entries, rows of an older version in Windows-1252 included.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "db/SQLdb.h"
#include "support/ServiceKit.h"

namespace {

TEST(BrowserNameSearch, FindsNamesWhateverTheirCaseInEveryScript) {
  REQUIRE_PEERS({"node", "chromium"}, {"playwright-core"});
  const std::string password = "names pw";
  servicekit::Installation install("InitialAdminPassword=" + password + "\n");
  install.Add(servicekit::NamesInManyScripts());
  {
    // A row of an older version: MÜLLER^HANS in Windows-1252.
    SQLdb db("quillon", kOpenReadWrite, install.dir());
    ASSERT_EQ(db.Exec("INSERT INTO Worklist (PatientID, PatientName, AccessionNumber, Modality, "
                      "SPSDate, SPSStatus) VALUES ('OLD1', CAST(X'4DDC4C4C45525E48414E53' AS "
                      "TEXT), 'OLD1', 'CT', '20191118', 'SCHEDULED')"),
              0);
  }
  ASSERT_TRUE(install.Start());
  ASSERT_TRUE(testsupport::WaitForPort(install.webPort()));

  const std::map<std::string, std::set<std::string>> expected = {
      {"иванов", {"ИВАНОВ^ИВАН"}},
      {"łukasiewicz", {"ŁUKASIEWICZ^JAN"}},
      {"γεωργιου", {"ΓΕΩΡΓΙΟΥ^ΝΙΚΟΣ"}},
      {"dvořák", {"DVOŘÁK^ANTONÍN", "dvořáková^jana"}},
      {"DVOŘÁKOVÁ", {"dvořáková^jana"}},
      {"ΠΑΠΑΔΟΠΟΥΛΟΣ", {"παπαδοπουλος^ελενη"}},
      {"straße", {"STRASSER^ANNA", "Straßer^Max"}},
      {"müller", {"MÜLLER^HANS"}},
      {"иванова", {}},
  };
  std::vector<std::string> argv = {
      "node", std::string(OSTRAPEL_SOURCE_DIR) + "/tests/web/browser_names.js",
      "http://127.0.0.1:" + std::to_string(install.webPort()), password};
  for (const auto& [key, names] : expected) argv.push_back(key);
  auto run = testsupport::Run(argv, std::chrono::minutes(4));
  ASSERT_EQ(run.exitCode, 0) << run.output;

  // "shows <key>: <name>" per row shown, "none <key>" for no row.
  std::map<std::string, std::set<std::string>> shown;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("none ", 0) == 0) shown[line.substr(5)];
    if (line.rfind("shows ", 0) != 0) continue;
    const size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    shown[line.substr(6, colon - 6)].insert(line.substr(colon + 2));
  }
  EXPECT_EQ(shown, expected) << run.output;
  EXPECT_EQ(install.Stop(), 0);
}

}  // namespace
