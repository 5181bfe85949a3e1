/*
 * Converts between item ids and paths by following parent links, and sums states and sizes for an
 * item or package. Building a path climbs from the item, writing names backwards from the end of
 * the caller's buffer, until a root, a conflict generation or a staged package supplies the prefix
 * at the front; the two pieces are then joined. Resolving a path goes the other way, one name
 * query per component from the root id down. The by-path routines resolve first and then hand the
 * id to a by-id routine. Work on the db happens under a lock guard, and nested calls made while it
 * is held pass IIDB_LOCK_HELD.
 */
#include "itemdb/iidb_paths.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_query.h"
#include "itemdb/iidb_services.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "sync/peer.h"

namespace ovd {

namespace {

using ull = unsigned long long;
using ll = long long;

constexpr int kSidPathRow = 21;
constexpr int kSidRootId = 22;
constexpr int kSidShadowPathRow = 23;
constexpr int kSidIdForName = 26;
constexpr int kSidShadowIdForName = 27;

// The path builder writes its NUL at the last of these bytes before anything else, so a caller's
// buffer must really be this large, however short the path.
constexpr size_t kBuf = OVD_PATH_MAX;
constexpr size_t kIdText = 18;  // "0x" and 16 hexadecimal digits
// A chain of parents longer than this cannot make a path that fits: it is a cycle.
constexpr int kMaxAncestors = static_cast<int>(OVD_PATH_MAX / 2);

// Package members the present and in-cloud byte counts leave out.
constexpr uint64_t kNotPresentStates = kStateDead | kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
// The not-present set without kStateDead: package sums leave dead members out from the start, so
// these are the bits that can make the present count differ from the total.
constexpr uint64_t kPendingFtrStates = kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
constexpr uint64_t kNotInCloudStates = kStateDead | kStateUploading | kStateFailedUpload;

// A conflict generation's parent: (alias << 48) | 1 with a non-zero alias.
bool is_conflict_parent(uint64_t parent_id) {
  // For example, (3 << 48) | 1 is a generation parent with alias 3, while a plain 1 has alias 0
  // and is not one.
  return (parent_id & kGenerationParentMask) == kGenerationParent && (parent_id >> 48) != 0;
}

bool is_dot_or_dotdot(const char* p, size_t len) {
  return (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.');
}

// A root's registered path: absolute, without NUL, without "." or ".." components.
bool root_path_is_clean(const char* p, size_t len) {
  if (len == 0 || p[0] != '/' || std::memchr(p, '\0', len) != nullptr) return false;
  size_t i = 0;
  // Empty components pass, so repeated and trailing slashes are accepted: "/srv//a/" gives "srv",
  // "a" and an empty one. "/srv/../a" is refused at its second component.
  while (i < len) {
    while (i < len && p[i] == '/') ++i;
    size_t start = i;
    while (i < len && p[i] != '/') ++i;
    if (is_dot_or_dotdot(p + start, i - start)) return false;
  }
  return true;
}

// One step of the walk: the fields of a row (or of the record the walk starts from). The names
// point into the statement's row or the record and stay valid until the statement moves on.
struct path_row {
  uint64_t id = 0;
  uint64_t parent_id = 0;
  uint64_t state = 0;
  uint64_t hardlink_id = 0;
  const char* local = nullptr;  // the local filename, none when empty
  size_t local_len = 0;
  const char* name = nullptr;  // the name the path uses: the local filename, else the filename
  size_t name_len = 0;
};

// Expects r->local and r->local_len to be set already. An empty local name is turned into null, so
// later code can test the pointer alone. A row with neither name gets "" with length 0, which
// item_name_is_component refuses, so it never becomes an empty path component.
void choose_name(path_row* r, const char* filename, size_t filename_len) {
  if (r->local != nullptr && r->local_len > 0) {
    r->name = r->local;
    r->name_len = r->local_len;
  } else {
    r->local = nullptr;
    r->local_len = 0;
    r->name = filename ? filename : "";
    r->name_len = filename ? filename_len : 0;
  }
}

// Copies no text: the row borrows the record's strings, so the record must outlive its use.
void row_from_record(const item_info* ii, path_row* r) {
  r->id = ii->item_id;
  r->parent_id = ii->parent_id;
  r->state = ii->state;
  r->hardlink_id = ii->hardlink_id;
  r->local = ii->local_filename;
  r->local_len = ii->local_filename ? std::strlen(ii->local_filename) : 0;
  choose_name(r, ii->filename, ii->filename ? std::strlen(ii->filename) : 0);
}

// The routine the path builder's helpers log for.
constexpr const char* kPathForItem = "iidb_get_path_for_item";

// Steps a path-row statement once for id. 0 with the row, ENOENT without one, -1 on a failure.
int read_path_row(ovd_state* ovd, sqlite3_stmt* s, uint64_t id, path_row* r) {
  // The statement may still stand on the row of the previous lookup, and SQLite refuses to bind to
  // a statement that has been stepped and not reset.
  sqlite3_reset(s);
  iidb_binder b(s, nullptr, kPathForItem);
  b.i64(id);
  if (!b.ok()) return -1;
  iidb_check_owner(ovd->db.get());
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s);
    return ENOENT;
  }
  if (rc != SQLITE_ROW) {
    iidb_step_failed(s, rc, kPathForItem);
    return -1;
  }
  r->id = id;
  r->parent_id = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  r->state = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
  // The byte count is asked for after the text, so that it is the length of the UTF-8 form just
  // returned. A null column gives a null pointer and length 0. The statement is left on its row on
  // success because these pointers refer to it.
  r->local = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
  r->local_len = static_cast<size_t>(sqlite3_column_bytes(s, 2));
  const char* filename = reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
  const size_t filename_len = static_cast<size_t>(sqlite3_column_bytes(s, 3));
  r->hardlink_id = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
  choose_name(r, filename, filename_len);
  return 0;
}

// The statements of one path build: the live rows, and the shadow rows when they come first.
struct path_walk {
  ovd_state* ovd;
  iidb_stmt_use live;
  std::optional<iidb_stmt_use> shadow;
  path_walk(ovd_state* d, bool prefer_shadow) : ovd(d), live(d, kSidPathRow, kPathForItem) {
    if (prefer_shadow) shadow.emplace(d, kSidShadowPathRow, kPathForItem);
  }
  // Must be checked before lookup: either statement may have failed to prepare, and the shadow one
  // counts when it was asked for.
  bool ok() const { return live && (!shadow || *shadow); }
  // The row of id, shadow row first when asked for. 0, ENOENT or -1.
  int lookup(uint64_t id, path_row* r) {
    if (shadow) {
      int rc = read_path_row(ovd, shadow->get(), id, r);
      // Falls through to the live row just for ENOENT. A db failure in the shadow query is
      // returned, not hidden behind a live row that might give a different path.
      if (rc != ENOENT) return rc;
    }
    return read_path_row(ovd, live.get(), id, r);
  }
  void reset() {
    sqlite3_reset(live.get());
    if (shadow) sqlite3_reset(shadow->get());
  }
};

// The result is the builder's failure code, so callers can log and fail in one return statement.
int too_long(size_t idx, size_t len) {
  OVLOG_DIAG_AS(kPathForItem, omnivel::kLogErr, "path too long (cur_idx %lld len %lld)\n",
              static_cast<ll>(idx), static_cast<ll>(len));
  return -1;
}

// The stage form's prefix for the staged item r: the ids of the package (and of the outermost
// package it lies in) before the relative part, the root's stage folder at the start. The
// prefix length, or -1.
int stage_prefix(path_walk& w, const path_row& r, char* buf, size_t* idx) {
  // Holds the 18 characters of an id, a '/' for the outer package form and the NUL: 20 bytes.
  char id_text[kIdText + 2];
  ovd_snprintf(id_text, sizeof id_text, "0x%016llx", ull{r.id});
  if (kIdText > *idx) return too_long(*idx, kIdText);
  const bool generation = is_conflict_parent(r.parent_id);
  // A generation's parent id marks the generation store and is no ancestor to climb to, so the
  // climb starts at its original, whose id is the hardlink id.
  uint64_t at = generation ? r.hardlink_id : r.parent_id;
  uint64_t outer = 0;
  uint64_t root = 0;
  for (int steps = 0; root == 0; ++steps) {
    path_row up;
    // The first read moves the live statement on, so the names in r may go stale here; from now on
    // r serves for its ids alone. The 3 is a local code for reaching the ancestor limit, distinct
    // from 0, -1 and ENOENT, so a parent cycle ends in the error branch below.
    int rc = steps < kMaxAncestors ? read_path_row(w.ovd, w.live.get(), at, &up) : 3;
    if (rc == -1) return -1;
    if (rc != 0) {
      if (rc == ENOENT)
        OVLOG_DIAG_AS(kPathForItem, omnivel::kLogDebug, "can't get parent 0x%016llx\n", ull{at});
      else
        OVLOG_DIAG_AS(kPathForItem, omnivel::kLogErr, "no root above 0x%016llx after %d ancestors\n",
                    ull{r.id}, steps);
      OVLOG_DIAG_AS(kPathForItem, omnivel::kLogDebug,
                  "can't walk up to the root passed 0x%016llx from pkg-root 0x%016llx\n", ull{at},
                  ull{r.id});
      return -1;
    }
    // Each package root on the way up overwrites the last, so the topmost one remains. It stays 0
    // when the staged item lies in no other package.
    if (up.state & kStatePkgRoot) outer = up.id;
    if (up.state & kStateRootDir)
      root = up.id;
    else
      at = up.parent_id;
  }
  w.reset();
  *idx -= kIdText;
  // Copied without the NUL, since the relative part begins right behind it. With item 0x12 inside
  // package 0x10 and relative part "/a", the buffer's tail becomes the 18-character id of 0x10,
  // "/", the id of 0x12 and "/a".
  std::memcpy(buf + *idx, id_text, kIdText);
  if (outer != 0) {
    ovd_snprintf(id_text, sizeof id_text, "0x%016llx/", ull{outer});
    if (kIdText + 1 > *idx) return too_long(*idx, kIdText + 1);
    *idx -= kIdText + 1;
    std::memcpy(buf + *idx, id_text, kIdText + 1);
  }
  // The folder may use just the bytes in front of the ids. A length of *idx or more means that it
  // did not fit there.
  int p = iidb_current_services().stage_dir_for_root(w.ovd, root, buf, *idx);
  if (p < 0 || static_cast<size_t>(p) >= *idx) return too_long(*idx, p < 0 ? 0 : p);
  return p;
}

}  // namespace

bool item_name_is_component(const char* name, size_t len) {
  if (name == nullptr || len == 0 || len > OVD_NAME_MAX) return false;
  if (is_dot_or_dotdot(name, len)) return false;
  return std::memchr(name, '/', len) == nullptr && std::memchr(name, '\0', len) == nullptr;
}

bool item_name_is_component(const char* name) {
  return name != nullptr && item_name_is_component(name, std::strlen(name));
}

int iidb_get_root_id_for_item_id(ovd_state* ovd, uint64_t item_id, uint64_t* root_id,
                                 int flags) {
  bool found = false;
  // A missing row is no error to the caller: found is not passed on, and the result is 0 with a
  // root id of 0.
  return iidb_query_first_u64(ovd, kSidRootId, flags, {item_id}, root_id, &found);
}

int iidb_get_path_for_item(const item_info* ii, char* buf, ovd_state* ovd, int stage,
                           char** relpart, int flags) {
  // An emulated cloud peer keeps no files.
  if (ovd->this_peer != nullptr && (peer_flags(ovd->this_peer) & kPeerFakeNbl)) return -1;
  if (ii->item_id == 0) {
    buf[0] = '/';
    buf[1] = '\0';
    if (relpart) *relpart = buf;
    return 1;
  }
  if (!iidb_db_open(ovd)) return -1;
  iidb_lock_guard g(ovd, flags);
  const bool prefer_shadow = flags & IIDB_PATH_PREFER_SHADOW;
  path_walk w(ovd, prefer_shadow);
  if (!w.ok()) return -1;

  // The relative part grows backwards from the end of the buffer.
  size_t idx = kBuf - 1;
  buf[idx] = '\0';
  int prefix = -1;
  uint64_t id = ii->item_id;
  // Each ordinary component takes at least two bytes, a '/' and one character, so a cycle of
  // parents runs out of buffer and fails instead of looping for ever.
  for (bool first = true; prefix < 0; first = false) {
    path_row r;
    // The record stands in for the first row when it has a filename, so its parent, state,
    // hardlink id and local filename must be filled in too. A record with just an item id has its
    // row read from the db.
    if (first && ii->filename != nullptr) {
      row_from_record(ii, &r);
    } else {
      int rc = w.lookup(id, &r);
      if (rc == -1) return -1;
      if (rc == ENOENT) {
        if (prefer_shadow)
          OVLOG_DEBUG("can't get parent (or non-shadow parent) 0x%016llx of relative path "
                      "\"%s\" for item 0x%016llx\n",
                      ull{id}, buf + idx, ull{ii->item_id});
        else
          OVLOG_DEBUG("can't get parent 0x%016llx of relative path \"%s\" for item 0x%016llx\n",
                      ull{id}, buf + idx, ull{ii->item_id});
        return -1;
      }
    }
    if (r.state & kStateRemapEntry) {
      OVLOG_DEBUG("iteration stopped at remap entry for 0x%016llx\n", ull{r.id});
      return -1;
    }
    // Tested before the package and generation cases, so a registered root ends the climb in both
    // path forms. In the stage form, reaching it means no package was met on the way, and the
    // result is the live path.
    if ((r.state & kStateRootDir) && r.local != nullptr && r.local[0] == '/') {
      // A root registered on this device: its local path is the prefix.
      if (!root_path_is_clean(r.local, r.local_len)) {
        OVLOG_ERR("refusing the path \"%s\" of root 0x%016llx\n", r.local, ull{r.id});
        return -1;
      }
      const bool slash = r.local[r.local_len - 1] == '/';
      // Counts the '/' that is added when missing: "/srv" and "/srv/" both give a prefix of 5
      // bytes.
      const size_t p = r.local_len + (slash ? 0 : 1);
      if (p >= idx) return too_long(idx, p);
      std::memcpy(buf, r.local, r.local_len);
      if (!slash) buf[r.local_len] = '/';
      prefix = static_cast<int>(p);
      break;
    }
    const bool generation = is_conflict_parent(r.parent_id);
    if (generation && !stage) {
      if (r.state & kStateDead) {
        OVLOG_DEBUG("Asked for path for dead item 0x%016llx that's in the genstore. Failing.\n",
                    ull{ii->item_id});
        return -1;
      }
      // Besides keeping '/' and ".." out of the store path, this bounds the length to
      // OVD_NAME_MAX, which the copy into name below relies on.
      if (!item_name_is_component(r.name, r.name_len)) {
        OVLOG_ERR("refusing the generation name \"%s\" of item 0x%016llx\n", r.name, ull{r.id});
        return -1;
      }
      OVLOG_DEBUG("item 0x%016llx (original 0x%016llx) is parented to the conflict dir\n",
                  ull{r.id}, ull{r.hardlink_id});
      // The name may point into a row: keep a copy before the statements move on.
      char name[OVD_NAME_MAX + 1];
      std::memcpy(name, r.name, r.name_len);
      name[r.name_len] = '\0';
      const bool pkg = r.state & kStatePkgRoot;
      w.reset();
      // The lock is already held here, by this routine's guard or by the caller, so the store is
      // told so.
      int p = iidb_current_services().get_path_in_gen_store(ovd, r.hardlink_id, name, buf, idx,
                                                             flags | IIDB_LOCK_HELD);
      if (p == -1) {
        OVLOG_ERR("get_path_in_gen_store failed\n");
        return -1;
      }
      // A length of idx or more did not fit before the relative part: the text was cut.
      if (p < 0 || static_cast<size_t>(p) >= idx) return too_long(idx, p < 0 ? 0 : p);
      // A package generation is a folder, so its members' relative part needs the separator. As p
      // is below idx, the '/' lands in front of that part and overwrites none of it.
      if (pkg) buf[p++] = '/';
      prefix = p;
      break;
    }
    // The climb stops at the first package or generation it meets, the innermost one. Its name is
    // not written: in the stage form its id takes the place of the name.
    if (stage && ((r.state & (kStatePkgRoot | kStateWeakPkg)) || generation)) {
      prefix = stage_prefix(w, r, buf, &idx);
      if (prefix < 0) return -1;
      break;
    }
    // An ordinary component: "/" and the name in front of what is built so far.
    if (!item_name_is_component(r.name, r.name_len)) {
      OVLOG_ERR("refusing the name \"%s\" of item 0x%016llx in a path\n", r.name, ull{r.id});
      return -1;
    }
    // Checked before the subtraction because idx is unsigned and would wrap around below 0.
    if (r.name_len + 1 > idx) {
      OVLOG_ERR("path too long (cur_idx %lld len %lld): %s\n", static_cast<ll>(idx),
                static_cast<ll>(r.name_len + 1), buf + idx);
      return -1;
    }
    idx -= r.name_len + 1;
    buf[idx] = '/';
    std::memcpy(buf + idx + 1, r.name, r.name_len);
    id = r.parent_id;
    // Resetting gives up the row's text, so the name has to be in the buffer by now.
    w.reset();
  }

  const size_t p = static_cast<size_t>(prefix);
  if (p == 0) {
    OVLOG_ERR("no such root\n");
    return -1;
  }
  if (p > idx) {
    OVLOG_ERR("path too long (cur_idx %lld len %lld path:'%.*s')\n", static_cast<ll>(idx),
              static_cast<ll>(p), static_cast<int>(idx), buf);
    return -1;
  }
  size_t from = idx;
  while (buf[from] == '/') ++from;
  // Closes the gap between prefix and relative part, NUL included; the ranges can overlap, hence
  // memmove. With the prefix "/home/u/" (p = 8) and "/a/b", from skips the leading '/', 4 bytes
  // move ("a/b" and the NUL) and the result is 8 + 4 = 12, one more than the 11 characters of
  // "/home/u/a/b". relpart then points at index 7.
  std::memmove(buf + p, buf + from, kBuf - from);
  if (relpart) *relpart = buf + p - 1;
  return static_cast<int>(p + (kBuf - from));
}

int iidb_get_item_id_for_path(uint64_t* item_id, ovd_state* ovd, uint64_t root_id,
                              const char* relpath, int flags) {
  // Both forms then run through the component loop without a turn and yield root_id itself; no
  // query checks that such a row exists.
  if (relpath == nullptr || relpath[0] == '\0') relpath = "/";
  if (relpath[0] != '/') {
    OVLOG_ERR("called with a path that does not begin with '/' : %s\n", relpath);
    return EINVAL;
  }
  if (root_id == 0) {
    OVLOG_ERR("called without a root-id : %s\n", relpath);
    return EINVAL;
  }
  if (!iidb_db_open(ovd)) return -1;
  iidb_lock_guard g(ovd, flags);
  iidb_stmt_use live(ovd, kSidIdForName);
  if (!live) return -1;
  std::optional<iidb_stmt_use> shadow;  // prepared on first need
  // The dead-idmatch and duplicate rows are left out in both cases. The flag decides just whether
  // plain tombstones can match.
  const uint64_t excluded = (flags & IIDB_PATH_WITH_DEAD) ? (kStateDeadIdmatch | kStateIsDup)
                                                          : (kStateDeadIdmatch | kStateIsDup |
                                                             kStateDead);
  // The item of the name under the current id: 0 with it, ENOENT without one, -1 on a failure. A
  // live row wins over a tombstone of the same name (a folder deleted and made again).
  const char* const routine = __func__;  // the lambda's own name is no use in the log
  // Serves the live and the shadow statement alike, so both must take the same parameters and
  // return the id and the state in the first two columns. The name is bound twice because it may
  // match the on-disk name or the synced one.
  auto find = [&](sqlite3_stmt* s, uint64_t parent, const char* name, uint64_t* found) {
    iidb_binder b(s, nullptr, routine);
    b.i64(parent);
    b.text(name);
    b.text(name);
    b.i64(excluded);
    if (!b.ok()) return -1;
    bool any = false;
    int rc;
    for (;;) {
      iidb_check_owner(ovd->db.get());
      rc = sqlite3_step(s);
      if (rc != SQLITE_ROW) break;
      const bool dead = static_cast<uint64_t>(sqlite3_column_int64(s, 1)) & kStateDead;
      // The first tombstone is kept until a live row replaces it. Dead 5 then live 9 gives 9 and
      // stops; dead 5 then dead 7 gives 5.
      if (!any || !dead) *found = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
      any = true;
      if (!dead) break;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      iidb_step_failed(s, rc, routine);
      return -1;
    }
    // A live match leaves the loop in the middle of the results, and the next component binds to
    // this same statement, so it must be reset first.
    sqlite3_reset(s);
    return any ? 0 : ENOENT;
  };

  uint64_t cur = root_id;
  const char* p = relpath;
  while (*p == '/') ++p;
  char component[OVD_NAME_MAX + 1];
  while (*p != '\0') {
    const char* end = std::strchr(p, '/');
    const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    // Comes before the copy, which has room for OVD_NAME_MAX bytes and the NUL.
    if (len > OVD_NAME_MAX) {
      OVLOG_ERR("path component length %d is too long (%s).\n", static_cast<int>(len), p);
      return EINVAL;
    }
    if (is_dot_or_dotdot(p, len)) {
      OVLOG_ERR("path component \"%.*s\" is not allowed (%s).\n", static_cast<int>(len), p,
                relpath);
      return EINVAL;
    }
    std::memcpy(component, p, len);
    component[len] = '\0';
    uint64_t next = 0;
    int rc = find(live.get(), cur, component, &next);
    // The shadow rows are asked per component, after the live rows had no match, so a live name
    // wins at every level. The statement is prepared once and kept for later components.
    if (rc == ENOENT) {
      if (!shadow) {
        shadow.emplace(ovd, kSidShadowIdForName, __func__);
        if (!*shadow) return -1;
      }
      rc = find(shadow->get(), cur, component, &next);
      if (rc == 0)
        OVLOG_DEBUG("found renamed shadowed item 0x%016llx named \"%s\"\n", ull{next}, component);
    }
    // The caller's *item_id is written after the last component, so it keeps its old value on this
    // and every other early return.
    if (rc != 0) return rc;
    cur = next;
    // Runs of '/' and a trailing one are skipped, so "/a//b/" resolves like "/a/b".
    p += len;
    while (*p == '/') ++p;
  }
  *item_id = cur;
  return 0;
}

int iidb_get_item_for_path(item_info* ii, ovd_state* ovd, uint64_t root_id, const char* relpath,
                           int flags) {
  // The record must be zeroed or validly filled on entry, as its fields are freed. Freeing comes
  // before the memset, which wipes the pointers.
  free_item_info_fields(ii);
  std::memset(ii, 0, sizeof *ii);
  uint64_t id = 0;
  int rc = iidb_get_item_id_for_path(&id, ovd, root_id, relpath, flags | IIDB_PATH_WITH_DEAD);
  if (rc != 0) return rc;
  ii->item_id = id;
  return iidb_get_item(ovd, IIDB_KEY_ITEM_ID, ii, flags | IIDB_WITH_DEAD);
}

int iidb_get_aggregate_state_for_item_id(ovd_state* ovd, uint64_t item_id, uint64_t* state,
                                         uint64_t* total_bytes, uint64_t* present_bytes,
                                         uint64_t* in_cloud_bytes, int flags) {
  *state = 0;
  if (!iidb_db_open(ovd)) return -1;
  iidb_lock_guard g(ovd, flags);
  uint64_t size = 0;
  {
    // The inner block ends this statement's use before the package queries below start.
    iidb_stmt_use s(ovd, SID_ITEM_BY_ID);
    if (!s) return -1;
    iidb_binder b(s.get());
    b.i64(item_id);
    if (!b.ok()) return -1;
    iidb_check_owner(ovd->db.get());
    int rc = sqlite3_step(s.get());
    // The state is 0 at this point and the byte counts are not written.
    if (rc == SQLITE_DONE) return ENOENT;
    if (rc != SQLITE_ROW) {
      iidb_step_failed(s.get(), rc);
      return -1;
    }
    size = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 7));
    *state = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 11)) & kLoadStateMask;
  }
  // A single item counts whole or not at all: with size 100 and kStateNeedsFtr set, the total is
  // 100 and the present count 0.
  if (!(*state & kStatePkgRoot)) {
    *total_bytes = size;
    if (present_bytes) *present_bytes = (*state & kNotPresentStates) ? 0 : size;
    if (in_cloud_bytes)
      *in_cloud_bytes =
          ((*state & kStateInCloud) && !(*state & kNotInCloudStates)) ? size : 0;
    return 0;
  }
  const int held = flags | IIDB_LOCK_HELD;
  // This call replaces the root's own state with the one combined over the live members, and the
  // tests below depend on that.
  if (iidb_get_pkg_size(ovd, item_id, kStateDead, 0, total_bytes, state, held) != 0) return -1;
  if (present_bytes) {
    *present_bytes = *total_bytes;
    // Without a pending bit in the combined state, no live member has one, so the total already is
    // the present count and a second query is spared. With members of 100 and 50 bytes, the second
    // needing a transfer, the sum is taken again without it and gives 100.
    if (*state & kPendingFtrStates) {
      uint64_t scratch = 0;
      if (iidb_get_pkg_size(ovd, item_id, kNotPresentStates, 0, present_bytes, &scratch, held) !=
          0)
        return -1;
    }
  }
  if (in_cloud_bytes) {
    // The combined state keeps in-cloud when all the files have it, so with no upload under way or
    // failed the total can be reused. Otherwise the sum takes the members that have the in-cloud
    // bit and none of the excluded ones. Its state goes to scratch, so that *state still describes
    // all live members.
    if ((*state & kStateInCloud) && !(*state & (kStateUploading | kStateFailedUpload))) {
      *in_cloud_bytes = *total_bytes;
    } else {
      uint64_t scratch = 0;
      if (iidb_get_pkg_size(ovd, item_id, kNotInCloudStates, kStateInCloud, in_cloud_bytes,
                            &scratch, held) != 0)
        return -1;
    }
  }
  return 0;
}

int iidb_get_aggregate_state_for_path(uint64_t* item_id, ovd_state* ovd, uint64_t root_id,
                                      const char* relpath, uint64_t* state,
                                      uint64_t* total_bytes) {
  if (item_id) *item_id = 0;
  if (!iidb_db_open(ovd)) return -1;
  iidb_lock_guard g(ovd, 0);
  uint64_t id = 0;
  // When the path does not resolve, *state and *total_bytes are left as the caller had them. The
  // lock stays held from here through the summing, so the id cannot be changed by another lock
  // holder in between.
  int rc = iidb_get_item_id_for_path(&id, ovd, root_id, relpath, IIDB_LOCK_HELD);
  if (rc != 0) return rc;
  if (item_id) *item_id = id;
  return iidb_get_aggregate_state_for_item_id(ovd, id, state, total_bytes, nullptr, nullptr,
                                              IIDB_LOCK_HELD);
}

}  // namespace ovd
