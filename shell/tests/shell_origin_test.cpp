// Only the application's own page may call the shell, and the overlay never leaves it: the real
// shell on a private X desktop, its page read and driven through WebKit's remote inspector, a
// foreign page served on loopback, and links dragged onto the overlay from another window.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop.hpp"
#include "journey/app.hpp"
#include "journey/desktop.hpp"
#include "journey/inspector.hpp"

namespace parlavox::e2e {
namespace {

namespace json = boost::json;

// The calls a page would make to take over the shell, and what each would change.
struct Call {
  const char* cmd;
  const char* args;  // JSON object
};
const Call kCalls[] = {
    {"save_openai_key", R"({"key":"sk-foreign"})"},
    {"open_url", R"({"url":"https://foreign.test/opened"})"},
    {"window|show", "{}"},
    {"event|listen", R"({"event":"open-update-key"})"},
    {"quit", "{}"},
};

// A JavaScript string literal of `s`.
std::string js_text(const std::string& s) {
  return json::serialize(json::string(s));
}

// What an evaluation gave, when it gave a string.
std::string text_of(const std::optional<json::value>& v) {
  return v && v->is_string()
             ? std::string(v->as_string())
             : "(no string: " + (v ? json::serialize(*v) : std::string("none")) + ")";
}

// A page of another origin, on loopback. Loaded anywhere, it would try every call through every
// way a page has and report each outcome back here; every request it gets is written down.
class ForeignSite {
 public:
  ForeignSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignSite() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/evil.html"; }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  static std::string page() {
    std::string calls = "[";
    for (const auto& c : kCalls) calls += "[" + js_text(c.cmd) + "," + c.args + "],";
    calls.back() = ']';
    return R"(<!doctype html><html><head><title>foreign</title></head><body><script>
const report = (line) => fetch('/report?' + encodeURIComponent(line)).catch(() => {});
const say = (p, what) => Promise.resolve(p).then((v) => report(what + ' ok ' + v), (e) => report(what + ' err ' + e));
report('loaded');
for (const [cmd, args] of )" +
           calls + R"() {
  const msg = JSON.stringify({ cmd, args });
  if (window.__PARLAVOX__) say(window.__PARLAVOX__.invoke(cmd, args), 'bridge ' + cmd);
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.parlavox;
  if (h) say(h.postMessage(msg), 'handler ' + cmd);
  parent.postMessage({ __parlavox: 'call', id: 1, message: msg }, '*');
}
</script></body></html>
)";
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      for (ssize_t n;
           in.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;) {
        in.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(m_);
        requests_.push_back(in.substr(0, in.find("\r\n")));
      }
      std::string body = page();
      std::string out = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

class OwnPageOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DEV_BUILD) GTEST_SKIP() << "a development build shows the development server's page";
    for (const char* p : {"Xvfb", "openbox", "xcompmgr", "xdotool", "xwininfo"}) {
      if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is needed";
    }
    // The page, when built, reaches for an engine on port 9999: a loopback of our own keeps it
    // from anyone else's.
    if (!testsupport::private_loopback() && port_in_use(9999)) {
      GTEST_SKIP() << "port 9999 is taken and no private loopback is allowed";
    }
    desktop = std::make_unique<Desktop>();
    ASSERT_TRUE(desktop->ok());
    bundle = std::make_unique<Bundle>(PARLAVOX_BIN, STANDIN_BIN);
    bundle->install_opener();
    site = std::make_unique<ForeignSite>();
    std::ofstream(bundle->dir / "evil.html") << ForeignSite::page();

    auto inspector = free_port();
    shell = std::make_unique<Shell>(
        bundle->exe,
        shell_env(*desktop, *bundle,
                  {"SIDECAR_PORT=" + std::to_string(free_port()), "PARLAVOX_LOG=parlavox_lib=debug",
                   "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(inspector),
                   "NO_AT_BRIDGE=1"}),
        bundle->dir / "shell.log");
    ASSERT_GT(shell->pid(), 0);
    ASSERT_TRUE(wait_until([&] { return (window = desktop->find_shell_window()) != 0; }))
        << shell->log();
    ASSERT_TRUE(wait_until([&] { return shell->log().find("[sidecar] ") != std::string::npos; }))
        << shell->log();
    page = std::make_unique<testsupport::PageInspector>(inspector, testsupport::kPageUrl, 30s);
    ASSERT_TRUE(page->attached()) << shell->log();
    ASSERT_TRUE(page->wait_for("window.__PARLAVOX__", 10s));
  }

  void TearDown() override {
    if (HasFailure() && shell) std::cerr << "--- shell log\n" << shell->log();
  }

  // The page is still the one the shell loaded: same address, and the mark set on it is there.
  bool still_own_page(const std::string& mark) {
    auto v = page->eval("[location.href, window.__mark]");
    return v && *v == json::value(json::array{testsupport::kPageUrl, json::string(mark)});
  }

  bool nothing_changed() {
    return !fs::exists(bundle->home / ".parlavox" / ".env") && bundle->opened_lines().empty() &&
           process_alive(shell->pid()) && site->requests().empty();
  }

  int refusals() {
    auto log = shell->log();
    int n = 0;
    for (auto at = log.find("] refused "); at != std::string::npos;
         at = log.find("] refused ", at + 1))
      ++n;
    return n;
  }

  // The calls of the table from the page's top frame, through its bridge; each outcome as
  // "ok:VALUE" or "err:TEXT" under the command's name in window.__own.
  void call_from_own_page(const std::vector<Call>& calls) {
    std::string js = "(() => { window.__own = window.__own || {};";
    for (const auto& c : calls) {
      js += "window.__PARLAVOX__.invoke(" + js_text(c.cmd) + "," + c.args + ").then(" +
            "(v) => { window.__own[" + js_text(c.cmd) + "] = 'ok:' + JSON.stringify(v); }, " +
            "(e) => { window.__own[" + js_text(c.cmd) + "] = 'err:' + e; });";
    }
    ASSERT_TRUE(page->eval(js + "return true; })()"));
  }

  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<ForeignSite> site;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<testsupport::PageInspector> page;
  unsigned long window = 0;
};

TEST_F(OwnPageOnly, CallsFromAnotherOriginAreRefusedAndTheOwnPageIsServed) {
  // Hidden first, so that a show that got through would be seen.
  call_from_own_page({{"window|hide", "{}"}});
  ASSERT_TRUE(wait_until([&] { return !geometry(*desktop, window).viewable; }));

  // A document of another origin inside the overlay: a sandboxed frame has an opaque one.
  ASSERT_TRUE(
      page->eval("(() => { const f = document.createElement('iframe'); f.sandbox = 'allow-scripts';"
                 " f.src = '/index.html'; f.onload = () => { window.__framed = true; };"
                 " document.body.appendChild(f); return true; })()"));
  ASSERT_TRUE(page->wait_for("window.__framed", 10s));
  std::optional<int> foreign;
  std::string seen;
  for (int ctx : page->frame_contexts()) {
    auto origin = text_of(page->eval("window.origin", ctx));
    seen += std::to_string(ctx) + "=" + origin + " ";
    if (origin == "null") foreign = ctx;
  }
  ASSERT_TRUE(foreign) << "no execution context for the sandboxed frame among " << seen;

  // Neither that frame nor the page itself sees the shell's handler.
  EXPECT_EQ(text_of(page->eval("typeof window.webkit?.messageHandlers?.parlavox", *foreign)),
            "undefined");
  EXPECT_EQ(text_of(page->eval("typeof window.webkit?.messageHandlers?.parlavox")), "undefined");
  EXPECT_EQ(text_of(page->eval("typeof window.__PARLAVOX__", *foreign)), "undefined");

  // Its only way in, a message to the relay in the top window, is answered with a refusal.
  ASSERT_TRUE(
      page->eval("(() => { window.__answers = {}; addEventListener('message', (e) => {"
                 " if (e.data && e.data.__parlavox === 'answer')"
                 " window.__answers[e.data.id] = e.data.reply; }); return true; })()",
                 *foreign));
  for (std::size_t i = 0; i < std::size(kCalls); ++i) {
    std::string msg = json::serialize(
        json::object{{"cmd", kCalls[i].cmd}, {"args", json::parse(kCalls[i].args)}});
    ASSERT_TRUE(page->eval("parent.postMessage({ __parlavox: 'call', id: " + std::to_string(i) +
                               ", message: " + js_text(msg) + " }, '*'), true",
                           *foreign));
  }
  for (std::size_t i = 0; i < std::size(kCalls); ++i) {
    std::string want = json::serialize(json::object{
        {"err", std::string("Command ") + kCalls[i].cmd +
                    " refused: the calling page (origin null) is not the application's own"}});
    std::string answer = "window.__answers[" + std::to_string(i) + "]";
    EXPECT_TRUE(wait_until(
        [&] {
          auto v = page->eval("!!" + answer, *foreign);
          return v && v->is_bool() && v->as_bool();
        },
        10s))
        << kCalls[i].cmd;
    EXPECT_EQ(text_of(page->eval(answer, *foreign)), want) << kCalls[i].cmd;
  }
  // Nothing ran: no key saved, nothing opened, still running and still hidden. The refusals are
  // logged without the arguments.
  EXPECT_TRUE(nothing_changed());
  EXPECT_FALSE(geometry(*desktop, window).viewable);
  for (const auto& c : kCalls) {
    EXPECT_NE(shell->log().find(std::string("refused command ") + c.cmd +
                                " from a page of origin null\n"),
              std::string::npos)
        << c.cmd;
  }
  EXPECT_EQ(shell->log().find("sk-foreign"), std::string::npos);
  EXPECT_EQ(shell->log().find("foreign.test"), std::string::npos);

  // The same calls from the application's own page are served.
  call_from_own_page({kCalls[0], kCalls[1], kCalls[2], kCalls[3]});
  for (int i = 0; i < 4; ++i) {
    std::string result = std::string("window.__own[") + js_text(kCalls[i].cmd) + "]";
    ASSERT_TRUE(page->wait_for(result, 10s)) << kCalls[i].cmd;
    EXPECT_EQ(text_of(page->eval(result)), "ok:null") << kCalls[i].cmd;
  }
  EXPECT_EQ(read_file(bundle->home / ".parlavox" / ".env"), "OPENAI_API_KEY=sk-foreign\n");
  EXPECT_TRUE(wait_until([&] {
    return bundle->opened_lines() == std::vector<std::string>{"https://foreign.test/opened"};
  }));
  EXPECT_TRUE(wait_until([&] { return geometry(*desktop, window).viewable; }));
  call_from_own_page({kCalls[4]});
  auto status = shell->wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(OwnPageOnly, ThePageNeverLeavesItsOrigin) {
  auto foreign = js_text(site->url());
  // (WebKit itself keeps the page from file: addresses.) Opening a window needs a click of the
  // user's, so those attempts follow a real click on an element that covers the page.
  auto on_click = [](const std::string& js) {
    return "Object.assign(document.body.appendChild(document.createElement('div')),"
           " { id: 'cover', style: 'position:fixed;inset:0;z-index:99999' }).onclick = () => {"
           " window.__clicked = true; " +
           js + " }";
  };
  struct Attempt {
    const char* name;
    std::string js;
    bool click;
    // The web view's content filter refuses a window for a foreign address before the shell is
    // asked, and WebKit tells the shell nothing of it: no log line to wait for.
    bool logged = true;
  };
  const Attempt attempts[] = {
      {"navigation", "location.href = " + foreign, false},
      {"frame", "document.body.appendChild(document.createElement('iframe')).src = " + foreign,
       false},
      {"new window", on_click("window.open(" + foreign + ")"), true, false},
      {"link to a new window",
       on_click("Object.assign(document.createElement('a'), { href: " + foreign +
                ", target: '_blank' }).click()"),
       true, false},
  };
  auto g = geometry(*desktop, window);
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    ASSERT_TRUE(page->eval("window.__mark = " + js_text(a.name)));
    int before = refusals();
    ASSERT_TRUE(page->eval("(" + a.js + "), true"));
    if (a.click) {
      ASSERT_TRUE(page->eval("window.__clicked = false, true"));
      desktop->run("xdotool mousemove " + std::to_string(g.x + 400) + " " +
                   std::to_string(g.y + 400) + " click 1");
      ASSERT_TRUE(page->wait_for("window.__clicked", 10s));
    }
    if (a.logged) {
      ASSERT_TRUE(wait_until([&] { return refusals() > before; }, 10s));
    } else {
      std::this_thread::sleep_for(1s);  // a window would be open by now
    }
    EXPECT_TRUE(still_own_page(a.name));
    EXPECT_TRUE(nothing_changed()) << site->requests().size();
    std::istringstream ids(
        desktop->run("xdotool search --onlyvisible --pid " + std::to_string(shell->pid())));
    std::vector<std::string> shown{std::istream_iterator<std::string>(ids), {}};
    EXPECT_EQ(shown.size(), 1u);
    page->eval("document.getElementById('cover')?.remove(), true");
  }
}

TEST_F(OwnPageOnly, DroppedLinksAndFilesLoadNothing) {
  struct Drop {
    const char* name;
    std::string uri;
  };
  const Drop drops[] = {
      {"foreign link", site->url()},
      {"file", "file://" + (bundle->dir / "evil.html").string()},
      {"link to the page itself", std::string(testsupport::kPageUrl) + "?dropped"},
  };
  auto g = geometry(*desktop, window);
  for (const auto& d : drops) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(page->eval("window.__mark = " + js_text(d.name)));
    auto report = bundle->dir / "drag.txt";
    fs::remove(report);
    testsupport::Child source(
        {DRAG_SOURCE_BIN, d.uri, report.string()},
        {"DISPLAY=" + desktop->display(), "HOME=" + bundle->home.string(), "NO_AT_BRIDGE=1"});
    ASSERT_TRUE(wait_until([&] { return read_file(report).find("ready\n") != std::string::npos; }));
    unsigned long source_window = 0;
    ASSERT_TRUE(wait_until([&] {
      std::istringstream ids(desktop->run("xdotool search --onlyvisible --name '^drag source$'"));
      return static_cast<bool>(ids >> source_window);
    }));
    auto from = geometry(*desktop, source_window);
    // A press, then a few moves past GTK's drag threshold and over to the overlay, then the
    // release there, as a hand would do it.
    int x0 = from.x + from.width / 2, y0 = from.y + from.height / 2;
    desktop->run("xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y0) +
                 " sleep 0.2 mousedown 1 sleep 0.2");
    for (int step = 1; step <= 8; ++step) {
      int x = x0 + (g.x + 400 - x0) * step / 8, y = y0 + (g.y + 400 - y0) * step / 8;
      desktop->run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                   " sleep 0.1");
    }
    desktop->run("xdotool sleep 0.3 mouseup 1");
    ASSERT_TRUE(wait_until([&] { return read_file(report).find("end\n") != std::string::npos; }))
        << read_file(report);
    // The drag reached the overlay, which never even asked for what was dropped.
    EXPECT_EQ(read_file(report), "ready\nbegin\nfailed\nend\n");
    std::this_thread::sleep_for(500ms);  // a load would have begun by now
    EXPECT_TRUE(still_own_page(d.name));
    EXPECT_TRUE(nothing_changed());
  }
}

}  // namespace
}  // namespace parlavox::e2e
