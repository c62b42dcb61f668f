#include "standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/env.hpp"

extern char** environ;

namespace parlavox::testing {
namespace {

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("standin: " + what);
}

class TempCa {
 public:
  TempCa() {
    char templ[] = "/tmp/parlavox-test-ca-XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw failure(std::string("mkdtemp: ") + std::strerror(errno));
    dir = templ;
    std::string cmd = std::string("'") + PARLAVOX_MAKE_TEST_CA + "' '" + dir + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw failure("make-test-ca.sh failed");
  }
  ~TempCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(quorvin::env::lookup(name_)) {
  if (value) {
    quorvin::env::set(name_, *value);
  } else {
    // quorvin::env has no removal; tests change the environment while no other thread reads it.
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    quorvin::env::set(name_, *old_);
  } else {
    ::unsetenv(name_.c_str());
  }
}

const std::string& test_ca_dir() {
  static TempCa ca;
  return ca.dir;
}

LineProcess::LineProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw failure(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = quorvin::env::snapshot();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) {
    ::close(in_);
    ::close(out_);
    throw failure("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

LineProcess::~LineProcess() {
  ::close(in_);  // the program ends when its standard input ends
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ::close(out_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(out_);
}

std::string LineProcess::read_line(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw failure("no answer from the program within the time limit");
    pollfd p{out_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[65536];
    ssize_t got = ::read(out_, buf, sizeof buf);
    if (got <= 0) throw failure("the program ended");
    buffered_.append(buf, static_cast<std::size_t>(got));
  }
}

std::string LineProcess::ask(const std::string& line) {
  std::lock_guard lock(mu_);
  std::string text = line + "\n";
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n <= 0) throw failure("the program stopped reading");
    off += static_cast<std::size_t>(n);
  }
  return read_line();
}

Standin::Standin(StandinOptions options) : options_(std::move(options)) {
  const std::string& dir = test_ca_dir();
  std::vector<std::string> argv = {PARLAVOX_STANDIN_PROGRAM,
                                   "--cert",
                                   dir + "/" + options_.cert + ".pem",
                                   "--key",
                                   dir + "/" + options_.cert + ".key",
                                   "--api-key",
                                   options_.api_key,
                                   "--control-stdin"};
  process_ = std::make_unique<LineProcess>(argv);
  port_ = std::stoi(process_->read_line());
  if (!options_.script.empty()) set_script(options_.script);
  if (options_.set_environment) {
    env_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_file()));
    env_.push_back(std::make_unique<ScopedEnv>("OPENAI_API_HOST", host()));
    env_.push_back(std::make_unique<ScopedEnv>("OPENAI_API_KEY", options_.api_key));
    // A proxy of the machine's own would not reach the loopback stand-in.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
}

Standin::~Standin() {
  env_.clear();
  process_.reset();
}

std::string Standin::host() const {
  return (options_.localhost_name ? "localhost:" : "127.0.0.1:") + std::to_string(port_);
}

std::string Standin::ca_file() const {
  return test_ca_dir() + "/ca.pem";
}

boost::json::object Standin::log() {
  return boost::json::parse(process_->ask("log")).as_object();
}

boost::json::object Standin::wait_for_log(
    const std::function<bool(const boost::json::object&)>& done,
    std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto l = log();
    if (done(l) || std::chrono::steady_clock::now() >= until) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Standin::reset_log() {
  process_->ask("reset");
}

void Standin::set_script(const std::string& json_text) {
  // The control channel is line-based: the script goes as one line.
  std::string one_line = boost::json::serialize(boost::json::parse(json_text));
  std::string answer = process_->ask("script " + one_line);
  if (answer != "ok") throw failure(answer);
}

ConnectProxy::ConnectProxy(std::string credentials, Kind kind, std::string cert) : kind_(kind) {
  std::vector<std::string> argv = {PARLAVOX_STANDIN_PROGRAM,
                                   kind == Kind::socks5 ? "--socks5-proxy" : "--connect-proxy", "0",
                                   "--control-stdin"};
  if (!credentials.empty()) {
    argv.push_back("--proxy-auth");
    argv.push_back(credentials);
  }
  if (kind == Kind::https) {
    const std::string& dir = test_ca_dir();
    argv.insert(argv.end(), {"--proxy-cert", dir + "/" + cert + ".pem", "--proxy-key",
                             dir + "/" + cert + ".key"});
  }
  process_ = std::make_unique<LineProcess>(argv);
  port_ = std::stoi(process_->read_line());
}

std::string ConnectProxy::url(const std::string& userinfo, const std::string& scheme) const {
  std::string s = scheme;
  if (s.empty()) s = kind_ == Kind::http ? "http" : kind_ == Kind::https ? "https" : "socks5";
  return s + "://" + (userinfo.empty() ? "" : userinfo + "@") +
         "127.0.0.1:" + std::to_string(port_);
}

std::vector<boost::json::object> ConnectProxy::connects() {
  auto v = boost::json::parse(process_->ask("log"));
  std::vector<boost::json::object> out;
  for (auto& c : v.as_object()["connects"].as_array()) out.push_back(c.as_object());
  return out;
}

}  // namespace parlavox::testing
