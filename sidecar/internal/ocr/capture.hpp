// Screen capture with OCR: a screenshot, halved, read by tesseract. One capture at a time; a
// request that arrives meanwhile is refused at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event/bus.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::ocr {

// "capture busy": returned while another capture runs; recognise it with `err.is(...)`.
const Error& ErrCaptureBusy();

class Capturer {
 public:
  // One capture now, unless one is running. A non-empty text is published on `bus` as a
  // VisualContext before it is returned. The capture's two limits are its own: `ctx` does not
  // cut it short.
  Result<std::string> CaptureNow(const Context& ctx, event::Bus& bus, bool forced);

 private:
  std::mutex m;  // held for a whole capture; only ever tried
};

std::shared_ptr<Capturer> NewCapturer();

// The arguments of tesseract after its name: read a PNG on standard input, write the text to
// standard output, fully automatic page segmentation; `tessdata_prefix`, when not empty, names
// the folder whose "tessdata" holds the language data.
std::vector<std::string> tesseract_args(const std::string& tessdata_prefix);

}  // namespace quorvin::ocr
