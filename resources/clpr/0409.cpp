// English texts of the LPR plug-in (tag "CLpr").
#include "win/module.h"

namespace {
const winplat::ResourceString kStrings[] = {
    {308, "Sending to the printer"},
    {309, "Cannot reach the printer"},
    {320, "Waiting to try the printer again"},
    {500, "The LPD server refused the job (1): the queue may not accept jobs now."},
    {501, "The LPD server refused the job (2): it has no room for the job."},
    {502, "The LPD server refused the job."},
    {1001, "The LPD server does not answer. Stop printing this job?"},
};
}

PORTWISE_RESOURCES(kStrings, nullptr)
