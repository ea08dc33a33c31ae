// English texts of the RAW plug-in (tag "CRaw").
#include "win/module.h"

namespace {
// Pairs message numbers with the English texts for sending jobs over a raw connection, and hands
// them to the resource macro; the %s in 332 is a placeholder that a new wording must keep.
const winplat::ResourceString kStrings[] = {
    {308, "Sending to the printer"},
    {309, "Cannot reach the printer"},
    {315, "The printer cannot be reached. Stop printing this job?"},
    {316, "The connection to the printer broke off after data was sent. The job is stopped."},
    {330, "The printer did not answer in time"},
    {331, "The printer closed the connection"},
    {339, "The printer stopped taking the job's data"},
    {332, "Next try at %s"},
    {333, "The job has no data"},
    {334, "JobID Error"},
    {335, "The printer prints directly to its port, which a port monitor cannot serve"},
    {336, "The job is not a spooled job"},
};
}

PORTWISE_RESOURCES(kStrings, nullptr)
