// English texts of the LPR plug-in (tag "CLpr").
#include "win/module.h"

namespace {
// Pairs message numbers with the English texts for sending jobs over LPR, and hands them to the
// resource macro. A number has meaning only within its own table: 500 is a refused job here but a
// call for service in the common library's texts. The text of 103 explains what OK and Cancel do,
// so it must change together with the code that acts on the answer.
const winplat::ResourceString kStrings[] = {
    {103, "The LPD server stopped taking the job's data. OK stops the job; Cancel sends it again "
          "from its start."},
    {203, "The LPD server cannot be reached. Stop printing this job?"},
    {204, "The LPD server does not answer. Stop printing this job?"},
    {308, "Sending to the printer"},
    {309, "Cannot reach the printer"},
    {320, "Waiting to try the printer again"},
    {330, "The LPD server did not answer in time"},
    {331, "The LPD server closed the connection"},
    {339, "The LPD server stopped taking the job's data"},
    {332, "Next try at %s"},
    {333, "The job has no data"},
    {335, "The printer prints directly to its port, which a port monitor cannot serve"},
    {336, "The job is not a spooled job"},
    {337, "The job's spool file could not be made"},
    {338, "The job could not be written to its spool file"},
    {340, "The job's spool file could not be read"},
    {341, "The LPD server took the whole job but did not confirm it"},
    {500, "The LPD server refused the job (1): the queue may not accept jobs now."},
    {501, "The LPD server refused the job (2): it has no room for the job."},
    {502, "The LPD server refused the job."},
};
}

PORTWISE_RESOURCES(kStrings, nullptr)
