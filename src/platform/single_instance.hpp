#pragma once
// One running copy per user: the first start owns a Unix socket in the runtime folder; a later
// start hands its arguments and working directory to it over the socket and steps aside.
//
// Ownership is an flock on "<name>.lock" beside the socket, so a copy that died without cleaning
// up never blocks the next start. Only peers of the same user are listened to.

#include "core/error.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvarin::platform {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
public:
    using Callback = std::function<void(const SecondLaunch&)>;

    // The socket's path for the application: <runtime dir>/com.wendrak.tolvarin.sock.
    static Result<std::filesystem::path> default_socket_path();

    // Becomes the running copy (answers the instance, which listens until destroyed and calls
    // `on_second` on its own thread for each later launch), or, when another copy owns the socket,
    // delivers `launch` to it and answers null.
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& socket_path,
                                                           const SecondLaunch& launch, Callback on_second);

    ~SingleInstance();  // stops listening and removes the socket
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::filesystem::path& socket_path() const;

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The launch as the kernel knows it: the process's arguments (without the program) and its
// working directory.
SecondLaunch current_launch(int argc, char** argv);

}  // namespace tolvarin::platform
