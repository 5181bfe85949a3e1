#include "platform/basalt/notify.h"

#include <mutex>
#include <utility>
#include <vector>

namespace ovd::basalt {

namespace {

struct observer_entry {
  uint64_t token;
  std::string name;
  bs_notification_observer fn;
};

std::mutex g_notify_mu;
uint64_t g_next_token = 1;
std::vector<observer_entry>& observers() {
  static auto* v = new std::vector<observer_entry>;
  return *v;
}

}  // namespace

uint64_t bs_notification_add_observer(const std::string& name, bs_notification_observer fn) {
  std::lock_guard<std::mutex> g(g_notify_mu);
  const uint64_t token = g_next_token++;
  observers().push_back({token, name, std::move(fn)});
  return token;
}

void bs_notification_remove_observer(uint64_t token) {
  std::lock_guard<std::mutex> g(g_notify_mu);
  auto& v = observers();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->token == token) {
      v.erase(it);
      return;
    }
  }
}

void bs_notification_post(const std::string& name) {
  std::vector<bs_notification_observer> targets;
  {
    std::lock_guard<std::mutex> g(g_notify_mu);
    for (const auto& e : observers())
      if (e.name == name) targets.push_back(e.fn);
  }
  for (auto& fn : targets) fn(name);
}

}  // namespace ovd::basalt
