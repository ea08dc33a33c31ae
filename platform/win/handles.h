// The process's kernel-object handle table shared by files, find searches, registry keys and
// synchronisation objects. Internal to the platform layer.
#pragma once

#include <memory>

#include "win/types.h"

namespace winplat {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

// Adds an object and returns its new handle; handle values are never reused while the process
// runs (short of wrapping), so a stale handle is reported as invalid.
HANDLE insertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);
// Removes the handle; false when it was not a valid handle.
bool removeHandle(HANDLE handle);

template <typename T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}

}  // namespace winplat
