// The pages' side of the engine: every connected overlay page, the frames pushed to them, the
// `/ws` handshake and the task that turns bus events into frames.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "event/bus.hpp"
#include "httpserve/server.hpp"
#include "support/context.hpp"

namespace quorvin {

struct transcriptFrame {
  std::string Type = "transcript";
  std::string Speaker;
  std::string Text;
};
struct suggestionFrame {
  std::string Type = "suggestion";
  std::string Text;
};
struct ocrFrame {
  std::string Type = "ocr";
  std::string Text;
};
struct statusFrame {
  std::string Type = "status";
  std::string Text;
};

std::string encode(const transcriptFrame& f);
std::string encode(const suggestionFrame& f);
std::string encode(const ocrFrame& f);
std::string encode(const statusFrame& f);

// One page's WebSocket. The engine only writes to it; one writer at a time.
class PageConn {
 public:
  explicit PageConn(int fd) : fd_(fd) {}
  ~PageConn();
  // Writes one text message of `payload`, giving up after `limit`.
  Error write_text(const std::string& frame_bytes, Clock::duration limit);
  // Closes the socket at once (no close message); later writes fail. Idempotent.
  void close();

 private:
  std::mutex write_mu_;
  int fd_;
  bool closed_ = false;
};

// A whole WebSocket text frame (server to client: unmasked) holding `payload`.
std::string text_frame(const std::string& payload);

class hub {
 public:
  void add(std::shared_ptr<PageConn> c);
  // Closes `c`; true when it was in the set until now.
  bool remove(const std::shared_ptr<PageConn>& c);
  template <typename Frame>
  void broadcast(const Frame& f) {
    broadcast_json(encode(f));
  }
  std::size_t size() const;

  // The status that pages are greeted with, "● Live" until it is set; setting it tells every
  // page at once.
  void set_status(std::string text);
  // Tells every page the current status: the greeting when a page joins.
  void greet();

 private:
  void broadcast_json(const std::string& json);

  // Held while a status goes out, so that the status sent last is the current one.
  std::mutex status_mu_;
  std::string status_ = "● Live";

  mutable std::shared_mutex mu;
  std::map<PageConn*, std::shared_ptr<PageConn>> clients;
};

std::shared_ptr<hub> newHub();

// The `/ws` handler; `check_origin` is the engine's origin rule.
void handleWS(hub& h, const std::function<bool(const http::Request&)>& check_origin,
              http::Request& r, http::Response& w);

// Turns bus events into frames until `ctx` ends.
void bridgeBusToHub(const Context& ctx, event::Bus& bus, hub& h);

}  // namespace quorvin
