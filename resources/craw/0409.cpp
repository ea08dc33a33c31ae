// English texts of the RAW plug-in (tag "CRaw").
#include "win/module.h"

namespace {
const winplat::ResourceString kStrings[] = {
    {308, "Sending to the printer"},
    {309, "Cannot reach the printer"},
    {315, "The printer cannot be reached. Stop printing this job?"},
    {316, "The connection to the printer broke off after data was sent. The job is stopped."},
};
}

PORTWISE_RESOURCES(kStrings, nullptr)
