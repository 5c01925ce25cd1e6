// Tests of the order file import on a real folder and database: HL7 files
// with every line end, XML orders, duplicates, names and extensions, and the
// files that must be left for the next poll.
#include "hl7/HL7FileImport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/TextEncoding.h"
#include "db/WorklistDB.h"
#include "hl7/HL7Message.h"
#include "hl7/THL7Server.h"
#include "support/HL7TestSupport.h"

using namespace hl7test;
namespace fs = std::filesystem;

namespace {

class Hl7folderTest : public ServiceFolder {
 protected:
  std::string In(const std::string& name) const { return ServiceSettings::HL7InDir + name; }
  std::string Out(const std::string& name) const { return ServiceSettings::HL7OutDir + name; }
  void Drop(const std::string& name, const std::string& content) const {
    testsupport::WriteFile(In(name), content);
  }
  // The one line of a result file, or "<none>".
  std::string Result(const std::string& name) const {
    if (!testsupport::FileExists(Out(name))) return "<none>";
    return testsupport::ReadFile(Out(name));
  }
};

const char kXmlOrder[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Order PatientID=\"X1\" PatientsName=\"ROE^RICHARD\" AccessionNumber=\"XA1\" "
    "Modality=\"MR\" StudyStatus=\"SCHEDULED\" ScheduledProcedureStepStartDate=\"20260310\"/>\n";

}  // namespace

TEST_F(Hl7folderTest, HL7FilesWithEveryLineEnd) {
  Drop("cr.hl7", NewOrder("F1", "FCR"));
  Drop("lf.hl7", Join({Msh("F2"), Seg("PID", {{3, "P2"}, {5, "A^B"}}), Seg("ORC", {{1, "NW"}}),
                       Seg("OBR", {{18, "FLF"}, {24, "CT"}})},
                      "\n"));
  Drop("crlf.txt", Join({Msh("F3"), Seg("PID", {{3, "P3"}, {5, "C^D"}}), Seg("ORC", {{1, "NW"}}),
                         Seg("OBR", {{18, "FCRLF"}, {24, "CT"}})},
                        "\r\n"));
  Drop("noext", NewOrder("F4", "FNOEXT"));
  CheckHL7Messages();
  for (const char* name : {"cr.hl7", "lf.hl7", "crlf.txt", "noext"}) {
    EXPECT_EQ(Result(name), "Message Processed\r\n") << name;
    EXPECT_FALSE(testsupport::FileExists(In(name))) << name;
  }
  for (const char* acc : {"FCR", "FLF", "FCRLF", "FNOEXT"}) EXPECT_TRUE(Entry(acc)) << acc;
  int results = 0;
  for (const auto& e : fs::directory_iterator(ServiceSettings::HL7OutDir)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
    ++results;
  }
  EXPECT_EQ(results, 4);
  EXPECT_TRUE(LogHas("INFO, HL7FileProcess, Message Processed"));
}

TEST_F(Hl7folderTest, XmlOrders) {
  Drop("order.xml", kXmlOrder);
  // Attributes on lines of their own, tab-separated, without a status.
  Drop("lines.xml",
       "<Order\nPatientID=\"X2\"\r\nPatientsName=\"LINE^LISA\"\tAccessionNumber=\"XA2\"\n"
       "Modality=\"CT\"\npatientid=\"ignored\" Unknown=\"x\" "
       "ScheduledProcedureStepDescription=\"two lines &amp; more\"/>");
  CheckHL7Messages();
  EXPECT_EQ(Result("order.xml"), "Message Processed\r\n");
  EXPECT_EQ(Result("lines.xml"), "Message Processed\r\n");
  auto a = Entry("XA1"), b = Entry("XA2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[SPSStatus], "SCHEDULED");
  EXPECT_EQ((*a)[PatientName], "ROE^RICHARD");
  EXPECT_EQ((*a)[SPSDate], "20260310");
  EXPECT_FALSE((*a)[StudyInstanceUID].empty());
  EXPECT_EQ((*b)[SPSStatus], "");  // no StudyStatus: no default
  EXPECT_EQ((*b)[SPSID], "");
  EXPECT_EQ((*b)[ScheduledStation], "");
  EXPECT_EQ((*b)[PatientID], "X2");
  EXPECT_EQ((*b)[SPSDescription], "two lines & more");

  // Another order under the same accession number: a duplicate.
  std::string other = kXmlOrder;
  other.replace(other.find("RICHARD"), 7, "ROBERT");
  Drop("order.xml", other);
  CheckHL7Messages();
  EXPECT_EQ(Result("order.xml"), "ERROR processing XML document\r\n");
  EXPECT_TRUE(LogHas("ERROR, ProcessXML, proc->Insert, status=1"));
  EXPECT_FALSE(testsupport::FileExists(In("order.xml")));
}

TEST_F(Hl7folderTest, ErrorsStillGetResultAndDeletion) {
  ASSERT_EQ(ProcessHL7Message(NewOrder("D0", "DUP")).result, WorklistResult::Done);
  Drop("dup.hl7", NewOrder("D1", "DUP", "ANOTHER"));
  Drop("caps.XML", kXmlOrder);  // only ".xml" is XML: this is an HL7 text without an order
  Drop("empty.xml", "");
  CheckHL7Messages();
  EXPECT_EQ(Result("dup.hl7"), "ERROR processing HL7 Message\r\n");
  EXPECT_EQ(Result("caps.XML"), "ERROR processing HL7 Message\r\n");
  EXPECT_EQ(Result("empty.xml"), "ERROR processing XML document\r\n");
  for (const char* name : {"dup.hl7", "caps.XML", "empty.xml"})
    EXPECT_FALSE(testsupport::FileExists(In(name))) << name;
  EXPECT_FALSE(Entry("XA1"));
}

TEST_F(Hl7folderTest, SubfolderAndOldResultFile) {
  fs::create_directories(In("sub"));
  testsupport::WriteFile(In("sub/inner.hl7"), NewOrder("S1", "SUB1"));
  testsupport::WriteFile(Out("again.hl7"), "an older result that is longer\r\n");
  Drop("again.hl7", NewOrder("S2", "AGAIN"));
  CheckHL7Messages();
  EXPECT_TRUE(testsupport::FileExists(In("sub/inner.hl7")));
  EXPECT_FALSE(Entry("SUB1"));
  EXPECT_EQ(Result("again.hl7"), "Message Processed\r\n");
}

TEST_F(Hl7folderTest, UnwritableResultIsLeftForTheNextPoll) {
  // Its result file cannot be written: a folder has that name.
  Drop("blocked.hl7", NewOrder("B1", "BLOCK1"));
  fs::create_directories(Out("blocked.hl7"));
  CheckHL7Messages();
  EXPECT_TRUE(testsupport::FileExists(In("blocked.hl7")));
  EXPECT_TRUE(LogHas("ERROR, CheckHL7Messages, writing: " + Out("blocked.hl7")));
  EXPECT_FALSE(Entry("BLOCK1"));  // not processed at all

  // Once the way is free, the next poll takes it.
  fs::remove(Out("blocked.hl7"));
  CheckHL7Messages();
  EXPECT_FALSE(testsupport::FileExists(In("blocked.hl7")));
  EXPECT_EQ(Result("blocked.hl7"), "Message Processed\r\n");
  EXPECT_TRUE(Entry("BLOCK1"));
}

// Files that could never be imported are answered once, with an error text
// in their result file, and not met again at every poll: one too large to
// be read, and one whose name leaves no room for a hidden name derived
// from it.
TEST_F(Hl7folderTest, TooLargeOrLongNamedFilesAreAnsweredOnce) {
  Drop("huge.hl7", "");
  fs::resize_file(In("huge.hl7"), HL7FileImportMaxBytes + 1);   // sparse: no disk
  const std::string longName = std::string(250, 'n') + ".hl7";  // 254 bytes, the most is 255
  Drop(longName, NewOrder("N1", "LONG1"));
  CheckHL7Messages();
  EXPECT_EQ(Result("huge.hl7"), "ERROR, " + In("huge.hl7") + " is larger than 67108864 bytes\r\n");
  EXPECT_FALSE(testsupport::FileExists(In("huge.hl7")));
  EXPECT_EQ(Result(longName), "Message Processed\r\n");
  EXPECT_FALSE(testsupport::FileExists(In(longName)));
  EXPECT_TRUE(Entry("LONG1"));
  for (const auto& e : fs::directory_iterator(ServiceSettings::HL7OutDir))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

// The service runs as root: links planted in either folder must not make
// it write or read a file outside them. A result goes to a new file and
// replaces a link of its name, never writes through it; an input that is a
// link is left alone, reported once.
TEST_F(Hl7folderTest, PlantedLinksNeverReachOutside) {
  const std::string outside = dir.file("outside.txt");
  testsupport::WriteFile(outside, "precious\n");
  Drop("order.hl7", NewOrder("L1", "LINK1"));
  fs::create_symlink(outside, Out(".order.hl7.part"));
  fs::create_symlink(outside, Out("order.hl7"));
  const std::string outsideOrder = dir.file("outside.hl7");
  testsupport::WriteFile(outsideOrder, NewOrder("L2", "LINK2"));
  fs::create_symlink(outsideOrder, In("linked.hl7"));

  CheckHL7Messages();
  CheckHL7Messages();
  EXPECT_EQ(testsupport::ReadFile(outside), "precious\n");
  EXPECT_FALSE(fs::is_symlink(Out("order.hl7")));
  EXPECT_EQ(Result("order.hl7"), "Message Processed\r\n");
  EXPECT_TRUE(Entry("LINK1"));

  EXPECT_TRUE(fs::is_symlink(In("linked.hl7")));
  EXPECT_EQ(testsupport::ReadFile(outsideOrder), NewOrder("L2", "LINK2"));
  EXPECT_FALSE(Entry("LINK2"));
  EXPECT_FALSE(testsupport::FileExists(Out("linked.hl7")));
  const std::string log = LogText();
  const std::string warning = "WARNING, CheckHL7Messages, linked.hl7 is a link, left alone";
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "reported once";
  EXPECT_NE(log.find(warning), std::string::npos);
}

// An input that cannot be deleted is imported once: its result stays
// "Message Processed" instead of turning into a duplicate's error at every
// later poll. An append-only folder lets files in but none out.
TEST_F(Hl7folderTest, AnInputThatCannotBeDeletedIsImportedOnce) {
  Drop("stuck.hl7", NewOrder("U1", "STUCK1"));
  auto chattr = testsupport::Run({"chattr", "+a", ServiceSettings::HL7InDir});
  ASSERT_EQ(chattr.exitCode, 0) << "needs root with CAP_LINUX_IMMUTABLE on ext4: " << chattr.output;
  CheckHL7Messages();
  CheckHL7Messages();
  auto undo = testsupport::Run({"chattr", "-a", ServiceSettings::HL7InDir});
  EXPECT_EQ(undo.exitCode, 0) << undo.output;
  EXPECT_TRUE(testsupport::FileExists(In("stuck.hl7")));
  EXPECT_EQ(Result("stuck.hl7"), "Message Processed\r\n");
  EXPECT_TRUE(Entry("STUCK1"));
  const std::string log = LogText();
  EXPECT_EQ(log.find("INFO, HL7FileProcess, "), log.rfind("INFO, HL7FileProcess, "));
  EXPECT_NE(log.find("ERROR, CheckHL7Messages, deleting: stuck.hl7, "), std::string::npos);

  // A new file of that name is an order of its own.
  Drop("stuck.hl7", NewOrder("U2", "STUCK2"));
  CheckHL7Messages();
  EXPECT_TRUE(Entry("STUCK2"));
  EXPECT_FALSE(testsupport::FileExists(In("stuck.hl7")));
}

TEST_F(Hl7folderTest, MissingFileAndMissingFolderName) {
  EXPECT_EQ(HL7FileProcess(In("gone.hl7")), "ERROR, " + In("gone.hl7") + " does not exists!");
  ServiceSettings::HL7InDir.clear();
  CheckHL7Messages();
  EXPECT_TRUE(LogHas("ERROR, CheckHL7Messages, folder name is empty"));
}

TEST_F(Hl7folderTest, SetXMLFieldNamesAreExact) {
  WorklistDB r;
  SetXMLField(r, "RequestingPhysician", "DOC");
  SetXMLField(r, "ScheduledPerformingPhysiciansName", "PERF");
  SetXMLField(r, "ScheduledProcedureStepStartTime", "0930");
  SetXMLField(r, "ScheduledProcedureStepID", "SPS1");
  SetXMLField(r, "RequestedProcedureID", "RP1");
  SetXMLField(r, "PatientsSex", "F");
  SetXMLField(r, "PatientsBirthDate", "19700101");
  SetXMLField(r, "PatientTransport", "BED");
  SetXMLField(r, "RequestedProcedureDescription", "RPD");
  SetXMLField(r, "modality", "no");
  SetXMLField(r, "Modality ", "no");
  EXPECT_EQ(r.ReferringPhysician, "DOC");
  EXPECT_EQ(r.PerformingPhysician, "PERF");
  EXPECT_EQ(r.SPSTime, "0930");
  EXPECT_EQ(r.SPSID, "SPS1");
  EXPECT_EQ(r.RequestedProcedureID, "RP1");
  EXPECT_EQ(r.PatientSex, "F");
  EXPECT_EQ(r.PatientBD, "19700101");
  EXPECT_EQ(r.PatientTransport, "BED");
  EXPECT_EQ(r.RequestedProcedureDescription, "RPD");
  EXPECT_EQ(r.Modality, "");
}

namespace {

struct XmlCase {
  const char* name;
  std::string declaration;  // "" for none
  std::string patientName;  // the attribute's bytes
  std::string stored;       // "" when the file is refused
};

std::string Latin1(const std::string& utf8) {
  std::string out;
  EXPECT_TRUE(Utf8ToLatin1(utf8, out)) << utf8;
  return out;
}

}  // namespace

// An XML order is read in the encoding its declaration names (without one:
// UTF-8 when it is valid UTF-8, else ISO 8859-1) and stored as UTF-8, every
// character the encoding has; bytes it does not define, a control character
// (a literal line break is a blank in XML, a reference to one is not) or a
// backslash in a name refuse the file.
TEST_F(Hl7folderTest, XmlOrdersInTheirDeclaredEncoding) {
  const std::string name = "MÜLLER^FRANÇOIS";
  const std::vector<XmlCase> cases = {
      {"UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", name, name},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", Latin1(name), name},
      {"windows-1252", "<?xml version=\"1.0\" encoding = \"windows-1252\"?>", Latin1(name), name},
      {"no declaration, UTF-8", "", name, name},
      {"no declaration, 8-bit", "", Latin1(name), name},
      {"ISO-8859-15", "<?xml version=\"1.0\" encoding=\"iso-8859-15\"?>", Latin1(name), name},
      {"UTF-8 declared, Latin-1 sent", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", Latin1(name),
       ""},
      {"an encoding not read", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "DOE", ""},
      {"UTF-8 beyond Latin-1", "", "山田^太郎", "山田^太郎"},
      {"ISO-8859-2", "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?>",
       testsupport::Encoded("DVOŘÁK^ANTONÍN", "ISO-8859-2"), "DVOŘÁK^ANTONÍN"},
      {"ISO-8859-5", "<?xml version=\"1.0\" encoding=\"iso-8859-5\"?>",
       testsupport::Encoded("ИВАНОВ^ИВАН", "ISO-8859-5"), "ИВАНОВ^ИВАН"},
      {"ISO-8859-7, a byte it leaves empty", "<?xml version=\"1.0\" encoding=\"ISO-8859-7\"?>",
       "\xC1\xAE", ""},
      {"a backslash", "", "DOE\\SMITH", ""},
      {"a backslash in ISO-8859-2", "<?xml version='1.0' encoding='iso-8859-2'?>",
       testsupport::Encoded("DVOŘÁK\\ANTONÍN", "ISO-8859-2"), ""},
      {"a line break, which XML reads as a blank", "", "DOE\r\nJANE", "DOE JANE"},
      {"a line feed by reference", "", "DOE&#10;JANE", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string acc = "XE" + std::to_string(++n);
    Drop("e.xml", c.declaration + "\n<Order PatientID=\"X1\" PatientsName=\"" + c.patientName +
                      "\" AccessionNumber=\"" + acc +
                      "\" Modality=\"MR\" StudyStatus=\"SCHEDULED\"/>");
    CheckHL7Messages();
    auto row = Entry(acc);
    if (c.stored.empty()) {
      EXPECT_EQ(Result("e.xml"), "ERROR processing XML document\r\n");
      EXPECT_FALSE(row);
    } else {
      EXPECT_EQ(Result("e.xml"), "Message Processed\r\n");
      ASSERT_TRUE(row);
      EXPECT_EQ((*row)[PatientName], c.stored);
    }
  }
  EXPECT_TRUE(LogHas("ERROR, ProcessXML, PatientsName holds bytes that are not valid ISO-8859-7"));
  EXPECT_TRUE(LogHas("ERROR, ProcessXML, PatientsName holds a backslash"));
  // The refused value as the log shows it: in UTF-8, whatever the file's encoding.
  EXPECT_TRUE(LogHas("PatientsName holds a backslash, which separates the values of a DICOM "
                     "element: DVOŘÁK\\ANTONÍN\n"));
  EXPECT_TRUE(IsValidUtf8(LogText()));
  EXPECT_TRUE(
      LogHas("ERROR, ProcessXML, the declared encoding UTF-16 is not one this system reads"));

  Drop("long.xml", "<Order PatientID=\"X1\" PatientsName=\"A\" AccessionNumber=\"" +
                       std::string(17, '1') + "\" Modality=\"MR\"/>");
  CheckHL7Messages();
  EXPECT_EQ(Result("long.xml"), "ERROR processing XML document\r\n");
  EXPECT_TRUE(LogHas("ERROR, ProcessXML, AccessionNumber is longer than 16 characters"));

  // Descriptions are free text: a backslash is stored as '/', with a line.
  Drop("free.xml",
       "<Order PatientID=\"X1\" PatientsName=\"A\" AccessionNumber=\"XF1\" Modality=\"MR\" "
       "RequestedProcedureDescription=\"CT Thorax \\ Abdomen\" "
       "ScheduledProcedureStepDescription=\"CT^Thorax\" PatientTransport=\"BED\\CHAIR\"/>");
  CheckHL7Messages();
  EXPECT_EQ(Result("free.xml"), "Message Processed\r\n");
  auto row = Entry("XF1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[RequestedProcedureDescription], "CT Thorax / Abdomen");
  EXPECT_EQ((*row)[SPSDescription], "CT^Thorax");  // components of the step description
  EXPECT_EQ((*row)[PatientTransport], "BED/CHAIR");
  EXPECT_TRUE(
      LogHas("WARNING, ProcessXML, RequestedProcedureDescription holds a separator that "
             "one DICOM value cannot carry, stored with '/' in its place: CT Thorax \\ "
             "Abdomen"));
}

// The service killed after an order was stored but before its file was
// removed: the file, imported again, gets the ordinary result as long as the
// stored entry is still what it asks; while the step is started or done, the
// file gets the error result and nothing changes.
TEST_F(Hl7folderTest, AFileImportedAgainIsProcessedOnlyWhileItsEntryIsAsItAsks) {
  const std::string hl7 = NewOrder("K1", "KILL1");
  Drop("kill.hl7", hl7);
  Drop("kill.xml", kXmlOrder);
  CheckHL7Messages();
  ASSERT_EQ(Result("kill.hl7"), "Message Processed\r\n");
  ASSERT_EQ(Result("kill.xml"), "Message Processed\r\n");
  const struct {
    const char* change;  // what happened to both entries since the first import
    const char* hl7Result;
    const char* xmlResult;
  } cases[] = {
      {"", "Message Processed", "Message Processed"},
      {"SPSStatus='IN PROGRESS'", "ERROR processing HL7 Message", "ERROR processing XML document"},
      {"SPSStatus='COMPLETED', SOPInstanceUID='1.2.3'", "ERROR processing HL7 Message",
       "ERROR processing XML document"},
      {"SPSStatus='SCHEDULED'", "Message Processed", "Message Processed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    if (*c.change != '\0') {
      SQLdb db("quillon", kOpenReadWrite);
      ASSERT_EQ(db.Exec(std::string("UPDATE Worklist SET ") + c.change), 0);
    }
    const auto before = Rows("SELECT * FROM Worklist ORDER BY AccessionNumber");
    Drop("kill.hl7", hl7);
    Drop("kill.xml", kXmlOrder);
    CheckHL7Messages();
    EXPECT_EQ(Result("kill.hl7"), std::string(c.hl7Result) + "\r\n");
    EXPECT_EQ(Result("kill.xml"), std::string(c.xmlResult) + "\r\n");
    EXPECT_EQ(Rows("SELECT * FROM Worklist ORDER BY AccessionNumber"), before);
  }
  EXPECT_TRUE(
      LogHas("INFO, ProcessXML, order for AccessionNumber=XA1 is stored already, unchanged"));
  EXPECT_TRUE(LogHas("ERROR, ProcessXML, proc->Insert, status=1"));
}

// A file carries one order. One that gives a field more than once (a batch
// of orders, two files joined) would mix two patients in one entry: it is
// refused whole with a line that says why. Fields spread over nested tags
// are still one order.
TEST_F(Hl7folderTest, AFileOfMoreThanOneOrderIsRefusedWhole) {
  Drop("batch.xml",
       "<?xml version='1.0' encoding='UTF-8'?>\n<Orders><Order PatientID=\"B1\" "
       "PatientsName=\"FIRST^FAY\" PatientsBirthDate=\"19500101\" AccessionNumber=\"BA1\" "
       "Modality=\"CT\" StudyStatus=\"SCHEDULED\" ScheduledProcedureStepDescription=\"CT HEAD\" />"
       "<Order PatientID=\"B2\" PatientsName=\"SECOND^SAM\" AccessionNumber=\"BA2\" "
       "Modality=\"MR\" StudyStatus=\"SCHEDULED\" /></Orders>");
  Drop("twice.xml",
       "<Order PatientID=\"T1\" PatientsName=\"A^B\" AccessionNumber=\"TA1\" Modality=\"CT\" "
       "AccessionNumber=\"TA2\"/>");
  Drop("joined.xml", std::string(kXmlOrder) + kXmlOrder);
  Drop("nested.xml",
       "<Order PatientID=\"N1\" PatientsName=\"NEST^NED\"><Step AccessionNumber=\"NA1\" "
       "Modality=\"CT\" StudyStatus=\"SCHEDULED\"/></Order>");
  CheckHL7Messages();
  for (const char* name : {"batch.xml", "twice.xml", "joined.xml"}) {
    EXPECT_EQ(Result(name), "ERROR processing XML document\r\n") << name;
    EXPECT_FALSE(testsupport::FileExists(In(name))) << name;
  }
  EXPECT_EQ(Result("nested.xml"), "Message Processed\r\n");
  EXPECT_EQ(Rows("SELECT AccessionNumber, PatientID FROM Worklist"),
            std::vector<std::string>{"NA1;N1;"});
  EXPECT_TRUE(
      LogHas("ERROR, ProcessXML, the document holds more than one order: PatientID is given 2 "
             "times, and a file carries one order; nothing stored\n"));
  EXPECT_TRUE(LogHas(
      "ERROR, ProcessXML, the document gives AccessionNumber twice in one tag; nothing stored\n"));
}

// The start date and time of an order file must exist, or the file is
// refused naming the field and nothing is stored; an empty one stays as
// the file leaves it.
TEST_F(Hl7folderTest, DatesAndTimesThatDoNotExistRefuseTheFile) {
  const struct {
    const char* attribute;
    const char* value;
    bool stored;
  } cases[] = {
      {"ScheduledProcedureStepStartDate", "20240229", true},
      {"ScheduledProcedureStepStartDate", "20261332", false},
      {"ScheduledProcedureStepStartDate", "2026-03-10", false},
      {"ScheduledProcedureStepStartTime", "0930", true},
      {"ScheduledProcedureStepStartTime", "093015.123456", true},
      {"ScheduledProcedureStepStartTime", "", true},
      {"ScheduledProcedureStepStartTime", "2561", false},
      {"ScheduledProcedureStepStartTime", "09:30", false},
      // A birth date never hides the exam: it is stored as the RIS sent it.
      {"PatientsBirthDate", "19810229", true},
      {"PatientsBirthDate", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + "=" + c.value);
    const std::string acc = "XD" + std::to_string(++n);
    Drop("d.xml", "<Order PatientID=\"X1\" PatientsName=\"DAY^DAN\" AccessionNumber=\"" + acc +
                      "\" Modality=\"MR\" StudyStatus=\"SCHEDULED\" " + c.attribute + "=\"" +
                      c.value + "\"/>");
    CheckHL7Messages();
    EXPECT_EQ(Result("d.xml"),
              c.stored ? "Message Processed\r\n" : "ERROR processing XML document\r\n");
    EXPECT_EQ(Entry(acc).has_value(), c.stored);
  }
  EXPECT_TRUE(
      LogHas("ERROR, ProcessXML, ScheduledProcedureStepStartDate is not a date of the "
             "calendar (yyyymmdd): 20261332\n"));
  EXPECT_TRUE(LogHas("ERROR, ProcessXML, ScheduledProcedureStepStartTime is not a time of day"));

  Drop("d.hl7",
       Join({Msh("D1"), Seg("PID", {{3, "P1"}, {5, "DAY^DAN"}}),
             Seg("ORC", {{1, "NW"}, {7, "^^^20261332"}}), Seg("OBR", {{18, "XDH"}, {24, "CT"}})}));
  CheckHL7Messages();
  EXPECT_EQ(Result("d.hl7"), "ERROR processing HL7 Message\r\n");
  EXPECT_FALSE(Entry("XDH"));
  EXPECT_TRUE(LogHas("ERROR, ParseORM, ORC-7 (Start Date/Time) holds a date that does not exist"));
}

// ElementTree writes a line break in an attribute as &#10; and a tab as
// &#09;: in free text each is a blank, as XML reads a raw line break, and
// the order is stored. In a name it still refuses the file (above).
TEST_F(Hl7folderTest, LineBreaksAndTabsInXmlFreeTextAreBlanks) {
  Drop("free.xml",
       "<Order PatientID=\"X1\" PatientsName=\"FREE^FAY\" AccessionNumber=\"XL1\" "
       "Modality=\"MR\" StudyStatus=\"SCHEDULED\" "
       "RequestedProcedureDescription=\"CT Thorax&#10;mit KM\" "
       "ScheduledProcedureStepDescription=\"Thorax&#13;&#10;Abdomen&#09;Becken\" "
       "PatientTransport=\"BED&#xA;OXYGEN\"/>");
  CheckHL7Messages();
  EXPECT_EQ(Result("free.xml"), "Message Processed\r\n");
  auto row = Entry("XL1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[RequestedProcedureDescription], "CT Thorax mit KM");
  EXPECT_EQ((*row)[SPSDescription], "Thorax Abdomen Becken");
  EXPECT_EQ((*row)[PatientTransport], "BED OXYGEN");
}
