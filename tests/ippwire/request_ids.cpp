// Draws request identifiers through the header call and prints them, one per line: the second
// process of the request-identifier test. Usage: ipp_request_ids COUNT
#include <cstdio>
#include <cstdlib>

#include "ipp_request.h"
#include "win/windows.h"

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (HttpClientInit() != 1) return 1;
    HANDLE cancel = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    auto request = makeRequest(0x000B, "unusable");  // refused after the identifier is drawn
    for (int i = 0; i < count; ++i) {
        HttpRequestIdentifier* connection = nullptr;
        unsigned id = 0;
        IppReply reply{};
        if (CliCtlSendIppHdr(request.get(), &cancel, 0, 0x000B, nullptr, nullptr, &connection, &id,
                             &reply) != IPPWIRE_ERR_URL)
            return 1;
        std::printf("%u\n", id);
    }
    return 0;
}
