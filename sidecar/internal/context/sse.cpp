// The byte forms of the chat exchange: the request body and the stream's lines and pieces.
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "context/chat.hpp"
#include "support/json_writer.hpp"

namespace quorvin::context {

// The system message comes before the user's, and both are written even when empty, so the array
// always has two entries. The reply is capped at 1024 tokens.
std::string chatRequestBody(const std::string& model, const std::string& system,
                            const std::string& user, bool stream) {
  json::Writer w;
  w.begin_object().key("model").string(model).key("messages").begin_array();
  w.begin_object().key("role").string("system").key("content").string(system).end_object();
  w.begin_object().key("role").string("user").key("content").string(user).end_object();
  w.end_array().key("stream").boolean(stream).key("max_tokens").integer(1024).end_object();
  return w.take();
}

// Cuts the data at line feeds and hands over each line without its line end. An unfinished rest
// waits in line_ for the next call: "da" and then "ta: b\n" give "data: b". False means stop:
// either a line was too long, which also refuses all later calls, or the callback asked to end.
bool LineReader::feed(std::string_view data, const std::function<bool(std::string_view)>& on_line) {
  if (too_long_) return false;
  while (!data.empty()) {
    auto nl = data.find('\n');
    // The line feed counts towards the limit. An unfinished line that already fills kMaxLine is
    // refused at once, since its line feed could no longer fit.
    auto take = nl == std::string_view::npos ? data.size() : nl + 1;
    // A line may hold at most kMaxLine bytes with its line end.
    if (line_.size() + take > kMaxLine ||
        (nl == std::string_view::npos && line_.size() + take == kMaxLine)) {
      too_long_ = true;
      line_.clear();
      return false;
    }
    if (nl == std::string_view::npos) {
      line_.append(data);
      return true;
    }
    std::string_view line;
    // A line that lies whole within data is passed on without copying; only one begun in an
    // earlier call is joined in line_.
    if (line_.empty()) {
      line = data.substr(0, nl);
    } else {
      line_.append(data.substr(0, nl));
      line = line_;
    }
    data.remove_prefix(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    bool go_on = on_line(line);
    // The view may point into line_, so it can be cleared only after the callback has returned.
    line_.clear();
    if (!go_on) return false;
  }
  return true;
}

// Delivers a last line that had no line end. False can mean that nothing was left or that the
// callback said stop, so it is no sign of an error.
bool LineReader::finish(const std::function<bool(std::string_view)>& on_line) {
  if (too_long_ || line_.empty()) return false;
  std::string last = std::move(line_);
  line_.clear();
  std::string_view line = last;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return on_line(line);
}

// False ends the reading, on a finished context or on "[DONE]". Blank lines, other fields and
// payloads that do not parse are passed over and the stream goes on.
bool ChatStream::on_line(std::string_view line) {
  // An end of the context seen between lines ends the call quietly, with no final event.
  if (ctx_.done()) {
    quiet_ = true;
    return false;
  }
  if (!line.starts_with("data: ")) return true;
  auto payload = line.substr(6);
  if (payload == "[DONE]") {
    done_ = true;
    return false;
  }
  std::string piece;
  if (!parseStreamPiece(payload, piece) || piece.empty()) return true;
  answer_ += piece;
  // Each event carries the whole answer so far, not just the new piece: "Hi" is followed by "Hi!".
  // A subscriber that missed one catches up with the next.
  bus_.Publish(event::Suggestion{answer_, true});
  return true;
}

bool ChatStream::feed(std::string_view data) {
  return reader_.feed(data, [this](std::string_view l) { return on_line(l); });
}

// The causes are tried in order: a quiet end hides everything else, an overlong line wins over a
// read error, and a read error after "[DONE]" is ignored. Text already received still goes out as
// final beside an error.
Error ChatStream::finish(Error read_error) {
  if (quiet_) return {};
  Error err;
  if (reader_.too_long()) {
    err = Error(fmt::format("read stream: line longer than {} bytes", LineReader::kMaxLine));
  } else if (read_error && !done_) {
    err = std::move(read_error);
  } else if (!done_) {
    // The leftover line passes through on_line too, which may find the context ended only now;
    // hence the second look at quiet_.
    reader_.finish([this](std::string_view l) { return on_line(l); });
    if (quiet_) return {};
  }
  if (!answer_.empty()) bus_.Publish(event::Suggestion{answer_, false});
  return err;
}

// True with empty content means a well-formed payload without text; null counts as absent at each
// level. On false, content may already hold the first choice's text, so check the result before
// using it.
bool parseStreamPiece(std::string_view payload, std::string& content) {
  namespace bj = boost::json;
  content.clear();
  boost::system::error_code ec;
  bj::value v = bj::parse(payload, ec);
  if (ec) return false;
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  auto* choices = v.get_object().if_contains("choices");
  if (!choices || choices->is_null()) return true;
  if (!choices->is_array()) return false;
  // Only the choice at index 0 supplies text, and a null there uses up the place. Later choices
  // are still checked for their types.
  bool first = true;
  for (const auto& c : choices->get_array()) {
    if (c.is_null()) {
      first = false;
      continue;
    }
    if (!c.is_object()) return false;
    auto* delta = c.get_object().if_contains("delta");
    if (!delta || delta->is_null()) {
      first = false;
      continue;
    }
    if (!delta->is_object()) return false;
    auto* text = delta->get_object().if_contains("content");
    if (text && !text->is_null()) {
      if (!text->is_string()) return false;
      if (first) content.assign(text->get_string().data(), text->get_string().size());
    }
    first = false;
  }
  return true;
}

}  // namespace quorvin::context
