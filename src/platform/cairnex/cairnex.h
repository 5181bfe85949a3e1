// The chunk-store client library: set-up of the library and the engine that runs on its own
// run-loop thread.
//
// Not available yet: the calls log so; the library set-up succeeds and no engine is made, so that
// the daemon runs without the chunk store.
#pragma once

namespace ovd {
struct ovd_state;
}

namespace ovd::cairnex {

struct cnx_engine;

// Reads CNX_LOG_DIR for the library's log. 0.
int cnx_library_init();
// Makes the engine on the calling run-loop thread. 0 with *out (null while not available), or -1.
int cnx_engine_create(ovd_state* ovd, cnx_engine** out);
// Closes an engine made by cnx_engine_create; null is accepted.
void cnx_engine_close(cnx_engine* engine);

}  // namespace ovd::cairnex
