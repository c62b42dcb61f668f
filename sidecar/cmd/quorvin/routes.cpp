/*
 * Guards and dispatches the engine's HTTP requests. The handler from withCORS refuses foreign
 * origins and hosts first, then sets the CORS header, answers OPTIONS itself and hands the rest to
 * the table, which matches the exact path before it looks at the method. Handler and routes hold
 * the table and the engine by reference, so both must outlive the server.
 */
#include "routes.hpp"

#include "parlavox/app_origin.hpp"
#include "settings.hpp"
#include "support/env.hpp"
#include "support/log.hpp"

namespace quorvin {

void RouteTable::add(const std::string& path, const std::string& method, http::Handler handler) {
  // A second add for the same path replaces the first: a path has one handler and one method rule.
  routes_[path] = Route{method, std::move(handler)};
}

void RouteTable::serve(http::Request& r, http::Response& w) const {
  auto it = routes_.find(r.path);
  if (it == routes_.end()) return http::error(w, "404 page not found", 404);
  if (!it->second.method.empty() && r.method != it->second.method) {
    return http::error(w, "method not allowed", 405);
  }
  it->second.handler(r, w);
}

bool checkOrigin(const http::Request& r, bool debug) {
  if (debug) return true;
  std::string origin = r.header("Origin");
  return origin.empty() || origin == parlavox::kAppOrigin || origin == parlavox::kDevServerOrigin;
}

bool loopbackHost(const http::Request& r) {
  if (!r.has_header("Host")) return true;
  std::string host = r.header("Host");
  if (host.starts_with("[::1]")) {
    host.erase(0, 5);
  } else {
    // Without a colon the whole host is the name. It is compared in full, so
    // "127.0.0.1.evil.example" fails although it begins like the loopback address.
    auto colon = host.find(':');
    std::string name = host.substr(0, colon);
    if (name != "127.0.0.1" && name != "localhost") return false;
    host.erase(0, name.size());
  }
  // What may follow the name: nothing, or ":" and digits.
  if (host.empty()) return true;
  // "[::1]:9999" has become ":9999" here and passes; "[::1]x" leaves "x" and fails.
  return host[0] == ':' && host.find_first_not_of("0123456789", 1) == std::string::npos;
}

http::Handler withCORS(const RouteTable& table, bool debug) {
  return [&table, debug](http::Request& r, http::Response& w) {
    // Debug mode loosens the origin rule only; the host rule still holds.
    if ((r.has_header("Origin") && !checkOrigin(r, debug)) || !loopbackHost(r)) {
      return http::error(w, "Forbidden", 403);
    }
    w.set_header("Access-Control-Allow-Origin", "*");
    if (r.method == "OPTIONS") {
      w.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
      w.set_header("Access-Control-Allow-Headers", "Content-Type");
      w.status = 204;
      return;
    }
    table.serve(r, w);
  };
}

void registerEngineRoutes(RouteTable& table, Engine& engine) {
  table.add("/ws", "", [&engine](http::Request& r, http::Response& w) {
    handleWS(
        *engine.hub, [&engine](const http::Request& req) { return checkOrigin(req, engine.debug); },
        r, w);
  });
  table.add("/health", "", [](http::Request&, http::Response& w) {
    w.set_header("Content-Type", "text/plain; charset=utf-8");
    w.body = "ok\n";
  });
  table.add("/shutdown", "", [](http::Request&, http::Response& w) { w.status = 204; });
  table.add("/recheck", "POST", [&engine](http::Request&, http::Response& w) {
    if (auto path = userEnvFile()) {
      if (auto entries = dotenv::read_file(*path)) {
        for (const auto& e : *entries) {
          if (e.key == "OPENAI_API_KEY" && !e.value.empty()) {
            env::set("OPENAI_API_KEY", e.value);
            log::line("recheck: OPENAI_API_KEY loaded from env file");
          }
        }
      }
    }
    // Runs even when no file was read, since the key may already be in the environment.
    if (!engine.debug && !env::get("OPENAI_API_KEY").empty()) engine.startAudioOnce();
    w.status = 204;
  });
}

}  // namespace quorvin
