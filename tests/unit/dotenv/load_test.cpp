// Loading a .env file into the process environment.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dotenv/dotenv.hpp"
#include "support/support.hpp"

namespace velto::dotenv {
namespace {

// A temporary folder for the file and the names this test sets, removed again at the end.
class Load : public testing::Test {
 protected:
  // The environment belongs to the whole process. A name left behind would count as already
  // present in the next test, and load() would then skip it.
  void TearDown() override {
    for (const char* name :
         {"VELTO_DOTENV_NEW", "VELTO_DOTENV_SET", "VELTO_DOTENV_EMPTY", "VELTO_DOTENV_LATER"}) {
      ::unsetenv(name);
    }
  }
  // getenv gives null for a missing name. The marker keeps that apart from a variable that is set
  // to an empty string, a difference these tests rely on.
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }
  test::TempDir dir_;
};

// The message of load()'s error, or "" for none.
std::string load_error(const std::string& path) {
  // load() returns a null pointer on success, which becomes the empty string here.
  ErrorPtr error = load(path);
  return error ? error->message() : "";
}

TEST_F(Load, SetsOnlyVariablesTheEnvironmentLacks) {
  ::setenv("VELTO_DOTENV_SET", "from-env", 1);
  ::setenv("VELTO_DOTENV_EMPTY", "", 1);
  std::string path = dir_.file(".env");
  test::write_file(path,
                   "VELTO_DOTENV_NEW=from-file\nVELTO_DOTENV_SET=from-file\n"
                   "VELTO_DOTENV_EMPTY=from-file\n");
  EXPECT_EQ(load_error(path), "");
  EXPECT_EQ(env("VELTO_DOTENV_NEW"), "from-file");
  EXPECT_EQ(env("VELTO_DOTENV_SET"), "from-env");
  // Present but empty counts as present: the file never overwrites it.
  EXPECT_EQ(env("VELTO_DOTENV_EMPTY"), "");
}

TEST_F(Load, LaterLoadAddsOnlyNewKeys) {
  std::string path = dir_.file(".env");
  test::write_file(path, "VELTO_DOTENV_NEW=first\n");
  ASSERT_EQ(load_error(path), "");
  // The first load has put VELTO_DOTENV_NEW into the environment, so the second one finds it there
  // like any other variable and keeps "first".
  test::write_file(path, "VELTO_DOTENV_NEW=second\nVELTO_DOTENV_LATER=added\n");
  ASSERT_EQ(load_error(path), "");
  EXPECT_EQ(env("VELTO_DOTENV_NEW"), "first");
  EXPECT_EQ(env("VELTO_DOTENV_LATER"), "added");
}

TEST_F(Load, ParseErrorSetsNothing) {
  std::string path = dir_.file(".env");
  // The good line comes before the broken one, so a loader that set variables while it was still
  // parsing would leave VELTO_DOTENV_NEW behind.
  test::write_file(path, "VELTO_DOTENV_NEW=1\nBROKEN\n");
  EXPECT_EQ(load_error(path), R"(unexpected character "\n" in variable name near "BROKEN\n")");
  EXPECT_EQ(env("VELTO_DOTENV_NEW"), "<unset>");
}

TEST_F(Load, ReportsOpenAndReadErrors) {
  std::string missing = dir_.file(".env");
  // The file is never created, so the open itself fails and the message names that step and the
  // path.
  EXPECT_EQ(load_error(missing), "open " + missing + ": no such file or directory");
  EXPECT_EQ(load(missing)->code(), std::errc::no_such_file_or_directory);
  std::string folder = dir_.file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A folder can be opened for reading, and the failure comes with the first read. Hence "read"
  // and not "open" in the text.
  EXPECT_EQ(load_error(folder), "read " + folder + ": is a directory");
  EXPECT_EQ(load(folder)->code(), std::errc::is_a_directory);
}

// No statements is not an error, unlike a file that does not exist.
TEST_F(Load, EmptyFileIsValid) {
  std::string path = dir_.file(".env");
  test::write_file(path, "");
  EXPECT_EQ(load_error(path), "");
}

}  // namespace
}  // namespace velto::dotenv
