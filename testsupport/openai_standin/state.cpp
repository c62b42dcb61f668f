// What the stand-in answers, as the script says, and the record of what it was sent.
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "standin.hpp"

namespace standin {
namespace json = boost::json;

// chat() falls back to this text when the script entry has no string "content". It mixes prose, a
// fenced Python block and a fenced Mermaid block, so a client that shows it meets all three
// without any script being set.
const char* const kDefaultAnswer =
    "Start with the trade-off, then show it.\n\n"
    "```python\n"
    "def two_sum(nums, target):\n"
    "    seen = {}\n"
    "    for i, n in enumerate(nums):\n"
    "        if target - n in seen:\n"
    "            return seen[target - n], i\n"
    "        seen[n] = i\n"
    "```\n\n"
    "```mermaid\n"
    "graph TD\n"
    "  A[Read number] --> B{Complement seen?}\n"
    "  B -->|yes| C[Return pair]\n"
    "  B -->|no| D[Remember it]\n"
    "```\n\n"
    "It runs in O(n) time.";

namespace {

// Reads the steady clock, so a value is only good for differences and ordering within one run; it
// is not a time of day.
double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a byte
// above 0x7F can be when char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes integer and floating JSON numbers alike and cuts the fraction, so 2.9 gives 2. A missing
// key, null, or a number written as a string gives the fallback.
int int_of(const json::object& o, const char* key, int fallback) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return fallback;
  return static_cast<int>(v->to_number<double>());
}

// Only true and false count. A 0, a 1 or the string "false" is treated as absent and gives the
// fallback.
bool bool_of(const json::object& o, const char* key, bool fallback) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
}

std::string string_of(const json::object& o, const char* key, const std::string& fallback = "") {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : fallback;
}

// `code` is a JSON value so that callers can pass either null or a string; "param" is null in
// every error built here.
std::string error_body(const std::string& message, const std::string& type,
                       const json::value& code) {
  json::object err{{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}};
  return json::serialize(json::object{{"error", err}});
}

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A scripted failure: `status` with `body` as given, or an OpenAI-style error object.
Reply scripted_error(const json::object& spec) {
  // Without "status" the failure is a 500, so an entry holding nothing but "message" already makes
  // a complete server error.
  Reply r = json_reply(int_of(spec, "status", 500), "");
  r.header_delay_ms = int_of(spec, "header_delay_ms", 0);
  // A string "body" wins over "message" and "type" and is sent unaltered, so a script can answer
  // with malformed or non-JSON text.
  if (auto* b = spec.if_contains("body"); b != nullptr && b->is_string()) {
    r.body = std::string(b->as_string());
    r.content_type = string_of(spec, "content_type", "application/json");
  } else {
    r.body = error_body(
        string_of(spec, "message", "The server had an error while processing your request."),
        string_of(spec, "type", "server_error"), nullptr);
  }
  return r;
}

// An entry fails if its status is anything but 200 or if it has a "message" at all. {} and
// {"status": 200} go on to the normal answer; {"message": "busy"} becomes a 500 through
// scripted_error().
bool is_failure(const json::object& spec) {
  return int_of(spec, "status", 200) != 200 || spec.contains("message");
}

// Words with the white space that follows them, so the pieces join back to the text.
std::vector<std::string> word_pieces(const std::string& text) {
  // "a  b\n" splits into "a  " and "b\n". White space at the very start becomes a piece of its
  // own, since the first inner loop then stops at once. Each pass consumes at least one character,
  // so the loop ends, and empty text gives no pieces.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Names match without regard to case and the first match in arrival order wins. A missing header
// and an empty one both return "".
std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

std::string base64_encode(const std::string& data) {
  // Every started group of three bytes becomes four characters: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator, so no
  // extra room is reserved.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Callers must look at `ok`, because an empty result is also what valid empty input gives. A
// length that is not a multiple of four is refused before OpenSSL sees it.
std::string base64_decode(const std::string& text, bool& ok) {
  ok = text.size() % 4 == 0;
  if (!ok) return "";
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) {
    ok = false;
    return "";
  }
  // For "QUI=" the count is 3 although only two bytes were encoded; the loop below drops one byte
  // for the one "=", which leaves "AB".
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

// Makes a repeatable vector from hashed words: each word that is not a stop word adds +1 or -1 to
// one slot, and the result is scaled to length 1. Texts that share words therefore tend to get a
// higher dot product, with no model involved. Word order has no effect.
std::vector<double> embed_text(const std::string& text, int dims) {
  static const std::vector<std::string> kStop = {
      "a",  "an", "and", "are", "as",  "at", "be",   "by",   "for", "i",  "in",   "is",  "it",
      "my", "of", "on",  "or",  "the", "to", "that", "this", "was", "we", "with", "you", "your"};
  // At least one slot is kept even for zero or negative `dims`, since the slot is chosen with a
  // modulo by the vector's size.
  std::vector<double> v(static_cast<std::size_t>(std::max(dims, 1)), 0.0);
  std::string word;
  auto add = [&] {
    if (!word.empty() && std::find(kStop.begin(), kStop.end(), word) == kStop.end()) {
      unsigned long long h = 1469598103934665603ull;  // FNV-1a
      for (unsigned char c : word) h = (h ^ c) * 1099511628211ull;
      // The remainder picks the slot and the top bit of the hash picks the sign, so different
      // words that land in one slot may cancel out instead of always piling up.
      v[h % v.size()] += (h >> 63) != 0 ? 1.0 : -1.0;
    }
    word.clear();
  };
  for (unsigned char c : text) {
    // Bytes from 0x80 up count as letters, which keeps the multi-byte characters of UTF-8 text
    // inside one word instead of splitting it there.
    if (std::isalnum(c) || c >= 0x80) {
      word += static_cast<char>(std::tolower(c));
    } else {
      add();
    }
  }
  // The loop adds a word only when a separator follows it, so a word that ends the text has to be
  // added here.
  add();
  double norm = 0;
  for (double x : v) norm += x * x;
  // `norm` is still the sum of squares here. Text that is empty or made of stop words leaves it at
  // 0, and the vector stays all zeros instead of being divided by zero. With two words in separate
  // slots the sum is 2 and each entry becomes about 0.7071 in size.
  if (norm > 0) {
    for (double& x : v) x /= std::sqrt(norm);
  }
  return v;
}

State::State(std::string api_key) : api_key_(std::move(api_key)) {}

// Returns "" on success, otherwise the reason. Parsing comes before the lock and before any
// change, so a bad script leaves the current one and its position in force.
std::string State::set_script(const std::string& json_text) {
  json::error_code ec;
  json::value v = json::parse(json_text, ec);
  if (ec) return "script: " + ec.message();
  if (!v.is_object()) return "script: not a JSON object";
  std::lock_guard lock(mu_);
  script_ = std::move(v.as_object());
  // Positions belong to the old lists; clearing them makes each list in the new script start at
  // its first entry.
  used_.clear();
  return "";
}

// All three lists are copied under one lock, so the text shows them as they stood at a single
// moment.
std::string State::log_json() {
  std::lock_guard lock(mu_);
  return json::serialize(json::object{
      {"requests", requests_}, {"sessions", sessions_}, {"dropped_connections", dropped_}});
}

// Empties the log but leaves the script and its position alone, so a list carries on where it was.
void State::reset_log() {
  std::lock_guard lock(mu_);
  requests_.clear();
  sessions_.clear();
  dropped_.clear();
  // Replies still being sent hold an index into the list just cleared. The new generation lets
  // note_piece_sent() tell them from later requests that get the same index.
  ++generation_;
}

void State::note_dropped(int id) {
  std::lock_guard lock(mu_);
  dropped_.push_back(id);
}

void State::note_piece_sent(const Reply& reply) {
  // The time is read before waiting for the lock, so contention does not shift the recorded
  // moment.
  double at = now_ms();
  std::lock_guard lock(mu_);
  // A negative record means the reply has no log entry. The generation check covers a reset in
  // mid-stream: a reply with record 0 from generation 3 must not add its times to record 0 of
  // generation 4.
  if (reply.record < 0 || reply.generation != generation_ ||
      static_cast<std::size_t>(reply.record) >= requests_.size()) {
    return;
  }
  auto& rec = requests_[static_cast<std::size_t>(reply.record)].as_object();
  if (!rec.contains("sent_ms")) rec["sent_ms"] = json::array{};
  rec["sent_ms"].as_array().push_back(at);
}

std::string State::redact(std::string text) const {
  // An empty key would be found at position 0 on every search, so the loop below could not end
  // without this return.
  if (api_key_.empty()) return text;
  for (std::size_t at; (at = text.find(api_key_)) != std::string::npos;) {
    text.replace(at, api_key_.size(), "[redacted]");
  }
  return text;
}

// An empty configured key turns the check off and admits every request. Otherwise the value must
// equal "Bearer " plus the key exactly, including case, while the header name may be in any case.
bool State::authorized(const HttpRequest& req) const {
  return api_key_.empty() || req.header("Authorization") == "Bearer " + api_key_;
}

// Takes no lock itself; both callers hold mu_ while they build the record and append it, which
// keeps the log in order.
json::object State::record(const HttpRequest& req, bool ok) const {
  json::array headers;
  for (const auto& [k, v] : req.headers) {
    std::string value = v;
    // The credential itself never reaches the record, whoever sent it.
    if (lower(k) == "authorization" && value.size() > 7 && value.rfind("Bearer ", 0) == 0) {
      // redact() knows only the configured key, so a different one sent after "Bearer " has to be
      // blanked here.
      value = "Bearer [redacted]";
    }
    headers.push_back(json::array{json::string(k), json::string(redact(value))});
  }
  json::object o{{"method", req.method},     {"target", req.target},
                 {"headers", headers},       {"authorization_ok", ok},
                 {"body", redact(req.body)}, {"connection", req.connection},
                 {"time_ms", now_ms()}};
  json::error_code ec;
  json::value parsed = json::parse(req.body, ec);
  // The "json" field exists only when the body parses, so its absence tells a reader of the log
  // that the body was empty or malformed.
  if (!ec) o["json"] = parsed;
  if (o.contains("json")) {
    // redact() works on text, so the parsed value is written out, redacted and parsed again. That
    // reaches strings and member names at any depth without walking the tree.
    o["json"] = json::parse(redact(json::serialize(o["json"])));
  }
  return o;
}

// Call with mu_ held, since it advances the position in used_. A single object in place of a list
// answers every request and is not counted. A missing or empty list gives {}, which the callers
// read as "all defaults".
json::object State::next(const char* kind) {
  auto* list = script_.if_contains(kind);
  if (list == nullptr) return {};
  if (list->is_object()) return list->as_object();
  if (!list->is_array() || list->as_array().empty()) return {};
  auto& arr = list->as_array();
  auto it = std::find_if(used_.begin(), used_.end(), [&](auto& p) { return p.first == kind; });
  if (it == used_.end()) it = used_.insert(used_.end(), {kind, 0});
  // Entries are taken in order; the last one answers every request after it.
  std::size_t i = std::min(it->second, arr.size() - 1);
  ++it->second;
  // An entry that is not an object still uses up its turn and yields the default answer, so null
  // can stand for "answer normally this time".
  return arr[i].is_object() ? arr[i].as_object() : json::object{};
}

// Serves the control paths first, then logs the request, picks its script entry and builds the
// reply. Control requests return before the logging, so they do not show up in the record they
// read or reset.
Reply State::handle(const HttpRequest& req) {
  // Without a "?" find() gives npos, and substr() then keeps the whole target.
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path == "/_log") return json_reply(200, log_json());
  if (path == "/_reset" && req.method == "POST") {
    reset_log();
    return json_reply(200, "{}");
  }
  if (path == "/_script" && req.method == "POST") {
    std::string err = set_script(req.body);
    return err.empty() ? json_reply(200, "{}")
                       : json_reply(400, error_body(err, "invalid_request_error", nullptr));
  }
  bool known = req.method == "POST" && (path == "/v1/chat/completions" || path == "/v1/embeddings");
  bool ok = authorized(req);
  json::object spec;
  long index = 0;
  unsigned long generation = 0;
  {
    // Logging and taking the script entry share one lock, so with parallel requests the order of
    // the log is the order in which entries were handed out. The control calls above take mu_
    // themselves and so stay outside this block.
    std::lock_guard lock(mu_);
    requests_.push_back(record(req, ok));
    index = static_cast<long>(requests_.size()) - 1;
    generation = generation_;
    // A request with an unknown path or a wrong key is logged but takes no entry, so it does not
    // shift the answers meant for later requests.
    if (known && ok) spec = next(path == "/v1/embeddings" ? "embeddings" : "chat");
  }
  if (!known) {
    return json_reply(404, error_body("Invalid URL (" + req.method + " " + path + ")",
                                      "invalid_request_error", nullptr));
  }
  if (!ok) {
    return json_reply(
        401, error_body("Incorrect API key provided.", "invalid_request_error", "invalid_api_key"));
  }
  // Runs without the lock, since both work only on the request and on this request's own copy of
  // the entry.
  Reply r = path == "/v1/embeddings" ? embeddings(req, spec) : chat(req, spec);
  // These are set after the reply is built, so they apply to scripted failures as well as to
  // normal answers.
  r.drop_after = bool_of(spec, "drop_after", false);
  r.cut_after = int_of(spec, "cut_after", -1);
  // Index and generation together let note_piece_sent() find this request's entry later; the 404
  // and 401 replies above return without them.
  r.record = index;
  r.generation = generation;
  return r;
}

// Tries the forms of answer from most to least scripted: failure, raw body, plain completion, raw
// stream lines, then generated chunks. A scripted failure comes before the body is parsed, so it
// is returned even for a malformed request.
Reply State::chat(const HttpRequest& req, const json::object& spec) {
  if (is_failure(spec)) return scripted_error(spec);
  json::error_code ec;
  json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) {
    return json_reply(400, error_body("We could not parse the JSON body of your request.",
                                      "invalid_request_error", nullptr));
  }
  const auto& o = body.as_object();
  std::string model = string_of(o, "model", "gpt-4o");
  bool stream = bool_of(o, "stream", false);
  std::string content = string_of(spec, "content", kDefaultAnswer);

  Reply r;
  r.header_delay_ms = int_of(spec, "header_delay_ms", 0);
  // A raw body replaces the whole answer, even for a streaming request: it goes out as one body,
  // without `sse` or pieces. Only its default content type follows the request's "stream" flag.
  if (auto* raw = spec.if_contains("body"); raw != nullptr && raw->is_string()) {
    r.body = std::string(raw->as_string());
    r.content_type =
        string_of(spec, "content_type", stream ? "text/event-stream" : "application/json");
    return r;
  }
  if (!stream) {
    json::object msg{{"role", "assistant"}, {"content", content}};
    json::object choice{{"index", 0}, {"message", msg}, {"finish_reason", "stop"}};
    r.body = json::serialize(json::object{{"id", "chatcmpl-standin"},
                                          {"object", "chat.completion"},
                                          {"created", 0},
                                          {"model", model},
                                          {"choices", json::array{choice}}});
    return r;
  }
  r.sse = true;
  r.content_type = "text/event-stream";
  r.delay_ms = int_of(spec, "delay_ms", 0);
  r.hang = bool_of(spec, "hang", false);
  // Each string gets one newline, so the script must spell out the blank line that ends an SSE
  // event: ["data: x", ""] becomes "data: x\n" and "\n". Nothing is added at the end, neither a
  // stop chunk nor [DONE].
  if (auto* lines = spec.if_contains("lines"); lines != nullptr && lines->is_array()) {
    for (const auto& l : lines->as_array()) {
      if (l.is_string()) r.pieces.push_back(std::string(l.as_string()) + "\n");
    }
    return r;
  }
  // Builds one complete SSE event; the blank line at its end is what makes a client dispatch it.
  // `finish` is null for every chunk but the last.
  auto chunk = [&](json::object delta, json::value finish) {
    json::object choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}};
    return "data: " +
           json::serialize(json::object{{"id", "chatcmpl-standin"},
                                        {"object", "chat.completion.chunk"},
                                        {"created", 0},
                                        {"model", model},
                                        {"choices", json::array{choice}}}) +
           "\n\n";
  };
  std::vector<std::string> pieces;
  // "pieces" sets the chunk boundaries exactly and overrides "content". An empty list is honoured
  // and gives a stream with no text chunks.
  if (auto* p = spec.if_contains("pieces"); p != nullptr && p->is_array()) {
    for (const auto& x : p->as_array()) {
      if (x.is_string()) pieces.emplace_back(x.as_string());
    }
  } else {
    pieces = word_pieces(content);
  }
  if (bool_of(spec, "role_first", true)) {
    r.pieces.push_back(chunk(json::object{{"role", "assistant"}, {"content", ""}}, nullptr));
  }
  // With the defaults, "Hi there" goes out as five pieces: the role chunk, "Hi ", "there", the
  // stop chunk and [DONE].
  for (const auto& p : pieces) r.pieces.push_back(chunk(json::object{{"content", p}}, nullptr));
  // A hanging stream leaves out both end markers, so the client has nothing that tells it the
  // answer is finished. With "done" false only [DONE] is missing.
  if (!r.hang) {
    r.pieces.push_back(chunk(json::object{}, "stop"));
    if (bool_of(spec, "done", true)) r.pieces.push_back("data: [DONE]\n\n");
  }
  return r;
}

Reply State::embeddings(const HttpRequest& req, const json::object& spec) {
  if (is_failure(spec)) return scripted_error(spec);
  json::error_code ec;
  json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) {
    return json_reply(400, error_body("We could not parse the JSON body of your request.",
                                      "invalid_request_error", nullptr));
  }
  const auto& o = body.as_object();
  std::vector<std::string> inputs;
  // `in` stays in scope through the else branches, so one lookup serves all cases. A missing, null
  // or otherwise mistyped "input" gets the 400 below.
  if (auto* in = o.if_contains("input"); in != nullptr && in->is_string()) {
    inputs.emplace_back(in->as_string());
  } else if (in != nullptr && in->is_array()) {
    // Entries that are not strings are skipped, and "index" in the answer counts the strings that
    // were kept. An empty list gives an empty "data" list.
    for (const auto& x : in->as_array()) {
      if (x.is_string()) inputs.emplace_back(x.as_string());
    }
  } else {
    return json_reply(
        400, error_body("'input' is a required property", "invalid_request_error", nullptr));
  }
  // Checked after the input, so even with a scripted body a request without usable "input" gets
  // the 400.
  if (auto* raw = spec.if_contains("body"); raw != nullptr && raw->is_string()) {
    Reply r = json_reply(200, std::string(raw->as_string()));
    r.header_delay_ms = int_of(spec, "header_delay_ms", 0);
    return r;
  }
  int dims = int_of(spec, "dimensions", 64);
  // Written by hand: the numbers in the short form the service uses (0.12345678, not 1.2345678E-1).
  std::string data;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    data += i == 0 ? "" : ",";
    data += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":[)";
    auto vec = embed_text(inputs[i], dims);
    for (std::size_t k = 0; k < vec.size(); ++k) {
      // to_chars without a precision writes the shortest text that reads back as the same float,
      // so 0.7071067811865475 is written as 0.70710677. It adds no NUL, which is why the string is
      // built from res.ptr.
      char num[32];
      auto res = std::to_chars(num, num + sizeof num, static_cast<float>(vec[k]));
      data += (k == 0 ? "" : ",") + std::string(num, res.ptr);
    }
    data += "]}";
  }
  Reply r;
  r.header_delay_ms = int_of(spec, "header_delay_ms", 0);
  // The model name comes from the request, so it passes through json::serialize to be quoted and
  // escaped; the rest of the text is fixed or numeric.
  r.body = R"({"object":"list","data":[)" + data + R"(],"model":)" +
           json::serialize(json::value(string_of(o, "model", "text-embedding-3-small"))) +
           R"(,"usage":{"prompt_tokens":0,"total_tokens":0}})";
  return r;
}

// Returns either a session or a refusal with a status other than 200. Both outcomes are logged in
// sessions_, so a refused attempt can be seen too.
State::Upgrade State::open_realtime(const HttpRequest& req) {
  Upgrade up;
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string model;
  if (auto q = req.target.find("model="); q != std::string::npos) {
    // The 6 is the length of "model=". From "?model=abc&x=1" this takes "abc". With no "&" after
    // it, npos less the start is still larger than what is left, so the rest of the target is
    // taken. Percent escapes are not decoded.
    model = req.target.substr(q + 6, req.target.find('&', q) - (q + 6));
  }
  bool ok = authorized(req);
  std::lock_guard lock(mu_);
  json::object rec = record(req, ok);
  // A session is logged by its messages and start time, so the per-request fields that record()
  // added for these are dropped.
  rec.erase("body");
  rec.erase("time_ms");
  rec["model"] = model;
  rec["messages"] = json::array{};
  rec["audio_bytes"] = 0;
  rec["started_ms"] = now_ms();
  if (path != "/v1/realtime") {
    up.refusal = json_reply(
        404, error_body("Invalid URL (GET " + path + ")", "invalid_request_error", nullptr));
  } else if (!ok) {
    up.refusal = json_reply(
        401, error_body("Incorrect API key provided.", "invalid_request_error", "invalid_api_key"));
  }
  // A refusal still at status 200 means the path and key passed. Only then is an entry taken, so
  // failed attempts do not use up the script.
  json::object spec = up.refusal.status == 200 ? next("realtime") : json::object{};
  if (int refuse = int_of(spec, "refuse_status", 0); refuse != 0) {
    up.refusal = scripted_error(json::object{{"status", refuse}});
  }
  if (up.refusal.status != 200) {
    rec["refused"] = up.refusal.status;
    sessions_.push_back(rec);
    return up;
  }
  // The record must be in place before the session is made, because the session is given its
  // index, size() - 1. The constructor does not call back into the log, which matters as mu_ is
  // held here.
  sessions_.push_back(rec);
  up.session = std::make_unique<RealtimeSession>(*this, sessions_.size() - 1, spec, model);
  return up;
}

// `fn` runs with mu_ held, so it must not call a State method that locks; redact() does not. An
// index past the end, as after reset_log(), makes this do nothing.
void State::with_session(std::size_t index, const std::function<void(json::object&)>& fn) {
  std::lock_guard lock(mu_);
  if (index < sessions_.size()) fn(sessions_[index].as_object());
}

RealtimeSession::RealtimeSession(State& state, std::size_t index, json::object script,
                                 std::string model)
    : state_(state), index_(index), script_(std::move(script)), model_(std::move(model)) {
  if (auto* steps = script_.if_contains("steps"); steps != nullptr && steps->is_array()) {
    // One flag per step, at the same index as in "steps"; run_steps() relies on the two being the
    // same length.
    fired_.assign(steps->as_array().size(), false);
  }
  started_ms_ = now_ms();
}

// One counter serves all event types, so ids rise in the order the events are built.
std::string RealtimeSession::event_id() {
  return "event_" + std::to_string(++events_);
}

// session.created comes ahead of whatever the "connect" steps send. Setting "session_events" to
// false drops it and leaves the opening to the steps alone.
std::vector<Action> RealtimeSession::on_connect() {
  std::vector<Action> out;
  if (bool_of(script_, "session_events", true)) {
    json::object session{{"type", "realtime"},
                         {"object", "realtime.session"},
                         {"id", "sess_standin"},
                         {"model", model_}};
    // The four values are the delay in milliseconds, the text to send, the close flag and the drop
    // flag, as run_steps() fills them.
    out.push_back(
        {0,
         json::serialize(json::object{
             {"type", "session.created"}, {"event_id", event_id()}, {"session", session}}),
         false, false});
  }
  auto more = run_steps("connect");
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::vector<Action> RealtimeSession::on_message(const std::string& text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  // Malformed JSON and JSON that is not an object both give an empty type. A match on a type below
  // therefore proves that `v` is an object, and as_object() cannot throw there.
  std::string type = !ec && v.is_object() ? string_of(v.as_object(), "type") : "";
  std::vector<Action> out;
  double at = now_ms() - started_ms_;
  at_ms_ = at;
  if (type == "input_audio_buffer.append") {
    bool ok = false;
    // Audio that does not decode counts as zero bytes: the append is still logged, with
    // "base64_ok" false, and the audio steps are still looked at.
    std::string pcm = base64_decode(string_of(v.as_object(), "audio"), ok);
    int append_peak = 0;
    for (unsigned char b : pcm) {
      // An append may end in the middle of a 16-bit sample. Its last byte waits in odd_byte_ for
      // the next append, and a negative value means none is waiting.
      if (odd_byte_ < 0) {
        odd_byte_ = b;
        continue;
      }
      // The low byte comes first: 0x34 then 0x12 is 0x1234, or 4660. The cast to int16_t restores
      // the sign, so 0xFF 0xFF is -1 and not 65535.
      int sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(odd_byte_ | (b << 8)));
      odd_byte_ = -1;
      sum_squares_ += static_cast<double>(sample) * sample;
      append_peak = std::max(append_peak, std::abs(sample));
    }
    peak_ = std::max(peak_, append_peak);
    audio_bytes_ += pcm.size();
    // A voice-activity view of the audio, for "sound" steps: how long it was loud, and how long
    // it has been quiet since.
    double append_ms = static_cast<double>(pcm.size()) / 48.0;  // 24 kHz, 16-bit, mono
    // An append is loud or quiet as a whole, judged by its highest sample: 4800 bytes count as 100
    // ms of one or the other. A loud append restarts the quiet time, but quiet does not reset the
    // loud time, so short pauses within speech do not lose what was heard.
    if (append_peak > kLoudPeak) {
      loud_ms_ += append_ms;
      quiet_ms_ = 0;
      last_loud_ms_ = at;
    } else {
      quiet_ms_ += append_ms;
    }
    state_.with_session(index_, [&](json::object& rec) {
      rec["messages"].as_array().push_back(json::object{
          {"type", type}, {"audio_bytes", pcm.size()}, {"base64_ok", ok}, {"at_ms", at}});
      rec["audio_bytes"] = audio_bytes_;
      // Halving drops a trailing odd byte, so the divisor matches the samples that were added to
      // sum_squares_.
      double samples = static_cast<double>(audio_bytes_ / 2);
      rec["audio_rms"] = samples > 0 ? std::sqrt(sum_squares_ / samples) : 0.0;
      rec["audio_peak"] = peak_;
    });
    // Steps run after the totals and the log are updated, so this append counts towards their
    // thresholds and its record precedes what it sets off.
    return run_steps("audio");
  }
  // Logged before any check, so a malformed message is kept too, with an empty type and no "json"
  // field.
  state_.with_session(index_, [&](json::object& rec) {
    json::object m{{"type", type}, {"text", state_.redact(text)}, {"at_ms", at}};
    if (!ec) m["json"] = v;
    rec["messages"].as_array().push_back(m);
  });
  // Valid JSON that is not an object, such as [1], gets the same error as broken text. The session
  // carries on, but no steps run for it.
  if (ec || !v.is_object()) {
    json::object err{{"type", "invalid_request_error"},
                     {"code", "invalid_json"},
                     {"message", "The server could not parse the message as JSON."}};
    out.push_back(
        {0,
         json::serialize(json::object{{"type", "error"}, {"event_id", event_id()}, {"error", err}}),
         false, false});
    return out;
  }
  if (type == "session.update") {
    // Counted before run_steps(), which compares the total with "count": a step with "count" 2
    // fires on the second update.
    ++session_updates_;
    if (bool_of(script_, "session_events", true)) {
      // The reply returns the client's own "session" object as it was sent; nothing is merged or
      // filled in, and a missing one comes back as {}.
      json::object session =
          v.as_object().contains("session") && v.as_object()["session"].is_object()
              ? v.as_object()["session"].as_object()
              : json::object{};
      out.push_back(
          {0,
           json::serialize(json::object{
               {"type", "session.updated"}, {"event_id", event_id()}, {"session", session}}),
           false, false});
    }
    auto more = run_steps("session.update");
    out.insert(out.end(), more.begin(), more.end());
  }
  // Message types without a branch above are only logged and get an empty list back.
  return out;
}

void RealtimeSession::on_end(const std::string& how) {
  state_.with_session(index_, [&](json::object& rec) { rec["ended"] = how; });
}

// Describes all audio since the session began, not just the part since the last echo. 72000 bytes
// give "heard 1.5 seconds of", and the root mean square over the whole session decides between
// sound and silence.
std::string RealtimeSession::echo_text() {
  double seconds = static_cast<double>(audio_bytes_) / 48000.0;  // 24 kHz, 16-bit, mono
  double samples = static_cast<double>(audio_bytes_ / 2);
  double rms = samples > 0 ? std::sqrt(sum_squares_ / samples) : 0.0;
  char text[96];
  std::snprintf(text, sizeof text, "heard %.1f seconds of %s", seconds,
                rms > 100 ? "sound" : "silence");
  return text;
}

std::vector<Action> RealtimeSession::transcript(const std::string& text, int delay_ms) {
  std::vector<Action> out;
  // All events of one transcript carry this id, which is how a client joins the deltas to their
  // final text.
  std::string item = "item_" + std::to_string(++items_);
  for (const auto& piece : word_pieces(text)) {
    out.push_back(
        {delay_ms,
         json::serialize(json::object{{"type", "conversation.item.input_audio_transcription.delta"},
                                      {"event_id", event_id()},
                                      {"item_id", item},
                                      {"content_index", 0},
                                      {"delta", piece}}),
         false, false});
    // Only the first event carries the delay. "hello big world" with 200 gives three deltas at
    // 200, 0 and 0, then the completed event at 0. Empty text has no deltas, so the completed
    // event keeps the delay.
    delay_ms = 0;
  }
  out.push_back({delay_ms,
                 json::serialize(
                     json::object{{"type", "conversation.item.input_audio_transcription.completed"},
                                  {"event_id", event_id()},
                                  {"item_id", item},
                                  {"content_index", 0},
                                  {"transcript", text}}),
                 false, false});
  return out;
}

// Steps fire once each, in script order, when their trigger first holds:
//   {"on": "connect" | "session.update" (after "count" updates, default 1) |
//          "audio" (once "audio_bytes" have arrived), "delay_ms": N,
//    and one of "send": {event}, "send_raw": "text", "transcript": "words", "echo": true,
//    "close": true, "drop": true}
std::vector<Action> RealtimeSession::run_steps(const std::string& trigger) {
  std::vector<Action> out;
  auto* steps = script_.if_contains("steps");
  if (steps == nullptr || !steps->is_array()) return out;
  auto& list = steps->as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // An entry that is not an object is passed over but keeps its place, so the indexes still
    // match fired_.
    if (fired_[i] || !list[i].is_object()) continue;
    const auto& step = list[i].as_object();
    std::string on = string_of(step, "on", "connect");
    // "sound" steps are looked at on every append, like "audio" ones.
    if (on != trigger && !(on == "sound" && trigger == "audio")) continue;
    if (trigger == "session.update" && session_updates_ < int_of(step, "count", 1)) continue;
    // This test also applies to "sound" steps, as they run under the same trigger. Without
    // "audio_bytes" the limit is 0 and the first append meets it.
    if (trigger == "audio" &&
        audio_bytes_ < static_cast<unsigned long long>(int_of(step, "audio_bytes", 0))) {
      continue;
    }
    bool sound = string_of(step, "on") == "sound";
    // Speech must have been heard and then have stopped. With the defaults and appends of 100 ms,
    // three loud ones followed by five quiet ones reach 300 and 500, and the step fires on the
    // eighth.
    if (sound &&
        (loud_ms_ < int_of(step, "sound_ms", 300) || quiet_ms_ < int_of(step, "silence_ms", 500))) {
      continue;
    }
    // Every condition has passed by now. The flag is set even if the step names no action, and
    // such a step is logged as fired but sends nothing.
    fired_[i] = true;
    json::object fired{{"step", i}, {"at_ms", at_ms_}};
    if (sound) {
      // The arrival time of the last loud append. With "at_ms" beside it, the log shows how long
      // after the end of the sound the step fired.
      fired["sound_end_ms"] = last_loud_ms_;
      loud_ms_ = 0;  // the next "sound" step waits for another utterance
    }
    state_.with_session(index_, [&](json::object& rec) {
      if (!rec.contains("fired")) rec["fired"] = json::array{};
      rec["fired"].as_array().push_back(fired);
    });
    int delay = int_of(step, "delay_ms", 0);
    // Only the first action found is taken, in the order of these branches, so a step with both
    // "send" and "close" sends and does not close. Closing after a message takes a second step.
    if (auto* ev = step.if_contains("send")) {
      out.push_back({delay, json::serialize(*ev), false, false});
    } else if (step.contains("send_raw")) {
      out.push_back({delay, string_of(step, "send_raw"), false, false});
    } else if (step.contains("transcript")) {
      auto t = transcript(string_of(step, "transcript"), delay);
      out.insert(out.end(), t.begin(), t.end());
    } else if (bool_of(step, "echo", false)) {
      auto t = transcript(echo_text(), delay);
      out.insert(out.end(), t.begin(), t.end());
    } else if (bool_of(step, "close", false)) {
      out.push_back({delay, "", true, false});
    } else if (bool_of(step, "drop", false)) {
      out.push_back({delay, "", false, true});
    }
  }
  return out;
}

}  // namespace standin
