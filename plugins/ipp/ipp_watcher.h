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
// Stops the polling thread (waiting for a round in progress) before the plug-in goes.
void stopWatcher();
// The profile file in use.
std::string profilePath();

}  // namespace ipp
