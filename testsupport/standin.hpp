// Test helpers around the OpenAI stand-in: start it on a free port with a test CA, point the
// engine at it (SSL_CERT_FILE, OPENAI_API_HOST, OPENAI_API_KEY) for the object's lifetime, read
// what it recorded, and run a proxy (HTTP CONNECT over TCP or TLS, or SOCKS5).
//
//   parlavox::testing::Standin standin;               // defaults: key "sk-standin-test"
//   ... code under test talks to https://127.0.0.1:<port> ...
//   auto log = standin.log();                          // {"requests": [...], "sessions": [...]}
//
// Failures to start throw std::runtime_error (GoogleTest reports it as a failed test).
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace parlavox::testing {

// Sets (or with nullopt removes) an environment variable; the destructor puts back the old state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The test CA of this test process, made once in a temporary folder (removed at exit):
// ca.pem, server.{pem,key} ("localhost", 127.0.0.1), wrongname.{pem,key} ("wrong.invalid"),
// rogue-ca.pem and rogue.{pem,key} ("localhost" from a CA nobody trusts).
const std::string& test_ca_dir();

// A child process with a line channel on its standard input and output (internal to the
// helpers, usable for other line-driven test programs).
class LineProcess {
 public:
  explicit LineProcess(const std::vector<std::string>& argv);
  ~LineProcess();  // ends standard input, then waits (SIGKILL after 5 s)
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;
  // The next line of its standard output; throws when none comes within `timeout`.
  std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `line` and returns the answer line.
  std::string ask(const std::string& line);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::mutex mu_;
};

struct StandinOptions {
  std::string api_key = "sk-standin-test";  // the key it accepts; also put in OPENAI_API_KEY
  std::string script;                       // JSON text (see openai_standin/README.md)
  std::string cert = "server";              // "server", "wrongname" or "rogue" (test_ca_dir)
  bool localhost_name = false;              // OPENAI_API_HOST localhost:PORT, not 127.0.0.1:PORT
  // Set SSL_CERT_FILE, OPENAI_API_HOST and OPENAI_API_KEY, and remove the proxy variables
  // (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY) until destruction.
  bool set_environment = true;
};

// Default options with `script_json` as the script.
inline StandinOptions scripted(std::string script_json) {
  StandinOptions o;
  o.script = std::move(script_json);
  return o;
}

class Standin {
 public:
  explicit Standin(StandinOptions options = {});
  ~Standin();

  int port() const { return port_; }
  std::string host() const;  // "127.0.0.1:PORT" (or "localhost:PORT"), as in OPENAI_API_HOST
  std::string ca_file() const;
  const std::string& api_key() const { return options_.api_key; }
  pid_t pid() const { return process_->pid(); }

  // Everything recorded so far: {"requests": [...], "sessions": [...]}.
  boost::json::object log();
  // Polls the record until `done` holds (or `timeout` passes) and returns the last one.
  boost::json::object wait_for_log(const std::function<bool(const boost::json::object&)>& done,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void reset_log();
  // Replaces the script; throws when the stand-in refuses it.
  void set_script(const std::string& json_text);

 private:
  StandinOptions options_;
  std::unique_ptr<LineProcess> process_;
  int port_ = 0;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A proxy on 127.0.0.1: HTTP CONNECT (`http`), HTTP CONNECT over TLS with the test CA's
// certificate `cert` (`https`), or SOCKS5 (`socks5`). With credentials ("user:password") it
// refuses a client without them (407, or no acceptable SOCKS5 method).
class ConnectProxy {
 public:
  enum class Kind { http, https, socks5 };
  explicit ConnectProxy(std::string credentials = "", Kind kind = Kind::http,
                        std::string cert = "server");
  int port() const { return port_; }
  // "SCHEME://127.0.0.1:PORT", or with `userinfo` ("user:password") "SCHEME://user:password@...";
  // the scheme is the kind's own ("socks5" for SOCKS5) unless `scheme` names another.
  std::string url(const std::string& userinfo = "", const std::string& scheme = "") const;
  // One object per connection: {"method", "target", "status", and for CONNECT
  // "proxy_authorization" (bool) and "tls" (bool), for SOCKS5 "address_type" ("ipv4", "ipv6",
  // "domain"), "authentication" ("none", "password", "refused") and "user"}.
  std::vector<boost::json::object> connects();

 private:
  Kind kind_;
  std::unique_ptr<LineProcess> process_;
  int port_ = 0;
};

}  // namespace parlavox::testing
