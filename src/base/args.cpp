/*
 * Reads one JSON object's fields with type checks. Each getter goes through field(), so a missing
 * key is reported before a wrong type, and every failure is an ArgumentError whose text ends in
 * where(). value_ is a reference, so the Json must outlive the Args.
 */
#include "base/args.h"

#include <limits>

namespace quillo::shell {

Args::Args(const Json& value, std::string_view name) : value_(value), name_(name) {
  if (!value.is_object()) throw ArgumentError("`" + name_ + "` must be an object");
}

// The top object is not named again. With name "config", a missing "port" reads "missing field
// `port` in `config`"; with "arguments" it reads "missing field `port`".
std::string Args::where() const { return name_ == "arguments" ? std::string() : " in `" + name_ + "`"; }

bool Args::has(std::string_view key) const { return value_.contains(key); }

const Json& Args::field(std::string_view key) const {
  auto it = value_.find(key);
  if (it == value_.end()) throw ArgumentError("missing field `" + std::string(key) + "`" + where());
  return *it;
}

ArgumentError Args::wrongType(std::string_view key, std::string_view kind) const {
  return ArgumentError("`" + std::string(key) + "` must be " + std::string(kind) + where());
}

std::string Args::text(std::string_view key) const {
  const Json& v = field(key);
  if (!v.is_string()) throw wrongType(key, "a string");
  return v.get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  const Json& v = field(key);
  if (!v.is_boolean()) throw wrongType(key, "a boolean");
  return v.get<bool>();
}

std::uint32_t Args::u32(std::string_view key) const {
  const Json& v = field(key);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Non-negative JSON integers are usually stored unsigned. The signed branch catches values kept
  // as signed, so -1 fails the n >= 0 check. Floating-point values, even 3.0, match neither
  // branch.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= kMax) return static_cast<std::uint32_t>(n);
  }
  throw wrongType(key, "an unsigned 32-bit integer");
}

const Json& Args::object(std::string_view key) const {
  const Json& v = field(key);
  if (!v.is_object()) throw wrongType(key, "an object");
  return v;
}

const Json& Args::array(std::string_view key) const {
  const Json& v = field(key);
  if (!v.is_array()) throw wrongType(key, "an array");
  return v;
}

void Args::onlyKeys(std::initializer_list<std::string_view> known) const {
  // nlohmann's default object is a std::map, so the unknown key reported is the first one in key
  // order.
  for (const auto& [key, _] : value_.items()) {
    bool ok = false;
    for (auto k : known) ok = ok || k == key;
    if (!ok) throw ArgumentError("unknown field `" + key + "`" + where());
  }
}

}  // namespace quillo::shell
