// The reader's handling of the service's messages.
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "audio/stream.hpp"
#include "support/log.hpp"
#include "text/text.hpp"

namespace quorvin::audio {
namespace {

// The reader's view of a message: other keys are ignored, missing ones stay empty.
struct deltaEvent {
  std::string Type;
  std::string ItemID;
  std::string Delta;
  std::string Transcript;
};

// False when `v` is not an object or a known key holds something other than a string (a null
// counts as missing).
bool decode(const boost::json::value& v, deltaEvent& e) {
  if (v.is_null()) return true;
  const auto* obj = v.if_object();
  if (obj == nullptr) return false;
  const std::pair<const char*, std::string*> fields[] = {{"type", &e.Type},
                                                         {"item_id", &e.ItemID},
                                                         {"delta", &e.Delta},
                                                         {"transcript", &e.Transcript}};
  for (auto [key, out] : fields) {
    const auto* f = obj->if_contains(key);
    if (f == nullptr || f->is_null()) continue;
    const auto* s = f->if_string();
    if (s == nullptr) return false;
    out->assign(s->data(), s->size());
  }
  return true;
}

// The completed line trimmed, and its number of words (runs of non-white-space characters).
struct Split {
  std::string_view trimmed;
  std::size_t words = 0;
};

Split split(std::string_view s) {
  return {text::trim_space(s), text::fields(s).size()};
}

}  // namespace

std::string refusalCode(std::string_view body, std::string_view key) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  const boost::json::value* code = ec ? nullptr : v.find_pointer("/error/code", ec);
  const boost::json::string* s = code != nullptr ? code->if_string() : nullptr;
  if (s == nullptr || s->empty() || s->size() > 64) return "";
  for (char c : *s) {
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!name_char) return "";
  }
  // Not a word of the key, however the service came by it.
  const std::size_t run = std::min<std::size_t>(4, s->size());
  for (std::size_t i = 0; i + run <= s->size(); ++i) {
    if (key.find(std::string_view(s->data() + i, run)) != std::string_view::npos) return "";
  }
  return std::string(s->data(), s->size());
}

void handleEvent(std::string_view message, event::Speaker speaker, event::Bus& bus) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(message, ec);
  deltaEvent e;
  if (ec || !decode(v, e)) return;

  const unsigned who = speaker;
  if (e.Type == "conversation.item.input_audio_transcription.delta") {
    bus.Publish(event::Transcript{speaker, std::move(e.Delta), false});
  } else if (e.Type == "conversation.item.input_audio_transcription.completed") {
    Split text = split(e.Transcript);
    log::print_stdout(fmt::format("[realtime] transcription raw (speaker={}): {}\n", who, message));
    if (text.words < 2) return;
    log::print_stdout(
        fmt::format("[realtime] transcript completed (speaker={}): {}\n", who, text.trimmed));
    bus.Publish(event::Transcript{speaker, std::string(text.trimmed), true});
  } else if (e.Type == "error") {
    log::print_stdout(fmt::format("[realtime] error from API (speaker={}): {}\n", who, message));
  } else {
    log::print_stdout(
        fmt::format("[realtime] event (speaker={}): {} | {}\n", who, e.Type, message));
  }
}

}  // namespace quorvin::audio
