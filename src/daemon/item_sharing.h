// Sharing an item: a public link to the item at a path, with its expiration date.
//
// Not available yet: the request logs so and answers an error (comes with item sharing).
#pragma once

#include <string>

#include "platform/basalt/values.h"

namespace ovd {

struct ovd_state;

// What a sharing request yields; each part may be absent.
struct sharing_result {
  std::string url;                      // empty: none
  bool has_expiration = false;
  double expiration = 0;                // absolute time, seconds
  basalt::BSDictionary* error = nullptr;  // owned: the caller releases it
};

// Asks for the link of the item at path. Fills what the answer has.
void copy_sharing_url_for_path(ovd_state* ovd, const char* path, sharing_result* out);

}  // namespace ovd
