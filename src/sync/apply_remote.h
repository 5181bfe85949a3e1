// Applying remote items: the checks that run on items the sync engine received.
//
// Not built yet: the call below logs that it is not available and fails.
#pragma once

namespace ovd {

struct item_info;

// Iteration callback over the items marked is-dup: validates one of them. 0 to go on.
int validate_item_cb(void* ctx, item_info* ii);

}  // namespace ovd
