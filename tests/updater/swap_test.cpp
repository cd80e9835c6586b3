// The tree swap stopped by a kill after each of its steps, in both ways (one exchange, two
// renames): the next start always finds one complete tree in place and nothing left beside it.
// The swap runs in the real helper process, which a test build lets stop itself after a step.

#include "runtime/process.hpp"
#include "tests/updater/fixture.hpp"
#include "updater/install.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include "tests/support/built_paths.hpp"

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;
using test_support::must;
using testing::read_file;
using testing::UpdaterFixture;
using testing::write_file;

class SwapTest : public UpdaterFixture {
protected:
    // A complete new tree beside the installed one, as an unpack leaves it.
    fs::path stage(const std::string& version) {
        auto dir = tree_.parent_path() / (std::string(kStagingPrefix) + "Ab12Cd");
        write_file(dir / "bin" / "tolvarin", "#!/bin/sh\necho " + version + "\n", true);
        write_file(dir / "VERSION", version);
        return dir;
    }

    // Runs the helper to its end; answers the signal that ended it (0: it exited).
    int run_helper(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
        runtime::Command command({TOLVARIN_BUILT(TOLVARIN_SWAP_TREE_EXE)});
        for (const auto& arg : args) command.arg(arg);
        for (const auto& [key, value] : env) command.env(key, value);
        auto ran = must(runtime::run(std::move(command), "", runtime::Deadline::never()));
        return ran.status.signal.value_or(0);
    }
};

TEST_F(SwapTest, AKillAfterAnyStepLeavesOneCompleteTreeAfterTheNextStart) {
    struct Case {
        const char* way;
        int stop_after;
        const char* version_after_start;  // the tree the next start finds
    };
    const Case cases[] = {
        {"exchange", 1, "0.7.19"},  // exchanged: the old tree under the staging name
        {"exchange", 2, "0.7.19"},  // old tree removed
        {"renames", 1, "0.7.18"},   // old tree aside, nothing in place: put back
        {"renames", 2, "0.7.19"},   // new tree in place, old aside
        {"renames", 3, "0.7.19"},   // old tree removed
    };
    for (const auto& c : cases) {
        std::string label = std::string(c.way) + ", stopped after step " + std::to_string(c.stop_after);
        auto staging = stage("0.7.19");
        int signal = run_helper({"swap", staging.string(), tree_.string()},
                                {{"TOLVARIN_SWAP_WAY", c.way}, {"TOLVARIN_SWAP_STOP_AFTER", std::to_string(c.stop_after)}});
        EXPECT_EQ(signal, SIGKILL) << label;

        remove_update_leftovers(config());  // what every start does first
        EXPECT_EQ(read_file(tree_ / "VERSION"), c.version_after_start) << label;
        EXPECT_TRUE(fs::is_regular_file(tree_ / "bin" / "tolvarin")) << label;
        EXPECT_TRUE(leftovers().empty()) << label << ": " << ::testing::PrintToString(leftovers());

        // Back to the old tree for the next case.
        write_file(tree_ / "VERSION", "0.7.18");
    }
}

TEST_F(SwapTest, BothWaysSwapAndRemoveTheOldTree) {
    for (auto way : {SwapWay::Exchange, SwapWay::TwoRenames}) {
        write_file(tree_ / "share" / "old.txt", "old");
        std::vector<SwapStep> steps;
        must(swap_tree(stage("0.7.19"), tree_, [&](SwapStep step) { steps.push_back(step); }, way));
        EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.19");
        EXPECT_FALSE(fs::exists(tree_ / "share" / "old.txt"));
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(steps.back(), SwapStep::OldRemoved);
        EXPECT_EQ(steps.size(), way == SwapWay::Exchange ? 2u : 3u);
    }
}

// Only an unambiguous, complete old tree is put back; anything else is left for the user.
TEST_F(SwapTest, RestoringTakesOnlyOneCompleteOldTree) {
    auto old_tree = [&](const std::string& suffix, bool complete) {
        auto dir = tree_.parent_path() / (".tolvarin-old-" + suffix);
        write_file(dir / "VERSION", "0.7.18");
        if (complete) write_file(dir / "bin" / "tolvarin", "#!/bin/sh\n", true);
        return dir;
    };
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, bool>> beside;
        bool restored;
    };
    const Case cases[] = {
        {"one complete", {{"Qw12Er", true}}, true},
        {"one without its program", {{"Qw12Er", false}}, false},
        {"two complete", {{"Qw12Er", true}, {"Ty34Ui", true}}, false},
        {"one complete, one partial", {{"Qw12Er", true}, {"Ty34Ui", false}}, true},
        {"not our name", {{"Qw12Er-x", true}}, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(tree_.parent_path());
        for (const auto& [suffix, complete] : c.beside) old_tree(suffix, complete);
        EXPECT_EQ(must(restore_interrupted_swap(tree_)), c.restored) << c.label;
        EXPECT_EQ(fs::exists(tree_ / "VERSION"), c.restored) << c.label;
        // With the tree missing, nothing beside it is removed: it may be the only copy.
        if (!c.restored) {
            EXPECT_EQ(remove_leftovers(tree_), 0u) << c.label;
            EXPECT_EQ(leftovers().size(), c.beside.size()) << c.label;
        }
    }
    // A tree in place is never replaced by an old one.
    fs::remove_all(tree_.parent_path());
    write_file(tree_ / "VERSION", "0.7.19");
    old_tree("Qw12Er", true);
    EXPECT_FALSE(must(restore_interrupted_swap(tree_)));
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.19");
}

}  // namespace
}  // namespace tolvarin::updater
