// English texts of the IPP plug-in (tag "CIpp").
#include "win/module.h"

namespace {
// Pairs message numbers with the English texts for sending jobs over IPP, and hands the table to
// the resource macro at the end. The entries are not in numeric order: 339 stands between 331 and
// 332. Some texts appear under two numbers, such as 330 and 1355, 339 and 1353, or 1309 and 1331,
// so a new wording may be needed in both places. The %s in 332 is a placeholder and must survive
// rewording. The lines after the break in 1325 and 1326 tell the user what Yes, No and Cancel do,
// so they must agree with the code that acts on the answer.
const winplat::ResourceString kStrings[] = {
    {330, "The printer did not answer in time"},
    {331, "The printer closed the connection"},
    {339, "The printer stopped taking the job's data"},
    {332, "Next try at %s"},
    {333, "The job has no data"},
    {335, "The printer prints directly to its port, which a port monitor cannot serve"},
    {336, "The job is not a spooled job"},
    {1308, "Sending to the printer"},
    {1309, "The printer does not answer"},
    {1316, "The printer stopped taking the job. The job is stopped."},
    {1317, "Spooling the job before it is sent"},
    {1318, "The printer does not answer. Stop printing this job?"},
    {1324,
     "Jobs sent through this port are still being watched at the printer. Delete the port "
     "and stop watching them?"},
    {1325,
     "The printer does not answer. Send the job to the second printer instead?\n"
     "Yes: the second printer. No: keep trying this printer. Cancel: stop printing this "
     "job."},
    {1326,
     "The printer does not accept jobs now. Send the job to the second printer instead?\n"
     "Yes: the second printer. No: wait for this printer. Cancel: stop printing this job."},
    {1327, "The printer has not accepted jobs for a while. Stop printing this job?"},
    {1328, "Deleting the job"},
    {1329, "The job grew beyond the size the printer was told"},
    {1330, "The job's spool file could not be written or read"},
    {1331, "The printer does not answer"},
    {1332, "The printer is busy"},
    {1340, "The printer refused the request"},
    {1341, "The printer refused the user name or password"},
    {1342, "The proxy refused the user name or password"},
    {1343, "The printer reset the connection, or stopped taking the request, while it was sent"},
    {1344, "The printer closed or reset the connection, or did not answer in time, before its "
           "answer was whole"},
    {1345, "The printer could not be reached: nothing takes connections at its address and port"},
    {1346, "The printer's name is not known to the name service"},
    {1347, "The job went away, and its request to the printer was given up"},
    {1348, "The printer's answer could not be read"},
    {1349, "The printer does not accept jobs now"},
    {1350, "The job's size could not be read"},
    {1351, "The port has no job in progress"},
    {1352, "The job is larger than a sized request can carry: send it streamed"},
    {1353, "The printer stopped taking the job's data"},
    {1354, "The printer's answer did not come whole in time"},
    {1355, "The printer did not answer in time"},
};
}

// Only strings are handed over, as this table's messages come with no dialog templates.
PORTWISE_RESOURCES(kStrings, nullptr)
