/*
 * Exercises the dataprotect functions through real key folders on disk, checking status codes,
 * blob layout, and the modes and inodes of key files. Protecting is what creates a key, while
 * unprotecting only reads one, so a test that needs a key in a folder must protect something there
 * first. The fixture supplies path and call helpers around a temporary folder; tests that need
 * other folders or deliberately bad arguments call the functions directly.
 */
#include "platform/dataprotect/dataprotect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace ovd {
namespace {

using ovd::testing::TempDir;
using bytes = std::vector<uint8_t>;

// Gives 3, 10, 17 and so on modulo 256, so neighbouring bytes differ; index 37 yields 262, stored
// as 6. Size 0 gives an empty vector, whose data() may be null.
bytes pattern(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

// Uses lstat so that a symbolic link shows its own mode, not its target's. The result keeps the
// file type bits, and a path that cannot be examined gives 0, which matches none of the expected
// modes.
mode_t mode_of(const std::string& path) {
  struct ::stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// GoogleTest builds a new fixture object for each test, so no key carries over from one test to
// the next. Asking for key_dir() only yields a path; the folder appears with the first successful
// protect.
class DataProtectTest : public ::testing::Test {
 protected:
  std::string key_dir() const { return tmp_.sub("keys"); }
  std::string key_path() const { return key_dir() + "/" + kDataProtectKeyFileName; }

  // Uses EXPECT because ASSERT needs a function returning void. After a failure the caller
  // therefore carries on with whatever the blob holds.
  bytes protect(const bytes& plain, const std::string& dir) {
    bytes blob;
    EXPECT_EQ(dataprotect_protect(plain.data(), plain.size(), &blob, dir.c_str()), kDataProtectOk);
    return blob;
  }
  bytes protect(const bytes& plain) { return protect(plain, key_dir()); }
  // Hands the status back unchecked, since many callers expect a refusal.
  int unprotect(const bytes& blob, bytes* out, const std::string& dir) {
    return dataprotect_unprotect(blob.data(), blob.size(), out, dir.c_str());
  }
  int unprotect(const bytes& blob, bytes* out) { return unprotect(blob, out, key_dir()); }

  TempDir tmp_;
};

TEST_F(DataProtectTest, RoundTripKeepsNoPlainBytesAndMakesAPrivateKey) {
  // The first round makes the key and the later rounds reuse it.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1024}}) {
    SCOPED_TRACE(n);
    bytes plain = pattern(n);
    bytes blob = protect(plain);
    ASSERT_EQ(blob.size(), dataprotect_blob_size(n));
    ASSERT_EQ(blob.size(), n + kDataProtectOverhead);
    EXPECT_TRUE(dataprotect_is_protected(blob.data(), blob.size()));
    // Spelled out as literal bytes so that a change to the stored format fails here even when
    // protect and unprotect still agree with each other.
    const uint8_t header[] = {0x00, 0xF5, 0x44, 0x50, 0x01};
    EXPECT_EQ(std::memcmp(blob.data(), header, sizeof header), 0);
    // Short ciphertext can equal its plaintext without any fault: at size 0 both are empty, and at
    // size 1 they match by chance about once in 256.
    if (n >= 16) {
      bytes cipher(blob.begin() + kDataProtectHeaderLength + kDataProtectNonceLength,
                   blob.begin() + kDataProtectHeaderLength + kDataProtectNonceLength + n);
      EXPECT_NE(cipher, plain);
    }
    // Starts with stale bytes to prove that the output is replaced, not appended to; for size 0 it
    // must end up empty.
    bytes back = {9, 9};
    ASSERT_EQ(unprotect(blob, &back), kDataProtectOk);
    EXPECT_EQ(back, plain);
  }
  EXPECT_EQ(mode_of(key_dir()) & 0777, 0700u);
  EXPECT_EQ(mode_of(key_path()), S_IFREG | 0600u);
  EXPECT_EQ(std::filesystem::file_size(key_path()), kDataProtectKeyLength);
}

TEST_F(DataProtectTest, EveryBlobHasAFreshNonce) {
  bytes plain = of("the same token twice");
  bytes a = protect(plain), b = protect(plain);
  ASSERT_EQ(a.size(), b.size());
  auto nonce = [](const bytes& blob) {
    return bytes(blob.begin() + kDataProtectHeaderLength,
                 blob.begin() + kDataProtectHeaderLength + kDataProtectNonceLength);
  };
  EXPECT_NE(nonce(a), nonce(b));
  EXPECT_NE(a, b);
  bytes out;
  ASSERT_EQ(unprotect(a, &out), kDataProtectOk);
  EXPECT_EQ(out, plain);
  ASSERT_EQ(unprotect(b, &out), kDataProtectOk);
  EXPECT_EQ(out, plain);
}

TEST_F(DataProtectTest, AnyChangedMissingOrAddedByteIsRefused) {
  const bytes blob = protect(of("token bytes"));
  bytes out;
  // Flips the lowest and then the highest bit of every byte, so header, nonce and the rest are all
  // covered. Even a blob whose header no longer matches must be reported as damaged here, unlike
  // in dataprotect_unprotect_stored, which takes such bytes as plain.
  for (size_t i = 0; i < blob.size(); ++i) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      SCOPED_TRACE(::testing::Message() << "byte " << i << " bit " << int(bit));
      bytes changed = blob;
      changed[i] ^= bit;
      out = {1};
      EXPECT_EQ(unprotect(changed, &out), kDataProtectDamaged);
      EXPECT_TRUE(out.empty());
    }
  }
  // The cut to 0 passes no bytes at all and still expects the damaged status, not the one for
  // invalid arguments.
  for (size_t n = 0; n < blob.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "cut to " << n);
    EXPECT_EQ(unprotect(bytes(blob.begin(), blob.begin() + n), &out), kDataProtectDamaged);
  }
  bytes longer = blob;
  longer.push_back(0);
  EXPECT_EQ(unprotect(longer, &out), kDataProtectDamaged);
  ASSERT_EQ(unprotect(blob, &out), kDataProtectOk) << "the original still opens";
}

TEST_F(DataProtectTest, AnotherKeyOrNoKeyIsRefused) {
  const bytes plain = of("secret");
  const bytes blob = protect(plain);
  const std::string other = tmp_.sub("other");
  // Called only to create a key in the other folder. Without it the next check would meet a
  // missing key instead of a wrong one.
  protect(of("makes the other key"), other);
  bytes out;
  EXPECT_EQ(unprotect(blob, &out, other), kDataProtectDamaged);

  // Reading never makes a key: a lost key file is reported as such.
  const std::string none = tmp_.sub("none");
  EXPECT_EQ(unprotect(blob, &out, none), kDataProtectNoKey);
  EXPECT_FALSE(std::filesystem::exists(none));
  // Here the folder remains and only the file is gone, whereas the case above had no folder
  // either.
  std::filesystem::remove(key_path());
  EXPECT_EQ(unprotect(blob, &out), kDataProtectNoKey);
  EXPECT_FALSE(std::filesystem::exists(key_path()));
}

TEST_F(DataProtectTest, UnsafeKeyFilesAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    bool needs_root;
    // Receives the path of a good key file and makes it unacceptable. An ASSERT inside one of
    // these functions leaves only that function, not the test.
    void (*spoil)(const std::string& path);
  };
  const Case cases[] = {
      {"readable by the group", false, [](const std::string& p) { ::chmod(p.c_str(), 0640); }},
      {"readable by others", false, [](const std::string& p) { ::chmod(p.c_str(), 0604); }},
      {"writable by others", false, [](const std::string& p) { ::chmod(p.c_str(), 0602); }},
      {"owned by another user", true,
       [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }},
      {"a symbolic link to a good key", false,
       [](const std::string& p) {
         // The target keeps its content, owner and mode, so the link itself is the only ground for
         // refusal.
         std::filesystem::rename(p, p + ".real");
         std::filesystem::create_symlink(p + ".real", p);
       }},
      {"a folder", false,
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }},
      {"a FIFO", false,
       [](const std::string& p) {
         // Opening a FIFO for reading normally blocks until a writer appears, so a key reader that
         // opens the path without guarding against this would hang here.
         std::filesystem::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"one byte short", false,
       [](const std::string& p) { std::filesystem::resize_file(p, kDataProtectKeyLength - 1); }},
      {"one byte long", false,
       [](const std::string& p) { std::filesystem::resize_file(p, kDataProtectKeyLength + 1); }},
      {"empty", false, [](const std::string& p) { std::filesystem::resize_file(p, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts as a failure, not a skip, so a run without root cannot pass with this case untested;
    // the remaining cases still run.
    if (c.needs_root && ::geteuid() != 0) {
      ADD_FAILURE() << "needs root to hand the key file to another user";
      continue;
    }
    // Every case gets its own folder, because a spoilt key file would make the next case's first
    // protect fail.
    TempDir t;
    const std::string dir = t.sub("keys");
    const std::string path = dir + "/" + kDataProtectKeyFileName;
    const bytes plain = of("token");
    bytes blob;
    ASSERT_EQ(dataprotect_protect(plain.data(), plain.size(), &blob, dir.c_str()), kDataProtectOk);
    c.spoil(path);
    struct ::stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    // The leftover byte in the second buffer shows that a refused protect clears its output.
    bytes out, again = {7};
    EXPECT_EQ(dataprotect_unprotect(blob.data(), blob.size(), &out, dir.c_str()),
              kDataProtectKeyRefused);
    EXPECT_EQ(dataprotect_protect(plain.data(), plain.size(), &again, dir.c_str()),
              kDataProtectKeyRefused);
    EXPECT_TRUE(again.empty());
    struct ::stat after;
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // An unchanged inode speaks against a new file moved over the old one, and an unchanged size
    // against truncating or refilling it: the empty key file must still have 0 bytes.
    EXPECT_EQ(after.st_ino, before.st_ino) << "a refused key file is never replaced";
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

// The owner's write permission is not required; mode 0400 grants nothing to group or others,
// unlike the refused 0640, 0604 and 0602.
TEST_F(DataProtectTest, AReadOnlyKeyFileOfTheUserIsAccepted) {
  const bytes plain = of("token");
  const bytes blob = protect(plain);
  ASSERT_EQ(::chmod(key_path().c_str(), 0400), 0);
  bytes out;
  ASSERT_EQ(unprotect(blob, &out), kDataProtectOk);
  EXPECT_EQ(out, plain);
}

// Every racer protects the same bytes as soon as it is released; a blob that another racer
// cannot open means the racers ended with different keys.
TEST_F(DataProtectTest, RacersMakingTheKeyEndWithOneKey) {
  constexpr int kRacers = 8;
  const bytes plain = of("raced token");

  // Threads of one process.
  {
    const std::string dir = tmp_.sub("threads");
    // Sized before the threads start, so each racer writes only its own elements and needs no
    // lock. Results begin at 1 so that an unset slot does not read as success.
    std::vector<bytes> blobs(kRacers);
    std::vector<int> results(kRacers, 1);
    // Holds every thread until the eighth arrives, which makes the first calls overlap as closely
    // as possible.
    std::latch start(kRacers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] =
            dataprotect_protect(plain.data(), plain.size(), &blobs[i], dir.c_str());
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kRacers; ++i) {
      ASSERT_EQ(results[i], kDataProtectOk);
      bytes out;
      // Opens with the key now on disk, so a racer that used a key later replaced by another would
      // fail here.
      ASSERT_EQ(dataprotect_unprotect(blobs[i].data(), blobs[i].size(), &out, dir.c_str()),
                kDataProtectOk)
          << "racer " << i;
      EXPECT_EQ(out, plain);
    }
    // Counts the folder's entries; a temporary file left by a losing racer would raise the number
    // above one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1)
        << "only the key file is left";
  }

  // Processes: each child writes its blob to a file once the parent closes the start pipe.
  {
    const std::string dir = tmp_.sub("processes");
    // Reading from a pipe reports end of file only when no write end is open. Each child therefore
    // closes its inherited copy first, and the parent's close then releases all of them together.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kRacers; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child leaves through _exit on every path, so it never runs on into the parent's test,
      // its destructors or its buffered output. Its exit code tells the parent which step failed:
      // 1 for protecting, 2 for writing the blob, 3 for the gate.
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        if (::read(gate[0], &c, 1) != 0) ::_exit(3);
        bytes blob;
        if (dataprotect_protect(plain.data(), plain.size(), &blob, dir.c_str()) != 0) ::_exit(1);
        std::string out = tmp_.sub("blob." + std::to_string(i));
        FILE* f = std::fopen(out.c_str(), "wb");
        // Closing is part of the check because _exit flushes nothing and a buffered write error
        // may surface only at fclose.
        if (f == nullptr || std::fwrite(blob.data(), 1, blob.size(), f) != blob.size() ||
            std::fclose(f) != 0)
          ::_exit(2);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // False when a signal killed the child, in which case the exit code would mean nothing.
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    for (int i = 0; i < kRacers; ++i) {
      std::string s = ovd::testing::read_file(tmp_.sub("blob." + std::to_string(i)));
      bytes blob(s.begin(), s.end()), out;
      ASSERT_EQ(dataprotect_unprotect(blob.data(), blob.size(), &out, dir.c_str()),
                kDataProtectOk)
          << "racer " << i;
      EXPECT_EQ(out, plain);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST_F(DataProtectTest, StoredValuesWithoutTheMagicAreTakenAsTheyAre) {
  const bytes secret = of("an old token");
  const bytes blob = protect(secret);
  bytes damaged = blob;
  // Changes the last byte only, leaving the magic intact, so the value is still recognised as
  // protected but must fail to open.
  damaged.back() ^= 1;
  struct Case {
    const char* name;
    bytes stored;
    int result;
    bool was_plain;
    bytes read;
  };
  // The binary token shares its first byte with the blob header and differs at the second, so one
  // matching byte must not be enough to count as protected.
  const Case cases[] = {
      {"a protected token", blob, kDataProtectOk, false, secret},
      {"a token stored unprotected", secret, kDataProtectOk, true, secret},
      {"an empty token", {}, kDataProtectOk, true, {}},
      {"a binary token", {0x00, 0x01, 0xF5}, kDataProtectOk, true, {0x00, 0x01, 0xF5}},
      {"a damaged blob is not taken for a plain token", damaged, kDataProtectDamaged, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dataprotect_is_protected(c.stored.data(), c.stored.size()), !c.was_plain);
    bytes out = {5};
    // Starts as the opposite of the expected answer, so the call must set it in every case,
    // including the damaged one.
    bool was_plain = !c.was_plain;
    EXPECT_EQ(dataprotect_unprotect_stored(c.stored.data(), c.stored.size(), &out, &was_plain,
                                           key_dir().c_str()),
              c.result);
    EXPECT_EQ(was_plain, c.was_plain);
    EXPECT_EQ(out, c.read);
  }

  // An unprotected token needs no key to be read.
  std::filesystem::remove(key_path());
  bytes out;
  bool was_plain = false;
  ASSERT_EQ(dataprotect_unprotect_stored(secret.data(), secret.size(), &out, &was_plain,
                                         key_dir().c_str()),
            kDataProtectOk);
  EXPECT_TRUE(was_plain);
  EXPECT_EQ(out, secret);
}

TEST_F(DataProtectTest, MisuseAndImpossibleSizesAreRefused) {
  bytes out;
  const uint8_t one = 1;
  EXPECT_EQ(dataprotect_protect(&one, 1, nullptr, key_dir().c_str()), kDataProtectInvalid);
  EXPECT_EQ(dataprotect_protect(nullptr, 1, &out, key_dir().c_str()), kDataProtectInvalid);
  EXPECT_EQ(dataprotect_unprotect(nullptr, 40, &out, key_dir().c_str()), kDataProtectInvalid);
  EXPECT_EQ(dataprotect_unprotect(&one, 1, nullptr, key_dir().c_str()), kDataProtectInvalid);
  EXPECT_EQ(dataprotect_unprotect_stored(nullptr, 3, &out, nullptr, key_dir().c_str()),
            kDataProtectInvalid);
  // A size whose blob would wrap around is refused before anything is read or allocated.
  EXPECT_EQ(dataprotect_blob_size(SIZE_MAX), 0u);
  // The largest size whose blob length still fits in size_t; one byte more would wrap, and 0 is
  // the answer for that.
  EXPECT_EQ(dataprotect_blob_size(SIZE_MAX - kDataProtectOverhead), SIZE_MAX);
  // The header alone takes five bytes, so adding the overhead to this size wraps.
  EXPECT_EQ(dataprotect_protect(&one, SIZE_MAX - 3, &out, key_dir().c_str()), kDataProtectNoMemory);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(std::filesystem::exists(key_dir())) << "no key made by refused calls";
}

TEST_F(DataProtectTest, TheDefaultKeyLivesInThePrivateKeysFolder) {
  const char* old = getenv("APPDATA");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the old pointer
  // serves only to tell an unset variable from an empty one.
  std::string saved = old != nullptr ? old : "";
  setenv("APPDATA", tmp_.path().c_str(), 1);
  const std::string dir = tmp_.sub("Zarvin Computer/Omnivel/keys");
  EXPECT_EQ(dataprotect_default_key_dir(), dir);
  const bytes plain = of("token");
  bytes blob, out;
  // EXPECT is used throughout this test because an ASSERT would return before the variable is
  // restored, leaving later tests with the temporary folder.
  EXPECT_EQ(dataprotect_protect(plain.data(), plain.size(), &blob), kDataProtectOk);
  EXPECT_EQ(mode_of(dir + "/" + kDataProtectKeyFileName), S_IFREG | 0600u);
  EXPECT_EQ(mode_of(dir) & 0777, 0700u);
  EXPECT_EQ(dataprotect_unprotect(blob.data(), blob.size(), &out, ""), kDataProtectOk);
  EXPECT_EQ(out, plain);
  if (old != nullptr) setenv("APPDATA", saved.c_str(), 1);
  else unsetenv("APPDATA");
}

}  // namespace
}  // namespace ovd
