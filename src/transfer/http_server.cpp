#include "transfer/http_server.h"

namespace ovd {
void _stop_server_sockets(ovd_state*) {}
}  // namespace ovd
