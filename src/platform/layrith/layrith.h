// The generational-storage library: client-managed stores of versions ("generations") of one
// document, kept in a folder of the store's own. Client programs and the daemon both use it, so
// this layout is shared by them:
//
//   <store>/            mode 0700
//     .index            the generations: name, data entry, options, info values, display name
//                       (JSON, replaced atomically: temp file, fsync, rename)
//     .lock             taken (flock) around every change, so that processes take turns
//     g-<n>             the data of one generation: a file, or a folder for a package
//
// Generation names are keys of the index and never make a path: a name that is empty, ".",
// "..", longer than 255 bytes or holding '/' or NUL is refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "port/ovd_files.h"

namespace ovd::layrith {

// Error domains: the general one (whose 516 means "a file of that name already exists") and the
// library's own.
inline constexpr char kLYGeneralErrorDomain[] = "OVGeneralErrorDomain";
inline constexpr char kLYErrorDomain[] = "LYErrorDomain";
constexpr long kLYErrorFileExists = 516;

struct LYError {
  std::string domain;
  long code = 0;  // errno-style within kLYErrorDomain
  std::string description;
};

// Option bits of a generation; the saved bit is the one the daemon reads.
constexpr uint32_t kLYOptionsDefault = 0x7;
constexpr uint32_t kLYOptionSaved = 0x18;

// An info value: a text or a date (seconds since 1970).
struct LYInfoValue {
  enum class kind { text, date } type = kind::text;
  std::string text;
  int64_t date = 0;
};

// One generation as the index holds it.
struct LYGeneration {
  std::string name;
  std::string entry;  // "g-<n>" in the store's folder
  uint32_t options = kLYOptionsDefault;
  std::string display_name;
  std::map<std::string, LYInfoValue> info;
};

struct LYLibrary;
struct LYLibraryDeleter {
  void operator()(LYLibrary* lib) const noexcept;
};
using LYLibraryRef = std::unique_ptr<LYLibrary, LYLibraryDeleter>;

bool LYGenerationNameIsValid(std::string_view name);

// Opens the store in the folder at dir (made, mode 0700, when missing; its parent must exist)
// and reads its index. Null with *err set when it cannot.
LYLibraryRef LYLibraryCreateClientManaged(const char* dir, LYError* err);
// Removes the store's folder with everything in it (links are removed, never followed).
bool LYLibraryDestroyClientManaged(const char* dir, LYError* err);
// The folder of an open store.
const std::string& LYLibraryPath(const LYLibrary* lib);

// Adds the file or folder at path as a new generation named name. Copying keeps the source;
// moving takes it (renamed, or copied and removed across file systems). A name already present
// fails with kLYErrorFileExists in the general domain, and the source is left alone.
bool LYLibraryAddGenerationWithOptionsByCopyingFile(LYLibrary* lib, std::string_view name,
                                                    const char* path, uint32_t options,
                                                    LYError* err);
bool LYLibraryAddGenerationWithOptionsByMovingFile(LYLibrary* lib, std::string_view name,
                                                   const char* path, uint32_t options,
                                                   LYError* err);
// The path of the generation's data; empty when there is no such generation.
std::string LYLibraryCopyURLForGeneration(LYLibrary* lib, std::string_view name);
// Status of a path inside a store (links not followed). 0, or -1 with errno.
int LYLibraryInternalStatGeneration(const char* path, ovd_stat* st);

bool LYLibrarySetGenerationInfoValueForKey(LYLibrary* lib, std::string_view name,
                                           const std::string& key, const LYInfoValue& value);
bool LYLibrarySetGenerationOriginalDisplayName(LYLibrary* lib, std::string_view name,
                                               const std::string& display_name);
bool LYLibraryGetGenerationOptions(LYLibrary* lib, std::string_view name, uint32_t* options);
bool LYLibrarySetGenerationOptions(LYLibrary* lib, std::string_view name, uint32_t options);
// Removes the generation and its data.
bool LYLibraryRemoveGenerations(LYLibrary* lib, std::string_view name);

// Every generation of the store, as its index holds them now (read again from disk).
bool LYLibraryCopyGenerations(LYLibrary* lib, std::vector<LYGeneration>* out);
// One generation; false when there is none.
bool LYLibraryCopyGeneration(LYLibrary* lib, std::string_view name, LYGeneration* out);

// Moves the generation named name, with its data, options, info values and display name, from
// one store into another (both on one file system). Fails with kLYErrorFileExists when the
// target has that name; the generation then stays where it was.
bool LYLibraryMoveGeneration(LYLibrary* from, LYLibrary* to, std::string_view name,
                             LYError* err);

}  // namespace ovd::layrith
