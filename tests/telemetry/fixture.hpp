/*
 * Gives each test a folder, settings, database, log and server of its own. SetUp opens the stores
 * inside the folder, then writes the loopback server's address into the settings, which is where a
 * pass finds out where to post. TearDown takes the log and the database off the folder before
 * deleting it.
 */
#pragma once
// A temporary data folder with real settings and a real database, the log file to read back,
// and a loopback server standing in for the maker's.

#include "core/log.hpp"
#include "db/db.hpp"
#include "settings/settings_store.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/support/basics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace tolvarin::telemetry::testing {

class TelemetryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_support::make_temp_dir("tolvarin-telemetry");
        settings_ = std::shared_ptr<settings::SettingsStore>(test_support::must(settings::SettingsStore::load_from(root_)));
        db_ = std::shared_ptr<db::Db>(test_support::must(db::Db::open(root_ / "tolvarin.db", clock_)));
        log::init({root_ / "logs", false});
        set_server(peer_.url());
    }
    void TearDown() override {
        // Logging gets an empty path in place of the folder's, and the database is released,
        // before the folder they used is removed.
        log::init({{}, true});
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void set_server(const std::string& url) { test_support::must(settings_->patch({{"server", {{"url", url}}}})); }
    void set_timings(bool on) { test_support::must(settings_->patch({{"server", {{"timings", on}}}})); }
    std::vector<db::SyncLogEntry> sync_log() { return test_support::must(db_->sync_log(100)); }
    // Reads the whole file anew on each call; a file that cannot be opened gives an empty string.
    std::string log_text() {
        std::ifstream in(root_ / "logs" / log::kFileName);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path root_;
    FakeClock clock_;
    peers::HttpPeer peer_;
    std::shared_ptr<settings::SettingsStore> settings_;
    std::shared_ptr<db::Db> db_;
};

}  // namespace tolvarin::telemetry::testing
