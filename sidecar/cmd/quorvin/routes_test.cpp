/*
 * Checks the gate, the method rules and the recheck route with real HTTP requests to an in-process
 * engine. Each test starts its own engine on its own port. The recheck test also changes HOME and
 * the API key, which belong to the whole process, and puts them back at its end.
 */
#include "routes.hpp"

#include <gtest/gtest.h>

#include "localclient.hpp"
#include "support/env.hpp"
#include "test_engine.hpp"

namespace quorvin {
namespace {

using testing_support::InProcessEngine;
using testsupport::request;

TEST(Routes, OriginAndHostGateComesBeforeEveryRoute) {
  InProcessEngine e;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A status of 200 here means only that the gate lets the request through; the route may still
  // answer otherwise.
  const Case cases[] = {
      {{}, 200},
      {{{"Origin", ""}}, 200},
      {{{"Origin", "parlavox://localhost"}}, 200},
      {{{"Origin", "http://localhost:1420"}}, 200},
      {{{"Origin", "http://localhost:1421"}}, 403},
      {{{"Origin", "HTTP://localhost:1420"}}, 403},  // exact, case-sensitive
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Host", "localhost:9999"}}, 200},
      {{{"Host", "[::1]:9999"}}, 200},
      {{{"Host", "evil.example:9999"}}, 403},  // a rebound name that resolves to us
      {{{"Host", "127.0.0.1.evil.example"}}, 403},
  };
  for (const char* path : {"/health", "/recheck", "/nowhere", "/ws"}) {
    for (const auto& c : cases) {
      auto r = request(e.port, "GET", path, c.headers);
      if (c.status == 403) {
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "Forbidden\n");
        // The refusal is sent before the CORS header is set, so a foreign page cannot read even
        // the 403.
        EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
      } else {
        // GET /recheck gives 405 and /nowhere 404, so only "not 403" holds for all four paths.
        EXPECT_NE(r.status, 403) << path;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << path;
      }
    }
  }
}

TEST(Routes, DebugModeServesAnyOrigin) {
  InProcessEngine e(/*debug=*/true);
  EXPECT_EQ(request(e.port, "GET", "/health", {{"Origin", "https://any.example"}}).status, 200);
}

TEST(Routes, OptionsAnyPathAndMethodRules) {
  InProcessEngine e;
  for (const char* path : {"/ws", "/health", "/not/in/table"}) {
    auto r = request(e.port, "OPTIONS", path);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
  }
  struct Case {
    const char *method, *path;
    int status;
    const char* body;
  };
  // Methods are compared by exact case, so "post" gets 405 on a POST route.
  const Case cases[] = {
      {"GET", "/health", 200, "ok\n"},
      {"POST", "/health", 200, "ok\n"},
      {"GET", "/recheck", 405, "method not allowed\n"},
      {"post", "/recheck", 405, "method not allowed\n"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"POST", "/shutdown", 204, ""},
      {"GET", "/shutdown", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = request(e.port, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body);
    if (c.status >= 400) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_EQ(request(e.port, "GET", "/health").header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Routes, RecheckStartsTheAudioPairOnce) {
  char tmpl[] = "/tmp/quorvin-home-XXXXXX";
  std::string home = mkdtemp(tmpl);
  std::string old_home = env::get("HOME");
  env::set("HOME", home);
  std::string old_key = env::get("OPENAI_API_KEY");
  // A key inherited from the developer's environment would start the audio at the first recheck.
  env::set("OPENAI_API_KEY", "");
  InProcessEngine e;
  std::atomic<int> starts{0};
  // Set before the first request, so that a recheck counts a start and no real capture begins.
  e.engine.start_audio_pair = [&](Engine&) { ++starts; };

  EXPECT_EQ(request(e.port, "POST", "/recheck").status, 204);  // no file, no key
  EXPECT_EQ(starts, 0);
  // Written while the engine runs: the next recheck must find the key without a restart.
  std::system(("mkdir -p " + home + "/.parlavox && printf 'A=1\\nOPENAI_API_KEY=sk-test\\n' > " +
               home + "/.parlavox/.env")
                  .c_str());
  // Both requests may load the key and ask for the audio at the same time; the count must still be
  // 1.
  std::thread a([&] { EXPECT_EQ(request(e.port, "POST", "/recheck").status, 204); });
  std::thread b([&] { EXPECT_EQ(request(e.port, "POST", "/recheck").status, 204); });
  a.join();
  b.join();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(env::get("OPENAI_API_KEY"), "sk-test");
  EXPECT_FALSE(env::lookup("A"));  // only the key is taken from the file
  env::set("HOME", old_home);
  env::set("OPENAI_API_KEY", old_key);
  std::system(("rm -rf " + home).c_str());
}

}  // namespace
}  // namespace quorvin
