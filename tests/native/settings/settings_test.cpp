/*
 * Unit tests for the settings module, built on GoogleTest and nlohmann::json. They cover decoding
 * a settings record from JSON text or parsed values, encoding it, and loading and saving it on
 * disk. They also cover the settings file path taken from environment variables, the get_settings
 * and set_settings commands with their state and apply callback, the start-at-login desktop entry,
 * and the copy_text refusal. Every test that touches disk works in its own folder from freshDir,
 * and tests that change environment variables put them back before returning.
 */
#include "settings/settings.h"
#include "settings/autostart.h"
#include "settings/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using quillo::settings::Settings;

namespace {

// Gives each test an empty folder under the system temp directory, keyed by process id and test
// name. Anything left from an earlier run is removed first, so results never depend on old files.
fs::path freshDir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("quillo-settings-test-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Binary mode keeps bytes untranslated, so tests can compare file contents byte for byte with
// expected text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates on open, so reusing one path across table cases leaves only the newest text.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The argument order matches the record's field order: closeToTray, blockScreenshots, privacyBlur,
// launchAtStartup, welcomed, trayNoticeShown, as the full-object and encoding cases confirm.
Settings make(bool a, bool b, bool c, bool d, bool e, bool f) { return Settings{a, b, c, d, e, f}; }

const Settings kDefaults{};

struct DecodeCase {
  const char* name;
  const char* text;
  std::optional<Settings> expected;  // nullopt: invalid
};

}  // namespace

// Pins the defaults: closeToTray and blockScreenshots on, every other field off.
TEST(SettingsDefaults, AreTheDocumentedOnes) { EXPECT_EQ(kDefaults, make(true, true, false, false, false, false)); }

// An object may hold any subset of the six exact, case-sensitive keys, and the missing ones take
// defaults. An array fills fields by position, so "[false]" sets only closeToTray to false. More
// than six entries, a non-boolean value, an unknown or repeated key, nesting, trailing text and a
// non-container top level are all refused.
TEST(SettingsDecode, TableOfTexts) {
  const DecodeCase cases[] = {
      {"empty object", "{}", kDefaults},
      {"full object",
       R"({"closeToTray":false,"blockScreenshots":false,"privacyBlur":true,"launchAtStartup":true,"welcomed":true,"trayNoticeShown":true})",
       make(false, false, true, true, true, true)},
      {"keys in any order", R"({"welcomed":true,"closeToTray":false})", make(false, true, false, false, true, false)},
      {"white space around", " \n\t{\"privacyBlur\": true}\r\n ", make(true, true, true, false, false, false)},
      {"array of one false", "[false]", make(false, true, false, false, false, false)},
      {"empty array", "[]", kDefaults},
      {"array of six", "[false,false,true,true,true,true]", make(false, false, true, true, true, true)},
      {"array of seven", "[true,true,true,true,true,true,true]", std::nullopt},
      {"array with a number", "[true,1]", std::nullopt},
      {"unknown key", R"({"closeToTray":true,"theme":true})", std::nullopt},
      {"key in other case", R"({"CloseToTray":true})", std::nullopt},
      {"repeated key", R"({"welcomed":true,"welcomed":true})", std::nullopt},
      {"repeated key, other values", R"({"privacyBlur":false,"privacyBlur":true})", std::nullopt},
      {"number value", R"({"closeToTray":1})", std::nullopt},
      {"string value", R"({"closeToTray":"true"})", std::nullopt},
      {"null value", R"({"closeToTray":null})", std::nullopt},
      {"nested object", R"({"closeToTray":{}})", std::nullopt},
      {"nested array", "[[true]]", std::nullopt},
      {"trailing text", R"({"closeToTray":false} x)", std::nullopt},
      {"two objects", "{}{}", std::nullopt},
      {"trailing comma", R"({"closeToTray":false,})", std::nullopt},
      {"bare boolean", "true", std::nullopt},
      {"bare null", "null", std::nullopt},
      {"string", "\"{}\"", std::nullopt},
      {"empty text", "", std::nullopt},
      {"only white space", "  \n", std::nullopt},
      {"truncated", R"({"closeToTray":fal)", std::nullopt},
      {"comment", "{} // note", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = quillo::settings::decodeText(c.text);
    // ASSERT ends the whole test at the first case whose validity is wrong, so later rows go
    // unchecked until it passes.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// Runs decodeValue, which takes an already parsed JSON value. For example, json::array({false,
// false}) sets the first two fields to false and leaves the remaining four at their default of
// false.
TEST(SettingsDecode, ParsedValuesFollowTheSameRules) {
  using nlohmann::json;
  const std::pair<json, std::optional<Settings>> cases[] = {
      {json::object(), kDefaults},
      {json{{"launchAtStartup", true}}, make(true, true, false, true, false, false)},
      {json::array({false, false}), make(false, false, false, false, false, false)},
      {json::array({true, true, true, true, true, true, true}), std::nullopt},
      {json{{"launchAtStartup", 1}}, std::nullopt},
      {json{{"other", true}}, std::nullopt},
      {json("x"), std::nullopt},
      {json(nullptr), std::nullopt},
      {json(true), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    // The dumped JSON labels any failure, because these cases have no name.
    SCOPED_TRACE(value.dump());
    auto got = quillo::settings::decodeValue(value);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *expected);
    }
  }
}

// Encoding writes every key in field order with two-space indentation and no newline after the
// closing brace.
TEST(SettingsFile, TextHasKeysInOrderTwoSpaceIndentNoFinalNewline) {
  EXPECT_EQ(quillo::settings::encodeText(make(false, true, false, true, false, true)),
            "{\n  \"closeToTray\": false,\n  \"blockScreenshots\": true,\n  \"privacyBlur\": false,\n"
            "  \"launchAtStartup\": true,\n  \"welcomed\": false,\n  \"trayNoticeShown\": true\n}");
}

// Loading never returns a partial record. Any text that decoding refuses yields the full defaults,
// so {"privacyBlur":true,"newerSetting":true} loads as defaults rather than with privacyBlur set.
TEST(SettingsFile, LoadTableOfFiles) {
  auto dir = freshDir("load");
  const std::pair<std::string, Settings> cases[] = {
      {"[false]", make(false, true, false, false, false, false)},
      {"{}", kDefaults},
      {R"({"privacyBlur":true,"welcomed":true})", make(true, true, true, false, true, false)},
      {R"({"privacyBlur":true,"newerSetting":true})", kDefaults},
      {R"({"privacyBlur":true,"privacyBlur":true})", kDefaults},
      {R"({"privacyBlur":true}garbage)", kDefaults},
      {"not json", kDefaults},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto path = dir / "settings.json";
    writeFile(path, text);
    EXPECT_EQ(quillo::settings::load(path), expected);
    // Each case also checks that load only reads, leaving refused text in place.
    EXPECT_EQ(readFile(path), text) << "loading must leave the file untouched";
  }
  // A missing file and a folder standing at the path both yield defaults instead of an error.
  EXPECT_EQ(quillo::settings::load(dir / "missing.json"), kDefaults);
  EXPECT_EQ(quillo::settings::load(dir), kDefaults) << "a folder in place of the file";
}

// save returns nullopt on success and an error text otherwise. It creates the missing folders a
// and b, and writes through a "settings.json.tmp" sibling that must be gone afterwards.
TEST(SettingsFile, SaveCreatesFoldersAndRoundTrips) {
  auto dir = freshDir("save");
  auto path = dir / "a" / "b" / "settings.json";
  Settings s = make(false, false, true, false, true, false);
  ASSERT_EQ(quillo::settings::save(path, s), std::nullopt);
  EXPECT_EQ(readFile(path), quillo::settings::encodeText(s));
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "settings.json.tmp"));
  EXPECT_EQ(quillo::settings::load(path), s);

  // A second save replaces the first record completely.
  Settings t = make(true, false, false, true, false, true);
  ASSERT_EQ(quillo::settings::save(path, t), std::nullopt);
  EXPECT_EQ(quillo::settings::load(path), t);
}

TEST(SettingsFile, SaveIntoAFolderThatCannotExistFails) {
  auto dir = freshDir("blocked");
  // The parent "folder" is a regular file, so neither the folder nor the
  // temporary file can be made (this holds for root too).
  writeFile(dir / "config", "i am a file");
  // The path runs through "config", which is a regular file, so save has to report an error.
  auto error = quillo::settings::save(dir / "config" / "quillo" / "settings.json", kDefaults);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  // The blocking file must keep its contents after the failed save.
  EXPECT_EQ(readFile(dir / "config"), "i am a file");
}

TEST(SettingsFile, FailedRenameLeavesTheOldFileAndNoTemporary) {
  auto dir = freshDir("rename");
  // "settings.json" is a non-empty folder: the temporary file is written but
  // cannot be renamed over it.
  fs::create_directories(dir / "settings.json" / "inside");
  auto error = quillo::settings::save(dir / "settings.json", kDefaults);
  ASSERT_TRUE(error.has_value());
  // After the rename fails, the temporary file is removed and the folder is left as it was.
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "settings.json" / "inside"));
}

// The lookup order is XDG_CONFIG_HOME/<id>/settings.json, then HOME/.config/<id>/settings.json,
// and finally a bare relative "settings.json" when neither variable is set.
TEST(SettingsPath, FollowsXdgConfigHome) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  // The values are copied into strings because the pointers from getenv can be invalidated by the
  // setenv and unsetenv calls that follow.
  std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";

  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(quillo::settings::defaultPath("chat.quillo.Quillo"),
            fs::path("/x/config/chat.quillo.Quillo/settings.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(quillo::settings::defaultPath("app"), fs::path("/home/u/.config/app/settings.json"));
  ::unsetenv("HOME");
  EXPECT_EQ(quillo::settings::defaultPath("app"), fs::path("settings.json"));

  // A variable that was unset before the test stays unset, because the test already removed both.
  if (oldXdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

// ---- the commands ----

namespace {

// Records every call to the Apply callback, which receives two booleans. In these tests the first
// tracks blockScreenshots and the second launchAtStartup.
struct Recorder {
  int calls = 0;
  bool protect = false, launch = false;
  quillo::settings::Apply fn() {
    // The lambda captures this, so the Recorder must outlive any stored callback.
    return [this](bool p, bool l) {
      ++calls;
      protect = p;
      launch = l;
    };
  }
};

}  // namespace

// setSettings takes {"settings": {...}} and decodes it as a whole record. It then saves the
// record, creating the cfg folder, calls apply once and returns the stored record as JSON, which
// getSettings returns unchanged.
TEST(SettingsCommands, SetSavesAppliesAndReturnsTheStoredRecord) {
  auto dir = freshDir("cmd");
  auto path = dir / "cfg" / "settings.json";
  quillo::settings::SettingsState state(path, kDefaults);
  Recorder rec;
  auto result = quillo::settings::setSettings(
      state, {{"settings", {{"launchAtStartup", true}, {"blockScreenshots", false}}}}, rec.fn());
  EXPECT_EQ(result, nlohmann::json({{"closeToTray", true},
                                    {"blockScreenshots", false},
                                    {"privacyBlur", false},
                                    {"launchAtStartup", true},
                                    {"welcomed", false},
                                    {"trayNoticeShown", false}}));
  EXPECT_EQ(rec.calls, 1);
  EXPECT_FALSE(rec.protect);
  EXPECT_TRUE(rec.launch);
  EXPECT_EQ(quillo::settings::load(path), make(true, false, false, true, false, false));
  EXPECT_EQ(quillo::settings::getSettings(state), result);

  // A change of a field that does not act on the system still applies both.
  quillo::settings::setSettings(state, {{"settings", {{"welcomed", true}}}}, rec.fn());
  EXPECT_EQ(rec.calls, 2);
  EXPECT_TRUE(rec.protect) << "omitted fields take their defaults";
  EXPECT_FALSE(rec.launch);
}

// trayNoticeShown changes only through markTrayNoticeShown, which returns true the first time and
// false after that. setSettings keeps the stored value whichever way the page asks, and a null
// apply callback is accepted.
TEST(SettingsCommands, PageCannotChangeTrayNoticeShown) {
  auto dir = freshDir("notice");
  quillo::settings::SettingsState state(dir / "settings.json", kDefaults);
  ASSERT_TRUE(state.markTrayNoticeShown());
  EXPECT_FALSE(state.markTrayNoticeShown()) << "only once";
  auto result = quillo::settings::setSettings(state, {{"settings", {{"trayNoticeShown", false}}}}, nullptr);
  EXPECT_EQ(result["trayNoticeShown"], true);
  EXPECT_TRUE(quillo::settings::load(dir / "settings.json").trayNoticeShown);

  quillo::settings::SettingsState fresh(dir / "other.json", kDefaults);
  auto r2 = quillo::settings::setSettings(fresh, {{"settings", {{"trayNoticeShown", true}}}}, nullptr);
  EXPECT_EQ(r2["trayNoticeShown"], false);
}

TEST(SettingsCommands, RefusedArgumentsChangeNothing) {
  auto dir = freshDir("refused");
  auto path = dir / "settings.json";
  quillo::settings::SettingsState state(path, kDefaults);
  Recorder rec;
  // The bad arguments are a missing "settings" key, a non-boolean value, an unknown key, a
  // seven-entry array, a number, and an extra top-level key.
  const nlohmann::json bad[] = {
      nlohmann::json::object(),
      {{"settings", {{"closeToTray", "no"}}}},
      {{"settings", {{"colour", true}}}},
      {{"settings", nlohmann::json::array({true, true, true, true, true, true, true})}},
      {{"settings", 5}},
      {{"settings", nlohmann::json::object()}, {"extra", 1}},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.dump());
    try {
      quillo::settings::setSettings(state, args, rec.fn());
      ADD_FAILURE() << "accepted";
    } catch (const quillo::shell::ArgumentError& e) {
      // rfind starting at position 0 is a prefix test: the message must begin with "invalid args".
      EXPECT_EQ(std::string(e.what()).rfind("invalid args", 0), 0u);
    }
  }
  // A refused call applies nothing, writes no file and leaves the in-memory record alone.
  EXPECT_EQ(rec.calls, 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(state.current(), kDefaults);
}

// The folder for the file is a regular file, so save fails. setSettings then throws CommandError
// with a non-empty message that is not an argument error, keeps the old record and skips apply.
TEST(SettingsCommands, FailedSaveKeepsRecordAndSkipsApply) {
  auto dir = freshDir("failsave");
  writeFile(dir / "blocker", "x");
  quillo::settings::SettingsState state(dir / "blocker" / "settings.json",
                                        make(false, true, true, false, false, false));
  Recorder rec;
  try {
    quillo::settings::setSettings(state, {{"settings", {{"launchAtStartup", true}}}}, rec.fn());
    ADD_FAILURE() << "save into a file's folder succeeded";
  } catch (const quillo::shell::CommandError& e) {
    EXPECT_STRNE(e.what(), "");
    EXPECT_EQ(std::string(e.what()).find("invalid args"), std::string::npos);
  }
  EXPECT_EQ(rec.calls, 0);
  EXPECT_EQ(state.current(), make(false, true, true, false, false, false));
  // markTrayNoticeShown saves too, and when that save fails it returns false and leaves the flag
  // off.
  EXPECT_FALSE(state.markTrayNoticeShown()) << "the notice is not shown when its save fails";
  EXPECT_FALSE(state.current().trayNoticeShown);
}

TEST(SettingsCommands, DispatcherRoundTrip) {
  auto dir = freshDir("dispatch");
  quillo::settings::SettingsState state(dir / "settings.json", kDefaults);
  // registerCommands adds set_settings and get_settings to the dispatcher. The responder receives
  // a Reply on success or an error string.
  quillo::shell::Dispatcher dispatcher(1);
  quillo::settings::registerCommands(dispatcher, state, nullptr);
  std::optional<std::variant<quillo::shell::Reply, std::string>> outcome;
  quillo::shell::Call call;
  call.command = "set_settings";
  call.args = {{"settings", {{"privacyBlur", 3}}}};
  dispatcher.dispatch(call, quillo::shell::Responder([&](auto o) { outcome = std::move(o); }));
  // The outcome is checked right after dispatch, so this test needs the responder to be called
  // before dispatch returns.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(std::holds_alternative<std::string>(*outcome));
  EXPECT_EQ(std::get<std::string>(*outcome).rfind("invalid args", 0), 0u);

  outcome.reset();
  call.command = "get_settings";
  call.args = nlohmann::json::object();
  dispatcher.dispatch(call, quillo::shell::Responder([&](auto o) { outcome = std::move(o); }));
  ASSERT_TRUE(outcome && std::holds_alternative<quillo::shell::Reply>(*outcome));
  // The Reply holds the settings object, and its six keys match the six fields.
  auto reply = std::get<nlohmann::json>(std::get<quillo::shell::Reply>(*outcome));
  EXPECT_EQ(reply["closeToTray"], true);
  EXPECT_EQ(reply.size(), 6u);
}

// ---- start at login ----

TEST(Autostart, RegisterQueryUnregister) {
  auto dir = freshDir("autostart");
  // The arguments are the entry path, the display name and the program path. isRegistered returns
  // an optional bool.
  quillo::settings::Autostart a(dir / "autostart" / "app.desktop", "Quillo", "/opt/quillo/bin/quillo");
  EXPECT_EQ(a.isRegistered(), false);
  ASSERT_TRUE(a.registerEntry());
  EXPECT_EQ(a.isRegistered(), true);
  auto text = readFile(dir / "autostart" / "app.desktop");
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Quillo\n"), std::string::npos);
  // Exec gets " --autostart" appended to the program path, so a launch at login can be told apart
  // from a normal one.
  EXPECT_NE(text.find("\nExec=/opt/quillo/bin/quillo --autostart\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  ASSERT_TRUE(a.unregisterEntry());
  EXPECT_FALSE(fs::exists(dir / "autostart" / "app.desktop"));
  EXPECT_EQ(a.isRegistered(), false);

  // Another program's entry under the same name does not count as ours.
  writeFile(dir / "autostart" / "app.desktop", "[Desktop Entry]\nExec=/old/quillo --autostart\n");
  // isRegistered compares the entry's content with its own Exec line, so a file with a different
  // program path counts as not registered.
  EXPECT_EQ(a.isRegistered(), false);
}

// Plain paths pass through unchanged. A space, "$" or "%" makes the path quoted. Inside the quotes
// "$" gets two backslashes before it and "%" is doubled, as the Desktop Entry Exec rules require.
TEST(Autostart, ExecQuotesUnusualPaths) {
  EXPECT_EQ(quillo::settings::quoteExecArgument("/usr/bin/quillo"), "/usr/bin/quillo");
  EXPECT_EQ(quillo::settings::quoteExecArgument("/my apps/quillo"), "\"/my apps/quillo\"");
  EXPECT_EQ(quillo::settings::quoteExecArgument("/a$b/q"), "\"/a\\\\$b/q\"");
  EXPECT_EQ(quillo::settings::quoteExecArgument("/100%/q"), "\"/100%%/q\"");
}

TEST(Autostart, ApplyFollowsTheQuery) {
  auto dir = freshDir("apply");
  quillo::settings::Autostart a(dir / "autostart" / "q.desktop", "Quillo", "/bin/q");
  // Turning it on twice keeps one registration, and turning it off removes it.
  quillo::settings::applyLaunchAtStartup(&a, true);
  EXPECT_EQ(a.isRegistered(), true);
  quillo::settings::applyLaunchAtStartup(&a, true);
  EXPECT_EQ(a.isRegistered(), true);
  quillo::settings::applyLaunchAtStartup(&a, false);
  EXPECT_EQ(a.isRegistered(), false);

  // The query cannot be answered (the entry's path is a folder): turning it
  // on still tries to register, turning it off leaves it alone.
  auto odd = dir / "odd" / "q.desktop";
  fs::create_directories(odd / "child");
  quillo::settings::Autostart b(odd, "Quillo", "/bin/q");
  // The entry path is a folder, so the query has no answer and returns nullopt.
  EXPECT_EQ(b.isRegistered(), std::nullopt);
  quillo::settings::applyLaunchAtStartup(&b, false);
  EXPECT_TRUE(fs::is_directory(odd / "child")) << "off with an unanswered query does nothing";
  quillo::settings::applyLaunchAtStartup(&b, true);  // tries, fails, ignored
  EXPECT_TRUE(fs::is_directory(odd));
  // A null Autostart pointer must not be dereferenced.
  quillo::settings::applyLaunchAtStartup(nullptr, true);
}

// ---- copy_text ----

#include "settings/clipboard.h"

TEST(CopyText, AlwaysRefusesWithTheRightReason) {
  // The limit is 1,048,576 bytes (1024 × 1024), inclusive. Up to it copy_text refuses as "not
  // available", and beyond it as "text too long".
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "not available"},
      {5, "not available"},
      {1048576, "not available"},
      {1048577, "text too long"},
  };
  for (auto [size, reason] : cases) {
    SCOPED_TRACE(size);
    try {
      quillo::settings::copyText({{"text", std::string(size, 'a')}});
      ADD_FAILURE() << "copy_text succeeded";
    } catch (const quillo::shell::ArgumentError&) {
      ADD_FAILURE() << "argument refused";
    } catch (const quillo::shell::CommandError& e) {
      EXPECT_STREQ(e.what(), reason);
    }
  }
  // Bytes, not characters: 349,526 three-byte characters are 1,048,578 bytes.
  std::string wide;
  for (int i = 0; i < 349526; ++i) wide += "\xE2\x82\xAC";
  try {
    quillo::settings::copyText({{"text", wide}});
    ADD_FAILURE() << "copy_text succeeded";
  } catch (const quillo::shell::CommandError& e) {
    EXPECT_STREQ(e.what(), "text too long");
  }
  // A missing, numeric or null text is an argument error, distinct from the command refusals
  // above.
  for (const auto& bad : {nlohmann::json::object(), nlohmann::json{{"text", 3}}, nlohmann::json{{"text", nullptr}}})
    EXPECT_THROW(quillo::settings::copyText(bad), quillo::shell::ArgumentError) << bad.dump();
}

TEST(Autostart, EntryGoesUnderTheProductNameInTheUsersAutostartFolder) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved = oldXdg ? oldXdg : "";
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  // The entry goes at $XDG_CONFIG_HOME/autostart/<name>.desktop, using the product name as the
  // file name.
  EXPECT_EQ(quillo::settings::Autostart::defaultEntryPath("Quillo"), fs::path("/x/config/autostart/Quillo.desktop"));
  if (oldXdg)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}
