// A loopback realtime speech service for the whole-process listening benchmark: every connection
// gets a partial transcript every 5 audio messages and a committed line every 30, for as long as
// the run lasts. Prints its origin, then serves until stdin closes.
//
//   tolvarin-listen-bench-peer [MINUTES]   (default 60: how long each connection is scripted)

#include "tests/peers/realtime_stt_peer.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

using tolvarin::peers::RealtimeSttPeer;

int main(int argc, char** argv) {
    const long minutes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
    // Audio messages arrive about ten a second on each connection.
    const std::size_t messages = static_cast<std::size_t>(std::max(1L, minutes)) * 60 * 10;
    RealtimeSttPeer::Script script;
    script.record_audio = false;
    for (std::size_t n = 5; n <= messages; n += 5) {
        if (n % 30 == 0) script.after(n, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("So what do we ship on Monday, and who checks the release notes before then?")));
        else script.after(n, RealtimeSttPeer::Action::text(RealtimeSttPeer::partial("So what do we ship on Monday")));
    }
    RealtimeSttPeer peer;
    // The application's two streams and the floor's two; more if a stream reconnects.
    peer.script(std::vector<RealtimeSttPeer::Script>(16, script));
    std::printf("%s\n", peer.origin().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    peer.stop();
    return 0;
}
