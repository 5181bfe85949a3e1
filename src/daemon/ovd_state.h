// The daemon-state record: one per running daemon, shared by every subsystem.
// Each module adds the fields it owns, in a group of its own.
#pragma once

#include "port/allocator.h"

namespace ovd {

struct ovd_state {
  // Transfer-buffer allocator: pool, tables, lock and condition.
  ovd_allocator_state allocator;
};

}  // namespace ovd
