// The push library: a long-poll client of the sync host's push service. A connection registers
// for its topics and gets a public token, then polls for events and hands each to the event
// handler on the connection's own thread.
//
// Our protocol, JSON over HTTPS with the server's certificate checked ("http://" only on a
// loopback address):
//   POST <host>/push/<environment>/register  {"topics": [...]}  -> {"token": "<hex>"}
//   POST <host>/push/<environment>/poll      {"token": "<hex>"} -> {"events": [{"topic": t,
//        "user_info": text}, ...]}; 204 for none. The server may hold a poll until it has news.
// After a failed poll the client waits (1 s, doubling up to 60 s) before it tries again.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ovd::tidepost {

struct TDPConnection;
using TDPEventHandler = void (*)(const char* topic, const char* user_info);

// A connection to the push service at host for the environment; null for a host that is not
// allowed or an empty environment. Nothing is sent until topics are enabled.
TDPConnection* TDPCreateConnection(const char* environment, const char* host);
// Sets the handler. 0, or EINVAL.
int TDPRegisterEventHandler(TDPConnection* c, TDPEventHandler handler);
// Registers for the topics (fetching the token) and starts polling. 0, or an error code.
int TDPSetEnabledTopics(TDPConnection* c, const std::vector<std::string>& topics);
// The public token's bytes; false while there is none.
bool TDPCopyPublicToken(TDPConnection* c, std::string* bytes);
// The pause after an empty poll (the service normally holds polls itself); returns the old one.
std::chrono::milliseconds TDPSetPollPause(TDPConnection* c, std::chrono::milliseconds pause);
// Stops polling, waits for the thread and frees the connection.
void TDPConnectionClose(TDPConnection* c);

}  // namespace ovd::tidepost
