#include "netclient/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "testsupport/standin.hpp"

namespace quorvin::net {
namespace {

using namespace std::chrono_literals;
using parlavox::testing::ConnectProxy;
using parlavox::testing::ScopedEnv;
using parlavox::testing::scripted;
using parlavox::testing::Standin;
using parlavox::testing::StandinOptions;
namespace json = boost::json;

const std::string kChatBody = R"({"model":"gpt-4o","messages":[],"stream":true,"max_tokens":1024})";

std::vector<Header> auth_headers(const std::string& key) {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
}

// A JSON value as text, for comparisons: strings bare, anything else serialised.
std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

std::string header_of(const json::object& request, const std::string& name) {
  for (const auto& h : request.at("headers").as_array()) {
    if (h.as_array()[0].as_string() == name) return std::string(h.as_array()[1].as_string());
  }
  return "<absent>";
}

// A port that takes TCP connections into its backlog and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

TEST(Post, SendsRequestAndReadsAnswer) {
  Standin standin(scripted(R"({"chat":[{"content":"one-shot answer"}]})"));
  const std::string body = R"({"model":"gpt-4o","messages":[],"stream":false,"max_tokens":1024})";
  auto res =
      post(Context::background(), "/v1/chat/completions", auth_headers(standin.api_key()), body);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  auto answer = json::parse(res->body).as_object();
  EXPECT_EQ(text(answer["choices"].as_array()[0].as_object()["message"].as_object()["content"]),
            "one-shot answer");

  auto req = standin.log()["requests"].as_array().at(0).as_object();
  EXPECT_EQ(text(req["method"]), "POST");
  EXPECT_EQ(text(req["target"]), "/v1/chat/completions");
  EXPECT_EQ(text(req["body"]), body);
  EXPECT_TRUE(req["authorization_ok"].as_bool());
  EXPECT_EQ(header_of(req, "Host"), standin.host());
  EXPECT_EQ(header_of(req, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(req, "Content-Length"), std::to_string(body.size()));
}

TEST(Post, ErrorStatusIsAnAnswerNotAFailure) {
  Standin standin(scripted(R"({"embeddings":[{"status":429,"message":"Rate limit reached"}]})"));
  auto res = post(Context::background(), "/v1/embeddings", auth_headers(standin.api_key()),
                  R"({"model":"m","input":"x"})");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 429);
  EXPECT_NE(res->body.find("Rate limit reached"), std::string::npos) << res->body;

  res = post(Context::background(), "/v1/embeddings", auth_headers("sk-wrong"), "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(text(standin.log()["requests"].as_array().at(1).as_object()["authorization_ok"]),
            "false");
}

// An answer read to its end leaves its connection for the next request; one the server
// closed, or one whose answer was left unread, is not used again.
TEST(Post, ReusesIdleConnections) {
  Standin standin(scripted(R"({"embeddings":[{},{},{"drop_after":true},{}],
                               "chat":[{"pieces":["a"],"hang":true},{}]})"));
  const std::string body = R"({"model":"m","input":"x"})";
  auto send = [&] {
    auto res = post(Context::background(), "/v1/embeddings", auth_headers(standin.api_key()), body);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
  };
  send();
  send();
  send();  // the stand-in closes this one after answering
  standin.wait_for_log(
      [](const json::object& l) { return !l.at("dropped_connections").as_array().empty(); });
  send();
  auto stopped =
      post_stream(Context::background(), "/v1/chat/completions", auth_headers(standin.api_key()),
                  kChatBody, [](std::string_view) { return false; });
  ASSERT_TRUE(stopped) << stopped.error().message();
  auto after = post(Context::background(), "/v1/chat/completions", auth_headers(standin.api_key()),
                    kChatBody);
  ASSERT_TRUE(after) << after.error().message();

  std::vector<int64_t> conns;
  auto log = standin.log();
  for (const auto& r : log["requests"].as_array()) conns.push_back(r.at("connection").as_int64());
  ASSERT_EQ(conns.size(), 6u);
  EXPECT_EQ(conns[1], conns[0]);
  EXPECT_EQ(conns[2], conns[0]);
  EXPECT_NE(conns[3], conns[2]);  // the closed one was noticed before the request went out
  EXPECT_EQ(conns[4], conns[3]);
  EXPECT_NE(conns[5], conns[4]);  // the stream that was left unread took its connection along
}

// A body read whole that breaks off leaves what arrived, and its connection is not used again;
// a streamed one that breaks off fails the call.
TEST(Post, BodyCutShortLeavesWhatArrived) {
  Standin standin(scripted(R"({"embeddings":[{"status":500,"body":"0123456789","cut_after":4},{}],
                               "chat":[{"body":"data: x\n\ndata: y\n\n","cut_after":9}]})"));
  auto res = post(Context::background(), "/v1/embeddings", auth_headers(standin.api_key()),
                  R"({"model":"m","input":"x"})");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "0123");
  EXPECT_EQ(res->cut.message(),
            "Post \"https://" + standin.host() + "/v1/embeddings\": unexpected EOF");
  auto next = post(Context::background(), "/v1/embeddings", auth_headers(standin.api_key()),
                   R"({"model":"m","input":"x"})");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(next->cut);

  std::string streamed;
  auto stream = post_stream(Context::background(), "/v1/chat/completions",
                            auth_headers(standin.api_key()), kChatBody, [&](std::string_view d) {
                              streamed.append(d);
                              return true;
                            });
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(),
            "Post \"https://" + standin.host() + "/v1/chat/completions\": unexpected EOF");
  EXPECT_EQ(streamed, "data: x\n\n");

  auto log = standin.log();
  const auto& reqs = log["requests"].as_array();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[1].at("connection"), reqs[0].at("connection"));
}

TEST(Post, HeaderValueWithLineBreakIsRefused) {
  Standin standin;
  auto res = post(Context::background(), "/v1/embeddings",
                  {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, "{}");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Post \"https://" + standin.host() +
                                       "/v1/embeddings\": net/http: invalid header field value for "
                                       "\"Authorization\"");
  EXPECT_TRUE(standin.log()["requests"].as_array().empty());
}

TEST(PostStream, DeliversPiecesAsTheyArrive) {
  Standin standin(scripted(R"({"chat":[{"pieces":["Hel","lo"],"delay_ms":30}]})"));
  std::vector<std::string> got;
  auto res = post_stream(Context::background(), "/v1/chat/completions",
                         auth_headers(standin.api_key()), kChatBody, [&](std::string_view piece) {
                           got.emplace_back(piece);
                           return true;
                         });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  // Role piece, two contents, the stop piece and [DONE], 30 ms apart: never one read.
  ASSERT_GE(got.size(), 3u);
  std::string all;
  for (const auto& g : got) all += g;
  EXPECT_NE(all.find(R"("delta":{"content":"Hel"})"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("delta":{"content":"lo"})"), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 14), "data: [DONE]\n\n");
}

TEST(PostStream, ErrorStatusReadsWholeBody) {
  Standin standin(scripted(R"({"chat":[{"status":500,"body":"upstream broke"}]})"));
  bool called = false;
  auto res =
      post_stream(Context::background(), "/v1/chat/completions", auth_headers(standin.api_key()),
                  kChatBody, [&](std::string_view) { return called = true; });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "upstream broke");
  EXPECT_FALSE(called);
}

TEST(PostStream, StopsWhenTheReaderSaysSo) {
  Standin standin(scripted(R"({"chat":[{"pieces":["a"],"hang":true}]})"));
  auto res =
      post_stream(Context::background(), "/v1/chat/completions", auth_headers(standin.api_key()),
                  kChatBody, [&](std::string_view) { return false; });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
}

// The stream hangs after its first pieces; only the context can end the call.
TEST(PostStream, ContextEndStopsTheCallMidStream) {
  Standin standin(scripted(R"({"chat":[{"pieces":["a","b"],"hang":true}]})"));
  for (bool use_deadline : {false, true}) {
    auto [backstop, stop_backstop] = Context::background().with_timeout(30s);
    auto [ctx, cancel] = use_deadline ? backstop.with_timeout(300ms) : backstop.with_cancel();
    std::atomic<int> pieces{0};
    std::thread canceller;
    auto res = post_stream(ctx, "/v1/chat/completions", auth_headers(standin.api_key()), kChatBody,
                           [&, &cancel = cancel](std::string_view) {
                             if (pieces++ == 0 && !use_deadline) canceller = std::thread(cancel);
                             return true;
                           });
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(res);
    EXPECT_GE(pieces.load(), 1);
    const Error& want = use_deadline ? ErrDeadlineExceeded() : ErrCanceled();
    EXPECT_TRUE(res.error().is(want)) << res.error().message();
    EXPECT_EQ(res.error().message(),
              "Post \"https://" + standin.host() + "/v1/chat/completions\": " + want.message());
    stop_backstop();
    cancel();
  }
}

TEST(Post, DeadlineWhileWaitingForTheAnswer) {
  Standin standin(scripted(R"({"embeddings":[{"header_delay_ms":20000}]})"));
  auto [ctx, cancel] = Context::background().with_timeout(200ms);
  auto res =
      post(ctx, "/v1/embeddings", auth_headers(standin.api_key()), R"({"model":"m","input":"x"})");
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrDeadlineExceeded())) << res.error().message();
}

TEST(Post, EndedContextSendsNothing) {
  Standin standin;
  auto [ctx, cancel] = Context::background().with_cancel();
  cancel();
  auto res = post(ctx, "/v1/embeddings", auth_headers(standin.api_key()), "{}");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrCanceled()));
  EXPECT_TRUE(standin.log()["requests"].as_array().empty());
}

// Every way the peer can fail verification, for both kinds of connection.
TEST(Tls, UntrustedOrMisnamedCertificatesAreRefused) {
  struct Case {
    std::string cert;
    bool localhost_name;
    bool system_store;
    std::string reason;
  } cases[] = {
      {"rogue", false, false, "x509: unable to get local issuer certificate"},
      {"wrongname", false, false, "x509: certificate is not valid for 127.0.0.1"},
      {"wrongname", true, false, "x509: certificate is not valid for localhost"},
      {"server", true, true, "x509: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + (c.localhost_name ? " as localhost" : "") +
                 (c.system_store ? " (system store)" : ""));
    StandinOptions o;
    o.cert = c.cert;
    o.localhost_name = c.localhost_name;
    Standin standin(o);
    std::optional<ScopedEnv> no_test_ca;
    if (c.system_store) no_test_ca.emplace("SSL_CERT_FILE", std::nullopt);
    const std::string want = "tls: failed to verify certificate: " + c.reason;

    auto res = post(Context::background(), "/v1/embeddings", auth_headers(standin.api_key()), "{}");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "Post \"https://" + standin.host() + "/v1/embeddings\": " + want);

    Refusal refusal{-1, "x"};
    auto ws = dial_websocket(Context::background(), "/v1/realtime?model=gpt-realtime",
                             auth_headers(standin.api_key()), 5s, &refusal);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), want);
    EXPECT_EQ(refusal.status, 0);
    EXPECT_TRUE(standin.log()["requests"].as_array().empty());
  }
}

TEST(Dial, ConnectionRefused) {
  ScopedEnv host("OPENAI_API_HOST", "127.0.0.1:1");
  auto res = post(Context::background(), "/v1/embeddings", {}, "{}");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Post \"https://127.0.0.1:1/v1/embeddings\": dial tcp 127.0.0.1:1: connect: connection "
            "refused");
}

TEST(WebSocket, RoundTrip) {
  Standin standin(scripted(R"({"realtime":[{"steps":[
      {"on":"session.update","transcript":"hello there world"}]}]})"));
  Refusal refusal{-1, "x"};
  auto ws = dial_websocket(Context::background(), "/v1/realtime?model=gpt-realtime",
                           {{"Authorization", "Bearer " + standin.api_key()}}, 45s, &refusal);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(refusal.status, 0);
  auto& conn = **ws;
  auto first = conn.read(Context::background());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(text(json::parse(*first).as_object()["type"]), "session.created");

  const std::string update = R"({"type":"session.update","session":{"type":"realtime"}})";
  ASSERT_FALSE(conn.write_text(update));
  std::vector<std::string> types;
  std::string transcript;
  while (transcript.empty()) {
    auto msg = conn.read(Context::background());
    ASSERT_TRUE(msg) << msg.error().message();
    auto o = json::parse(*msg).as_object();
    types.emplace_back(o["type"].as_string());
    if (text(o["type"]) == "conversation.item.input_audio_transcription.completed") {
      transcript = std::string(o["transcript"].as_string());
    }
  }
  EXPECT_EQ(transcript, "hello there world");
  EXPECT_EQ(types, (std::vector<std::string>{
                       "session.updated", "conversation.item.input_audio_transcription.delta",
                       "conversation.item.input_audio_transcription.delta",
                       "conversation.item.input_audio_transcription.delta",
                       "conversation.item.input_audio_transcription.completed"}));

  auto session = standin.log()["sessions"].as_array().at(0).as_object();
  EXPECT_EQ(text(session["target"]), "/v1/realtime?model=gpt-realtime");
  EXPECT_EQ(text(session["model"]), "gpt-realtime");
  EXPECT_TRUE(session["authorization_ok"].as_bool());
  EXPECT_EQ(header_of(session, "Authorization"), "Bearer [redacted]");
  EXPECT_EQ(header_of(session, "User-Agent"), "<absent>");
  EXPECT_EQ(text(session["messages"].as_array().at(0).as_object()["text"]), update);
}

// Writers on several threads while a reader waits: every message arrives whole and once.
TEST(WebSocket, ConcurrentWritersAndAReader) {
  Standin standin;
  auto ws = dial_websocket(Context::background(), "/v1/realtime?model=m",
                           {{"Authorization", "Bearer " + standin.api_key()}}, 45s);
  ASSERT_TRUE(ws) << ws.error().message();
  auto& conn = **ws;
  std::thread reader([&] {
    while (conn.read(Context::background())) {
    }
  });
  const std::string audio(2000, 'A');  // base64 of 1,500 bytes of 0x00-ish samples
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(
            conn.write_text(R"({"type":"input_audio_buffer.append","audio":")" + audio + "\"}"));
      }
    });
  }
  for (auto& t : writers) t.join();
  auto log = standin.wait_for_log([](const json::object& l) {
    const auto& s = l.at("sessions").as_array();
    return !s.empty() && s[0].as_object().at("audio_bytes").to_number<int>() >= 200 * 1500;
  });
  auto session = log["sessions"].as_array().at(0).as_object();
  EXPECT_EQ(session["audio_bytes"].to_number<int>(), 200 * 1500);
  ASSERT_EQ(session["messages"].as_array().size(), 200u);
  for (const auto& m : session["messages"].as_array()) {
    EXPECT_EQ(m.as_object().at("audio_bytes").to_number<int>(), 1500);
  }
  conn.close();
  reader.join();
  EXPECT_EQ(conn.write_text("{}").message(), "websocket: use of closed connection");
}

// The reader waits for the socket while a writer keeps driving the connection: the message
// reaches the reader whichever of the two takes it in.
TEST(WebSocket, AMessageThatArrivesDuringWritesReachesTheWaitingReader) {
  Standin standin(scripted(R"({"realtime":[{"session_events":false,"steps":[
      {"on":"connect","delay_ms":300,"send":{"type":"late"}}]}]})"));
  auto ws = dial_websocket(Context::background(), "/v1/realtime?model=m",
                           {{"Authorization", "Bearer " + standin.api_key()}}, 45s);
  ASSERT_TRUE(ws) << ws.error().message();
  auto& conn = **ws;
  std::atomic<bool> got{false};
  Result<std::string> r = Error("not read");
  std::thread reader([&] {
    auto [ctx, cancel] = Context::background().with_timeout(10s);
    r = conn.read(ctx);
    got = true;
    cancel();
  });
  const std::string append = R"({"type":"input_audio_buffer.append","audio":"AAAA"})";
  int writes = 0;
  while (!got && writes < 200000) {
    ASSERT_FALSE(conn.write_text(append));
    ++writes;
  }
  reader.join();
  ASSERT_TRUE(r) << r.error().message() << " after " << writes << " writes";
  EXPECT_EQ(*r, R"({"type":"late"})");
}

TEST(WebSocket, RefusedHandshakeGivesTheStatusAndBody) {
  Standin standin;
  Refusal refusal;
  auto ws = dial_websocket(Context::background(), "/v1/realtime?model=gpt-realtime",
                           {{"Authorization", "Bearer sk-wrong"}}, 45s, &refusal);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "websocket: bad handshake");
  EXPECT_EQ(refusal.status, 401);
  EXPECT_NE(refusal.body.find(R"("code":"invalid_api_key")"), std::string::npos) << refusal.body;
}

TEST(WebSocket, HandshakeLimitAndContext) {
  SilentPort silent;
  ScopedEnv host("OPENAI_API_HOST", silent.host());
  Refusal refusal{-1, "x"};
  auto ws = dial_websocket(Context::background(), "/v1/realtime", {}, 200ms, &refusal);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "websocket: handshake not finished within 200ms");
  EXPECT_EQ(refusal.status, 0);

  auto [ctx, cancel] = Context::background().with_cancel();
  std::thread later([&, &cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  ws = dial_websocket(ctx, "/v1/realtime", {}, 45s);
  later.join();
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(ErrCanceled())) << ws.error().message();
}

TEST(WebSocket, ReadEndedByContextKeepsTheConnection) {
  Standin standin(scripted(R"({"realtime":[{"session_events":false,"steps":[
      {"on":"connect","delay_ms":400,"send":{"type":"late"}}]}]})"));
  auto ws = dial_websocket(Context::background(), "/v1/realtime?model=m",
                           {{"Authorization", "Bearer " + standin.api_key()}}, 45s);
  ASSERT_TRUE(ws) << ws.error().message();
  auto [ctx, cancel] = Context::background().with_timeout(50ms);
  auto early = (*ws)->read(ctx);
  cancel();
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(ErrDeadlineExceeded()));
  auto late = (*ws)->read(Context::background());
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(*late, R"({"type":"late"})");
}

TEST(WebSocket, PeerCloseAndOwnClose) {
  Standin standin(
      scripted(R"({"realtime":[{"session_events":false,"steps":[{"on":"connect","close":true}]},
                                          {"session_events":false,"steps":[{"on":"connect","drop":true}]},
                                          {"session_events":false}]})"));
  const std::vector<Header> auth = {{"Authorization", "Bearer " + standin.api_key()}};
  for (const char* want : {"websocket: close 1000 (normal)",
                           "websocket: close 1006 (abnormal closure): unexpected EOF"}) {
    auto ws = dial_websocket(Context::background(), "/v1/realtime?model=m", auth, 45s);
    ASSERT_TRUE(ws) << ws.error().message();
    auto r = (*ws)->read(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ((*ws)->read(Context::background()).error().message(), want);  // stays failed
  }
  // A read waiting on another thread fails at once when the connection is closed.
  auto ws = dial_websocket(Context::background(), "/v1/realtime?model=m", auth, 45s);
  ASSERT_TRUE(ws) << ws.error().message();
  Result<std::string> r = Error("not read");
  std::thread reader([&] { r = (*ws)->read(Context::background()); });
  std::this_thread::sleep_for(50ms);
  (*ws)->close();
  reader.join();
  EXPECT_EQ(r.error().message(), "websocket: use of closed connection");
}

// Every kind of proxy carries both clients to the service; the target goes to the proxy as
// the kind says (a name through CONNECT and socks5h, an address resolved here through socks5).
TEST(Proxy, EveryKindTunnelsBothClients) {
  using Kind = ConnectProxy::Kind;
  struct Case {
    Kind kind;
    std::string scheme, credentials;
  } cases[] = {
      {Kind::http, "http", ""},
      {Kind::http, "http", "user:pa ss"},
      {Kind::https, "https", ""},
      {Kind::https, "https", "user:pa ss"},
      {Kind::socks5, "socks5", ""},
      {Kind::socks5, "socks5h", ""},
      {Kind::socks5, "socks5h", "user:pa ss"},
  };
  StandinOptions o;
  o.localhost_name = true;
  Standin standin(o);
  const std::string port = std::to_string(standin.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + (c.credentials.empty() ? "" : " with credentials"));
    ConnectProxy proxy(c.credentials, c.kind);
    ScopedEnv via("HTTPS_PROXY", proxy.url(c.credentials.empty() ? "" : "user:pa%20ss", c.scheme));
    auto res = post(Context::background(), "/v1/embeddings", auth_headers(standin.api_key()),
                    R"({"model":"m","input":"x"})");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    auto ws = dial_websocket(Context::background(), "/v1/realtime?model=m",
                             {{"Authorization", "Bearer " + standin.api_key()}}, 45s);
    ASSERT_TRUE(ws) << ws.error().message();
    auto first = (*ws)->read(Context::background());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_NE(first->find("session.created"), std::string::npos);

    auto connects = proxy.connects();
    ASSERT_GE(connects.size(), 2u);
    if (c.kind != Kind::socks5) {
      ASSERT_EQ(connects.size(), 2u);
      for (auto& e : connects) {
        EXPECT_EQ(text(e["target"]), "localhost:" + port);
        EXPECT_EQ(text(e["status"]), "200");
        EXPECT_EQ(e["tls"].as_bool(), c.kind == Kind::https);
        EXPECT_EQ(e["proxy_authorization"].as_bool(), !c.credentials.empty());
      }
    } else if (c.scheme == "socks5h") {
      ASSERT_EQ(connects.size(), 2u);
      for (auto& e : connects) {
        EXPECT_EQ(text(e["address_type"]), "domain");
        EXPECT_EQ(text(e["target"]), "localhost:" + port);
        EXPECT_EQ(text(e["status"]), "0");
        EXPECT_EQ(text(e["authentication"]), c.credentials.empty() ? "none" : "password");
      }
    } else {
      // localhost may resolve to ::1 first, where the stand-in does not listen: the next
      // address is tried through a new connection to the proxy.
      for (auto& e : connects) EXPECT_NE(text(e["address_type"]), "domain");
      EXPECT_EQ(text(connects.back()["target"]), "127.0.0.1:" + port);
      EXPECT_EQ(text(connects.back()["status"]), "0");
    }
  }
  EXPECT_EQ(standin.log()["sessions"].as_array().size(), std::size(cases));
}

// Refusals by the proxy, in the words of each protocol, and never with the password in them.
TEST(Proxy, RefusalsNameTheCauseWithoutThePassword) {
  using Kind = ConnectProxy::Kind;
  Standin standin;
  ConnectProxy http_proxy("user:secret");
  ConnectProxy socks_proxy("user:secret", Kind::socks5);
  ConnectProxy open_socks("", Kind::socks5);
  ConnectProxy rogue_proxy("", Kind::https, "rogue");
  struct Case {
    std::string url, api_host, error;
  } cases[] = {
      {http_proxy.url(), standin.host(),
       "proxyconnect tcp: CONNECT " + standin.host() + ": 407 Proxy Authentication Required"},
      {http_proxy.url("user:wrong-secret"), standin.host(),
       "proxyconnect tcp: CONNECT " + standin.host() + ": 407 Proxy Authentication Required"},
      {socks_proxy.url("user:wrong-secret"), standin.host(),
       "proxyconnect tcp: socks5: the proxy refused the user name and password"},
      {socks_proxy.url(), standin.host(),
       "proxyconnect tcp: socks5: the proxy asks for authentication (give user:password in the "
       "proxy URL)"},
      {open_socks.url("", "socks5h"), "127.0.0.1:1",
       "proxyconnect tcp: socks5: CONNECT 127.0.0.1:1: connection refused"},
      {rogue_proxy.url("user:secret"), standin.host(),
       "proxyconnect tcp: tls: failed to verify certificate: x509: unable to get local issuer "
       "certificate"},
      {"http://user:secret@127.0.0.1:1", standin.host(),
       "proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ScopedEnv via("https_proxy", c.url);
    ScopedEnv host("OPENAI_API_HOST", c.api_host);
    auto res = post(Context::background(), "/v1/embeddings", auth_headers(standin.api_key()), "{}");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "Post \"https://" + c.api_host + "/v1/embeddings\": " + c.error);
    auto ws = dial_websocket(Context::background(), "/v1/realtime?model=m", {}, 45s);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), c.error);
  }
  EXPECT_TRUE(standin.log()["requests"].as_array().empty());
}

TEST(Proxy, NoProxyGoesDirectAndAllProxyIsNotUsed) {
  Standin standin;
  ConnectProxy proxy;
  {
    ScopedEnv via("https_proxy", proxy.url());
    ScopedEnv except("no_proxy", "example.com,127.0.0.1");
    auto res = post(Context::background(), "/v1/embeddings", auth_headers(standin.api_key()), "{}");
    ASSERT_TRUE(res) << res.error().message();
  }
  {
    ScopedEnv all("ALL_PROXY", proxy.url());
    ScopedEnv all_lower("all_proxy", proxy.url());
    auto res = post(Context::background(), "/v1/embeddings", auth_headers(standin.api_key()), "{}");
    ASSERT_TRUE(res) << res.error().message();
    auto ws = dial_websocket(Context::background(), "/v1/realtime?model=m",
                             {{"Authorization", "Bearer " + standin.api_key()}}, 45s);
    ASSERT_TRUE(ws) << ws.error().message();
  }
  EXPECT_TRUE(proxy.connects().empty());

  ScopedEnv via("HTTPS_PROXY", "socks4://127.0.0.1:1");
  auto res = post(Context::background(), "/v1/embeddings", auth_headers(standin.api_key()), "{}");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Post \"https://" + standin.host() +
                "/v1/embeddings\": proxyconnect: HTTPS_PROXY: unsupported proxy scheme "
                "\"socks4\" (http, https, socks5 and socks5h are supported)");
}

}  // namespace
}  // namespace quorvin::net
