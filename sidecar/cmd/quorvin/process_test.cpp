// The real quorvin program, started as the shell starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "localclient.hpp"
#include "test_process.hpp"
#include "testsupport/standin.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quorvin::testing_support::Quorvin;
using testsupport::request;

TEST(Process, StartsServesAndStopsInOrderOnSignals) {
  int port = testsupport::free_port();
  Quorvin q({"--port", std::to_string(port)});
  ASSERT_TRUE(q.wait_healthy(port)) << q.err();
  int page = testsupport::ws_connect(port, "/ws", "parlavox://localhost");
  ASSERT_GE(page, 0);
  EXPECT_EQ(testsupport::ws_read_text(page, 5s), R"({"type":"status","text":"● Live"})");
  EXPECT_EQ(request(port, "POST", "/shutdown").status, 204);
  EXPECT_EQ(request(port, "GET", "/health").body, "ok\n");  // still serving

  ::kill(q.pid, SIGINT);
  ::kill(q.pid, SIGINT);  // a second interrupt does not cut the stop short
  EXPECT_EQ(q.wait_exit(10s), 0);
  ::close(page);

  std::string log = q.log();
  for (const char* line :
       {"[quorvin] API key set: false\n", "[quorvin] mic device index: , loopback device index: \n",
        "[quorvin] warning: no .env file found — relying on system environment variables\n",
        "[quorvin] Shutting down…\n", "[quorvin] Clean exit.\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find("WebSocket hub listening on ws://127.0.0.1:" + std::to_string(port) + "/ws"),
            std::string::npos);
  EXPECT_EQ(log, q.err());  // the same lines on standard error and in the file
  // "HH:MM:SS [quorvin] "
  EXPECT_EQ(log.substr(2, 1) + log.substr(5, 1) + log.substr(8, 11), ":: [quorvin] ");
  struct stat st {};
  ASSERT_EQ(::stat((q.home + "/.parlavox/sidecar.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((q.home + "/.parlavox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Process, SettingsFilesAndTheirPrecedence) {
  int port = testsupport::free_port();
  // The per-user file overrides the environment; the project file (../.env from the working
  // folder) fills only what is absent, and an empty value counts as present.
  Quorvin q({"--port", std::to_string(port)}, {"MIC_DEVICE_INDEX=", "LOOPBACK_DEVICE_INDEX=7"},
            [](const std::string& dir, const std::string& home) {
              ::mkdir((home + "/.parlavox").c_str(), 0700);
              std::ofstream(home + "/.parlavox/.env") << "export LOOPBACK_DEVICE_INDEX=3 # usb\n";
              std::ofstream(dir + "/.env") << "MIC_DEVICE_INDEX=9\nLOOPBACK_DEVICE_INDEX=5\n";
            });
  ASSERT_TRUE(q.wait_healthy(port)) << q.err();
  std::string log = q.log();
  EXPECT_NE(log.find("mic device index: , loopback device index: 3\n"), std::string::npos) << log;
  EXPECT_NE(log.find(".env loaded from: " + q.home + "/.parlavox/.env\n"), std::string::npos);
  EXPECT_NE(log.find(".env loaded from: ../.env (fill missing)\n"), std::string::npos);

  // A per-user file that does not parse applies nothing and says so, without its contents.
  int port2 = testsupport::free_port();
  Quorvin bad({"--port", std::to_string(port2)}, {"LOOPBACK_DEVICE_INDEX=7"},
              [](const std::string&, const std::string& home) {
                ::mkdir((home + "/.parlavox").c_str(), 0700);
                std::ofstream(home + "/.parlavox/.env")
                    << "LOOPBACK_DEVICE_INDEX=1\nOPENAI_API_KEY=sk-secret\nBAD-KEY=1\n";
              });
  ASSERT_TRUE(bad.wait_healthy(port2)) << bad.err();
  log = bad.log();
  EXPECT_NE(
      log.find("warning: found .env at " + bad.home + "/.parlavox/.env but could not load it: "),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("warning: no .env file found"), std::string::npos);
  EXPECT_NE(log.find("API key set: false"), std::string::npos);
  EXPECT_NE(log.find("loopback device index: 7"), std::string::npos);
  EXPECT_EQ(log.find("sk-secret"), std::string::npos);
}

TEST(Process, PortInUseEndsTheEngineWithStatusOne) {
  int port = testsupport::free_port();
  Quorvin first({"--port", std::to_string(port)});
  ASSERT_TRUE(first.wait_healthy(port));
  Quorvin second({"--port", std::to_string(port)});
  EXPECT_EQ(second.wait_exit(5s), 1);
  EXPECT_NE(second.err().find("[quorvin] HTTP server: listen tcp 127.0.0.1:" +
                              std::to_string(port) + ": bind: address already in use"),
            std::string::npos)
      << second.err();
  Quorvin bad({"--port", "notaport"});
  EXPECT_EQ(bad.wait_exit(5s), 1);
}

TEST(Process, DebugModeFeedsSampleQuestionsEveryFourSeconds) {
  // Everything the audio pair needs is at hand, so a start would show: the service stand-in
  // records a connection, and the capture program (from the bundled tools folder) leaves a mark.
  parlavox::testing::Standin standin;
  char tmpl[] = "/tmp/quorvin-tools-XXXXXX";
  const std::filesystem::path tools = ::mkdtemp(tmpl);
  const auto mark = tools / "capture-started";
  std::ofstream(tools / "ffmpeg") << "#!/bin/sh\ntouch '" << mark.string() << "'\nexec sleep 10\n";
  std::filesystem::permissions(tools / "ffmpeg", std::filesystem::perms::owner_all);

  int port = testsupport::free_port();
  Quorvin q({"--port", std::to_string(port), "--debug"}, {"BUNDLED_TOOLS_DIR=" + tools.string()});
  ASSERT_TRUE(q.wait_healthy(port));
  int page = testsupport::ws_connect(port, "/ws", "https://any.example");  // any origin in debug
  ASSERT_GE(page, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testsupport::ws_read_text(page, 5s), R"({"type":"status","text":"● Live"})");
  // A /recheck that finds a key: debug never starts audio. The first sample question comes
  // seconds later, time enough for a wrongly started pair to connect and capture.
  std::ofstream(q.home + "/.parlavox/.env") << "OPENAI_API_KEY=" << standin.api_key() << "\n";
  EXPECT_EQ(request(port, "POST", "/recheck").status, 204);
  EXPECT_EQ(testsupport::ws_read_text(page, 10s),
            R"({"type":"transcript","speaker":"interviewer","text":"Tell me about yourself."})");
  auto first = std::chrono::steady_clock::now() - start;
  EXPECT_GT(first, 3s);
  EXPECT_LT(first, 6s);
  auto service = standin.log();
  EXPECT_TRUE(service.at("sessions").as_array().empty()) << service;
  EXPECT_TRUE(service.at("requests").as_array().empty()) << service;
  EXPECT_FALSE(std::filesystem::exists(mark));
  ::close(page);
  ::kill(q.pid, SIGTERM);
  EXPECT_EQ(q.wait_exit(10s), 0);
  std::string log = q.log();
  EXPECT_NE(log.find("[quorvin] DEBUG mode: injecting fake events every 4s"), std::string::npos);
  EXPECT_NE(log.find("[quorvin] recheck: OPENAI_API_KEY loaded from env file\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("starting audio capture"), std::string::npos) << log;
  std::filesystem::remove_all(tools);
}

TEST(Process, FeatureRoutesAreServed) {
  int port = testsupport::free_port();
  // No X display and no key: the capture fails at the screenshot, the ingest at the embedding.
  Quorvin q({"--port", std::to_string(port)}, {"DISPLAY="});
  ASSERT_TRUE(q.wait_healthy(port)) << q.err();
  EXPECT_EQ(request(port, "GET", "/rag/status").body, R"({"resume":0,"total":0})");
  EXPECT_EQ(request(port, "GET", "/capture").status, 405);
  for (const char* target :
       {"/language?lang=%20Kotlin%20", "/response-language?lang=Vietnamese%20", "/reset"}) {
    EXPECT_EQ(request(port, "POST", target).status, 204) << target;
  }
  EXPECT_EQ(request(port, "POST", "/language").body, "missing lang param\n");
  auto r = request(port, "POST", "/capture");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("capture failed: screencapture: ")) << r.body;
  r = request(port, "POST", "/ingest", {}, "Ten years of backend work.");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("ingest failed: ")) << r.body;
}

}  // namespace
