// Verifying a 100 MB update archive: its BLAKE2b-512 alone (target: 400 MB/s or more) and the
// whole minisign check of a prehashed signature made by the minisign tool.

#include "updater/minisign.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;

// Times the hashing and the full signature check of a 100 MiB file of random bytes. The first
// benchmark to run builds the file and has the external minisign tool make a key pair and a
// signature; both benchmarks then share them until the process exits. Building and parsing stay
// outside the timed loops, but each iteration passes the path, so reading the file counts.
struct Archive {
    fs::path dir = bench::temp_dir("tolvarin-bench-verify");
    fs::path file = dir / "archive.tar.gz";
    std::string signature;
    std::string key;

    Archive() {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(7);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 100; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 8) {
                auto value = rng();
                std::memcpy(block.data() + j, &value, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        // Flushes the last bytes first: minisign reads the file as a separate process.
        out.close();
        auto run = [](const std::string& command) {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::abort();
        };
        // -W makes a key without a password, so no prompt can block the run.
        run("minisign -G -W -f -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string());
        run("minisign -S -s " + (dir / "k.key").string() + " -m " + file.string() + " -x " + (dir / "a.minisig").string());
        signature = read(dir / "a.minisig");
        key = read(dir / "k.pub");
    }
    ~Archive() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

Archive& archive() {
    static Archive a;
    return a;
}

void BM_Blake2b100MB(benchmark::State& state) {
    auto& a = archive();
    for (auto _ : state) benchmark::DoNotOptimize(bench::must(updater::blake2b512_file(a.file)));
    // 100 << 20 is 104,857,600, the 100 blocks of 1 MiB written above. The cast comes first so
    // that the product is computed in 64 bits.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_Blake2b100MB)->Unit(benchmark::kMillisecond);

void BM_VerifyArchive100MB(benchmark::State& state) {
    auto& a = archive();
    auto signature = bench::must(updater::Signature::parse(a.signature));
    auto key = bench::must(updater::PublicKey::parse(a.key));
    for (auto _ : state) bench::must(updater::verify_file(a.file, signature, key));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_VerifyArchive100MB)->Unit(benchmark::kMillisecond);

}  // namespace
