// The route table behind the CORS wrapper, and the routes that serve the engine itself.
#pragma once

#include <map>
#include <string>

#include "engine.hpp"
#include "httpserve/server.hpp"

namespace quorvin {

class RouteTable {
 public:
  // `method` empty: any method. Otherwise any other method gets 405 "method not allowed".
  void add(const std::string& path, const std::string& method, http::Handler handler);
  void serve(http::Request& r, http::Response& w) const;

 private:
  struct Route {
    std::string method;
    http::Handler handler;
  };
  std::map<std::string, Route> routes_;
};

// The origin rule: no or empty Origin, the shell's page origin or the page's development
// server; any origin in debug mode.
bool checkOrigin(const http::Request& r, bool debug);

// True when the Host header is absent or names the loopback (127.0.0.1, localhost, [::1]), with
// or without a port; a page on a foreign host name that resolves here is refused.
bool loopbackHost(const http::Request& r);

// The server's one handler: origin and host gate, CORS headers, OPTIONS, then the table.
http::Handler withCORS(const RouteTable& table, bool debug);

// `/ws`, `/health`, `/shutdown`, `/recheck`.
void registerEngineRoutes(RouteTable& table, Engine& engine);

}  // namespace quorvin
