#include "bridge/startup.hpp"

namespace tolvarin::bridge {

Status start_core(shell::App& app) {
    TRY(app.create_declared_windows());
    return {};
}

}  // namespace tolvarin::bridge
