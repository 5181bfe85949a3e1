// Reference-counted value objects: strings, data, arrays, dictionaries, errors, URLs and the
// allocator object through which data storage can be drawn from a pool of the daemon's own.
//
// Ownership follows the create/copy rule: a function whose name contains "create" or "copy"
// returns a value with one reference that the caller gives back with bs_release; "get"
// functions return values that the caller does not own.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ovd::basalt {

using BSTypeID = uint32_t;
using BSIndex = long;

enum : BSTypeID {
  kBSStringTypeID = 1,
  kBSDataTypeID,
  kBSArrayTypeID,
  kBSDictionaryTypeID,
  kBSErrorTypeID,
  kBSURLTypeID,
  kBSAllocatorTypeID,
  kBSRunLoopTypeID,
  kBSRunLoopTimerTypeID,
  kBSFirstRuntimeTypeID = 64,  // types registered with bs_runtime_register_class
};

// The common head of every value. Values are made only by the create functions.
struct BSObject {
  explicit BSObject(BSTypeID type) : type_id(type) {}
  virtual ~BSObject();
  BSObject(const BSObject&) = delete;
  BSObject& operator=(const BSObject&) = delete;

  virtual std::string description() const;
  virtual bool equals(const BSObject* other) const { return this == other; }
  virtual size_t hash() const;
  // Runs before the value is destroyed by its last release.
  virtual void finalize() {}

  const BSTypeID type_id;
  std::atomic<long> retain_count{1};
  bool immortal = false;  // constants: retain and release do nothing
};
// Any value. Every value type derives from BSObject alone, so a value's address is that of its
// BSObject head.
using BSTypeRef = const void*;
inline const BSObject* bs_object(BSTypeRef v) { return static_cast<const BSObject*>(v); }

struct BSString;
struct BSData;
struct BSArray;
struct BSDictionary;
struct BSError;
struct BSURL;
struct BSAllocator;

// Null is accepted by bs_release (and ignored); bs_retain returns its argument.
BSTypeRef bs_retain(BSTypeRef value);
void bs_release(BSTypeRef value);

// A value this scope made (holding one reference), given back when the scope ends.
template <typename T>
struct bs_owned {
  T* p = nullptr;
  explicit bs_owned(T* v = nullptr) : p(v) {}
  bs_owned(const bs_owned&) = delete;
  bs_owned& operator=(const bs_owned&) = delete;
  ~bs_owned() { bs_release(p); }
};
long bs_get_retain_count(BSTypeRef value);
BSTypeID bs_get_type_id(BSTypeRef value);
// Equality by content for strings, data and URLs, by identity for other values.
bool bs_equal(BSTypeRef a, BSTypeRef b);
size_t bs_hash(BSTypeRef value);
// Text that describes the value ("%@" prints it); the caller releases it.
BSString* bs_copy_description(BSTypeRef value);

// ---- Allocators ----

struct BSAllocatorContext {
  BSIndex version;  // 0
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  BSString* (*copy_description)(const void* info);
  void* (*allocate)(BSIndex size, unsigned long hint, void* info);
  void* (*reallocate)(void* ptr, BSIndex new_size, unsigned long hint, void* info);
  void (*deallocate)(void* ptr, void* info);
  BSIndex (*preferred_size)(BSIndex size, unsigned long hint, void* info);
};

// The C heap; stands for a null allocator argument everywhere.
constexpr BSAllocator* kBSAllocatorDefault = nullptr;

// Null when a required callback (allocate) is missing.
BSAllocator* bs_allocator_create(BSAllocator* allocator, const BSAllocatorContext* context);
void* bs_allocator_allocate(BSAllocator* allocator, BSIndex size, unsigned long hint);
void* bs_allocator_reallocate(BSAllocator* allocator, void* ptr, BSIndex new_size,
                              unsigned long hint);
void bs_allocator_deallocate(BSAllocator* allocator, void* ptr);
BSIndex bs_allocator_get_preferred_size(BSAllocator* allocator, BSIndex size, unsigned long hint);

// ---- Strings (always valid UTF-8) ----

// Null when the text is not valid UTF-8.
BSString* bs_string_create_with_cstring(BSAllocator* allocator, const char* utf8);
BSString* bs_string_create_with_bytes(BSAllocator* allocator, const char* bytes, size_t length);
// printf conversions plus "%@", which prints the description of a value (or "(null)").
// Null when the result is not valid UTF-8.
BSString* bs_string_create_with_format(BSAllocator* allocator, const char* format, ...);
BSString* bs_string_create_with_format_v(BSAllocator* allocator, const char* format,
                                         va_list args);
// The UTF-8 text, valid while the string lives.
const char* bs_string_get_cstring(const BSString* s);
size_t bs_string_get_length(const BSString* s);
// A new NUL-terminated copy from the C allocator (the caller frees it), or null.
char* bs_string_copy_file_system_representation(const BSString* s);
// A string that lives for the whole process; retain and release do nothing.
const BSString* bs_string_constant(const char* utf8);

// Formats like printf plus "%@" into out. Returns false for a malformed "%" conversion.
bool bs_format_v(std::string& out, const char* format, va_list args);

// ---- Data ----

BSData* bs_data_create(BSAllocator* allocator, const void* bytes, size_t length);
// An empty growable data object; capacity is the storage obtained at once (0 for none).
// Its storage comes from the allocator, which it keeps until the data object is released.
// Null when the storage cannot be had.
BSData* bs_data_create_mutable(BSAllocator* allocator, size_t capacity);
const uint8_t* bs_data_get_bytes(const BSData* d);
uint8_t* bs_data_get_mutable_bytes(BSData* d);
size_t bs_data_get_length(const BSData* d);
// Both return 0, or ENOMEM when the storage cannot grow (the data is then unchanged).
int bs_data_append_bytes(BSData* d, const void* bytes, size_t length);
// New bytes read as zero.
int bs_data_set_length(BSData* d, size_t length);

// ---- Arrays and dictionaries ----

// Element callbacks: retain/release values as they enter and leave, or keep plain pointers.
enum class BSCallbacks { kValues, kPlainPointers };

BSArray* bs_array_create_mutable(BSAllocator* allocator, BSCallbacks callbacks);
size_t bs_array_get_count(const BSArray* a);
const void* bs_array_get_value_at_index(const BSArray* a, size_t index);
void bs_array_append_value(BSArray* a, const void* value);
void bs_array_remove_all_values(BSArray* a);

// Keys with kValues are compared with bs_equal; with kPlainPointers by address.
BSDictionary* bs_dictionary_create_mutable(BSAllocator* allocator, BSCallbacks key_callbacks,
                                           BSCallbacks value_callbacks);
size_t bs_dictionary_get_count(const BSDictionary* d);
// Null when absent.
const void* bs_dictionary_get_value(const BSDictionary* d, const void* key);
// Replaces the value of a key that is present.
void bs_dictionary_set_value(BSDictionary* d, const void* key, const void* value);
void bs_dictionary_remove_value(BSDictionary* d, const void* key);
// Calls fn once per entry, in the order the keys were added. fn must not change the dictionary.
void bs_dictionary_apply_function(const BSDictionary* d,
                                  void (*fn)(const void* key, const void* value, void* context),
                                  void* context);

// ---- Errors ----

// Keys of an error's user information.
const BSString* bs_error_description_key();
const BSString* bs_error_underlying_error_key();

// The domain is retained; the user information (may be null) is copied.
BSError* bs_error_create(BSAllocator* allocator, const BSString* domain, BSIndex code,
                         const BSDictionary* user_info);
const BSString* bs_error_get_domain(const BSError* e);
BSIndex bs_error_get_code(const BSError* e);
// Null when the error has no user information.
const BSDictionary* bs_error_get_user_info(const BSError* e);
// The description from the user information, else "<domain> error <code>".
BSString* bs_error_copy_description(const BSError* e);

// ---- URLs ----

// Null when the text is not a well-formed URL reference (characters outside those allowed in a
// URL, a bad percent escape, or a malformed scheme). A base is not supported and must be null.
BSURL* bs_url_create_with_string(BSAllocator* allocator, const BSString* text, const BSURL* base);
const BSString* bs_url_get_string(const BSURL* url);

// ---- Types of the daemon's own ----

struct BSRuntimeClass {
  BSIndex version;  // 0
  const char* class_name;
  void (*finalize)(BSTypeRef instance);
};

// Registers a class and returns its type id (the class record must outlive the process).
BSTypeID bs_runtime_register_class(const BSRuntimeClass* cls);
// An instance of a registered class with extra_bytes of its own, all zero; null for an unknown
// type id.
BSObject* bs_runtime_create_instance(BSAllocator* allocator, BSTypeID type, size_t extra_bytes);
// The instance's own bytes.
void* bs_runtime_instance_bytes(BSTypeRef instance);

}  // namespace ovd::basalt
