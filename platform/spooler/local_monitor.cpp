// The built-in "Local Port" monitor: its ports are absolute file paths, and a job is written
// into its port's file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "spooler/port_info.h"
#include "spooler/spooler.h"
#include "win/posix_error.h"
#include "win/windows.h"

namespace spool {
namespace {

// Keeps a list of ports as subkeys of "Ports" under the registry root passed to localMonitorTable,
// and prints by writing job bytes into the file a port names. The root lives in one shared
// monitorState, which the port functions read instead of their monitor handle, so
// localMonitorTable has to run first. A job takes a port through openPort, startDocPort,
// writePort, endDocPort and closePort. The Xcv functions form a second path, which tests port
// names and adds or deletes the subkeys.
struct LocalMonitor {
    HKEY root = nullptr;
};

// Created by openPort and freed by closePort. Between documents fd is -1 and printer is null;
// endDocPort restores both, so the same open port can take another document.
struct LocalPort {
    std::string path;
    int fd = -1;
    HANDLE printer = nullptr;
    DWORD jobId = 0;
};

struct LocalXcv {
    ACCESS_MASK granted;
};

LocalMonitor monitorState;
const std::u16string kMonitorName = u"Local Port";

// Reads the registry anew on each call, so an added or deleted port shows at once. A missing
// "Ports" key gives an empty list, not an error.
std::vector<std::string> portNames() {
    std::vector<std::string> names;
    HKEY ports = nullptr;
    if (RegOpenKeyExA(monitorState.root, "Ports", 0, KEY_READ, &ports) != ERROR_SUCCESS)
        return names;
    char name[1024];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExA takes the buffer's size in cch and returns the name's length there, so it
        // is set again for each key.
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(ports, i, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, cch);
    }
    RegCloseKey(ports);
    return names;
}

// The size test refuses a bare "/", and the first character refuses relative paths: "/tmp/a"
// passes, "tmp/a" does not.
bool isPortPath(const std::u16string& name) {
    return name.size() > 1 && name[0] == u'/';
}

BOOL enumPorts(HANDLE, LPWSTR, DWORD level, LPBYTE buffer, DWORD cbBuf, LPDWORD needed,
               LPDWORD returned) {
    if (returned) *returned = 0;
    if (level != 1 && level != 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    auto names = portNames();
    // Run twice over the same list, first to measure and then to fill, so both passes must ask for
    // the same records and strings. While measuring, record() gives null and nothing is stored.
    auto pack = [&](RecordPacker& p) {
        for (auto& name : names) {
            std::u16string wide = winplat::toWide(name);
            if (level == 1) {
                auto* r = static_cast<PORT_INFO_1W*>(p.record(sizeof(PORT_INFO_1W)));
                LPWSTR n = p.string(wide);
                if (r) r->pName = n;
            } else {
                auto* r = static_cast<PORT_INFO_2W*>(p.record(sizeof(PORT_INFO_2W)));
                LPWSTR n = p.string(wide), m = p.string(kMonitorName), d = p.string(kMonitorName);
                if (r) *r = PORT_INFO_2W{n, m, d, PORT_TYPE_WRITE, 0};
            }
        }
    };
    RecordPacker measure(nullptr, 0);
    pack(measure);
    *needed = static_cast<DWORD>(measure.needed());
    // With 8-byte pointers, one level 1 port "/tmp/a" needs 8 bytes for the record and 14 for the
    // string, rounded up to 16, so 24. With no ports needed is 0, and even a null buffer succeeds.
    if (cbBuf < *needed || (!buffer && *needed)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    RecordPacker fill(buffer, cbBuf);
    pack(fill);
    if (returned) *returned = static_cast<DWORD>(names.size());
    return TRUE;
}

BOOL openPort(HANDLE, LPWSTR name, PHANDLE handle) {
    std::string path = winplat::fromWide(name ? name : u"");
    for (auto& port : portNames()) {
        // The comparison ignores case, but the new port takes the registry's spelling, and that is
        // the path opened later.
        if (lstrcmpiA(port.c_str(), path.c_str()) != 0) continue;
        *handle = new LocalPort{port};
        return TRUE;
    }
    SetLastError(ERROR_UNKNOWN_PORT);
    return FALSE;
}

BOOL startDocPort(HANDLE handle, LPWSTR printerName, DWORD jobId, DWORD, LPBYTE) {
    auto* port = static_cast<LocalPort*>(handle);
    // O_TRUNC makes each document replace what the file held before.
    port->fd = open(port->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (port->fd < 0) {
        SetLastError(winplat::win32FromErrno(errno));
        return FALSE;
    }
    port->jobId = jobId;
    // The result is not checked: the printer handle serves endDocPort for reporting on the job,
    // and writing the file does not depend on it.
    OpenPrinterW(printerName, &port->printer, nullptr);
    return TRUE;
}

BOOL writePort(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD written) {
    auto* port = static_cast<LocalPort*>(handle);
    *written = 0;
    // write may take fewer bytes than asked. Of 10 bytes with 4 taken, the next round sends 6 from
    // offset 4. On an error, *written still tells how many bytes went out before it.
    while (*written < size) {
        ssize_t n = write(port->fd, buffer + *written, size - *written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetLastError(winplat::win32FromErrno(errno));
            return FALSE;
        }
        *written += static_cast<DWORD>(n);
    }
    return TRUE;
}

BOOL endDocPort(HANDLE handle) {
    auto* port = static_cast<LocalPort*>(handle);
    // A port with no started document, or a close that fails, gives FALSE, and the job is then not
    // reported as sent.
    bool ok = port->fd >= 0 && close(port->fd) == 0;
    port->fd = -1;
    if (port->printer) {
        // The file holds the whole document unless the job is being deleted or started over.
        BYTE info[4096];
        DWORD needed = 0;
        // If the job cannot be read, it counts as not whole and is left unmarked.
        bool whole = GetJobA(port->printer, port->jobId, 1, info, sizeof info, &needed) &&
                     !(reinterpret_cast<JOB_INFO_1A*>(info)->Status &
                       (JOB_STATUS_DELETING | JOB_STATUS_RESTART));
        if (ok && whole)
            SetJobA(port->printer, port->jobId, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER);
        ClosePrinter(port->printer);
        port->printer = nullptr;
    }
    return ok ? TRUE : FALSE;
}

BOOL closePort(HANDLE handle) {
    auto* port = static_cast<LocalPort*>(handle);
    // Reached with an open file when endDocPort was not called; the file is closed, but the job is
    // not marked as sent.
    if (port->fd >= 0) close(port->fd);
    if (port->printer) ClosePrinter(port->printer);
    delete port;
    return TRUE;
}

BOOL xcvOpenPort(HANDLE, LPCWSTR, ACCESS_MASK granted, PHANDLE handle) {
    *handle = new LocalXcv{granted};
    return TRUE;
}

// "AddPort" and "DeletePort" take the port name (UTF-16); "PortIsValid" checks one.
DWORD xcvDataPort(HANDLE handle, LPCWSTR command, PBYTE input, DWORD cbInput, PBYTE, DWORD,
                  PDWORD needed) {
    auto* xcv = static_cast<LocalXcv*>(handle);
    *needed = 0;
    // cbInput counts bytes, so it is halved. "/tmp/a" with its terminator is 14 bytes, or 7 units,
    // and the loop below trims it to 6.
    std::u16string name(reinterpret_cast<const char16_t*>(input), cbInput / 2);
    while (!name.empty() && name.back() == 0) name.pop_back();
    std::u16string_view verb = command ? command : u"";
    bool changes = verb == u"AddPort" || verb == u"DeletePort";
    if (!changes && verb != u"PortIsValid") return ERROR_INVALID_PARAMETER;
    // Rights are checked against what xcvOpenPort stored, before the name is looked at.
    // "PortIsValid" needs none, and tests the form of the name, not whether the port exists.
    if (changes && !(xcv->granted & SERVER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
    if (!isPortPath(name)) return ERROR_INVALID_NAME;
    if (verb == u"PortIsValid") return ERROR_SUCCESS;
    std::u16string key = u"Ports\\" + name;
    if (verb == u"AddPort") {
        HKEY created = nullptr;
        DWORD disposition = 0;
        LSTATUS s = RegCreateKeyExW(monitorState.root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &created, &disposition);
        if (s != ERROR_SUCCESS) return static_cast<DWORD>(s);
        RegCloseKey(created);
        // RegCreateKeyExW also succeeds by opening an existing key, so the disposition is what
        // tells a new port from a duplicate.
        return disposition == REG_CREATED_NEW_KEY ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    }
    LSTATUS s = RegDeleteTreeW(monitorState.root, key.c_str());
    return s == ERROR_FILE_NOT_FOUND ? ERROR_UNKNOWN_PORT : static_cast<DWORD>(s);
}

BOOL xcvClosePort(HANDLE handle) {
    delete static_cast<LocalXcv*>(handle);
    return TRUE;
}

void shutdown(HANDLE) {
    monitorState.root = nullptr;
}

const MONITOR2 kTable = [] {
    MONITOR2 t{};
    t.cbSize = sizeof(MONITOR2);
    t.pfnEnumPorts = enumPorts;
    t.pfnOpenPort = openPort;
    t.pfnStartDocPort = startDocPort;
    t.pfnWritePort = writePort;
    t.pfnEndDocPort = endDocPort;
    t.pfnClosePort = closePort;
    t.pfnXcvOpenPort = xcvOpenPort;
    t.pfnXcvDataPort = xcvDataPort;
    t.pfnXcvClosePort = xcvClosePort;
    t.pfnShutdown = shutdown;
    return t;
}();

}  // namespace

const MONITOR2* localMonitorTable(HANDLE* monitorHandle, PMONITORINIT init) {
    // The root is borrowed from the caller's init; shutdown drops the pointer without closing the
    // key.
    monitorState.root = init->hckRegistryRoot;
    *monitorHandle = &monitorState;
    return &kTable;
}

}  // namespace spool
