// The entry of the service program VANTIK.
#pragma once

// Without arguments the service runs in the foreground until SIGTERM or
// SIGINT; "--install" / "--uninstall" write or remove the systemd unit
// Quillon_Ostrapel.service; "--create-database" makes database/quillon.db
// beside the program when it is missing (the run script uses it). Returns
// the process exit code.
int ServiceProgramMain(int argc, char** argv);
