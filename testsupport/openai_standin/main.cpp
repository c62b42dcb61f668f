// openai-standin: a local TLS stand-in for the OpenAI services, for tests.
//
//   openai-standin --cert FILE --key FILE [--port N] [--api-key KEY] [--script FILE]
//                  [--control-stdin]
//   openai-standin --connect-proxy PORT [--proxy-auth USER:PASSWORD]
//                  [--proxy-cert FILE --proxy-key FILE] [--control-stdin]
//   openai-standin --socks5-proxy PORT [--proxy-auth USER:PASSWORD] [--control-stdin]
//
// The first line on standard output is the port it listens on (0 picks a free one). With
// --control-stdin, standard input takes the commands "log", "reset" and "script JSON" (one line
// each, one answer line each) and the end of standard input ends the program. Over HTTPS:
// GET /_log, POST /_reset, POST /_script.
#include <boost/json.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "standin.hpp"

namespace standin {

void print_line(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << '\n' << std::flush;
}

void run_control(const Control& control) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "log") {
      print_line(control.log());
    } else if (line == "reset") {
      control.reset();
      print_line("ok");
    } else if (line.rfind("script ", 0) == 0) {
      std::string err = control.set_script(line.substr(7));
      print_line(err.empty() ? "ok" : "error: " + err);
    } else {
      print_line("error: unknown command");
    }
  }
  std::_Exit(0);
}

}  // namespace standin

int main(int argc, char** argv) {
  std::string cert, key, api_key, script_file;
  standin::ProxyOptions proxy;
  int port = 0;
  int proxy_port = -1;
  bool control_stdin = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "openai-standin: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cert")
      cert = value();
    else if (a == "--key")
      key = value();
    else if (a == "--port")
      port = std::stoi(value());
    else if (a == "--api-key")
      api_key = value();
    else if (a == "--script")
      script_file = value();
    else if (a == "--connect-proxy" || a == "--socks5-proxy") {
      proxy.socks5 = a == "--socks5-proxy";
      proxy_port = std::stoi(value());
    } else if (a == "--proxy-auth")
      proxy.credentials = value();
    else if (a == "--proxy-cert")
      proxy.cert_file = value();
    else if (a == "--proxy-key")
      proxy.key_file = value();
    else if (a == "--control-stdin")
      control_stdin = true;
    else {
      std::cerr << "openai-standin: unknown argument " << a << "\n";
      return 2;
    }
  }
  try {
    if (proxy_port >= 0) {
      static standin::ProxyLog log;
      if (control_stdin) {
        std::thread(
            standin::run_control,
            standin::Control{
                [] {
                  std::lock_guard lock(log.mu);
                  return boost::json::serialize(boost::json::object{{"connects", log.connects}});
                },
                [] {
                  std::lock_guard lock(log.mu);
                  log.connects.clear();
                },
                [](const std::string&) { return std::string("no script in proxy mode"); }})
            .detach();
      }
      proxy.port = proxy_port;
      standin::serve_proxy(proxy, log);
    }
    if (cert.empty() || key.empty()) {
      std::cerr << "openai-standin: --cert and --key are required\n";
      return 2;
    }
    static standin::State state(api_key);
    if (!script_file.empty()) {
      std::ifstream in(script_file);
      std::stringstream text;
      text << in.rdbuf();
      if (!in) {
        std::cerr << "openai-standin: cannot read " << script_file << "\n";
        return 2;
      }
      if (auto err = state.set_script(text.str()); !err.empty()) {
        std::cerr << "openai-standin: " << err << "\n";
        return 2;
      }
    }
    if (control_stdin) {
      std::thread(standin::run_control,
                  standin::Control{[] { return state.log_json(); }, [] { state.reset_log(); },
                                   [](const std::string& s) { return state.set_script(s); }})
          .detach();
    }
    standin::serve(state, port, cert, key);
  } catch (const std::exception& e) {
    std::cerr << "openai-standin: " << e.what() << "\n";
    return 1;
  }
}
