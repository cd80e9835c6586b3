#pragma once
// Transfers observe the runtime's cancel token, the one cancellation signal of the program:
// cancelling it wakes a running transfer at once, also while the peer sends nothing.

#include "runtime/cancel.hpp"

namespace tolvarin::net {

using CancelToken = runtime::CancelToken;

}  // namespace tolvarin::net
