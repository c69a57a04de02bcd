// One reading of command arguments for every command, with one set of texts.
#include "base/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using quillo::shell::Args;
using quillo::shell::ArgumentError;
using quillo::shell::Json;

namespace {

// The text of the ArgumentError that `read` throws, or "" when it throws none.
std::string errorOf(const std::function<void()>& read) {
  // An exception of another type is not caught here and fails the test.
  try {
    read();
  } catch (const ArgumentError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Each case pairs a call with its exact message; the second Args argument names the object,
// replacing `arguments` in the top-level check and adding "in `o`" for nested reads.
TEST(Args, ErrorTexts) {
  const Json args = {{"s", "x"}, {"b", true}, {"n", 7}, {"o", {{"inner", 1}}}, {"a", Json::array()}};
  const Args read(args);
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { Args(Json::array()); }, "invalid args: `arguments` must be an object"},
      {[] { Args(Json(3), "config"); }, "invalid args: `config` must be an object"},
      {[&] { read.text("missing"); }, "invalid args: missing field `missing`"},
      {[&] { read.text("b"); }, "invalid args: `b` must be a string"},
      {[&] { read.boolean("s"); }, "invalid args: `s` must be a boolean"},
      {[&] { read.u32("s"); }, "invalid args: `s` must be an unsigned 32-bit integer"},
      {[&] { read.object("a"); }, "invalid args: `a` must be an object"},
      {[&] { read.array("o"); }, "invalid args: `o` must be an array"},
      {[&] {
         // The object holds "a", which is not in the allowed list, so onlyKeys names it.
         read.onlyKeys({"s", "b", "n", "o"});
       },
       "invalid args: unknown field `a`"},
      {[&] { Args(read.object("o"), "o").text("inner"); }, "invalid args: `inner` must be a string in `o`"},
      {[&] { Args(read.object("o"), "o").onlyKeys({}); }, "invalid args: unknown field `inner` in `o`"},
      {[&] { Args(read.object("o"), "o").field("x"); }, "invalid args: missing field `x` in `o`"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(errorOf(call), text);
  EXPECT_EQ(read.text("s"), "x");
  EXPECT_TRUE(read.boolean("b"));
  EXPECT_EQ(read.object("o").size(), 1u);
  EXPECT_NO_THROW(read.onlyKeys({"s", "b", "n", "o", "a"}));
}

// u32 accepts only JSON integers from 0 to 4294967295; 2.0 is refused even though it is whole, as
// are strings, booleans and null.
TEST(Args, UnsignedIntegersOnlyWhole) {
  const std::vector<std::pair<Json, std::optional<std::uint32_t>>> cases = {
      {0, 0u},
      {7, 7u},
      {4294967295u, 4294967295u},
      {4294967296ull, std::nullopt},
      {-1, std::nullopt},
      {1.5, std::nullopt},
      {2.0, std::nullopt},
      {"3", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    const Json args = {{"n", value}};
    if (expected) {
      EXPECT_EQ(Args(args).u32("n"), *expected);
    } else {
      EXPECT_THROW(Args(args).u32("n"), ArgumentError);
    }
  }
}
