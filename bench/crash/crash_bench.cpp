// crash_pending runs on the main thread: collecting the report to offer with 1,000 files in the
// reports folder, the newest of them a 5 MB report (target: under 20 ms).

#include "crash/reports.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;

// Declaration order matters here: root is created before the constructor body derives the other
// paths from it.
struct Folder {
    fs::path root = bench::temp_dir("tolvarin-bench-crash");
    crash::CrashContext context;

    // The crash folder comes first because the reports path is derived from it, and the reports
    // folder must exist before the files are written, since an ofstream creates no parent folders.
    Folder() {
        context.crash_dir = bench::must(crash::crash_dir(root));
        context.reports_dir = crash::native_reports_dir(context.crash_dir);
        context.version = "0.7.18";
        context.os = "Linux Debian GNU/Linux 12";
        fs::create_directories(context.reports_dir);
        std::ofstream(context.crash_dir / crash::kNativeSeenFile) << "1000";
        // 999 small reports and other files, then one big report, newest.
        for (int i = 0; i < 999; ++i) {
            // Every third file, 333 in all, gets the other- prefix; the remaining 666 carry the
            // program's own. The extension and the body are the same for both, so only the name
            // tells them apart.
            auto name = (i % 3 == 0 ? "other-" : "tolvarin-") + std::to_string(i) + ".ips";
            write(context.reports_dir / name, small_report(), 2000 + i);
        }
        // Small reports are stamped 2000 to 2998, so 5000 makes this one the newest whatever order
        // the folder is listed in.
        write(context.reports_dir / "tolvarin-big.ips", big_report(5 << 20), 5000);
    }
    ~Folder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static std::string frame(int i) {
        // The index wraps at 50 to stay within the image list that big_report writes: frame 60
        // gives image 10 at offset 5056.
        return R"({"imageIndex":)" + std::to_string(i % 50) + R"(,"imageOffset":)" + std::to_string(4096 + i * 16) +
               R"(,"symbol":"+0x)" + std::to_string(1000 + i) + "\"}";
    }
    static std::string small_report() {
        std::string frames;
        for (int i = 0; i < 30; ++i) frames += (i ? "," : "") + frame(i);
        return "{\"app_name\":\"tolvarin\"}\n{\"exception\":{\"type\":\"Segmentation fault\",\"signal\":\"SIGSEGV\"},"
               "\"faultingThread\":0,\"threads\":[{\"frames\":[" + frames + "]}],\"usedImages\":[{\"name\":\"tolvarin\"}]}";
    }
    // Many threads with deep stacks and a long image list, as a big process leaves behind.
    static std::string big_report(std::size_t size) {
        std::string text = "{\"app_name\":\"tolvarin\"}\n{\"exception\":{\"type\":\"Segmentation fault\",\"signal\":"
                           "\"SIGSEGV\"},\"asi\":{\"signal\":[\"fault address 0x0\"]},\"faultingThread\":0,\"threads\":[";
        int thread = 0;
        // A thread of 128 frames takes about 7 KB, so stopping 20,000 bytes early leaves room for
        // the last thread and the image list, and the result ends just under size. The subtraction
        // is unsigned, so size must be at least 20,000.
        while (text.size() < size - 20'000) {
            text += (thread++ ? ",{\"frames\":[" : "{\"frames\":[");
            for (int i = 0; i < 128; ++i) text += (i ? "," : "") + frame(i);
            text += "]}";
        }
        text += "],\"usedImages\":[";
        for (int i = 0; i < 50; ++i) text += std::string(i ? "," : "") + "{\"name\":\"lib" + std::to_string(i) + ".so\"}";
        return text + "]}";
    }
    static void write(const fs::path& path, const std::string& text, std::int64_t mtime) {
        // The temporary stream closes at the end of this statement. It must be closed before the
        // times are set, or a late flush would move them again.
        std::ofstream(path, std::ios::binary) << text;
        timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
};

void BM_CrashPending(benchmark::State& state) {
    // Static, so the folder is filled once, outside the timed loop, even when the library calls
    // this function again to settle the iteration count.
    static Folder folder;
    for (auto _ : state) {
        auto report = bench::must(crash::collect_crash_report(folder.context));
        // An empty result would time the wrong path. Every iteration must find a report, so
        // collecting one must not use it up.
        if (!report) std::abort();
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_CrashPending)->Unit(benchmark::kMillisecond);

}  // namespace
