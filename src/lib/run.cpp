#include "lib/run.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"

#include <csignal>
#include <unistd.h>

namespace tolvarin::lib {

int run(int, char**) {
    auto data_dir = paths::app_data_dir();
    log::init({data_dir ? *data_dir / "logs" : std::filesystem::path(), true});
    log::info("tolvarin_lib", "tolvarin {} starting", "0.7.18");
    // Until the window shell exists the process stays up until it is interrupted.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int signal_number = 0;
    sigwait(&set, &signal_number);
    log::info("tolvarin_lib", "exiting");
    return 0;
}

}  // namespace tolvarin::lib
