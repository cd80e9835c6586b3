// Removing a meeting recording's copy from the account on the server.

#include "share/recording_removal.hpp"

namespace tolvarin::share {

// Sends one DELETE for the audio under a meeting's page and folds the outcome into a plain Status,
// so a 401 becomes the device-refused sentence here instead of reaching the caller as
// Unauthorised.
Status delete_page_audio(const ServerClient& server, std::string_view device_token, std::string_view conversation_id) {
    auto request = net::Request::del(server.endpoint(path_of({"pages", conversation_id, "audio"})));
    request.bearer(device_token);
    auto answer = exchange(server, request);
    if (!answer.ok()) {
        if (answer.is_unauthorised()) return AppError::message(std::string(kDeviceRefusedText));
        return std::move(answer).error();
    }
    const int status = answer.value().status;
    if (status == 200 || status == 204 || status == 404) return {};
    // exchange() returns a 401 as an ordinary answer, so it is recognised here from the status.
    auto refused = server_error_message(status, answer.value().body);
    if (std::holds_alternative<Unauthorised>(refused)) return AppError::message(std::string(kDeviceRefusedText));
    return std::get<AppError>(std::move(refused));
}

}  // namespace tolvarin::share
