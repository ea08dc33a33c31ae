// The shared port commands and the table-driven mapping of a port's settings.
#include "plugins/frame/port_commands.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "plugins/frame/mail_store.h"
#include "win/windows.h"

namespace frame {

namespace {

// A sealed password of the longest a record holds, with room to spare.
constexpr DWORD kSealedMax = 1024;
constexpr const char* kMailKey = "ErrorEnv";
// Mail switches a record may bring.
constexpr DWORD kMaxSwitch = 1;

// Counts characters, not bytes: a kWide field of 64 bytes gives 32, a kAnsi field of 64 bytes
// gives 64.
size_t recordChars(const FieldSpec& spec) {
    return spec.kind == FieldKind::kWide ? spec.size / sizeof(WCHAR) : spec.size;
}

// A text of the record: what stands before the terminator, within the field less its
// terminator's place.
std::string textOf(const FieldSpec& spec, const BYTE* record) {
    const BYTE* at = record + spec.offset;
    // The last character's place is kept for the terminator. A kWide field of 8 bytes holds 4
    // characters, so room is 3; a field of size 0 gives 0 instead of wrapping around.
    size_t room = recordChars(spec) ? recordChars(spec) - 1 : 0;
    std::string text;
    if (spec.kind == FieldKind::kWide) {
        std::u16string wide;
        for (size_t i = 0; i < room; ++i) {
            // Built from single bytes, low byte first, so the record needs no alignment: 0x41 0x00
            // becomes 'A'.
            char16_t c = static_cast<char16_t>(at[2 * i] | (at[2 * i + 1] << 8));
            if (!c) break;
            wide.push_back(c);
        }
        text = winplat::fromWide(wide);
    } else {
        // The search for the terminator stops at room, so an unterminated field is never read past
        // its end: "ABCD" filling 4 bytes is taken as "ABC".
        text.assign(reinterpret_cast<const char*>(at),
                    strnlen(reinterpret_cast<const char*>(at), room));
    }
    if (spec.maxChars && text.size() > spec.maxChars) text.resize(spec.maxChars);
    return text;
}

void putText(const FieldSpec& spec, const std::string& text, BYTE* record) {
    BYTE* at = record + spec.offset;
    // Zeroing the whole field first supplies the terminator, because at most room characters are
    // copied, and leaves nothing of an earlier text behind a shorter one.
    std::memset(at, 0, spec.size);
    size_t room = recordChars(spec) ? recordChars(spec) - 1 : 0;
    if (spec.kind == FieldKind::kWide) {
        std::u16string wide = winplat::toWide(text);
        std::memcpy(at, wide.data(), std::min(wide.size(), room) * sizeof(WCHAR));
    } else {
        std::memcpy(at, text.data(), std::min(text.size(), room));
    }
}

// Copied out with memcpy because the offset in a byte buffer need not be aligned for a DWORD.
DWORD numberOf(const FieldSpec& spec, const BYTE* record) {
    DWORD value = 0;
    std::memcpy(&value, record + spec.offset, sizeof value);
    return value;
}

// A field of size 0 lives only in the settings and the registry; checkRecord, fromRecord and
// toRecord all pass over it.
bool inRecord(const BoundField& f) {
    return f.spec->size != 0;
}

// The keys the fields of one port live in, opened (or created) once each.
class PortKeys {
public:
    PortKeys(PMONITORINIT init, const MonitorKey& port, bool create)
        : root_(init), port_(port), create_(create) {}

    // A kSubKey field without a sub-key name falls back to the port's own key. The reference
    // returned stays good as long as this object and, for the port's key, the caller's key do.
    const MonitorKey& of(const FieldSpec& spec) {
        if (spec.place == FieldPlace::kMonitorRoot) return root_;
        if (spec.place != FieldPlace::kSubKey || !spec.subKey) return port_;
        for (auto& [name, key] : subKeys_)
            if (name == spec.subKey) return key;
        // The result is kept even when the key did not open, so later fields of the same sub-key
        // do not try again; their reads then go to that same key object.
        subKeys_.emplace_back(spec.subKey,
                              create_ ? port_.create(spec.subKey) : port_.open(spec.subKey));
        return subKeys_.back().second;
    }

private:
    MonitorKey root_;
    // Only a reference: the caller's port key must outlive this object.
    const MonitorKey& port_;
    bool create_;
    std::deque<std::pair<std::string, MonitorKey>> subKeys_;  // stay in place as more come
};

// Removes a port's key that AddPort wrote, with the keys below it.
void removeWritten(const MonitorKey& ports, const MonitorKey& port, const std::string& name,
                   const BoundFields& fields) {
    // Sub-keys go before the port's key, since Windows does not delete a registry key that still
    // has keys below it.
    port.deleteKey(kMailKey);
    // Several fields may share one sub-key, so the same name can be deleted more than once; the
    // results are not looked at. Only the specs are used here, so this also works once the
    // settings have been handed over.
    for (const BoundField& f : fields)
        if (f.spec->place == FieldPlace::kSubKey && f.spec->subKey) port.deleteKey(f.spec->subKey);
    ports.deleteKey(name);
}

// The port's name in the record, as a field.
FieldSpec nameField(const PortCommandSet& set) {
    // Just enough of a spec for textOf and putText: no value name, and maxChars stays 0, so the
    // name is limited by its field alone.
    return {.kind = FieldKind::kWide,
            .valueName = nullptr,
            .offset = set.nameOffset,
            .size = set.nameSize};
}

// A record copy that leaves no clear password behind.
struct RecordBuffer {
    explicit RecordBuffer(size_t size) : bytes(size, 0) {}
    ~RecordBuffer() { std::fill(bytes.begin(), bytes.end(), BYTE{0}); }
    BYTE* data() { return bytes.data(); }
    std::vector<BYTE> bytes;
};

DWORD checkName(const PortCommandSet& set, const std::string& name) {
    // The empty name is refused here, so a protocol's own check never gets one.
    if (name.empty()) return ERROR_INVALID_NAME;
    return set.checkName ? set.checkName(name) : ERROR_SUCCESS;
}

// Copies a record of the input (the caller checked its size) and finds the port's name in it.
DWORD takeRecord(const PortCommandSet& set, PBYTE input, RecordBuffer& record, std::string& name) {
    // Working on a copy means that the checks and the later reads see the same bytes, even if the
    // caller's buffer changes meanwhile.
    std::memcpy(record.data(), input, set.recordSize);
    name = textOf(nameField(set), record.data());
    return checkName(set, name);
}

void setOutput(PBYTE output, DWORD value) {
    std::memcpy(output, &value, sizeof value);
}

}  // namespace

void setDefaults(const BoundFields& fields) {
    for (const BoundField& f : fields) {
        if (f.number) *f.number = f.spec->defaultNumber;
        if (f.text) *f.text = f.spec->defaultText;
        if (f.mail) *f.mail = defaultMailSettings();
    }
}

// Changes nothing, so the commands can refuse a record before fromRecord touches the settings.
// Texts are not judged here; textOf cuts them to their field.
DWORD checkRecord(const BoundFields& fields, const BYTE* record) {
    for (const BoundField& f : fields) {
        if (!inRecord(f)) continue;
        if (f.spec->kind == FieldKind::kDword) {
            DWORD value = numberOf(*f.spec, record);
            // Both limits are allowed values: with min 1 and max 65535, 65535 passes while 0 and
            // 70000 are refused.
            if (value < f.spec->min || value > f.spec->max) return ERROR_INVALID_PARAMETER;
        } else if (f.spec->kind == FieldKind::kMail) {
            MailSettings mail;
            std::memcpy(&mail, record + f.spec->offset, sizeof mail);
            if (mail.enableMail > kMaxSwitch || mail.enableUser > kMaxSwitch ||
                mail.smtpPort > kMaxTcpPort || mail.popPort > kMaxTcpPort)
                return ERROR_INVALID_PARAMETER;
        }
    }
    return ERROR_SUCCESS;
}

void fromRecord(const BoundFields& fields, const BYTE* record) {
    for (const BoundField& f : fields) {
        if (!inRecord(f)) continue;
        if (f.number) {
            *f.number = numberOf(*f.spec, record);
        } else if (f.mail) {
            std::memcpy(f.mail, record + f.spec->offset, sizeof *f.mail);
            // The texts came in as raw bytes and may lack terminators.
            terminateMailTexts(*f.mail);
        } else if (f.text) {
            *f.text = textOf(*f.spec, record);
            // Without the flag an empty text is a value of its own and replaces the one in the
            // settings.
            if (f.text->empty() && (f.spec->flags & kEmptyIsDefault)) *f.text = f.spec->defaultText;
        }
    }
}

void toRecord(const BoundFields& fields, BYTE* record) {
    for (const BoundField& f : fields) {
        if (!inRecord(f)) continue;
        if (f.number)
            std::memcpy(record + f.spec->offset, f.number, sizeof *f.number);
        else if (f.mail)
            std::memcpy(record + f.spec->offset, f.mail, sizeof *f.mail);
        else if (f.text)
            putText(*f.spec, *f.text, record);
    }
}

void readSettings(PMONITORINIT init, const std::string& portName, const BoundFields& fields) {
    // Opened, not created: reading a port that has no key must not leave one behind.
    MonitorKey port = MonitorKey(init).open("Ports\\" + portName);
    PortKeys keys(init, port, false);
    bool previousRead = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        const BoundField& f = fields[i];
        const FieldSpec& spec = *f.spec;
        // Without a port key only the monitor root's fields are read. A skipped field counts as
        // not read, so a kSameAsPrevious field right after it keeps its value as well.
        if ((spec.flags & kAddOnly) || (spec.place != FieldPlace::kMonitorRoot && !port.valid())) {
            previousRead = false;
            continue;
        }
        // For these fields a missing registry value gives the default, not whatever the settings
        // held before the call.
        if (spec.flags & kResetBeforeRead) {
            if (f.number) *f.number = spec.defaultNumber;
            if (f.text) *f.text = spec.defaultText;
        }
        const MonitorKey& key = keys.of(spec);
        bool read = false;
        if (spec.flags & kSameAsPrevious) {
            // Not read itself: it follows the field before it, when that was read.
            if (previousRead && f.number && fields[i - 1].number) *f.number = *fields[i - 1].number;
            read = previousRead;
        } else if (spec.kind == FieldKind::kDword) {
            read = key.getDword(spec.valueName, *f.number);
        } else if (spec.kind == FieldKind::kMail) {
            *f.mail = readMailSettings(port);
            read = true;
        } else if (spec.kind == FieldKind::kSecret) {
            *f.text = readSecret(key, spec.valueName);
            // Unlike a plain text, a secret that is missing or does not open replaces the old
            // value with an empty one, and the field still counts as read.
            read = true;
        } else {
            // The buffer is in bytes of UTF-16: a kAnsi field of 64 bytes needs 128. A text the
            // record does not carry has size 0, so its spec has to set readBytes to get a buffer
            // at all.
            DWORD bytes = spec.readBytes ? spec.readBytes
                                         : static_cast<DWORD>(recordChars(spec) * sizeof(WCHAR));
            std::string text = key.getString(spec.valueName, bytes);
            read = !text.empty();  // an empty or missing text keeps its value
            if (read) *f.text = spec.maxChars ? text.substr(0, spec.maxChars) : text;
        }
        previousRead = read;
    }
}

bool writeSettings(PMONITORINIT init, const MonitorKey& port, const BoundFields& fields,
                   bool adding) {
    PortKeys keys(init, port, true);
    bool ok = port.valid();
    const BoundField* previous = nullptr;
    for (const BoundField& f : fields) {
        const FieldSpec& spec = *f.spec;
        // Takes the number from the field just before in the table, even when that one is itself
        // skipped below. Only kDword fields use the source; the other kinds write their own value.
        const BoundField* source = (spec.flags & kSameAsPrevious) && previous ? previous : &f;
        previous = &f;
        if ((spec.flags & kReadOnly) || ((spec.flags & kAddOnly) && !adding) ||
            ((spec.flags & kNotAtAdd) && adding))
            continue;
        const MonitorKey& key = keys.of(spec);
        // The write stands before "&& ok" throughout, so one failure does not stop the remaining
        // values from being written, yet still makes the result false.
        if (spec.kind == FieldKind::kDword)
            ok = key.setDword(spec.valueName, *source->number) && ok;
        else if (spec.kind == FieldKind::kMail)
            ok = writeMailSettings(port, *f.mail) && ok;
        else if (spec.kind == FieldKind::kSecret)
            ok = writeSecret(key, spec.valueName, *f.text) && ok;
        else
            ok = key.setString(spec.valueName, *f.text) && ok;
    }
    return ok;
}

std::string readSecret(const MonitorKey& key, const char* valueName) {
    std::string stored, clear;
    if (!key.getBinary(valueName, stored, kSealedMax) || stored.empty()) return {};
    // The value's name takes part in opening, so bytes copied from a value of another name do not
    // open here.
    if (!winplat::unsealNamed(stored, valueName, clear)) {
        winplat::logLine(kPluginProtocol.name, "the stored " + std::string(valueName) +
                                                   " does not open with this machine's key; "
                                                   "it is taken as empty");
        return {};
    }
    return clear;
}

bool writeSecret(const MonitorKey& key, const char* valueName, const std::string& clear) {
    std::string bytes;
    // An empty password skips the sealing and is stored as no bytes, replacing an earlier one. If
    // sealing fails, nothing is written and the stored value stays as it was.
    return (clear.empty() || winplat::sealNamed(clear, valueName, bytes)) &&
           key.setBinary(valueName, bytes);
}

DWORD addPort(const PortCommandSet& set, PBYTE input, DWORD cbInput, AddPortCallback add) {
    if (!input || cbInput < set.recordSize) return ERROR_INVALID_PARAMETER;
    RecordBuffer record(set.recordSize);
    std::string name;
    // The checks answer ERROR_SUCCESS, which is 0, when all is well, so any other value leaves the
    // command at once. Up to the creation of the keys, a refusal leaves no registry writes by this
    // function to take back.
    if (DWORD refusal = takeRecord(set, input, record, name)) return refusal;
    PMONITORINIT init = monitorInit();
    std::unique_ptr<PortSettings> settings = set.makeSettings(init, name);
    BoundFields fields = settings->fields();
    if (DWORD refusal = checkRecord(fields, record.data())) return refusal;
    fromRecord(fields, record.data());
    if (!add) return ERROR_GEN_FAILURE;

    // The key is made new (a port of that name has one already) and filled before the monitor
    // takes the port, so that a port either is there with its values or is not there at all.
    MonitorKey ports = MonitorKey(init).create("Ports");
    bool existed = false;
    MonitorKey port = ports.createNew(name, existed);
    // Returns without removeWritten, because the key belongs to the port that is already there.
    if (existed) return ERROR_DUP_NAME;
    if (!port.valid()) return ERROR_CANTWRITE;
    // setConfigPort compares this value with the plug-in's id before it changes a port, so a key
    // without it could not be configured later.
    bool ok = port.setDword("Protocol", kPluginProtocol.id);
    if (set.writeNameValues) ok = set.writeNameValues(port, name) && ok;
    ok = writeSettings(init, port, fields, true) && ok;
    if (!ok) {
        removeWritten(ports, port, name, fields);
        return ERROR_CANTWRITE;
    }
    // From here the context carries the settings. Until the monitor accepts it, this pointer owns
    // it and destroys it on each failing return.
    std::unique_ptr<PortContext> context(settings->toContext());
    if (!context) {
        removeWritten(ports, port, name, fields);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Cleared so that an ERROR_DUP_NAME left over from an earlier call is not mistaken for the
    // monitor's answer below.
    SetLastError(ERROR_SUCCESS);
    if (!add(name.c_str(), &pluginInfo(), context.get())) {
        // The monitor's check and addition are one step: a port of that name is there already.
        DWORD refusal = GetLastError() == ERROR_DUP_NAME ? ERROR_DUP_NAME : ERROR_NOT_ENOUGH_MEMORY;
        removeWritten(ports, port, name, fields);
        return refusal;
    }
    PortContext* owned = context.release();  // the monitor's now
    // Runs only after the monitor has accepted the port; the context is passed by reference and
    // must not be deleted by the callee.
    if (set.added) set.added(*owned);
    return ERROR_SUCCESS;
}

DWORD getConfigPort(const PortCommandSet& set, PBYTE input, DWORD cbInput, PBYTE output,
                    DWORD cbOutput, PDWORD needed) {
    std::string name;
    if (!needed || !portNameFromInput(input, cbInput, name) || name.empty())
        return ERROR_INVALID_PARAMETER;
    *needed = static_cast<DWORD>(set.recordSize);
    // The size is already in needed, so a caller can ask with no buffer first, allocate that many
    // bytes and call again.
    if (!output || cbOutput < set.recordSize) return ERROR_INSUFFICIENT_BUFFER;
    if (DWORD refusal = checkName(set, name)) return refusal;
    PMONITORINIT init = monitorInit();
    std::unique_ptr<PortSettings> settings = set.makeSettings(init, name);
    BoundFields fields = settings->fields();
    // Lays the stored values over the defaults from makeSettings. A port without a key is no error
    // here: the record then carries the defaults and the monitor root's values.
    readSettings(init, name, fields);
    // Starts zeroed, so bytes of the record that belong to no field go out as 0.
    RecordBuffer record(set.recordSize);
    putText(nameField(set), name, record.data());
    toRecord(fields, record.data());
    std::memcpy(output, record.data(), set.recordSize);
    return ERROR_SUCCESS;
}

DWORD setConfigPort(const PortCommandSet& set, PBYTE input, DWORD cbInput, PBYTE output,
                    DWORD cbOutput, PDWORD needed) {
    if (!input || cbInput < set.recordSize || !needed) return ERROR_INVALID_PARAMETER;
    *needed = sizeof(DWORD);
    if (!output || cbOutput < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
    // Every failure from here on leaves 0 in the output; it becomes 1 only after all values are
    // written.
    setOutput(output, 0);
    RecordBuffer record(set.recordSize);
    std::string name;
    if (DWORD refusal = takeRecord(set, input, record, name)) return refusal;
    PMONITORINIT init = monitorInit();
    // Only an existing port of this protocol is changed: a new one comes through AddPort.
    MonitorKey port = MonitorKey(init).open("Ports\\" + name, KEY_ALL_ACCESS);
    DWORD protocol = 0;
    // The stored protocol must match too, so one plug-in does not write its values into another
    // protocol's port.
    if (!port.valid() || !port.getDword("Protocol", protocol) || protocol != kPluginProtocol.id)
        return ERROR_FILE_NOT_FOUND;
    std::unique_ptr<PortSettings> settings = set.makeSettings(init, name);
    BoundFields fields = settings->fields();
    if (DWORD refusal = checkRecord(fields, record.data())) return refusal;
    fromRecord(fields, record.data());
    if (!writeSettings(init, port, fields, false)) return ERROR_CANTWRITE;
    // Not reached when a write failed, so the protocol hears only of settings that are in the
    // registry.
    if (set.changed) set.changed(*settings);
    setOutput(output, 1);
    return ERROR_SUCCESS;
}

// Dereferences portCommands unchecked: a protocol that lists any of these three handlers in its
// command table has to set it.
DWORD addPortCommand(PBYTE input, DWORD cbInput, PBYTE, DWORD, PDWORD, AddPortCallback add) {
    return addPort(*kPluginProtocol.portCommands, input, cbInput, add);
}

DWORD getConfigPortCommand(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                           AddPortCallback) {
    return getConfigPort(*kPluginProtocol.portCommands, input, cbInput, output, cbOutput, needed);
}

// The callback stays unused, since this command never brings the monitor a new port.
DWORD setConfigPortCommand(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                           AddPortCallback) {
    return setConfigPort(*kPluginProtocol.portCommands, input, cbInput, output, cbOutput, needed);
}

}  // namespace frame
