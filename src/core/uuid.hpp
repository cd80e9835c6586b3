#pragma once
// Random identifiers for records.

#include <string>

namespace tolvarin {
// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();
}  // namespace tolvarin
