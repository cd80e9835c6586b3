#include "bridge/peer_check.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvarin::bridge {
namespace {

// "0100007F:1F90": the address as the kernel prints the raw 32-bit value, then the port.
bool parse_endpoint(std::string_view text, std::uint32_t& ip, std::uint16_t& port) {
    auto colon = text.find(':');
    if (colon != 8) return false;
    std::uint32_t raw = 0;
    unsigned int p = 0;
    if (std::from_chars(text.data(), text.data() + 8, raw, 16).ec != std::errc{}) return false;
    if (std::from_chars(text.data() + 9, text.data() + text.size(), p, 16).ec != std::errc{}) return false;
    ip = raw;  // the bytes in memory order, as a network-order address held in an integer
    port = static_cast<std::uint16_t>(p);
    return true;
}

}  // namespace

std::optional<uid_t> peer_uid_in(std::string_view table, std::uint32_t peer_ip, std::uint16_t peer_port,
                                 std::uint32_t our_ip, std::uint16_t our_port) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        std::uint32_t lip = 0, rip = 0;
        std::uint16_t lport = 0, rport = 0;
        if (!parse_endpoint(local, lip, lport) || !parse_endpoint(remote, rip, rport)) continue;
        if (lip != peer_ip || lport != peer_port || rip != our_ip || rport != our_port) continue;
        unsigned long value = 0;
        if (std::from_chars(uid.data(), uid.data() + uid.size(), value).ec != std::errc{}) return std::nullopt;
        return static_cast<uid_t>(value);
    }
    return std::nullopt;
}

Result<std::optional<uid_t>> peer_uid(std::uint32_t peer_ip, std::uint16_t peer_port, std::uint32_t our_ip,
                                      std::uint16_t our_port) {
    std::ifstream in("/proc/net/tcp");
    if (!in) return AppError::io_errno(errno);
    std::stringstream text;
    text << in.rdbuf();
    return peer_uid_in(text.str(), peer_ip, peer_port, our_ip, our_port);
}

}  // namespace tolvarin::bridge
