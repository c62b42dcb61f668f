#include "httpserve/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "localclient.hpp"

namespace quorvin::http {
namespace {

using namespace std::chrono_literals;
using testsupport::request;

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h) {
    server_ = std::make_unique<Server>(std::move(h));
    ASSERT_FALSE(server_->listen("127.0.0.1:0"));
    port_ = server_->port();
    thread_ = std::thread([this] { serve_err_ = server_->serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->shutdown(Clock::now() + 5s);
    thread_.join();
    EXPECT_FALSE(serve_err_);
  }
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error serve_err_;
  int port_ = 0;
};

TEST_F(ServerTest, AnswersWithLengthTypeAndKeepsConnectionsAlive) {
  start([](Request& r, Response& w) {
    if (r.path == "/err") return error(w, "method not allowed", 405);
    w.body = r.method + " " + r.path + " " + r.query_value("q");
  });
  auto r = request(port_, "GET", "/x?q=%20hi%20");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /x hi");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  r = request(port_, "GET", "/err");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed\n");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");

  int fd = testsupport::dial(port_);
  for (int i = 0; i < 3; ++i) {
    testsupport::send_all(fd, "GET /k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto rr = testsupport::read_reply(fd, 5s);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->body, "GET /k ");
  }
  ::close(fd);
}

TEST_F(ServerTest, BodyIsReadUpToTheLimitOnly) {
  start([](Request& r, Response& w) {
    auto body = r.read_body(10);
    w.body = body ? *body : "error: " + body.error().message();
  });
  EXPECT_EQ(request(port_, "POST", "/", {}, std::string(25, 'a')).body, std::string(10, 'a'));
  int fd = testsupport::dial(port_);
  testsupport::send_all(fd,
                        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto r = testsupport::read_reply(fd, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcde");
  ::close(fd);
}

TEST_F(ServerTest, BodyArrivingInPiecesSplitInsideAChunkHeader) {
  start([](Request& r, Response& w) {
    auto body = r.read_body(100);
    w.body = body ? *body : "error: " + body.error().message();
  });
  int fd = testsupport::dial(port_);
  testsupport::send_all(fd,
                        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n2;x=");
  std::this_thread::sleep_for(100ms);  // the parser has the start of a chunk header only
  testsupport::send_all(fd, "y\r\nde\r\n0\r\n\r\n");
  auto r = testsupport::read_reply(fd, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcde");
  ::close(fd);
}

TEST_F(ServerTest, MalformedSlowAndOversizedRequestsAreRefusedAndServingGoesOn) {
  start([](Request&, Response& w) { w.body = "fine"; });
  struct Case {
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"NOT HTTP\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(2 << 20, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    int fd = testsupport::dial(port_);
    testsupport::send_all(fd, c.bytes);
    auto r = testsupport::parse_reply(testsupport::read_until_close(fd, 5s));
    EXPECT_EQ(r.status, c.status) << c.bytes.substr(0, 20);
    ::close(fd);
  }
  // A header that trickles in is cut off after the header limit with no answer.
  int fd = testsupport::dial(port_);
  testsupport::send_all(fd, "GET / HTTP/1.1\r\n");
  auto start = Clock::now();
  EXPECT_EQ(testsupport::read_until_close(fd, 10s), "");
  EXPECT_GE(Clock::now() - start, 4s);
  ::close(fd);
  EXPECT_EQ(request(port_, "GET", "/").body, "fine");
}

TEST_F(ServerTest, ShutdownWaitsForRunningRequests) {
  std::atomic<bool> entered{false};
  start([&](Request&, Response& w) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    w.body = "done";
  });
  testsupport::HttpReply reply;
  std::thread client([&] { reply = request(port_, "GET", "/slow"); });
  while (!entered) std::this_thread::sleep_for(5ms);
  server_->shutdown(Clock::now() + 5s);
  client.join();
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(testsupport::dial(port_), -1);  // no longer listening
}

TEST(ServerListen, RefusesTakenAndInvalidPorts) {
  Server a([](Request&, Response&) {});
  ASSERT_FALSE(a.listen("127.0.0.1:0"));
  Server b([](Request&, Response&) {});
  auto err = b.listen("127.0.0.1:" + std::to_string(a.port()));
  EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
  EXPECT_TRUE(Server([](Request&, Response&) {}).listen("127.0.0.1:99999"));
  EXPECT_TRUE(Server([](Request&, Response&) {}).listen("127.0.0.1:abc"));
}

}  // namespace
}  // namespace quorvin::http
