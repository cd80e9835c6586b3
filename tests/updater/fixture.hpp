#pragma once
// Real minisign keys and signatures, real release archives made with tar (and Python's tarfile
// for the entries tar will not write), an installed tree in a temporary folder, and a TLS feed
// server on loopback.

#include "tests/peers/http_peer.hpp"
#include "tests/peers/tls_identity.hpp"
#include "tests/support/basics.hpp"
#include "tests/support/test_timers.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvarin::updater::testing {

namespace fs = std::filesystem;

inline void sh(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(rc, 0) << command;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) ::chmod(path.c_str(), 0755);
}

// The error a result carries as a user reads it, "(ok)" for none.
std::string error_of(const auto& result) { return result.ok() ? "(ok)" : result.error().display(); }

class UpdaterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_support::make_temp_dir("tolvarin-updater");
        key_ = make_key("main");
        tree_ = root_ / "app" / "tolvarin";
        write_file(tree_ / "bin" / "tolvarin", "#!/bin/sh\necho old\n", true);
        write_file(tree_ / "VERSION", "0.7.18");
        write_file(tree_ / "share" / "old.txt", "old");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A new key pair; answers the secret key's path (the public key beside it, ".pub").
    fs::path make_key(const std::string& name) {
        auto secret = root_ / "keys" / (name + ".key");
        fs::create_directories(secret.parent_path());
        sh("minisign -G -W -f -p " + (root_ / "keys" / (name + ".pub")).string() + " -s " + secret.string());
        return secret;
    }
    std::string public_key(const fs::path& secret) { return read_file(fs::path(secret).replace_extension(".pub")); }

    // The .minisig text of a file ("ED" prehashed unless legacy), with the trusted comment a
    // release of 0.7.19 for this platform carries unless another is given.
    std::string sign(const fs::path& file, const fs::path& secret, bool legacy = false,
                     const std::string& comment = "") {
        auto sig = fs::path(file.string() + ".minisig");
        sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + secret.string() + " -m " + file.string() +
           " -x " + sig.string() + " -t '" + (comment.empty() ? expected_trusted_comment("0.7.19") : comment) + "'");
        return read_file(sig);
    }

    // A release archive of the given version laid out as an installed tree; `zeros` adds a file of
    // that many zero bytes (share/data.bin), which packs small and unpacks large.
    fs::path make_release(const std::string& version, std::uint64_t zeros = 0) {
        auto dir = root_ / ("release-" + version + "-" + std::to_string(zeros));
        write_file(dir / "bin" / "tolvarin", "#!/bin/sh\necho " + version + "\n", true);
        write_file(dir / "VERSION", version);
        write_file(dir / "share" / "notes.txt", "new");
        if (zeros > 0) sh("{ head -c " + std::to_string(zeros) + " /dev/zero > " + (dir / "share" / "data.bin").string() + "; }");
        auto archive = root_ / ("tolvarin-" + version + "-" + std::to_string(zeros) + ".tar.gz");
        sh("tar -czf " + archive.string() + " -C " + dir.string() + " .");
        return archive;
    }

    // An archive written by Python's tarfile from a list of (name, type) entries.
    fs::path make_python_archive(const std::string& name, const std::string& entries) {
        auto archive = root_ / name;
        auto script = root_ / (name + ".py");
        write_file(script,
                   "import io, tarfile, sys\n"
                   "t = tarfile.open(sys.argv[1], 'w:gz')\n"
                   "def add(name, kind=tarfile.REGTYPE, data=b'x', mode=0o755, link=''):\n"
                   "    i = tarfile.TarInfo(name); i.type = kind; i.mode = mode; i.linkname = link\n"
                   "    i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
                   "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
                   "add('bin/tolvarin'); add('VERSION', data=b'0.7.19', mode=0o644)\n" +
                       entries + "t.close()\n");
        sh("python3 " + script.string() + " " + archive.string());
        return archive;
    }

    UpdaterConfig config(const std::string& feed_path = "/latest.json") {
        UpdaterConfig c;
        c.feed_url = peer_.url(feed_path);
        c.public_key = public_key(key_);
        c.ca_file = tls_.cert_file;
        c.tree = tree_;
        c.timers = &test_support::test_timers();
        return c;
    }

    // The feed offering `version` with the archive at /tolvarin.tar.gz.
    void serve(const std::string& version, const fs::path& archive, const std::string& signature,
               std::optional<std::string> notes = std::nullopt) {
        json::Value feed = {{"version", version},
                            {"platforms", {{platform_key(), {{"url", peer_.url("/tolvarin.tar.gz")}, {"signature", signature}}}}}};
        if (notes) feed["notes"] = *notes;
        peer_.on("GET", "/latest.json", peers::Reply::json(200, feed));
        peer_.on("GET", "/tolvarin.tar.gz", peers::Reply::text(200, read_file(archive), "application/gzip"));
    }

    // Folders beside the tree other than the tree itself (left-over downloads or staging).
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tree_.parent_path())) {
            if (entry.path() != tree_) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path root_;
    fs::path key_;
    fs::path tree_;
    peers::TlsIdentity tls_ = peers::TlsIdentity::make_self_signed();
    peers::HttpPeer peer_{peers::HttpPeer::Tls{tls_.cert_file, tls_.key_file}};
};

}  // namespace tolvarin::updater::testing
