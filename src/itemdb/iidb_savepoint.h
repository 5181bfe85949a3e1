// A group of writes that lands whole or not at all, inside the connection's long transaction.
// While a group is open no periodic commit happens (it counts as an open logical transaction), so
// a rollback of the group undoes exactly its own writes. The caller holds the db lock from begin
// to end, so that no other thread's writes fall into the group.
#pragma once

namespace ovd {

struct ovd_state;

class iidb_write_group {
 public:
  // Opens the group; ok() tells whether it is open. Failures are logged as routine.
  explicit iidb_write_group(ovd_state* ovd, const char* routine = __builtin_FUNCTION());
  // Rolls back a group that was neither kept nor dropped.
  ~iidb_write_group();
  iidb_write_group(const iidb_write_group&) = delete;
  iidb_write_group& operator=(const iidb_write_group&) = delete;
  bool ok() const { return open_; }
  // Keeps the group's writes. 0, or -1 (the writes are then rolled back).
  int keep();
  // Undoes the group's writes. 0, or -1.
  int drop();

 private:
  ovd_state* ovd_;
  const char* routine_;
  bool open_ = false;
};

}  // namespace ovd
