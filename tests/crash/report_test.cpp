#include "crash/report.hpp"

#include <gtest/gtest.h>

namespace tolvarin::crash {
namespace {

std::optional<CrashReport> read_ips(const std::string& body) {
    return report_from_ips("{\"app_name\":\"tolvarin\"}\n" + body, "0.7.18", "Linux Test 1", 1'700'000'000);
}

std::string frames_json(int count) {
    std::string frames;
    for (int i = 0; i < count; ++i) {
        if (i) frames += ",";
        frames += R"({"imageIndex":0,"symbol":"f)" + std::to_string(i) + "\"}";
    }
    return frames;
}

TEST(IpsReport, Messages) {
    const std::string thread = R"("faultingThread":0,"threads":[{"frames":[]}])";
    struct Case {
        const char* label;
        std::string json;
        const char* message;
    };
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
        EXPECT_EQ(report->backtrace, c.backtrace) << c.label;
    }
}

TEST(IpsReport, AHundredFramesGiveFortyLines) {
    auto report = read_ips(R"({"faultingThread":0,"threads":[{"frames":[)" + frames_json(100) +
                           R"(]}],"usedImages":[{"name":"tolvarin"}]})");
    ASSERT_TRUE(report);
    auto lines = std::count(report->backtrace->begin(), report->backtrace->end(), '\n') + 1;
    EXPECT_EQ(lines, 40);
    EXPECT_TRUE(report->backtrace->ends_with("tolvarin  f39"));
}

TEST(IpsReport, WithoutAHeaderLineOrJsonThereIsNoReport) {
    EXPECT_FALSE(report_from_ips(R"({"faultingThread":0,"threads":[{"frames":[]}]})", "v", "os", 1));
    EXPECT_FALSE(report_from_ips("header\nnot json", "v", "os", 1));
    EXPECT_FALSE(report_from_ips("header\n[1,2]", "v", "os", 1));
}

TEST(CrashReportJson, KeysInOrderAndReadBack) {
    CrashReport report{"0.7.18", "Linux Debian GNU/Linux 12", "panic", "boom", "src/x.cpp:12", "0: main", 42};
    EXPECT_EQ(report.to_json().dump(),
              R"({"version":"0.7.18","os":"Linux Debian GNU/Linux 12","kind":"panic","message":"boom",)"
              R"("location":"src/x.cpp:12","backtrace":"0: main","at":42})");
    auto back = CrashReport::from_json(report.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json(), report.to_json());

    report.location.reset();
    report.backtrace.reset();
    EXPECT_EQ(CrashReport::from_json(report.to_json())->to_json()["location"], nullptr);
    EXPECT_FALSE(CrashReport::from_json(json::Value::parse(R"({"version":"1","os":"o","kind":"k","message":5,"at":1})")));
    EXPECT_FALSE(CrashReport::from_json(json::Value::parse(R"({"version":"1","os":"o","kind":"k","message":"m"})")));
}

TEST(NativeReportName, OnlyOurIpsFiles) {
    EXPECT_TRUE(is_native_report_name("tolvarin-1700000000-42.ips"));
    EXPECT_TRUE(is_native_report_name("tolvarin.ips"));
    EXPECT_FALSE(is_native_report_name("Tolvarin-1.ips"));
    EXPECT_FALSE(is_native_report_name("tolvarin-1.ips.tmp"));
    EXPECT_FALSE(is_native_report_name("other-1.ips"));
}

}  // namespace
}  // namespace tolvarin::crash
