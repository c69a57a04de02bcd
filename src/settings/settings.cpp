#include "settings/settings.h"

#include "base/atomic_file.h"
#include "base/xdg_dirs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace quillo::settings {

bool& field(Settings& s, std::size_t index) {
  switch (index) {
    case 0:
      return s.closeToTray;
    case 1:
      return s.blockScreenshots;
    case 2:
      return s.privacyBlur;
    case 3:
      return s.launchAtStartup;
    case 4:
      return s.welcomed;
    default:
      return s.trayNoticeShown;
  }
}

bool field(const Settings& s, std::size_t index) { return field(const_cast<Settings&>(s), index); }

namespace {

std::optional<std::size_t> indexOf(std::string_view name) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i)
    if (kFieldNames[i] == name) return i;
  return std::nullopt;
}

// A SAX reader that accepts exactly one flat object of known boolean keys or
// one flat array of up to six booleans, and refuses everything else as soon
// as it is seen (which also stops the parse).
class StrictReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Settings result;
  bool valid = true;

  bool null() override { return fail(); }
  bool boolean(bool v) override {
    if (mode_ == Mode::Object) {
      if (!expectValue_) return fail();
      field(result, current_) = v;
      expectValue_ = false;
      return true;
    }
    if (mode_ == Mode::Array) {
      if (count_ >= kFieldNames.size()) return fail();
      field(result, count_++) = v;
      return true;
    }
    return fail();
  }
  bool number_integer(number_integer_t) override { return fail(); }
  bool number_unsigned(number_unsigned_t) override { return fail(); }
  bool number_float(number_float_t, const string_t&) override { return fail(); }
  bool string(string_t&) override { return fail(); }
  bool binary(binary_t&) override { return fail(); }
  bool start_object(std::size_t) override {
    if (mode_ != Mode::Top || seenTop_) return fail();
    mode_ = Mode::Object;
    seenTop_ = true;
    return true;
  }
  bool key(string_t& k) override {
    auto index = indexOf(k);
    if (!index || seen_[*index]) return fail();
    seen_[*index] = true;
    current_ = *index;
    expectValue_ = true;
    return true;
  }
  bool end_object() override {
    mode_ = Mode::Done;
    return true;
  }
  bool start_array(std::size_t) override {
    if (mode_ != Mode::Top || seenTop_) return fail();
    mode_ = Mode::Array;
    seenTop_ = true;
    return true;
  }
  bool end_array() override {
    mode_ = Mode::Done;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

 private:
  enum class Mode { Top, Object, Array, Done };
  bool fail() {
    valid = false;
    return false;
  }
  Mode mode_ = Mode::Top;
  bool seenTop_ = false;
  bool expectValue_ = false;
  std::size_t current_ = 0;
  std::size_t count_ = 0;
  std::array<bool, kFieldNames.size()> seen_{};
};

}  // namespace

std::optional<Settings> decodeText(std::string_view text) {
  StrictReader reader;
  bool ok = false;
  try {
    // strict: anything but white space after the value is an error.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !reader.valid) return std::nullopt;
  return reader.result;
}

std::optional<Settings> decodeValue(const nlohmann::json& value) {
  Settings s;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto index = indexOf(it.key());
      if (!index || !it.value().is_boolean()) return std::nullopt;
      field(s, *index) = it.value().get<bool>();
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > kFieldNames.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_boolean()) return std::nullopt;
      field(s, i) = value[i].get<bool>();
    }
    return s;
  }
  return std::nullopt;
}

nlohmann::ordered_json toJson(const Settings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) out[std::string(kFieldNames[i])] = field(s, i);
  return out;
}

std::string encodeText(const Settings& s) { return toJson(s).dump(2); }

std::filesystem::path defaultPath(std::string_view appId) {
  auto config = xdg::configHome();
  if (!config) return "settings.json";
  return *config / std::string(appId) / "settings.json";
}

Settings load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return decodeText(text.str()).value_or(Settings{});
}

std::optional<std::string> save(const std::filesystem::path& path, const Settings& s) {
  return files::writeAtomically(path, encodeText(s));
}

}  // namespace quillo::settings
