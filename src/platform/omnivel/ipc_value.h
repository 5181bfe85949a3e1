// Values as they travel between the daemon and its client programs: one value per message, as
// UTF-8 JSON. Strings, 64-bit integers (signed and unsigned, kept exact), reals, booleans (never
// read as numbers), data, arrays, dictionaries with string keys, and none.
//
// Numbers and booleans are values of their own here: the value library has neither yet. They
// compare by content, so a number can key a dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/basalt/values.h"

namespace ovd::omnivel {

// A decoded value nests at most this deep (an array or dictionary counts one level) ...
constexpr size_t kIpcValueMaxDepth = 64;
// ... and holds at most this many parts (every element, key and member counted once).
constexpr size_t kIpcValueMaxItems = 1u << 20;

// Data travels as {"$data": "<base64>"}. A dictionary key that begins with '$' goes out with a
// second '$' in front, so no dictionary is ever read back as data.
inline constexpr const char* kIpcDataTag = "$data";

// ---- Numbers and booleans ----

struct SRNumber;
struct SRBoolean;

enum class SRNumberKind : uint8_t { kSigned, kUnsigned, kReal };

basalt::BSTypeID sr_number_get_type_id();
basalt::BSTypeID sr_boolean_get_type_id();

SRNumber* sr_number_create_i64(int64_t value);
SRNumber* sr_number_create_u64(uint64_t value);
SRNumber* sr_number_create_double(double value);
SRNumberKind sr_number_get_kind(const SRNumber* n);
// False (and *out untouched) for a real, or an integer outside the target's range.
bool sr_number_get_i64(const SRNumber* n, int64_t* out);
bool sr_number_get_u64(const SRNumber* n, uint64_t* out);
// Integers converted, possibly rounded.
double sr_number_get_double(const SRNumber* n);
// Null when value is not a number.
const SRNumber* sr_number_cast(basalt::BSTypeRef value);

// The two boolean values live for the whole process.
const SRBoolean* sr_boolean_get(bool value);
bool sr_boolean_get_value(const SRBoolean* b);
// Null when value is not a boolean.
const SRBoolean* sr_boolean_cast(basalt::BSTypeRef value);

// ---- JSON coding ----

// Writes value (null for none) as JSON text. EINVAL for a value of another type (errors, URLs,
// objects of the daemon's own), a dictionary key that is not a string, a real that is not finite;
// ELOOP when the value nests deeper than kIpcValueMaxDepth.
int ipc_value_encode(basalt::BSTypeRef value, std::string* out);

// Reads one value; *out gets a new reference, or null for none. Anything but one well-formed
// value is refused and *out stays null: EINVAL for text that does not parse, is not valid UTF-8,
// holds a NUL in a string, repeats a dictionary key or carries a bad data tag; ELOOP past
// kIpcValueMaxDepth; E2BIG past kIpcValueMaxItems.
int ipc_value_decode(const void* bytes, size_t length, basalt::BSTypeRef* out);

}  // namespace ovd::omnivel
