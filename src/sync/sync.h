// Handling a received metadata message: the command tables, the checks every handler makes on
// its lines, the dispatch loop, the init exchange and handle_msg, which runs one message inside
// one item-db transaction and composes the reply.
//
// Init lines are claims of the sender: of its flags only the low half is taken, and never the
// cloud marks (cloud status comes from this device's own cloud connection); whether the peer is
// of this device's network is computed from the identities it proved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "itemdb/item_flags.h"
#include "sync/msg_io.h"
#include "transfer/http.h"

namespace ovd {

struct ovd_state;
struct peer_state;

// A command handler: the reader's current line is the command's first line, split into words.
// Negative is a failure of the whole message.
using msg_handler = int (*)(peer_state* peer, msg_context* received, msg_context* reply,
                            msg_reader* r);

struct msg_command {
  const char* name;
  msg_handler handler;  // null: known but not handled here
};

constexpr size_t kSyncCommandCount = 11;
// The commands of a sync message, then a null entry.
extern const msg_command sync_command_table[kSyncCommandCount + 1];
// The one command of an init message.
extern const msg_command init_command_table[2];

constexpr unsigned kProtocolMajor = 17;
constexpr unsigned kProtocolMinor = 2;

// Peer flags the dispatch loop and the init exchange use that have no name elsewhere.
constexpr uint64_t kPeerIncompatibleProtocol = 1ULL << 50;
constexpr uint64_t kPeerStopDispatch = 1ULL << 53;
// What an init line may set: the low half, without the cloud marks.
constexpr uint64_t kInitFlagsTaken = 0xFFFFFFFFULL & ~(kPeerNimbrel | kPeerFakeNbl);

// Checks the reader's current line: 0 when it may be handled; -1 when it has fewer words than
// min_words; -2 when cmd is given and the line is empty or starts with another word. A line with
// more than max_words is handled as if it had max_words (a notice is logged). Lines are logged
// whole unless the reader's secret_lines mark is set: then only the first word and the count.
int check_parameters_for_cmd(int max_words, int min_words, const char* cmd, msg_reader* r,
                             const char* caller = __builtin_FUNCTION(),
                             int line = __builtin_LINE());

// Reads the message line by line and hands each command of the table to its handler. The count
// of lines dispatched (known, unknown and handler-less alike) when the message ended with its
// empty line or the daemon is stopping; -1 on a read error or a failed handler. *init_seen
// (when given) is set once handle_init was called.
int dispatch_commands(int* init_seen, peer_state* peer, msg_context* received,
                      msg_context* reply, const msg_command* table, size_t count);

int handle_init_msg(msg_context* received, msg_context* reply, peer_state* peer);
int handle_init(peer_state* peer, msg_context* received, msg_context* reply, msg_reader* r);
// Writes this device's init-reply line. 0, or -1.
int send_init_reply(ovd_state* ovd, msg_context* reply);

// Handles one received message from the peer and composes the next message for it into reply.
// 0, or -1 when the message failed (the HTTP server then answers with an error).
int handle_msg(peer_state* peer, msg_context* received, msg_context* reply);

}  // namespace ovd
