// The chunking library: the file signature by which devices tell whether two files hold the
// same data, and the chunk registry: which 4 MiB chunks (named by their SHA-256) make up the
// data of each registered item, so that chunks held locally need not be fetched again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovd::slivren {

constexpr size_t kSLSignatureBytes = 21;
// First byte of every file signature; it keeps a signature apart from the all-zero "none" form
// and from the package and attribute forms.
constexpr uint8_t kSLSignatureTag = 0x02;
// Content is read in blocks of this size.
constexpr size_t kSLReadBlock = size_t{1} << 20;

// Details of a signature. Nothing is reported in it yet; callers may pass null.
struct SLFileInfo {
  uint64_t reserved;
};

// The signature of everything fd holds from offset 0 to its end, read with positioned reads
// (the descriptor's offset is left alone): the tag, then the first 20 bytes of the content's
// SHA-256. 0, or -1 with errno when the content could not be read or hashed; the signature is
// all zero then.
int SLCalculateFileSignature(int fd, uint8_t signature[kSLSignatureBytes], SLFileInfo* info);

// The same signature built up over consecutive ranges of a file, so that data can be checked
// as it comes in rather than read again once all of it is there.
struct SLSignatureBuilder;
SLSignatureBuilder* sl_signature_builder_create();
void sl_signature_builder_free(SLSignatureBuilder* b);
// Adds the bytes of fd from offset from up to to (kSLToEnd: up to its end); they follow those
// added before. 0, or -1 with errno (the builder is of no further use then).
constexpr uint64_t kSLToEnd = UINT64_MAX;
int sl_signature_builder_add(SLSignatureBuilder* b, int fd, uint64_t from, uint64_t to);
// The signature of everything added. 0, or -1 with errno (the signature is all zero then).
int sl_signature_builder_finish(SLSignatureBuilder* b, uint8_t signature[kSLSignatureBytes]);

// The reads the signature makes, so that tests can make them fail.
struct sl_io {
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
};
// Replaces the reads (null: back to the system's). Not for use while signatures are computed.
void sl_set_io(const sl_io* io);

// ---- Chunks and the chunk registry ----

constexpr uint64_t kSLChunkSize = uint64_t{4} << 20;
constexpr size_t kSLChunkHashBytes = 32;

// One chunk of an item's data: where it lies and the SHA-256 of its bytes.
struct SLChunk {
  uint64_t item_id = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t hash[kSLChunkHashBytes] = {};
};

// The number of chunks that data of the size is cut into.
uint64_t sl_chunk_count(uint64_t size);
// The length the chunk at index must have in data of the size (0 past its end).
uint32_t sl_chunk_length(uint64_t size, uint64_t index);
// Cuts what fd holds (size bytes, read with positioned reads) into chunks of the item. 0, or -1
// with errno (EIO when the file holds fewer bytes than size).
int sl_chunk_file(int fd, uint64_t size, uint64_t item_id, std::vector<SLChunk>* out);

// A registry of files and their chunks, kept in memory and, when opened on a file, in a small
// SQLite file as well (written through, read back on the next open); every call may come from
// any thread.
struct SLRegistry;
SLRegistry* SLRegistryCreate();
// The registry kept in the file at path (made, mode 0600, when absent). Null when it cannot be
// opened.
SLRegistry* SLRegistryOpen(const char* path);
void SLRegistryDestroy(SLRegistry* registry);

// Registers the item with its file signature, dropping any chunks it had. 0, or -1 (EINVAL).
int SLRegisterFile(SLRegistry* registry, uint64_t item_id, const uint8_t checksum[kSLSignatureBytes]);
// Forgets the item and its chunks. 0, or -1 with ENOENT.
int SLUnregisterFile(SLRegistry* registry, uint64_t item_id);
// The item's chunks in order of offset. 0, or -1 with ENOENT when the item is not registered.
int SLGetRegisteredChunksForItemID(SLRegistry* registry, uint64_t item_id,
                                   std::vector<SLChunk>* out);
// Adds (or replaces at its offset) a chunk of a registered item. 0, or -1 with ENOENT.
int SLRegisterChunk(SLRegistry* registry, const SLChunk& chunk);
uint32_t SLRegisteredChunkLength(const SLChunk& chunk);
// A registered chunk with the hash and length, with the signature of the file it belongs to.
// True when one is found.
bool SLFindRegisteredChunk(SLRegistry* registry, const uint8_t hash[kSLChunkHashBytes],
                           uint32_t length, SLChunk* out, uint8_t checksum[kSLSignatureBytes]);

}  // namespace ovd::slivren
