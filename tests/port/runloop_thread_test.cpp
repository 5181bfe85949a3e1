/*
 * Hands functions from requesting threads to a run loop's own thread and checks what comes back:
 * the returned pointer, the error number, and the name the loop's thread carries while the
 * function runs. The guard Loop creates such a loop and, at scope end, stops it from its own
 * thread before dropping the reference; the test that ends its loop itself does without the guard.
 * Further tests cover a detached thread, runtime instances whose type is found by name, and error
 * objects. Results written by other threads are read only after a join, a finished wait or a
 * future.
 */
#include "port/runloop_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/omnivel/log.h"

#include "support/wait.h"

namespace ovd {
namespace {

using basalt::BSRunLoop;
using omnivel::log_get_thread_name;
using omnivel::log_set_thread_name;

std::string thread_name() {
  // A thread without a name yields null here, and a std::string must not be built from null, so it
  // becomes "".
  const char* n = log_get_thread_name();
  return n != nullptr ? n : "";
}

struct Loop {
  explicit Loop(const char* name) : rl(create_runloop_thread(name)) {}
  ~Loop() {
    // A failed creation leaves rl null; the test's ASSERT_NE then returns early, yet this
    // destructor still runs.
    if (rl == nullptr) return;
    int err = 0;
    // The stop has to run on the loop's own thread, because from another thread it only restarts
    // the loop. The first rl is where to run, the second is the argument handed to
    // stop_current_runloop. Waiting for it keeps the release below from overtaking the stop.
    perform_on_runloop_and_wait(rl, stop_current_runloop, rl, &err);
    basalt::bs_release(rl);
  }
  BSRunLoop* rl;
};

TEST(RunloopThread, PerformsFromSeveralThreadsEachGetTheirOwnResult) {
  Loop loop("worker_rl");
  ASSERT_NE(loop.rl, nullptr);

  struct Call {
    int input;
    std::thread::id ran_on;
    std::string name_inside;
  };
  auto fn = [](void* arg) -> void* {
    auto* c = static_cast<Call*>(arg);
    c->ran_on = std::this_thread::get_id();
    c->name_inside = thread_name();
    // The result travels as an integer inside the pointer, so nothing is allocated: input 3007
    // comes back as 30070.
    return reinterpret_cast<void*>(static_cast<intptr_t>(c->input * 10));
  };

  constexpr int kThreads = 8, kCalls = 50;
  std::vector<std::thread> threads;
  // Every slot exists before the first thread starts, and each call has its own, so the pointers
  // handed to the loop stay valid and no lock is needed.
  std::vector<std::vector<Call>> calls(kThreads, std::vector<Call>(kCalls));
  // The callers only count mismatches; the total is checked once, after the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread::id> loop_threads(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      log_set_thread_name(("caller-" + std::to_string(t)).c_str());
      for (int i = 0; i < kCalls; ++i) {
        Call& c = calls[t][i];
        // The input is unique per call: thread 3, call 7 sends 3007 and must get 30070. A result
        // delivered to the wrong caller therefore shows up.
        c.input = t * 1000 + i;
        // Starts at -1 so that an error number left unwritten counts as a failure, not as success.
        int err = -1;
        void* r = perform_on_runloop_and_wait(loop.rl, +fn, &c, &err);
        if (err != 0 || reinterpret_cast<intptr_t>(r) != c.input * 10) ++wrong;
      }
      // After 50 calls the requester must still have its own name; only the loop's thread is
      // renamed for a call.
      if (thread_name() != "caller-" + std::to_string(t)) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  std::thread::id loop_thread = calls[0][0].ran_on;
  EXPECT_NE(loop_thread, std::this_thread::get_id());
  for (int t = 0; t < kThreads; ++t) {
    for (const Call& c : calls[t]) {
      EXPECT_EQ(c.ran_on, loop_thread) << "every function runs on the loop's thread";
      EXPECT_EQ(c.name_inside, "worker_rl(for-caller-" + std::to_string(t) + ")");
    }
  }
}

TEST(RunloopThread, OwnThreadRunsInlineAndNamesAreCutAndRestored) {
  Loop loop("rl");
  ASSERT_NE(loop.rl, nullptr);
  struct Probe {
    BSRunLoop* rl;
    std::string outer, inner, after;
    int inner_err = -1;
  } p{loop.rl, "", "", "", -1};
  auto outer = [](void* arg) -> void* {
    auto* pr = static_cast<Probe*>(arg);
    // Recorded before the nested call, so outer and inner can be compared to show that nesting
    // changes nothing.
    pr->outer = thread_name();
    // A perform on the loop's own thread calls the function directly, without deadlock.
    void* r = perform_on_runloop_and_wait(pr->rl, +[](void* a) -> void* {
      static_cast<Probe*>(a)->inner = thread_name();
      return a;
    }, pr, &pr->inner_err);
    return r;
  };
  std::string long_name(100, 'n');
  log_set_thread_name(long_name.c_str());
  int err = -1;
  // The inner function returns its argument and the outer one passes that on, so getting &p back
  // proves that both results came through.
  EXPECT_EQ(perform_on_runloop_and_wait(loop.rl, +outer, &p, &err), &p);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(p.inner_err, 0);
  // "rl(for-" has 7 characters, so the full name would be 7 + 100 + 1 = 108 long. Cut to 79 it
  // keeps 72 of the n's and loses the closing parenthesis.
  std::string expected = ("rl(for-" + long_name + ")").substr(0, 79);
  EXPECT_EQ(p.outer, expected);
  EXPECT_EQ(p.inner, expected) << "the inline call keeps the name";
  EXPECT_EQ(thread_name(), long_name);

  p.after = "";
  perform_on_runloop_and_wait(loop.rl, +[](void* a) -> void* {
    static_cast<Probe*>(a)->after = thread_name();
    return nullptr;
  }, &p);
  EXPECT_EQ(p.after, expected);

  // A requester without a name shows as "?".
  log_set_thread_name(nullptr);
  // Had the earlier long name stuck to the loop's thread, it would show up in this one. The plain
  // "rl" in front proves that each call starts from the loop's own name.
  perform_on_runloop_and_wait(loop.rl, +[](void* a) -> void* {
    static_cast<Probe*>(a)->after = thread_name();
    return nullptr;
  }, &p);
  EXPECT_EQ(p.after, "rl(for-?)");
}

TEST(RunloopThread, StopEndsThreadAndPendingRequestsFail) {
  BSRunLoop* rl = create_runloop_thread("stopping");
  ASSERT_NE(rl, nullptr);

  // The function running on the loop waits until a second request is queued behind it, then
  // stops the loop from its own thread.
  struct Ctx {
    BSRunLoop* rl;
    std::atomic<bool> first_started{false};
    std::atomic<bool> second_ran{false};
  } ctx{rl};
  auto first = [](void* arg) -> void* {
    auto* c = static_cast<Ctx*>(arg);
    c->first_started = true;
    // The request being run is not counted as pending, so 1 means that the second one is queued.
    // On a timeout the null result makes the check of ra.first fail.
    if (!ovd::testing::wait_until([&] { return runloop_thread_pending(c->rl) == 1; })) return nullptr;
    stop_current_runloop(c->rl);
    return arg;
  };
  auto second = [](void* arg) -> void* {
    static_cast<Ctx*>(arg)->second_ran = true;
    return arg;
  };
  // The async policy forces a real thread. A deferred task would not start before get(), and the
  // wait for first_started would run out.
  std::future<std::pair<void*, int>> a = std::async(std::launch::async, [&] {
    int err = -1;
    void* r = perform_on_runloop_and_wait(rl, +first, &ctx, &err);
    return std::make_pair(r, err);
  });
  // The second request may be posted only once the first is running; otherwise it could be served
  // first and set second_ran.
  ASSERT_TRUE(ovd::testing::wait_until([&] { return ctx.first_started.load(); }));
  int err2 = -1;
  void* r2 = nullptr;
  std::thread b([&] { r2 = perform_on_runloop_and_wait(rl, +second, &ctx, &err2); });
  auto ra = a.get();
  b.join();
  EXPECT_EQ(ra.first, &ctx);
  // The function that stops the loop still delivers its own result: its requester sees &ctx and
  // error 0.
  EXPECT_EQ(ra.second, 0);
  EXPECT_FALSE(ctx.second_ran.load()) << "a request left pending at the end is not run";
  EXPECT_EQ(r2, nullptr);
  // A request queued when the loop ends gets ECANCELED; one made after the end, as below, gets
  // ESRCH.
  EXPECT_EQ(err2, ECANCELED);

  // A stopped loop refuses at once.
  int err3 = -1;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(perform_on_runloop_and_wait(rl, +second, &ctx, &err3), nullptr);
  EXPECT_EQ(err3, ESRCH);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(ctx.second_ran.load());
  basalt::bs_release(rl);
}

TEST(RunloopThread, StopFromAnotherThreadOnlyRestartsTheLoop) {
  Loop loop("survivor");
  ASSERT_NE(loop.rl, nullptr);
  // Not on the loop's thread: the loop returns and runs again.
  stop_current_runloop(loop.rl);
  int err = -1;
  int value = 5;
  // Getting the address of value back shows that the loop still serves requests after the stop. It
  // goes on running until the guard's destructor ends it.
  EXPECT_EQ(perform_on_runloop_and_wait(loop.rl, +[](void* a) -> void* { return a; }, &value, &err),
            &value);
  EXPECT_EQ(err, 0);
}

TEST(RunloopThread, LoopsThatAreNotRunLoopThreadsRefuseAtOnce) {
  int err = -1;
  int value = 0;
  auto fn = +[](void* a) -> void* {
    // Counts its runs, so value staying 0 at the end proves that no refused call ran the function.
    ++*static_cast<int*>(a);
    return a;
  };
  EXPECT_EQ(perform_on_runloop_and_wait(nullptr, fn, &value, &err), nullptr);
  EXPECT_EQ(err, ESRCH);
  std::thread other([&] {
    // Resets err, which still holds ESRCH from the null loop; without this a call that never wrote
    // it would pass.
    err = -1;
    EXPECT_EQ(perform_on_runloop_and_wait(basalt::bs_runloop_get_main(), fn, &value, &err), nullptr);
  });
  other.join();
  EXPECT_EQ(err, ESRCH);
  EXPECT_EQ(value, 0);
}

TEST(RunloopThread, DetachedThreadRuns) {
  std::promise<int> done;
  auto fut = done.get_future();
  pthread_t t = pthread_create_detached(
      [](void* arg) -> void* {
        static_cast<std::promise<int>*>(arg)->set_value(42);
        return nullptr;
      },
      &done);
  EXPECT_NE(t, pthread_t{});
  // A detached thread cannot be joined, so this blocking get() is what makes the test wait for it.
  EXPECT_EQ(fut.get(), 42);
}

// The finalizer is passed as a plain function pointer and can capture nothing, so its count has to
// live outside the test.
std::atomic<int> g_finalized{0};

TEST(RuntimeInstance, TypeRegisteredOnceInstancesZeroedFinalizerRuns) {
  const basalt::BSString* key = basalt::bs_string_constant("struct test_record");
  auto fin = [](basalt::BSTypeRef) { ++g_finalized; };
  std::vector<basalt::BSObject*> made(16, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      basalt::BSString* own_key = basalt::bs_string_create_with_cstring(nullptr, "struct test_record");
      // Odd turns pass a string object of their own, even turns the shared constant. The text is
      // the same, so all 16 threads must end up with one type, even though own_key is released
      // right afterwards.
      made[i] = OVRuntimeCreateInstance(i % 2 ? own_key : key, "struct test_record", +fin, 200);
      basalt::bs_release(own_key);
    });
  }
  for (auto& t : threads) t.join();
  for (basalt::BSObject* o : made) {
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(basalt::bs_get_type_id(o), basalt::bs_get_type_id(made[0]))
        << "one type per name, whichever thread came first";
    auto* bytes = static_cast<unsigned char*>(basalt::bs_runtime_instance_bytes(o));
    for (int k = 0; k < 200; ++k) ASSERT_EQ(bytes[k], 0);
    // All 16 objects are alive here, so if two shared storage, the zero check of the later one
    // would meet 0xAB. It also writes the full 200 bytes asked for.
    std::memset(bytes, 0xAB, 200);
  }
  basalt::BSObject* other = OVRuntimeCreateInstance(basalt::bs_string_constant("struct other"),
                                                    "struct other", nullptr, 8);
  EXPECT_NE(basalt::bs_get_type_id(other), basalt::bs_get_type_id(made[0]));
  basalt::bs_release(other);

  g_finalized = 0;
  // With this extra reference made[0] outlives the loop below: 16 releases finalize 15 objects,
  // and the last release brings the count to 16.
  basalt::bs_retain(made[0]);
  for (basalt::BSObject* o : made) basalt::bs_release(o);
  EXPECT_EQ(g_finalized.load(), 15);
  basalt::bs_release(made[0]);
  EXPECT_EQ(g_finalized.load(), 16);
}

TEST(ErrorObject, DescriptionAndUnderlyingError) {
  const basalt::BSString* domain = basalt::bs_string_constant("test.domain");
  basalt::BSError* plain = create_error_with_description(domain, 7, nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  // With neither a description nor an underlying error, no dictionary is made at all.
  EXPECT_EQ(basalt::bs_error_get_user_info(plain), nullptr);
  EXPECT_EQ(basalt::bs_error_get_code(plain), 7);
  EXPECT_TRUE(basalt::bs_equal(basalt::bs_error_get_domain(plain), domain));

  basalt::BSError* full = create_error_with_description(domain, -3, "disk is full", plain);
  ASSERT_NE(full, nullptr);
  const basalt::BSDictionary* info = basalt::bs_error_get_user_info(full);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(basalt::bs_dictionary_get_value(info, basalt::bs_error_underlying_error_key()), plain);
  basalt::BSString* text = basalt::bs_error_copy_description(full);
  EXPECT_STREQ(basalt::bs_string_get_cstring(text), "disk is full");
  basalt::bs_release(text);
  basalt::bs_release(plain);  // the error keeps its underlying error alive
  // One reference is left, the dictionary's, so creating the error leaked none. From here on plain
  // may be reached only through info, and only until full is released.
  EXPECT_EQ(basalt::bs_get_retain_count(
                basalt::bs_dictionary_get_value(info, basalt::bs_error_underlying_error_key())),
            1);
  basalt::bs_release(full);

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text is invalid
  // and no error object is made.
  EXPECT_EQ(create_error_with_description(domain, 1, "bad \xC3\x28 text", nullptr), nullptr);
}

}  // namespace
}  // namespace ovd
