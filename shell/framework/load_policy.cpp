#include "load_policy.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <vector>

#include "capability.hpp"

namespace fw {

namespace {

namespace json = boost::json;

// An address the page may load: everything that starts with `text`, or with `exact` only `text`.
// `connect`: the page reaches it by fetch or socket (the policy's connect-src).
struct Allowed {
  std::string text;
  bool exact = false;
  bool connect = false;
};

std::vector<Allowed> allowed(const Context& context) {
  std::vector<Allowed> out;
  for (const auto& origin : local_origins(context)) {
    out.push_back({origin + "/"});
    // Object URLs the page made itself carry its origin after "blob:".
    out.push_back({"blob:" + origin + "/"});
    // The development server's live reload talks over a socket on its own origin.
    if (origin.starts_with("http://"))
      out.push_back({"ws://" + origin.substr(7) + "/", false, true});
  }
  for (const auto& url : context.engine_urls) {
    auto u = parse_url(url);
    if (!u) continue;
    if (u->path == "/") {
      out.push_back({u->origin() + "/", false, true});
    } else {
      out.push_back({url, true, true});
    }
  }
  return out;
}

// WebKit's content rules take a small regular-expression language: every character that has a
// meaning there is escaped.
std::string regex_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".?*+()[]{}|\\^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

json::object rule(std::string filter, const char* action) {
  return json::object{{"trigger", json::object{{"url-filter", std::move(filter)},
                                               {"url-filter-is-case-sensitive", true}}},
                      {"action", json::object{{"type", action}}}};
}

// A CSP source for an allowed address: an origin, or an exact address with its path.
std::string source(const Allowed& a) {
  if (a.exact) return a.text;
  return a.text.substr(0, a.text.size() - 1);
}

}  // namespace

std::string content_filter_rules(const Context& context) {
  // Later rules win: block everything, then let the allowed addresses through again.
  json::array rules{rule(".*", "block")};
  for (const auto& a : allowed(context)) {
    rules.push_back(
        rule("^" + regex_literal(a.text) + (a.exact ? "$" : ""), "ignore-previous-rules"));
  }
  return json::serialize(rules);
}

std::string content_security_policy(const Context& context, std::string_view html_path) {
  std::string own;
  for (const auto& origin : local_origins(context)) own += " " + origin;
  std::string scripts = own;
  if (context.assets.script_hashes) {
    for (auto hash : context.assets.script_hashes(html_path)) scripts += " " + std::string(hash);
  }
  std::string connect;
  for (const auto& a : allowed(context)) {
    if (a.connect) connect += " " + source(a);
  }
  return "default-src 'none'; script-src" + scripts + "; style-src" + own +
         " 'unsafe-inline'; img-src" + own + " data: blob:; connect-src" + connect +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

bool may_load(const Context& context, std::string_view url) {
  if (url.starts_with("data:")) return true;  // WebKit never filters these
  for (const auto& a : allowed(context)) {
    if (a.exact ? url == a.text : url.starts_with(a.text)) return true;
  }
  return false;
}

std::string_view guard_script() {
  return R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers['parlavox-refused'];
  const report = (kind, url) => { if (handler && url) handler.postMessage(kind + ' ' + url); };
  const address = (e) => {
    const href = e.href && typeof e.href === 'object' ? e.href.baseVal : e.href;
    return e.currentSrc || e.src || href || e.data || e.poster || '';
  };
  const XLINK = 'http://www.w3.org/1999/xlink';
  // What an activation would follow: the first element on its path, shadow trees included, that
  // is a link (a or area, HTML or SVG) or carries an address (MathML takes href on any element).
  const linkOf = (e) => e.composedPath().find((n) => n.nodeType === 1 &&
    (n.localName === 'a' || n.localName === 'area' || n.hasAttribute('href') ||
     n.hasAttributeNS(XLINK, 'href')));
  const linkTarget = (link) => {
    const raw = link.getAttribute('href') ?? link.getAttributeNS(XLINK, 'href');
    try { return raw === null ? '' : new URL(raw, document.baseURI).href; } catch { return ''; }
  };
  // The page opens its own file chooser from its script, by clicking a hidden input; a file
  // input that the user's own click or key reaches came with an answer.
  const answerFileInput = (e) => e.isTrusted &&
    e.composedPath().some((n) => n.localName === 'input' && n.type === 'file');
  const stay = (e) => {
    const link = linkOf(e);
    if (link) {
      e.preventDefault();
      report('link', linkTarget(link));
    } else if (answerFileInput(e)) {
      e.preventDefault();
      report('chooser', 'file');
    }
  };
  // First of all listeners, on the way down from the window. Enter on a link or a file input
  // arrives here too, as the click it makes.
  window.addEventListener('click', stay, true);
  window.addEventListener('auxclick', stay, true);
  // The page's own form (the key dialog) submits through its script: no navigation to report.
  document.addEventListener('submit', (e) => e.preventDefault(), true);
  document.addEventListener('securitypolicyviolation', (e) => report('load', e.blockedURI), true);
  window.addEventListener('error', (e) => {
    const t = e.target;
    if (t && t !== window && t.getAttribute) report('load', address(t));
  }, true);
})();
)JS";
}

}  // namespace fw
