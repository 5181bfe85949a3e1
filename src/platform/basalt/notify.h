// The distributed notification centre, in-process: observers registered by name receive every
// notification posted under that name, on the posting thread, in the order they registered.
// There is no other process to tell, so a post with no observer goes nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ovd::basalt {

using bs_notification_observer = std::function<void(const std::string& name)>;

// Registers an observer of name; the result identifies it for removal (never 0).
uint64_t bs_notification_add_observer(const std::string& name, bs_notification_observer fn);
void bs_notification_remove_observer(uint64_t token);
// Delivers to the observers of name (called without the centre's lock held, so an observer may
// post or remove observers). The object and user information of a post are always none here.
void bs_notification_post(const std::string& name);

}  // namespace ovd::basalt
