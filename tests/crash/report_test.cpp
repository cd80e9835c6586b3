/*
 * Checks how the text of a native crash report becomes a CrashReport, and how a CrashReport is
 * written as JSON and read back. Most tests are tables of report bodies with the message,
 * backtrace or refusal each must give. They go through one helper that adds the header line and
 * fixed version, system and time, so that only the body varies. One test also writes the text to a
 * file and compares reading it from there with reading it from memory.
 */
#include "crash/report.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvarin::crash {
namespace {

// The parser expects a header line, then the body. Version, system and time are passed in beside
// the text and must come back unchanged in the report.
std::optional<CrashReport> read_ips(const std::string& body) {
    return report_from_ips("{\"app_name\":\"tolvarin\"}\n" + body, "0.7.18", "Linux Test 1", 1'700'000'000);
}

// Gives the inside of a JSON array: 2 yields the frames f0 and f1 with one comma between them, and
// 0 yields an empty text. Every frame points at image 0, so the caller has to supply at least one
// image for a name to show.
std::string frames_json(int count) {
    std::string frames;
    for (int i = 0; i < count; ++i) {
        if (i) frames += ",";
        frames += R"({"imageIndex":0,"symbol":"f)" + std::to_string(i) + "\"}";
    }
    return frames;
}

TEST(IpsReport, Messages) {
    // The least a body needs to give a report: a faulting thread that exists and has a frames
    // array, even an empty one.
    const std::string thread = R"("faultingThread":0,"threads":[{"frames":[]}])";
    struct Case {
        const char* label;
        std::string json;
        const char* message;
    };
    // A message is the type, the signal in brackets, then each asi text after ": ". A missing or
    // non-text type becomes "crash" and such a signal "?". In the fourth case "b" is written
    // first, yet a1 leads because keys are sorted; the number 7 and the member "c" add nothing.
    const Case cases[] = {
        {"type, signal and one asi text", R"({"exception":{"type":"Segmentation fault","signal":"SIGSEGV"},"asi":{"signal":["fault address 0x0"]},)" + thread + "}",
         "Segmentation fault (SIGSEGV): fault address 0x0"},
        {"defaults", "{" + thread + "}", "crash (?)"},
        {"non-text type and signal", R"({"exception":{"type":5,"signal":null},)" + thread + "}", "crash (?)"},
        {"asi members in key order, arrays only, texts only",
         R"({"exception":{"type":"T","signal":"S"},"asi":{"b":["b1",7,"b2"],"a":["a1"],"c":"not an array"},)" + thread + "}",
         "T (S): a1: b1: b2"},
        {"asi that is not an object", R"({"exception":{"type":"T","signal":"S"},"asi":["x"],)" + thread + "}", "T (S)"},
    };
    for (const auto& c : cases) {
        auto report = read_ips(c.json);
        ASSERT_TRUE(report) << c.label;
        EXPECT_EQ(report->message, c.message) << c.label;
        EXPECT_EQ(report->kind, "native");
        EXPECT_EQ(report->at, 1'700'000'000);
        EXPECT_FALSE(report->location);
        EXPECT_EQ(report->version, "0.7.18");
        EXPECT_EQ(report->os, "Linux Test 1");
    }
}

TEST(IpsReport, BacktraceOfTheFaultingThread) {
    struct Case {
        const char* label;
        std::string json;
        std::optional<std::string> backtrace;  // none: no report
    };
    const std::string images = R"("usedImages":[{"name":"tolvarin"},{"name":7},{"name":"libc.so.6"}])";
    // The first case picks thread 1. Image 0 gives "tolvarin" and image 2 "libc.so.6"; image 1 has
    // a number for a name, 9 and -1 are out of range and the last frame has no index, so those
    // four show "?". A missing or non-text symbol shows "?" as well. Lines are joined by newlines,
    // with none after the last.
    const Case cases[] = {
        {"names and symbols",
         R"({"faultingThread":1,"threads":[{"frames":[]},{"frames":[{"imageIndex":0,"symbol":"main"},{"imageIndex":2,"symbol":"abort"},{"imageIndex":1,"symbol":"x"},{"imageIndex":9},{"imageIndex":-1,"symbol":5},{"symbol":"s"}]}],)" +
             images + "}",
         "tolvarin  main\nlibc.so.6  abort\n?  x\n?  ?\n?  ?\n?  s"},
        {"no faultingThread", R"({"threads":[{"frames":[]}]})", std::nullopt},
        {"negative faultingThread", R"({"faultingThread":-1,"threads":[{"frames":[]}]})", std::nullopt},
        {"faultingThread past the threads", R"({"faultingThread":1,"threads":[{"frames":[]}]})", std::nullopt},
        {"frames not an array", R"({"faultingThread":0,"threads":[{"frames":{}}]})", std::nullopt},
        {"threads not an array", R"({"faultingThread":0,"threads":{}})", std::nullopt},
        {"no frames", R"({"faultingThread":0,"threads":[{"frames":[]}]})", ""},
    };
    for (const auto& c : cases) {
        auto report = read_ips(c.json);
        if (!c.backtrace) {
            EXPECT_FALSE(report) << c.label;
            continue;
        }
        ASSERT_TRUE(report) << c.label;
        // Both sides are optional, so the empty text of the "no frames" case must be a backtrace
        // that is present but empty, not an absent one.
        EXPECT_EQ(report->backtrace, c.backtrace) << c.label;
    }
}

TEST(IpsReport, AHundredFramesGiveFortyLines) {
    auto report = read_ips(R"({"faultingThread":0,"threads":[{"frames":[)" + frames_json(100) +
                           R"(]}],"usedImages":[{"name":"tolvarin"}]})");
    ASSERT_TRUE(report);
    // No newline follows the last line, hence the added one. Of f0 to f99 the first forty are
    // kept, so the last line names f39.
    auto lines = std::count(report->backtrace->begin(), report->backtrace->end(), '\n') + 1;
    EXPECT_EQ(lines, 40);
    EXPECT_TRUE(report->backtrace->ends_with("tolvarin  f39"));
}

// The first text has no newline, so its JSON stands where the header belongs and no body follows.
// The second has a body that is not JSON, the third one that is JSON but not an object.
TEST(IpsReport, WithoutAHeaderLineOrJsonThereIsNoReport) {
    EXPECT_FALSE(report_from_ips(R"({"faultingThread":0,"threads":[{"frames":[]}]})", "v", "os", 1));
    EXPECT_FALSE(report_from_ips("header\nnot json", "v", "os", 1));
    EXPECT_FALSE(report_from_ips("header\n[1,2]", "v", "os", 1));
}

// Only the faulting thread's frames are kept, yet the whole body must be JSON: a report cut short
// or damaged anywhere is not offered, as a full parser would refuse it.
TEST(IpsReport, TheWholeBodyMustBeJson) {
    // Thread 0 is complete here, while the threads array and the outer object are left open for
    // each case to close or damage. Much of the damage sits in a second thread, whose frames the
    // report does not need, so a reader that skipped it unchecked would wrongly accept the body.
    const std::string head = R"({"faultingThread":0,"threads":[{"frames":[{"symbol":"main"}]})";
    struct Case {
        const char* label;
        std::string json;
        bool valid;
    };
    const Case cases[] = {
        {"well formed", head + R"(,{"frames":[1,-2.5e+3,true,false,null,"\u00e9\ud83d\ude00\n"]}]})", true},
        {"cut short", head + R"(,{"frames":[{"symbol":"x")", false},
        {"trailing comma", head + R"(,]})", false},
        {"missing colon", head + R"(],"usedImages" []})", false},
        {"leading zero", head + R"(,{"frames":[01]}]})", false},
        {"bare minus", head + R"(,{"frames":[-]}]})", false},
        {"fraction without digits", head + R"(,{"frames":[1.]}]})", false},
        {"unknown escape", head + R"(,{"frames":["\x"]}]})", false},
        {"lone low surrogate", head + R"(,{"frames":["\udc00"]}]})", false},
        {"high surrogate without its pair", head + R"(,{"frames":["\ud83dx"]}]})", false},
        {"control byte in a string", head + ",{\"frames\":[\"a\tb\"]}]}", false},
        {"invalid UTF-8", head + ",{\"frames\":[\"\xC0\xAF\"]}]}", false},
        {"encoded surrogate", head + ",{\"frames\":[\"\xED\xA0\x80\"]}]}", false},
        {"misspelt literal", head + R"(,{"frames":[nul]}]})", false},
        {"text after the value", head + "]} x", false},
        {"a second value", head + "]}{}", false},
        {"white space after the value", head + "]}\n \t\r\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(read_ips(c.json).has_value(), c.valid) << c.label;
}

// Where the threads come first, neither the thread to keep nor the image names are known while
// frames are being read. The last body gives faultingThread as 1 and then 0: the first counts, so
// thread 1 with image 0 gives "zero"; taking the second would give "one  a".
TEST(IpsReport, FaultingThreadAndImagesInAnyOrderFirstKeyCounts) {
    const std::string threads = R"("threads":[{"frames":[{"imageIndex":1,"symbol":"a"}]},{"frames":[{"imageIndex":0,"symbol":"b\u00e9"}]}])";
    const std::string images = R"("usedImages":[{"name":"zero"},{"name":"one"}])";
    for (const auto& body : {"{" + threads + "," + images + R"(,"faultingThread":1})",
                             "{" + images + R"(,"faultingThread":1,)" + threads + "}",
                             "{" + threads + R"(,"faultingThread":1,"faultingThread":0,)" + images + "}"}) {
        auto report = read_ips(body);
        ASSERT_TRUE(report) << body;
        EXPECT_EQ(report->backtrace, "zero  b\u00e9") << body;
    }
}

// A report is read from its file in chunks: values cut by a chunk's end, wherever it falls, read
// the same as from memory.
TEST(IpsReport, FileReadInChunksMatchesTheText) {
    namespace fs = std::filesystem;
    // A thousand threads, numbered 0 to 999, come before the wanted one, number 1000. Their
    // symbols mix escaped quotes, surrogate pairs and multi-byte characters, so that chunk ends
    // can fall inside each kind.
    std::string filler;
    for (int i = 0; i < 1000; ++i) filler += R"({"frames":[{"imageIndex":1,"symbol":"f\"\u00e9\ud83d\ude00 )" + std::to_string(i) + "\xE2\x82\xAC\"}]},";
    const std::string body = R"({"exception":{"type":"Abort trap","signal":"SIGABRT"},"threads":[)" + filler +
                             R"({"frames":[{"imageIndex":0,"symbol":"caf\u00e9 \ud83d\ude00 \u20ac"}]}],"faultingThread":1000,"usedImages":[{"name":"tolvarin"},{"name":"libc"}]})";
    // The process id keeps test runs going on at the same time out of each other's files.
    auto dir = fs::temp_directory_path() / ("tolvarin-ips-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Each round makes the header one byte longer and so moves the body by one byte: a chunk end
    // at a fixed place in the file meets 80 neighbouring places in the body. The header is just a
    // run of "h", so it need not be JSON.
    for (std::size_t shift = 0; shift < 80; ++shift) {
        std::string text = std::string(1 + shift, 'h') + "\n" + body;
        auto path = dir / "tolvarin-1.ips";
        // The unnamed stream is closed at the end of this statement, so the whole text is in the
        // file before it is read.
        std::ofstream(path, std::ios::binary) << text;
        // Starts as true so that the check below proves the call cleared it; the missing file
        // further down starts from false for the same reason.
        bool unreadable = true;
        auto from_file = report_from_ips_file(path, "v", "os", 7, unreadable);
        auto from_text = report_from_ips(text, "v", "os", 7);
        EXPECT_FALSE(unreadable);
        ASSERT_TRUE(from_file) << shift;
        ASSERT_TRUE(from_text) << shift;
        // Comparing the JSON covers every field it holds, not just the two spelled out below.
        EXPECT_EQ(from_file->to_json(), from_text->to_json()) << shift;
        EXPECT_EQ(from_file->backtrace, "tolvarin  caf\u00e9 \U0001F600 \u20ac");
        EXPECT_EQ(from_file->message, "Abort trap (SIGABRT)");
    }
    bool unreadable = false;
    EXPECT_FALSE(report_from_ips_file(dir / "missing.ips", "v", "os", 7, unreadable));
    EXPECT_TRUE(unreadable);
    fs::remove_all(dir);
}

TEST(CrashReportJson, KeysInOrderAndReadBack) {
    CrashReport report{"0.7.18", "Linux Debian GNU/Linux 12", "panic", "boom", "src/x.cpp:12", "0: main", 42};
    EXPECT_EQ(report.to_json().dump(),
              R"({"version":"0.7.18","os":"Linux Debian GNU/Linux 12","kind":"panic","message":"boom",)"
              R"("location":"src/x.cpp:12","backtrace":"0: main","at":42})");
    auto back = CrashReport::from_json(report.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json(), report.to_json());

    // Without these two texts the report must still be read back, with the location null again.
    report.location.reset();
    report.backtrace.reset();
    EXPECT_EQ(CrashReport::from_json(report.to_json())->to_json()["location"], nullptr);
    EXPECT_FALSE(CrashReport::from_json(json::Value::parse(R"({"version":"1","os":"o","kind":"k","message":5,"at":1})")));
    EXPECT_FALSE(CrashReport::from_json(json::Value::parse(R"({"version":"1","os":"o","kind":"k","message":"m"})")));

    // Only what to_json writes is read back; absent or null texts are none.
    struct Case {
        const char* text;
        bool read;
    };
    // Version, os, kind and message must be texts and "at" a whole number: -1 passes, 1.5 and "1"
    // do not. Location and backtrace may be missing or null but not of another type, and the
    // unknown key "x" is ignored. An array of the same values in order is refused.
    const std::vector<Case> cases = {
        {R"({"version":"1","os":"o","kind":"k","message":"m","at":1})", true},
        {R"({"version":"1","os":"o","kind":"k","message":"m","location":null,"backtrace":null,"at":-1,"x":2})", true},
        {R"({"version":"1","os":"o","kind":"k","message":"m","location":5,"at":1})", false},
        {R"({"version":"1","os":"o","kind":"k","message":"m","backtrace":[],"at":1})", false},
        {R"({"version":"1","os":"o","kind":"k","message":"m","at":1.5})", false},
        {R"({"version":"1","os":"o","kind":"k","message":"m","at":"1"})", false},
        {R"({"version":null,"os":"o","kind":"k","message":"m","at":1})", false},
        {R"({"os":"o","kind":"k","message":"m","at":1})", false},
        {R"(["1","o","k","m",null,null,1])", false},
        {R"("report")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CrashReport::from_json(json::Value::parse(c.text)).has_value(), c.read) << c.text;
}

// The match minds case and looks at both ends of the name: it must start with "tolvarin" and end
// in ".ips", and nothing need stand between them. A further ending such as ".tmp" rules a file
// out.
TEST(NativeReportName, OnlyOurIpsFiles) {
    EXPECT_TRUE(is_native_report_name("tolvarin-1700000000-42.ips"));
    EXPECT_TRUE(is_native_report_name("tolvarin.ips"));
    EXPECT_FALSE(is_native_report_name("Tolvarin-1.ips"));
    EXPECT_FALSE(is_native_report_name("tolvarin-1.ips.tmp"));
    EXPECT_FALSE(is_native_report_name("other-1.ips"));
}

}  // namespace
}  // namespace tolvarin::crash
