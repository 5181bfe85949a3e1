/*
 * Implements reference-counted value objects, the containers and errors built from them, and a
 * printf-style formatter that can print them. Create functions hand out raw pointers carrying one
 * reference; bs_retain and bs_release move that count, and the last release runs finalize and then
 * deletes through the virtual destructor. Arrays, dictionaries, errors, URLs and data objects can
 * hold references to other values, so one release may set off a chain of them. Equality, hashing
 * and description dispatch through the virtual methods of BSObject. Counts are atomic, and the
 * constant table and the class registry have a mutex of their own, but the contents of data,
 * arrays and dictionaries take no lock, so callers must keep a change apart from other use.
 */
#include "platform/basalt/values.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ovd::basalt {

BSObject::~BSObject() = default;

std::string BSObject::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "<value %p type %u>", static_cast<const void*>(this), type_id);
  return buf;
}

// Hashing the address matches the default equals, which compares identity. A type that overrides
// equals to compare content must override hash too, as strings, data and URLs do.
size_t BSObject::hash() const { return std::hash<const void*>{}(this); }

namespace {

// The count starts at 1 in BSObject, so the raw pointer released here already carries the caller's
// reference and needs no bs_retain.
template <typename T, typename... Args>
T* make_value(Args&&... args) {
  return std::make_unique<T>(std::forward<Args>(args)...).release();
}

// Decodes each sequence to its code point so that overlong forms, surrogates and values above
// 0x10FFFF can be refused as well as broken bytes. For E2 82 AC, cp goes from 0x2 to 0x82 to
// 0x20AC, which is at least 0x800 and passes. Zero length returns true without reading s, so a
// null pointer is fine then.
bool valid_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte (0x80 to 0xBF) in lead position and by 0xF8 and above.
      return false;
    }
    // The lead byte counts among the n - i bytes left, so a sequence with two extra bytes needs at
    // least three. Checking first keeps the loop below inside the buffer.
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point that needs this many extra bytes. C0 80 decodes to 0, below kMin[1] =
    // 0x80, so this overlong NUL is refused.
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

// ---- Concrete values ----

struct BSString final : BSObject {
  explicit BSString(std::string t) : BSObject(kBSStringTypeID), text(std::move(t)) {}
  std::string description() const override { return text; }
  bool equals(const BSObject* other) const override {
    // The type id is compared before the cast, because bs_equal passes values of any type here.
    return other->type_id == kBSStringTypeID && static_cast<const BSString*>(other)->text == text;
  }
  size_t hash() const override { return std::hash<std::string>{}(text); }
  std::string text;
};

struct BSAllocator final : BSObject {
  explicit BSAllocator(const BSAllocatorContext& c) : BSObject(kBSAllocatorTypeID), ctx(c) {
    // The context was copied into ctx, and whatever retain returns replaces info. Later callbacks,
    // release included, therefore get the returned pointer and not the one the creator passed.
    if (ctx.retain != nullptr) ctx.info = const_cast<void*>(ctx.retain(ctx.info));
  }
  ~BSAllocator() override {
    if (ctx.release != nullptr) ctx.release(ctx.info);
  }
  BSAllocatorContext ctx;
};

// Growable byte buffer. length is the part in use and capacity the size last obtained from the
// allocator, with length <= capacity; bytes stays null until storage is first needed.
struct BSData final : BSObject {
  explicit BSData(BSAllocator* a) : BSObject(kBSDataTypeID), allocator(a) {
    bs_retain(allocator);
  }
  ~BSData() override {
    // The bytes go back before the allocator reference is dropped, since that release may destroy
    // the allocator whose deallocate callback is needed here.
    if (bytes != nullptr) bs_allocator_deallocate(allocator, bytes);
    bs_release(allocator);
  }
  bool equals(const BSObject* other) const override {
    if (other->type_id != kBSDataTypeID) return false;
    auto* o = static_cast<const BSData*>(other);
    // Two empty objects are equal even when one has no storage; testing length first keeps null
    // pointers away from memcmp.
    return o->length == length && (length == 0 || std::memcmp(o->bytes, bytes, length) == 0);
  }
  size_t hash() const override {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes), length));
  }
  std::string description() const override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<data %p length %zu>", static_cast<const void*>(this), length);
    return buf;
  }
  // Makes room for at least want bytes; false when the allocator gives nothing.
  bool reserve(size_t want) {
    if (want <= capacity) return true;
    // Doubling keeps repeated small appends from reallocating each time. With capacity 16, want 20
    // asks for 32, while want 100 asks for exactly 100.
    size_t grow = capacity * 2 > want ? capacity * 2 : want;
    BSIndex asked = bs_allocator_get_preferred_size(allocator, static_cast<BSIndex>(grow), 0);
    // The allocator may round the request up, or down as far as want. An answer at or below want,
    // zero and negative ones included, is replaced by want.
    size_t target = asked > static_cast<BSIndex>(want) ? static_cast<size_t>(asked) : want;
    void* p = bytes == nullptr
                  ? bs_allocator_allocate(allocator, static_cast<BSIndex>(target), 0)
                  : bs_allocator_reallocate(allocator, bytes, static_cast<BSIndex>(target), 0);
    // bytes and capacity are still the old ones here, so a failed growth leaves the contents
    // usable and the old block still owned.
    if (p == nullptr) return false;
    bytes = static_cast<uint8_t*>(p);
    capacity = target;
    return true;
  }
  BSAllocator* allocator;
  uint8_t* bytes = nullptr;
  size_t length = 0;
  size_t capacity = 0;
};

namespace {

// Applies the retain/release policy of a container to one element: take when it enters, drop when
// it leaves. For kPlainPointers both do nothing, so such elements must be kept alive by someone
// else. Null elements are allowed under either policy.
struct Slot {
  const void* p;
  BSCallbacks cb;
  void take() const {
    if (cb == BSCallbacks::kValues) bs_retain(p);
  }
  void drop() const {
    if (cb == BSCallbacks::kValues) bs_release(p);
  }
};

}  // namespace

struct BSArray final : BSObject {
  explicit BSArray(BSCallbacks c) : BSObject(kBSArrayTypeID), cb(c) {}
  ~BSArray() override { clear(); }
  void clear() {
    for (const void* v : values) Slot{v, cb}.drop();
    values.clear();
  }
  std::string description() const override {
    std::string out = "(";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out += ", ";
      if (cb == BSCallbacks::kValues) {
        out += values[i] != nullptr ? bs_object(values[i])->description() : "(null)";
      } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", values[i]);
        out += buf;
      }
    }
    return out + ")";
  }
  BSCallbacks cb;
  std::vector<const void*> values;
};

// Entries live in a vector in insertion order and are searched linearly, so a lookup costs time
// proportional to the count. Keys and values have separate callback policies.
struct BSDictionary final : BSObject {
  BSDictionary(BSCallbacks k, BSCallbacks v) : BSObject(kBSDictionaryTypeID), kcb(k), vcb(v) {}
  ~BSDictionary() override {
    for (auto& [k, v] : entries) {
      Slot{k, kcb}.drop();
      Slot{v, vcb}.drop();
    }
  }
  std::string description() const override {
    std::string out = "{";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) out += "; ";
      auto text = [](const void* p, BSCallbacks cb) -> std::string {
        if (cb == BSCallbacks::kValues && p != nullptr) return bs_object(p)->description();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", p);
        return buf;
      };
      out += text(entries[i].first, kcb) + " = " + text(entries[i].second, vcb);
    }
    return out + "}";
  }
  // Returns the index of the key, or entries.size() when it is absent; callers test for that
  // value. The pointer comparison comes first, which also lets a null key match a stored null key
  // without reaching bs_equal.
  size_t find(const void* key) const {
    for (size_t i = 0; i < entries.size(); ++i) {
      const void* k = entries[i].first;
      if (k == key) return i;
      if (kcb == BSCallbacks::kValues && key != nullptr && k != nullptr &&
          bs_equal(k, key))
        return i;
    }
    return entries.size();
  }
  BSCallbacks kcb, vcb;
  std::vector<std::pair<const void*, const void*>> entries;
};

// The constructor retains the domain but takes over the caller's reference to u without retaining
// it; the destructor releases both. Passing a dictionary that the caller still means to release
// would drop it once too often.
struct BSError final : BSObject {
  BSError(const BSString* d, BSIndex c, BSDictionary* u)
      : BSObject(kBSErrorTypeID), domain(d), code(c), user_info(u) {
    bs_retain(domain);
  }
  ~BSError() override {
    bs_release(domain);
    bs_release(user_info);
  }
  std::string description() const override {
    BSString* s = bs_error_copy_description(this);
    std::string out = s != nullptr ? s->text : "";
    bs_release(s);
    return out;
  }
  const BSString* domain;
  BSIndex code;
  BSDictionary* user_info;
};

struct BSURL final : BSObject {
  explicit BSURL(const BSString* t) : BSObject(kBSURLTypeID), text(t) { bs_retain(text); }
  ~BSURL() override { bs_release(text); }
  std::string description() const override { return text->text; }
  bool equals(const BSObject* other) const override {
    return other->type_id == kBSURLTypeID &&
           bs_equal(static_cast<const BSURL*>(other)->text, text);
  }
  size_t hash() const override { return text->hash(); }
  const BSString* text;
};

// ---- Common operations ----

BSTypeRef bs_retain(BSTypeRef value) {
  // Relaxed order is enough because the caller must already hold a reference, so the value cannot
  // be destroyed during the increment.
  const BSObject* o = bs_object(value);
  if (o != nullptr && !o->immortal)
    const_cast<BSObject*>(o)->retain_count.fetch_add(1, std::memory_order_relaxed);
  return value;
}

void bs_release(BSTypeRef value) {
  auto* v = const_cast<BSObject*>(bs_object(value));
  if (v == nullptr || v->immortal) return;
  // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
  // order makes writes done by other threads before their releases visible to the destroying
  // thread.
  if (v->retain_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // finalize runs while the derived object is still whole. The deletion that follows does not
    // look at the count again, so a retain made inside finalize cannot keep the value alive.
    v->finalize();
    std::unique_ptr<BSObject> owner(v);
  }
}

long bs_get_retain_count(BSTypeRef value) {
  // Only a snapshot: other threads may change the count at once. For an immortal constant it stays
  // at 1, however often it is retained.
  return value == nullptr ? 0 : bs_object(value)->retain_count.load(std::memory_order_relaxed);
}

BSTypeID bs_get_type_id(BSTypeRef value) { return value == nullptr ? 0 : bs_object(value)->type_id; }

bool bs_equal(BSTypeRef a, BSTypeRef b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return bs_object(a)->equals(bs_object(b));
}

size_t bs_hash(BSTypeRef value) { return value == nullptr ? 0 : bs_object(value)->hash(); }

BSString* bs_copy_description(BSTypeRef value) {
  return make_value<BSString>(value == nullptr ? std::string("(null)") : bs_object(value)->description());
}

// ---- Allocators ----

BSAllocator* bs_allocator_create(BSAllocator*, const BSAllocatorContext* context) {
  // Only allocate is required. Without reallocate, growing an existing block fails; without
  // deallocate, freeing does nothing; without preferred_size, the requested size is used as it is.
  if (context == nullptr || context->allocate == nullptr) return nullptr;
  return make_value<BSAllocator>(*context);
}

void* bs_allocator_allocate(BSAllocator* a, BSIndex size, unsigned long hint) {
  if (size < 0) return nullptr;
  // malloc(0) may return null, which callers would take for failure, so a zero size asks for one
  // byte. The realloc path below does the same, where a zero size could also free the block.
  if (a == nullptr) return std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
  return a->ctx.allocate(size, hint, a->ctx.info);
}

void* bs_allocator_reallocate(BSAllocator* a, void* ptr, BSIndex new_size, unsigned long hint) {
  if (new_size < 0) return nullptr;
  if (ptr == nullptr) return bs_allocator_allocate(a, new_size, hint);
  if (a == nullptr) return std::realloc(ptr, new_size == 0 ? 1 : static_cast<size_t>(new_size));
  // Null tells the caller that growth failed while the old block stays valid. A data object on
  // such an allocator can fill its first block but not outgrow it, unless its capacity was
  // reserved up front.
  if (a->ctx.reallocate == nullptr) return nullptr;
  return a->ctx.reallocate(ptr, new_size, hint, a->ctx.info);
}

void bs_allocator_deallocate(BSAllocator* a, void* ptr) {
  if (ptr == nullptr) return;
  if (a == nullptr) {
    std::free(ptr);
  } else if (a->ctx.deallocate != nullptr) {
    a->ctx.deallocate(ptr, a->ctx.info);
  }
}

BSIndex bs_allocator_get_preferred_size(BSAllocator* a, BSIndex size, unsigned long hint) {
  if (a == nullptr || a->ctx.preferred_size == nullptr) return size;
  return a->ctx.preferred_size(size, hint, a->ctx.info);
}

// ---- Strings ----

BSString* bs_string_create_with_bytes(BSAllocator*, const char* bytes, size_t length) {
  // A null pointer is accepted only with length 0 and gives an empty string. NUL bytes inside the
  // range are kept, as they are valid UTF-8.
  if (bytes == nullptr && length != 0) return nullptr;
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(bytes), length)) return nullptr;
  return make_value<BSString>(std::string(bytes == nullptr ? "" : bytes, length));
}

BSString* bs_string_create_with_cstring(BSAllocator* a, const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  return bs_string_create_with_bytes(a, utf8, std::strlen(utf8));
}

// Copies plain text and rebuilds each conversion as a small spec string that is handed to snprintf
// with one argument of the matching type. Output is appended to out, whose earlier contents stay.
// Work is done on a copy of args, so the caller's list is not advanced and the caller still ends
// it.
bool bs_format_v(std::string& out, const char* format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  bool ok = true;
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    // One conversion: flags, width, precision, length, then the conversion letter.
    std::string spec(1, '%');
    while (std::strchr("-+ #0'", *p) != nullptr && *p != '\0') spec += *p++;
    // A '*' takes its int from the arguments here, before the converted value, as printf orders
    // them, and is written into the spec as digits. "%*d" with 5 and 42 becomes "%5d" and prints
    // 42 after three spaces. A negative width puts a minus sign in the spec, which left-justifies.
    auto number_or_star = [&]() {
      if (*p == '*') {
        spec += std::to_string(va_arg(ap, int));
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') spec += *p++;
      }
    };
    number_or_star();
    if (*p == '.') {
      spec += *p++;
      number_or_star();
    }
    // strchr also finds the terminating NUL of its search string, so the scan needs its own test
    // for the end of the format; without it p would run past the end.
    std::string length;
    while (std::strchr("hlLqjzt", *p) != nullptr && *p != '\0') length += *p++;
    char conv = *p;
    // The format ended inside a conversion, as in "50%": the unfinished text is copied as it
    // stands and the result becomes false.
    if (conv == '\0') {
      ok = false;
      out.append(start);
      break;
    }
    ++p;
    spec += length;
    spec += conv;
    char buf[512];
    // snprintf returns the full length even when it truncates. buf holds 511 characters and the
    // NUL, so a result of 512 or more is formatted again into a string of n + 1 bytes. Appending
    // by count rather than as a C string keeps the NUL that "%c" with 0 produces.
    auto emit = [&](auto value) {
      int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
      if (n < 0) {
        ok = false;
      } else if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
      } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), spec.c_str(), value);
        out.append(big.data(), static_cast<size_t>(n));
      }
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The type given to va_arg must match what the caller pushed, so the length modifier picks it.
    // Types shorter than int are promoted when passed, which is why "hh" and "h" fall to the int
    // cases while the modifier in the spec still narrows the value.
    switch (conv) {
      case '@': {
        // The value is only borrowed; its description is appended directly, so width and precision
        // have no effect on "%@".
        auto* v = va_arg(ap, const BSObject*);
        out += v == nullptr ? std::string("(null)") : v->description();
        break;
      }
      case 'd':
      case 'i':
        if (length == "ll" || length == "q") emit(va_arg(ap, long long));
        else if (length == "l") emit(va_arg(ap, long));
        else if (length == "z" || length == "t") emit(va_arg(ap, ptrdiff_t));
        else if (length == "j") emit(va_arg(ap, intmax_t));
        else emit(va_arg(ap, int));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (length == "ll" || length == "q") emit(va_arg(ap, unsigned long long));
        else if (length == "l") emit(va_arg(ap, unsigned long));
        else if (length == "z" || length == "t") emit(va_arg(ap, size_t));
        else if (length == "j") emit(va_arg(ap, uintmax_t));
        else emit(va_arg(ap, unsigned int));
        break;
      case 'c':
        emit(va_arg(ap, int));
        break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        emit(s == nullptr ? "(null)" : s);
        break;
      }
      case 'p':
        emit(va_arg(ap, void*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == "L") emit(va_arg(ap, long double));
        else emit(va_arg(ap, double));
        break;
      default:
        // An unknown conversion is copied literally and takes no value from the arguments. "%n"
        // ends up here too, so nothing is written through an argument.
        ok = false;
        out.append(start, static_cast<size_t>(p - start));
        break;
    }
#pragma GCC diagnostic pop
  }
  va_end(ap);
  return ok;
}

BSString* bs_string_create_with_format_v(BSAllocator* a, const char* format, va_list args) {
  if (format == nullptr) return nullptr;
  std::string out;
  // A malformed conversion does not make creation fail, since its text simply stays in the result.
  // The UTF-8 check in the next step can: "%.1s" may cut a two-byte character in half, and the
  // result is then null.
  bs_format_v(out, format, args);
  return bs_string_create_with_bytes(a, out.data(), out.size());
}

BSString* bs_string_create_with_format(BSAllocator* a, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  BSString* s = bs_string_create_with_format_v(a, format, ap);
  va_end(ap);
  return s;
}

const char* bs_string_get_cstring(const BSString* s) {
  return s == nullptr ? nullptr : s->text.c_str();
}

size_t bs_string_get_length(const BSString* s) { return s == nullptr ? 0 : s->text.size(); }

char* bs_string_copy_file_system_representation(const BSString* s) {
  // The type id is checked as well as null, so a value of another type passed through a cast gives
  // null.
  if (s == nullptr || s->type_id != kBSStringTypeID) return nullptr;
  // A NUL inside the text cannot be part of a C string.
  if (s->text.find('\0') != std::string::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(s->text.size() + 1));
  if (out != nullptr) std::memcpy(out, s->text.c_str(), s->text.size() + 1);
  return out;
}

// Interns by content: equal texts give the same pointer, so constants can also serve as keys
// compared by address. The lookup is linear under the lock.
const BSString* bs_string_constant(const char* utf8) {
  static std::mutex mu;
  // The table is deliberately never destroyed, so constants remain usable by code that runs during
  // process exit.
  static auto& table = *std::make_unique<std::vector<std::unique_ptr<BSString>>>().release();
  std::lock_guard<std::mutex> lock(mu);
  for (auto& s : table)
    if (s->text == utf8) return s.get();
  table.push_back(std::make_unique<BSString>(utf8));
  // Set before the lock is released, so no other thread can get the string while retain and
  // release would still change its count.
  table.back()->immortal = true;
  return table.back().get();
}

// ---- Data ----

BSData* bs_data_create_mutable(BSAllocator* a, size_t capacity) {
  auto d = std::make_unique<BSData>(a);
  // On failure the unique_ptr destroys the object, which also gives back its reference to the
  // allocator.
  if (capacity != 0 && !d->reserve(capacity)) return nullptr;
  return d.release();
}

BSData* bs_data_create(BSAllocator* a, const void* bytes, size_t length) {
  BSData* d = bs_data_create_mutable(a, length);
  if (d != nullptr && bs_data_append_bytes(d, bytes, length) != 0) {
    bs_release(d);
    return nullptr;
  }
  return d;
}

// The pointer is null while no storage was ever obtained, and an append or set_length that grows
// the data may move the storage and leave an earlier pointer dangling.
const uint8_t* bs_data_get_bytes(const BSData* d) { return d->bytes; }
uint8_t* bs_data_get_mutable_bytes(BSData* d) { return d->bytes; }
size_t bs_data_get_length(const BSData* d) { return d->length; }

int bs_data_append_bytes(BSData* d, const void* bytes, size_t length) {
  if (length == 0) return 0;
  // bytes must not point into d itself, because reserve may move the storage before the copy. A
  // null source with a nonzero length reports ENOMEM as well.
  if (bytes == nullptr || !d->reserve(d->length + length)) return ENOMEM;
  std::memcpy(d->bytes + d->length, bytes, length);
  d->length += length;
  return 0;
}

int bs_data_set_length(BSData* d, size_t length) {
  if (length > d->length) {
    if (!d->reserve(length)) return ENOMEM;
    // Shrinking keeps both capacity and old bytes, so growth must clear them even when no new
    // storage is needed. Going from length 10 to 4 and then 8 zeroes bytes 4 to 7.
    std::memset(d->bytes + d->length, 0, length - d->length);
  }
  d->length = length;
  return 0;
}

// ---- Arrays and dictionaries ----

BSArray* bs_array_create_mutable(BSAllocator*, BSCallbacks callbacks) {
  return make_value<BSArray>(callbacks);
}

size_t bs_array_get_count(const BSArray* a) { return a->values.size(); }

const void* bs_array_get_value_at_index(const BSArray* a, size_t index) {
  // The element is borrowed from the array. Null means either an index past the end or a stored
  // null, so use the count to tell them apart.
  return index < a->values.size() ? a->values[index] : nullptr;
}

void bs_array_append_value(BSArray* a, const void* value) {
  Slot{value, a->cb}.take();
  a->values.push_back(value);
}

void bs_array_remove_all_values(BSArray* a) { a->clear(); }

BSDictionary* bs_dictionary_create_mutable(BSAllocator*, BSCallbacks key_callbacks,
                                           BSCallbacks value_callbacks) {
  return make_value<BSDictionary>(key_callbacks, value_callbacks);
}

size_t bs_dictionary_get_count(const BSDictionary* d) { return d->entries.size(); }

const void* bs_dictionary_get_value(const BSDictionary* d, const void* key) {
  size_t i = d->find(key);
  return i < d->entries.size() ? d->entries[i].second : nullptr;
}

void bs_dictionary_set_value(BSDictionary* d, const void* key, const void* value) {
  // The new value is retained before the old one is dropped; otherwise setting the same value
  // again could destroy it when the dictionary held the last reference.
  Slot{value, d->vcb}.take();
  size_t i = d->find(key);
  if (i < d->entries.size()) {
    Slot{d->entries[i].second, d->vcb}.drop();
    // The key already stored stays in place, and the equal key passed in is not retained. The
    // entry also keeps its position in the order.
    d->entries[i].second = value;
    return;
  }
  Slot{key, d->kcb}.take();
  d->entries.emplace_back(key, value);
}

void bs_dictionary_remove_value(BSDictionary* d, const void* key) {
  size_t i = d->find(key);
  if (i == d->entries.size()) return;
  // The pair is copied out and erased first, so a finalizer set off by the drops no longer finds
  // the entry. Erasing shifts later entries down and preserves their order.
  auto [k, v] = d->entries[i];
  d->entries.erase(d->entries.begin() + static_cast<std::ptrdiff_t>(i));
  Slot{k, d->kcb}.drop();
  Slot{v, d->vcb}.drop();
}

void bs_dictionary_apply_function(const BSDictionary* d,
                                  void (*fn)(const void* key, const void* value, void* context),
                                  void* context) {
  for (const auto& [k, v] : d->entries) fn(k, v, context);
}

// ---- Errors ----

const BSString* bs_error_description_key() { return bs_string_constant("BSErrorDescription"); }
const BSString* bs_error_underlying_error_key() { return bs_string_constant("BSUnderlyingError"); }

BSError* bs_error_create(BSAllocator* a, const BSString* domain, BSIndex code,
                         const BSDictionary* user_info) {
  if (domain == nullptr) return nullptr;
  BSDictionary* copy = nullptr;
  if (user_info != nullptr) {
    // The copy uses the same callback policies and takes its own references to values, so later
    // changes to the caller's dictionary do not reach the error. Nested containers are shared, not
    // copied.
    copy = bs_dictionary_create_mutable(a, user_info->kcb, user_info->vcb);
    for (auto& [k, v] : user_info->entries) bs_dictionary_set_value(copy, k, v);
  }
  // The single reference to copy passes to the error here, so it is not released in this function.
  return make_value<BSError>(domain, code, copy);
}

const BSString* bs_error_get_domain(const BSError* e) { return e->domain; }
BSIndex bs_error_get_code(const BSError* e) { return e->code; }
const BSDictionary* bs_error_get_user_info(const BSError* e) { return e->user_info; }

BSString* bs_error_copy_description(const BSError* e) {
  if (e->user_info != nullptr) {
    const BSObject* d = bs_object(bs_dictionary_get_value(e->user_info, bs_error_description_key()));
    if (d != nullptr && d->type_id == kBSStringTypeID) {
      // The stored string itself is returned with an extra reference, which satisfies the copy
      // rule without duplicating text. Without a string under that key, domain "net" and code 5
      // give "net error 5".
      bs_retain(d);
      return const_cast<BSString*>(static_cast<const BSString*>(d));
    }
  }
  return bs_string_create_with_format(nullptr, "%s error %ld", e->domain->text.c_str(), e->code);
}

// ---- URLs ----

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks characters, percent escapes and the scheme, but does not split the URL into its parts. An
// empty text is refused.
bool url_text_ok(const std::string& t) {
  if (t.empty()) return false;
  static const char kAllowed[] = "-._~:/?#[]@!$&'()*+,;=";
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The NUL test is needed because strchr would match the terminator of kAllowed and let a NUL
    // inside the text through.
    if (alnum || (c != '\0' && std::strchr(kAllowed, c) != nullptr)) continue;
    // Both hex digits must lie inside the text: "%4" at the end fails, while "%41" passes and i
    // moves over all three characters.
    if (c == '%' && i + 2 < t.size() && is_hex(t[i + 1]) && is_hex(t[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  // A scheme, when there is one, is a letter followed by letters, digits, '+', '-' or '.'.
  size_t colon = t.find(':');
  size_t stop = t.find_first_of("/?#");
  if (colon != std::string::npos && (stop == std::string::npos || colon < stop)) {
    if (colon == 0 || !((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return false;
    for (size_t i = 1; i < colon; ++i) {
      char c = t[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

BSURL* bs_url_create_with_string(BSAllocator*, const BSString* text, const BSURL* base) {
  if (text == nullptr || base != nullptr || !url_text_ok(text->text)) return nullptr;
  return make_value<BSURL>(text);
}

const BSString* bs_url_get_string(const BSURL* url) { return url->text; }

// ---- Types of the daemon's own ----

namespace {

// Instance of a registered class. Its bytes are never resized, so a pointer to them holds for the
// life of the instance; at least one byte is allocated so that this pointer is not null when no
// extra bytes were asked for.
struct RuntimeInstance final : BSObject {
  RuntimeInstance(BSTypeID t, const BSRuntimeClass* c, size_t n)
      : BSObject(t), cls(c), bytes(n == 0 ? 1 : n, 0) {}
  void finalize() override {
    // Called from the last bs_release, before bytes is destroyed, so the class's finalizer can
    // still read them and let go of what they refer to.
    if (cls->finalize != nullptr) cls->finalize(this);
  }
  std::string description() const override {
    char buf[160];
    std::snprintf(buf, sizeof buf, "<%s %p>", cls->class_name, static_cast<const void*>(this));
    return buf;
  }
  const BSRuntimeClass* cls;
  std::vector<unsigned char> bytes;
};

// Guards the registry, where a class's position is its type id minus kBSFirstRuntimeTypeID.
// Entries are only appended, so an id stays valid once given.
std::mutex g_class_mutex;
std::vector<const BSRuntimeClass*>& classes() {
  static auto& v = *std::make_unique<std::vector<const BSRuntimeClass*>>().release();
  return v;
}

}  // namespace

BSTypeID bs_runtime_register_class(const BSRuntimeClass* cls) {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  classes().push_back(cls);
  // The first class gets 64 and the second 65. Registering the same record twice gives two
  // different ids.
  return kBSFirstRuntimeTypeID + static_cast<BSTypeID>(classes().size() - 1);
}

BSObject* bs_runtime_create_instance(BSAllocator*, BSTypeID type, size_t extra_bytes) {
  const BSRuntimeClass* cls = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_class_mutex);
    // The lower bound is tested first because the ids are unsigned: for a smaller type the
    // subtraction would wrap to a huge number.
    if (type >= kBSFirstRuntimeTypeID && type - kBSFirstRuntimeTypeID < classes().size())
      cls = classes()[type - kBSFirstRuntimeTypeID];
  }
  if (cls == nullptr) return nullptr;
  return make_value<RuntimeInstance>(type, cls, extra_bytes);
}

void* bs_runtime_instance_bytes(BSTypeRef instance) {
  const BSObject* o = bs_object(instance);
  // The cast below relies on ids from kBSFirstRuntimeTypeID upward belonging to RuntimeInstance
  // objects only; built-in values and null give null.
  if (o == nullptr || o->type_id < kBSFirstRuntimeTypeID) return nullptr;
  return const_cast<unsigned char*>(static_cast<const RuntimeInstance*>(o)->bytes.data());
}

}  // namespace ovd::basalt
