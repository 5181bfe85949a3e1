#include "platform/omnivel/test_hooks.h"

#include <mutex>
#include <string>

namespace ovd::omnivel {

std::atomic<int> trelk_switch{0};

namespace {
std::mutex g_hook_mu;
std::function<void(std::string_view)>& receiver() {
  static auto* r = new std::function<void(std::string_view)>;
  return *r;
}
}  // namespace

int send_test_hook(const char* text, size_t len) {
  if (text == nullptr) return 0;
  std::function<void(std::string_view)> r;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    r = receiver();
  }
  // Called outside the lock so that a receiver may itself send hooks or log.
  if (r) r(std::string_view(text, len));
  return 0;
}

void set_test_hook_receiver(std::function<void(std::string_view)> r) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  receiver() = std::move(r);
}

}  // namespace ovd::omnivel
