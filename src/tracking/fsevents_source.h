// Where a monitor's change records come from, and their layout in the change ring's slots.
//
// A slot holds records of our own: next offset (from this record to the next, 0 for the last),
// action, name length, then the name: the changed path relative to the root, in UTF-8, without a
// terminating NUL ("." for the root itself). Records start on 4-byte boundaries.
//
// A source is used by one thread at a time: the monitor's start, then its reader thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ovd {

inline constexpr size_t kFseSlotSize = 4096;
inline constexpr int kFseSlotCount = 10;

// Actions of a record.
inline constexpr uint32_t kFseAdded = 1;
inline constexpr uint32_t kFseRemoved = 2;
inline constexpr uint32_t kFseModified = 3;
inline constexpr uint32_t kFseRenamedOld = 4;
inline constexpr uint32_t kFseRenamedNew = 5;
// Something under the path changed that cannot be told exactly: scan it deep.
inline constexpr uint32_t kFseSubtree = 6;
// The rescan sentinel: changes were lost, the whole root is scanned again.
inline constexpr uint32_t kFseSentinel = 0xFFFFFFFFu;

struct fse_record_header {
  uint32_t next_offset;
  uint32_t action;
  uint32_t name_length;
};

// Appends records to one slot.
class fse_slot_writer {
 public:
  fse_slot_writer(uint8_t* slot, size_t size) : slot_(slot), size_(size) {}
  // Whether a record with a name of that length still fits.
  bool fits(size_t name_length) const;
  // False (nothing written) when it does not fit.
  bool append(uint32_t action, std::string_view name);
  bool empty() const { return used_ == 0; }
  size_t used() const { return used_; }
  // The largest name one empty slot can hold.
  static size_t max_name(size_t slot_size);

 private:
  uint8_t* slot_;
  size_t size_;
  size_t used_ = 0;
  size_t last_ = 0;
};

// Writes the rescan sentinel as the slot's only record; its byte count.
uint32_t fse_write_sentinel(uint8_t* slot);

// Results of fse_source::read besides a byte count.
inline constexpr int kFseReadLost = -1000;  // changes were lost: rescan the root
inline constexpr int kFseReadGone = -1001;  // the root was unmounted, moved or deleted

class fse_source {
 public:
  virtual ~fse_source() = default;
  // Readable (poll) when records may be waiting.
  virtual int fd() const = 0;
  // Fills the slot with records: their byte count (0: nothing for the scanner this time),
  // kFseReadLost, kFseReadGone, or a negative errno when the source failed for good.
  virtual int read(uint8_t* slot, size_t size) = 0;
  // Records are held inside the source: read again without waiting on fd.
  virtual bool pending() const { return false; }
  // Called before a rescan of the root: brings what the source watches up to date.
  virtual void rearm() {}
  // Part of the root could not be watched: it must be rescanned from time to time.
  virtual bool over_limit() const { return false; }
};

// The rescan delay's timer: readable once it expired.
class fse_timer {
 public:
  virtual ~fse_timer() = default;
  virtual int fd() const = 0;
  // (Re)arms it to expire once after delay. 0 or an errno.
  virtual int arm(std::chrono::milliseconds delay) = 0;
  // Consumes an expiry.
  virtual void ack() = 0;
};

// The inotify source of the folder tree at root (an absolute path, one trailing '/' allowed):
// every folder in it is watched before this returns, except root/.ovd. 0, or an errno.
int open_inotify_source(const char* root, std::unique_ptr<fse_source>* out);
// A timer on timerfd. 0, or an errno.
int make_timerfd_timer(std::unique_ptr<fse_timer>* out);

}  // namespace ovd
