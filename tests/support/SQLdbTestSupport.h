// Fixture for the database tests: a folder of its own, the log written to
// a file there, and helpers to read the log lines back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Log.h"
#include "db/SQLdb.h"
#include "settings/ServiceSettings.h"
#include "support/TestSupport.h"

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceSettings::SetFolders(dir.path());
    SetLogTargets(dir.file("test.log"), "", "");
  }
  void TearDown() override { ClearLogTargets(); }

  // Starts an empty log file for the lines that follow.
  void RestartLog() {
    ClearLogTargets();
    std::filesystem::remove(dir.file("test.log"));
    SetLogTargets(dir.file("test.log"), "", "");
  }

  std::string DbFile() const { return dir.file("database/quillon.db"); }

  // An empty database file (no tables).
  void MakeEmptyDb() {
    std::filesystem::create_directories(dir.file("database"));
    SQLdb db("quillon", kOpenReadWriteCreate);
    ASSERT_TRUE(db.isOpen);
  }

  // The log lines written so far, without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    if (!testsupport::FileExists(dir.file("test.log"))) return lines;
    std::string all = testsupport::ReadFile(dir.file("test.log"));
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      size_t comma = line.find(", ");
      lines.push_back(comma == std::string::npos ? line : line.substr(comma + 2));
      start = end + 1;
    }
    return lines;
  }

  int CountLines(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : LogLines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  std::string LogText() const {
    return testsupport::FileExists(dir.file("test.log"))
               ? testsupport::ReadFile(dir.file("test.log"))
               : std::string();
  }

  // Rows of a query on a fresh connection, each value whole.
  std::vector<SQLRow> Fields(const std::string& sql) {
    SQLdb db("quillon", kOpenReadOnly);
    std::vector<SQLRow> rows;
    EXPECT_EQ(db.Query(sql, rows), 0) << sql;
    return rows;
  }
  // The same rows as texts, each value followed by ';'.
  std::vector<std::string> Rows(const std::string& sql) { return testsupport::RowTexts(Fields(sql)); }

  testsupport::TempDir dir;
};
