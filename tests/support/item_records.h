// Item records for tests that read only ids, ranks, state and memberships.
#pragma once

#include <cstdint>

#include "itemdb/item.h"

namespace ovd::testing {

// A zeroed record with the given fields. The membership ids (pos + rem of them) are borrowed,
// not owned: never pass the record to free_item_info_fields.
inline item_info item_change(uint64_t item_id, uint64_t change_id, uint64_t local_rank,
                             uint64_t state = 0, uint16_t pos = 0, uint16_t rem = 0,
                             const uint64_t* ids = nullptr) {
  item_info ii{};
  ii.item_id = item_id;
  ii.change_id = change_id;
  ii.local_rank = local_rank;
  ii.state = state;
  ii.pos_membership_count = pos;
  ii.rem_membership_count = rem;
  if (pos + rem == 1) ii.membership = ids[0];
  else if (pos + rem > 1) ii.membership_array = const_cast<uint64_t*>(ids);
  return ii;
}

}  // namespace ovd::testing
