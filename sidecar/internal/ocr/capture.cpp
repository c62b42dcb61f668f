#include "ocr/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "ocr/image.hpp"
#include "ocr/screenshot.hpp"
#include "ocr/text.hpp"
#include "support/env.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "text/text.hpp"

namespace quorvin::ocr {
namespace {

using namespace std::chrono_literals;

constexpr auto kScreenshotLimit = 8s;
constexpr auto kTesseractLimit = 12s;
constexpr std::size_t kMaxTextBytes = 1200;

std::string sys_error(const std::string& op, const std::string& path, int e) {
  return op + " " + path + ": " + std::strerror(e);
}

unsigned random_number() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<unsigned>(gen());
}

// A new, empty, owner-only file in the temporary folder; only its name is used afterwards.
Result<std::string> create_temp_file() {
  std::string dir = env::get("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  std::string name;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = dir + "/parlavox-" + std::to_string(random_number()) + ".png";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return Error(sys_error("open", name, errno));
  }
  return Error(sys_error("open", name, EEXIST));
}

struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }  // a failure to remove changes nothing
};

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(sys_error("open", path, errno));
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return Error(sys_error("read", path, e));
    }
  }
  ::close(fd);
  return data;
}

Result<std::string> runTesseract(std::string png) {
  auto [ctx, cancel] = Context::background().with_timeout(kTesseractLimit);
  proc::Job job;
  job.argv = {"tesseract"};
  for (auto& a : tesseract_args(env::get("TESSDATA_PREFIX"))) job.argv.push_back(std::move(a));
  job.input = std::move(png);
  proc::Outcome r = proc::run(ctx, job);
  cancel();
  if (r.error) {
    // A failed run that said why: its own words, unchanged.
    bool ran_and_failed = r.error.message().rfind("exit status ", 0) == 0 ||
                          r.error.message().rfind("signal: ", 0) == 0;
    if (ran_and_failed && !r.err.empty()) return Error("tesseract: " + r.err);
    return Error::wrap("tesseract: ", r.error);
  }
  return std::move(r.out);
}

Result<std::string> captureAndOCR() {
  auto file = create_temp_file();
  if (!file) return Error::wrap("temp file: ", file.error());
  RemoveOnExit remove{*file};

  auto [shot_ctx, cancel_shot] = Context::background().with_timeout(kScreenshotLimit);
  proc::Job shot;
  shot.argv = screenshot_command(*file);
  shot.merge_stderr = true;
  proc::Outcome r = proc::run(shot_ctx, shot);
  cancel_shot();
  if (r.error) return Error::wrap("screencapture: ", r.error, ": " + r.out);
  auto bytes = read_file(*file);
  if (!bytes) return Error::wrap("read screenshot: ", bytes.error());
  auto img = decode_png(*bytes);
  if (!img) return Error::wrap("png decode: ", img.error());
  auto png = encode_png(downsample(*img));
  if (!png) return Error::wrap("png encode: ", png.error());
  auto text = runTesseract(std::move(*png));
  if (!text) return text.error();
  return std::string(cut_bytes(text::trim_space(*text), kMaxTextBytes));
}

}  // namespace

const Error& ErrCaptureBusy() {
  static const Error e = Error::sentinel("capture busy");
  return e;
}

std::shared_ptr<Capturer> NewCapturer() {
  return std::make_shared<Capturer>();
}

std::vector<std::string> tesseract_args(const std::string& tessdata_prefix) {
  std::vector<std::string> args;
  if (!tessdata_prefix.empty()) {
    args.push_back("--tessdata-dir");
    args.push_back((std::filesystem::path(tessdata_prefix) / "tessdata").lexically_normal());
  }
  for (const char* a : {"stdin", "stdout", "--psm", "3"}) args.emplace_back(a);
  return args;
}

Result<std::string> Capturer::CaptureNow(const Context&, event::Bus& bus, bool forced) {
  std::unique_lock lock(m, std::try_to_lock);
  if (!lock.owns_lock()) return ErrCaptureBusy();
  auto text = captureAndOCR();
  if (!text) {
    log::print_stdout("ocr: capture failed: " + text.error().message() + "\n");
    return text.error();
  }
  log::print_stdout("ocr: " + std::to_string(text->size()) + " bytes of text\n");
  // Published while the lock is held, so captures publish in the order they ran.
  if (!text->empty()) bus.Publish(event::VisualContext{*text, forced});
  return text;
}

}  // namespace quorvin::ocr
