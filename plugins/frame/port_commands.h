// The port commands every protocol shares (AddPort, GetConfigPort, SetConfigPort) and the
// mapping between a port's transceive record, its settings and its registry values, driven by
// each protocol's table of fields.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "plugins/frame/monitor_registry.h"
#include "plugins/frame/plugin_frame.h"
#include "plugins/frame/retry.h"
#include "portkit/mail_settings.h"

namespace frame {

enum class FieldKind {
    kWide,    // UTF-16 text in the record, REG_SZ in the registry
    kAnsi,    // 8-bit text in the record, REG_SZ in the registry
    kDword,   // 32-bit number in both
    kSecret,  // 8-bit clear text in the record; sealed REG_BINARY, never stored in the clear
    kMail,    // the MailSettings record; the "ErrorEnv" key below the port's key
};

// Which key holds a field's value.
enum class FieldPlace {
    kPort,         // the port's key under "Ports"
    kSubKey,       // a key below the port's key (FieldSpec::subKey)
    kMonitorRoot,  // the monitor's root: one value for every port of the protocol
};

// The largest TCP port a record may name.
constexpr DWORD kMaxTcpPort = 65535;

// What a field's flags say.
constexpr unsigned kAddOnly = 1u << 0;          // written by AddPort only, never read back
constexpr unsigned kNotAtAdd = 1u << 1;         // not written by AddPort
constexpr unsigned kReadOnly = 1u << 2;         // read, never written
constexpr unsigned kSameAsPrevious = 1u << 3;   // written as the field before it, read as it
constexpr unsigned kResetBeforeRead = 1u << 4;  // takes its default before it is read
constexpr unsigned kEmptyIsDefault = 1u << 5;   // an empty text from a record takes the default

// One field of a port's settings, without where it lives in memory.
struct FieldSpec {
    FieldKind kind;
    const char* valueName;  // the registry value ("Protocol"); unused for kMail
    FieldPlace place = FieldPlace::kPort;
    const char* subKey = nullptr;  // for kSubKey ("Timeouts")
    size_t offset = 0;             // in the record
    size_t size = 0;               // in the record; 0: the record does not carry the field
    DWORD defaultNumber = 0;
    const char* defaultText = "";
    DWORD min = 0, max = 0xFFFFFFFFu;  // numbers a record may bring
    size_t maxChars = 0;               // texts kept: at most this many (0: what the record holds)
    DWORD readBytes = 0;  // texts: the registry read buffer (0: the record's characters in UTF-16)
    unsigned flags = 0;
};

// A field with where it lives in the settings `S` (one of the three pointers is set).
template <typename S>
struct SettingField {
    FieldSpec spec;
    std::string S::*text = nullptr;
    DWORD S::*number = nullptr;
    MailSettings S::*mail = nullptr;
};

// A field of one settings object.
struct BoundField {
    const FieldSpec* spec;
    std::string* text;
    DWORD* number;
    MailSettings* mail;
};
using BoundFields = std::vector<BoundField>;

// The offset and size of a record's member, for a FieldSpec.
#define PORT_RECORD_FIELD(Record, member) \
    .offset = offsetof(Record, member), .size = sizeof(Record::member)

template <typename S, size_t N>
BoundFields bindFields(const SettingField<S> (&fields)[N], S& settings) {
    BoundFields bound;
    bound.reserve(N);
    for (const SettingField<S>& f : fields)
        bound.push_back({&f.spec, f.text ? &(settings.*f.text) : nullptr,
                         f.number ? &(settings.*f.number) : nullptr,
                         f.mail ? &(settings.*f.mail) : nullptr});
    return bound;
}

// The defaults of every field.
void setDefaults(const BoundFields& fields);
// ERROR_SUCCESS, or ERROR_INVALID_PARAMETER when a number of the record is outside its range.
DWORD checkRecord(const BoundFields& fields, const BYTE* record);
void fromRecord(const BoundFields& fields, const BYTE* record);
// Fills the fields' places of the record (the caller zeroes it first).
void toRecord(const BoundFields& fields, BYTE* record);
// Reads the port's values; what cannot be read keeps its value. The monitor root's values are
// read also when the port has no key.
void readSettings(PMONITORINIT init, const std::string& portName, const BoundFields& fields);
// Writes the values into the open `port` key (with `adding`, also the kAddOnly ones and not
// the kNotAtAdd ones); false when a key or value could not be written.
bool writeSettings(PMONITORINIT init, const MonitorKey& port, const BoundFields& fields,
                   bool adding);

// A password stored sealed with the machine's key, bound to the value's name. Reading answers
// empty when there is none or it does not open here; an empty one is stored as no bytes.
std::string readSecret(const MonitorKey& key, const char* valueName);
bool writeSecret(const MonitorKey& key, const char* valueName, const std::string& clear);

// The settings of one port while a command works on them.
class PortSettings {
public:
    virtual ~PortSettings() = default;
    virtual BoundFields fields() = 0;
    // AddPort: a context for the monitor with these settings; the settings go with it.
    virtual PortContext* toContext() = 0;
};

// The settings of a protocol whose settings live in its port context (`Context` has
// settingFields()): the context the commands work on is the one the monitor takes.
template <typename Context>
class ContextSettings : public PortSettings {
public:
    explicit ContextSettings(std::unique_ptr<Context> port) : port_(std::move(port)) {}
    BoundFields fields() override { return port_->settingFields(); }
    PortContext* toContext() override { return port_.release(); }

private:
    std::unique_ptr<Context> port_;
};

// What a protocol gives the three commands.
struct PortCommandSet {
    size_t recordSize;
    size_t nameOffset, nameSize;  // the port name in the record, UTF-16
    // The defaults of a port named `name`.
    std::unique_ptr<PortSettings> (*makeSettings)(PMONITORINIT init, const std::string& name);
    // ERROR_SUCCESS, or why `name` names no port of the protocol (ERROR_INVALID_NAME); when
    // empty, every name but the empty one will do.
    DWORD (*checkName)(const std::string& name) = nullptr;
    // AddPort: the values taken from the port's name, beside the table's; may be empty.
    bool (*writeNameValues)(const MonitorKey& port, const std::string& name) = nullptr;
    // After AddPort, once the monitor owns the port; may be empty.
    void (*added)(PortContext& context) = nullptr;
    // After SetConfigPort wrote the values; may be empty.
    void (*changed)(PortSettings& settings) = nullptr;
};

// "<P>:AddPort": the record in; the port's key must not exist (ERROR_DUP_NAME). The values are
// written first, then the monitor is asked to take the port; when it refuses, what was written
// goes again.
DWORD addPort(const PortCommandSet& set, PBYTE input, DWORD cbInput, AddPortCallback add);
// "<P>:GetConfigPort": the UTF-16 port name in, the record out (the stored values, defaults
// for what is missing); ERROR_INSUFFICIENT_BUFFER with the record's size when it does not fit.
DWORD getConfigPort(const PortCommandSet& set, PBYTE input, DWORD cbInput, PBYTE output,
                    DWORD cbOutput, PDWORD needed);
// "<P>:SetConfigPort": the record in, a DWORD out (1 when written); only an existing port of
// the protocol is changed (ERROR_FILE_NOT_FOUND otherwise).
DWORD setConfigPort(const PortCommandSet& set, PBYTE input, DWORD cbInput, PBYTE output,
                    DWORD cbOutput, PDWORD needed);

// The three commands as transceive handlers, for the protocol's command table: they work with
// kPluginProtocol.portCommands.
DWORD addPortCommand(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                     AddPortCallback add);
DWORD getConfigPortCommand(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                           AddPortCallback add);
DWORD setConfigPortCommand(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                           AddPortCallback add);

}  // namespace frame
