// One whole capture (screenshot + halving + OCR) of a 1600×900 screen under Xvfb with a line
// of text on it: the median is the figure to read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <thread>

#include "ocr/capture.hpp"
#include "ocr/screenshot.hpp"
#include "support/env.hpp"
#include "xdisplay.hpp"

namespace quorvin::ocr {
namespace {

void BM_CaptureUnderXvfb(benchmark::State& state) {
  for (const std::string& p :
       std::vector<std::string>{"Xvfb", "xmessage", "tesseract", screenshot_command("F")[0]}) {
    if (!testsupport::have_program(p)) {
      state.SkipWithError((p + " is not installed").c_str());
      return;
    }
  }
  testsupport::Xvfb x("1600x900x24", {"-wr"});
  env::set("DISPLAY", x.display());
  testsupport::Child window(
      {"xmessage", "-fn", "-adobe-helvetica-bold-r-normal--48-*-*-*-p-*-iso8859-1", "-xrm",
       "*displayCaret: false", "-xrm", "*borderWidth: 0", "-geometry", "+40+40",
       "Write a function that reverses a linked list"},
      env::snapshot());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  event::Bus bus;
  auto capturer = NewCapturer();
  for (auto _ : state) {
    auto text = capturer->CaptureNow(Context::background(), bus, true);
    if (!text) state.SkipWithError(text.error().message().c_str());
  }
}
BENCHMARK(BM_CaptureUnderXvfb)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace quorvin::ocr
