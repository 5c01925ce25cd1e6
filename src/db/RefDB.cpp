// RefDB: the lookup table Referrers of the web entry form.
#include "db/RefDB.h"

#include "db/SQLdb.h"

namespace {

const char kCreateReferrers[] =
    "CREATE TABLE Referrers (Name VARCHAR(64) PRIMARY KEY,Address VARCHAR(64),Phone VARCHAR(16),"
    "Email VARCHAR(32));";

}  // namespace

bool RefDB::CreateTable(SQLdb& db) { return db.Exec(kCreateReferrers) == 0; }
