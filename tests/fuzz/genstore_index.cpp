// Feeds arbitrary bytes to a store as its index, as a damaged or hostile client program could
// leave it. The store either refuses the index or answers only generations whose names are
// valid and whose data lies in the store's own folder; removing one never touches anything
// outside it, and a refused index is never written over.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/layrith/layrith.h"
#include "platform/omnivel/log.h"

namespace {

namespace fs = std::filesystem;
using namespace ovd::layrith;

std::string g_dir;
std::string g_store;
std::string g_outside;

void remove_dir() {
  std::error_code ec;
  if (!g_dir.empty()) fs::remove_all(g_dir, ec);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void set_up() {
  char tmpl[] = "/tmp/ovd-fuzz-genstore-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  std::atexit(remove_dir);
  g_store = g_dir + "/store";
  g_outside = g_dir + "/outside";
  std::ofstream(g_outside) << "outside";
  ovd::omnivel::log_set_all_levels(-1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) set_up();
  std::error_code ec;
  fs::remove_all(g_store, ec);
  fs::create_directory(g_store);
  const std::string index(reinterpret_cast<const char*>(data), size);
  std::ofstream(g_store + "/.index", std::ios::binary) << index;

  LYError err;
  LYLibraryRef lib = LYLibraryCreateClientManaged(g_store.c_str(), &err);
  std::vector<LYGeneration> gens;
  if (!lib || !LYLibraryCopyGenerations(lib.get(), &gens)) {
    if (read_all(g_store + "/.index") != index) std::abort();
    return 0;
  }
  for (const LYGeneration& g : gens) {
    if (!LYGenerationNameIsValid(g.name)) std::abort();
    const std::string path = LYLibraryCopyURLForGeneration(lib.get(), g.name);
    if (path.compare(0, g_store.size() + 3, g_store + "/g-") != 0 ||
        path.find('/', g_store.size() + 1) != std::string::npos)
      std::abort();
    LYLibraryRemoveGenerations(lib.get(), g.name);
  }
  if (read_all(g_outside) != "outside") std::abort();
  return 0;
}
