#include "audio/stream.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <thread>

#include "netclient/client.hpp"
#include "support/env.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/queue.hpp"

namespace quorvin::audio {
namespace {

constexpr std::string_view kAppendPrefix = R"({"type":"input_audio_buffer.append","audio":")";

// Appends the base64 (standard alphabet, padded) of `bytes` to `out`.
void append_base64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  std::size_t at = out.size();
  out.resize(at + 4 * ((bytes.size() + 2) / 3) + 1);  // EVP_EncodeBlock adds a NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(at + static_cast<std::size_t>(n));
}

// Runs `fn` on the way out of a scope.
template <typename F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <typename F>
Finally(F) -> Finally<F>;

// The end of a session in the words the user is shown.
std::string endingWords(const net::Ending& e) {
  using Kind = net::Ending::Kind;
  switch (e.kind) {
    case Kind::closed_by_service:
      if (e.close_code == 1000) return "the service ended the session";
      return fmt::format("the service ended the session (close {})", e.close_code);
    case Kind::dropped:
      return "the connection dropped";
    case Kind::stalled:
      return "the connection stalled";
    case Kind::protocol_violation:
      return "the service broke the WebSocket protocol";
    case Kind::too_large:
      return "the service sent a message too large to take";
    case Kind::open:
      break;
  }
  return "the session ended";
}

// Audio dropped to keep up with a service slower than real time, logged once per episode:
// when no more has been dropped for kEpisodeGap, or when the session ends.
class Behind {
 public:
  ~Behind() { report(); }
  void dropped(std::size_t bytes, Clock::time_point now) {
    bytes_ += bytes;
    last_ = now;
  }
  void tick(Clock::time_point now) {
    if (bytes_ != 0 && now - last_ >= kEpisodeGap) report();
  }

 private:
  void report() {
    if (bytes_ == 0) return;
    log::printf("realtime: the service is falling behind: {:.1f} s of audio dropped",
                static_cast<double>(bytes_) / kBytesPerSecond);
    bytes_ = 0;
  }
  std::size_t bytes_ = 0;
  Clock::time_point last_;
};

}  // namespace

std::string sessionUpdateJSON(const std::string& lang) {
  json::Writer w;
  w.begin_object().key("type").string("session.update").key("session").begin_object();
  w.key("type").string("realtime").key("audio").begin_object().key("input").begin_object();
  w.key("transcription").begin_object().key("model").string("whisper-1");
  if (!lang.empty()) w.key("language").string(lang);
  w.end_object();
  w.key("turn_detection").begin_object().key("type").string("server_vad");
  w.key("silence_duration_ms").integer(800).key("create_response").boolean(false).end_object();
  w.end_object().end_object().end_object().end_object();
  return w.take();
}

namespace {
std::string realtimeModel() {
  std::string m = env::get("OPENAI_REALTIME_MODEL");
  // The old preview name is retired; it and no setting both mean the current model.
  if (m.empty() || m == "gpt-4o-realtime-preview-2024-12-17") return "gpt-realtime";
  return m;
}
}  // namespace

RealtimeClient::RealtimeClient(ChunkChannel audio, event::Speaker speaker)
    : model_(realtimeModel()), speaker_(speaker), audio_(std::move(audio)) {}

std::shared_ptr<RealtimeClient> NewRealtimeClient(ChunkChannel audio, event::Speaker speaker) {
  return std::make_shared<RealtimeClient>(std::move(audio), speaker);
}

Error RealtimeClient::Run(const Context& ctx, event::Bus& bus) {
  std::string why;
  Error err = session(ctx, bus, why);
  if (!ctx.done()) {
    std::lock_guard lock(mu_);
    stopCause_ = why;
  }
  return err;
}

std::string RealtimeClient::stopCause() const {
  std::lock_guard lock(mu_);
  return stopCause_;
}

Error RealtimeClient::dialFailure(const Error& err, const net::Refusal& refusal,
                                  const std::string& key, std::string& why) {
  if (refusal.status == 0) {
    why = "the service could not be reached";
    return Error::wrap("realtime: dial: ", err);
  }
  // The code says why in the service's own terms; the body's other text may quote the key.
  const std::string code = refusalCode(refusal.body, key);
  if (refusal.status == 401) {
    why = "the service refused the key";
    if (!code.empty()) why += " (" + code + ")";
  } else {
    why = fmt::format("the service refused the connection (HTTP {}{})", refusal.status,
                      code.empty() ? "" : ", " + code);
  }
  return Error::wrap(fmt::format("realtime: dial {}: ", refusal.status), err,
                     code.empty() ? "" : " (" + code + ")");
}

Error RealtimeClient::session(const Context& ctx, event::Bus& bus, std::string& why) {
  std::string key = env::get("OPENAI_API_KEY");
  if (key.empty()) {
    why = "no OpenAI key is set";
    return Error("realtime: OPENAI_API_KEY not set");
  }

  net::Refusal refusal;
  auto dialed =
      net::dial_websocket(ctx, "/v1/realtime?model=" + model_, {{"Authorization", "Bearer " + key}},
                          kHandshakeLimit, &refusal);
  if (!dialed) return dialFailure(dialed.error(), refusal, key, why);
  std::shared_ptr<net::WebSocket> conn = std::move(dialed.value());
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
  }

  // Declared in this order so that, on the way out, the connection is closed first (which
  // ends the tasks' reads and writes), then the tasks are joined, then their queue goes.
  Queue<Error> results(2);
  auto [session_ctx, cancel_session] = ctx.with_cancel();
  const Context session = session_ctx;
  const std::function<void()> stop = cancel_session;
  // The sender lives on the connection's own thread: its writes leave without a hand-over,
  // and its waits for audio run the connection. The connection's thread may still be running
  // it when this returns, so it must outlive the join below.
  const std::function<Error()> send_task = [&] { return sender(session, *conn); };
  std::thread sending, reading;
  Finally join{[&] {
    if (sending.joinable()) sending.join();
    if (reading.joinable()) reading.join();
  }};
  Finally close{[&] {
    // What ended it, before our close could be taken for the cause.
    const net::Ending ending = conn->ending();
    {
      std::lock_guard lock(mu_);
      conn_.reset();
    }
    conn->close();
    stop();
    if (why.empty()) why = endingWords(ending);
  }};

  log::print_stdout(fmt::format("[realtime] connected (speaker={})\n", unsigned{speaker_}));
  if (Error err = sendSessionUpdate(*conn)) return Error::wrap("realtime: session.update: ", err);

  sending = std::thread([&] { results.try_send(conn->host(send_task)); });
  reading = std::thread([&] { results.try_send(reader(session, *conn, bus)); });

  std::optional<Error> first = results.recv(ctx);
  if (first && !*first && conn->ending().kind == net::Ending::Kind::open) {
    why = "the audio capture ended";  // the sender sent the last of it
  }
  return first ? *first : Error();
}

Error RealtimeClient::sendSessionUpdate(net::WebSocket& conn) {
  std::string lang;
  {
    std::lock_guard lock(mu_);
    lang = transcriptionLang_;
  }
  std::string msg = sessionUpdateJSON(lang);
  log::print_stdout(fmt::format("[realtime] sending session.update: {}\n", msg));
  return conn.write_text(msg);
}

void RealtimeClient::SetTranscriptionLanguage(const std::string& code) {
  std::shared_ptr<net::WebSocket> conn;
  {
    std::lock_guard lock(mu_);
    transcriptionLang_ = code;
    conn = conn_;
  }
  if (!conn) return;  // the next session update carries it
  if (Error err = sendSessionUpdate(*conn)) {
    log::print_stdout(fmt::format("[realtime] SetTranscriptionLanguage: {}\n", err.message()));
  }
}

Error RealtimeClient::sender(const Context& ctx, net::WebSocket& conn) {
  std::vector<std::uint8_t> batch;
  batch.reserve(kBatchBytes);
  std::string msg;
  msg.reserve(kAppendPrefix.size() + 4 * kBatchBytes / 3 + 8);

  auto flush = [&]() -> Error {
    if (batch.empty()) return {};
    msg.assign(kAppendPrefix);
    append_base64(msg, batch);
    msg += "\"}";
    batch.clear();  // before the write: audio whose write fails is not sent again
    return conn.write_text(msg);
  };

  // The ticks lie on a 20 ms grid from the sender's start; a tick with nothing to send writes
  // nothing, so the sender wakes only for ticks that have audio to send. While it waits, the
  // queue arms the next tick when the first chunk comes and wakes it earlier only when 3,840
  // bytes have gathered: one wake per tick while audio flows, none while it does not.
  const ChunkQueue::Ticks ticks{Clock::now(), kSendTick};
  std::optional<Clock::time_point> next_tick;  // set while the batch holds audio
  auto wake = ctx.on_done([q = audio_] { q->interrupt(); });
  const ChunkQueue::Sleep sleep = [&conn](int a, int b) { conn.wait_readable(a, b); };
  // While a write waits for a slow service, audio gathers in the channel: beyond the backlog
  // the oldest goes, so that what is sent stays current and the capture never waits.
  Behind behind;
  auto keep_current = [&] {
    if (std::size_t n = audio_->drop_oldest(kBacklogBytes)) behind.dropped(n, Clock::now());
  };
  Chunk chunk;
  for (;;) {
    auto woke = audio_->wait_linked(ctx, kBatchBytes - batch.size(), next_tick, ticks, sleep);
    keep_current();
    behind.tick(Clock::now());
    ChunkQueue::Status got;
    while ((got = audio_->try_recv(chunk)) == ChunkQueue::Status::Chunk) {
      batch.insert(batch.end(), chunk.Data.begin(), chunk.Data.end());
      if (batch.size() >= kBatchBytes) {
        if (Error err = flush()) return Error::wrap("realtime: send: ", err);
        keep_current();
      }
    }
    // The capture has ended, or the engine stops: what is gathered goes out.
    if (got == ChunkQueue::Status::Closed || ctx.done()) return flush();
    if (woke == ChunkQueue::Status::Timeout) {
      // Like a ticker, ticks missed while busy are dropped rather than caught up.
      next_tick.reset();
      if (Error err = flush()) return Error::wrap("realtime: flush: ", err);
    } else if (!batch.empty() && !next_tick) {
      next_tick = ticks.after(Clock::now());
    }
  }
}

Error RealtimeClient::reader(const Context& ctx, net::WebSocket& conn, event::Bus& bus) {
  for (;;) {
    if (ctx.done()) return {};
    auto msg = conn.read(ctx);
    if (!msg) {
      if (ctx.done()) return {};
      return Error::wrap("realtime: read: ", msg.error());
    }
    handleEvent(*msg, speaker_, bus);
  }
}

}  // namespace quorvin::audio
