#pragma once
// A system library opened by the first feature that needs it rather than by the dynamic loader
// at every start. Each library linked into the program adds its objects to the list the loader
// searches for every symbol of every library before `main`; one that only a screen-text pass or
// a PDF import uses need not slow each start's first frame.
//
// A library, once opened, stays for the process's life: the ones loaded this way keep global
// state (models, thread pools) that outlives any one call.

#include "core/error.hpp"

#include <string>

namespace tolvarin::platform {

class SharedLibrary {
public:
    // `soname`: the name the dynamic loader knows it by ("libtesseract.so.5"), looked up as the
    // linked libraries are. Errors read "{soname} could not be loaded: {the loader's reason}".
    static Result<SharedLibrary> open(const std::string& soname);

    // A function of the library or of the libraries it depends on. Errors name the symbol.
    template <typename F>
    Result<F*> function(const char* name) const {
        void* address = TRY(symbol(name));
        return reinterpret_cast<F*>(address);
    }

    const std::string& soname() const { return soname_; }

private:
    SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
    Result<void*> symbol(const char* name) const;

    void* handle_ = nullptr;
    std::string soname_;
};

}  // namespace tolvarin::platform
