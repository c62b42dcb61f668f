// Clients of the chat-completion service: a streamed answer published piece by piece, and a
// one-shot answer. The model (OPENAI_CHAT_MODEL, else "gpt-4o") and the key are read anew for
// every request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "event/bus.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::context {

// Publishes a partial Suggestion with the whole answer so far for every piece that carries
// text, then a final one with the whole answer.
Error streamChat(const Context& ctx, const std::string& system, const std::string& user,
                 event::Bus& bus);
// The first choice's text, trimmed; empty when the answer has no choices.
Result<std::string> completeChat(const Context& ctx, const std::string& system,
                                 const std::string& user);

// The request body: model, the two messages, stream flag and max_tokens 1024.
std::string chatRequestBody(const std::string& model, const std::string& system,
                            const std::string& user, bool stream);

// Cuts a byte stream into lines at "\n", dropping a "\r" before it. A line of more than
// 65,536 bytes, its line end included, is an error.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 65536;
  // Calls `on_line` for every whole line in `data`; stops early when it returns false.
  // False when a line grew too long or `on_line` asked to stop.
  bool feed(std::string_view data, const std::function<bool(std::string_view)>& on_line);
  // The last line when the stream ended without a line end; false when there is none.
  bool finish(const std::function<bool(std::string_view)>& on_line);
  bool too_long() const { return too_long_; }

 private:
  std::string line_;
  bool too_long_ = false;
};

// Turns a chat stream's bytes into Suggestion events: a partial one with the whole text so
// far for every piece that carries text, and at the end a final one.
class ChatStream {
 public:
  ChatStream(const Context& ctx, event::Bus& bus) : ctx_(ctx), bus_(bus) {}
  // False when reading should stop: "[DONE]", a line over the limit, or the end of the context
  // seen between lines.
  bool feed(std::string_view data);
  // After the body ended, or broke off with `read_error`: publishes the final event (unless
  // the end of the context was seen between lines) and returns the call's error.
  Error finish(Error read_error);

 private:
  bool on_line(std::string_view line);

  Context ctx_;
  event::Bus& bus_;
  LineReader reader_;
  std::string answer_;
  bool quiet_ = false;
  bool done_ = false;
};

// Reads the first choice's `delta.content` of one stream payload (the text after "data: ")
// into `content`; false when the payload does not parse in the expected shape.
bool parseStreamPiece(std::string_view payload, std::string& content);

}  // namespace quorvin::context
