// Strict reading of a command's argument object, and of the objects inside it,
// with one set of error texts. Every failure is an ArgumentError, so the page's
// call rejects with "invalid args: " and the reason:
//   "`<name>` must be an object"          the value read is not an object
//   "missing field `<key>`"               a required field is absent
//   "`<key>` must be <kind>"              a field has another type
//   "unknown field `<key>`"               a field outside the known ones
// Errors about a field of an inner object name it ("... in `config`").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/commands.h"

namespace quillo::shell {

class Args {
 public:
  // `value` must be an object; `name` says which one in error texts ("arguments"
  // for a command's own argument object, which is not named again).
  explicit Args(const Json& value, std::string_view name = "arguments");

  bool has(std::string_view key) const;
  // The field, present and of any type.
  const Json& field(std::string_view key) const;
  std::string text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  // A whole number from 0 to 2^32 - 1 written without a fraction; refuses
  // negative, fractional and larger numbers and every other type.
  std::uint32_t u32(std::string_view key) const;
  const Json& object(std::string_view key) const;
  const Json& array(std::string_view key) const;
  // Fails naming the first field outside `known`.
  void onlyKeys(std::initializer_list<std::string_view> known) const;

  // The error for a field whose value does not fit (`kind` like "a string").
  ArgumentError wrongType(std::string_view key, std::string_view kind) const;

 private:
  std::string where() const;

  const Json& value_;
  std::string name_;
};

}  // namespace quillo::shell
