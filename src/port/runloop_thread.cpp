#include "port/runloop_thread.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/omnivel/log.h"
#include "port/ovd_files.h"

namespace ovd {

using basalt::BSRunLoop;

namespace {

// One perform request that crosses threads; it lives on the requester's stack.
struct work_item {
  runloop_function fn = nullptr;
  void* arg = nullptr;
  std::string requester;  // the requester's log name, empty when it has none
  std::mutex mu;
  std::condition_variable cv;
  void* result = nullptr;
  int error = 0;
  bool done = false;
};

// What the registry knows of one run-loop thread.
struct loop_record {
  explicit loop_record(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::deque<work_item*> queue;
  bool accepting = true;  // cleared when the thread stops
};

struct start_record {
  std::mutex mu;
  std::condition_variable cv;
  BSRunLoop* rl = nullptr;
  std::string name;
};

std::mutex g_registry_mutex;
std::unordered_map<BSRunLoop*, std::shared_ptr<loop_record>>& registry() {
  static auto& table =
      *std::make_unique<std::unordered_map<BSRunLoop*, std::shared_ptr<loop_record>>>().release();
  return table;
}

thread_local int t_keep_running = 0;
thread_local loop_record* t_record = nullptr;

void complete(work_item* item, void* result, int error) {
  std::lock_guard<std::mutex> lock(item->mu);
  item->result = result;
  item->error = error;
  item->done = true;
  item->cv.notify_one();
}

void runloop_perform_one(work_item* item) {
  const char* current = omnivel::log_get_thread_name();
  std::string saved = current != nullptr ? current : "";
  char name[80];
  ovd_snprintf(name, sizeof name, "%s(for-%s)", saved.empty() ? "?" : saved.c_str(),
               item->requester.empty() ? "?" : item->requester.c_str());
  omnivel::log_set_thread_name(name);
  void* result = item->fn(item->arg);
  omnivel::log_set_thread_name(saved.empty() ? nullptr : saved.c_str());
  complete(item, result, 0);
}

void runloop_source_perform(const std::shared_ptr<loop_record>& rec) {
  std::deque<work_item*> batch;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    batch.swap(rec->queue);
  }
  for (work_item* item : batch) runloop_perform_one(item);
}

void runloop_thread_main(const std::shared_ptr<start_record>& start) {
  omnivel::log_set_thread_name(start->name.c_str());
  BSRunLoop* rl = basalt::bs_runloop_get_current();
  auto rec = std::make_shared<loop_record>(start->name);
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    registry()[rl] = rec;
  }
  t_record = rec.get();
  {
    std::lock_guard<std::mutex> lock(start->mu);
    basalt::bs_retain(rl);  // the creator's reference
    start->rl = rl;
    start->cv.notify_one();
  }
  t_keep_running = 1;
  while (t_keep_running != 0) basalt::bs_runloop_run();

  std::deque<work_item*> left;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    rec->accepting = false;
    left.swap(rec->queue);
    registry().erase(rl);
  }
  t_record = nullptr;
  if (!left.empty())
    OVLOG_WARN("run loop thread %s ended with %d requests pending\n", rec->name.c_str(),
               static_cast<int>(left.size()));
  for (work_item* item : left) complete(item, nullptr, ECANCELED);
}

void* runloop_thread_start(void* arg) {
  std::unique_ptr<std::shared_ptr<start_record>> start(static_cast<std::shared_ptr<start_record>*>(arg));
  runloop_thread_main(*start);
  return nullptr;
}

}  // namespace

BSRunLoop* create_runloop_thread(const char* name) {
  auto start = std::make_shared<start_record>();
  start->name = name != nullptr ? name : "";
  auto arg = std::make_unique<std::shared_ptr<start_record>>(start);
  pthread_t thread;
  int r = ::pthread_create(&thread, nullptr, runloop_thread_start, arg.get());
  if (r != 0) {
    OVLOG_ERR("can't start run loop thread %s: %s\n", start->name.c_str(), std::strerror(r));
    return nullptr;
  }
  arg.release();  // the thread owns it now
  ::pthread_detach(thread);
  std::unique_lock<std::mutex> lock(start->mu);
  start->cv.wait(lock, [&] { return start->rl != nullptr; });
  return start->rl;
}

void* perform_on_runloop_and_wait(BSRunLoop* rl, runloop_function fn, void* arg, int* error) {
  if (error != nullptr) *error = 0;
  if (rl != nullptr && basalt::bs_runloop_peek_current() == rl) return fn(arg);

  work_item item;
  item.fn = fn;
  item.arg = arg;
  if (const char* n = omnivel::log_get_thread_name()) item.requester = n;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = rl != nullptr ? registry().find(rl) : registry().end();
    if (it == registry().end() || !it->second->accepting) {
      OVLOG_ERR("perform on run loop %p, which is not running\n", static_cast<void*>(rl));
      if (error != nullptr) *error = ESRCH;
      return nullptr;
    }
    std::shared_ptr<loop_record> rec = it->second;
    rec->queue.push_back(&item);
    basalt::bs_runloop_perform(rl, [rec] { runloop_source_perform(rec); });
  }
  std::unique_lock<std::mutex> lock(item.mu);
  item.cv.wait(lock, [&] { return item.done; });
  if (error != nullptr) *error = item.error;
  return item.result;
}

void* stop_current_runloop(void* arg) {
  auto* rl = static_cast<BSRunLoop*>(arg);
  t_keep_running = 0;
  if (t_record != nullptr && basalt::bs_runloop_peek_current() == rl) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    t_record->accepting = false;
  }
  basalt::bs_runloop_stop(rl);
  return nullptr;
}

size_t runloop_thread_pending(BSRunLoop* rl) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto it = registry().find(rl);
  return it == registry().end() ? 0 : it->second->queue.size();
}

pthread_t pthread_create_detached(void* (*start)(void*), void* arg) {
  pthread_t thread{};
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int r = ::pthread_create(&thread, &attr, start, arg);
  ::pthread_attr_destroy(&attr);
  if (r != 0) {
    thread = pthread_t{};
    std::printf("%s(%p, %p): pthread_create() failed: %s (%d)\n", "pthread_create_detached",
                reinterpret_cast<void*>(start), arg, std::strerror(r), r);
    std::fflush(stdout);
  }
  return thread;
}

namespace {

struct own_type {
  const basalt::BSString* key;
  basalt::BSRuntimeClass cls;
  basalt::BSTypeID id;
};

}  // namespace

basalt::BSObject* OVRuntimeCreateInstance(const basalt::BSString* key, const char* name,
                                          void (*finalizer)(basalt::BSTypeRef), size_t size) {
  static std::mutex mu;
  static auto& types = *std::make_unique<std::deque<own_type>>().release();
  basalt::BSTypeID id = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const own_type& t : types) {
      if (basalt::bs_equal(t.key, key)) {
        id = t.id;
        break;
      }
    }
    if (id == 0) {
      basalt::bs_retain(key);
      types.push_back(own_type{key, basalt::BSRuntimeClass{0, name, finalizer}, 0});
      types.back().id = basalt::bs_runtime_register_class(&types.back().cls);
      id = types.back().id;
    }
  }
  return basalt::bs_runtime_create_instance(basalt::kBSAllocatorDefault, id, size);
}

basalt::BSError* create_error_with_description(const basalt::BSString* domain, int32_t code,
                                               const char* description,
                                               const basalt::BSError* underlying) {
  if (description == nullptr && underlying == nullptr)
    return basalt::bs_error_create(basalt::kBSAllocatorDefault, domain, code, nullptr);
  basalt::BSDictionary* info = basalt::bs_dictionary_create_mutable(
      basalt::kBSAllocatorDefault, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
  if (description != nullptr) {
    basalt::BSString* s = basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, description);
    if (s == nullptr) {
      basalt::bs_release(info);
      return nullptr;
    }
    basalt::bs_dictionary_set_value(info, basalt::bs_error_description_key(), s);
    basalt::bs_release(s);
  }
  if (underlying != nullptr)
    basalt::bs_dictionary_set_value(info, basalt::bs_error_underlying_error_key(), underlying);
  basalt::BSError* e = basalt::bs_error_create(basalt::kBSAllocatorDefault, domain, code, info);
  basalt::bs_release(info);
  return e;
}

}  // namespace ovd
