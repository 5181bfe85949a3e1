// The transfer engine with its packets captured and fed by hand: receiving, resuming, checking,
// refusing malformed input, serving, the registry and the stall count.
#include "platform/omnivel/ftr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "support/ftr_packets.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

using omnivel::ftr_get;

constexpr uint64_t kItem = 0x77;

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The one get packet the engine sent: its offset and serial.
struct sent_get {
  uint64_t offset;
  uint32_t serial;
  uint32_t flags;
};
sent_get the_get(LoneEngine& f) {
  auto out = f.take_outbox();
  EXPECT_EQ(out.size(), 1u);
  if (out.size() != 1 || out[0].second.size() != omnivel::kFtrGetSize) return {~0ull, 0, 0};
  const uint8_t* p = out[0].second.data();
  EXPECT_EQ(p[0], omnivel::kFtrPacketGet);
  return {rd64(p + 17), rd32(p + 5), rd32(p + 1)};
}

TEST(FtrReceive, AllBytesInOrderOrNotCompleteWithTheComputedSignature) {
  const std::string content = pattern(10000, 1);
  const std::string sum = signature_of(content);
  for (bool reversed : {false, true}) {
    LoneEngine f;
    ASSERT_EQ(ftr_get(f.engine, f.p1, kItem, u8(sum), omnivel::kFtrAlwaysSet), 0);
    const sent_get g = the_get(f);
    EXPECT_EQ(g.offset, 0u);
    std::vector<bytes> parts;
    for (size_t off = 0; off < content.size(); off += 3000)
      parts.push_back(data_packet(kItem, g.serial, off, content.size(), content.substr(off, 3000)));
    if (reversed) std::reverse(parts.begin(), parts.end());
    for (const bytes& b : parts) {
      EXPECT_TRUE(f.completions().empty());
      EXPECT_EQ(f.feed(f.p1, b), 0);
    }
    auto c = f.completions();
    ASSERT_EQ(c.size(), 1u) << "reversed " << reversed;
    EXPECT_TRUE(c[0].has_checksum);
    EXPECT_EQ(c[0].checksum, sum);
    EXPECT_EQ(c[0].content, content);
    EXPECT_EQ(c[0].path, f.work_file(kItem, sum));
    EXPECT_EQ(c[0].flags, static_cast<int>(omnivel::kFtrAlwaysSet));
  }
}

TEST(FtrReceive, ACancelledGetKeepsItsPrefixAndTheNextAsksFromThere) {
  LoneEngine f;
  const std::string content = pattern(3000, 2);
  const std::string sum = signature_of(content);
  ASSERT_EQ(ftr_get(f.engine, f.p1, kItem, u8(sum), 0), 0);
  uint32_t serial = the_get(f).serial;
  // The first 1000 bytes and a piece after a gap: only the prefix counts.
  EXPECT_EQ(f.feed(f.p1, data_packet(kItem, serial, 0, 3000, content.substr(0, 1000))), 0);
  EXPECT_EQ(f.feed(f.p1, data_packet(kItem, serial, 2000, 3000, content.substr(2000))), 0);
  EXPECT_EQ(omnivel::ftr_cancel(f.engine, f.p1), 1);
  auto c = f.completions();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(c[0].has_checksum);
  EXPECT_EQ(size_of(f.work_file(kItem, sum)), 1000);
  auto cancels = f.take_outbox();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].second[0], omnivel::kFtrPacketCancel);

  ASSERT_EQ(ftr_get(f.engine, f.p1, kItem, u8(sum), 0), 0);
  const sent_get g = the_get(f);
  EXPECT_EQ(g.offset, 1000u);
  EXPECT_NE(g.serial, serial);
  // Data still under way for the cancelled get is dropped, nothing written.
  EXPECT_EQ(f.feed(f.p1, data_packet(kItem, serial, 1000, 3000, std::string(2000, 'x'))), 0);
  EXPECT_EQ(size_of(f.work_file(kItem, sum)), 1000);
  EXPECT_EQ(f.feed(f.p1, data_packet(kItem, g.serial, 1000, 3000, content.substr(1000))), 0);
  c = f.completions();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].checksum, sum);
  EXPECT_EQ(c[1].content, content);
}

TEST(FtrReceive, ACorruptedPrefixFailsTheCheckAndTheNextGetStartsAtZero) {
  LoneEngine f;
  const std::string content = pattern(4000, 3);
  const std::string sum = signature_of(content);
  f.dir.write_file("work/" + f.work_file(kItem, sum).substr(f.work_dir.size() + 1),
                   std::string(1500, 'z'));
  ASSERT_EQ(ftr_get(f.engine, f.p1, kItem, u8(sum), 0), 0);
  sent_get g = the_get(f);
  EXPECT_EQ(g.offset, 1500u);
  EXPECT_EQ(f.feed(f.p1, data_packet(kItem, g.serial, 1500, 4000, content.substr(1500))), 0);
  auto c = f.completions();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(c[0].has_checksum);
  EXPECT_EQ(size_of(f.work_file(kItem, sum)), -1) << "the mismatching file is discarded";
  ASSERT_EQ(ftr_get(f.engine, f.p1, kItem, u8(sum), 0), 0);
  g = the_get(f);
  EXPECT_EQ(g.offset, 0u);
  EXPECT_EQ(f.feed(f.p1, data_packet(kItem, g.serial, 0, 4000, content)), 0);
  c = f.completions();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].checksum, sum);
}

TEST(FtrReceive, WholeFileFlagAsksFromZeroAndStopDiscards) {
  LoneEngine f;
  const std::string sum = signature_of(pattern(100, 4));
  f.dir.write_file("work/" + f.work_file(kItem, sum).substr(f.work_dir.size() + 1), "abc");
  ASSERT_EQ(ftr_get(f.engine, f.p1, kItem, u8(sum), omnivel::kFtrWholeFile), 0);
  EXPECT_EQ(the_get(f).offset, 0u);
  EXPECT_EQ(ftr_get(f.engine, f.p1, kItem, u8(sum), 0), -EALREADY) << "one get per item";
  EXPECT_EQ(omnivel::ftr_stop(f.engine, kItem, omnivel::kFtrStopRollback), 0);
  EXPECT_EQ(omnivel::ftr_stop(f.engine, kItem, omnivel::kFtrStopRollback), -1);
  auto c = f.completions();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(c[0].has_checksum);
  EXPECT_EQ(size_of(f.work_file(kItem, sum)), -1);
  auto out = f.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second[0], omnivel::kFtrPacketCancel);
}

TEST(FtrReceive, NotAvailableAndRefusedEndTheGetOnceAndSentDoesNot) {
  for (uint32_t code : {omnivel::kFtrEndNotAvailable, omnivel::kFtrEndRefused}) {
    LoneEngine f;
    const std::string sum = signature_of(pattern(10, 5));
    ASSERT_EQ(ftr_get(f.engine, f.p1, kItem, u8(sum), 0), 0);
    const uint32_t serial = the_get(f).serial;
    EXPECT_EQ(f.feed(f.p1, end_packet(kItem, serial, omnivel::kFtrEndSent)), 0);
    EXPECT_TRUE(f.completions().empty());
    EXPECT_EQ(f.feed(f.p1, end_packet(kItem, serial, code)), 0);
    EXPECT_EQ(f.feed(f.p1, end_packet(kItem, serial, code)), 0);
    ASSERT_EQ(f.completions().size(), 1u);
    EXPECT_FALSE(f.completions()[0].has_checksum);
  }
}

// Each malformed packet is refused, writes nothing and ends nothing.
TEST(FtrReceive, MalformedPacketsAreRefusedWithNothingWritten) {
  const std::string sum = signature_of(pattern(100, 6));
  struct row {
    const char* what;
    bool other_peer;
    std::function<bytes(uint32_t serial)> make;
  };
  const row rows[] = {
      {"unknown kind", false, [](uint32_t) { return bytes{9, 0, 0, 0}; }},
      {"short data", false, [](uint32_t s) {
         bytes b = data_packet(kItem, s, 0, 100, "");
         b.pop_back();
         return b;
       }},
      {"data past its total", false,
       [](uint32_t s) { return data_packet(kItem, s, 90, 100, std::string(11, 'a')); }},
      {"offset past the total", false,
       [](uint32_t s) { return data_packet(kItem, s, 101, 100, ""); }},
      {"offset wrapping", false,
       [](uint32_t s) { return data_packet(kItem, s, ~0ull - 2, ~0ull, "abcd"); }},
      {"total beyond any file", false, [](uint32_t s) {
         return data_packet(kItem, s, 0, omnivel::kFtrMaxFileSize + 1, "a");
       }},
      {"data from another peer", true,
       [](uint32_t s) { return data_packet(kItem, s, 0, 100, "abc"); }},
      {"short get", false, [&](uint32_t s) {
         bytes b = get_packet(kItem, s, 0, u8(sum));
         b.pop_back();
         return b;
       }},
      {"end with an unknown code", false, [](uint32_t s) { return end_packet(kItem, s, 3); }},
      {"long end", false, [](uint32_t s) {
         bytes b = end_packet(kItem, s, 1);
         b.push_back(0);
         return b;
       }},
      {"end from another peer", true, [](uint32_t s) { return end_packet(kItem, s, 1); }},
      {"short cancel", false, [](uint32_t s) {
         bytes b = cancel_packet(kItem, s);
         b.pop_back();
         return b;
       }},
      {"an offer to a device that takes none", false,
       [&](uint32_t) { return offer_packet(kItem, u8(sum)); }},
  };
  for (const row& r : rows) {
    LoneEngine f;
    ASSERT_EQ(ftr_get(f.engine, f.p1, kItem, u8(sum), 0), 0);
    const uint32_t serial = the_get(f).serial;
    const bytes b = r.make(serial);
    EXPECT_LT(f.feed(r.other_peer ? f.p2 : f.p1, b), 0) << r.what;
    EXPECT_EQ(size_of(f.work_file(kItem, sum)), 0) << r.what;
    EXPECT_TRUE(f.completions().empty()) << r.what;
    EXPECT_TRUE(f.take_outbox().empty()) << r.what;
    // The get still works afterwards.
    EXPECT_EQ(f.feed(f.p1, data_packet(kItem, serial, 0, 100, pattern(100, 6))), 0) << r.what;
    ASSERT_EQ(f.completions().size(), 1u) << r.what;
    EXPECT_EQ(f.completions()[0].checksum, sum) << r.what;
  }
  LoneEngine f;
  EXPECT_LT(omnivel::ftr_process_packet(f.engine, f.p1, nullptr, 0), 0) << "an empty packet";
}

// A get naming its item by an alias this side cannot translate yet is answered at once with a
// refusal (so the asker's get ends and is retried), writes nothing and leaves other gets alone.
TEST(FtrReceive, AGetOfAnUntranslatableIdIsAnsweredWithARefusal) {
  const std::string sum = signature_of(pattern(100, 6));
  LoneEngine f;
  ASSERT_EQ(ftr_get(f.engine, f.p1, kItem, u8(sum), 0), 0);
  const uint32_t serial = the_get(f).serial;
  const uint64_t untranslatable = uint64_t{5} << 48 | 1;
  EXPECT_EQ(f.feed(f.p1, get_packet(untranslatable, 77, 0, u8(sum))), 0);
  EXPECT_EQ(f.take_outbox(), (decltype(f.take_outbox()){
                                 {f.p1, end_packet(untranslatable, 77, omnivel::kFtrEndRefused)}}));
  EXPECT_TRUE(f.completions().empty());
  EXPECT_EQ(f.feed(f.p1, data_packet(kItem, serial, 0, 100, pattern(100, 6))), 0);
  ASSERT_EQ(f.completions().size(), 1u);
  EXPECT_EQ(f.completions()[0].checksum, sum);
}

TEST(FtrReceive, StalledGetsCountPerPeerOnTheInjectedClock) {
  LoneEngine f;
  const std::string sum = signature_of(pattern(100, 7));
  ASSERT_EQ(ftr_get(f.engine, f.p1, 1, u8(sum), 0), 0);
  ASSERT_EQ(ftr_get(f.engine, f.p1, 2, u8(sum), 0), 0);
  ASSERT_EQ(ftr_get(f.engine, f.p2, 3, u8(sum), 0), 0);
  auto gets = f.take_outbox();
  ASSERT_EQ(gets.size(), 3u);
  const uint32_t serial1 = rd32(gets[0].second.data() + 5);
  uint32_t active = 0;
  f.clock = 1029;
  EXPECT_EQ(omnivel::ftr_count_stalled_transfers(f.engine, f.p1, 30, &active), 0);
  EXPECT_EQ(active, 2u);
  EXPECT_EQ(f.feed(f.p1, data_packet(1, serial1, 0, 100, "ab")), 0);
  f.clock = 1030;
  EXPECT_EQ(omnivel::ftr_count_stalled_transfers(f.engine, f.p1, 30, &active), 1);
  EXPECT_EQ(active, 2u);
  EXPECT_EQ(omnivel::ftr_count_stalled_transfers(f.engine, f.p2, 30, &active), 1);
  EXPECT_EQ(active, 1u);
  f.clock = 1059;
  EXPECT_EQ(omnivel::ftr_count_stalled_transfers(f.engine, f.p1, 30, &active), 2);
}

// ---- Serving ----

struct served {
  std::string data;
  std::vector<uint32_t> ends;
};
served collect(const std::vector<std::pair<peer_state*, bytes>>& out, uint32_t serial,
               uint64_t from = 0) {
  served s;
  for (const auto& [peer, b] : out) {
    if (b[0] == omnivel::kFtrPacketData && rd32(b.data() + 1) == serial) {
      EXPECT_EQ(rd64(b.data() + 13), from + s.data.size()) << "data in order from the asked offset";
      s.data.append(reinterpret_cast<const char*>(b.data()) + omnivel::kFtrDataHeaderSize,
                    b.size() - omnivel::kFtrDataHeaderSize);
    } else if (b[0] == omnivel::kFtrPacketEnd && rd32(b.data() + 5) == serial) {
      s.ends.push_back(rd32(b.data() + 1));
    }
  }
  return s;
}

TEST(FtrServe, RegisteredItemsStreamFromTheOffsetAndOthersEnd) {
  const std::string content = pattern(20000, 8);
  const std::string sum = signature_of(content);
  const std::string other = signature_of("other");
  struct row {
    const char* what;
    bool registered;
    const std::string* asked;
    bool refused;
    uint64_t offset;
    uint32_t end;
    size_t bytes;
  };
  const row rows[] = {
      {"from 0", true, &sum, false, 0, omnivel::kFtrEndSent, 20000},
      {"from the middle", true, &sum, false, 12345, omnivel::kFtrEndSent, 20000 - 12345},
      {"at the end", true, &sum, false, 20000, omnivel::kFtrEndSent, 0},
      {"past the end", true, &sum, false, 20001, omnivel::kFtrEndNotAvailable, 0},
      {"unregistered", false, &sum, false, 0, omnivel::kFtrEndNotAvailable, 0},
      {"another checksum", true, &other, false, 0, omnivel::kFtrEndNotAvailable, 0},
      {"a refused peer", true, &sum, true, 0, omnivel::kFtrEndRefused, 0},
  };
  for (const row& r : rows) {
    LoneEngine f;
    f.files[kItem] = f.dir.write_file("served", content);
    if (r.registered) {
      ASSERT_EQ(omnivel::ftr_add(f.engine, kItem, u8(sum)), 0);
    }
    if (r.refused) f.refused.push_back(f.p1);
    EXPECT_EQ(f.feed(f.p1, get_packet(kItem, 41, r.offset, u8(*r.asked))), 0) << r.what;
    std::vector<std::pair<peer_state*, bytes>> out;
    ASSERT_TRUE(wait_until([&] {
      auto more = f.take_outbox();
      out.insert(out.end(), more.begin(), more.end());
      return !collect(out, 41, r.offset).ends.empty();
    })) << r.what;
    const served s = collect(out, 41, r.offset);
    EXPECT_EQ(s.ends, std::vector<uint32_t>{r.end}) << r.what;
    EXPECT_EQ(s.data.size(), r.bytes) << r.what;
    if (r.end == omnivel::kFtrEndSent) {
      EXPECT_EQ(s.data, content.substr(r.offset)) << r.what;
    }
    for (const auto& pb : out) EXPECT_EQ(pb.first, f.p1) << r.what;
  }
}

TEST(FtrServe, APeerCannotQueueStreamsWithoutBound) {
  LoneEngine f;
  const std::string sum = signature_of("x");
  f.set_budget(0);  // the sender takes one stream and waits
  const uint32_t asked = static_cast<uint32_t>(omnivel::kFtrMaxStreamsPerPeer) + 3;
  for (uint32_t i = 1; i <= asked; ++i) EXPECT_EQ(f.feed(f.p1, get_packet(i, i, 0, u8(sum))), 0);
  // Another peer has its own bound.
  EXPECT_EQ(f.feed(f.p2, get_packet(0x5001, 1, 0, u8(sum))), 0);
  f.set_budget(-1);
  // Every get is answered once: the queued ones as unavailable, the ones past the bound refused.
  const auto out = f.wait_outbox(asked + 1);
  std::map<uint32_t, int> ends;
  size_t refused = 0;
  for (const auto& [peer, b] : out) {
    ASSERT_EQ(b[0], omnivel::kFtrPacketEnd);
    if (peer != f.p1) continue;
    ++ends[rd32(b.data() + 5)];
    if (rd32(b.data() + 1) == omnivel::kFtrEndRefused) ++refused;
  }
  EXPECT_EQ(ends.size(), asked);
  for (const auto& [serial, n] : ends) EXPECT_EQ(n, 1) << serial;
  EXPECT_GE(refused, 2u);
  EXPECT_LE(refused, 3u);
}

TEST(FtrServe, TheRegistryOutlivesTheEngineAndACopyIsChecked) {
  LoneEngine f;
  const std::string content = pattern(5000, 9);
  const std::string sum = signature_of(content);
  f.files[1] = f.dir.write_file("one", content);
  f.files[2] = f.dir.write_file("two", content);
  ASSERT_EQ(omnivel::ftr_add(f.engine, 1, u8(sum)), 0);
  ASSERT_EQ(omnivel::ftr_add(f.engine, 2, u8(sum)), 0);
  ASSERT_EQ(omnivel::ftr_flush(f.engine), 0);
  ASSERT_EQ(omnivel::ftr_del(f.engine, 2), 0);  // committed by the close
  f.reopen();
  // Item 1 is served, item 2 is not.
  EXPECT_EQ(f.feed(f.p1, get_packet(1, 7, 0, u8(sum))), 0);
  EXPECT_EQ(f.feed(f.p1, get_packet(2, 8, 0, u8(sum))), 0);
  std::vector<std::pair<peer_state*, bytes>> out;
  ASSERT_TRUE(wait_until([&] {
    auto more = f.take_outbox();
    out.insert(out.end(), more.begin(), more.end());
    return !collect(out, 7).ends.empty() && !collect(out, 8).ends.empty();
  }));
  EXPECT_EQ(collect(out, 7).data, content);
  EXPECT_EQ(collect(out, 8).ends, std::vector<uint32_t>{omnivel::kFtrEndNotAvailable});

  // A copy from the registered item with the same checksum completes before returning.
  EXPECT_EQ(omnivel::ftr_copy(f.engine, f.p1, 9, u8(sum), omnivel::kFtrDbLockHeld), 0);
  auto c = f.completions();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].item_id, 9u);
  EXPECT_EQ(c[0].content, content);
  EXPECT_EQ(c[0].flags, static_cast<int>(omnivel::kFtrLocalCopy | omnivel::kFtrDbLockHeld));
  // No registered item with the checksum, or one whose file no longer matches: -1, no call.
  const std::string other = signature_of("x");
  EXPECT_EQ(omnivel::ftr_copy(f.engine, f.p1, 10, u8(other), 0), -1);
  f.dir.write_file("one", "changed");
  EXPECT_EQ(omnivel::ftr_copy(f.engine, f.p1, 11, u8(sum), 0), -1);
  EXPECT_EQ(f.completions().size(), 1u);
}

TEST(FtrServe, ACancelStopsTheStream) {
  LoneEngine f;
  const std::string content = pattern(4 << 20, 10);
  const std::string sum = signature_of(content);
  f.files[kItem] = f.dir.write_file("big", content);
  ASSERT_EQ(omnivel::ftr_add(f.engine, kItem, u8(sum)), 0);
  f.set_budget(1);
  EXPECT_EQ(f.feed(f.p1, get_packet(kItem, 5, 0, u8(sum))), 0);
  f.wait_outbox(1);
  EXPECT_EQ(f.feed(f.p1, cancel_packet(kItem, 5)), 0);
  // The sender leaves off: nothing more than the packet under way when the cancel came.
  f.set_budget(-1);
  omnivel::ftr_engine_close(f.engine);
  f.engine = nullptr;
  auto out = f.take_outbox();
  EXPECT_LE(out.size(), 1u);
  for (const auto& pb : out) EXPECT_NE(pb.second[0], omnivel::kFtrPacketEnd);
  f.reopen();
}

TEST(FtrOffer, AnEngineThatTakesOffersFetchesFromTrustedPeersOnly) {
  LoneEngine f;
  static peer_state* trusted = nullptr;
  trusted = f.p1;
  omnivel::ftr_set_accept_offers(f.engine, [](peer_state* p) { return p == trusted; });
  const std::string sum = signature_of(pattern(10, 11));
  EXPECT_LT(f.feed(f.p2, offer_packet(kItem, u8(sum))), 0);
  EXPECT_TRUE(f.take_outbox().empty());
  EXPECT_EQ(f.feed(f.p1, offer_packet(kItem, u8(sum))), 0);
  const sent_get g = the_get(f);
  EXPECT_EQ(g.offset, 0u);
  EXPECT_EQ(f.feed(f.p1, data_packet(kItem, g.serial, 0, 10, pattern(10, 11))), 0);
  ASSERT_EQ(f.completions().size(), 1u);
  EXPECT_EQ(f.completions()[0].checksum, sum);
}

}  // namespace
}  // namespace ovd::testing
