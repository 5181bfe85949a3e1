/*
 * Checks the functions that turn flag words, modes, checksums, blobs, memberships and whole item
 * records into readable text. The describers are called through run(), which hands them a guarded
 * buffer and returns the text, so the checks on bounds and length apply to each case. Tables pin
 * the exact wording, and one test walks the flag words bit by bit against masks of the named bits.
 * Other cases shrink the buffer to pin where a text is cut and what the result then is.
 */
#include "itemdb/item_flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "itemdb/item.h"

namespace ovd {
namespace {

// Runs a describer into a buffer of size bytes (with guard bytes after it) and checks the
// contract shared by all of them: nothing past size, NUL-terminated, result = strlen.
std::string run(const std::function<int(char*, size_t)>& describe, size_t size = 1024,
                int* result = nullptr) {
  // The eight guard bytes catch an overrun by a few characters here, before it can show up as
  // damage elsewhere.
  std::string storage(size + 8, '#');
  const int r = describe(storage.data(), size);
  for (size_t i = size; i < storage.size(); ++i) EXPECT_EQ(storage[i], '#') << "wrote past " << size;
  if (result != nullptr) *result = r;
  // With no room not even the terminator is written, so strlen would count guard bytes. The result
  // was stored above, so the caller can still check it.
  if (size == 0) return std::string();
  EXPECT_EQ(static_cast<size_t>(r), std::strlen(storage.c_str()));
  return std::string(storage.c_str());
}

// The word has 64 bits for all describers, and the lambdas in the tests cast it down for the two
// that take 32.
struct WordCase {
  std::function<int(char*, size_t, uint64_t)> describe;
  uint64_t word;
  const char* text;
};

TEST(FlagNames, Table) {
  auto state = [](char* b, size_t s, uint64_t w) { return describe_item_state(b, s, w); };
  auto fields = [](char* b, size_t s, uint64_t w) { return describe_item_fields(b, s, w); };
  auto peer = [](char* b, size_t s, uint64_t w) { return describe_peer_flags(b, s, w); };
  auto client = [](char* b, size_t s, uint64_t w) { return describe_client_status(b, s, w); };
  auto scan = [](char* b, size_t s, uint64_t w) {
    return describe_scan_flags(b, s, static_cast<uint32_t>(w));
  };
  auto col = [](char* b, size_t s, uint64_t w) {
    return describe_collection_flags(b, s, static_cast<uint32_t>(w));
  };
  // Names come in the describer's own order, whatever the order in the expression, and bits
  // without a name follow as one hex number: 0x200800 gives state for 0x800 and leaves 0x200000. A
  // word of 0 reads differently by kind: "()" for the state, nothing for the fields and
  // PendingUpdate for the client status.
  const WordCase cases[] = {
      {state, 0, "()"},
      {state, 0x0001000000000008, "(dead|0x1000000000000)"},
      {state, kStateNotLiveYet | kStateFault, "(not-live-yet|fault)"},
      {state, kStateIsDup | kStateOrphan | kStateNotLiveYet, "(not-live-yet|orphan|is-dup)"},
      {fields, 0, ""},
      {fields, 0xFFFFFFFF, "all"},
      {fields, ~uint64_t{0}, "all"},
      {fields, 0x200800, "state|0x200000"},
      {fields, kFieldTypeId, "type-id"},
      {fields, kAllFieldsMask,
       "item-id|change-id|parent-id|root-id|local-rank|file-id|owner-id|last-editor-id|size|"
       "ea-size|filename|local-filename|checksum|type-id|state|mod-time|mode|hardlink-id|"
       "pkg-root-id|memberships|blob|0x200000"},
      {peer, kPeerMe | kPeerServer | (uint64_t{1} << 50), "me|server|0x4000000000000"},
      {peer, kPeerNeedsDisconnect | kPeerLowRes, "low-res|needs-disconnect"},
      {client, 0, "PendingUpdate"},
      {client, ~uint64_t{0}, "AllStatusBits"},
      {client, 0x20000, "0x20000"},
      {client, 0x8000000000000401, "StatusUnavailable|DataNotPresent|Current"},
      {scan, kScanInitialScan | kScanDeepScan, "deep-scan|initial-scan"},
      {scan, 0x800, "0x800"},
      {col, kCollectionTombstone | kCollectionSyncEnabled, "sync-enabled|tombstone"},
      {col, kCollectionEnabledLocally | 0x100, "enabled-locally|0x100"},
  };
  for (const WordCase& c : cases) {
    EXPECT_EQ(run([&](char* b, size_t s) { return c.describe(b, s, c.word); }), c.text)
        << std::hex << c.word;
  }
}

// Every bit of a word with a printing table gets its own name, once.
TEST(FlagNames, EveryNamedBitHasOneDistinctName) {
  // named is the mask of the bits that have a name. width ends the loop at 32 for the narrower
  // words, where a higher bit would be lost in the cast and the word would read as 0.
  struct Word {
    std::function<int(char*, size_t, uint64_t)> describe;
    uint64_t named;
    int width = 64;
  };
  // A new flag name needs its bit in these masks. 0x1FFFFF covers bits 0 to 20 of the fields, and
  // the client mask has a gap at 0x20000, the value the table above expects as hex.
  const Word words[] = {
      {[](char* b, size_t s, uint64_t w) { return describe_item_state(b, s, w); },
       0x0000FFFFFFFFFFFF},
      {[](char* b, size_t s, uint64_t w) { return describe_item_fields(b, s, w); }, 0x1FFFFF},
      {[](char* b, size_t s, uint64_t w) { return describe_peer_flags(b, s, w); },
       0xFF93007F00001FFF},
      {[](char* b, size_t s, uint64_t w) {
         return describe_scan_flags(b, s, static_cast<uint32_t>(w));
       },
       0x7FF, 32},
      {[](char* b, size_t s, uint64_t w) {
         return describe_collection_flags(b, s, static_cast<uint32_t>(w));
       },
       0xFF, 32},
      {[](char* b, size_t s, uint64_t w) { return describe_client_status(b, s, w); },
       0x80000000000DFFFF},
  };
  for (const Word& w : words) {
    std::set<std::string> names;
    for (int bit = 0; bit < w.width; ++bit) {
      const uint64_t v = uint64_t{1} << bit;
      std::string text = run([&](char* b, size_t s) { return w.describe(b, s, v); });
      // The state text is wrapped in parentheses, which would hide the leading 0x from the next
      // check.
      if (!text.empty() && text.front() == '(') text = text.substr(1, text.size() - 2);
      const bool hex = text.rfind("0x", 0) == 0;
      EXPECT_EQ(!hex, (w.named & v) != 0) << "bit " << bit << ": " << text;
      if (!hex) {
        // insert answers false in second when the name is already in the set, so two bits of one
        // word with the same name fail here.
        EXPECT_TRUE(names.insert(text).second) << "duplicate name " << text;
      }
    }
  }
}

TEST(FlagNames, CutTextsStayInTheirBuffer) {
  int r = -1;
  // Five bytes hold four characters and the terminator. Flag names are cut without dots, and the
  // result counts what was written, not the full length.
  EXPECT_EQ(run([](char* b, size_t s) { return describe_peer_flags(b, s, kPeerMe | kPeerServer); },
                5, &r),
            "me|s");
  EXPECT_EQ(r, 4);
  EXPECT_EQ(run([](char* b, size_t s) { return describe_item_state(b, s, kStateDead); }, 0, &r),
            "");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(run([](char* b, size_t s) { return describe_item_state(b, s, kStateDead); }, 1, &r),
            "");
  EXPECT_EQ(r, 0);
  // A name that exactly fills the buffer is cut by its last character.
  EXPECT_EQ(run([](char* b, size_t s) { return describe_item_state(b, s, kStateDead); }, 6, &r),
            "(dead");
  EXPECT_EQ(r, 5);
}

TEST(RecordTexts, ModeTable) {
  // The low twelve bits give the octal digits: 0x81A4 is octal 100644, a regular file with 0644. A
  // set-id or sticky bit replaces the x, in upper case where the x is missing, as 0x89ED and
  // 0x89A4 show for the owner. 0xA1FF and 0x0000 are neither file nor directory and get no leading
  // type character.
  const std::pair<uint32_t, const char*> cases[] = {
      {0x41ED, "0755/drwxr-xr-x"}, {0x81A4, "0644/-rw-r--r--"}, {0xA1FF, "0777/rwxrwxrwx"},
      {0x89ED, "4755/-rwsr-xr-x"}, {0x89A4, "4644/-rwSr--r--"}, {0x85ED, "2755/-rwxr-sr-x"},
      {0x85E4, "2744/-rwxr-Sr--"}, {0x43FF, "1777/drwxrwxrwt"}, {0x43EC, "1754/drwxr-xr-T"},
      {0x0000, "0000/---------"},
  };
  for (const auto& [mode, text] : cases)
    EXPECT_EQ(run([&](char* b, size_t s) { return describe_mode(b, s, mode); }), text) << mode;
}

TEST(RecordTexts, Checksum) {
  uint8_t ck[21] = {0x0B, 0xAD, 0xF0, 0x0D};
  ck[20] = 0xFF;
  // The 21 bytes give 42 digits: 8 from the first four, 32 zeros from the next sixteen and ff from
  // the last.
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_checksum(b, s, ck); }),
            "0badf00d" + std::string(32, '0') + "ff");
  int r = 0;
  // Of the ten bytes one is the terminator and three are dots, which leaves room for six digits.
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_checksum(b, s, ck); }, 10, &r),
            "0badf0...");
  EXPECT_EQ(r, 9);
}

TEST(RecordTexts, XattrBlob) {
  uint8_t blob[40];
  for (int i = 0; i < 40; ++i) blob[i] = static_cast<uint8_t>('a' + i % 26);
  blob[1] = 0x01;
  blob[2] = 0x7F;
  // 30 of the 40 bytes are shown: a, then 0x01 and 0x7F in hex with a space after each, d to z,
  // and a to d. The dots stand for the rest.
  const std::string shown = "a0x1 0x7f defghijklmnopqrstuvwxyzabcd";
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_xattr_blob(b, s, blob, 40); }),
            "\"" + shown + "...\" ");
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_xattr_blob(b, s, blob, 1); }), "\"a\" ");
  // An empty blob may come with a null pointer and still prints its quotes.
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_xattr_blob(b, s, nullptr, 0); }), "\"\" ");
  int r = 0;
  // The cut can fall inside a hex byte: four characters, three dots and the terminator fill the
  // eight bytes.
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_xattr_blob(b, s, blob, 40); }, 8, &r),
            "\"a0x...");
  EXPECT_EQ(r, 7);
}

// Cases start from a zeroed record, so null pointers and zero counts stand for absent parts and a
// test sets just what it wants to see.
item_info blank() {
  item_info ii;
  std::memset(&ii, 0, sizeof(ii));
  return ii;
}

TEST(RecordTexts, Memberships) {
  item_info none = blank();
  item_info removed = blank();
  removed.rem_membership_count = 1;
  removed.membership = 0x0001000000000005;
  item_info three = blank();
  uint64_t ids[] = {0x0001000000000003, 0x0001000000000009, 0x0001000000000005};
  // A single membership sits in the membership field, while several are in this array with the
  // removed ones last: counts of 2 and 1 make the first two ids positive and the third negative.
  three.membership_array = ids;
  three.pos_membership_count = 2;
  three.rem_membership_count = 1;
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_memberships(b, s, &none); }), "{}");
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_memberships(b, s, &removed); }),
            "{-0x0001000000000005}");
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_memberships(b, s, &three); }),
            "{+0x0001000000000003 +0x0001000000000009 -0x0001000000000005}");
  int r = 0;
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_memberships(b, s, &three); }, 12, &r),
            "{+0x0001...");
  EXPECT_EQ(r, 11);
}

TEST(RecordTexts, ItemInfoTable) {
  item_info file = blank();
  file.item_id = 0x0001000000000105;
  file.change_id = 0x0001000000000200;
  file.local_rank = 3;
  file.parent_id = 0x0001000000000100;
  file.root_id = 0x0001000000000100;
  file.owner_id = 1;
  file.last_editor_id = 0x0001000000000001;
  file.filename = const_cast<char*>("a b");
  file.state = kStateDead;
  file.size = 10;
  file.mode = 0x81A4;
  file.mtime = 1700000000;
  file.checksum[0] = 0x01;
  file.pos_membership_count = 1;
  file.membership = 0x0001000000000003;

  item_info loser = blank();
  loser.item_id = 2;
  loser.parent_id = 0x0002000000000001;
  // hardlink_id is printed under three labels in this table: orig for this record, remap for the
  // remap entry and lnk for the record with the blob.
  loser.hardlink_id = 0x0001000000000105;
  loser.filename = const_cast<char*>("x");
  loser.local_filename = const_cast<char*>("x (2)");
  loser.mode = 0x41ED;
  loser.file_id = 77;
  loser.ct = 5;

  item_info remap = blank();
  remap.item_id = 3;
  remap.state = kStateRemapEntry;
  remap.hardlink_id = 4;
  // The name is set to show that the text of a remap entry leaves it out.
  remap.filename = const_cast<char*>("hidden");
  remap.state |= kStatePkgRoot;

  // The final 0 must be printed too, as 0x0, so the blob is read by its size and not as a string.
  uint8_t blob[3] = {'k', '=', 0};
  item_info with_blob = blank();
  with_blob.item_id = 5;
  with_blob.hardlink_id = 6;
  with_blob.xattr_size = 3;
  with_blob.xattr_blob = blob;

  // Item id, change id and state are printed in each case, even when 0 or empty, while loser's
  // zero rank and checksum leave no trace. The texts end in a space.
  const std::pair<const item_info*, std::string> cases[] = {
      {&file,
       "i:0x0001000000000105 c:0x0001000000000200 rk:3 p:0x0001000000000100 r:0x0001000000000100 "
       "o:0x0001 le:0x0001000000000001 n:\"a b\" s:(dead) z:10 mt:1700000000 md:0644/-rw-r--r-- "
       "ck:01" + std::string(40, '0') + " mbs:{+0x0001000000000003} "},
      {&loser,
       "i:0x0000000000000002 c:0x0000000000000000 p:0x0002000000000001 orig:0x0001000000000105 "
       "n:\"x\" ln:\"x (2)\" s:() f:77 ct:5 md:0755/drwxr-xr-x "},
      {&remap, "i:0x0000000000000003 c:0x0000000000000000 remap:0x0000000000000004 "
               "s:(remap-entry|pkg-root) z:0 "},
      {&with_blob, "i:0x0000000000000005 c:0x0000000000000000 lnk:0x0000000000000006 n:\"\" s:() "
                   "eaz:3 ea:\"k=0x0 \" "},
  };
  for (const auto& [ii, text] : cases)
    EXPECT_EQ(run([&](char* b, size_t s) { return describe_item_info(b, s, ii); }), text);

  int r = -1;
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_item_info(b, s, &file); }, 10, &r),
            "i:0x00...");
  EXPECT_EQ(r, 9);
  EXPECT_EQ(run([&](char* b, size_t s) { return describe_item_info(b, s, &file); }, 0, &r), "");
  EXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace ovd
