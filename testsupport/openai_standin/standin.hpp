// The OpenAI stand-in's parts: the scripted behaviour and its record (no network types), the
// TLS server that speaks HTTP and WebSocket, the proxies, and the control channel.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which TLS connection of the server's it came on, counted from 1
  std::string header(const std::string& name) const;  // first value, any case; empty if absent
};

// The answer to one HTTP request.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  int header_delay_ms = 0;  // wait before the status line goes out
  std::string body;         // the whole body, unless `sse`
  bool sse = false;
  std::vector<std::string> pieces;  // written one by one as chunks, `delay_ms` apart
  int delay_ms = 0;
  bool hang = false;        // keep the body open after the pieces until the client leaves
  bool drop_after = false;  // close the connection after the answer (an idle server's close)
  // Not streamed: after this many bytes of the body, close the connection mid-answer (the
  // header still announces the whole body); -1 for the whole answer.
  long cut_after = -1;
  // Which record the answer belongs to (its log generation and index), so that the server can
  // note when each piece went out; -1 for none.
  long record = -1;
  unsigned long generation = 0;
};

// One thing the stand-in does on a realtime connection.
struct Action {
  int delay_ms = 0;
  std::string text;    // a text message to send
  bool close = false;  // send a close frame (1000) and end
  bool drop = false;   // end the connection without a close frame
};

class State;

// One realtime session; its record lives in the State's log.
class RealtimeSession {
 public:
  RealtimeSession(State& state, std::size_t index, boost::json::object script, std::string model);
  std::vector<Action> on_connect();
  std::vector<Action> on_message(const std::string& text);
  void on_end(const std::string& how);

 private:
  std::vector<Action> run_steps(const std::string& trigger);
  std::vector<Action> transcript(const std::string& text, int delay_ms);
  std::string echo_text();
  std::string event_id();

  State& state_;
  std::size_t index_;
  boost::json::object script_;
  std::string model_;
  std::vector<bool> fired_;
  int session_updates_ = 0;
  unsigned long long audio_bytes_ = 0;
  double sum_squares_ = 0;
  int peak_ = 0;
  int odd_byte_ = -1;  // a sample's first byte, when an append ended inside a sample
  static constexpr int kLoudPeak = 500;  // an append whose peak is above this holds sound
  double loud_ms_ = 0;                   // sound heard since the last "sound" step fired
  double quiet_ms_ = 0;                  // quiet since the last loud append
  double last_loud_ms_ = 0;              // when the last loud append arrived (session time)
  double at_ms_ = 0;                     // when the latest message arrived (session time)
  int events_ = 0;
  int items_ = 0;
  double started_ms_ = 0;
};

class State {
 public:
  explicit State(std::string api_key);

  // Replaces the script (JSON text); an error text, or empty on success.
  std::string set_script(const std::string& json_text);
  std::string log_json();
  void reset_log();

  Reply handle(const HttpRequest& req);
  // The server closed connection `id` after a scripted drop.
  void note_dropped(int id);
  // A piece of `reply`'s streamed body has just been written (stamped now, in `sent_ms`).
  void note_piece_sent(const Reply& reply);

  // A realtime upgrade: a Reply to refuse it (status other than 101), or a session.
  struct Upgrade {
    Reply refusal;
    std::unique_ptr<RealtimeSession> session;
  };
  Upgrade open_realtime(const HttpRequest& req);

 private:
  friend class RealtimeSession;
  bool authorized(const HttpRequest& req) const;
  boost::json::object record(const HttpRequest& req, bool authorized) const;
  std::string redact(std::string text) const;
  boost::json::object next(const char* kind);  // the script's next entry of that kind
  Reply chat(const HttpRequest& req, const boost::json::object& spec);
  Reply embeddings(const HttpRequest& req, const boost::json::object& spec);
  void with_session(std::size_t index, const std::function<void(boost::json::object&)>& fn);

  const std::string api_key_;
  std::mutex mu_;
  boost::json::object script_;
  std::vector<std::pair<std::string, std::size_t>> used_;  // entries consumed per kind
  boost::json::array requests_;
  boost::json::array sessions_;
  boost::json::array dropped_;
  unsigned long generation_ = 0;  // counts resets, so a late stamp never lands in a new log
};

// Serves TLS on 127.0.0.1:`port` (0: any); prints the port on standard output; never returns.
void serve(State& state, int port, const std::string& cert_file, const std::string& key_file);

// A proxy on 127.0.0.1:`port` (0: any): HTTP CONNECT, over TLS when `cert_file` is set, or
// SOCKS5. With `credentials` ("user:password") it asks for them (407, or the SOCKS5
// user/password method). Prints the port; never returns.
struct ProxyLog {
  std::mutex mu;
  boost::json::array connects;
};
struct ProxyOptions {
  int port = 0;
  std::string credentials;
  bool socks5 = false;
  std::string cert_file, key_file;
};
void serve_proxy(const ProxyOptions& options, ProxyLog& log);

// Lines on standard input: "log", "reset", "script JSON"; one answer line each. Ends the process
// when standard input ends.
struct Control {
  std::function<std::string()> log;
  std::function<void()> reset;
  std::function<std::string(const std::string&)> set_script;
};
void run_control(const Control& control);

// Standard output is shared by the port line and the control answers.
void print_line(const std::string& line);

std::string base64_encode(const std::string& data);
std::string base64_decode(const std::string& text, bool& ok);

// A unit vector of `dims` numbers for `text`: a hashed bag of its words, so texts that share
// words lie near each other.
std::vector<double> embed_text(const std::string& text, int dims);

// The answer the chat stand-in gives when the script says nothing: prose, code and a diagram.
extern const char* const kDefaultAnswer;

}  // namespace standin
