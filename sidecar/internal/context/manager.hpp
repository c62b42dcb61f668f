// The engine's live conversation state: the last five transcript entries, the latest screen
// text and the two languages the user picked. It asks the chat model for a suggestion 600 ms
// after the interviewer's latest completed line, and at once when a screen capture publishes
// its text; each suggestion streams on a thread of its own and cancels the one before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "event/bus.hpp"
#include "rag/store.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::context {

// The two chat-completion calls a manager makes. `NewManager(store)` uses the OpenAI clients
// of chat.hpp; tests may hand in their own.
struct ChatClient {
  // Streams the answer as Suggestion events on the bus.
  std::function<Error(const Context&, const std::string& system, const std::string& user,
                      event::Bus&)>
      stream;
  // The whole answer at once.
  std::function<Result<std::string>(const Context&, const std::string& system,
                                    const std::string& user)>
      complete;
};

struct Prompt {
  std::string system;
  std::string user;
  bool empty() const { return system.empty() && user.empty(); }
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(std::shared_ptr<rag::Store> store, ChatClient chat);

  // The "context" task: subscribes to transcripts and screen texts and returns when `ctx`
  // ends, after every suggestion it started has wound down. Never fails.
  Error Run(const Context& ctx, event::Bus& bus);

  // Apply from the next suggestion on; a running one works on its own snapshot.
  void SetLanguage(const std::string& language);
  void SetResponseLanguage(const std::string& language);
  // Empties the window and the screen text and cancels the running suggestion.
  void Reset();

  // A one-shot answer to a screen text, with the résumé passages nearest to it. Publishes
  // nothing and leaves the manager's state alone.
  Result<std::string> SuggestFromOCR(const Context& ctx, const std::string& screen);

  // The two messages for one snapshot; both empty when there is nothing to ask.
  Prompt buildPrompt(const Context& ctx, const std::string& transcript, const std::string& screen,
                     const std::string& language, const std::string& responseLanguage) const;
  Error streamSuggestion(const Context& ctx, const std::string& transcript,
                         const std::string& screen, const std::string& language,
                         const std::string& responseLanguage, event::Bus& bus) const;
  Error streamChat(const Context& ctx, const std::string& system, const std::string& user,
                   event::Bus& bus) const;
  Result<std::string> completeChat(const Context& ctx, const std::string& system,
                                   const std::string& user) const;

 private:
  void triggerSuggestion(const Context& ctx, event::Bus& bus, bool forced);
  // Cancels the previous suggestion and takes the snapshot; the result runs the new one.
  std::function<void()> prepareSuggestion(const Context& ctx, event::Bus& bus, bool forced);
  // Runs `fn` on a thread of its own that `Run` waits for before it returns.
  void spawn(std::function<void()> fn);

  const std::shared_ptr<rag::Store> store;
  const ChatClient chat;

  std::mutex mu;
  std::deque<std::string> transcript;
  std::string ocrText;
  std::string language = "Python";
  std::string responseLanguage = "English";
  std::function<void()> cancelLLM;

  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  std::size_t tasks = 0;
};

// One manager for the engine; `store` may be null when start-up could not open it.
std::shared_ptr<Manager> NewManager(std::shared_ptr<rag::Store> store);
std::shared_ptr<Manager> NewManager(std::shared_ptr<rag::Store> store, ChatClient chat);

}  // namespace quorvin::context
