#pragma once
// Who is on the other end of a loopback connection: the owner of the peer's socket, read from the
// kernel's socket table (/proc/net/tcp), so that other accounts on the machine cannot drive the
// bridge (and, through a provider's address, receive its stored key).

#include "core/error.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace tolvarin::bridge {

// The uid owning the IPv4 socket whose local end is `peer_ip`:`peer_port` and whose remote end is
// `our_ip`:`our_port` (addresses in network byte order), or none when the table has no such socket;
// an error when the table cannot be read (out of descriptors, say).
Result<std::optional<uid_t>> peer_uid(std::uint32_t peer_ip, std::uint16_t peer_port, std::uint32_t our_ip,
                              std::uint16_t our_port);

// The same lookup over a /proc/net/tcp table, read line by line.
std::optional<uid_t> peer_uid_in(std::istream& table, std::uint32_t peer_ip, std::uint16_t peer_port,
                                 std::uint32_t our_ip, std::uint16_t our_port);
// The same lookup over the text of a table.
std::optional<uid_t> peer_uid_in(std::string_view table, std::uint32_t peer_ip, std::uint16_t peer_port,
                                 std::uint32_t our_ip, std::uint16_t our_port);

}  // namespace tolvarin::bridge
