/*
 * Turns HTTP requests into calls on the capturer, the conversation manager, the résumé store and
 * the realtime client slot, and their results into statuses. The route lambdas share one const set
 * of objects and pass plain references on, so a handler keeps no state between requests. Input is
 * checked before anything is changed, and a handler leaves at the first failure with its own
 * status. Work that may run long gets a context with a deadline, cancelled as soon as the call
 * returns.
 */
#include "feature_routes.hpp"

#include <chrono>
#include <utility>

#include "audio/stream.hpp"
#include "support/json_writer.hpp"
#include "text/text.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;

// Covers the one-shot answer alone: the clock starts after the screenshot and its text recognition
// are done.
constexpr auto kCaptureAnswerLimit = 30s;
constexpr auto kIngestLimit = 300s;
// 1 MiB. A longer body is cut at this length and the start is stored; it is not refused.
constexpr std::size_t kIngestBodyLimit = 1048576;

// Sends the body as given, so a caller that wants a closing newline adds it, as `/capture` does.
void json_answer(http::Response& w, std::string body) {
  w.status = 200;
  w.set_header("Content-Type", "application/json");
  w.body = std::move(body);
}

}  // namespace

// The text goes out on the bus before the one-shot answer is asked for, so pages can show it even
// when this route then answers 502.
void handleCapture(http::Response& w, http::Request& r, ocr::Capturer& capturer,
                   context::Manager& manager, event::Bus& bus) {
  // A non-empty text is published by the capture itself, which starts the streamed suggestion
  // and shows the text on every page.
  auto text = capturer.CaptureNow(r.context(), bus, true);
  // Busy gets its own status, so a client can tell a capture already in progress from one that
  // broke.
  if (!text) {
    if (text.error().is(ocr::ErrCaptureBusy())) return http::error(w, "capture busy", 409);
    return http::error(w, "capture failed: " + text.error().message(), 500);
  }
  // Text of blanks alone, such as " \n\f\n", ends here, before a chat request is spent on it.
  if (text::trim_space(*text).empty()) return http::error(w, "no text detected on screen", 422);

  auto [ctx, cancel] = r.context().with_timeout(kCaptureAnswerLimit);
  auto answer = manager.SuggestFromOCR(ctx, *text);
  cancel();
  if (!answer) return http::error(w, "suggestion failed: " + answer.error().message(), 502);
  // `false` marks the whole answer, not a piece of a stream. An empty answer is still a 200, but
  // puts no event on the bus.
  if (!answer->empty()) bus.Publish(event::Suggestion{*answer, false});

  json::Writer out;
  out.begin_object().key("ocr").string(*text).key("suggestion").string(*answer).end_object();
  json_answer(w, out.take() + "\n");
}

void handleLanguage(http::Response& w, http::Request& r, context::Manager& manager) {
  std::string lang = r.query_value("lang");
  if (lang.empty()) return http::error(w, "missing lang param", 400);
  manager.SetLanguage(lang);
  w.status = 204;
}

void handleReset(http::Response& w, http::Request&, context::Manager& manager) {
  manager.Reset();
  w.status = 204;
}

// The answer language is stored as given, while transcription gets its code. A language outside
// the table passes on an empty code, and the route still answers 204.
void handleResponseLanguage(http::Response& w, http::Request& r, context::Manager& manager,
                            const TranscriptionLanguageSlot& transcription) {
  std::string lang = r.query_value("lang");
  if (lang.empty()) return http::error(w, "missing lang param", 400);
  manager.SetResponseLanguage(lang);
  // Before the audio pair runs there is no client; it later starts with its own default.
  if (transcription) transcription(responseLanguageToISO(lang));
  w.status = 204;
}

// The store is checked first, so without one even an empty body gets 503, not 400. The reply waits
// until the ingest has finished.
void handleIngest(http::Response& w, http::Request& r, rag::Store* store) {
  if (store == nullptr)
    return http::error(w, "RAG store unavailable (pgvector not configured)", 503);
  std::string source = r.query_value("source");
  if (source.empty()) source = "resume";
  auto body = r.read_body(kIngestBodyLimit);
  if (!body || body->empty()) return http::error(w, "request body required", 400);

  // Embedding a long résumé outlives an impatient client: the ingest has a context of its own.
  auto [ctx, cancel] = Context::background().with_timeout(kIngestLimit);
  Error err = store->Ingest(ctx, *body, source);
  cancel();
  if (err) return http::error(w, "ingest failed: " + err.message(), 500);
  w.status = 204;
}

// An empty source name counts the chunks of all sources. Without a store both counts are 0 and the
// status stays 200.
void handleRAGStatus(http::Response& w, http::Request&, const rag::Store* store) {
  int resume = store ? store->ChunkCount("resume") : 0;
  int total = store ? store->ChunkCount("") : 0;
  json_answer(
      w, "{\"resume\":" + std::to_string(resume) + ",\"total\":" + std::to_string(total) + "}");
}

// Matches whole names after trimming and lower-casing: "\tIndonesia\n" gives "id", but "en" gives
// "" because codes are not names.
std::string responseLanguageToISO(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kCodes[] = {
      {"english", "en"},    {"spanish", "es"},    {"french", "fr"},    {"german", "de"},
      {"hindi", "hi"},      {"arabic", "ar"},     {"russian", "ru"},   {"portuguese", "pt"},
      {"vietnamese", "vi"}, {"indonesian", "id"}, {"indonesia", "id"},
  };
  std::string key = text::to_lower(text::trim_space(name));
  for (const auto& [language, code] : kCodes) {
    if (key == language) return std::string(code);
  }
  return "";
}

// Holds a reference, so the slot must outlive the returned function. The slot is read at each
// call, which lets a client set later be found, and the shared pointer keeps that client alive
// during the call without holding the slot's lock.
TranscriptionLanguageSlot transcriptionLanguageOf(const RealtimeSlot& slot) {
  return [&slot](const std::string& code) {
    auto client = slot.get();
    if (!client) return false;
    client->SetTranscriptionLanguage(code);
    return true;
  };
}

// The bus, capturer and manager must be set, since the routes dereference them; the store may be
// null. Each lambda holds a share of the objects, so they live as long as the table's routes.
void registerFeatureRoutes(RouteTable& table, FeatureObjects o) {
  auto objects = std::make_shared<const FeatureObjects>(std::move(o));
  table.add("/capture", "POST", [objects](http::Request& r, http::Response& w) {
    handleCapture(w, r, *objects->capturer, *objects->manager, *objects->bus);
  });
  table.add("/language", "POST", [objects](http::Request& r, http::Response& w) {
    handleLanguage(w, r, *objects->manager);
  });
  table.add("/reset", "POST", [objects](http::Request& r, http::Response& w) {
    handleReset(w, r, *objects->manager);
  });
  table.add("/response-language", "POST", [objects](http::Request& r, http::Response& w) {
    handleResponseLanguage(w, r, *objects->manager, objects->transcription);
  });
  table.add("/ingest", "POST", [objects](http::Request& r, http::Response& w) {
    handleIngest(w, r, objects->store.get());
  });
  table.add("/rag/status", "GET", [objects](http::Request& r, http::Response& w) {
    handleRAGStatus(w, r, objects->store.get());
  });
}

}  // namespace quorvin
