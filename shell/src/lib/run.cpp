/*
 * Starts the shell and keeps it in the framework's event loop. `run` sets up logging, wires
 * plugins, the setup step and the invoke handler into a builder, and builds the app from a
 * configuration made on a separate thread. Failures on that path go to `fatal` with the underlying
 * message. Once the loop runs, control comes back through `handle_run_event`, where the exit event
 * stops the engine.
 */
#include "run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "config/context.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "router.hpp"
#include "setup.hpp"
#include "sidecar.hpp"

namespace parlavox {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<fw::Context> context;
  std::string error;
};

void* make_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // A std::exception becomes text in the job, since one that left a thread's start function would
  // terminate the process before `fatal` could report it.
  try {
    job->context = build_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// The configuration is built on a thread with an 8 MiB stack; the main thread waits for it.
fw::Context build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  // The thread writes into `job` on this stack frame, so the join below must come before `job` is
  // read or goes out of scope.
  int rc = pthread_create(&thread, &attr, make_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("building the configuration failed: " + job.error);
  return std::move(*job.context);
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      // `open` returns the lowest free descriptor: with 0 and 1 closed it yields 0, then 1, each
      // already in place, so the copy and close are skipped.
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void run() {
  log::init_from_env();
  fw::Builder builder;
  builder.plugin_shell().plugin_global_shortcut().setup(setup_app).invoke_handler(handle_invoke);
  fw::Context context = build_context_on_thread();
  auto app = builder.build(std::move(context));
  if (!app) fatal("Failed to build Parlavox: " + app.error().message());
  app.value()->run(handle_run_event);
  std::abort();  // the event loop ends the process itself
}

void handle_run_event(fw::App& app, const fw::RunEvent& event) {
  switch (event.kind) {
    case fw::RunEvent::Kind::Exit:
      shutdown_sidecar(app);
      break;
    case fw::RunEvent::Kind::ExitRequested:  // never refused
    default:
      break;
  }
}

}  // namespace parlavox
