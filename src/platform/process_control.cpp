// Ending and restarting the process.

#include "platform/process_control.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvarin::platform {

// Both functions build a null-terminated argv, program name first, and call execv, which returns
// only on failure, so the code after it reports errno. One executes a given path, the other the
// running image through /proc/self/exe.
AppError reexec(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::string path = program.string();
    // execv wants mutable char pointers; argv only points into these copies, so they must stay
    // alive and unresized until the call.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    return AppError::io_message(std::string("restart failed: ") + std::strerror(errno));
}

AppError reexec_self(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = "/proc/self/exe";
    char self_path[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self_path, sizeof self_path - 1);
    // Only argv[0] uses the resolved path; if readlink gives -1, the link's own path stands in.
    std::string name = n > 0 ? std::string(self_path, static_cast<std::size_t>(n)) : program;
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return AppError::io_message(std::string("restart failed: ") + std::strerror(errno));
}

}  // namespace tolvarin::platform
