// Reads and drives a page shown in a WebKitGTK web view through WebKit's own remote inspector,
// which the library serves only when the program runs with WEBKIT_INSPECTOR_HTTP_SERVER set
// (127.0.0.1:PORT): the tests see the real window's document without any hook in our code.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

class PageInspector {
 public:
  // Waits up to `timeout` for the inspector at 127.0.0.1:`port` to list a page whose address is
  // `url`, and attaches to it.
  PageInspector(int port, const std::string& url, std::chrono::milliseconds timeout);
  ~PageInspector();
  PageInspector(const PageInspector&) = delete;
  PageInspector& operator=(const PageInspector&) = delete;

  bool attached() const { return fd_ >= 0 && !target_.empty(); }
  // Evaluates the JavaScript `expression` in the page; its value as JSON, nullopt when it threw
  // or the page did not answer within 5 s.
  std::optional<boost::json::value> eval(const std::string& expression);
  // Polls `expression` until it is true (JavaScript truthiness) or `timeout` passes.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout);

 private:
  std::optional<boost::json::object> read_message(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string target_;
  int next_id_ = 1;
};

}  // namespace testsupport
