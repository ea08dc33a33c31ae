// net-snmp's library as a caller uses it in a plain loop: one synchronous GetRequest for sysName
// after the other (snmp_synch_response, one in flight), a fixed number of them; prints requests
// a second and the processor time per request in microseconds. The other side of
// snmp_engine_bench's count mode: same agent, object and count.
// Usage: netsnmp_get_bench PORT COUNT   (the agent on 127.0.0.1:PORT, community "public")
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: netsnmp_get_bench PORT COUNT\n");
        return 2;
    }
    long count = std::atol(argv[2]);
    if (count <= 0) {
        std::fprintf(stderr, "netsnmp_get_bench: COUNT must be positive\n");
        return 2;
    }
    // No MIB files: names are given as numbers, and reading the files is start-up, not requests.
    setenv("MIBS", "", 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    init_snmp("netsnmp_get_bench");

    std::string peer = std::string("udp:127.0.0.1:") + argv[1];
    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.version = SNMP_VERSION_1;
    settings.peername = const_cast<char*>(peer.c_str());
    static char community[] = "public";
    settings.community = reinterpret_cast<u_char*>(community);
    settings.community_len = std::strlen(community);
    settings.timeout = 5000000;  // microseconds: the engine's default wait and retries
    settings.retries = 3;
    netsnmp_session* session = snmp_open(&settings);
    if (!session) {
        std::fprintf(stderr, "netsnmp_get_bench: the session did not open\n");
        return 1;
    }
    const oid sysName[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    // The first answers are not timed, as on the engine's side.
    constexpr long kWarmUp = 100;
    auto start = std::chrono::steady_clock::now();
    double cpuStart = 0;
    long answered = 0;
    for (; answered < kWarmUp + count; ++answered) {
        if (answered == kWarmUp) {
            start = std::chrono::steady_clock::now();
            cpuStart = processorSeconds();
        }
        netsnmp_pdu* request = snmp_pdu_create(SNMP_MSG_GET);
        snmp_add_null_var(request, sysName, sizeof sysName / sizeof sysName[0]);
        netsnmp_pdu* response = nullptr;
        int status = snmp_synch_response(session, request, &response);
        bool ok = status == STAT_SUCCESS && response && response->errstat == SNMP_ERR_NOERROR &&
                  response->variables && response->variables->type == ASN_OCTET_STR;
        if (response) snmp_free_pdu(response);
        if (!ok) break;
    }
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = processorSeconds() - cpuStart;
    snmp_close(session);
    if (answered != kWarmUp + count) {
        std::fprintf(stderr, "netsnmp_get_bench: a request failed after %ld answers\n", answered);
        return 1;
    }
    std::printf("%.0f %.1f\n", static_cast<double>(count) / spent,
                cpu * 1e6 / static_cast<double>(count));
    return 0;
}
