// The web administration in a real browser: Debian's Chromium driven by
// playwright-core against a running VANTIK reached by a name of the
// hospital's network over plain HTTP (where Chromium marks no request as
// coming from another site). A staff session (tests/web/browser_session.js)
// pages through 25 entries and an order that came by HL7 with a script
// for a patient name, and changes data from the service's own pages; the
// pages of another site (tests/web/cross_site_attack.js) change nothing.
// Screenshots of the worklist result and of the add page land in
// <build>/web-screenshots/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/Util.h"
#include "db/UserDB.h"
#include "support/HL7TestSupport.h"
#include "support/ServiceKit.h"

using testing::HasSubstr;

namespace {

// The service under a name of the hospital's network.
std::string LanUrl(int port) { return "http://vantik.hospital.test:" + std::to_string(port); }

TEST(Browser, StaffSessionFromLoginToUserManagement) {
  REQUIRE_PEERS({"node", "chromium", "mllp_send"}, {"playwright-core"});
  const std::string password = "browser pw";
  servicekit::Installation install("InitialAdminPassword=" + password + "\n");
  std::vector<WorklistDB> entries;
  for (int i = 0; i < 25; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    entries.push_back(servicekit::Entry("PG" + n, "PAGE^P" + n, "CT", "20191118"));
  }
  install.Add(entries);
  {
    SQLdb db("quillon", kOpenReadWrite, install.dir());
    ASSERT_EQ(db.Exec("INSERT INTO StudyDescription (Description, Modality) VALUES "
                      "('MR Knee', 'MR'), ('MR Head', 'MR'), ('CT Chest', 'CT')"),
              0);
  }
  ASSERT_TRUE(install.Start());
  ASSERT_TRUE(testsupport::WaitForPort(install.webPort()));

  // An order whose patient name is a script arrives over MLLP.
  std::string order = hl7test::NewOrder("XSS-1", "XSSACC", "XSS1");
  order.replace(order.find("DOE^JANE"), 8, "<script>alert(1)</script>");
  testsupport::WriteFile(install.dir() + "order.hl7", order);
  auto sent = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                                install.dir() + "order.hl7", "-p",
                                std::to_string(install.hl7Port()), "127.0.0.1"});
  ASSERT_EQ(sent.exitCode, 0) << sent.output;
  ASSERT_EQ(
      servicekit::Select(install.dir(), "SELECT PatientName FROM Worklist WHERE PatientID='XSS1'"),
      std::vector<std::string>{"<script>alert(1)</script>;"})
      << sent.output;

  const std::string shots = std::string(OSTRAPEL_SCRATCH_DIR) + "/../web-screenshots";
  std::filesystem::create_directories(shots);
  auto run =
      testsupport::Run({"node", std::string(OSTRAPEL_SOURCE_DIR) + "/tests/web/browser_session.js",
                        LanUrl(install.webPort()), password, shots},
                       std::chrono::minutes(8));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("ok: no dialog opened"));

  auto value = [&](const std::string& label) {
    size_t at = run.output.find(label + ": ");
    return at == std::string::npos
               ? std::string()
               : run.output.substr(at + label.size() + 2,
                                   run.output.find('\n', at) - at - label.size() - 2);
  };
  const std::string edited = value("edited"), deleted = value("deleted");
  auto select = [&](const std::string& sql) { return servicekit::Select(install.dir(), sql); };
  using V = std::vector<std::string>;
  EXPECT_EQ(
      select("SELECT PatientName, SPSStatus FROM Worklist WHERE AccessionNumber='" + edited + "'"),
      V{"PAGE^EDITED;COMPLETED;"});
  EXPECT_EQ(select("SELECT count(*) FROM Worklist WHERE AccessionNumber='" + deleted + "'"),
            V{"0;"});
  EXPECT_EQ(select("SELECT PatientName, PatientBD, PatientSex, Modality, SPSDescription FROM "
                   "Worklist WHERE PatientID='BROWSER1'"),
            V{"ADDED^BY BROWSER;19800506;F;MR;MR Knee;"});
  EXPECT_EQ(select("SELECT count(*) FROM Users WHERE UserName='nurse'"), V{"0;"});
  EXPECT_TRUE(testsupport::FileExists(shots + "/worklist.png"));
  EXPECT_TRUE(testsupport::FileExists(shots + "/add.png"));
  EXPECT_EQ(install.Stop(), 0);
}

// The entry forms keep what the user did not touch and refuse what cannot
// be stored, also beside a row whose values hold control characters; names
// beyond ASCII and beyond the pages' ISO 8859-1 cross every web path; a new
// search starts
// at its first page; Delete asks first; the table fits 1280 px.
TEST(Browser, EntryFormsKeepRefuseAndCarryNames) {
  REQUIRE_PEERS({"node", "chromium"}, {"playwright-core"});
  const std::string password = "entries pw";
  servicekit::Installation install("InitialAdminPassword=" + password + "\n");
  std::vector<WorklistDB> entries;
  for (int i = 0; i < 25; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    auto e = servicekit::Entry("19111810301234" + n, "PAGE^P" + n, "CT", "20191118");
    e.SPSDescription = "CT THORAX AND ABDOMEN WITH CONTRAST";
    e.SPSStatus = "DISCONTINUED";
    entries.push_back(e);
  }
  // Values the form's lists lack: a time off the ten-minute steps, a
  // referring physician, a sex, a modality and a status of no list.
  auto keep = servicekit::Entry("KEEP1", "KEEP^ME^TOO", "SR", "20191118");
  keep.SPSTime = "003012";
  keep.ReferringPhysician = "DR^OUTSIDE";
  keep.PatientSex = "U";
  keep.PatientBD = "19700102";
  keep.SPSStatus = "IN PROGRESS";
  entries.push_back(keep);
  auto keep2 = servicekit::Entry("KEEP2", "KEEP^FRANK", "CT", "20191118");
  keep2.SPSTime = "0935";
  keep2.ReferringPhysician = "Dr A";
  entries.push_back(keep2);
  install.Add(entries);
  {
    SQLdb db("quillon", kOpenReadWrite, install.dir());
    ASSERT_EQ(db.Exec("INSERT INTO Referrers (Name) VALUES ('Dr A'), ('Dr B')"), 0);
    // A row of an older version, its name in Windows-1252.
    ASSERT_EQ(db.Exec("INSERT INTO Worklist (PatientID, PatientName, AccessionNumber, Modality, "
                      "SPSDate, SPSStatus) VALUES ('OLD1', CAST(X'4DFC6C6C65725E4F6C64' AS TEXT), "
                      "'OLD1', 'CT', '20191118', 'SCHEDULED')"),
              0);
    // One whose name and description hold control characters (a TAB, as
    // an older order file's indenting left them), listed beside KEEP1.
    ASSERT_EQ(db.Exec("INSERT INTO Worklist (PatientID, PatientName, AccessionNumber, Modality, "
                      "SPSDate, SPSDescription, SPSStatus) VALUES ('KEEP3', 'KEEP^TAB' || "
                      "char(9) || 'BED', 'KEEP3', 'CT', '20191118', 'CT' || char(9) || "
                      "char(13) || char(10) || 'HEAD', 'SCHEDULED')"),
              0);
  }
  auto select = [&](const std::string& sql) { return servicekit::Select(install.dir(), sql); };
  const auto keep3Before = select("SELECT * FROM Worklist WHERE AccessionNumber='KEEP3'");
  const auto keepBefore = select("SELECT * FROM Worklist WHERE AccessionNumber='KEEP1'");
  const auto keep2Before = select("SELECT * FROM Worklist WHERE AccessionNumber='KEEP2'");
  ASSERT_TRUE(install.Start());
  ASSERT_TRUE(testsupport::WaitForPort(install.webPort()));

  const std::string shots = std::string(OSTRAPEL_SCRATCH_DIR) + "/../web-screenshots";
  std::filesystem::create_directories(shots);
  auto run =
      testsupport::Run({"node", std::string(OSTRAPEL_SOURCE_DIR) + "/tests/web/browser_entries.js",
                        "http://127.0.0.1:" + std::to_string(install.webPort()), password, shots},
                       std::chrono::minutes(8));
  ASSERT_EQ(run.exitCode, 0) << run.output;

  using V = std::vector<std::string>;
  // Saved untouched: every column as it was.
  EXPECT_EQ(select("SELECT * FROM Worklist WHERE AccessionNumber='KEEP1'"), keepBefore);
  EXPECT_EQ(select("SELECT * FROM Worklist WHERE AccessionNumber='KEEP3'"), keep3Before);
  EXPECT_THAT(run.output, HasSubstr("ok: KEEP3 saved untouched"));
  // Changed: the changed name and the emptied referring physician; the rest
  // as it was.
  auto keep2After = keep2Before[0];
  keep2After.replace(keep2After.find("KEEP^FRANK"), 10, "KEEP^Fran\xC3\xA7ois");
  keep2After.replace(keep2After.find("Dr A"), 4, "");
  EXPECT_EQ(select("SELECT * FROM Worklist WHERE AccessionNumber='KEEP2'"), V{keep2After});
  // Added as typed, in UTF-8; nothing of the presets.
  EXPECT_EQ(select("SELECT hex(PatientName), PatientBD, PatientSex FROM Worklist WHERE "
                   "PatientID='ADD1'"),
            V{"4DC3BC6C6C65725E4AC3B67267;19600708;F;"});
  EXPECT_EQ(select("SELECT PatientName FROM Worklist WHERE PatientID='ADD2'"), V{"山田^Γιώργος;"});
  EXPECT_EQ(select("SELECT count(*) FROM Worklist WHERE PatientName LIKE '%LAST%' OR PatientName "
                   "LIKE '%FIRST%'"),
            V{"0;"});
  // Deleted after the question was answered, only then.
  const std::string deleted = run.output.substr(run.output.find("deleted: ") + 9, 33);
  EXPECT_EQ(select("SELECT count(*) FROM Worklist WHERE AccessionNumber IN ('" +
                   deleted.substr(0, 16) + "', '" + deleted.substr(17, 16) + "')"),
            V{"0;"});
  EXPECT_EQ(select("SELECT count(*) FROM Worklist WHERE PatientName LIKE 'PAGE%'"), V{"23;"});
  EXPECT_TRUE(testsupport::FileExists(shots + "/worklist-1280.png"));
  EXPECT_EQ(install.Stop(), 0);
}

// What staff type is stored as they typed it and reaches the modality so:
// Czech, Greek, Russian and Japanese names typed into the add form; only
// the first name changed of an order that came in ISO 8859-2, and one box
// of the name of rows an older version wrote in Windows-1252; passwords
// beyond ASCII (and one that looks like a character reference) set on the
// user pages, the administrator's own too, log in afterwards; a C1 control
// pasted into a name is refused in the page's frame, and nothing is stored.
TEST(Browser, TypedTextIsStoredAsTypedAndReachesTheModality) {
  REQUIRE_PEERS({"node", "chromium", "mllp_send", "findscu", "dump2dcm", "dcmdump"},
                {"playwright-core"});
  const std::string password = "typing pw";
  servicekit::Installation install("InitialAdminPassword=" + password + "\n");
  {
    SQLdb db("quillon", kOpenReadWrite, install.dir());
    for (const char* name : {"reader1", "reader2"}) {
      UserDB user;
      user.UserName = name;
      user.PassWord = "first pw";
      ASSERT_TRUE(user.Insert(db));
    }
  }
  // Rows an older version wrote, their names in Windows-1252: MÜLLER^HANS
  // and SCHMIDT^JÜRGEN.
  install.Add({servicekit::Entry("OLDW1", "X", "CT", "20191118"),
               servicekit::Entry("OLDW2", "X", "CT", "20191118")});
  {
    SQLdb db("quillon", kOpenReadWrite, install.dir());
    ASSERT_EQ(db.Exec("UPDATE Worklist SET PatientName=CAST(X'4DDC4C4C45525E48414E53' AS TEXT) "
                      "WHERE AccessionNumber='OLDW1'"),
              0);
    ASSERT_EQ(db.Exec("UPDATE Worklist SET PatientName=CAST(X'5343484D4944545E4ADC5247454E' AS "
                      "TEXT) WHERE AccessionNumber='OLDW2'"),
              0);
  }
  ASSERT_TRUE(install.Start());
  ASSERT_TRUE(testsupport::WaitForPort(install.webPort()));
  ASSERT_TRUE(testsupport::WaitForPort(install.hl7Port()));
  auto select = [&](const std::string& sql) { return servicekit::Select(install.dir(), sql); };
  auto storedHex = [&](const std::string& patientID) {
    const auto rows =
        select("SELECT hex(PatientName) FROM Worklist WHERE PatientID='" + patientID + "'");
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  };
  auto hex = [](const std::string& text) { return ToHex(text) + ";"; };

  // An order whose name comes in ISO 8859-2.
  const std::string ordered = "PÍŠA^ŠTĚPÁN";
  using hl7test::Seg;
  testsupport::WriteFile(
      install.dir() + "order.hl7",
      hl7test::Join({hl7test::Msh("EDIT1") + "||||||8859/2",
                     Seg("PID", {{3, "PEDIT1"},
                                 {5, testsupport::Encoded(ordered, "ISO-8859-2")},
                                 {7, "19700101"},
                                 {8, "M"}}),
                     Seg("ORC", {{1, "NW"}, {7, "^^^20260310093015"}}),
                     Seg("OBR", {{4, "CT1^CT HEAD"}, {18, "EDIT1"}, {21, "CT01"}, {24, "CT"}})}));
  auto sent = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                                install.dir() + "order.hl7", "-p",
                                std::to_string(install.hl7Port()), "127.0.0.1"});
  ASSERT_NE(sent.output.find("MSA|AA|EDIT1"), std::string::npos) << sent.output;
  ASSERT_EQ(storedHex("PEDIT1"), hex(ordered));

  const struct {
    const char* patientID;
    std::string name;  // family^given, typed into the two boxes
  } typed[] = {
      {"T1", "KŘÍŽ^JIŘÍ"}, {"T2", "ĎURÍŠ^MÍŠA"},           {"T3", "DVOŘÁK^BÉŽA"},
      {"T4", "PÍŠA^MÍŠA"}, {"T5", "ΠΑΠΑΔΟΠΟΥΛΟΣ^ΓΙΩΡΓΟΣ"}, {"T6", "ИВАНОВ^ИВАН"},
      {"T7", "山田^太郎"},
  };
  const struct {
    const char* name;
    std::string password;
    const char* via;  // the edit page, or Add New on the query page
  } users[] = {
      {"reader1", "KŘÍŽ-2026", "edit"},
      {"reader2", "pa&#1051;ss", "edit"},
      {"reader3", "ŽLUŤOUČKÝ kůň", "add"},
      {"admin", "KŘÍŽ-2026", "edit"},
  };
  std::string job = "{\"adds\": [";
  for (const auto& t : typed)
    job += std::string("{\"id\": \"") + t.patientID + "\", \"last\": \"" +
           GetField(1, "^", t.name) + "\", \"first\": \"" + GetField(2, "^", t.name) + "\"}, ";
  job += "{\"id\": \"T8\", \"last\": \"A\\u0085B\", \"first\": \"C\", \"paste\": true}], ";
  job +=
      "\"edits\": [{\"patientID\": \"PEDIT1\", \"first\": \"JAN\"}, {\"patientID\": "
      "\"PIDOLDW1\", \"first\": \"JÜRGEN\"}, {\"patientID\": \"PIDOLDW2\", \"last\": "
      "\"GÖTZE\"}], \"users\": [";
  for (const auto& u : users)
    job += std::string(&u == users ? "" : ", ") + "{\"name\": \"" + u.name +
           "\", \"password\": \"" + u.password + "\", \"via\": \"" + u.via + "\"}";
  job += "]}";
  testsupport::WriteFile(install.dir() + "job.json", job);
  auto run =
      testsupport::Run({"node", std::string(OSTRAPEL_SOURCE_DIR) + "/tests/web/browser_typed.js",
                        "http://127.0.0.1:" + std::to_string(install.webPort()), password,
                        install.dir() + "job.json"},
                       std::chrono::minutes(8));
  ASSERT_EQ(run.exitCode, 0) << run.output;

  // Stored exactly, as UTF-8.
  for (const auto& t : typed) {
    SCOPED_TRACE(t.patientID);
    EXPECT_THAT(run.output, HasSubstr(std::string("added ") + t.patientID +
                                      ": 200 title=Worklist Process menu=true \"Home Users Query "
                                      "Worklist Add To Worklist Added Worklist entry for Patient=" +
                                      t.name + " "));
    EXPECT_EQ(storedHex(t.patientID), hex(t.name));
  }
  // Only the first name changed.
  EXPECT_THAT(run.output, HasSubstr("edit form PEDIT1: PÍŠA | ŠTĚPÁN\n"));
  EXPECT_THAT(run.output, HasSubstr("edited PEDIT1: 200 title=Edit entry in Worklist"));
  EXPECT_EQ(storedHex("PEDIT1"), hex("PÍŠA^JAN"));
  // One box of an older row's name: the whole name stored in UTF-8, the
  // kept part converted from Windows-1252; the list shows it so.
  const struct {
    const char* patientID;
    const char* form;  // last | first, as the edit form showed them
    std::string saved;
  } older[] = {{"PIDOLDW1", "MÜLLER | HANS", "MÜLLER^JÜRGEN"},
               {"PIDOLDW2", "SCHMIDT | JÜRGEN", "GÖTZE^JÜRGEN"}};
  for (const auto& o : older) {
    SCOPED_TRACE(o.patientID);
    EXPECT_THAT(run.output, HasSubstr(std::string("edit form ") + o.patientID + ": " + o.form));
    EXPECT_THAT(run.output, HasSubstr(std::string("edited ") + o.patientID +
                                      ": 200 title=Edit entry in Worklist menu=true \"Home Users "
                                      "Query Worklist Add To Worklist Updated entry in Worklist "));
    EXPECT_THAT(run.output, HasSubstr(std::string("list ") + o.patientID + ": " + o.saved + "\n"));
    EXPECT_EQ(storedHex(o.patientID), hex(o.saved));
  }
  // A pasted control character: refused in the page's frame, nothing stored.
  EXPECT_THAT(
      run.output,
      HasSubstr("added T8: 400 title=Worklist Process menu=true \"Home Users Query Worklist Add "
                "To Worklist ERROR, Patient Name holds a control character Developed by"));
  EXPECT_EQ(select("SELECT count(*) FROM Worklist WHERE PatientID='T8'"),
            std::vector<std::string>{"0;"});
  // Each password logs in as the browser sends it.
  for (const auto& u : users) {
    SCOPED_TRACE(u.name);
    EXPECT_THAT(run.output,
                HasSubstr(std::string("password ") + u.name + ": " +
                          (std::string(u.via) == "add" ? "Added new entry to users"
                                                       : "200 title=Edit entry in Users")));
    EXPECT_THAT(run.output, HasSubstr(std::string("login ") + u.name + ": 200 title=WEB Server\n"));
  }

  // The modality is offered each name exactly.
  testsupport::TempDir work;
  auto offered = servicekit::OfferedEntries(install.port(), work.path());
  auto accession = [&](const std::string& patientID) {
    const auto rows =
        select("SELECT AccessionNumber FROM Worklist WHERE PatientID='" + patientID + "'");
    return rows.size() == 1 ? rows[0].substr(0, rows[0].size() - 1) : std::string();
  };
  for (const auto& t : typed) {
    const std::string acc = accession(t.patientID);
    ASSERT_TRUE(offered.count(acc)) << t.patientID << " " << acc;
    EXPECT_TRUE(servicekit::ShowsName(offered[acc], t.name, "ISO_IR 192")) << t.patientID;
  }
  ASSERT_TRUE(offered.count("EDIT1"));
  EXPECT_TRUE(servicekit::ShowsName(offered["EDIT1"], "PÍŠA^JAN", "ISO_IR 192"));
  ASSERT_TRUE(offered.count("OLDW1") && offered.count("OLDW2"));
  EXPECT_TRUE(servicekit::ShowsName(offered["OLDW1"], "MÜLLER^JÜRGEN"));
  EXPECT_TRUE(servicekit::ShowsName(offered["OLDW2"], "GÖTZE^JÜRGEN"));
  EXPECT_EQ(install.Stop(), 0);
}

// A logged-in administrator visits another site's pages: whether they send
// the browser to a page that changes data by a clicked link or a script,
// post a form to it or load it as a picture, nothing changes; a page of
// the same site cannot show the service's pages in a frame, where a click
// would act for the administrator. Other systems keep changing entries by
// GET and POST.
TEST(Browser, PagesOfAnotherSiteChangeNothing) {
  REQUIRE_PEERS({"node", "chromium", "curl"}, {"playwright-core"});
  const std::string password = "browser pw";
  servicekit::Installation install("InitialAdminPassword=" + password + "\n");
  install.Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
  {
    SQLdb db("quillon", kOpenReadWrite, install.dir());
    UserDB clerk;
    clerk.UserName = "clerk";
    clerk.PassWord = "clerk pw";
    ASSERT_TRUE(clerk.Insert(db));
  }
  ASSERT_TRUE(install.Start());
  ASSERT_TRUE(testsupport::WaitForPort(install.webPort()));
  auto select = [&](const std::string& sql) { return servicekit::Select(install.dir(), sql); };
  const auto usersBefore = select("SELECT * FROM Users ORDER BY UserName");
  const auto worklistBefore = select("SELECT * FROM Worklist");

  const std::vector<std::string> changes = {
      "/display_users?UserName=evil&PassWord=evil&Rights=1&AddNew=Add+New",
      "/form_wlquery?CHECK=on&AccessionNumber=ACC1&PatientID=PIDACC1&SPSDate=11/18/2019"
      "&Delete=Delete",
      "/edit_users?UserName=admin&PassWord=&Rights=2&Save=Save",
      "/wlsetstatus?AccessionNumber=ACC1&SPSStatus=COMPLETED",
      "/wlprocess?PatientID=EV1&PatientName=EVIL&PatientBD=19700101&PatientSex=M&Modality=CT"
      "&StartDate=20191118&AccessionNumber=EVIL1",
      "/edit_wlquery?AccessionNumber=ACC1&Status=DISCONTINUED&Save=Save",
      "/form_users?CHECK=on&UserName=clerk&PassWord=&Rights=0&Delete=Delete",
  };
  std::vector<std::string> argv = {
      "node", std::string(OSTRAPEL_SOURCE_DIR) + "/tests/web/cross_site_attack.js",
      LanUrl(install.webPort()), password};
  argv.insert(argv.end(), changes.begin(), changes.end());
  const std::vector<std::string> framed = {"/", "/worklist",
                                           "/display_wlquery?PatientID=PIDACC1&Query=Query"};
  argv.push_back("--frame");
  argv.insert(argv.end(), framed.begin(), framed.end());
  auto run = testsupport::Run(argv, std::chrono::minutes(8));
  ASSERT_EQ(run.exitCode, 0) << run.output;

  // Every navigation reached the service with the credentials and was
  // refused; a picture was asked for (the browser sends it no credentials
  // and keeps the answer from the page).
  for (const std::string& target : changes) {
    for (const char* how : {"link", "script", "form"})
      EXPECT_THAT(run.output, HasSubstr(std::string("attack ") + how + " " + target + ": 403\n"));
    const std::string picture = "attack picture " + target + ": ";
    EXPECT_THAT(run.output, HasSubstr(picture));
    EXPECT_THAT(run.output, testing::Not(HasSubstr(picture + "0\n")));
    EXPECT_THAT(run.output, testing::Not(HasSubstr(picture + "200\n")));
  }
  for (const std::string& target : framed)
    EXPECT_THAT(run.output, HasSubstr("framed " + target + ": refused\n"));
  EXPECT_EQ(select("SELECT * FROM Users ORDER BY UserName"), usersBefore);
  EXPECT_EQ(select("SELECT * FROM Worklist"), worklistBefore);

  // Other systems, by GET and by POST.
  const std::string base = "http://127.0.0.1:" + std::to_string(install.webPort());
  const std::vector<std::string> curl = {"curl", "-s", "-u", "admin:" + password};
  auto withCurl = [&](std::vector<std::string> args) {
    std::vector<std::string> all = curl;
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::Run(all).output;
  };
  EXPECT_THAT(withCurl({base + "/wlsetstatus?AccessionNumber=ACC1&SPSStatus=COMPLETED"}),
              HasSubstr("Updated Worklist entry for Accession Number=ACC1"));
  EXPECT_EQ(select("SELECT SPSStatus FROM Worklist WHERE AccessionNumber='ACC1'"),
            std::vector<std::string>{"COMPLETED;"});
  EXPECT_THAT(
      withCurl({"--data", "AccessionNumber=ACC1&SPSStatus=DISCONTINUED", base + "/wlsetstatus"}),
      HasSubstr("Updated Worklist entry for Accession Number=ACC1"));
  EXPECT_EQ(select("SELECT SPSStatus FROM Worklist WHERE AccessionNumber='ACC1'"),
            std::vector<std::string>{"DISCONTINUED;"});
  const std::string fields =
      "PatientID=RIS1&PatientName=BY^RIS&PatientBD=19700101&PatientSex=F&Modality=MR"
      "&StartDate=20191118&AccessionNumber=";
  EXPECT_THAT(withCurl({base + "/wlprocess?" + fields + "RISGET"}),
              HasSubstr("Added Worklist entry for Patient=BY^RIS"));
  EXPECT_THAT(withCurl({"--data", fields + "RISPOST", base + "/wlprocess"}),
              HasSubstr("Added Worklist entry for Patient=BY^RIS"));
  EXPECT_EQ(select("SELECT AccessionNumber FROM Worklist WHERE PatientID='RIS1' ORDER BY 1"),
            (std::vector<std::string>{"RISGET;", "RISPOST;"}));
  EXPECT_EQ(install.Stop(), 0);
}

}  // namespace
