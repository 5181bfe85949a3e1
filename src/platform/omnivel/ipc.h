// The local message transport between the daemon and the client programs of its own user: a
// Unix-domain stream socket in a private per-user folder.
//
// Every message is a frame: a 4-byte little-endian length, then a 16-byte header (message id,
// kind, payload form, two reserved bytes that are zero, sequence number, status; little-endian)
// and the payload, which is raw bytes or one value as JSON (ipc_value.h). The length counts the
// header and the payload.
//
// The server checks every connection's peer user before it reads a byte and serves only its own.
// Each client gets a reader thread, on which its requests are dispatched (a handler may block),
// and a writer thread that drains its send queue. Sends from the daemon only queue: they never
// wait for a client, and a client whose queue grows past kIpcMaxQueuedBytes is disconnected.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/basalt/values.h"

struct ucred;

namespace ovd::omnivel {

// ---- Frames ----

constexpr size_t kIpcHeaderSize = 16;
// The largest length word accepted or sent (header plus payload).
constexpr uint32_t kIpcMaxFrameLength = 4u << 20;
// Bytes a client's send queue may hold before that client is disconnected.
constexpr size_t kIpcMaxQueuedBytes = 16u << 20;

enum : uint8_t {
  kIpcKindRequest = 1,  // answered by one reply with the same sequence number
  kIpcKindReply = 2,
  kIpcKindOneWay = 3,   // a request that gets no reply
  kIpcKindMessage = 4,  // from the daemon; the client answers with a reply, which is dropped
};

enum : uint8_t {
  kIpcFormRaw = 0,
  kIpcFormObject = 1,
};

struct IpcFrameHeader {
  uint32_t id = 0;
  uint8_t kind = 0;
  uint8_t form = kIpcFormRaw;
  uint32_t sequence = 0;
  int32_t status = 0;
};

// Appends one frame to out. EMSGSIZE when it would pass kIpcMaxFrameLength.
int ipc_frame_append(const IpcFrameHeader& header, const void* payload, size_t length,
                     std::string* out);

// Reads the frame at the start of data: 0 with the header, the payload (pointing into data) and
// the bytes the frame takes; EAGAIN while the frame is incomplete; EMSGSIZE for a length word
// past kIpcMaxFrameLength or shorter than a header, known from its 4 bytes alone; EPROTO for an
// unknown kind or form or non-zero reserved bytes.
int ipc_frame_parse(const uint8_t* data, size_t size, IpcFrameHeader* header,
                    const uint8_t** payload, size_t* payload_length, size_t* consumed);

// Writes every byte to a socket (no SIGPIPE). 0, or the errno of the failed write.
int ipc_send_all(int fd, const void* bytes, size_t length);

// ---- Where the socket lives ----

// Redirects every later server to this socket path; null or empty goes back to the default.
void SRSetTransportOverridePath(const char* path);
// Makes later servers use "<runtime folder>/<name>" in place of their service name; null or
// empty goes back to the service name.
void SRSetTransportOverridePathWithName(const char* name);
// The socket paths of the two other roles a daemon can serve, in the runtime folder. 0, or
// ENAMETOOLONG when size is too small (out is then untouched), or the runtime folder's error.
int _OVGetLoginSyncIPCPath(char* out, size_t size);
int _OVGetTesselServerIPCPath(char* out, size_t size);

// The per-user runtime folder "<$XDG_RUNTIME_DIR or /tmp/ovd-<uid>>/ovd": made when missing,
// and checked as ipc_prepare_private_dir checks (both levels under /tmp). 0 or an errno code.
int ipc_runtime_dir(std::string* out);
// Makes dir (mode 0700) when it is missing; then it must be a folder, not a link, owned by this
// user, with mode 0700. 0, or ELOOP (a link), ENOTDIR, EPERM (another owner or another mode), or
// the error of a failed call; each refusal is logged.
int ipc_prepare_private_dir(const char* dir);
// The socket path a server for service_name would use, after the overrides. EINVAL for a name
// that is not one path component.
int ipc_socket_path_for_service(const char* service_name, std::string* out);

// 0 when the peer of the connected socket fd runs as uid; EPERM otherwise, or the error of
// reading its credentials. seen (may be null) gets what the kernel reported.
int ipc_check_peer(int fd, uid_t uid, struct ucred* seen);

// ---- The server ----

// A connected client program: a reference-counted value (bs_retain, bs_release; "%@" prints
// it), compared by identity. It stays valid while referenced; once its connection has ended,
// sends to it fail at once.
struct SRClient;
struct SRServer;

basalt::BSTypeID sr_client_get_type_id();

using SRClientCallback = void (*)(SRClient* client, void* context);

// The two handler forms. An object handler stores a new reference to its reply (or leaves
// none) in *reply; a raw handler stores a buffer from malloc and its length. Either way the
// transport owns what is stored.
using SRObjectHandler = int32_t (*)(SRClient* client, void* context, basalt::BSTypeRef payload,
                                    basalt::BSTypeRef* reply);
using SRRawHandler = int32_t (*)(SRClient* client, void* context, const void* payload,
                                 size_t length, void** reply, size_t* reply_length);

// One entry of a handler table indexed by message id. The handler of the entry's form is the
// one called; an entry without one has no handler.
struct SRHandlerEntry {
  uint32_t payload_is_object = 0;
  uint32_t one_way = 0;
  SRObjectHandler object_handler = nullptr;
  SRRawHandler raw_handler = nullptr;
};

// A request as it reaches the dispatcher. An object payload is decoded already: a payload that
// does not decode never gets here.
struct SRRequest {
  uint32_t id = 0;
  uint8_t form = kIpcFormRaw;
  const void* bytes = nullptr;  // raw form
  size_t length = 0;
  basalt::BSTypeRef value = nullptr;  // object form; none is null
  bool wants_reply = false;           // false for a one-way frame
};

// What the dispatcher answers besides its status. The transport frees bytes (malloc) and releases
// value after sending.
struct SRReply {
  bool none = false;  // send nothing at all
  uint8_t form = kIpcFormRaw;
  void* bytes = nullptr;
  size_t length = 0;
  basalt::BSTypeRef value = nullptr;
};

using SRDispatcher = int32_t (*)(SRClient* client, void* context, const SRRequest& request,
                                 SRReply* reply);

struct SRServerCallbacks {
  SRClientCallback connected = nullptr;     // on the client's reader thread, before its first read
  SRClientCallback disconnected = nullptr;  // once, after its reader has ended
  SRDispatcher dispatch = nullptr;
  void* context = nullptr;
};

// Binds socket_path (its folder checked by ipc_prepare_private_dir) and serves it. A live
// server already there is left alone; a socket nobody answers is replaced; anything else at the
// path, or a path too long for a socket address, is refused. Null on failure, logged.
SRServer* ipc_server_create(const char* socket_path, const SRServerCallbacks& callbacks,
                            const SRHandlerEntry* table = nullptr, size_t count = 0);

// The daemon's server: the socket of service_name (after the overrides), requests dispatched
// through table (count entries, living as long as the server) by ipc_dispatch_by_table.
// options selects nothing and may be null.
SRServer* SRConnectionCreateServer(const char* service_name, SRClientCallback connected,
                                   SRClientCallback disconnected, const void* options,
                                   void* context, const SRHandlerEntry* table, size_t count);

// Dispatch through a handler table: an id past the table or without a handler, and a request
// whose form is not the entry's, get -1 and call nothing; a one-way entry never replies.
int32_t ipc_dispatch_by_table(const SRHandlerEntry* table, size_t count, SRClient* client,
                              void* context, const SRRequest& request, SRReply* reply);

// From now on every request gets -1 without reaching the dispatcher.
void ipc_server_refuse_requests(SRServer* server);
// Stops accepting, ends every connection (each disconnected callback runs), waits for the
// server's threads and removes its socket file when it is still the one it bound.
void ipc_server_close(SRServer* server);
// Removes the socket file when it is still the one the server bound; the server goes on with
// the clients it has. For the daemon's exit.
void ipc_server_remove_socket(SRServer* server);
const std::string& ipc_server_socket_path(const SRServer* server);

// Queue a message from the daemon to a client, raw or as a value. Replies are dropped: the reply
// slots (may be null) are set to none. 0, or ENOTCONN for a client whose connection has ended,
// ENOBUFS when the client's queue is full (the client is disconnected), EMSGSIZE for a payload
// too large for a frame, EINVAL for a value that cannot be encoded or something not a client.
int SRSendMessage(SRClient* client, uint32_t message_id, const void* payload, size_t length,
                  void** reply, size_t* reply_length);
int SRSendBSMessage(SRClient* client, uint32_t message_id, basalt::BSTypeRef payload,
                    basalt::BSTypeRef* reply);

// ---- The client half ----

struct IpcClient;

// A message from the daemon; the value (object form) is lent for the call.
struct IpcMessage {
  uint32_t id = 0;
  uint8_t form = kIpcFormRaw;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  basalt::BSTypeRef value = nullptr;
};
// Runs on the client's reader thread, so it must not wait for a request of the same client.
using IpcMessageCallback = void (*)(const IpcMessage& message, void* context);

struct IpcReply {
  int32_t status = 0;
  uint8_t form = kIpcFormRaw;
  std::string bytes;                  // raw form
  basalt::BSTypeRef value = nullptr;  // object form: owned, given back by ipc_reply_clear
};
void ipc_reply_clear(IpcReply* reply);

// Connects to a server. on_message may be null. 0, or an errno code.
int ipc_client_connect(const char* socket_path, IpcMessageCallback on_message, void* context,
                       IpcClient** out);
// Sends a request and waits at most timeout_ms for its reply. With a null reply the request goes
// one-way and nothing is awaited. 0, or ETIMEDOUT, ECONNRESET when the connection ended,
// EBADMSG for a reply value that does not decode, EMSGSIZE, EINVAL.
int ipc_client_request_raw(IpcClient* c, uint32_t id, const void* payload, size_t length,
                           int timeout_ms, IpcReply* reply);
int ipc_client_request_object(IpcClient* c, uint32_t id, basalt::BSTypeRef payload, int timeout_ms,
                              IpcReply* reply);
// Closes the connection and waits for the reader thread; null is ignored.
void ipc_client_close(IpcClient* c);

}  // namespace ovd::omnivel
