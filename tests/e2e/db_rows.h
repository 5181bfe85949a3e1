// Rows of a daemon's item db, read read-only once the daemon has stopped (it holds the db
// exclusively while it runs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovd::testing {

constexpr int64_t kDeadState = 0x8;

struct db_row {
  int64_t item_id = 0;
  int64_t change_id = 0;
  int64_t parent_id = 0;
  std::string filename;
  int64_t size = 0;
  std::string checksum;  // 21 bytes
  int64_t state = 0;
};

// Every row of the item table; a failure to open or read is reported to the running test.
std::vector<db_row> read_item_rows(const std::string& db_path);

// The flags of every row of the peer table.
std::vector<int64_t> read_peer_flags(const std::string& db_path);

// The rows by their path under the root (the root row's filename names the folder).
class tree_view {
 public:
  tree_view(const std::vector<db_row>& rows, const std::string& root_name) : rows_(rows) {
    for (const db_row& r : rows_)
      // A root that lost to a peer's root stays as a dead remap entry under its old name.
      if (r.parent_id == 0 && (r.state & kDeadState) == 0 &&
          r.filename.find(root_name) != std::string::npos)
        root_ = r.item_id;
  }
  bool has_root() const { return root_ != 0; }
  // The live row at rel ("a/b/f"); null when there is none.
  const db_row* live(const std::string& rel) const { return find(rel, false); }
  // A dead row named so at rel's parent.
  const db_row* dead(const std::string& rel) const { return find(rel, true); }
  const db_row* by_id(int64_t id) const {
    for (const db_row& r : rows_)
      if (r.item_id == id) return &r;
    return nullptr;
  }

 private:
  const db_row* find(const std::string& rel, bool want_dead) const {
    int64_t parent = root_;
    std::string rest = rel;
    while (true) {
      const size_t slash = rest.find('/');
      const std::string name = rest.substr(0, slash);
      const bool last = slash == std::string::npos;
      const db_row* hit = nullptr;
      for (const db_row& r : rows_) {
        if (r.parent_id != parent || r.filename != name) continue;
        const bool is_dead = (r.state & kDeadState) != 0;
        if (is_dead == (last && want_dead)) hit = &r;
      }
      if (hit == nullptr || last) return hit;
      parent = hit->item_id;
      rest = rest.substr(slash + 1);
    }
  }
  const std::vector<db_row>& rows_;
  int64_t root_ = 0;
};

}  // namespace ovd::testing
