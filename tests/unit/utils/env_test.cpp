// Settings lookup: the .env load, the trace line, defaults, and the fatal end on a bad file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/logger.hpp"
#include "support/support.hpp"
#include "utils/env.hpp"

namespace velto::utils {
namespace {

using testing::HasSubstr;

// Stands in for the logger's real output and gathers what is written in `data`, so that a test can
// compare whole trace lines byte for byte.
class CaptureSink : public log::Sink {
 public:
  log::WriteResult write(std::string_view bytes) override {
    data.append(bytes);
    // The full size is reported as written, so the logger sees a complete write and has no
    // remainder to deal with.
    return {bytes.size(), {}};
  }
  std::string data;
};

constexpr const char* kTrace = "--------------------测试【";

// Runs each test in a fresh working directory with the standard logger writing bare messages
// into `log_`; restores directory, logger and the variables the test names.
class Env : public testing::Test {
 protected:
  // The old directory and the logger flags are read before either is changed, since TearDown puts
  // back exactly these values. The move into `dir_` matters because the code under test opens
  // plain `.env`, relative to the working directory.
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    flags_ = log::standard().flags();
    // Without flags a log line is the bare message, which lets the tests compare with == instead
    // of searching behind a prefix.
    log::standard().set_flags(0);
    log::standard().set_output(&log_);
  }
  void TearDown() override {
    // The standard logger outlives the fixture, so it must let go of `log_` here, before that
    // member is destroyed.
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
    // The text is copied into a std::string because the pointer from getenv may no longer hold the
    // old value once setenv or unsetenv has run.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void writeDotEnv(const std::string& text) { test::write_file(dir_.file(".env"), text); }

  test::TempDir dir_;
  CaptureSink log_;

 private:
  std::filesystem::path cwd_;
  unsigned flags_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// `want` and `trace` differ where the default steps in: the trace shows the value that was looked
// up, so an empty value returns "def" but is traced as "".
struct LookupCase {
  const char* what;
  std::optional<std::string> env;  // nullopt: unset
  std::string file;                // the .env text
  std::string want;
  std::string trace;  // the trace line without its key part
};

// A variable that is present in the environment wins over the file even when it is empty: with ""
// set and from-file in `.env`, the result is the default, not from-file.
TEST_F(Env, GetEnvReturnsValueOrDefaultAndTracesIt) {
  const LookupCase cases[] = {
      {"only in .env", std::nullopt, "VELTO_T_KEY=from-file\n", "from-file", R"( "from-file")"},
      {"environment beats .env", "from-env", "VELTO_T_KEY=from-file\n", "from-env",
       R"( "from-env")"},
      {"empty environment value kept, default used", "", "VELTO_T_KEY=from-file\n", "def",
       R"( "")"},
      {"empty value in .env gives default", std::nullopt, "VELTO_T_KEY=\n", "def", R"( "")"},
      {"unset everywhere gives default", std::nullopt, "", "def", R"( "")"},
      {"value quoted with escapes", std::nullopt, "VELTO_T_KEY=\"a \\\"b\\\"\\nc\"\n", "a \"b\"\nc",
       R"( "a \"b\"\nc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The variable has to be set or removed anew for each case, because the previous GetEnv loaded
    // `.env` into the process environment and a value left there would beat the next file.
    setVar("VELTO_T_KEY", c.env);
    writeDotEnv(c.file);
    log_.data.clear();
    EXPECT_EQ(GetEnv("VELTO_T_KEY", "def"), c.want);
    EXPECT_EQ(log_.data, std::string(kTrace) + "VELTO_T_KEY】" + c.trace + "\n");
  }
}

// Asking for one key loads the whole file. LookupEnv never reads the file itself, so its finding
// VELTO_T_TWO shows that GetEnv put that key into the environment. `${VELTO_T_ONE}2` expands with
// the 1 set on the line before it and gives 12.
TEST_F(Env, GetEnvAppliesEveryKeyOfTheFile) {
  setVar("VELTO_T_ONE", std::nullopt);
  setVar("VELTO_T_TWO", std::nullopt);
  writeDotEnv("VELTO_T_ONE=1\nVELTO_T_TWO=${VELTO_T_ONE}2\n");
  EXPECT_EQ(GetEnv("VELTO_T_ONE", ""), "1");
  EXPECT_EQ(LookupEnv("VELTO_T_TWO", ""), "12");
}

TEST_F(Env, PasswordNeverShown) {
  const std::string password = "Pa55-w0rd!secret";
  for (const bool inFile : {true, false}) {
    SCOPED_TRACE(inFile ? "password in .env" : "password in environment");
    setVar("REDIS_PASSWORD", inFile ? std::nullopt : std::optional(password));
    // In the second round the file exists but is empty, so the password can come from the
    // environment alone. The file cannot simply be left out, as a missing `.env` ends the process.
    writeDotEnv(inFile ? "REDIS_PASSWORD=" + password + "\n" : "");
    log_.data.clear();
    EXPECT_EQ(GetEnv("REDIS_PASSWORD", ""), password);
    EXPECT_EQ(log_.data, std::string(kTrace) + "REDIS_PASSWORD】 (hidden)\n");
    // Not even a piece of it: no three consecutive characters of the password appear.
    for (std::size_t i = 0; i + 3 <= password.size(); ++i) {
      // The 16 characters give 14 windows of three. The loop adds to `i` rather than subtracting
      // from the size, which keeps the unsigned arithmetic from wrapping.
      EXPECT_THAT(log_.data, testing::Not(HasSubstr(password.substr(i, 3))));
    }
  }
}

// The steps run from unset to empty to set and back to unset. The last one shows that the
// environment is read again on each call, since the earlier "set" is not remembered.
TEST_F(Env, LookupEnvReadsEnvironmentOnly) {
  setVar("VELTO_T_KEY", std::nullopt);
  writeDotEnv("VELTO_T_KEY=from-file\n");
  EXPECT_EQ(LookupEnv("VELTO_T_KEY", "def"), "def");
  setVar("VELTO_T_KEY", "");
  EXPECT_EQ(LookupEnv("VELTO_T_KEY", "def"), "def");
  setVar("VELTO_T_KEY", "set");
  EXPECT_EQ(LookupEnv("VELTO_T_KEY", "def"), "set");
  EXPECT_EQ(log_.data, "");  // no trace line, and the file was not loaded
  ::unsetenv("VELTO_T_KEY");
  EXPECT_EQ(LookupEnv("VELTO_T_KEY", "def"), "def");
}

// EXPECT_EXIT runs its statement in a child process, so the exit with code 1 ends only the child.
// It matches the child's stderr, which is why the statement first points the logger away from
// `log_`, whose content would vanish with the child.
TEST_F(Env, BadDotEnvEndsTheProcess) {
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
    // Removing the file first gives the nullopt case a directory without `.env`; remove does not
    // fail when there is nothing to delete.
    std::filesystem::remove(dir_.file(".env"));
    if (c.file) writeDotEnv(*c.file);
    EXPECT_EXIT(
        {
          log::standard().set_output(&log::stderr_sink());
          GetEnv("VELTO_T_KEY", "def");
        },
        testing::ExitedWithCode(1), HasSubstr(c.line));
  }
}

}  // namespace
}  // namespace velto::utils
