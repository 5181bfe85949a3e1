// The real service tables along the data path: every entry is set, so that no step of a
// transfer, its completion or its going live calls through an empty slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tracking/coordinated_fsevent.h"
#include "tracking/coordinated_tasks.h"
#include "tracking/fs_update_services.h"
#include "tracking/transaction.h"
#include "transfer/download_complete.h"
#include "transfer/file_transfer_services.h"
#include "transfer/ftr_callbacks.h"
#include "transfer/make_live.h"

namespace ovd::testing {
namespace {

// The indexes of the empty slots of a table made only of function pointers.
template <typename Table>
std::vector<size_t> empty_slots(const Table& table) {
  using slot = void (*)();
  static_assert(sizeof(Table) % sizeof(slot) == 0, "a table of function pointers only");
  std::vector<size_t> empty;
  for (size_t i = 0; i < sizeof(Table) / sizeof(slot); ++i) {
    slot s;
    std::memcpy(&s, reinterpret_cast<const char*>(&table) + i * sizeof(slot), sizeof s);
    if (s == nullptr) empty.push_back(i);
  }
  return empty;
}

TEST(DataPathServices, EveryRealServiceIsSet) {
  const struct {
    const char* table;
    std::vector<size_t> empty;
  } cases[] = {
      {"file transfer", empty_slots(file_transfer_default_services())},
      {"transfer engine callbacks", empty_slots(ftr_default_services())},
      {"download completion", empty_slots(download_complete_default_services())},
      {"making live", empty_slots(make_live_default_services())},
      {"package transactions", empty_slots(transaction_default_services())},
      {"coordinated tasks", empty_slots(coordinated_tasks_default_services())},
      {"package events", empty_slots(coordinated_fsevent_default_services())},
      {"file system updates", empty_slots(fs_update_default_services())},
  };
  for (const auto& c : cases) {
    std::string slots;
    for (size_t i : c.empty) slots += " " + std::to_string(i);
    EXPECT_TRUE(c.empty.empty()) << c.table << " has empty slots:" << slots;
  }
}

}  // namespace
}  // namespace ovd::testing
