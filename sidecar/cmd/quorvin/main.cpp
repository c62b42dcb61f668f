// quorvin: the engine. Reads its flags and settings, serves the overlay page on 127.0.0.1,
// runs the pipeline tasks and stops in order on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audio/capture.hpp"
#include "context/manager.hpp"
#include "engine.hpp"
#include "feature_routes.hpp"
#include "httpserve/server.hpp"
#include "ocr/capture.hpp"
#include "rag/store.hpp"
#include "routes.hpp"
#include "settings.hpp"
#include "support/env.hpp"
#include "support/flags.hpp"
#include "support/log.hpp"

using namespace quorvin;

namespace {

// The first SIGINT or SIGTERM ends the run context; later ones are taken and ignored, so a
// second interrupt cannot cut the orderly stop short.
void watchSignals(std::function<void()> cancel) {
  std::thread([cancel = std::move(cancel)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (bool first = true;; first = false) {
      int sig = 0;
      sigwait(&set, &sig);
      if (first) cancel();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread inherits this mask, so only the watcher receives the two signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // 1. Flags.
  auto parsed = flags::parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().message().c_str(), flags::usage(argv[0]).c_str());
    return 2;
  }
  if (parsed->help) {
    std::fprintf(stderr, "%s", flags::usage(argv[0]).c_str());
    return 0;
  }
  Engine engine;
  engine.debug = parsed->debug;
  engine.port = parsed->port;

  // 2.–7. Log, tools, settings.
  openLogFile();
  setupToolsPath();
  loadEnvInOrder();
  log::printf("API key set: {}", !env::get("OPENAI_API_KEY").empty());
  log::printf("mic device index: {}, loopback device index: {}", env::get("MIC_DEVICE_INDEX"),
              env::get("LOOPBACK_DEVICE_INDEX"));

  // 8.–11. Shared objects.
  auto [run_ctx, stop] = Context::background().with_cancel();
  engine.run_ctx = run_ctx;
  watchSignals(stop);
  engine.bus = event::NewBus();
  engine.hub = newHub();
  if (auto store = rag::NewStore(run_ctx)) {
    engine.store = *store;
  } else {
    log::printf("RAG store unavailable (continuing without it): {}", store.error());
  }
  engine.capturer = ocr::NewCapturer();
  engine.audio = audio::NewCapturer();
  engine.start_audio_pair = startAudioPair;
  engine.manager = context::NewManager(engine.store);

  // 12. Routes.
  RouteTable table;
  registerEngineRoutes(table, engine);
  registerFeatureRoutes(table,
                        FeatureObjects{engine.bus, engine.capturer, engine.manager, engine.store,
                                       transcriptionLanguageOf(engine.realtime)});

  // 13. The server.
  http::Server server(withCORS(table, engine.debug));
  std::thread([&] {
    log::printf("WebSocket hub listening on ws://127.0.0.1:{}/ws", engine.port);
    Error err = server.listen("127.0.0.1:" + engine.port);
    if (!err) err = server.serve();
    if (err) {
      log::printf("HTTP server: {}", err);
      std::_Exit(1);
    }
  }).detach();

  // 14.–17. Tasks.
  if (!engine.debug && !env::get("OPENAI_API_KEY").empty()) engine.startAudioOnce();
  engine.startTask("context", [manager = engine.manager](const Context& ctx, event::Bus& bus) {
    return manager->Run(ctx, bus);
  });
  engine.tasks.add();
  std::thread([&engine] {
    bridgeBusToHub(engine.run_ctx, *engine.bus, *engine.hub);
    engine.tasks.done();
  }).detach();
  if (engine.debug) {
    log::line("DEBUG mode: injecting fake events every 4s");
    engine.tasks.add();
    std::thread([&engine] {
      injectFakeTranscripts(engine.run_ctx, *engine.bus);
      engine.tasks.done();
    }).detach();
  }

  // 18.–19. Run until a signal, then stop in order.
  run_ctx.wait();
  log::line("Shutting down…");
  server.shutdown(Clock::now() + std::chrono::seconds(5));
  engine.tasks.wait();
  log::line("Clean exit.");
  // Connection threads and pages' sockets may still be open: leave without unwinding them.
  std::_Exit(0);
}
