/*
 * Posted closures collect in one mutex-guarded queue, and a one-shot GLib idle source runs them in
 * posting order on the loop's thread. init must run on that thread before others use is_current,
 * because owner is read and written without the lock. Once close has run, post refuses work and a
 * drain still pending runs nothing.
 */
#include "main_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace fw::gtk {

namespace {

struct Queue {
  std::mutex m;
  std::deque<std::function<void()>> tasks;
  bool closed = false;
  bool scheduled = false;
  std::thread::id owner;
};

Queue& queue() {
  static Queue* q = new Queue;  // outlives every thread that may still post at exit
  return *q;
}

gboolean drain(gpointer) {
  auto& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.m);
    q.scheduled = false;
    if (q.closed) return G_SOURCE_REMOVE;
    // Taken out under the lock but run outside it, so a task can itself post without deadlock;
    // that post schedules a fresh drain.
    batch.swap(q.tasks);
  }
  for (auto& t : batch) t();
  return G_SOURCE_REMOVE;
}

}  // namespace

void MainThread::init() {
  queue().owner = std::this_thread::get_id();
}

bool MainThread::is_current() {
  return std::this_thread::get_id() == queue().owner;
}

bool MainThread::post(std::function<void()> task) {
  auto& q = queue();
  std::lock_guard lock(q.m);
  if (q.closed) return false;
  q.tasks.push_back(std::move(task));
  if (!q.scheduled) {
    q.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
  return true;
}

void MainThread::close() {
  std::deque<std::function<void()>> dropped;
  {
    auto& q = queue();
    std::lock_guard lock(q.m);
    q.closed = true;
    dropped.swap(q.tasks);
  }
  // Destroying the tasks breaks their promises: their callers stop waiting.
  dropped.clear();
}

}  // namespace fw::gtk
