/*
 * Drives a real manager through a real event bus, with only the chat model replaced. The fixture
 * runs `Run` on its own thread, publishes events as the engine would, and reads back the requests
 * that `FakeChat` recorded: their text, their time and the context they ran under. A streamed
 * request blocks inside the fake until it is cancelled or released, which lets a test act while a
 * suggestion is live. The sleeps are chosen around the 600 ms debounce, so changing that delay
 * means changing them.
 */
#include "context/manager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "context/prompt.hpp"

namespace quorvin::context {
namespace {

using namespace std::chrono_literals;

const std::string I(kInterviewerMark);
const std::string U(kUserMark);

// Records every chat request. A streamed request waits until its context ends (or `release`
// lets it finish) and ends with the error it is given.
class FakeChat {
 public:
  // The context is kept so that a test can check later whether, and with what error, the request
  // ended.
  struct Call {
    std::string system, user;
    Context ctx;
    Clock::time_point at;
  };

  // The lambdas hold this fake by pointer, so it must outlive every task of the manager.
  ChatClient client() {
    return ChatClient{
        [this](const Context& ctx, const std::string& s, const std::string& u, event::Bus&) {
          std::unique_lock lock(mu_);
          calls_.push_back(Call{s, u, ctx, Clock::now()});
          cv_.notify_all();
          // Taking the mutex before notifying keeps the wake-up from falling between the
          // predicate's check and the sleep, where it would be lost.
          auto reg = ctx.on_done([this] {
            std::lock_guard l(mu_);
            cv_.notify_all();
          });
          cv_.wait(lock, [&] { return ctx.done() || released_; });
          // An ended context wins over a released result.
          return ctx.done() ? ctx.err() : result_;
        },
        [this](const Context& ctx, const std::string& s,
               const std::string& u) -> Result<std::string> {
          std::lock_guard lock(mu_);
          calls_.push_back(Call{s, u, ctx, Clock::now()});
          return std::string("answer");
        }};
  }

  // Waits until `n` requests have been made; false when they do not come within `limit`.
  bool wait_calls(std::size_t n, Clock::duration limit = 3s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Stays in force: later streamed requests return at once too.
  void release(Error result) {
    std::lock_guard lock(mu_);
    released_ = true;
    result_ = std::move(result);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool released_ = false;
  Error result_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no store, the prompts carry no career section.
    manager_ = NewManager(nullptr, chat_.client());
    std::tie(ctx_, cancel_) = Context::background().with_cancel();
    run_ = std::thread([this] { EXPECT_FALSE(manager_->Run(ctx_, *bus_)); });
    std::this_thread::sleep_for(50ms);  // let Run subscribe
  }
  void TearDown() override { stop(); }
  // May run twice: after a test that stops the engine itself, `TearDown` finds nothing left to
  // join.
  void stop() {
    cancel_();
    if (run_.joinable()) run_.join();
  }
  void heard(const std::string& text, bool final = true,
             event::Speaker who = event::SpeakerInterviewer) {
    bus_->Publish(event::Transcript{who, text, final});
  }
  void screen(const std::string& text) { bus_->Publish(event::VisualContext{text, true}); }
  // Entries are joined by single line breaks, so the first blank line ends the section. A message
  // that does not open with a transcript gives an empty string.
  static std::string transcript_of(const std::string& user) {
    const std::string head = "## Live Transcript (last 20 lines)\n";
    if (!user.starts_with(head)) return "";
    return user.substr(head.size(), user.find("\n\n") - head.size());
  }

  FakeChat chat_;
  std::shared_ptr<event::Bus> bus_ = event::NewBus();
  std::shared_ptr<Manager> manager_;
  Context ctx_ = Context::background();
  std::function<void()> cancel_;
  std::thread run_;
};

// Six entries meet five slots, so "Tell" drops out. The other pieces bring a leading space of
// their own, which makes two after the mark. The request comes at least 300 + 600 = 900 ms after
// the first full line, and the 800 ms sleep leaves time for a second one that must not come.
TEST_F(ManagerTest, CompletedLineStartsOneSuggestionAfterTheDebounce) {
  for (const char* piece : {"Tell", " me", " about", " yourself"}) heard(piece, false);
  auto said = Clock::now();
  heard("Tell me about yourself.");
  std::this_thread::sleep_for(300ms);
  heard("What about your last job?");  // replaces the pending timer
  auto second = Clock::now();
  ASSERT_TRUE(chat_.wait_calls(1));
  std::this_thread::sleep_for(800ms);
  auto calls = chat_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].at - second, 600ms);
  EXPECT_GE(calls[0].at - said, 900ms);
  EXPECT_EQ(transcript_of(calls[0].user), I + "  me\n" + I + "  about\n" + I + "  yourself\n" + I +
                                              " Tell me about yourself.\n" + I +
                                              " What about your last job?");
  EXPECT_TRUE(calls[0].system.find(
                  "Preferred programming language: Python\nRespond entirely in: English") !=
              std::string::npos);
}

// The one-second wait outlasts the debounce. Then odd pieces are the user's and even ones the
// interviewer's; of twelve pieces and the final line, the window keeps pieces 9 to 12 and that
// line.
TEST_F(ManagerTest, PartialPiecesAndUserLinesArmNothing) {
  heard("I have five years of experience", true, event::SpeakerUser);
  heard("So what", false);
  EXPECT_FALSE(chat_.wait_calls(1, 1s));
  for (int i = 1; i <= 12; ++i) heard("piece " + std::to_string(i), false, i % 2);
  heard("Walk me through it", true);
  ASSERT_TRUE(chat_.wait_calls(1));
  EXPECT_EQ(transcript_of(chat_.calls()[0].user), U + " piece 9\n" + I + " piece 10\n" + U +
                                                      " piece 11\n" + I + " piece 12\n" + I +
                                                      " Walk me through it");
}

TEST_F(ManagerTest, ScreenTextCancelsTheRunningSuggestionAndAsksAtOnce) {
  heard("How would you design a cache?");
  ASSERT_TRUE(chat_.wait_calls(1));
  screen("def lru(): pass");
  // Half the debounce, so a request within this limit cannot have waited for a timer.
  ASSERT_TRUE(chat_.wait_calls(2, 300ms));
  auto calls = chat_.calls();
  EXPECT_TRUE(calls[0].ctx.done());
  EXPECT_TRUE(calls[0].ctx.err().is(ErrCanceled()));
  EXPECT_FALSE(calls[1].ctx.done());
  EXPECT_TRUE(
      calls[1].user.starts_with("## Screen Content (OCR)\ndef lru(): pass\n\n## Task\nBased on"));
  // A 30-second limit bounds every suggestion.
  auto left = *calls[1].ctx.deadline() - Clock::now();
  EXPECT_GT(left, 29s);
  EXPECT_LE(left, 30s);
}

// With the line at 0 ms and the capture at 200 ms, the capture asks first, without a transcript,
// and the timer's suggestion cancels it at about 600 ms.
TEST_F(ManagerTest, TimerSuggestionReplacesACaptureThatCameAfterTheLine) {
  heard("Can you reverse a linked list?");
  std::this_thread::sleep_for(200ms);
  screen("class Node:");
  ASSERT_TRUE(chat_.wait_calls(1, 300ms));
  ASSERT_TRUE(chat_.wait_calls(2));
  auto calls = chat_.calls();
  EXPECT_EQ(transcript_of(calls[0].user), "");
  EXPECT_TRUE(calls[0].ctx.err().is(ErrCanceled()));
  // The screen text stays and enters the later suggestion too.
  EXPECT_NE(calls[1].user.find("## Screen Content (OCR)\nclass Node:"), std::string::npos);
  EXPECT_EQ(transcript_of(calls[1].user), I + " Can you reverse a linked list?");
}

TEST_F(ManagerTest, ResetAndLanguagesWhileStreaming) {
  manager_->SetLanguage("Go");
  heard("Tell me about a hard bug");
  ASSERT_TRUE(chat_.wait_calls(1));
  manager_->SetLanguage("Kotlin");
  manager_->SetResponseLanguage("German");
  manager_->Reset();
  auto calls = chat_.calls();
  // The request took its languages before the later setters ran, so it still names Go.
  EXPECT_NE(calls[0].system.find("language: Go\n"), std::string::npos);
  EXPECT_TRUE(calls[0].ctx.err().is(ErrCanceled()));

  // The window was emptied: the next suggestion sees only the new line, in the new languages.
  heard("And how did you fix it?");
  ASSERT_TRUE(chat_.wait_calls(2));
  calls = chat_.calls();
  EXPECT_EQ(transcript_of(calls[1].user), I + " And how did you fix it?");
  EXPECT_NE(calls[1].system.find("language: Kotlin\nRespond entirely in: German"),
            std::string::npos);
}

// The second line arrives within the debounce, so one timer is left, and it judges "Sure thing",
// too short at two words. The screen event starts a forced suggestion that has neither transcript
// nor screen text.
TEST_F(ManagerTest, NothingToAskSendsNothing) {
  heard("Thanks for watching, see you next time");
  screen("");  // a screen text event with no text: no question either
  heard("Sure thing");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(chat_.calls().empty());
}

TEST_F(ManagerTest, ErrorsArePrintedOnlyWhileTheSuggestionLives) {
  heard("What is your biggest weakness?");
  ASSERT_TRUE(chat_.wait_calls(1));
  testing::internal::CaptureStdout();
  chat_.release(Error("openai 500: boom"));
  // The task cancels its own context last, after printing; the engine still runs meanwhile.
  auto ended = chat_.calls()[0].ctx;
  // Stopping before this wait could cancel the context first and silence the error under test.
  EXPECT_TRUE(ended.wait_for(5s));
  stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "context: LLM error: openai 500: boom\n");
}

TEST_F(ManagerTest, ShutdownStopsThePendingTimerAndEndsSuggestions) {
  heard("Describe your last project");
  ASSERT_TRUE(chat_.wait_calls(1));
  heard("What went wrong?");
  testing::internal::CaptureStdout();
  stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // a cancelled suggestion reports nothing
  // Longer than the debounce, so a timer that outlived `stop` would show up as a second request.
  std::this_thread::sleep_for(800ms);
  auto calls = chat_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].ctx.done());
}

TEST_F(ManagerTest, SuggestFromScreenUsesTheLanguagesAndLeavesStateAlone) {
  manager_->SetLanguage("Rust");
  auto answer = manager_->SuggestFromOCR(ctx_, "fn main() {}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "answer");
  // No event was published, so the one recorded request is the direct call.
  auto calls = chat_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].system.find("language: Rust\n"), std::string::npos);
  EXPECT_TRUE(
      calls[0].user.starts_with("## Screen Content (OCR)\nfn main() {}\n\n## Task\nBased on"));
}

}  // namespace
}  // namespace quorvin::context
