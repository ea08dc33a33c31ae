// Printer and job queries over the spooler, shared by the plug-ins.
#pragma once

#include "portkit/utility.h"
#include "win/types.h"

// What GetJobSize answers when the job's record could not be read after its size was known.
#define CM_JOB_SIZE_FAILED (static_cast<DWORD>(-1))

extern "C" {

// The printer's status bits (PRINTER_INFO_2); 0 and FALSE when they cannot be read.
PORTKIT_API BOOL GetPrinterStatus(HANDLE printer, DWORD* status);
// The job's status bits (JOB_INFO_1); 0 and FALSE when they cannot be read.
PORTKIT_API BOOL GetJobStatus(HANDLE printer, DWORD jobId, DWORD* status);
// The job's size in bytes (JOB_INFO_2). Not always a size: CM_JOB_SIZE_FAILED (-1) when the
// record could not be read after the size query, 0 when the size query failed for another reason
// than a small buffer, or memory ran out. Compare against CM_JOB_SIZE_FAILED before using it.
PORTKIT_API DWORD GetJobSize(HANDLE printer, DWORD jobId);
// Sets the job's status text (JOB_INFO_1, no command).
PORTKIT_API BOOL SetJobStatusString(HANDLE printer, DWORD jobId, LPCSTR text);
// TRUE when the job is not being deleted and has a document name.
PORTKIT_API BOOL IsTrueJob(HANDLE printer, DWORD jobId);

}  // extern "C"
