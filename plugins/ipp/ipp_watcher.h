// The job watcher: after a printer took a job, its state is asked for (Get-Job-Attributes) every
// interval until the job is finished or unknown, and each answer goes to the status monitor
// (2058). The jobs watched are kept in "IPPPORT.INI", so watching resumes after a restart.
#pragma once

#include <string>

#include "plugins/ipp/ipp_port.h"

namespace ipp {

// Polls the job once at once (on the caller's thread) and watches it when it is not finished;
// true when it is watched.
bool watchJob(IppContext& port, DWORD printerId, DWORD jobId, const std::string& jobUri);
// The poll interval of every port, in seconds.
void setWatchInterval(DWORD seconds);
// Watches again what the profile file lists for the port (numbered anew).
void restoreWatchedJobs(IppContext& port);
// The port's jobs leave the list; the profile keeps them for the port's return.
void letGoOfPort(IppContext& port);
// How many of the port's jobs are watched.
size_t watchedJobsOf(const IppContext& port);
// The port's jobs leave the list and the profile file.
void removeWatchedJobs(IppContext& port);
// The job that the watcher follows for port `portName` whose spooler job number or printer URI
// is `which`: Cancel-Job at the printer, with the port's settings, and then it is watched no
// more. ERROR_SUCCESS; ERROR_NOT_FOUND when no such job is watched; ERROR_BAD_NET_RESP, with
// the reason, when the printer did not cancel it. `uri` gets the job's URI.
DWORD cancelWatchedJob(const std::string& portName, const std::string& which, std::string& uri,
                       std::string& reason);

// Stops the polling thread (waiting for a round in progress) before the plug-in goes.
void stopWatcher();
// The profile file in use.
std::string profilePath();

}  // namespace ipp
