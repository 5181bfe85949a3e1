/*
 * Computes tagged SHA-256 signatures of files, splits files into separately hashed chunks, and
 * keeps a registry that finds a chunk by hash and length. File reads go through the replaceable
 * g_io, at explicit offsets, so the descriptor's position doesn't matter. The registry answers
 * from memory under one lock; with a database, changes are also written there and loaded on
 * opening. A file must be registered before its chunks, in memory and when loading alike.
 */
#include "platform/slivren/slivren.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ovd::slivren {

namespace {

sl_io g_io{::pread};

struct md_free {
  void operator()(EVP_MD_CTX* md) const noexcept { EVP_MD_CTX_free(md); }
};

}  // namespace

// broken is set by a failed add and by finish, successful or not; from then on add and finish fail
// with EIO.
struct SLSignatureBuilder {
  std::unique_ptr<EVP_MD_CTX, md_free> md{EVP_MD_CTX_new()};
  bool broken = false;
};

SLSignatureBuilder* sl_signature_builder_create() {
  auto b = std::make_unique<SLSignatureBuilder>();
  if (!b->md || EVP_DigestInit_ex(b->md.get(), EVP_sha256(), nullptr) != 1) return nullptr;
  return b.release();
}

void sl_signature_builder_free(SLSignatureBuilder* b) { delete b; }

// Hashes the bytes from from up to, not including, to. Calls continue one digest in call order: 0
// to 100 followed by 100 to 200 gives the same signature as 0 to 200. An empty or reversed range
// adds nothing, and a range past the end of the file stops there without an error.
int sl_signature_builder_add(SLSignatureBuilder* b, int fd, uint64_t from, uint64_t to) {
  if (b->broken) {
    errno = EIO;
    return -1;
  }
  if (to <= from) return 0;
  // Sized to the range when that is shorter than a read block. Left uninitialised, since only the
  // n bytes just read are hashed.
  const size_t block_size = static_cast<size_t>(std::min<uint64_t>(to - from, kSLReadBlock));
  auto block = std::make_unique_for_overwrite<uint8_t[]>(block_size);
  uint64_t offset = from;
  while (offset < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(to - offset, block_size));
    ssize_t n = g_io.pread(fd, block.get(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Part of the range may already be in the digest, so a retry would hash it twice; the
      // builder is given up instead.
      b->broken = true;
      return -1;
    }
    if (n == 0) break;  // the end of the file
    if (EVP_DigestUpdate(b->md.get(), block.get(), static_cast<size_t>(n)) != 1) {
      b->broken = true;
      errno = EIO;
      return -1;
    }
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

int sl_signature_builder_finish(SLSignatureBuilder* b, uint8_t signature[kSLSignatureBytes]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (b->broken || EVP_DigestFinal_ex(b->md.get(), digest, &len) != 1 || len != 32) {
    b->broken = true;
    // A caller that ignores the result gets zeros rather than leftover bytes.
    std::memset(signature, 0, kSLSignatureBytes);
    errno = EIO;
    return -1;
  }
  b->broken = true;  // finished: nothing more may be added
  signature[0] = kSLSignatureTag;
  std::memcpy(signature + 1, digest, kSLSignatureBytes - 1);
  return 0;
}

int SLCalculateFileSignature(int fd, uint8_t signature[kSLSignatureBytes], SLFileInfo*) {
  std::unique_ptr<SLSignatureBuilder, void (*)(SLSignatureBuilder*)> b(
      sl_signature_builder_create(), sl_signature_builder_free);
  if (!b) {
    std::memset(signature, 0, kSLSignatureBytes);
    errno = ENOMEM;
    return -1;
  }
  if (sl_signature_builder_add(b.get(), fd, 0, kSLToEnd) != 0) {
    // Saved before further calls can change errno; EIO stands in when the read function failed
    // without setting it.
    const int err = errno != 0 ? errno : EIO;
    std::memset(signature, 0, kSLSignatureBytes);
    errno = err;
    return -1;
  }
  return sl_signature_builder_finish(b.get(), signature);
}

// Applies to the whole process and takes no lock, so change it only while no read is running. Null
// restores pread.
void sl_set_io(const sl_io* io) { g_io = io != nullptr ? *io : sl_io{::pread}; }

}  // namespace ovd::slivren

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/omnivel/log.h"
#include <vector>

namespace ovd::slivren {

// Rounds up without adding to size, which could overflow near the top of the range. Two full
// chunks and one byte give 2 + 1 = 3; an empty file has none.
uint64_t sl_chunk_count(uint64_t size) { return size / kSLChunkSize + (size % kSLChunkSize != 0); }

// Full chunks except for the last, which has the remainder: with two full chunks and one byte,
// index 2 gives 1 and index 3 gives 0. The index check comes before size - start, which would wrap
// past the end.
uint32_t sl_chunk_length(uint64_t size, uint64_t index) {
  const uint64_t start = index * kSLChunkSize;
  if (index >= sl_chunk_count(size)) return 0;
  return static_cast<uint32_t>(std::min(kSLChunkSize, size - start));
}

// Each chunk is read completely before it is hashed on its own, so short reads don't move chunk
// borders. After a failure out may hold the chunks hashed before it.
int sl_chunk_file(int fd, uint64_t size, uint64_t item_id, std::vector<SLChunk>* out) {
  out->clear();
  std::vector<uint8_t> block(static_cast<size_t>(std::min(kSLChunkSize, size)));
  for (uint64_t i = 0; i < sl_chunk_count(size); ++i) {
    SLChunk c;
    c.item_id = item_id;
    c.offset = i * kSLChunkSize;
    c.length = sl_chunk_length(size, i);
    size_t got = 0;
    while (got < c.length) {
      ssize_t n = g_io.pread(fd, block.data() + got, c.length - got,
                             static_cast<off_t>(c.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      // The file ended before the given size; a shorter chunk would not match its recorded length.
      if (n == 0) {
        errno = EIO;
        return -1;
      }
      got += static_cast<size_t>(n);
    }
    unsigned int len = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (EVP_Digest(block.data(), c.length, digest, &len, EVP_sha256(), nullptr) != 1 ||
        len != kSLChunkHashBytes) {
      errno = EIO;
      return -1;
    }
    std::memcpy(c.hash, digest, kSLChunkHashBytes);
    out->push_back(c);
  }
  return 0;
}

// lock covers the map and the matching database writes, so both see changes in the same order. The
// ordered chunk map makes listings ascend by offset.
struct SLRegistry {
  struct file {
    uint8_t checksum[kSLSignatureBytes] = {};
    std::map<uint64_t, SLChunk> chunks;  // by offset
  };
  std::mutex lock;
  std::unordered_map<uint64_t, file> files;
  sqlite3* db = nullptr;  // null: memory only
  ~SLRegistry() {
    // Also releases the handle when opening fails halfway.
    if (db != nullptr) sqlite3_close(db);
  }
};

namespace {

// Runs one statement with its values bound by bind; the memory copy stays right when the file
// cannot be written, so a failure is only logged.
template <typename Bind>
void run_sql(sqlite3* db, const char* sql, Bind bind) {
  if (db == nullptr) return;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    bind(st);
    rc = sqlite3_step(st);
  }
  // Also right after a failed prepare: st is then null, which SQLite ignores.
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) OVLOG_ERR("chunk registry not saved: %s\n", sqlite3_errmsg(db));
}

// SQLite integers are signed, so the bits are kept and cast back on loading: 2^64 - 1 is stored as
// -1 and read as 2^64 - 1 again.
sqlite3_int64 as_row_id(uint64_t v) { return static_cast<sqlite3_int64>(v); }

// Files are loaded first because chunk rows are attached to known files. Rows with a wrong blob
// size, a length out of range or no file are skipped, not treated as an error.
bool load_registry(SLRegistry* r) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(r->db, "SELECT item_id, checksum FROM files", -1, &st, nullptr) !=
      SQLITE_OK)
    return false;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Checked before the copy, which reads exactly that many bytes from the blob.
    if (sqlite3_column_bytes(st, 1) != static_cast<int>(kSLSignatureBytes)) continue;
    SLRegistry::file& f = r->files[static_cast<uint64_t>(sqlite3_column_int64(st, 0))];
    std::memcpy(f.checksum, sqlite3_column_blob(st, 1), kSLSignatureBytes);
  }
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(r->db, "SELECT item_id, offset, length, hash FROM chunks", -1, &st,
                         nullptr) != SQLITE_OK)
    return false;
  while (sqlite3_step(st) == SQLITE_ROW) {
    SLChunk c;
    c.item_id = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    c.offset = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
    // Kept as a signed 64-bit value until its range is checked; narrowing first could turn a bad
    // length into a plausible one.
    const sqlite3_int64 length = sqlite3_column_int64(st, 2);
    auto it = r->files.find(c.item_id);
    if (it == r->files.end() || length <= 0 || static_cast<uint64_t>(length) > kSLChunkSize ||
        sqlite3_column_bytes(st, 3) != static_cast<int>(kSLChunkHashBytes))
      continue;
    c.length = static_cast<uint32_t>(length);
    std::memcpy(c.hash, sqlite3_column_blob(st, 3), kSLChunkHashBytes);
    it->second.chunks[c.offset] = c;
  }
  sqlite3_finalize(st);
  return true;
}

}  // namespace

SLRegistry* SLRegistryCreate() { return std::make_unique<SLRegistry>().release(); }

// Returns null on failure. A symbolic link as the last part of the path is refused, and mode 0600
// applies only when the file is created here.
SLRegistry* SLRegistryOpen(const char* path) {
  auto r = std::make_unique<SLRegistry>();
  // Made private before SQLite writes to it.
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  ::close(fd);
  // No create flag is needed: the file exists by now, and SQLite takes an empty one as a new
  // database.
  if (sqlite3_open_v2(path, &r->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK)
    return nullptr;
  // A lost last write only costs a chunk fetched again: no sync on every write.
  const char* schema =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS files (item_id INTEGER PRIMARY KEY, checksum BLOB NOT NULL);"
      "CREATE TABLE IF NOT EXISTS chunks (item_id INTEGER NOT NULL, offset INTEGER NOT NULL,"
      " length INTEGER NOT NULL, hash BLOB NOT NULL, PRIMARY KEY (item_id, offset));";
  if (sqlite3_exec(r->db, schema, nullptr, nullptr, nullptr) != SQLITE_OK || !load_registry(r.get()))
    return nullptr;
  return r.release();
}

void SLRegistryDestroy(SLRegistry* registry) { std::unique_ptr<SLRegistry> gone(registry); }

// Registering an item again replaces its checksum and forgets its chunks, which described the
// former content; they have to be registered anew.
int SLRegisterFile(SLRegistry* r, uint64_t item_id, const uint8_t checksum[kSLSignatureBytes]) {
  if (r == nullptr || item_id == 0) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> g(r->lock);
  SLRegistry::file& f = r->files[item_id];
  std::memcpy(f.checksum, checksum, kSLSignatureBytes);
  f.chunks.clear();
  // Deleted first, so a stop between the two statements leaves the old checksum without chunks
  // rather than the new one beside old chunks.
  run_sql(r->db, "DELETE FROM chunks WHERE item_id = ?1",
          [&](sqlite3_stmt* st) { sqlite3_bind_int64(st, 1, as_row_id(item_id)); });
  run_sql(r->db, "INSERT OR REPLACE INTO files (item_id, checksum) VALUES (?1, ?2)",
          [&](sqlite3_stmt* st) {
            sqlite3_bind_int64(st, 1, as_row_id(item_id));
            sqlite3_bind_blob(st, 2, checksum, static_cast<int>(kSLSignatureBytes),
                              SQLITE_TRANSIENT);
          });
  return 0;
}

int SLUnregisterFile(SLRegistry* r, uint64_t item_id) {
  std::lock_guard<std::mutex> g(r->lock);
  if (r->files.erase(item_id) == 0) {
    errno = ENOENT;
    return -1;
  }
  for (const char* sql : {"DELETE FROM chunks WHERE item_id = ?1", "DELETE FROM files WHERE item_id = ?1"})
    run_sql(r->db, sql, [&](sqlite3_stmt* st) { sqlite3_bind_int64(st, 1, as_row_id(item_id)); });
  return 0;
}

// Hands out copies, so the list stays valid when the registry changes later. A registered file
// without chunks gives 0 and an empty list; an unknown item gives ENOENT.
int SLGetRegisteredChunksForItemID(SLRegistry* r, uint64_t item_id, std::vector<SLChunk>* out) {
  out->clear();
  std::lock_guard<std::mutex> g(r->lock);
  auto it = r->files.find(item_id);
  if (it == r->files.end()) {
    errno = ENOENT;
    return -1;
  }
  for (const auto& [offset, c] : it->second.chunks) out->push_back(c);
  return 0;
}

// A chunk at an offset already registered replaces the former one, in memory and in the table,
// whose key is item and offset.
int SLRegisterChunk(SLRegistry* r, const SLChunk& chunk) {
  std::lock_guard<std::mutex> g(r->lock);
  auto it = r->files.find(chunk.item_id);
  if (it == r->files.end()) {
    errno = ENOENT;
    return -1;
  }
  it->second.chunks[chunk.offset] = chunk;
  run_sql(r->db,
          "INSERT OR REPLACE INTO chunks (item_id, offset, length, hash) VALUES (?1, ?2, ?3, ?4)",
          [&](sqlite3_stmt* st) {
            sqlite3_bind_int64(st, 1, as_row_id(chunk.item_id));
            sqlite3_bind_int64(st, 2, as_row_id(chunk.offset));
            sqlite3_bind_int64(st, 3, chunk.length);
            sqlite3_bind_blob(st, 4, chunk.hash, static_cast<int>(kSLChunkHashBytes),
                              SQLITE_TRANSIENT);
          });
  return 0;
}

uint32_t SLRegisteredChunkLength(const SLChunk& chunk) { return chunk.length; }

// Scans the registered chunks, so the cost grows with their number while the lock is held. When
// several match, which one is returned is unspecified, as the file map is unordered. Without a
// match out and checksum are left untouched.
bool SLFindRegisteredChunk(SLRegistry* r, const uint8_t hash[kSLChunkHashBytes], uint32_t length,
                           SLChunk* out, uint8_t checksum[kSLSignatureBytes]) {
  std::lock_guard<std::mutex> g(r->lock);
  for (const auto& [id, f] : r->files) {
    for (const auto& [offset, c] : f.chunks) {
      if (c.length == length && std::memcmp(c.hash, hash, kSLChunkHashBytes) == 0) {
        *out = c;
        std::memcpy(checksum, f.checksum, kSLSignatureBytes);
        return true;
      }
    }
  }
  return false;
}

}  // namespace ovd::slivren
