// tolvarin-swap-tree: the updater's tree swap for scripts/install.sh, so that an install over an
// existing tree has the guarantee an update has.
//   tolvarin-swap-tree swap NEW_TREE TREE   puts NEW_TREE in the place of TREE, removes the old one
// (install.sh puts back a tree an interrupted swap left aside itself: uninstall has no build.)

#include "updater/install.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace tolvarin::updater;

#ifdef TOLVARIN_SWAP_TEST_HOOKS
// Test builds only: TOLVARIN_SWAP_WAY=renames takes the two-rename way, and
// TOLVARIN_SWAP_STOP_AFTER=<step number> kills the process right after that step (1 = first).
SwapWay test_way() {
    const char* way = std::getenv("TOLVARIN_SWAP_WAY");
    return way && std::string(way) == "renames" ? SwapWay::TwoRenames : SwapWay::Exchange;
}
SwapStepHook test_hook() {
    const char* stop = std::getenv("TOLVARIN_SWAP_STOP_AFTER");
    if (!stop) return {};
    return [count = 0, at = std::atoi(stop)](SwapStep) mutable {
        if (++count == at) std::raise(SIGKILL);
    };
}
#else
SwapWay test_way() { return SwapWay::Exchange; }
SwapStepHook test_hook() { return {}; }
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvarin::updater;
    std::string action = argc > 1 ? argv[1] : "";
    if (action == "swap" && argc == 4) {
        auto swapped = swap_tree(argv[2], argv[3], test_hook(), test_way());
        if (swapped.ok()) return 0;
        std::fprintf(stderr, "tolvarin-swap-tree: %s\n", swapped.error().display().c_str());
        return 1;
    }
    std::fprintf(stderr, "usage: tolvarin-swap-tree swap NEW_TREE TREE\n");
    return 2;
}
