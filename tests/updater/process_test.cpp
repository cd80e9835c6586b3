// The real bridge killed in the middle of an update, then started again: what the killed process
// left beside the installed tree is gone, and the tree is the one it was.

#include "net/http.hpp"
#include "tests/updater/fixture.hpp"

#include <gmock/gmock.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include "tests/support/built_paths.hpp"

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::UpdaterFixture;
using testing::write_file;

constexpr auto kDeadline = 60s;

class KilledUpdateTest : public UpdaterFixture {
protected:
    void TearDown() override {
        // A test that ends early leaves its bridge running; it is killed and reaped here, before
        // the base fixture tears down.
        if (pid_ > 0) stop_bridge(SIGKILL);
        UpdaterFixture::TearDown();
    }

    void start_bridge() {
        auto home = root_ / "home";
        fs::create_directories(home);
        write_file(root_ / "keys" / "main.pub", public_key(key_));
        std::vector<std::string> args = {TOLVARIN_BUILT(TOLVARIN_BRIDGE_EXE), "--port", "0",
                                         "--update-feed", peer_.url("/latest.json"),
                                         "--update-pubkey", (root_ / "keys" / "main.pub").string(),
                                         "--update-ca", tls_.cert_file.string(),
                                         "--update-tree", tree_.string()};
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            // execv wants a null-terminated array of pointers. These point into the strings of
            // args, so args must stay alive and unchanged until the call.
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        stdout_ = ::fdopen(out[0], "r");
        char line[256] = {};
        // The parent's copy of the write end is closed by now, so a bridge that exits without
        // printing gives end of file and a null here instead of an endless wait.
        ASSERT_NE(std::fgets(line, sizeof line, stdout_), nullptr);
        std::string first(line);
        ASSERT_TRUE(first.starts_with("listening on http://127.0.0.1:")) << first;
        // Cuts the address out and drops the line end. "listening on " is 13 characters; with port
        // 8080 the last digit is at index 33, so the count is 33 - 12 = 21: 17 up to the colon
        // before the port, and 4 digits.
        base_ = first.substr(13, first.find_last_not_of("\r\n") - 12);
    }

    // Needs a running bridge: kill takes a pid of -1 as every process the caller may signal.
    // Because the child is waited for, it writes nothing more to the disk once this returns.
    void stop_bridge(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (stdout_) std::fclose(stdout_);
        stdout_ = nullptr;
    }

    // update_install through the bridge, as the Settings page sends it; answers when the bridge
    // answers or goes away.
    std::thread install_in_background() {
        // The address is copied into the thread, so a later start_bridge can change base_ without
        // touching this request. The result is dropped because a killed bridge never answers.
        return std::thread([url = base_ + "/ipc/update_install"] {
            auto client = net::HttpClient::create();
            if (!client.ok()) return;
            (void)client->send(net::Request::post(url).header("X-Tolvarin-Window", "dashboard").json_body(json::Value::object()));
        });
    }

    // The condition is tried before the clock, so one that holds at the last look counts even if
    // the deadline has just passed.
    template <class Predicate>
    bool eventually(Predicate done) {
        auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    bool has_leftover(const char* prefix) {
        for (const auto& name : leftovers()) {
            if (name.starts_with(prefix)) return true;
        }
        return false;
    }

    // The next start removes what the killed one left, and only that.
    void expect_cleaned_at_next_start() {
        // A folder that is not the updater's. It shows up in leftovers() too, so the comparison
        // below fails both when something of ours remains and when this one is removed.
        write_file(tree_.parent_path() / "other-app" / "VERSION", "1.0");
        start_bridge();
        EXPECT_TRUE(eventually([&] { return leftovers() == std::vector<std::string>{"other-app"}; }))
            << ::testing::PrintToString(leftovers());
        EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18");
        EXPECT_EQ(read_file(tree_ / "share" / "old.txt"), "old");
        stop_bridge(SIGTERM);
    }

    pid_t pid_ = -1;
    // Kept open while the bridge runs: with no reader left, its next write to standard output
    // would raise SIGPIPE.
    FILE* stdout_ = nullptr;
    // Without a slash at the end. Good for one run only, since port 0 lets the system pick a new
    // port at each start.
    std::string base_;
};

TEST_F(KilledUpdateTest, ADownloadCutShortByAKillIsRemovedAtTheNextStart) {
    auto archive = make_release("0.7.19");
    serve("0.7.19", archive, sign(archive, key_));
    auto bytes = read_file(archive);
    // Half of the archive can never pass for a finished download, so the kill is sure to find a
    // partial one.
    auto stalled = peers::Reply::chunked_body(200, {peers::Chunk{bytes.substr(0, bytes.size() / 2)}}, "application/gzip");
    stalled.stall = true;
    peer_.on("GET", "/tolvarin.tar.gz", stalled);

    start_bridge();
    auto installing = install_in_background();
    ASSERT_TRUE(eventually([&] { return !peer_.requests_to("GET", "/tolvarin.tar.gz").empty(); }));
    // A request seen by the peer does not mean that bytes have reached the disk. Waiting for a
    // file that is not empty puts the kill in the middle of the writing.
    ASSERT_TRUE(eventually([&] {
        for (const auto& name : leftovers()) {
            if (name.starts_with(kDownloadPrefix) && fs::file_size(tree_.parent_path() / name) > 0) return true;
        }
        return false;
    }));
    stop_bridge(SIGKILL);
    installing.join();
    // Without this the check after the next start could pass with nothing to clean.
    EXPECT_TRUE(has_leftover(kDownloadPrefix));
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18");

    expect_cleaned_at_next_start();
}

TEST_F(KilledUpdateTest, AnUnpackCutShortByAKillIsRemovedAtTheNextStart) {
    // 96 MiB of zeros: a small download that takes a while to unpack.
    auto archive = make_release("0.7.19", 96ull << 20);
    serve("0.7.19", archive, sign(archive, key_));

    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watched before the bridge starts, so the folder's creation cannot be missed, as it could be
    // between two looks at the directory.
    ASSERT_GE(::inotify_add_watch(watch, tree_.parent_path().c_str(), IN_CREATE), 0);
    start_bridge();
    auto installing = install_in_background();

    // Killed the moment the staging folder appears: the unpack has just begun.
    bool killed = false;
    auto until = std::chrono::steady_clock::now() + kDeadline;
    alignas(inotify_event) char buffer[4096];
    while (!killed && std::chrono::steady_clock::now() < until) {
        pollfd ready{watch, POLLIN, 0};
        // Waits a second at most, so the deadline is looked at again even when nothing is created.
        if (::poll(&ready, 1, 1000) <= 0) continue;
        ssize_t n = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n && !killed;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + at);
            if (event->len > 0 && std::string_view(event->name).starts_with(kStagingPrefix)) {
                stop_bridge(SIGKILL);
                // Also ends the inner loop: further events from the same read must not stop a
                // bridge that is already gone.
                killed = true;
            }
            // One read can return several events, each a 16-byte header followed by len bytes of
            // padded name. With a len of 32 the next one starts 48 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    installing.join();
    ASSERT_TRUE(killed) << "no staging folder appeared";
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18") << "the kill came after the swap";
    EXPECT_TRUE(has_leftover(kStagingPrefix));
    // The archive is still there while it is being unpacked, so the next start has two kinds of
    // leftovers to remove.
    EXPECT_TRUE(has_leftover(kDownloadPrefix));

    expect_cleaned_at_next_start();
}

}  // namespace
}  // namespace tolvarin::updater
