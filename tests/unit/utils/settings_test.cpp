// Settings read once: the .env load, the trace lines, defaults, the checked settings, the test
// hooks, and the fatal end on a bad file or a malformed value.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/logger.hpp"
#include "support/log_sink.hpp"
#include "support/support.hpp"
#include "utils/settings.hpp"

namespace velto::utils {
namespace {

using testing::HasSubstr;

constexpr const char* kTrace = "--------------------测试【";

// Runs each test in a fresh working directory with the standard logger writing bare messages
// into `log_`; restores directory, logger and the variables the test names.
class SettingsTest : public testing::Test {
 protected:
  // The logger's flags and the working directory are saved before they are replaced.
  // Settings::load opens `.env` relative to the working directory, so the move into `dir_` decides
  // which file it finds.
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    flags_ = log::standard().flags();
    // Flags of 0 leave the bare message, so a trace line can be compared as a whole.
    log::standard().set_flags(0);
    log::standard().set_output(&log_);
    // Whatever the test run's own environment holds must not decide these cases.
    for (const char* name :
         {"NODE_ID", "PORT", "LOG_DIR", "LOG_ROTATE_FREQ", "REDIS_ADDR", "REDIS_PASSWORD",
          "WS_ALLOWED_ORIGINS", "WS_MAX_MESSAGE_BYTES", "VELTO_HTTP_MODE", "API_KEYS", "API_ADDR"})
      setVar(name, std::nullopt);
  }
  void TearDown() override {
    // The logger is shared by the whole process and must not keep pointing at `log_` once the
    // fixture is gone.
    log::standard().set_output(&log::stderr_sink());
    log::standard().set_flags(flags_);
    std::filesystem::current_path(cwd_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Remembers `name` for TearDown and sets it (or removes it when `value` is empty).
  void setVar(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // Keeps a copy of the old text, since the pointer from getenv may not survive the setenv or
    // unsetenv that follows.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void writeDotEnv(const std::string& text) { test::write_file(dir_.file(".env"), text); }

  test::TempDir dir_;
  test::LogSink log_;

 private:
  std::filesystem::path cwd_;
  unsigned flags_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// `want` is the setting after defaults, `trace` the value as it was looked up. For an empty
// NODE_ID they are `local` and `""`.
struct LookupCase {
  const char* what;
  std::optional<std::string> env;  // nullopt: unset
  std::string file;                // the .env text
  std::string want;
  std::string trace;  // the trace line without its key part
};

// Loading and tracing are separate steps here: load picks the value, environment before file, and
// trace later writes the line for one key from what the Settings object holds. An empty variable
// still hides the file's value, so the result is `local` and not from-file.
TEST_F(SettingsTest, ValueOrDefaultAndItsTraceLine) {
  const LookupCase cases[] = {
      {"only in .env", std::nullopt, "NODE_ID=from-file\n", "from-file", R"( "from-file")"},
      {"environment beats .env", "from-env", "NODE_ID=from-file\n", "from-env", R"( "from-env")"},
      {"empty environment value kept, default used", "", "NODE_ID=from-file\n", "local", R"( "")"},
      {"empty value in .env gives default", std::nullopt, "NODE_ID=\n", "local", R"( "")"},
      {"unset everywhere gives default", std::nullopt, "", "local", R"( "")"},
      {"value quoted with escapes", std::nullopt, "NODE_ID=\"a \\\"b\\\"\\nc\"\n", "a \"b\"\nc",
       R"( "a \"b\"\nc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Loading applies the file to the process environment, so the variable is set or removed again
    // for each case; otherwise from-file of one case would beat the file of the next.
    setVar("NODE_ID", c.env);
    writeDotEnv(c.file);
    Settings settings = Settings::load();
    EXPECT_EQ(log_.text(), "");  // reading writes nothing; the trace lines come when asked for
    EXPECT_EQ(settings.nodeId, c.want);
    // The key is passed by its variable name, not by the name of the field, and the same name
    // appears in the line.
    settings.trace("NODE_ID");
    EXPECT_EQ(log_.text(), std::string(kTrace) + "NODE_ID】" + c.trace + "\n");
    // The next round begins by requiring an empty log after load, so this round's trace line must
    // go.
    log_.clear();
  }
}

// The file has to exist even with nothing in it, since load ends the process without one. SetUp
// has removed the variables checked here, so the built-in defaults are all that is left. 1048576
// is 1024 * 1024 bytes.
TEST_F(SettingsTest, DefaultsOfAnEmptyFile) {
  writeDotEnv("");
  Settings s = Settings::load();
  EXPECT_EQ(s.port, "12080");
  EXPECT_EQ(s.logDir, "./logs");
  EXPECT_EQ(s.logRotateFreq, "daily");
  EXPECT_EQ(s.redisAddr, "localhost:6379");
  EXPECT_EQ(s.redisPassword, "");
  EXPECT_EQ(s.allowedOrigins, "");
  EXPECT_EQ(s.maxMessageBytes, 1048576u);
  EXPECT_TRUE(s.httpVerbose);
  EXPECT_TRUE(s.apiKeys.empty());
  EXPECT_EQ(s.apiAddr, "");
}

// One load applies all three lines in order: PORT refers to NODE_ID, set to 1 just before, and
// `${NODE_ID}2` becomes 12.
TEST_F(SettingsTest, EveryKeyOfTheFileIsApplied) {
  writeDotEnv("NODE_ID=1\nPORT=${NODE_ID}2\nVELTO_HTTP_MODE=release\n");
  Settings s = Settings::load();
  EXPECT_EQ(s.nodeId, "1");
  EXPECT_EQ(s.port, "12");
  EXPECT_FALSE(s.httpVerbose);
}

// The comparison is exact and case-sensitive: `Release` stays verbose, as do an unknown mode, an
// empty value and an unset variable. A misspelt mode therefore gives more output, not less.
TEST_F(SettingsTest, OnlyReleaseModeQuietsTheHttpFramework) {
  writeDotEnv("");
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"release", false}, {"Release", true}, {"debug", true}, {"", true}, {std::nullopt, true}};
  for (const auto& [mode, verbose] : cases) {
    SCOPED_TRACE(mode.value_or("(unset)"));
    setVar("VELTO_HTTP_MODE", mode);
    EXPECT_EQ(Settings::load().httpVerbose, verbose);
  }
}

TEST_F(SettingsTest, PasswordNeverShown) {
  const std::string password = "Pa55-w0rd!secret";
  for (const bool inFile : {true, false}) {
    SCOPED_TRACE(inFile ? "password in .env" : "password in environment");
    setVar("REDIS_PASSWORD", inFile ? std::nullopt : std::optional(password));
    // The file is written in both rounds because load needs one; in the second it is empty, and
    // the environment is the password's only source.
    writeDotEnv(inFile ? "REDIS_PASSWORD=" + password + "\n" : "");
    log_.clear();
    Settings settings = Settings::load();
    // The field holds the real password for the Redis connection settings; only the trace line
    // replaces it with (hidden).
    EXPECT_EQ(settings.redisPassword, password);
    settings.trace("REDIS_PASSWORD");
    EXPECT_EQ(log_.text(), std::string(kTrace) + "REDIS_PASSWORD】 (hidden)\n");
    // Not even a piece of it: no three consecutive characters of the password appear.
    for (std::size_t i = 0; i + 3 <= password.size(); ++i) {
      // Each window of three characters is searched for, 14 of them for 16 characters, so a masked
      // form that kept a few leading or trailing characters would fail as well.
      EXPECT_THAT(log_.text(), testing::Not(HasSubstr(password.substr(i, 3))));
    }
  }
}

// Blanks around a key and empty items (a trailing comma) are dropped; neither setting writes a
// trace line.
TEST_F(SettingsTest, ApiKeysAndApiAddress) {
  writeDotEnv("API_ADDR=[::1]:12081\n");
  // Split at the commas this gives " key-a ", "", "key-b" and "". Trimming the blanks and dropping
  // the empty items leaves two keys, in the order they were written.
  setVar("API_KEYS", " key-a ,,key-b,");
  Settings s = Settings::load();
  EXPECT_THAT(s.apiKeys, testing::ElementsAre("key-a", "key-b"));
  EXPECT_EQ(s.apiAddr, "[::1]:12081");
  EXPECT_EQ(log_.text(), "");
}

// The drain's window: 10 s unset or empty, any whole number of seconds up to an hour, 0 among
// them (every client closed at once); the ping interval: 25 s, up to 59, 0 for no pings; no trace
// line.
TEST_F(SettingsTest, DrainSecondsAndPingInterval) {
  writeDotEnv("");
  // Pointers to members let one table drive both settings: each row names the variable and the
  // field it must end up in.
  constexpr auto drain = &Settings::drainWindow;
  constexpr auto ping = &Settings::pingInterval;
  struct Case {
    const char* key;
    std::chrono::seconds Settings::*field;
    std::optional<std::string> text;
    long seconds;
  };
  // Empty and "0" are different answers: an empty DRAIN_SECONDS counts as unset and gives 10,
  // while "0" is a valid value and gives a window of zero. 3600 and 59 are the largest values
  // accepted for the two keys.
  const Case cases[] = {{"DRAIN_SECONDS", drain, std::nullopt, 10},
                        {"DRAIN_SECONDS", drain, "", 10},
                        {"DRAIN_SECONDS", drain, "0", 0},
                        {"DRAIN_SECONDS", drain, "2", 2},
                        {"DRAIN_SECONDS", drain, "3600", 3600},
                        {"WS_PING_INTERVAL_SECONDS", ping, std::nullopt, 25},
                        {"WS_PING_INTERVAL_SECONDS", ping, "0", 0},
                        {"WS_PING_INTERVAL_SECONDS", ping, "59", 59}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text.value_or("(unset)"));
    setVar(c.key, c.text);
    const Settings s = Settings::load();
    // Member access binds tighter than `.*`, so this reads the field of `s` that `c.field` points
    // to.
    EXPECT_EQ(s.*c.field, std::chrono::seconds(c.seconds));
    // Takes the key away again so that rows for the other key load with this one unset.
    setVar(c.key, std::nullopt);
  }
  EXPECT_EQ(log_.text(), "");
}

// readBootSettings works before any `.env` load and must not cause one. The file's from-file and
// hourly are therefore ignored, and the default directory is `logs`, spelt differently from the
// `./logs` that Settings::load gives.
TEST_F(SettingsTest, BootSettingsReadTheEnvironmentOnly) {
  writeDotEnv("LOG_DIR=from-file\nLOG_ROTATE_FREQ=hourly\n");
  EXPECT_EQ(readBootSettings().logDir, "logs");
  EXPECT_EQ(readBootSettings().logRotateFreq, "daily");
  EXPECT_EQ(std::getenv("LOG_DIR"), nullptr);  // the file was not loaded
  // An empty variable counts as unset here too.
  setVar("LOG_DIR", "");
  EXPECT_EQ(readBootSettings().logDir, "logs");
  setVar("LOG_DIR", "set");
  // The frequency comes back just as it was written; readBootSettings returns it without replacing
  // it by the default.
  setVar("LOG_ROTATE_FREQ", "minutely");
  EXPECT_EQ(readBootSettings().logDir, "set");
  EXPECT_EQ(readBootSettings().logRotateFreq, "minutely");
  EXPECT_EQ(log_.text(), "");  // no trace line
  ::unsetenv("LOG_DIR");
  // Each call reads the environment afresh, so removing the variable brings the default back at
  // once.
  EXPECT_EQ(readBootSettings().logDir, "logs");
}

TEST_F(SettingsTest, AllowedOriginsTheAllowListUnderstands) {
  // checkAllowedOrigins answers with an empty string when it accepts the list. Blanks around items
  // and a trailing comma are allowed, letter case does not matter in scheme, host or `null`, and
  // an IPv6 host stands in brackets. An empty list is valid as well.
  const char* accepted[] = {"",
                            "*",
                            "http://a.b",
                            "https://chat.example.com,http://localhost:5173",
                            " HTTP://A.B:80 , ",
                            "http://[::1]:8080,*",
                            "null,http://localhost:5173",
                            "NULL",
                            "app+x.y-z://host_1"};
  for (const char* text : accepted) EXPECT_EQ(checkAllowedOrigins(text), "") << text;
  const char* refused[] = {"chat.example.com", "://x",         "1http://x",
                           "http://",          "http://a.b:",  "http://a.b:0",
                           "http://a.b:65536", "http://a.b/p", "http://a b",
                           "http://ok.b,bad",  "http://[::1"};
  for (const char* text : refused) EXPECT_NE(checkAllowedOrigins(text), "") << text;
}

TEST_F(SettingsTest, TestHooksAreCommandLineFlags) {
  using std::chrono::milliseconds;
  // The first element is the program name, as in a real argv. The unknown flag and the positional
  // word are passed over and do not stop the flags around them from being read.
  const char* argv[] = {"velto-websocket",
                        "--test-pong-wait-ms=1500",
                        "--test-heartbeat-ms=300",
                        "--test-heartbeat-ttl-ms=900",
                        "--test-write-timeout-ms=0",
                        "--test-crash-in-routes",
                        "--unknown",
                        "positional"};
  TestHooks hooks = parseTestHooks(static_cast<int>(std::size(argv)), argv);
  EXPECT_EQ(hooks.pongWait, milliseconds(1500));
  EXPECT_EQ(hooks.heartbeatPeriod, milliseconds(300));
  EXPECT_EQ(hooks.heartbeatTtl, milliseconds(900));
  EXPECT_EQ(hooks.writeTimeout, std::nullopt);  // not a positive number: the production value
  EXPECT_TRUE(hooks.crashInRoutes);
  // The whole text after the equals sign must be a number, so 12x is not read as 12. The crash
  // flag takes no value, and with `=1` appended it is not recognised.
  const char* none[] = {"velto-websocket", "--test-pong-wait-ms=12x", "--test-crash-in-routes=1"};
  // The result is built anew from this argv: the 300 and 900 ms of the first call are gone.
  hooks = parseTestHooks(static_cast<int>(std::size(none)), none);
  EXPECT_EQ(hooks.pongWait, std::nullopt);
  EXPECT_EQ(hooks.heartbeatPeriod, std::nullopt);
  EXPECT_EQ(hooks.heartbeatTtl, std::nullopt);
  EXPECT_FALSE(hooks.crashInRoutes);
}

// The message must reach stderr for EXPECT_EXIT to match it, and the exit happens in a child
// process. The child therefore redirects the logger before it calls load, while the parent's
// logger stays on `log_`.
TEST_F(SettingsTest, BadDotEnvEndsTheProcess) {
  struct Bad {
    std::optional<std::string> file;  // nullopt: no .env at all
    std::string line;
  };
  const Bad cases[] = {
      {std::nullopt, "Error loading .env file: open .env: no such file or directory\n"},
      {"A=1\nNOSEP\n",
       "Error loading .env file: unexpected character \"\\n\" in variable name near "
       "\"NOSEP\\n\"\n"},
      {"A='open\n", "Error loading .env file: unterminated quoted value 'open\n"},
  };
  for (const auto& c : cases) {
    // Clears away the previous case's file, so that the nullopt case really meets a missing
    // `.env`.
    std::filesystem::remove(dir_.file(".env"));
    if (c.file) writeDotEnv(*c.file);
    EXPECT_EXIT(
        {
          log::standard().set_output(&log::stderr_sink());
          Settings::load();
        },
        testing::ExitedWithCode(1), HasSubstr(c.line));
  }
}

}  // namespace
}  // namespace velto::utils
