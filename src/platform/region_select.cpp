// The interactive region tool (maim) that writes the dragged rectangle to a PNG file.

#include "platform/region_select.hpp"

#include "runtime/process.hpp"

namespace tolvarin::platform {

Result<bool> select_region(const std::filesystem::path& path, const std::string& program) {
    runtime::Command command({program, "-s", "-u", "-f", "png", path.string()});
    auto child = runtime::Process::spawn(command);
    if (!child.ok()) return AppError::message("screencapture: " + child.error().display());
    auto status = child.value().wait();
    if (!status.ok()) return AppError::message("screencapture: the region tool could not be waited for");
    return status.value().success();
}

}  // namespace tolvarin::platform
