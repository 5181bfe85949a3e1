// Item status for client processes: changes of an item's state are queued for the clients that
// registered for item status.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;
namespace omnivel {
struct SRClient;
}

// Compares the record's state with its stored state and queues the change for the registered
// clients; does nothing when no client has registered. The db routines call it after a row
// write, with their flags plus 8 (db lock held).
//
// Clients cannot register yet, so there is never anyone to tell and the call does nothing.
void note_item_status_change(ovd_state* ovd, const item_info* ii, int flags);

// Until clients can register, a test may watch the calls (null: nobody watches).
using item_status_observer = void (*)(ovd_state* ovd, const item_info* ii, int flags);
void set_item_status_observer(item_status_observer observer);

// Removes every item-status registration of a client; called when the client disconnects.
//
// Clients cannot register yet, so there is nothing to remove.
void item_status_remove_client(ovd_state* ovd, omnivel::SRClient* client);

// Until clients can register, a test may watch the removals (null: nobody watches).
using item_status_client_observer = void (*)(ovd_state* ovd, omnivel::SRClient* client);
void set_item_status_remove_client_observer(item_status_client_observer observer);

// Sets up the item-status machinery of a new daemon state. 0, or -1.
// Not available yet: logs so and returns 0 with nothing set up, since nothing can register.
int item_status_init(ovd_state* ovd);

// Tells clients that an item's id changed (registrations, progress and cached status move to the
// new id). Nobody can have registered yet, so there is nothing to move.
void note_item_id_change(ovd_state* ovd, uint64_t old_id, uint64_t new_id);

}  // namespace ovd
