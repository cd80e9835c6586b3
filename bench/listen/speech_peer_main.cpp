// A loopback realtime speech service for the whole-process listening benchmark: every connection
// gets a partial transcript every 5 audio messages and a committed line every 30, for as long as
// the run lasts. Prints its origin and then "connections N" as connections come, and serves until
// stdin closes.
//
//   tolvarin-listen-bench-peer [MINUTES]   (default 60: how long each connection is scripted)

#include "tests/peers/realtime_stt_peer.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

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
    // Each new connection is told, so the benchmark can refuse a run whose application never
    // reached the service (it would measure listening with no transcript).
    std::atomic<bool> done{false};
    std::thread counter([&] {
        std::size_t told = 0;
        while (!done) {
            if (const std::size_t now = peer.connection_count(); now != told) {
                told = now;
                std::printf("connections %zu\n", told);
                std::fflush(stdout);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    done = true;
    counter.join();
    peer.stop();
    return 0;
}
