// SPDX-License-Identifier: Apache-2.0
// The path-taking and C-only entry points: ZKLogInitializeUtf8 and
// ZKLogInitialize on names outside ASCII, ZKLogMapPath, and the debug output
// through ZKLogSetPrintHandler.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "ZKLog/ZKLog.h"
#include "ZKTestUtil.h"

namespace {

namespace fs = std::filesystem;

class PathTest : public LibraryTest {
protected:
  PathTest() : LibraryTest("paths") {}
  std::string In(const std::string& name) const { return m_dir + "/" + name; }
  bool Exists(const std::string& utf8) const { return fs::is_directory(fs::u8path(utf8)); }
};

// Malformed UTF-8 is refused before anything is made; every well-formed name
// opens a log in a folder of exactly that name.
TEST_F(PathTest, Utf8EntryPointTakesWellFormedUtf8Only) {
  struct Case {
    const char* name;
    bool ok;
    const char* what;
  } cases[] = {
      {"plain", true, "ASCII"},
      {"Caf\xC3\xA9 \xC5\xBD" "urn\xC3\xA1l", true, "2-byte sequences"},
      {"\xE6\x97\xA5\xE5\xBF\x97 log", true, "3-byte sequences"},
      {"\xF0\x9F\x93\xB9 cameras", true, "a 4-byte sequence"},
      {"bad \x80 byte", false, "a lone continuation byte"},
      {"over\xC0\xAFlong", false, "an overlong '/'"},
      {"sur\xED\xA0\x80rogate", false, "a UTF-16 surrogate"},
      {"big\xF4\x90\x80\x80", false, "beyond U+10FFFF"},
      {"cut\xE6\x97", false, "a sequence cut short"},
      {"lead\xF5\x80\x80\x80", false, "a byte that never leads"},
      {"Caf\xE9", false, "CP1252, not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = In(c.name);
    if (!c.ok) {
      EXPECT_EQ(ZK_ERR_ARG, ZKLogInitializeUtf8(path.c_str()));
      EXPECT_EQ(ZK_ERR_STATE, ZKLogInvalidate()) << "a refused name left a log system";
      continue;
    }
    ASSERT_EQ(0, ZKLogInitializeUtf8(path.c_str()));
    EXPECT_EQ(0, ZKLogFlush(nullptr)) << "the log did not open";
    LogItem item = zktest::MakeItem(7, zktest::TimeAt(7), 3);
    EXPECT_EQ(0, ZKLogWrite(nullptr, &item, 1));
    EXPECT_EQ(0, ZKLogInvalidate());
    EXPECT_TRUE(Exists(path)) << "no folder under the name given";
  }
}

// Both entry points name the same folder for a UTF-8 name where the host's
// encoding is UTF-8 (Linux); on Windows ZKLogInitialize takes the ANSI code
// page, so there the name is ASCII.
TEST_F(PathTest, BothEntryPointsOpenTheSameLog) {
#if defined(_WIN32)
  const std::string path = In("VMS Host log");
#else
  const std::string path = In("VMS Host \xC5\xBD" "urn\xC3\xA1l");
#endif
  ASSERT_EQ(0, ZKLogInitializeUtf8(path.c_str()));
  LogItem item = zktest::MakeItem(11, zktest::TimeAt(11), 4);
  ASSERT_EQ(0, ZKLogWrite(nullptr, &item, 1));
  ASSERT_EQ(0, ZKLogInvalidate());

  ASSERT_EQ(0, ZKLogInitialize(path.c_str()));
  ZKLOGHANDLE reader = nullptr;
  ASSERT_EQ(0, ZKLogOpen(&reader, nullptr));
  ASSERT_EQ(0, ZKLogSetupRange(reader, 0, 0, 0xFFFFFFFFu));
  LogItem got[4];
  uint32_t n = 0;
  EXPECT_EQ(ZK_ERR_EOF, ZKLogReadItems(reader, got, 4, &n));
  ASSERT_EQ(1u, n);
  EXPECT_EQ(item.detail, got[0].detail);
  EXPECT_EQ(0, ZKLogClose(reader));
  EXPECT_EQ(0, ZKLogInvalidate());
}

TEST_F(PathTest, MapPathGivesTheFolderTheLibraryUses) {
  char out[512];
#if defined(_WIN32)
  EXPECT_EQ(9u, ZKLogMapPath("C:\\REVEre", out, sizeof out));
  EXPECT_STREQ("C:\\REVEre", out);
#else
  const std::string drives = m_dir + "/drives";
  const char* before = getenv("ZKLOG_DRIVE_ROOT");
  const std::string saved = before ? before : "";
  setenv("ZKLOG_DRIVE_ROOT", drives.c_str(), 1);
  const std::string want = drives + "/c/REVEre/Log";
  EXPECT_EQ(want.size(), ZKLogMapPath("C:\\REVEre\\Log", out, sizeof out));
  EXPECT_EQ(want, std::string(out));
  EXPECT_EQ(0u, ZKLogMapPath("C:\\REVEre\\Log", out, (uint32_t)want.size()));  // no room for the zero
  if (before)
    setenv("ZKLOG_DRIVE_ROOT", saved.c_str(), 1);
  else
    unsetenv("ZKLOG_DRIVE_ROOT");
#endif
  EXPECT_EQ(8u, ZKLogMapPath("/srv/log", out, sizeof out));
  EXPECT_STREQ("/srv/log", out);
  EXPECT_EQ(0u, ZKLogMapPath(nullptr, out, sizeof out));
  EXPECT_EQ(0u, ZKLogMapPath("/srv/log", nullptr, 100));
}

void Collect(const char* text, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// The C entry point installs the debug handler: it receives the library's
// lines with its context, and NULL silences it again.
TEST_F(PathTest, PrintHandlerFromC) {
  std::vector<std::string> texts;
  ZKLogSetPrintHandler(Collect, &texts);
  ASSERT_EQ(0, ZKLogInitializeUtf8(In("printed").c_str()));
  ASSERT_EQ(0, ZKLogInvalidate());
  ZKLogSetPrintHandler(nullptr, nullptr);
  EXPECT_FALSE(texts.empty()) << "the handler received nothing";
  const size_t seen = texts.size();
  ASSERT_EQ(0, ZKLogInitializeUtf8(In("printed").c_str()));
  ASSERT_EQ(0, ZKLogInvalidate());
  EXPECT_EQ(seen, texts.size()) << "text after the handler was removed";
}

}  // namespace
