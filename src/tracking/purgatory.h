// Purgatory: deleted items kept for a while in each root's private folder.
//
// Not available yet: purging does nothing.
#pragma once

namespace ovd {
struct ovd_state;
// Removes what has been in the roots' purgatories long enough.
void purge_purgatory(ovd_state* ovd);
}  // namespace ovd
