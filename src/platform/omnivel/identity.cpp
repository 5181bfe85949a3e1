#include "platform/omnivel/identity.h"

#include <atomic>
#include <memory>
#include <new>

namespace ovd::omnivel {

struct identity_object {
  std::atomic<int> holds{1};
  std::string name;
};

identity_object* identity_object_create(const std::string& name) {
  try {
    auto obj = std::make_unique<identity_object>();
    obj->name = name;
    return obj.release();  // the holds count owns it from here
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

identity_object* identity_object_retain(identity_object* obj) {
  if (obj != nullptr) obj->holds.fetch_add(1, std::memory_order_relaxed);
  return obj;
}

void identity_object_release(identity_object* obj) {
  if (obj != nullptr && obj->holds.fetch_sub(1, std::memory_order_acq_rel) == 1)
    std::unique_ptr<identity_object> last(obj);
}

bool identity_object_equal(const identity_object* a, const identity_object* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->name == b->name;
}

int identity_object_holds(const identity_object* obj) {
  return obj != nullptr ? obj->holds.load(std::memory_order_relaxed) : 0;
}

}  // namespace ovd::omnivel
