// Where the speech service lives.

#include "stt/endpoint.hpp"

namespace tolvarin::stt {

Result<SpeechServiceEndpoint> SpeechServiceEndpoint::rebased(std::string_view origin) {
    while (origin.ends_with('/')) origin.remove_suffix(1);
    std::string_view scheme;
    if (origin.starts_with("http://")) scheme = "ws";
    else if (origin.starts_with("https://")) scheme = "wss";
    else return AppError::invalid("the speech service's address must start with http:// or https://");
    std::string_view authority = origin.substr(origin.find("//") + 2);
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos)
        return AppError::invalid("the speech service's address must be an origin (scheme, host and port only)");
    SpeechServiceEndpoint endpoint;
    const SpeechServiceEndpoint defaults;
    // Searching from past the "//" finds the path's first slash; the url must have a path.
    auto path_of = [](std::string_view url) { return url.substr(url.find('/', url.find("//") + 2)); };
    endpoint.base = std::string(origin);
    endpoint.realtime = std::string(scheme) + "://" + std::string(authority) + std::string(path_of(defaults.realtime));
    return endpoint;
}

}  // namespace tolvarin::stt
