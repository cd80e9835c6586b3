#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace tolvarin::platform {

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
    // Its own symbols stay out of the global search list: nothing loaded later binds to them.
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return AppError::message(soname + " could not be loaded: " + (why ? why : "unknown reason"));
    }
    return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address) return AppError::message(soname_ + " has no " + name);
    return address;
}

}  // namespace tolvarin::platform
