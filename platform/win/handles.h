// The process's kernel-object handle table shared by files, find searches, registry keys,
// synchronisation objects and printer handles. For the platform layer's own libraries.
#pragma once

#include <memory>

#include "win/types.h"

namespace winplat {

class WINPLAT_API KernelObject {
public:
    virtual ~KernelObject() = default;
};

// Adds an object and returns its new handle; handle values are never reused while the process
// runs (short of wrapping), so a stale handle is reported as invalid.
WINPLAT_API HANDLE insertHandle(std::shared_ptr<KernelObject> object);
WINPLAT_API std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);
// Removes the handle; false when it was not a valid handle.
WINPLAT_API bool removeHandle(HANDLE handle);

template <typename T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}

}  // namespace winplat
