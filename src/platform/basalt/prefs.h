// Preferences: typed values under string keys, one store per domain, kept as one JSON object in
// "<$XDG_CONFIG_HOME or ~/.config>/<domain>.json". A domain that begins with '/' names its file
// itself ("<domain>.json"), so a caller can keep a store in a folder of its own.
//
// Booleans, signed 64-bit numbers and strings are kept apart: reading a key as another type than
// the one it holds finds nothing (a stored 1 is not true). Changes stay in memory until
// bs_prefs_synchronize writes the whole store to a temporary file, syncs it and renames it over
// the old one, so that a reader never sees half a file. A file that does not parse is logged,
// renamed aside ("<file>.bad") and the store starts empty.
//
// Every call is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ovd::basalt {

// The file of a domain; empty when there is no config folder (no HOME and no XDG_CONFIG_HOME)
// or the domain is empty.
std::string bs_prefs_file_path(const std::string& domain);

std::optional<bool> bs_prefs_get_bool(const std::string& domain, const std::string& key);
std::optional<int64_t> bs_prefs_get_int64(const std::string& domain, const std::string& key);
std::optional<std::string> bs_prefs_get_string(const std::string& domain,
                                               const std::string& key);
// Whether the key holds a value of any type.
bool bs_prefs_has_key(const std::string& domain, const std::string& key);

void bs_prefs_set_bool(const std::string& domain, const std::string& key, bool value);
void bs_prefs_set_int64(const std::string& domain, const std::string& key, int64_t value);
void bs_prefs_set_string(const std::string& domain, const std::string& key,
                         const std::string& value);
void bs_prefs_remove(const std::string& domain, const std::string& key);

// Writes the domain's changes. 0 (also with nothing to write), or an errno code (ENOENT without
// a config folder); the changes then stay pending for the next call.
int bs_prefs_synchronize(const std::string& domain);

// Forgets every store held in memory, pending changes included; the next read loads the files
// again. For tests that play a new process.
void bs_prefs_forget_all();

}  // namespace ovd::basalt
