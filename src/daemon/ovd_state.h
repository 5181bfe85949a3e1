// The daemon-state record: one per running daemon, shared by every subsystem.
// Each module adds the fields it owns, in a group of its own.
#pragma once

namespace ovd {

struct ovd_state {
};

}  // namespace ovd
