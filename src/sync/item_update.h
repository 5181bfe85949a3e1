// Item updates on the wire: the item-file command, its sender, its parser and handler, and the
// processing of one received item: the sender's rights per collection, then the package
// transaction a package's root opens and closes around its members, then the apply.
//
// A peer that is not of this device's network changes an item only through a collection in which
// its proved identity is a member: an item that names no collection is dropped.
#pragma once

#include <cstdint>

#include "sync/update_plan.h"

namespace ovd {

struct item_filter_ctx;
struct item_info;
struct msg_context;
struct msg_reader;
struct ovd_state;
struct peer_state;

// Package-transaction status bits and the part of the root's plan flags that is kept (the
// package-update and package-refresh flags are the plan's own).
constexpr uint32_t kPkgTxnRootSkipped = 0x1;
constexpr uint32_t kPkgTxnAborted = 0x2;
constexpr uint32_t kPkgTxnRootFlag80000 = 0x4;
constexpr uint32_t kPkgTxnApplyingMembers = 0x8;
constexpr uint32_t kPkgTxnRootDataDropped = 0x10;
// The root's failed apply left db work behind: the package stays open to the end of the message,
// which is then rolled back whole.
constexpr uint32_t kPkgTxnRollBack = 0x20;
constexpr uint32_t kPkgPlanMask = 0xcc00;
constexpr uint32_t kPlanApplyFlags = 0x4000;
constexpr uint32_t kPlanPkgKeep = 0x8000;
constexpr uint32_t kPlanFlag80000 = 0x80000;

// Identity rights that limit what a peer may change.
constexpr uint32_t kRightsReadOnly = 0x1;

// Appends the item's item-file command to the context's outgoing message. 0, or -1.
int send_item_update(item_info* ii, item_filter_ctx* ctx);

// Fills the zeroed record from the reader's current item-file line and what follows it. 0, -1,
// or 22 for a metadata blob of size 0.
int parse_item_update(peer_state* peer, item_info* ii, msg_reader* r);

// Handler of item-file.
int handle_item_update(peer_state* peer, msg_context* received, msg_context* reply,
                       msg_reader* r);

// Filters and applies one received item, and frees the record's fields. 0.
int process_item_update(peer_state* peer, item_info* ii);

// Processes the items queued while the item cache batched its fetches, in arrival order.
void process_preparsed_items(peer_state* peer);
// Drops the queued items without processing them.
void free_preparsed_items(ovd_state* ovd);

// Package-member callbacks used when a package transaction is closed. Each returns 0.
int bump_pkg_item_local_rank(ovd_state* ovd, item_info* member);
int delete_stale_pkg_file_item(ovd_state* ovd, item_info* member);
int delete_stale_pkg_dir_item(ovd_state* ovd, item_info* member);

}  // namespace ovd
