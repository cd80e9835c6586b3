// tolvarin-bridge with the test-only proof commands in front of the real ones, for the browser tests.

#include "bridge/run.hpp"
#include "proof_app_commands.hpp"
#include "proof_commands.hpp"

int main(int argc, char** argv) {
    return tolvarin::bridge::run(argc, argv, [](tolvarin::shell::App& app) {
        tolvarin::shell::testing::install_proof_app_commands(app);
        tolvarin::shell::testing::install_proof_commands(app);
    });
}
