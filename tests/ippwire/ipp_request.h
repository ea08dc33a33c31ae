// Helpers for building IPP request records in the tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ippwire/ipp_table.h"
#include "ippwire/ippwire.h"

template <size_t N>
void setText(IppString<N>& field, const std::string& text) {
    field.length = static_cast<USHORT>(std::min(text.size(), N));
    std::memcpy(field.text, text.data(), field.length);
}

// A request record as the IPP plug-in fills it: "utf-8", "en-us", the target and a user.
inline std::unique_ptr<IppRequest> makeRequest(USHORT operation, const std::string& target,
                                               const std::string& user = "tester") {
    auto r = std::make_unique<IppRequest>();
    std::memset(r.get(), 0, sizeof *r);
    r->operation = operation;
    setText(r->charset, "utf-8");
    setText(r->naturalLanguage, "en-us");
    setText(r->targetUri, target);
    setText(r->userName.text, user);
    r->httpVersion = "HTTP/1.1";
    r->transferMode = HTTP_MODE_CONTENT_LENGTH;
    return r;
}

inline void setRequested(IppRequest& r, const std::vector<std::string>& names) {
    r.mask |= ippwire::opbit::kRequestedAttributes;
    r.requestedCount = static_cast<UINT>(names.size());
    for (size_t i = 0; i < names.size(); ++i) setText(r.requested[i], names[i]);
}

// The value slot of `name` in a decoded group (null when the attribute is not there).
inline const IppValue* slot(const IppGroupRecord* group, ippwire::IppTableId table,
                            const char* name) {
    if (!group) return nullptr;
    int index = ippwire::ippFindAttribute(table, name);
    if (index < 0 || group->values[index].tag == 0) return nullptr;
    return &group->values[index];
}

inline std::string text(const IppValue* v) {
    return v ? std::string(v->text, v->length) : std::string();
}
