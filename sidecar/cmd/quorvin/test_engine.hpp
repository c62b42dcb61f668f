// An engine's HTTP side in-process, on an ephemeral port, for route and hub tests.
#pragma once

#include <thread>

#include "engine.hpp"
#include "routes.hpp"

namespace quorvin::testing_support {

class InProcessEngine {
 public:
  explicit InProcessEngine(bool debug = false) {
    auto [ctx, stop] = Context::background().with_cancel();
    engine.run_ctx = ctx;
    stop_ = stop;
    engine.debug = debug;
    engine.bus = event::NewBus();
    engine.hub = newHub();
    registerEngineRoutes(table, engine);
    server = std::make_unique<http::Server>(withCORS(table, engine.debug));
    if (server->listen("127.0.0.1:0")) std::abort();
    port = server->port();
    thread_ = std::thread([this] { server->serve(); });
  }
  ~InProcessEngine() {
    stop_();
    server->shutdown(Clock::now() + std::chrono::seconds(5));
    thread_.join();
  }
  // Ends the run context, as the first signal would.
  void stop_run() { stop_(); }

  Engine engine;
  RouteTable table;
  std::unique_ptr<http::Server> server;
  int port = 0;

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace quorvin::testing_support
