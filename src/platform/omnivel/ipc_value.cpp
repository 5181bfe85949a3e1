#include "platform/omnivel/ipc_value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace ovd::omnivel {

using basalt::BSTypeRef;
using nlohmann::json;

// ---- Numbers and booleans ----

namespace {

basalt::BSTypeID register_type(const basalt::BSRuntimeClass* cls) {
  // The id is reserved through the runtime registry so that no other class gets it.
  return basalt::bs_runtime_register_class(cls);
}

const basalt::BSRuntimeClass kNumberClass = {0, "SRNumber", nullptr};
const basalt::BSRuntimeClass kBooleanClass = {0, "SRBoolean", nullptr};

}  // namespace

basalt::BSTypeID sr_number_get_type_id() {
  static const basalt::BSTypeID id = register_type(&kNumberClass);
  return id;
}

basalt::BSTypeID sr_boolean_get_type_id() {
  static const basalt::BSTypeID id = register_type(&kBooleanClass);
  return id;
}

struct SRNumber final : basalt::BSObject {
  SRNumber(SRNumberKind k, int64_t i, uint64_t u, double d)
      : BSObject(sr_number_get_type_id()), kind(k), i64(i), u64(u), real(d) {}

  std::string description() const override {
    char buf[64];
    switch (kind) {
      case SRNumberKind::kSigned:
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i64));
        break;
      case SRNumberKind::kUnsigned:
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(u64));
        break;
      case SRNumberKind::kReal:
        std::snprintf(buf, sizeof buf, "%.17g", real);
        break;
    }
    return buf;
  }
  // Integers are equal by value whatever their kind; reals only to reals.
  bool equals(const BSObject* other) const override {
    if (other->type_id != type_id) return false;
    const auto* o = static_cast<const SRNumber*>(other);
    if ((kind == SRNumberKind::kReal) != (o->kind == SRNumberKind::kReal)) return false;
    if (kind == SRNumberKind::kReal) return real == o->real;
    if (negative() != o->negative()) return false;
    return negative() ? i64 == o->i64 : as_unsigned() == o->as_unsigned();
  }
  size_t hash() const override {
    if (kind == SRNumberKind::kReal) return std::hash<double>{}(real);
    return std::hash<uint64_t>{}(negative() ? static_cast<uint64_t>(i64) : as_unsigned());
  }
  bool negative() const { return kind == SRNumberKind::kSigned && i64 < 0; }
  uint64_t as_unsigned() const {
    return kind == SRNumberKind::kUnsigned ? u64 : static_cast<uint64_t>(i64);
  }

  const SRNumberKind kind;
  const int64_t i64;
  const uint64_t u64;
  const double real;
};

struct SRBoolean final : basalt::BSObject {
  explicit SRBoolean(bool v) : BSObject(sr_boolean_get_type_id()), value(v) { immortal = true; }
  std::string description() const override { return value ? "true" : "false"; }
  const bool value;
};

SRNumber* sr_number_create_i64(int64_t value) {
  return new SRNumber(SRNumberKind::kSigned, value, 0, 0);
}
SRNumber* sr_number_create_u64(uint64_t value) {
  return new SRNumber(SRNumberKind::kUnsigned, 0, value, 0);
}
SRNumber* sr_number_create_double(double value) {
  return new SRNumber(SRNumberKind::kReal, 0, 0, value);
}

SRNumberKind sr_number_get_kind(const SRNumber* n) { return n->kind; }

bool sr_number_get_i64(const SRNumber* n, int64_t* out) {
  if (n->kind == SRNumberKind::kReal) return false;
  if (n->kind == SRNumberKind::kUnsigned && n->u64 > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = n->kind == SRNumberKind::kSigned ? n->i64 : static_cast<int64_t>(n->u64);
  return true;
}

bool sr_number_get_u64(const SRNumber* n, uint64_t* out) {
  if (n->kind == SRNumberKind::kReal || n->negative()) return false;
  *out = n->as_unsigned();
  return true;
}

double sr_number_get_double(const SRNumber* n) {
  switch (n->kind) {
    case SRNumberKind::kSigned:
      return static_cast<double>(n->i64);
    case SRNumberKind::kUnsigned:
      return static_cast<double>(n->u64);
    case SRNumberKind::kReal:
      break;
  }
  return n->real;
}

const SRNumber* sr_number_cast(BSTypeRef value) {
  return value != nullptr && basalt::bs_get_type_id(value) == sr_number_get_type_id()
             ? static_cast<const SRNumber*>(basalt::bs_object(value))
             : nullptr;
}

const SRBoolean* sr_boolean_get(bool value) {
  static const SRBoolean true_value(true);
  static const SRBoolean false_value(false);
  return value ? &true_value : &false_value;
}

bool sr_boolean_get_value(const SRBoolean* b) { return b->value; }

const SRBoolean* sr_boolean_cast(BSTypeRef value) {
  return value != nullptr && basalt::bs_get_type_id(value) == sr_boolean_get_type_id()
             ? static_cast<const SRBoolean*>(basalt::bs_object(value))
             : nullptr;
}

// ---- Base64 ----

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_of(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kBase64[v & 63] : '=';
  }
  return out;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Only the canonical form: padded, no line breaks, unused bits zero.
bool base64_read(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 4 != 0) return false;
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = k >= 4 - static_cast<size_t>(pad) ? 0 : base64_digit(text[i + k]);
      if (d < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return false;
    out->push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out->push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// ---- Encoding ----

struct Encoder {
  int err = 0;

  json value(BSTypeRef v, size_t depth) {
    if (err != 0) return nullptr;
    if (v == nullptr) return nullptr;
    basalt::BSTypeID t = basalt::bs_get_type_id(v);
    if (t == basalt::kBSStringTypeID) {
      auto* s = static_cast<const basalt::BSString*>(v);
      return std::string(basalt::bs_string_get_cstring(s), basalt::bs_string_get_length(s));
    }
    if (const SRNumber* n = sr_number_cast(v)) {
      switch (n->kind) {
        case SRNumberKind::kSigned:
          return n->i64;
        case SRNumberKind::kUnsigned:
          return n->u64;
        case SRNumberKind::kReal:
          if (!std::isfinite(n->real)) return fail(EINVAL);
          return n->real;
      }
    }
    if (const SRBoolean* b = sr_boolean_cast(v)) return b->value;
    if (t == basalt::kBSDataTypeID) {
      auto* d = static_cast<const basalt::BSData*>(v);
      return json::object(
          {{kIpcDataTag, base64_of(basalt::bs_data_get_bytes(d), basalt::bs_data_get_length(d))}});
    }
    if (t == basalt::kBSArrayTypeID || t == basalt::kBSDictionaryTypeID) {
      if (depth >= kIpcValueMaxDepth) return fail(ELOOP);
      return t == basalt::kBSArrayTypeID
                 ? array(static_cast<const basalt::BSArray*>(v), depth + 1)
                 : dictionary(static_cast<const basalt::BSDictionary*>(v), depth + 1);
    }
    return fail(EINVAL);
  }

  json array(const basalt::BSArray* a, size_t depth) {
    json out = json::array();
    for (size_t i = 0, n = basalt::bs_array_get_count(a); i < n && err == 0; ++i) {
      BSTypeRef e = basalt::bs_array_get_value_at_index(a, i);
      if (e == nullptr) return fail(EINVAL);  // none is a whole value only
      out.push_back(value(e, depth));
    }
    return out;
  }

  struct Walk {
    Encoder* self;
    json* out;
    size_t depth;
  };

  json dictionary(const basalt::BSDictionary* d, size_t depth) {
    json out = json::object();
    Walk w{this, &out, depth};
    basalt::bs_dictionary_apply_function(
        d,
        [](const void* k, const void* v, void* ctx) {
          auto* w = static_cast<Walk*>(ctx);
          if (w->self->err != 0) return;
          if (k == nullptr || v == nullptr ||
              basalt::bs_get_type_id(k) != basalt::kBSStringTypeID) {
            w->self->fail(EINVAL);
            return;
          }
          auto* ks = static_cast<const basalt::BSString*>(k);
          std::string key(basalt::bs_string_get_cstring(ks), basalt::bs_string_get_length(ks));
          if (!key.empty() && key[0] == '$') key.insert(0, 1, '$');
          (*w->out)[key] = w->self->value(v, w->depth);
        },
        &w);
    return out;
  }

  json fail(int e) {
    if (err == 0) err = e;
    return nullptr;
  }
};

// ---- Decoding ----

// Builds the value while the parser reads, so that the bounds stop it before anything large is
// made.
class Builder {
 public:
  ~Builder() {
    for (Level& l : stack_) {
      basalt::bs_release(l.container);
      basalt::bs_release(l.key);
    }
    basalt::bs_release(root_);
  }

  int err() const { return err_; }
  BSTypeRef take() {
    BSTypeRef r = root_;
    root_ = nullptr;
    return r;
  }

  bool null() {
    if (!stack_.empty()) return fail(EINVAL);
    return count() && finish(nullptr);
  }
  bool boolean(bool b) { return count() && finish(sr_boolean_get(b)); }
  bool number_integer(int64_t v) { return count() && finish(sr_number_create_i64(v)); }
  bool number_unsigned(uint64_t v) { return count() && finish(sr_number_create_u64(v)); }
  bool number_float(double v, const std::string&) {
    if (!std::isfinite(v)) return fail(EINVAL);
    return count() && finish(sr_number_create_double(v));
  }
  bool string(std::string& s) {
    if (!count()) return false;
    if (!stack_.empty() && stack_.back().data == DataState::kAwaitingText) {
      std::vector<uint8_t> bytes;
      if (!base64_read(s, &bytes)) return fail(EINVAL);
      Level& l = stack_.back();
      basalt::bs_release(l.container);
      l.container = basalt::bs_data_create(nullptr, bytes.data(), bytes.size());
      l.data = DataState::kDone;
      return true;
    }
    if (s.find('\0') != std::string::npos) return fail(EINVAL);
    basalt::BSString* v = basalt::bs_string_create_with_bytes(nullptr, s.data(), s.size());
    if (v == nullptr) return fail(EINVAL);
    return finish(v);
  }
  bool binary(nlohmann::json::binary_t&) { return fail(EINVAL); }
  bool start_object(size_t) {
    return open(basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                                     basalt::BSCallbacks::kValues),
                true);
  }
  bool key(std::string& k) {
    if (!count()) return false;
    Level& l = stack_.back();
    if (l.data != DataState::kNone) return fail(EINVAL);  // the data tag stands alone
    if (k == kIpcDataTag && !l.any_key) {
      l.data = DataState::kAwaitingText;
      l.any_key = true;
      return true;
    }
    l.any_key = true;
    if (!k.empty() && k[0] == '$') {
      if (k.size() < 2 || k[1] != '$') return fail(EINVAL);
      k.erase(0, 1);
    }
    if (k.find('\0') != std::string::npos) return fail(EINVAL);
    basalt::BSString* ks = basalt::bs_string_create_with_bytes(nullptr, k.data(), k.size());
    if (ks == nullptr) return fail(EINVAL);
    if (basalt::bs_dictionary_get_value(static_cast<const basalt::BSDictionary*>(l.container),
                                        ks) != nullptr) {
      basalt::bs_release(ks);
      return fail(EINVAL);
    }
    l.key = ks;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) {
    return open(basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues), false);
  }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail(EINVAL);
  }

 private:
  enum class DataState { kNone, kAwaitingText, kDone };
  struct Level {
    BSTypeRef container;
    bool is_dictionary;
    basalt::BSString* key = nullptr;
    bool any_key = false;
    DataState data = DataState::kNone;
  };

  bool count() {
    if (++items_ > kIpcValueMaxItems) return fail(E2BIG);
    return true;
  }

  bool open(BSTypeRef container, bool is_dictionary) {
    if (!count()) {
      basalt::bs_release(container);
      return false;
    }
    if (stack_.size() >= kIpcValueMaxDepth) {
      basalt::bs_release(container);
      return fail(ELOOP);
    }
    if (!stack_.empty() && stack_.back().data == DataState::kAwaitingText) {
      basalt::bs_release(container);
      return fail(EINVAL);
    }
    stack_.push_back(Level{container, is_dictionary});
    return true;
  }

  bool close() {
    Level l = stack_.back();
    stack_.pop_back();
    if (l.data == DataState::kAwaitingText) {
      basalt::bs_release(l.container);
      return fail(EINVAL);
    }
    return finish(l.container);
  }

  // Hands a complete value (one reference) to its container, or makes it the result.
  bool finish(BSTypeRef v) {
    if (stack_.empty()) {
      root_ = v;
      return true;
    }
    Level& l = stack_.back();
    if (l.data == DataState::kAwaitingText || l.data == DataState::kDone) {
      basalt::bs_release(v);
      return fail(EINVAL);
    }
    if (l.is_dictionary) {
      basalt::bs_dictionary_set_value(
          static_cast<basalt::BSDictionary*>(const_cast<void*>(l.container)), l.key, v);
      basalt::bs_release(l.key);
      l.key = nullptr;
    } else {
      basalt::bs_array_append_value(static_cast<basalt::BSArray*>(const_cast<void*>(l.container)),
                                    v);
    }
    basalt::bs_release(v);
    return true;
  }

  bool fail(int e) {
    if (err_ == 0) err_ = e;
    return false;
  }

  std::vector<Level> stack_;
  BSTypeRef root_ = nullptr;
  size_t items_ = 0;
  int err_ = 0;
};

}  // namespace

int ipc_value_encode(BSTypeRef value, std::string* out) {
  Encoder e;
  json j = e.value(value, 0);
  if (e.err != 0) return e.err;
  try {
    *out = j.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return EINVAL;
  }
  return 0;
}

int ipc_value_decode(const void* bytes, size_t length, BSTypeRef* out) {
  *out = nullptr;
  Builder b;
  const auto* p = static_cast<const uint8_t*>(bytes);
  bool ok;
  try {
    ok = json::sax_parse(p, p + length, &b, json::input_format_t::json, true, false);
  } catch (const json::exception&) {
    ok = false;
  }
  if (!ok) return b.err() != 0 ? b.err() : EINVAL;
  *out = b.take();
  return 0;
}

}  // namespace ovd::omnivel
