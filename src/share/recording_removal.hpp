#pragma once
// Removing a meeting recording's copy from the user's account on the server:
// DELETE {base}/api/v1/pages/{conversation id}/audio with the device token.

#include "share/server_client.hpp"

#include <string_view>

namespace tolvarin::share {

// Done for 200, 204 and 404 (already gone); the network error's sentence, "The server did not
// accept this device." for 401, the server's sentence for anything else. Blocks.
Status delete_page_audio(const ServerClient& server, std::string_view device_token, std::string_view conversation_id);

}  // namespace tolvarin::share
