/*
 * Keeps one uncancelled chat suggestion at a time, fed by heard lines and screen texts. `Run` is
 * the loop: it polls both subscriptions, updates the state under `mu`, and either arms a debounce
 * timer or asks at once. Both routes go through `prepareSuggestion`, which cancels the previous
 * suggestion and copies the state in one locked step, so the search and streaming that follow hold
 * no lock. A second mutex, `tasks_mu`, guards the count of threads that `Run` drains before it
 * returns.
 */
#include "context/manager.hpp"

#include <chrono>
#include <thread>

#include "context/prompt.hpp"
#include "support/log.hpp"

namespace quorvin::context {
namespace {

using namespace std::chrono_literals;

// Partial pieces take a slot too, so five entries may hold less than five full lines.
constexpr std::size_t kWindow = 5;
constexpr auto kDebounce = 600ms;
constexpr auto kSuggestionLimit = 30s;

std::string entry(event::Speaker speaker, const std::string& text) {
  std::string_view mark = speaker == event::SpeakerUser ? kUserMark : kInterviewerMark;
  std::string out;
  out.reserve(mark.size() + 1 + text.size());
  out += mark;
  out += ' ';
  out += text;
  return out;
}

}  // namespace

Manager::Manager(std::shared_ptr<rag::Store> s, ChatClient c)
    : store(std::move(s)), chat(std::move(c)) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<rag::Store> store, ChatClient chat) {
  return std::make_shared<Manager>(std::move(store), std::move(chat));
}

// Needs a manager owned by a shared_ptr. The count rises before the thread exists, so `Run` cannot
// see zero while a task is about to start; the captured `self` outlives the lock taken at the end.
void Manager::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_mu);
    ++tasks;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    std::lock_guard lock(self->tasks_mu);
    if (--self->tasks == 0) self->tasks_cv.notify_all();
  }).detach();
}

Error Manager::Run(const Context& ctx, event::Bus& bus) {
  auto transcripts = bus.Transcripts(32);
  auto visuals = bus.Visuals(8);
  auto waiter = std::make_shared<Waiter>();
  transcripts->add_waiter(waiter);
  visuals->add_waiter(waiter);

  // The transcript timer: stopping it keeps a trigger from running only when it has not
  // fired yet.
  std::function<void()> stop_timer;
  while (!ctx.done()) {
    // Read before both polls, so that an event published after an empty poll shows as a newer
    // generation and the wait below does not sleep through it.
    auto seen = waiter->generation();
    bool got = false;
    if (auto t = transcripts->try_recv()) {
      got = true;
      {
        std::lock_guard lock(mu);
        transcript.push_back(entry(t->Speaker, t->Text));
        while (transcript.size() > kWindow) transcript.pop_front();
      }
      if (t->Final && t->Speaker == event::SpeakerInterviewer) {
        if (stop_timer) stop_timer();
        auto [timer, stop] = ctx.with_cancel();
        stop_timer = stop;
        // The deadline is fixed here, so a late start of the thread does not delay it; on
        // expiry the timer's thread, a task of its own already, runs the suggestion itself.
        spawn([this, ctx, timer = timer, deadline = Clock::now() + kDebounce, &bus] {
          // The timer's context governs only the wait. The suggestion derives from `ctx`, so
          // stopping this timer later does not cut off an answer already streaming, and its
          // snapshot includes what arrived during the debounce.
          if (!timer.wait_until(deadline)) prepareSuggestion(ctx, bus, false)();
        });
      }
    }
    if (auto v = visuals->try_recv()) {
      got = true;
      {
        std::lock_guard lock(mu);
        ocrText = v->Text;
      }
      triggerSuggestion(ctx, bus, true);
    }
    if (!got) waiter->wait(ctx, seen);
  }
  if (stop_timer) stop_timer();

  // Every suggestion's context derives from `ctx`, so they all end now; wait for them.
  std::unique_lock lock(tasks_mu);
  // Only the loop above spawns, so the count cannot rise any more. The tasks hold `bus` by
  // reference and must end before the caller may destroy it.
  tasks_cv.wait(lock, [this] { return tasks == 0; });
  return {};
}

// The cancelling and the snapshot happen here on the caller's thread, in the order of events; only
// the returned closure moves to the new thread.
void Manager::triggerSuggestion(const Context& ctx, event::Bus& bus, bool forced) {
  spawn(prepareSuggestion(ctx, bus, forced));
}

std::function<void()> Manager::prepareSuggestion(const Context& ctx, event::Bus& bus, bool forced) {
  Context sctx = Context::background();
  std::function<void()> cancel;
  std::string text, screen, lang, answer;
  {
    std::lock_guard lock(mu);
    if (cancelLLM) cancelLLM();
    std::tie(sctx, cancel) = ctx.with_timeout(kSuggestionLimit);
    cancelLLM = cancel;
    // A forced suggestion leaves the transcript out, so the screen text alone becomes the
    // question.
    if (!forced) {
      for (std::size_t i = 0; i < transcript.size(); ++i) {
        if (i > 0) text += '\n';
        text += transcript[i];
      }
    }
    screen = ocrText;
    lang = language;
    answer = responseLanguage;
  }
  return [this, sctx, cancel, text = std::move(text), screen = std::move(screen),
          lang = std::move(lang), answer = std::move(answer), &bus] {
    Error err = streamSuggestion(sctx, text, screen, lang, answer, bus);
    // The error of a cancelled or expired suggestion is nobody's concern.
    if (err && !sctx.done()) log::print_stdout(fmt::format("context: LLM error: {}\n", err));
    // Comes last: any earlier, `sctx.done()` would be true above and hide every error.
    cancel();
  };
}

void Manager::SetLanguage(const std::string& l) {
  std::lock_guard lock(mu);
  language = l;
}

void Manager::SetResponseLanguage(const std::string& l) {
  std::lock_guard lock(mu);
  responseLanguage = l;
}

// A debounce timer already armed in `Run` keeps going; if it fires on the emptied state,
// `buildPrompt` finds nothing to ask.
void Manager::Reset() {
  std::lock_guard lock(mu);
  transcript.clear();
  ocrText.clear();
  if (cancelLLM) cancelLLM();
  cancelLLM = nullptr;
}

Prompt Manager::buildPrompt(const Context& ctx, const std::string& transcriptText,
                            const std::string& screen, const std::string& lang,
                            const std::string& answer) const {
  // The newest interviewer line decides: if it fails the filter, nothing is asked, even with a
  // screen text present. Without such a line, the first 300 bytes of the screen text serve as the
  // search query.
  std::string query = lastInterviewerLine(transcriptText);
  if (!query.empty()) {
    if (!looksLikeInterviewContent(query)) return {};
  } else {
    if (screen.empty()) return {};
    query = screen.substr(0, 300);
  }
  std::vector<rag::Document> passages;
  // A missing store or a failed search costs only the career section; the prompt is still built.
  if (store) {
    auto found = store->Search(ctx, query, 3);
    if (found)
      passages = std::move(*found);
    else
      log::print_stdout(fmt::format("context: RAG search: {}\n", found.error()));
  }
  return Prompt{systemPrompt(lang, answer),
                buildUserMessage(transcriptText, screen, buildCareerContext(passages))};
}

Error Manager::streamSuggestion(const Context& ctx, const std::string& transcriptText,
                                const std::string& screen, const std::string& lang,
                                const std::string& answer, event::Bus& bus) const {
  Prompt p = buildPrompt(ctx, transcriptText, screen, lang, answer);
  if (p.empty()) return {};
  return streamChat(ctx, p.system, p.user, bus);
}

Error Manager::streamChat(const Context& ctx, const std::string& system, const std::string& user,
                          event::Bus& bus) const {
  return chat.stream(ctx, system, user, bus);
}

Result<std::string> Manager::completeChat(const Context& ctx, const std::string& system,
                                          const std::string& user) const {
  return chat.complete(ctx, system, user);
}

Result<std::string> Manager::SuggestFromOCR(const Context& ctx, const std::string& screen) {
  std::string lang, answer;
  {
    std::lock_guard lock(mu);
    lang = language;
    answer = responseLanguage;
  }
  Prompt p = buildPrompt(ctx, "", screen, lang, answer);
  return completeChat(ctx, p.system, p.user);
}

}  // namespace quorvin::context
