// DescDB: the lookup table StudyDescription of the web entry form.
#include "db/DescDB.h"

#include "db/SQLdb.h"

namespace {

const char kCreateStudyDescription[] =
    "CREATE TABLE StudyDescription (Code INTEGER PRIMARY KEY,Modality VARCHAR(16),"
    "Description VARCHAR(64));";

}  // namespace

bool DescDB::CreateTable(SQLdb& db) { return db.Exec(kCreateStudyDescription) == 0; }
