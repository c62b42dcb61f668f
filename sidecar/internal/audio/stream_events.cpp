// The reader's handling of the service's messages.
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "audio/stream.hpp"
#include "support/log.hpp"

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

// The code point at `s[i]` and its length in bytes; a byte that starts no valid UTF-8
// sequence stands for itself.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xe  ? 3
                    : (b >> 3) == 0x1e ? 4
                                       : 0;
  if (len <= 1 || i + len > s.size()) return {len == 1 ? b : 0xfffd, 1};
  char32_t cp = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len]) return {0xfffd, 1};  // an overlong form
  return {cp, len};
}

// Unicode white space.
bool is_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

struct Split {
  std::string_view trimmed;
  std::size_t words = 0;  // runs of non-white-space characters
};

Split split(std::string_view s) {
  Split out;
  std::size_t first = s.size(), last = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8(s, i);
    if (is_space(cp)) {
      in_word = false;
    } else {
      if (!in_word) ++out.words;
      in_word = true;
      if (first == s.size()) first = i;
      last = i + len;
    }
    i += len;
  }
  if (out.words > 0) out.trimmed = s.substr(first, last - first);
  return out;
}

}  // namespace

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
