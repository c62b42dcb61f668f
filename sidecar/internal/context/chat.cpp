#include "context/chat.hpp"

#include <fmt/format.h>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "context/manager.hpp"
#include "netclient/client.hpp"
#include "support/env.hpp"
#include "text/text.hpp"

namespace quorvin::context {
namespace {

constexpr std::string_view kPath = "/v1/chat/completions";

std::vector<net::Header> headers(std::string_view accept) {
  return {{"Content-Type", "application/json"},
          {"Authorization", "Bearer " + env::get("OPENAI_API_KEY")},
          {"Accept", std::string(accept)}};
}

std::string model() {
  std::string m = env::get("OPENAI_CHAT_MODEL");
  return m.empty() ? "gpt-4o" : m;
}

Error status_error(const net::HttpResponse& r) {
  return Error(fmt::format("openai {}: {}", r.status, r.body));
}

// The first JSON value of `body`; what follows it is not read.
Result<boost::json::value> decode_first(std::string_view body) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Error("decode answer: " + ec.message());
  return p.release();
}

// The answer's `choices[0].message.content`; empty when there are no choices.
Result<std::string> first_message(const boost::json::value& v) {
  auto shape = [] { return Error("decode answer: unexpected shape"); };
  if (v.is_null()) return std::string();
  if (!v.is_object()) return shape();
  auto* choices = v.get_object().if_contains("choices");
  if (!choices || choices->is_null()) return std::string();
  if (!choices->is_array()) return shape();
  std::string first;
  bool seen = false;
  for (const auto& c : choices->get_array()) {
    std::string content;
    if (!c.is_null()) {
      if (!c.is_object()) return shape();
      auto* msg = c.get_object().if_contains("message");
      if (msg && !msg->is_null()) {
        if (!msg->is_object()) return shape();
        auto* text = msg->get_object().if_contains("content");
        if (text && !text->is_null()) {
          if (!text->is_string()) return shape();
          content.assign(text->get_string().data(), text->get_string().size());
        }
      }
    }
    if (!seen) first = std::move(content);
    seen = true;
  }
  return first;
}

}  // namespace

Error streamChat(const Context& ctx, const std::string& system, const std::string& user,
                 event::Bus& bus) {
  ChatStream stream(ctx, bus);
  auto res = net::post_stream(ctx, kPath, headers("text/event-stream"),
                              chatRequestBody(model(), system, user, true),
                              [&](std::string_view data) { return stream.feed(data); });
  if (res && res->status != 200) return status_error(*res);
  // A failure here is either no answer at all or a body that broke off (the end of the
  // context while waiting for a line included): what arrived still goes out as the final text.
  return stream.finish(res ? Error() : res.error());
}

Result<std::string> completeChat(const Context& ctx, const std::string& system,
                                 const std::string& user) {
  auto res = net::post(ctx, kPath, headers("application/json"),
                       chatRequestBody(model(), system, user, false));
  if (!res) return res.error();
  // A body that broke off part-way is reported or decoded from the bytes that arrived.
  if (res->status != 200) return status_error(*res);
  auto v = decode_first(res->body);
  if (!v) return v.error();
  auto content = first_message(*v);
  if (!content) return content.error();
  return std::string(text::trim_space(*content));
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<rag::Store> store) {
  return NewManager(std::move(store), ChatClient{streamChat, completeChat});
}

}  // namespace quorvin::context
