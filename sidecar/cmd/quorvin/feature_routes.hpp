// The routes behind the overlay page's features: screen capture with a one-shot answer, the
// two languages, a new conversation, and the résumé store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "context/manager.hpp"
#include "engine.hpp"
#include "event/bus.hpp"
#include "httpserve/server.hpp"
#include "ocr/capture.hpp"
#include "rag/store.hpp"
#include "routes.hpp"

namespace quorvin {

// The realtime client slot as these routes use it: sets the transcription language of the
// running client and answers true, or answers false (and sets nothing) before the audio pair
// has started.
using TranscriptionLanguageSlot = std::function<bool(const std::string& code)>;

// The engine's slot in that form: the client's SetTranscriptionLanguage once the slot holds one.
TranscriptionLanguageSlot transcriptionLanguageOf(const RealtimeSlot& slot);

// What the handlers act on; `store` is null when the résumé store could not be opened.
struct FeatureObjects {
  std::shared_ptr<event::Bus> bus;
  std::shared_ptr<ocr::Capturer> capturer;
  std::shared_ptr<context::Manager> manager;
  std::shared_ptr<rag::Store> store;
  TranscriptionLanguageSlot transcription;
};

void handleCapture(http::Response& w, http::Request& r, ocr::Capturer& capturer,
                   context::Manager& manager, event::Bus& bus);
void handleLanguage(http::Response& w, http::Request& r, context::Manager& manager);
void handleReset(http::Response& w, http::Request& r, context::Manager& manager);
void handleResponseLanguage(http::Response& w, http::Request& r, context::Manager& manager,
                            const TranscriptionLanguageSlot& transcription);
void handleIngest(http::Response& w, http::Request& r, rag::Store* store);
void handleRAGStatus(http::Response& w, http::Request& r, const rag::Store* store);

// The transcription language code of an answer language ("Vietnamese " → "vi"); empty for a
// language outside the table.
std::string responseLanguageToISO(std::string_view name);

// `/capture`, `/language`, `/reset`, `/response-language`, `/ingest`, `/rag/status`.
void registerFeatureRoutes(RouteTable& table, FeatureObjects objects);

}  // namespace quorvin
