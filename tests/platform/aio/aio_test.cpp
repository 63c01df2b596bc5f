/*
 * Tests the coroutine library: the order in which spawned tasks run, cancellation at every kind of
 * suspension point, wait_for, settle, finally, wait, shield, gather, to_thread, Worker, task-local
 * values and the plain primitives. Each test builds coroutines that record into a trace or into
 * out-parameters, runs them to completion on a fresh Loop through `run`, and then compares the
 * record with the expected one. Cancellation tests count Cleanup destructor runs to show that a
 * frame unwound. They also catch aio::Cancelled apart from std::exception to show which handler
 * saw it. Timing checks use sleeps with wide margins.
 */
#include "platform/aio/aio.hpp"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using aio::Task;

namespace {

// Runs `main` on a fresh loop and returns its result.
template <class T>
T run(Task<T> main) {
  // A new loop per call keeps the tasks and timers of one case out of the next.
  aio::Loop loop(4);
  return aio::run(loop, std::move(main));
}

// Counts destructor runs, to see that a cancelled frame unwound.
struct Cleanup {
  // The counter must outlive the frame. The destructor runs whether the frame returns, throws or
  // is unwound by a cancel.
  int* counter;
  ~Cleanup() { ++*counter; }
};

// ---------------------------------------------------------------------------
// Scheduling

Task<int> add_one(std::vector<std::string>* trace, int x) {
  trace->push_back("child runs");
  co_return x + 1;
}

Task<int> spawn_then_return(std::vector<std::string>* trace) {
  // spawn only schedules the child. It has not run yet, so the spawner records first and done() is
  // still false.
  auto h = aio::spawn(add_one(trace, 41), "child");
  trace->push_back("spawner continues");
  EXPECT_FALSE(h.done());
  // join suspends the spawner, which lets the child run. Its value 41 + 1 = 42 comes back here.
  int v = co_await h.join();
  trace->push_back("joined");
  co_return v;
}

TEST(AioScheduling, SpawnedTaskRunsOnlyAfterSpawnerYields) {
  std::vector<std::string> trace;
  EXPECT_EQ(run(spawn_then_return(&trace)), 42);
  EXPECT_EQ(trace, (std::vector<std::string>{"spawner continues", "child runs", "joined"}));
}

Task<void> handler_that_does_not_suspend(std::vector<std::string>* trace) {
  // A handler that spawns and returns without awaiting: the child starts after it.
  aio::spawn(
      [trace]() -> Task<void> {
        trace->push_back("child");
        co_return;
      },
      "bg");
  trace->push_back("handler returns");
  co_return;
}

Task<void> call_handler(std::vector<std::string>* trace) {
  // Awaiting a coroutine directly does not give the loop a turn. The child spawned inside
  // therefore has not run when the caller continues, and it runs only at the yield below.
  co_await handler_that_does_not_suspend(trace);
  trace->push_back("caller after handler");
  co_await aio::yield_now();
  trace->push_back("caller after yield");
}

TEST(AioScheduling, TaskSpawnedInHandlerRunsAfterHandlerReturns) {
  std::vector<std::string> trace;
  run(call_handler(&trace));
  EXPECT_EQ(trace,
            (std::vector<std::string>{"handler returns", "caller after handler", "child", "caller after yield"}));
}

Task<std::string> failing() {
  // The yield makes the failure come after the spawner has reached join.
  co_await aio::yield_now();
  throw std::runtime_error("boom");
}

Task<std::string> join_failure() {
  auto h = aio::spawn(failing(), "f");
  try {
    co_await h.join();
  } catch (const std::runtime_error& e) {
    // " stored" is added only when the handle also keeps the exception after the joiner received
    // it.
    co_return std::string(e.what()) + (h.exception() ? " stored" : "");
  }
  co_return "no error";
}

TEST(AioScheduling, FailureReachesJoinerAndHandle) { EXPECT_EQ(run(join_failure()), "boom stored"); }

Task<std::vector<std::string>> done_callbacks() {
  std::vector<std::string> seen;
  auto h = aio::spawn(add_one(&seen, 1), "named");
  // This callback is registered before the child finishes. It receives the finished task, whose
  // name is the one given to spawn.
  h.add_done_callback([&seen](aio::TaskRef t) { seen.push_back("callback " + t.name()); });
  co_await h.wait_done();
  // The yield gives the loop a turn, so the first callback has run before the late one is added.
  co_await aio::yield_now();
  // This callback is added after the task is done, and it still runs by the next yield.
  h.add_done_callback([&seen](aio::TaskRef) { seen.push_back("late callback"); });
  co_await aio::yield_now();
  co_return seen;
}

TEST(AioScheduling, DoneCallbacksRunAfterFinishAndWhenAddedLate) {
  EXPECT_EQ(run(done_callbacks()), (std::vector<std::string>{"child runs", "callback named", "late callback"}));
}

// ---------------------------------------------------------------------------
// Cancellation at each kind of suspension point

struct Blockers {
  // Each member provides one suspension point. The queue holds one item and the semaphore starts
  // with no permits, so acquire blocks.
  aio::Lock lock;
  aio::Queue<int> queue{1};
  aio::Future<int> future;
  aio::Event event;
  aio::Semaphore sem{0};
  aio::Worker worker;
};

enum class Point { SLEEP, LOCK, QUEUE_GET, QUEUE_PUT, FUTURE, EVENT, SEMAPHORE, TO_THREAD, WORKER, JOIN };

// Cleanup is built before the try, so its destructor counts the frame's unwinding. The test
// expects "Cancelled", which holds only if Cancelled is not caught by the std::exception clause
// above it.
Task<void> block_at(Point p, Blockers* b, int* cleaned, std::string* reached) {
  Cleanup c{cleaned};
  try {
    switch (p) {
      case Point::SLEEP:
        co_await aio::sleep(10s);
        break;
      case Point::LOCK: {
        // This blocks because cancel_while_blocked already holds the lock.
        auto g = co_await b->lock.acquire();
        break;
      }
      case Point::QUEUE_GET:
        co_await b->queue.get();
        break;
      case Point::QUEUE_PUT:
        co_await b->queue.put(2);
        break;
      case Point::FUTURE:
        co_await b->future.wait();
        break;
      case Point::EVENT:
        co_await b->event.wait();
        break;
      case Point::SEMAPHORE:
        co_await b->sem.acquire();
        break;
      case Point::TO_THREAD:
        // Both blocking calls sleep a full second. The cancel must finish the awaiting task in
        // under 500 ms anyway.
        co_await aio::to_thread([] { std::this_thread::sleep_for(1s); });
        break;
      case Point::WORKER:
        co_await b->worker.run([] { std::this_thread::sleep_for(1s); });
        break;
      case Point::JOIN: {
        auto inner = aio::spawn(aio::sleep(10s), "inner");
        co_await inner.join();
        break;
      }
    }
  } catch (const std::exception&) {
    *reached = "std::exception handler";  // must never swallow Cancelled
    co_return;
  } catch (const aio::Cancelled&) {
    *reached = "Cancelled";
    // The rethrow lets Cancelled leave the task, so the handle reports cancelled().
    throw;
  }
  *reached = "completed";
}

Task<void> cancel_while_blocked(Point p, std::string* reached, int* cleaned, bool* cancelled) {
  Blockers b;
  auto guard = co_await b.lock.acquire();  // held, so LOCK blocks
  co_await b.queue.put(1);                 // full, so QUEUE_PUT blocks
  co_await b.queue.get();                  // now empty, so QUEUE_GET blocks...
  if (p == Point::QUEUE_PUT) {
    co_await b.queue.put(1);  // ...and full again for QUEUE_PUT
  }
  // `b` lives in this frame until after wait_done, so the pointers passed to block_at stay valid
  // while the child can use them.
  auto h = aio::spawn(block_at(p, &b, cleaned, reached), "blocked");
  // The 20 ms give the child time to reach its suspension point before it is cancelled.
  co_await aio::sleep(20ms);
  EXPECT_FALSE(h.done());
  auto start = aio::Clock::now();
  // cancel() returns true for a task that has not finished.
  EXPECT_TRUE(h.cancel());
  co_await h.wait_done();
  EXPECT_LT(aio::Clock::now() - start, 500ms);  // well short of the 1 s blocking calls
  *cancelled = h.cancelled();
  if (p == Point::FUTURE) {
    EXPECT_TRUE(b.future.cancelled());  // cancelling the awaiter cancels the future
  }
}

TEST(AioCancel, CancelRaisesCancelledAtTheSuspensionPointAndUnwinds) {
  const std::vector<std::pair<Point, const char*>> cases = {
      {Point::SLEEP, "sleep"},         {Point::LOCK, "lock"},           {Point::QUEUE_GET, "queue get"},
      {Point::QUEUE_PUT, "queue put"}, {Point::FUTURE, "future"},       {Point::EVENT, "event"},
      {Point::SEMAPHORE, "semaphore"}, {Point::TO_THREAD, "to_thread"}, {Point::WORKER, "worker"},
      {Point::JOIN, "join"},
  };
  for (const auto& [point, label] : cases) {
    SCOPED_TRACE(label);
    std::string reached;
    int cleaned = 0;
    bool cancelled = false;
    run(cancel_while_blocked(point, &reached, &cleaned, &cancelled));
    EXPECT_EQ(reached, "Cancelled");
    // A count of 1 means the blocked frame was destroyed exactly once.
    EXPECT_EQ(cleaned, 1);
    EXPECT_TRUE(cancelled);
  }
}

Task<void> cancel_before_first_step(bool* body_ran, bool* cancelled) {
  auto h = aio::spawn(
      [body_ran]() -> Task<void> {
        *body_ran = true;
        co_return;
      },
      "never");
  // The cancel comes before the child's first step, so its body never runs and the flag stays
  // false.
  EXPECT_TRUE(h.cancel());
  co_await h.wait_done();
  *cancelled = h.cancelled();
  EXPECT_FALSE(h.cancel());  // finished tasks cannot be cancelled
}

TEST(AioCancel, CancelBeforeFirstStepSkipsTheBody) {
  bool ran = false;
  bool cancelled = false;
  run(cancel_before_first_step(&ran, &cancelled));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(cancelled);
}

Task<std::string> cleanup_awaits_after_cancel(std::string* log) {
  // catch (...) consumes the Cancelled raised by the sleep. Keeping it as an exception_ptr lets
  // the task rethrow it after cleaning up.
  std::exception_ptr ep;
  try {
    co_await aio::sleep(10s);
  } catch (...) {
    ep = std::current_exception();
  }
  co_await aio::sleep(5ms);  // the request was consumed: cleanup may await
  *log = "cleaned";
  // Rethrowing the stored Cancelled makes the task still end as cancelled, which is what the
  // joiner sees.
  std::rethrow_exception(ep);
}

Task<void> cancel_then_cleanup(std::string* log, bool* cancelled) {
  auto h = aio::spawn(cleanup_awaits_after_cancel(log), "c");
  co_await aio::sleep(10ms);
  // After 10 ms the child is inside its 10 s sleep, so the cancel lands there.
  h.cancel();
  try {
    co_await h.join();
  } catch (const aio::Cancelled&) {
    *cancelled = true;
  }
}

TEST(AioCancel, CleanupCanAwaitAfterCancelAndJoinerSeesCancelled) {
  std::string log;
  bool cancelled = false;
  run(cancel_then_cleanup(&log, &cancelled));
  EXPECT_EQ(log, "cleaned");
  EXPECT_TRUE(cancelled);
}

Task<void> lock_handoff_then_cancel(bool* lock_free_after) {
  aio::Lock lock;
  auto g = co_await lock.acquire();
  auto waiter = aio::spawn(
      [&lock]() -> Task<void> {
        // This acquire blocks because `g` holds the lock.
        auto g2 = co_await lock.acquire();
        co_await aio::sleep(10s);
      },
      "waiter");
  co_await aio::sleep(5ms);
  g.release();      // ownership goes to the waiter...
  waiter.cancel();  // ...which is cancelled before it resumes
  // After the cancelled waiter has finished, the lock must be free again, whether or not the
  // handoff reached it.
  co_await waiter.wait_done();
  *lock_free_after = !lock.locked();
}

TEST(AioCancel, LockHandoffIsNotLostToALateCancel) {
  bool free_after = false;
  run(lock_handoff_then_cancel(&free_after));
  EXPECT_TRUE(free_after);
}

Task<std::vector<int>> queue_no_loss() {
  aio::Queue<int> q;
  std::vector<int> got;
  // Both getters block on the empty queue in spawn order.
  auto g1 = aio::spawn([&q, &got]() -> Task<void> { got.push_back(co_await q.get()); }, "g1");
  auto g2 = aio::spawn([&q, &got]() -> Task<void> { got.push_back(co_await q.get()); }, "g2");
  co_await aio::sleep(5ms);
  // g1 is cancelled before anything is put, so the single 7 must go to g2. `got` ends up holding
  // only that value.
  g1.cancel();  // a cancelled getter leaves the queue
  co_await q.put(7);
  co_await g2.wait_done();
  co_await g1.wait_done();
  EXPECT_TRUE(g1.cancelled());
  co_return got;
}

TEST(AioCancel, CancelledGetterLosesNoItem) { EXPECT_EQ(run(queue_no_loss()), std::vector<int>{7}); }

// ---------------------------------------------------------------------------
// wait_for, wait and shield

Task<int> slow_value(int* cleaned, aio::Duration d) {
  Cleanup c{cleaned};
  co_await aio::sleep(d);
  co_return 5;
}

Task<int> throws_soon() {
  co_await aio::sleep(5ms);
  throw std::invalid_argument("inner failure");
}

Task<std::string> wait_for_case(int which, int* cleaned) {
  try {
    switch (which) {
      case 0:
        // The 5 ms body ends well inside 1 s, so wait_for gives its 5.
        co_return std::to_string(co_await aio::wait_for(slow_value(cleaned, 5ms), 1s));
      case 1:
        // The 10 s body outlasts the 50 ms limit. TimeoutError reaches the catch, and the body's
        // frame has already unwound, so `cleaned` reads 1.
        co_await aio::wait_for(slow_value(cleaned, 10s), 50ms);
        co_return "no time-out";
      case 2:
        // The inner failure passes through as invalid_argument rather than being turned into a
        // timeout.
        co_await aio::wait_for(throws_soon(), 1s);
        co_return "no failure";
      default: {
        // Here the task is cancelled while it waits, not timed out. It ends cancelled, with no
        // TimeoutError.
        auto inner = aio::spawn(
            [cleaned]() -> Task<int> { co_return co_await aio::wait_for(slow_value(cleaned, 10s), 5s); }, "w");
        co_await aio::sleep(20ms);
        inner.cancel();
        co_await inner.wait_done();
        co_return inner.cancelled() ? "caller cancelled" : "not cancelled";
      }
    }
  } catch (const aio::TimeoutError&) {
    co_return "timeout, inner cleaned " + std::to_string(*cleaned);
  } catch (const std::invalid_argument& e) {
    co_return e.what();
  }
}

TEST(AioWaitFor, TimeOutCancelsInnerFailuresPassAndCallerCancelWins) {
  struct Case {
    int which;
    std::string expected;
    int cleaned;  // frames of slow_value unwound
  };
  const std::vector<Case> cases = {
      {0, "5", 1},
      {1, "timeout, inner cleaned 1", 1},
      {2, "inner failure", 0},
      {3, "caller cancelled", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    int cleaned = 0;
    EXPECT_EQ(run(wait_for_case(c.which, &cleaned)), c.expected);
    EXPECT_EQ(cleaned, c.cleaned);
  }
}

// ---------------------------------------------------------------------------
// settle and finally

std::string describe(aio::Outcome<int>& o) {
  // The order matters: error() is read only when the outcome is neither a value nor cancelled.
  if (o.ok()) return "value " + std::to_string(o.get());
  if (o.cancelled()) return "cancelled";
  try {
    std::rethrow_exception(o.error());
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

Task<void> cancel_after(aio::TaskRef task, aio::Duration d) {
  // The sleep lets the target reach a suspension point before cancel is called.
  co_await aio::sleep(d);
  task.cancel();
}

// Awaits `body` as a task of its own that is cancelled after `d`; the outcome
// that task saw, or "task cancelled" when Cancelled left it.
Task<std::string> settle_in_task(Task<int> body) {
  auto out = co_await aio::settle(std::move(body));
  co_await aio::sleep(1ms);  // the task goes on awaiting after its cancel
  co_return describe(out);
}

Task<std::string> cancelled_after(Task<std::string> body, aio::Duration d) {
  // The body runs as its own task, and a second task cancels it after `d`. result() is read only
  // when the task was not cancelled.
  auto task = aio::spawn(std::move(body), "awaiting");
  aio::spawn(cancel_after(task, d), "canceller");
  co_await task.wait_done();
  co_return task.cancelled() ? "task cancelled" : task.result();
}

Task<std::string> settle_case(int which, int* cleaned) {
  switch (which) {
    case 0: {
      // The 1 ms body returns 5, so the outcome is "value 5".
      auto o = co_await aio::settle(slow_value(cleaned, 1ms));
      co_return describe(o);
    }
    case 1: {
      auto o = co_await aio::settle(throws_soon());
      co_return describe(o);
    }
    case 2: {  // the awaited task is cancelled by someone else
      // Case 2: someone else cancels the inner task. settle on its join yields a cancelled outcome
      // rather than throwing.
      auto inner = aio::spawn(slow_value(cleaned, 10s), "inner");
      aio::spawn(cancel_after(inner, 10ms), "canceller");
      auto o = co_await aio::settle(inner.join());
      co_return describe(o);
    }
    default:  // the awaiting task is cancelled
      // Case 3: the cancel hits the task that is awaiting settle. The expected text is
      // "cancelled", not "task cancelled". That means settle returned a cancelled outcome and the
      // task went on to return it.
      co_return co_await cancelled_after(settle_in_task(slow_value(cleaned, 10s)), 10ms);
  }
}

TEST(AioSettle, OutcomeOfValueFailureAndBothCancellations) {
  struct Case {
    int which;
    std::string expected;
    int cleaned;
  };
  const std::vector<Case> cases = {
      {0, "value 5", 1},
      {1, "error inner failure", 0},
      {2, "cancelled", 1},
      {3, "cancelled", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    int cleaned = 0;
    EXPECT_EQ(run(settle_case(c.which, &cleaned)), c.expected);
    EXPECT_EQ(cleaned, c.cleaned);
  }
}

Task<void> note_after_wait(std::string* log, std::string what) {
  co_await aio::sleep(2ms);  // the clean-up awaits, also after a cancel
  *log += what;
}

Task<void> failing_cleanup(std::string* log) {
  co_await aio::sleep(1ms);
  *log += "cleanup ran;";
  throw std::runtime_error("cleanup failed");
}

Task<std::string> finally_outcome(Task<int> body) {
  auto o = co_await aio::settle(std::move(body));
  co_return describe(o);
}

Task<std::string> finally_case(int which, std::string* log, int* cleaned) {
  switch (which) {
    case 0:
      co_return co_await finally_outcome(aio::finally(slow_value(cleaned, 1ms), note_after_wait(log, "cleaned;")));
    case 1:
      co_return co_await finally_outcome(aio::finally(throws_soon(), note_after_wait(log, "cleaned;")));
    case 2:  // the awaiting task is cancelled: clean-up still runs, then Cancelled leaves the task
      co_return co_await cancelled_after(
          finally_outcome(aio::finally(slow_value(cleaned, 10s), note_after_wait(log, "cleaned;"))), 10ms);
    case 3:
      // Case 3: the body succeeds but the cleanup throws. The outcome is the cleanup's error.
      co_return co_await finally_outcome(aio::finally(slow_value(cleaned, 1ms), failing_cleanup(log)));
    case 4:
      // Case 4: both fail, and the cleanup's "cleanup failed" replaces the body's "inner failure".
      co_return co_await finally_outcome(aio::finally(throws_soon(), failing_cleanup(log)));
    default:  // a factory, called only once the body has ended
      // Case 5: the factory runs after the body's frame is gone, so it already reads `cleaned` as
      // 1.
      co_return co_await finally_outcome(aio::finally(slow_value(cleaned, 1ms), [log, cleaned] {
        *log += "factory sees " + std::to_string(*cleaned) + ";";
        return note_after_wait(log, "cleaned;");
      }));
  }
}

TEST(AioFinally, CleanupRunsWhateverTheOutcomeAndItsFailureWins) {
  struct Case {
    int which;
    std::string expected;
    std::string log;
    int cleaned;
  };
  const std::vector<Case> cases = {
      {0, "value 5", "cleaned;", 1},
      {1, "error inner failure", "cleaned;", 0},
      {2, "cancelled", "cleaned;", 1},
      {3, "error cleanup failed", "cleanup ran;", 1},
      {4, "error cleanup failed", "cleanup ran;", 0},
      {5, "value 5", "factory sees 1;cleaned;", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    std::string log;
    int cleaned = 0;
    EXPECT_EQ(run(finally_case(c.which, &log, &cleaned)), c.expected);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(cleaned, c.cleaned);
  }
}

Task<void> wait_leaves_running(bool* still_running, bool* finished_later, bool* first_done_right) {
  int cleaned = 0;
  auto slow = aio::spawn(slow_value(&cleaned, 200ms), "slow");
  auto fast = aio::spawn(slow_value(&cleaned, 5ms), "fast");
  // `fast` ends at about 5 ms, well before the 50 ms limit, so the wait returns with only `fast`
  // done and `slow` pending.
  auto r = co_await aio::wait({slow, fast}, 50ms, aio::ReturnWhen::FIRST_COMPLETED);
  *first_done_right = r.done.size() == 1 && r.done[0] == fast && r.pending.size() == 1;
  // This wait times out at about 25 ms in total. It leaves `slow` running and uncancelled, and
  // `slow` still finishes at 200 ms with 5.
  auto r2 = co_await aio::wait({slow}, 20ms);
  *still_running = r2.pending.size() == 1 && !slow.done();
  co_await slow.wait_done();
  *finished_later = !slow.cancelled() && slow.result() == 5;
}

TEST(AioWait, TimeOutCancelsNothingAndFirstCompletedReturnsEarly) {
  bool running = false, later = false, first = false;
  run(wait_leaves_running(&running, &later, &first));
  EXPECT_TRUE(first);
  EXPECT_TRUE(running);
  EXPECT_TRUE(later);
}

Task<void> shield_keeps_inner(bool* outer_cancelled, int* inner_result) {
  int cleaned = 0;
  auto inner = aio::spawn(slow_value(&cleaned, 50ms), "inner");
  // The outer task is cancelled at 10 ms. The shield keeps the inner task running to its 50 ms
  // end, and its 5 is then joined.
  auto outer = aio::spawn([inner]() -> Task<int> { co_return co_await aio::shield(inner); }, "outer");
  co_await aio::sleep(10ms);
  outer.cancel();
  co_await outer.wait_done();
  *outer_cancelled = outer.cancelled();
  *inner_result = co_await inner.join();
}

TEST(AioShield, InnerTaskSurvivesCancelOfOuter) {
  bool outer_cancelled = false;
  int inner = 0;
  run(shield_keeps_inner(&outer_cancelled, &inner));
  EXPECT_TRUE(outer_cancelled);
  EXPECT_EQ(inner, 5);
}

// ---------------------------------------------------------------------------
// gather

Task<int> value_after(int v, aio::Duration d) {
  co_await aio::sleep(d);
  co_return v;
}

Task<std::string> gather_cases() {
  std::vector<Task<int>> ok;
  ok.push_back(value_after(1, 30ms));
  ok.push_back(value_after(2, 5ms));
  ok.push_back(value_after(3, 15ms));
  // The tasks finish in the order 2, 3, 1, yet the values come back in input order as "123".
  auto vals = co_await aio::gather(std::move(ok));
  std::string out = std::to_string(vals[0]) + std::to_string(vals[1]) + std::to_string(vals[2]);

  // The failure arrives while the slow sibling still has seconds to go.
  auto slow = aio::spawn(value_after(9, 20s), "slow");
  auto bad = aio::spawn(throws_soon(), "bad");
  auto start = aio::Clock::now();
  try {
    // `bad` fails at about 5 ms. gather raises that failure without waiting out the 20 s sibling
    // and without cancelling it, so `slow` is cancelled by hand afterwards.
    co_await aio::gather(std::vector<aio::Handle<int>>{slow, bad});
  } catch (const std::invalid_argument&) {
    out += aio::Clock::now() - start < 10s ? " failed-early" : " failed-late";
  }
  out += slow.done() ? " sibling-stopped" : " sibling-runs";
  slow.cancel();
  co_await slow.wait_done();

  auto a = aio::spawn(value_after(1, 10s), "a");
  auto b = aio::spawn(value_after(2, 10s), "b");
  auto g = aio::spawn([a, b]() -> Task<std::vector<int>> { co_return co_await aio::gather(std::vector{a, b}); }, "g");
  co_await aio::sleep(10ms);
  // Cancelling the task inside gather also cancels both tasks it gathers.
  g.cancel();
  co_await g.wait_done();
  if (g.cancelled() && a.cancelled() && b.cancelled()) {
    out += " all-cancelled";
  }
  co_return out;
}

TEST(AioGather, OrderFirstFailureAndCancel) {
  EXPECT_EQ(run(gather_cases()), "123 failed-early sibling-runs all-cancelled");
}

// A chain of tasks that finish one by one, each after its predecessor: every
// finish wakes the waiter, which must not register on all the others again
// (with 20,000 tasks that would be 2e8 callbacks).
Task<std::size_t> chain_of_tasks(bool use_gather) {
  constexpr int count = 20000;
  std::vector<aio::Handle<int>> chain;
  chain.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::optional<aio::Handle<int>> before;
    // Each link waits for the one before it, so the tasks finish strictly in the order 0 to 19999.
    if (i > 0) before = chain.back();
    chain.push_back(aio::spawn(
        [](std::optional<aio::Handle<int>> prev, int v) -> Task<int> {
          if (prev) co_await prev->wait_done();
          co_return v;
        }(before, i),
        "link"));
  }
  if (use_gather) {
    auto values = co_await aio::gather(std::move(chain));
    // The last value must be count - 1, which shows the values are in spawn order.
    co_return values.size() == count&& values.back() == count - 1 ? values.size() : 0;
  }
  // wait takes task references, so the handles are converted first.
  auto waited = co_await aio::wait(std::vector<aio::TaskRef>(chain.begin(), chain.end()));
  co_return waited.pending.empty() ? waited.done.size() : 0;
}

TEST(AioGather, WaitingOnManyTasksRegistersOnEachOnce) {
  EXPECT_EQ(run(chain_of_tasks(true)), 20000u);
  EXPECT_EQ(run(chain_of_tasks(false)), 20000u);
}

// ---------------------------------------------------------------------------
// to_thread and task-local values

aio::TaskLocal<std::string> request_id{"none"};

Task<void> ticker(std::atomic<int>* ticks, bool* stop) {
  while (!*stop) {
    co_await aio::sleep(10ms);
    ++*ticks;
  }
}

Task<std::string> blocking_keeps_loop_responsive(int* ticks_seen) {
  request_id.set("req-7");
  std::atomic<int> ticks{0};
  bool stop = false;
  auto t = aio::spawn(ticker(&ticks, &stop), "ticker");
  // The worker thread sleeps 200 ms while the ticker keeps running on the loop. It also reads the
  // caller's task-local "req-7".
  auto seen = co_await aio::to_thread([] {
    std::this_thread::sleep_for(200ms);
    return request_id.get();
  });
  // The ticker sees the flag when it next wakes, at most 10 ms later, and then ends, which lets
  // the join finish.
  stop = true;
  co_await t.join();
  *ticks_seen = ticks.load();
  co_return seen;
}

TEST(AioToThread, LoopStaysResponsiveAndWorkerSeesCallersTaskLocals) {
  int ticks = 0;
  EXPECT_EQ(run(blocking_keeps_loop_responsive(&ticks)), "req-7");
  EXPECT_GE(ticks, 8);  // about 20 at 10 ms; generous for loaded machines
}

Task<std::string> worker_failure() {
  try {
    // The exception is thrown on the worker thread and rethrown to the awaiting caller.
    co_await aio::to_thread([]() -> int { throw std::out_of_range("worker says no"); });
  } catch (const std::out_of_range& e) {
    co_return e.what();
  }
  co_return "";
}

TEST(AioToThread, WorkerFailureReachesCaller) { EXPECT_EQ(run(worker_failure()), "worker says no"); }

// Two tasks interleave calls on one worker: every call runs on the same thread,
// not the loop's, in the order given, and each caller gets its own results and
// failures and sees its own task-local values.
Task<void> calls_on_a_worker(aio::Worker* worker, std::vector<std::string>* ran) {
  auto caller = [](aio::Worker* w, std::vector<std::string>* log, std::string name) -> Task<std::string> {
    request_id.set(name);
    std::string results;
    for (int i = 0; i < 3; ++i) {
      // Each caller yields before every call, so the calls from a and b interleave on the worker.
      co_await aio::yield_now();
      try {
        results += co_await w->run([log, i]() -> std::string {
          // Only b's second call throws, which makes b's results "0[b fails once]2" and leaves "1"
          // out of its log entries.
          if (i == 1 && request_id.get() == "b") throw std::out_of_range("b fails once");
          log->push_back(request_id.get() + std::to_string(i));
          return std::to_string(i);
        });
      } catch (const std::out_of_range& e) {
        results += std::string("[") + e.what() + "]";
      }
    }
    co_return results;
  };
  std::set<std::thread::id> ids;
  auto a = aio::spawn(caller(worker, ran, "a"), "a");
  auto b = aio::spawn(caller(worker, ran, "b"), "b");
  EXPECT_EQ(co_await a.join(), "012");
  EXPECT_EQ(co_await b.join(), "0[b fails once]2");
  // Four calls all report one thread id, and it differs from the loop's thread.
  for (int i = 0; i < 4; ++i) ids.insert(co_await worker->run([] { return std::this_thread::get_id(); }));
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_NE(*ids.begin(), std::this_thread::get_id());
}

TEST(AioWorker, CallsRunInOrderOnOneThreadOfItsOwnWithTheirOwnOutcomes) {
  aio::Worker worker;
  std::vector<std::string> ran;
  run(calls_on_a_worker(&worker, &ran));
  std::map<char, std::string> per_caller;
  // The calls interleave, so the log is grouped by caller through its first character before the
  // order is checked.
  for (const auto& r : ran) per_caller[r[0]] += r.substr(1);
  EXPECT_EQ(per_caller, (std::map<char, std::string>{{'a', "012"}, {'b', "02"}}));
  worker.join();
  EXPECT_TRUE(worker.joined());
  // After join, run throws logic_error.
  EXPECT_THROW(run(worker.run([] {})), std::logic_error);
}

// join() lets what was given run before the thread ends, also when its awaiter was
// cancelled and the loop is gone by the time it finishes.
Task<void> cancel_then_join(aio::Worker* worker, std::atomic<int>* finished) {
  // The worker call runs as a task of its own, so cancelling that task cancels only the awaiting
  // side.
  auto h = aio::spawn(worker->run([finished] {
    std::this_thread::sleep_for(100ms);
    ++*finished;
  }),
                      "slow");
  co_await aio::sleep(20ms);
  // The function is still sleeping at 20 ms. The awaiter ends cancelled while the function has not
  // finished.
  h.cancel();
  co_await h.wait_done();
  EXPECT_TRUE(h.cancelled());
  EXPECT_EQ(finished->load(), 0);
}

TEST(AioWorker, JoinWaitsForWhatWasGiven) {
  aio::Worker worker;
  std::atomic<int> finished{0};
  run(cancel_then_join(&worker, &finished));
  // join waits for the 100 ms function to finish, even though the loop that awaited it is already
  // gone.
  worker.join();
  EXPECT_EQ(finished.load(), 1);
}

Task<std::string> read_local() {
  // The yield lets the parent set "parent-2" before the child reads. The child still reads
  // "parent-1".
  co_await aio::yield_now();
  std::string before = request_id.get();
  request_id.set("child-changed");
  co_return before;
}

Task<std::vector<std::string>> child_inherits_at_spawn() {
  request_id.set("parent-1");
  auto child = aio::spawn(read_local(), "child");
  request_id.set("parent-2");  // after spawn: the child keeps what it was given
  std::vector<std::string> out;
  out.push_back(co_await child.join());
  out.push_back(request_id.get());  // the child's change stays in the child
  co_return out;
}

TEST(AioTaskLocal, ChildSeesParentValueAsAtSpawn) {
  EXPECT_EQ(run(child_inherits_at_spawn()), (std::vector<std::string>{"parent-1", "parent-2"}));
  EXPECT_EQ(request_id.get(), "none");  // nothing leaks to the thread outside tasks
}

Task<bool> current_task_identity() {
  // The root task started by run is expected to be named "main", and current_task must still be it
  // after a join and a sleep.
  auto me = aio::current_task();
  auto other = aio::spawn([]() -> Task<bool> { co_return aio::current_task().name() == "other"; }, "other");
  bool other_ok = co_await other.join();
  co_await aio::sleep(1ms);
  co_return other_ok&& aio::current_task() == me&& me.name() == "main";
}

TEST(AioTaskLocal, CurrentTaskFollowsTheCoroutine) { EXPECT_TRUE(run(current_task_identity())); }

// ---------------------------------------------------------------------------
// Primitives without cancellation

Task<std::string> primitives() {
  std::string out;
  // Five workers share two permits, so at most two are ever inside at once and `most` ends at 2.
  aio::Semaphore sem(2);
  int inside = 0, most = 0;
  std::vector<aio::Handle<void>> workers;
  for (int i = 0; i < 5; ++i) {
    workers.push_back(aio::spawn(
        [&sem, &inside, &most]() -> Task<void> {
          // The permit is released when this coroutine's scope ends.
          auto permit = co_await sem.acquire();
          most = std::max(most, ++inside);
          co_await aio::sleep(5ms);
          --inside;
        },
        "w"));
  }
  co_await aio::gather(std::move(workers));
  out += "sem" + std::to_string(most);

  aio::Future<std::string> fut;
  auto w1 = aio::spawn([fut]() -> Task<std::string> { co_return co_await fut.wait(); }, "w1");
  auto w2 = aio::spawn([fut]() -> Task<std::string> { co_return co_await fut.wait(); }, "w2");
  // The yield lets both waiters block before the result is set.
  co_await aio::yield_now();
  EXPECT_TRUE(fut.set_result("v"));
  // A second set_result returns false and leaves "v" in place, so both waiters get "v".
  EXPECT_FALSE(fut.set_result("again"));
  out += " " + co_await w1.join() + co_await w2.join();

  aio::Future<void> failed;
  // The future fails before anyone waits, so wait rethrows at once.
  failed.set_exception(std::make_exception_ptr(std::runtime_error("fx")));
  try {
    co_await failed.wait();
  } catch (const std::runtime_error& e) {
    out += std::string(" ") + e.what();
  }

  // With room for only two items, put blocks while the queue is full, so its size never goes above
  // 2.
  aio::Queue<int> q(2);
  std::vector<int> order;
  auto consumer = aio::spawn(
      [&q, &order]() -> Task<void> {
        for (int i = 0; i < 5; ++i) {
          order.push_back(co_await q.get());
        }
      },
      "consumer");
  for (int i = 0; i < 5; ++i) {
    co_await q.put(i);
    EXPECT_LE(q.size(), 2U);
  }
  co_await consumer.join();
  out += " q";
  for (int v : order) {
    out += std::to_string(v);
  }
  co_return out;
}

TEST(AioPrimitives, SemaphoreFutureQueue) { EXPECT_EQ(run(primitives()), "sem2 vv fx q01234"); }

Task<void> leftover() {
  aio::spawn(aio::sleep(10s), "forgotten");
  co_return;
}

TEST(AioRun, LeftoverTasksAreCancelledAtTheEnd) {
  auto start = aio::Clock::now();
  // run returns far short of the 10 s sleep, so the forgotten task was cancelled and no live task
  // remains.
  run(leftover());
  EXPECT_LT(aio::Clock::now() - start, 1s);
  EXPECT_TRUE(aio::detail::live_tasks().empty());
}

}  // namespace
