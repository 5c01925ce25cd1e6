// A folder of its own for a fuzz target that needs the service's files (the
// settings file, the database): made once per process below $TMPDIR (else
// /dev/shm, else /tmp), laid out as an installation, and removed when the
// process ends. The settings writes and the database commits sync every
// time: in memory that costs little, on a disk it would be most of a run.
#pragma once

#include <string>

// The folder, ending with '/'. The first call makes it, points
// ServiceSettings' folders at it and, when `withDatabase` is set, creates
// database/quillon.db with its tables. Aborts the process when it cannot,
// since every run after that would test nothing.
const std::string& FuzzServiceFolder(bool withDatabase);
