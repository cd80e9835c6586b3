// Who is on the other end of a loopback connection, from the kernel's socket table.

#include "bridge/peer_check.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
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

std::optional<uid_t> peer_uid_in(std::istream& table, std::uint32_t peer_ip, std::uint16_t peer_port,
                                 std::uint32_t our_ip, std::uint16_t our_port) {
    // One line at a time: the table holds every socket of the machine (thousands after a burst
    // of short connections), and holding it whole for each connection made the heap grow to it.
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        // Fields: slot, local, remote, state, queues, timer, retransmits, uid.
        std::string_view rest(line), fields[8];
        std::size_t n = 0;
        for (; n < 8; ++n) {
            const auto start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const auto size = std::min(rest.find_first_of(" \t"), rest.size());
            fields[n] = rest.substr(0, size);
            rest.remove_prefix(size);
        }
        if (n < 8) continue;
        std::uint32_t lip = 0, rip = 0;
        std::uint16_t lport = 0, rport = 0;
        if (!parse_endpoint(fields[1], lip, lport) || !parse_endpoint(fields[2], rip, rport)) continue;
        if (lip != peer_ip || lport != peer_port || rip != our_ip || rport != our_port) continue;
        unsigned long value = 0;
        const std::string_view uid = fields[7];
        if (std::from_chars(uid.data(), uid.data() + uid.size(), value).ec != std::errc{}) return std::nullopt;
        return static_cast<uid_t>(value);
    }
    return std::nullopt;
}

std::optional<uid_t> peer_uid_in(std::string_view table, std::uint32_t peer_ip, std::uint16_t peer_port,
                                 std::uint32_t our_ip, std::uint16_t our_port) {
    std::istringstream lines{std::string(table)};
    return peer_uid_in(lines, peer_ip, peer_port, our_ip, our_port);
}

Result<std::optional<uid_t>> peer_uid(std::uint32_t peer_ip, std::uint16_t peer_port, std::uint32_t our_ip,
                                      std::uint16_t our_port) {
    std::ifstream in("/proc/net/tcp");
    if (!in) return AppError::io_errno(errno);
    return peer_uid_in(in, peer_ip, peer_port, our_ip, our_port);
}

}  // namespace tolvarin::bridge
