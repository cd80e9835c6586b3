// Screenshots and screen text on the display of DISPLAY (run under scripts/with-services.sh: a
// 1920 × 1080 Xvfb). The screenshot command's body, its parts, and one screen-text pass on an
// 18-line frame in three languages with its CPU time (all threads), the engine's memory and the
// task's share of one core while listening.

#include "llm/cli/cli.hpp"
#include "platform/text_recognition.hpp"
#include "screen/capture.hpp"
#include "screen/context_task.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>
#include <cairo-xlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace tolvarin;
using bench::must;

enum class Page { Light, Dark, LightWithColour };

// Paints the root window white with black lines (the frame every benchmark reads), or dark grey
// with white lines, or the light frame with one small blue square in a corner: a screen with any
// colour takes recognition's three-channel path.
bool paint(const std::vector<std::string>& lines, Page kind = Page::Light) {
    const bool dark = kind == Page::Dark;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const int s = DefaultScreen(d);
    cairo_surface_t* surface = cairo_xlib_surface_create(d, RootWindow(d, s), DefaultVisual(d, s),
                                                         DisplayWidth(d, s), DisplayHeight(d, s));
    cairo_t* cr = cairo_create(surface);
    const double page = dark ? 0.12 : 1, ink = dark ? 0.95 : 0;
    cairo_set_source_rgb(cr, page, page, page);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, ink, ink, ink);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 34);
    double y = 70;
    for (const auto& line : lines) {
        cairo_move_to(cr, 80, y);
        cairo_show_text(cr, line.c_str());
        y += 55;
    }
    if (kind == Page::LightWithColour) {
        cairo_set_source_rgb(cr, 0.15, 0.4, 0.9);
        cairo_rectangle(cr, 1840, 20, 40, 40);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

const std::vector<std::string> kEighteenLines = {
    "Quarterly revenue forecast for the northern region",
    "Ежеквартальный отчёт о продажах и расходах",
    "Presupuesto anual de publicidad y comunicación",
    "Action items: migrate the billing service by Friday",
    "Следующая встреча назначена на понедельник утром",
    "Reunión semanal del equipo de producto",
    "Customer churn dropped to three percent in October",
    "Проверить отчёт бухгалтерии до конца недели",
    "Los resultados del trimestre superaron las expectativas",
    "Open questions: hiring plan, office lease, travel",
    "Бюджет отдела маркетинга увеличен на десять процентов",
    "Contratación de dos ingenieros para el segundo semestre",
    "Latency of the search endpoint is below two hundred",
    "Команда поддержки обработала все обращения клиентов",
    "La migración de la base de datos terminó sin errores",
    "Risks: vendor delays and the holiday freeze window",
    "Новая версия приложения выйдет в следующем месяце",
    "Próximos pasos: revisar el contrato con el proveedor",
};

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// VmRSS or VmHWM of this process in MiB.
double status_mib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string name;
    while (in >> name) {
        if (name == key + ":") {
            double kib = 0;
            in >> kib;
            return kib / 1024.0;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

bool have_display(benchmark::State& state) {
    if (std::getenv("DISPLAY")) return true;
    state.SkipWithError("no X display (run under scripts/with-services.sh)");
    return false;
}

// The screenshot_capture body: monitors, the grab, scaling, JPEG and Base64.
void BM_ScreenshotCaptureBody(benchmark::State& state) {
    if (!have_display(state) || !paint(kEighteenLines)) return;
    auto grabber = platform::x11_screen_grabber();
    for (auto _ : state) benchmark::DoNotOptimize(must(screen::capture_display(*grabber, {})));
}
BENCHMARK(BM_ScreenshotCaptureBody)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void BM_GrabOnly(benchmark::State& state) {
    if (!have_display(state) || !paint(kEighteenLines)) return;
    auto grabber = platform::x11_screen_grabber();
    for (auto _ : state) benchmark::DoNotOptimize(must(grabber->grab({0, 0, 1920, 1080})));
}
BENCHMARK(BM_GrabOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodePlainFrame(benchmark::State& state) {
    platform::RgbaImage frame{1600, 900, std::vector<std::uint8_t>(1600 * 900 * 4, 240)};
    for (auto _ : state) benchmark::DoNotOptimize(must(screen::encode_screenshot(frame)));
}
BENCHMARK(BM_EncodePlainFrame)->Unit(benchmark::kMillisecond);

void BM_ScaleAndEncode1920(benchmark::State& state) {
    platform::RgbaImage frame{1920, 1080, std::vector<std::uint8_t>(1920 * 1080 * 4, 240)};
    for (auto _ : state) benchmark::DoNotOptimize(must(screen::encode_screenshot(frame)));
}
BENCHMARK(BM_ScaleAndEncode1920)->Unit(benchmark::kMillisecond);

// One screen-text pass as the task makes it: capture with the own windows blanked, then
// recognition. CPU counts every thread of the process (OpenMP's too).
void text_pass(benchmark::State& state, Page kind) {
    if (!have_display(state) || !paint(kEighteenLines, kind)) return;
    auto grabber = platform::x11_screen_grabber();
    auto recognise = [&] {
        auto shot = must(screen::capture_display(*grabber, {}, screen::OwnWindowsInCapture::Blank));
        std::string jpeg = must(llm::decode_base64(shot.data));
        // The exact frame the pass reads, for comparing with the tesseract command line.
        if (const char* keep = std::getenv("TOLVARIN_BENCH_FRAME")) std::ofstream(keep, std::ios::binary) << jpeg;
        return must(screen::recognize_text(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size())));
    };
    // The engine is set up by the process's first pass; later repetitions report that growth too.
    static double engine_growth = -1;
    const double rss_before = status_mib("VmRSS");
    std::string text = recognise();
    if (engine_growth < 0) engine_growth = status_mib("VmRSS") - rss_before;

    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(text = recognise());
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += process_cpu_seconds() - cpu0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["wall_s"] = wall / n;
    state.counters["cpu_s"] = cpu / n;
    state.counters["cpu_per_wall"] = cpu / wall;
    // A pass every 20 s after the previous one ended.
    state.counters["task_core_share_pct"] = 100.0 * (cpu / n) / (20.0 + wall / n);
    state.counters["engine_rss_mib"] = engine_growth;
    state.counters["peak_rss_mib"] = status_mib("VmHWM");
    state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n') + 1);
}
void BM_ScreenTextPass(benchmark::State& state) { text_pass(state, Page::Light); }
BENCHMARK(BM_ScreenTextPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)
    ->ReportAggregatesOnly();

// The same frame light on dark: Tesseract reads each line a second time inverted.
void BM_ScreenTextPassDark(benchmark::State& state) { text_pass(state, Page::Dark); }
BENCHMARK(BM_ScreenTextPassDark)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3)
    ->ReportAggregatesOnly();

// The light frame with a colour square: what a pass costs on a screen that is not all grey.
void BM_ScreenTextPassColour(benchmark::State& state) { text_pass(state, Page::LightWithColour); }
BENCHMARK(BM_ScreenTextPassColour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
