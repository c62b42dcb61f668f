// Reads and drives a page shown in a WebKitGTK web view through WebKit's own remote inspector,
// which the library serves only when the program runs with WEBKIT_INSPECTOR_HTTP_SERVER set
// (127.0.0.1:PORT): the tests see the real window's document without any hook in our code.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// `s` as a JavaScript string literal, for the expressions a test evaluates in the page.
std::string js_string(const std::string& s);

class PageInspector {
 public:
  // Waits up to `timeout` for the inspector at 127.0.0.1:`port` to list a page whose address is
  // `url`, and attaches to it.
  PageInspector(int port, const std::string& url, std::chrono::milliseconds timeout);
  ~PageInspector();
  PageInspector(const PageInspector&) = delete;
  PageInspector& operator=(const PageInspector&) = delete;

  bool attached() const { return fd_ >= 0 && !target_.empty(); }
  // Evaluates the JavaScript `expression` in the page (or in the execution context `context`
  // of one of its frames); its value as JSON, nullopt when it threw or the page did not answer
  // within 5 s.
  std::optional<boost::json::value> eval(const std::string& expression,
                                         std::optional<int> context = std::nullopt);
  // The execution contexts of the page's own script world, one per frame, top frame included.
  std::vector<int> frame_contexts();
  // Polls `expression` until it is true (JavaScript truthiness) or `timeout` passes.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout);

 private:
  std::optional<boost::json::object> read_message(std::chrono::milliseconds timeout);
  // Sends `method` to the page; its reply, nullopt after 5 s. Events met on the way are noted.
  std::optional<boost::json::object> command(const std::string& method, boost::json::object params);
  void note(const boost::json::object& inner);
  std::vector<int> contexts_;
  int fd_ = -1;
  std::string target_;
  int next_id_ = 1;
};

}  // namespace testsupport
