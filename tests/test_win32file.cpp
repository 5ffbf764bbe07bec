// SPDX-License-Identifier: Apache-2.0
// Tests of the Win32 file layer. They use only the Win32 calls the engine
// makes, so the same file runs against this layer on Linux and against the
// real kernel32 on Windows: what passes on both is the behaviour the engine
// may rely on. Tests of the fault seam skip where it does not exist (over
// kernel32); tests of drive mapping and of child processes are Linux-only.
//
// Each test works in a fresh directory under the system's temporary
// directory. Tests that arm faults reset them in SetUp and TearDown.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZKWin32.h"
#include "ZKWin32Fault.h"

#ifndef _WIN32
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Both rights together are the default access of Open, so a test names an access only when the
// right itself is what it checks.
constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
// The transfer size for multi-sector tests. It is a DWORD, so a product such as 4 * kSector
// (32768) is 32-bit arithmetic; tests that mix it with 64-bit offsets keep the multiples small.
constexpr DWORD kSector = 8192;

// An open handle, closed when it goes out of scope.
class File {
 public:
  // Takes over the handle: from here on this object closes it. Ownership is judged against
  // INVALID_HANDLE_VALUE, the value CreateFileA returns on failure, so a failed open can be
  // wrapped and nothing is closed for it.
  explicit File(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
  // Two copies would hold the same handle value and both would close it, so the type cannot be
  // copied.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }
  HANDLE get() const { return m_h; }
  bool valid() const { return m_h != INVALID_HANDLE_VALUE; }
  // May be called more than once: with nothing held it reports TRUE without calling CloseHandle.
  // The member is cleared even when CloseHandle fails, so the destructor does not try the same
  // handle again.
  BOOL Close() {
    if (!valid()) return TRUE;
    BOOL ok = CloseHandle(m_h);
    m_h = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE m_h;
};

// A share mode of 0, the default, asks for exclusive use, so two plain Open calls on one path
// conflict unless the first handle is closed. Tests about sharing have to pass the share flags
// themselves.
HANDLE Open(const std::string& path, DWORD disposition, DWORD share = 0, DWORD access = kRW) {
  return CreateFileA(path.c_str(), access, share, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
}

// The new position, or -1 when the seek fails.
int64_t Seek(HANDLE h, int64_t distance, DWORD method) {
  LARGE_INTEGER d, pos;
  d.QuadPart = distance;
  // Preset to a value that is neither a real position nor the -1 of a failed call. A call that
  // reports success without storing the new position would therefore come back as -2 and fail the
  // comparison.
  pos.QuadPart = -2;
  if (!SetFilePointerEx(h, d, &pos, method)) return -1;
  return pos.QuadPart;
}

// A move by zero from the current position. It is a real SetFilePointerEx call, so it is subject
// to the seek rules and counters of the fault seam like any other seek.
int64_t Position(HANDLE h) { return Seek(h, 0, FILE_CURRENT); }

// Bytes whose value depends on their offset, so a misplaced byte shows.
std::string Pattern(size_t size, size_t from = 0) {
  std::string s(size, '\0');
  // The multiplier 7 shares no factor with 251, so the values repeat only after 251 bytes: offset
  // 35 gives 245, offset 36 gives 252 % 251 = 1. As 8192 is no multiple of 251, sectors differ
  // too: offset 0 gives 0, offset 8192 gives 116. `from` makes the piece that belongs at a later
  // offset.
  for (size_t i = 0; i < size; ++i) s[i] = (char)((from + i) * 7 % 251);
  return s;
}

// The result is only what WriteFile returned. A shortened write also returns TRUE, so a caller
// that cares about the amount has to compare `done`.
BOOL Write(HANDLE h, const std::string& data, DWORD* done) {
  return WriteFile(h, data.data(), (DWORD)data.size(), done, NULL);
}

class Win32FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fault rules, counters and overrides belong to the process and not to a test object, so they
    // are cleared before this test makes its first call.
    ZKFaultReset();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The directory is named after suite and test, so tests do not meet in one directory even when
    // several processes run them side by side. A slash, which gtest puts into the names of
    // parameterised tests, would otherwise make nested directories.
    std::string name = std::string("zkw32_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    m_dir = fs::temp_directory_path() / name;
    std::error_code ec;
    // Clears what an interrupted earlier run may have left, since tests using CREATE_NEW need
    // their names to be free. Errors of the removal are swallowed, while create_directories
    // without an error code throws and so stops the test here.
    fs::remove_all(m_dir, ec);
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    // Faults go first, so that nothing armed by the test is still in force for what follows. A
    // directory that cannot be removed does not fail the test, because the error code is ignored.
    ZKFaultReset();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // On Linux std::filesystem takes a backslash for an ordinary character of a name. Tests that
  // want backslash separators therefore add them to the finished string and pass it to the Win32
  // calls only.
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  void MakeFile(const std::string& path, const std::string& contents) const {
    // The stream is a temporary, so the file is written and closed by the end of this statement; a
    // stream still open could collide with an exclusive open that follows. Binary mode keeps the
    // bytes as given on Windows too.
    std::ofstream(path, std::ios::binary) << contents;
  }
  static std::string Contents(const std::string& path) {
    // Reads through the C++ library and not through the Win32 layer, so it shows what is on the
    // file system and is not counted or faulted by the seam. A file that does not open yields an
    // empty string. Over kernel32 an exclusive handle would refuse this open, so the tests that
    // run there close theirs first.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool SkipWithoutSeam() { return !ZKFaultAvailable(); }
#ifndef _WIN32
  void ExpectNotInherited(const std::string& path);
#endif

  fs::path m_dir;
};

// GTEST_SKIP returns from the function it stands in, so this has to be expanded directly in a test
// body or in SetUp. In a helper it would leave the helper while the test went on.
#define REQUIRE_SEAM() \
  if (SkipWithoutSeam()) GTEST_SKIP() << "no fault seam over kernel32"

// --- CreateFileA ------------------------------------------------------------

enum Setup { kMissing, kExisting, kNoParent, kDirectory };

// One row is one open: what lies at the path beforehand, how it is opened, and what must be seen
// afterwards. For example CREATE_ALWAYS on an existing file opens, reports ERROR_ALREADY_EXISTS
// although it succeeded, and cuts the 5 bytes of "hello" to 0, while OPEN_ALWAYS in the same place
// leaves 5.
struct CreateCase {
  const char* what;
  DWORD disposition;
  Setup setup;
  DWORD access;
  bool opens;
  DWORD error;      // GetLastError after a failure; after success (if checked) its value
  bool checkError;  // whether GetLastError after success is defined (OPEN_ALWAYS, CREATE_ALWAYS)
  int64_t sizeAfter;  // size of the file afterwards; -1: must not exist, -2: a directory
};

TEST_F(Win32FileTest, DispositionsAgainstWhatIsThere) {
  const CreateCase cases[] = {
      {"open existing, missing", OPEN_EXISTING, kMissing, kRW, false, ERROR_FILE_NOT_FOUND, false, -1},
      {"open existing, there", OPEN_EXISTING, kExisting, kRW, true, 0, false, 5},
      {"open existing, no parent", OPEN_EXISTING, kNoParent, kRW, false, ERROR_PATH_NOT_FOUND, false, -1},
      {"open existing, directory", OPEN_EXISTING, kDirectory, kRW, false, ERROR_ACCESS_DENIED, false, -2},
      {"open existing read-only, directory", OPEN_EXISTING, kDirectory, GENERIC_READ, false,
       ERROR_ACCESS_DENIED, false, -2},
      {"create new, missing", CREATE_NEW, kMissing, kRW, true, 0, false, 0},
      {"create new, there", CREATE_NEW, kExisting, kRW, false, ERROR_FILE_EXISTS, false, 5},
      {"create new, no parent", CREATE_NEW, kNoParent, kRW, false, ERROR_PATH_NOT_FOUND, false, -1},
      {"open always, missing", OPEN_ALWAYS, kMissing, kRW, true, ERROR_SUCCESS, true, 0},
      {"open always, there", OPEN_ALWAYS, kExisting, kRW, true, ERROR_ALREADY_EXISTS, true, 5},
      {"open always, no parent", OPEN_ALWAYS, kNoParent, kRW, false, ERROR_PATH_NOT_FOUND, false, -1},
      {"open always, directory", OPEN_ALWAYS, kDirectory, kRW, false, ERROR_ACCESS_DENIED, false, -2},
      {"create always, missing", CREATE_ALWAYS, kMissing, kRW, true, ERROR_SUCCESS, true, 0},
      {"create always, there", CREATE_ALWAYS, kExisting, kRW, true, ERROR_ALREADY_EXISTS, true, 0},
      {"create always, directory", CREATE_ALWAYS, kDirectory, kRW, false, ERROR_ACCESS_DENIED, false, -2},
  };
  int n = 0;
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory of its own for the row, so that a file made by one row is not found by the next.
    const std::string dir = Path("case" + std::to_string(n++));
    fs::create_directories(dir);
    std::string path = (fs::path(dir) / "logconfig.config").string();
    if (c.setup == kExisting) MakeFile(path, "hello");
    if (c.setup == kDirectory) fs::create_directories(path);
    // The component "missing" is not created by the test, so the parent of the file does not
    // exist. This is the case that must give ERROR_PATH_NOT_FOUND and not ERROR_FILE_NOT_FOUND.
    if (c.setup == kNoParent) path = (fs::path(dir) / "missing" / "logconfig.config").string();

    // A value that no row expects. If the open left the last error alone, the check below would
    // see 0xDEAD and not a leftover that happens to match.
    SetLastError(0xDEAD);
    File f(Open(path, c.disposition, 0, c.access));
    // Fetched at once, before the assertions and the close, since those may make calls that change
    // the last error.
    DWORD error = GetLastError();
    ASSERT_EQ(c.opens, f.valid());
    // After a successful OPEN_EXISTING or CREATE_NEW the value is not compared. For the two other
    // dispositions it is the caller's way to learn whether the file was there before.
    if (!c.opens || c.checkError) {
      EXPECT_EQ(c.error, error);
    }
    f.Close();

    if (c.sizeAfter == -1) {
      EXPECT_FALSE(fs::exists(path));
    } else if (c.sizeAfter == -2) {
      EXPECT_TRUE(fs::is_directory(path));
    } else {
      ASSERT_TRUE(fs::is_regular_file(path));
      EXPECT_EQ((uintmax_t)c.sizeAfter, fs::file_size(path));
    }
  }
}

TEST_F(Win32FileTest, ExclusiveOpenRefusesEveryOtherOpen) {
  const std::string path = Path("ruzovuzera.log");
  MakeFile(path, "held");
  File first(Open(path, OPEN_EXISTING));
  ASSERT_TRUE(first.valid());

  // The rows differ in disposition and share mode, yet the first handle's share mode of 0 decides:
  // offering to share does not help the second open. CREATE_NEW fails on the name being taken, so
  // its error is ERROR_FILE_EXISTS and not a sharing violation.
  struct Case {
    const char* what;
    DWORD disposition;
    DWORD share;
    DWORD error;
  } cases[] = {
      {"open existing", OPEN_EXISTING, 0, ERROR_SHARING_VIOLATION},
      {"open always", OPEN_ALWAYS, 0, ERROR_SHARING_VIOLATION},
      {"create always (must not truncate)", CREATE_ALWAYS, 0, ERROR_SHARING_VIOLATION},
      {"open sharing read and write", OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE,
       ERROR_SHARING_VIOLATION},
      {"create new", CREATE_NEW, 0, ERROR_FILE_EXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    File second(Open(path, c.disposition, c.share));
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(c.error, GetLastError());
  }

  ASSERT_TRUE(first.Close());
  // Checked after the close, so that reading is allowed over kernel32 as well. An empty file here
  // would mean that the refused CREATE_ALWAYS had truncated before it looked at the sharing.
  EXPECT_EQ("held", Contents(path));
  File again(Open(path, OPEN_EXISTING));
  EXPECT_TRUE(again.valid()) << "closing must release the file";
}

TEST_F(Win32FileTest, SharedOpensExcludeOnlyExclusiveOnes) {
  const std::string path = Path("shared.bin");
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  File a(Open(path, OPEN_ALWAYS, share));
  File b(Open(path, OPEN_EXISTING, share));
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(b.valid());
  // Share mode 0 refuses to tolerate the access that the first two handles already have, so the
  // open fails although both of them offered sharing.
  File exclusive(Open(path, OPEN_EXISTING));
  EXPECT_FALSE(exclusive.valid());
  EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, GetLastError());
}

// A creator racing an opener of the same name: the create always succeeds and
// the opener never gets in while the creator holds the file.
TEST_F(Win32FileTest, NewFileIsExclusiveFromItsFirstMoment) {
#ifndef _WIN32
  // Asks the file system for a file without a name, which is gone again once the descriptor is
  // closed. The race below is run only where that works.
  int probe = ::open(m_dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (probe < 0) GTEST_SKIP() << "this file system has no nameless files; creation is not atomic";
  ::close(probe);
#endif
  // The window of a non-atomic create is short: many rounds, several openers.
  const int kRounds = 300, kOpeners = 3;
  for (int round = 0; round < kRounds; ++round) {
    // A new name for the round, as CREATE_NEW needs a name that is free and the files of earlier
    // rounds stay until TearDown.
    const std::string path = Path("race" + std::to_string(round));
    // `released` separates a permitted open from an intrusion. It is set before the creator
    // closes, so an opener that gets in after the close already sees true and is not counted.
    std::atomic<bool> released{false}, stop{false};
    std::atomic<int> intrusions{0}, ready{0};
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i)
      openers.emplace_back([&] {
        ready.fetch_add(1);
        while (!stop.load()) {
          // An exclusive open, so an opener that slipped in between the making of the name and the
          // taking of the lock would also make the creator fail. Both outcomes are checked at the
          // end of the round.
          HANDLE h = Open(path, OPEN_EXISTING);
          if (h == INVALID_HANDLE_VALUE) continue;
          if (!released.load()) intrusions.fetch_add(1);
          CloseHandle(h);
        }
      });
    while (ready.load() < kOpeners) std::this_thread::yield();
    File creator(Open(path, CREATE_NEW));
    DWORD error = GetLastError();
    released.store(true);
    // Noted before the close, which resets the handle. The assertions wait until the threads are
    // joined: a failing ASSERT returns from the test, and destroying a thread that is still
    // joinable ends the program.
    bool created = creator.valid();
    creator.Close();
    stop.store(true);
    for (std::thread& t : openers) t.join();
    ASSERT_TRUE(created) << "round " << round << " error " << error;
    ASSERT_EQ(0, intrusions.load()) << "round " << round;
  }
}

TEST_F(Win32FileTest, AccessRightsOfAHandleAreKept) {
  // Created by this open, so the layer made the file itself.
  File f(Open(Path("readonly.bin"), OPEN_ALWAYS, 0, GENERIC_READ));
  ASSERT_TRUE(f.valid());
  char buf[16] = {};
  // Preset to a wrong amount, so that the 0 expected after reading the empty file must have been
  // stored by the call.
  DWORD done = 99;
  EXPECT_TRUE(ReadFile(f.get(), buf, sizeof buf, &done, NULL));
  EXPECT_EQ(0u, done);
  EXPECT_FALSE(WriteFile(f.get(), "x", 1, &done, NULL));
  EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
  // Flushing needs write access to the handle in Win32, so a handle opened with GENERIC_READ is
  // refused here as it is for the write.
  EXPECT_FALSE(FlushFileBuffers(f.get()));
  EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_EQ(0u, fs::file_size(Path("readonly.bin")));
}

#ifndef _WIN32
// The host's refusal of an open becomes ERROR_ACCESS_DENIED. (Not run over
// kernel32: Wine, run as root, lets root write a read-only file.)
TEST_F(Win32FileTest, ReadOnlyFileRefusesWriteAccess) {
  // The superuser passes the host's permission check, so taking the write bits away would refuse
  // nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  const std::string path = Path("locked.bin");
  MakeFile(path, "x");
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  File f(Open(path, OPEN_EXISTING));
  EXPECT_FALSE(f.valid());
  EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
}
#endif

#ifndef _WIN32
// Only a regular file opens: a symlink in the name's place (to a file, or
// dangling) and a FIFO are refused with ERROR_ACCESS_DENIED under every
// disposition, without waiting for a FIFO's other end, and what the symlink
// names is left as it was.
TEST_F(Win32FileTest, OnlyRegularFilesOpenNeverThroughSymlinksOrFifos) {
  const std::string target = Path("outside.txt"), link = Path("link.log"), dangling = Path("dangling.log"),
                    fifo = Path("fifo.log");
  MakeFile(target, "keep me");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  // The target of this link does not exist. If a creating disposition followed the link, the file
  // "nothing" would appear, which is what the check after the loops looks for.
  ASSERT_EQ(0, symlink(Path("nothing").c_str(), dangling.c_str()));
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {link, dangling, fifo}) {
    for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, CREATE_NEW}) {
      // The rights are tried separately because a plain host open of a FIFO for reading alone, or
      // for writing alone, waits until the other end is opened. The casts give the list a single
      // element type.
      for (DWORD access : {kRW, (DWORD)GENERIC_READ, (DWORD)GENERIC_WRITE}) {
        SCOPED_TRACE(path + " disposition " + std::to_string(disposition) + " access " + std::to_string(access));
        File f(Open(path, disposition, FILE_SHARE_READ, access));
        EXPECT_FALSE(f.valid());
        // CREATE_NEW fails because the name is taken, whatever kind of object has it, even a
        // dangling link. The other dispositions get as far as the object and refuse its type.
        EXPECT_EQ(disposition == CREATE_NEW ? (DWORD)ERROR_FILE_EXISTS : (DWORD)ERROR_ACCESS_DENIED, GetLastError());
      }
    }
  }
  EXPECT_EQ("keep me", Contents(target));
  EXPECT_FALSE(fs::exists(Path("nothing")));
  EXPECT_TRUE(fs::is_symlink(link) && fs::is_fifo(fifo));
}
#endif

TEST_F(Win32FileTest, LastErrorBelongsToEachThread) {
  // Both checks run inside threads that make no other call meanwhile (the
  // runtime's own thread calls change the last error of the thread making them).
  std::atomic<int> step{0};
  DWORD kept = 0, failed = 0;
  const std::string missing = Path("missing.bin");
  std::thread a([&] {
    SetLastError(ERROR_ALREADY_EXISTS);
    step.store(1);
    while (step.load() != 2) {
    }
    kept = GetLastError();
  });
  std::thread b([&] {
    while (step.load() != 1) {
    }
    HANDLE h = Open(missing, OPEN_EXISTING);
    failed = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    step.store(2);
  });
  a.join();
  b.join();
  EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, failed);
  EXPECT_EQ((DWORD)ERROR_ALREADY_EXISTS, kept);
}

#ifndef _WIN32
// Runs `body` in a child process; its result becomes the exit code.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit ends the child without destructors or exit handlers, so the copied File objects and
  // fixture of the parent are not torn down twice. An exit status holds 8 bits, so the body may
  // return only small values; ERROR_SHARING_VIOLATION is 32. A child ended by a signal gives -1.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Win32FileTest, ExclusiveOpenHoldsAgainstOtherProcesses) {
  const std::string path = Path("logconfig.config");
  File mine(Open(path, OPEN_ALWAYS));
  ASSERT_TRUE(mine.valid());
  // The fork gives the child a copy of the parent's state, including the open handle. Its own open
  // must still be refused as that of a second user of the file.
  int code = InChild([&] {
    HANDLE h = Open(path, OPEN_EXISTING);
    return h == INVALID_HANDLE_VALUE ? (int)GetLastError() : 0;
  });
  EXPECT_EQ(ERROR_SHARING_VIOLATION, code);
  mine.Close();
  code = InChild([&] {
    HANDLE h = Open(path, OPEN_EXISTING);
    return h == INVALID_HANDLE_VALUE ? (int)GetLastError() : 0;
  });
  EXPECT_EQ(0, code) << "a closed file opens in another process";
}

TEST_F(Win32FileTest, FileHeldByAnotherProcessIsRefusedUntilItEnds) {
  const std::string path = Path("logconfig.config");
  // `up` carries the child's word that it has the file, `down` is held open by the parent for as
  // long as the child should keep it. Nothing is sent on `down`; its closing is the signal.
  int up[2], down[2];
  ASSERT_EQ(0, pipe(up));
  ASSERT_EQ(0, pipe(down));
  pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    // The child has to give up its own copy of the write end. While it held one, its read on
    // `down` could not see the end of file when the parent closes.
    close(down[1]);
    HANDLE h = Open(path, OPEN_ALWAYS);
    char ok = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    if (write(up[1], &ok, 1) != 1) _exit(2);
    char c;
    (void)!read(down[0], &c, 1);  // until the parent lets go
    _exit(0);                      // ends without closing: the system releases the file
  }
  close(up[1]);
  close(down[0]);
  char ok = 0;
  // Waits until the child has opened the file, so the refused open below does not run too early.
  // If the child died first, the read returns 0 because the parent has closed its own copy of
  // up[1].
  ASSERT_EQ(1, read(up[0], &ok, 1));
  ASSERT_EQ('y', ok);
  {
    File f(Open(path, OPEN_EXISTING));
    EXPECT_FALSE(f.valid());
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, GetLastError());
  }
  close(down[1]);
  int status = 0;
  // Waiting for the child's end makes the next step certain: once it has been reaped, its
  // descriptors are closed and the file is free.
  waitpid(pid, &status, 0);
  close(up[0]);
  File f(Open(path, OPEN_EXISTING));
  EXPECT_TRUE(f.valid());
}

// A program started after the open must not keep the file: the handle is not
// inherited, so closing it in this process releases the file.
TEST_F(Win32FileTest, HandleIsNotInheritedByStartedPrograms) {
  // A file the open creates and one it finds take different ways in.
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "existing file" : "new file");
    const std::string path = Path(exists ? "existing.log" : "new.log");
    if (exists) MakeFile(path, "x");
    ExpectNotInherited(path);
  }
}

// The child keeps a copy of the open file until it starts the program, so the test must not close
// and reopen before that moment. The pipe reports it. As a void function it may use ASSERT, but a
// failure there leaves only this function and not the calling test.
void Win32FileTest::ExpectNotInherited(const std::string& path) {
  File mine(Open(path, OPEN_ALWAYS));
  ASSERT_TRUE(mine.valid());
  int sync[2];
  // Close-on-exec makes a successful execl close the child's write end, which ends the parent's
  // read. No byte is ever written.
  ASSERT_EQ(0, pipe2(sync, O_CLOEXEC));
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "300", (char*)nullptr);
    _exit(127);
  }
  // The parent's own write end must go, or the read below would wait for ever.
  close(sync[1]);
  char c;
  ssize_t n = read(sync[0], &c, 1);  // end of file (0) once the child runs the program
  close(sync[0]);
  int status = 0;
  // The pipe also closes when execl fails and the child exits, so end of file alone proves
  // nothing. With WNOHANG, waitpid returns 0 for a child that is still running.
  bool running = n == 0 && waitpid(pid, &status, WNOHANG) == 0;
  if (running) {
    mine.Close();
    File again(Open(path, OPEN_EXISTING));
    EXPECT_TRUE(again.valid()) << "the started program holds the file, error " << GetLastError();
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(running) << "the child could not start /bin/sleep";
}
#endif  // !_WIN32

// --- Transfers and positions --------------------------------------------------

TEST_F(Win32FileTest, ReadAtEndSucceedsShortAndLeavesTheRestOfTheBuffer) {
  const std::string path = Path("short.bin");
  MakeFile(path, Pattern(100));
  File f(Open(path, OPEN_EXISTING));
  ASSERT_TRUE(f.valid());
  // Filled with a marker, so that the 8092 bytes after the 100 that were read can be shown to be
  // untouched.
  std::string buf(kSector, '\xAA');
  DWORD done = 0;
  ASSERT_TRUE(ReadFile(f.get(), &buf[0], kSector, &done, NULL));
  EXPECT_EQ(100u, done);
  EXPECT_EQ(Pattern(100), buf.substr(0, 100));
  EXPECT_EQ(std::string(kSector - 100, '\xAA'), buf.substr(100));
  EXPECT_EQ(100, Position(f.get()));
  // A nonzero start value shows that a read at the end of the file stores 0 and not just returns
  // TRUE.
  done = 7;
  ASSERT_TRUE(ReadFile(f.get(), &buf[0], kSector, &done, NULL));
  EXPECT_EQ(0u, done);
}

TEST_F(Win32FileTest, WriteBeyondTheEndExtendsWithZeros) {
  const std::string path = Path("sparse.bin");
  File f(Open(path, CREATE_NEW));
  ASSERT_TRUE(f.valid());
  // The file is empty, so this seek goes 24576 bytes past its end, which is allowed. The write
  // then covers 24576 to 32767, and the gap in front of it must read as zeros.
  ASSERT_EQ(3 * kSector, Seek(f.get(), 3 * kSector, FILE_BEGIN));
  DWORD done = 0;
  ASSERT_TRUE(Write(f.get(), Pattern(kSector), &done));
  EXPECT_EQ(kSector, done);
  EXPECT_EQ(4 * kSector, Position(f.get()));
  ASSERT_TRUE(FlushFileBuffers(f.get()));
  f.Close();
  std::string all = Contents(path);
  ASSERT_EQ(4 * kSector, all.size());
  EXPECT_EQ(std::string(3 * kSector, '\0'), all.substr(0, 3 * kSector));
  EXPECT_EQ(Pattern(kSector), all.substr(3 * kSector));
}

TEST_F(Win32FileTest, TransfersMoveThePosition) {
  const std::string path = Path("seq.bin");
  File f(Open(path, CREATE_NEW));
  ASSERT_TRUE(f.valid());
  DWORD done = 0;
  ASSERT_TRUE(Write(f.get(), "abc", &done));
  ASSERT_TRUE(Write(f.get(), "defg", &done));
  EXPECT_EQ(7, Position(f.get()));
  // The file holds "abcdefg". Reading 3 bytes from 2 gives "cde" and leaves the position at 5, so
  // "XY" replaces "fg". A layer with separate read and write positions would append at 7.
  ASSERT_EQ(2, Seek(f.get(), 2, FILE_BEGIN));
  char buf[3] = {};
  ASSERT_TRUE(ReadFile(f.get(), buf, 3, &done, NULL));
  EXPECT_EQ("cde", std::string(buf, 3));
  ASSERT_TRUE(Write(f.get(), "XY", &done));  // overwrites at the position after the read
  f.Close();
  EXPECT_EQ("abcdeXY", Contents(path));
}

TEST_F(Win32FileTest, SeekMethodsAndNegativePositions) {
  const size_t size = 10000;
  const std::string path = Path("seek.bin");
  MakeFile(path, Pattern(size));
  File f(Open(path, OPEN_EXISTING));
  ASSERT_TRUE(f.valid());
  // The distances are applied from 5000 in a file of 10000 bytes. -5000 from the current position
  // reaches exactly 0 and is allowed, -5001 would be -1 and is not; likewise -10001 from the end.
  // Positions beyond the end, such as 10005, are valid.
  struct Case {
    DWORD method;
    int64_t distance;
    int64_t expected;  // -1: ERROR_NEGATIVE_SEEK, position stays at 5000
  } cases[] = {
      {FILE_BEGIN, 0, 0},        {FILE_BEGIN, 4321, 4321},     {FILE_BEGIN, 12000, 12000},
      {FILE_BEGIN, -1, -1},      {FILE_CURRENT, 100, 5100},    {FILE_CURRENT, -100, 4900},
      {FILE_CURRENT, -5000, 0},  {FILE_CURRENT, -5001, -1},    {FILE_END, 0, 10000},
      {FILE_END, -16, 9984},     {FILE_END, 5, 10005},         {FILE_END, -10001, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << " distance " << c.distance);
    // Brings the position to 5000 for the row, which the FILE_CURRENT distances count from and
    // which a refused seek has to leave as it was.
    ASSERT_EQ(5000, Seek(f.get(), 5000, FILE_BEGIN));
    int64_t pos = Seek(f.get(), c.distance, c.method);
    if (c.expected < 0) {
      EXPECT_EQ(-1, pos);
      EXPECT_EQ((DWORD)ERROR_NEGATIVE_SEEK, GetLastError());
      EXPECT_EQ(5000, Position(f.get()));
      continue;
    }
    EXPECT_EQ(c.expected, pos);
    char buf[16];
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(f.get(), buf, sizeof buf, &done, NULL));
    // How much is left to read at the new position: 16 at 9984, nothing at 10005. The test against
    // `size` comes first because the unsigned subtraction would wrap for a position past the end.
    size_t left = (size_t)c.expected < size ? size - (size_t)c.expected : 0;
    ASSERT_EQ(std::min<size_t>(16, left), done);
    // Compares with the pattern as it runs at that offset, so a seek that reported the right
    // position but moved elsewhere would show in the data.
    EXPECT_EQ(Pattern(done, (size_t)c.expected), std::string(buf, done));
    EXPECT_EQ(c.expected + (int64_t)done, Position(f.get()));
  }
}

TEST_F(Win32FileTest, PositionsBeyondFourGiB) {
  // 5368709123, which does not fit in 32 bits. Cut to its low half it would be 1073741827, so a
  // layer that drops the high part would place the data at about 1 GiB and report a wrong
  // position.
  const int64_t beyond = (5ll << 30) + 3;
  File f(Open(Path("big.bin"), CREATE_NEW));
  ASSERT_TRUE(f.valid());
  ASSERT_EQ(beyond, Seek(f.get(), beyond, FILE_BEGIN));
  DWORD done = 0;
  ASSERT_TRUE(Write(f.get(), "tail", &done));
  EXPECT_EQ(beyond + 4, Position(f.get()));
  EXPECT_EQ(beyond + 4, Seek(f.get(), 0, FILE_END));
  ASSERT_EQ(beyond, Seek(f.get(), -4, FILE_END));
  char buf[4] = {};
  ASSERT_TRUE(ReadFile(f.get(), buf, 4, &done, NULL));
  EXPECT_EQ("tail", std::string(buf, 4));
}

// A closed handle is refused like an invalid one (under AddressSanitizer this
// also shows that the refusal reads no freed memory), and so is a pointer
// that was never a handle of this layer.
TEST_F(Win32FileTest, CallsOnInvalidHandlesFail) {
  // Kept as a bare HANDLE and not in a File, as the test needs the old value after the close.
  HANDLE closed = CreateFileA(Path("closed.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, closed);
  ASSERT_TRUE(CloseHandle(closed));
  int local = 0;
  std::vector<HANDLE> handles = {NULL, INVALID_HANDLE_VALUE, closed};
#ifndef _WIN32
  handles.push_back((HANDLE)&local);
  // Here a new open may take the closed handle's place in the table; the
  // closed handle still names nothing, and calls on it leave the new file be.
  File reused(CreateFileA(Path("reused.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, NULL));
  // The old and the new handle must differ as values, and asking the layer for the path of the old
  // one gives null. A caller that kept a closed handle can thus not act on the file opened after
  // it.
  ASSERT_TRUE(reused.valid());
  EXPECT_NE(closed, reused.get());
  EXPECT_EQ(nullptr, ZKWin32HandlePath(closed));
#endif
  (void)local;
  for (HANDLE h : handles) {
    SCOPED_TRACE(h == NULL ? "null handle"
                 : h == INVALID_HANDLE_VALUE ? "INVALID_HANDLE_VALUE"
                 : h == closed ? "a closed handle"
                               : "a pointer that is no handle");
    char buf[8] = {};
    DWORD done = 0;
    LARGE_INTEGER d;
    d.QuadPart = 0;
    // The calls are wrapped so that one loop can put the same handle through all five. The lambdas
    // capture by reference and are used within this pass, while `h` and the buffers are alive.
    struct Call {
      const char* name;
      std::function<BOOL()> call;
    } calls[] = {
        {"ReadFile", [&] { return ReadFile(h, buf, sizeof buf, &done, NULL); }},
        {"WriteFile", [&] { return WriteFile(h, buf, sizeof buf, &done, NULL); }},
        {"SetFilePointerEx", [&] { return SetFilePointerEx(h, d, NULL, FILE_BEGIN); }},
        {"FlushFileBuffers", [&] { return FlushFileBuffers(h); }},
        {"CloseHandle", [&] { return CloseHandle(h); }},
    };
    for (const Call& c : calls) {
#ifdef _WIN32
      // There, (HANDLE)-1 is the current process, which CloseHandle accepts.
      if (h == INVALID_HANDLE_VALUE && strcmp(c.name, "CloseHandle") == 0) continue;
#endif
      SCOPED_TRACE(c.name);
      // Cleared before the call, since the previous call has left the very error that is expected
      // now.
      SetLastError(0);
      EXPECT_FALSE(c.call());
      EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    }
  }
#ifndef _WIN32
  DWORD done = 0;
  // The loop has tried to write to, flush and close the old handle. That the new file still takes
  // 4 bytes shows that none of this reached it, the close above all.
  EXPECT_TRUE(WriteFile(reused.get(), "live", 4, &done, NULL));
  EXPECT_EQ(4u, done);
#endif
}

// --- Directories and free space ---------------------------------------------

TEST_F(Win32FileTest, CreateDirectoryMakesOneLevel) {
  MakeFile(Path("plain"), "x");
  fs::create_directories(Path("there"));
  // The rows run in order and build on each other: the second finds the directory made by the
  // first, and "REVEre\\nested" needs it as a parent. A regular file of that name also counts as
  // already existing.
  struct Case {
    const char* name;  // below the test directory, '\' separated
    BOOL ok;
    DWORD error;
  } cases[] = {
      {"REVEre", TRUE, 0},
      {"REVEre", FALSE, ERROR_ALREADY_EXISTS},
      {"there", FALSE, ERROR_ALREADY_EXISTS},
      {"plain", FALSE, ERROR_ALREADY_EXISTS},
      {"trailing\\", TRUE, 0},
      {"REVEre\\nested", TRUE, 0},
      {"missing\\child", FALSE, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_dir.string() + "\\" + c.name;
    SetLastError(0);
    EXPECT_EQ(c.ok, CreateDirectoryA(path.c_str(), NULL));
    if (!c.ok) {
      EXPECT_EQ(c.error, GetLastError());
    }
  }
  EXPECT_TRUE(fs::is_directory(Path("REVEre") + "/nested"));
  EXPECT_TRUE(fs::is_directory(Path("trailing")));
  // The refused "missing\\child" must not have made the parent on the way.
  EXPECT_FALSE(fs::exists(Path("missing")));
}

// The four values of GetDiskFreeSpaceA and the byte counts made from them. They start at 0, so a
// failed call leaves sizes of 0.
struct Space {
  DWORD spc = 0, bps = 0, freeC = 0, totalC = 0;
  // One factor is widened before multiplying, and the counts are then multiplied by a 64-bit
  // cluster size. 8 sectors of 512 bytes with 26214400 clusters are 107374182400 bytes, far beyond
  // a DWORD.
  uint64_t cluster() const { return (uint64_t)spc * bps; }
  uint64_t freeBytes() const { return freeC * cluster(); }
  uint64_t totalBytes() const { return totalC * cluster(); }
};

bool FreeSpace(const std::string& root, Space* s) {
  return GetDiskFreeSpaceA(root.c_str(), &s->spc, &s->bps, &s->freeC, &s->totalC) != 0;
}

// The directory as a root for GetDiskFreeSpaceA: Windows wants a drive root.
std::string RootOf(const fs::path& dir) {
#ifdef _WIN32
  return dir.root_path().string();
#else
  return dir.string() + "/";
#endif
}

TEST_F(Win32FileTest, FreeSpaceAgreesWithTheFileSystem) {
  Space s;
  ASSERT_TRUE(FreeSpace(RootOf(m_dir), &s));
  fs::space_info info = fs::space(m_dir);
  EXPECT_GT(s.bps, 0u);
  // A power of two has one bit set, so it shares no bit with the number below it: 512 & 511 is 0.
  // Zero would pass as well, hence the check above.
  EXPECT_EQ(0u, s.bps & (s.bps - 1)) << "sector size a power of two";
  EXPECT_GT(s.spc, 0u);
  EXPECT_LE(s.freeC, s.totalC);
  // The size of a drive does not change: it must match to within one cluster.
  EXPECT_LE(s.totalBytes(), info.capacity);
  // The layer may round down to whole clusters but not up, so the difference lies between 0 and
  // one cluster. The check above it has to hold first, or this unsigned subtraction wraps.
  EXPECT_LT(info.capacity - s.totalBytes(), s.cluster());
  // Free space moves with other writers; a wrong scale is off by far more.
  uint64_t diff = s.freeBytes() > info.available ? s.freeBytes() - info.available
                                                 : info.available - s.freeBytes();
  // Allows an eighth of the free space plus 256 MiB for what other programs write or delete
  // between the two queries.
  EXPECT_LE(diff, info.available / 8 + (256ull << 20));
}

TEST_F(Win32FileTest, FreeSpaceOfAMissingRootFails) {
  Space s;
  SetLastError(0);
  EXPECT_FALSE(FreeSpace(Path("nowhere") + "\\", &s));
  DWORD error = GetLastError();
#ifdef _WIN32
  // kernel32 names the missing directory either way; the engine needs only the failure.
  EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
#else
  EXPECT_EQ((DWORD)ERROR_PATH_NOT_FOUND, error);
#endif
}

// --- The fault seam -----------------------------------------------------------

TEST_F(Win32FileTest, FreeSpaceOverrideSplitsIntoClusters) {
  REQUIRE_SEAM();
  const std::string root = RootOf(m_dir);
  // The sizes sit around the cluster arithmetic: nothing at all, just under 4096, a multiple with
  // 5 bytes over, and sizes whose cluster count strains a DWORD. For 1 << 60 bytes the cluster
  // must exceed 256 MiB, because 2^60 / 2^28 is 2^32 and no longer fits the count.
  const uint64_t cases[] = {0,          4095,          (4096ull * 1000) + 5, 4ull << 30,
                            100ull << 30, 100ull << 40, 1ull << 60};
  for (uint64_t bytes : cases) {
    SCOPED_TRACE(testing::Message() << "bytes " << bytes);
    ZKFaultSetFreeSpace(root.c_str(), bytes);
    Space s;
    ASSERT_TRUE(FreeSpace(root, &s));
    EXPECT_EQ(512u, s.bps);
    EXPECT_LE(s.freeBytes(), bytes);
    EXPECT_LT(bytes - s.freeBytes(), s.cluster()) << "only the remainder of a cluster is dropped";
    EXPECT_LE(s.freeC, s.totalC);
    // Where the size is a multiple of 4096, nothing may be lost, even when the cluster has to be
    // larger than 4096.
    if (bytes % 4096 == 0) {
      EXPECT_EQ(bytes, s.freeBytes());
    }
  }
  // What the engine computes for a drive with 100 GiB free.
  ZKFaultSetFreeSpace(root.c_str(), 100ull << 30);
  Space s;
  ASSERT_TRUE(FreeSpace(root, &s));
  // 107374182400 / 8192 is 13107200. The first factor is widened, as the product of the three
  // DWORDs would overflow 32 bits.
  EXPECT_EQ(13107200u, (uint64_t)s.freeC * s.bps * s.spc / 8192);
}

TEST_F(Win32FileTest, FreeSpaceOverrideCoversWholeComponentsLongestFirst) {
  REQUIRE_SEAM();
  for (const char* d : {"c/fast", "c/fastlane", "d"}) fs::create_directories(Path(d));
  Space real;
  // Taken before an override is set. Directory d lies outside both prefixes, so its total must
  // stay the same later; the free bytes may drift and are only compared with the overridden
  // values.
  ASSERT_TRUE(FreeSpace(Path("d"), &real));
  ZKFaultSetFreeSpace(Path("c").c_str(), 100ull << 30);
  // The longer prefix uses a backslash, while the rows below ask with either separator, with and
  // without one at the end. "c/fastlane" begins with the same letters as "c/fast" but is another
  // component, so the 100 GiB of "c" apply to it.
  ZKFaultSetFreeSpace((Path("c") + "\\fast").c_str(), 5ull << 30);
  struct Case {
    std::string root;
    uint64_t bytes;  // 0: not overridden
  } cases[] = {
      {Path("c"), 100ull << 30},
      {Path("c") + "/", 100ull << 30},
      {Path("c") + "\\fast\\", 5ull << 30},
      {Path("c") + "/fast", 5ull << 30},
      {Path("c") + "/fastlane", 100ull << 30},
      {Path("d") + "\\", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Space s;
    ASSERT_TRUE(FreeSpace(c.root, &s));
    if (c.bytes != 0) {
      EXPECT_EQ(c.bytes, s.freeBytes());
    } else {
      EXPECT_NE(100ull << 30, s.freeBytes());
      EXPECT_NE(5ull << 30, s.freeBytes());
      EXPECT_EQ(real.totalBytes(), s.totalBytes());
    }
  }
  // An override does not make a missing root exist.
  Space s;
  EXPECT_FALSE(FreeSpace(Path("c") + "/missing/", &s));
  EXPECT_EQ((DWORD)ERROR_PATH_NOT_FOUND, GetLastError());
  // A null prefix drops them all.
  ZKFaultSetFreeSpace(nullptr, 0);
  ASSERT_TRUE(FreeSpace(Path("c"), &s));
  EXPECT_NE(100ull << 30, s.freeBytes());
}

// One call of each kind the fail rules are tried on, on an open file.
BOOL CallOf(ZKFaultOp op, HANDLE h) {
  char buf[10] = {};
  DWORD done = 0;
  LARGE_INTEGER d;
  d.QuadPart = 0;
  switch (op) {
    case ZKOP_WRITE:
      // A shortened write counts as a failure here, although WriteFile itself returns TRUE for it.
      return WriteFile(h, "0123456789", 10, &done, NULL) && done == 10;
    case ZKOP_READ:
      return ReadFile(h, buf, sizeof buf, &done, NULL);
    case ZKOP_SEEK:
      // A move by zero, so that the seek can be repeated without changing the state of the file.
      return SetFilePointerEx(h, d, NULL, FILE_CURRENT);
    case ZKOP_FLUSH:
      return FlushFileBuffers(h);
    default:
      // An operation without a case looks like a failing call, so a new row in the table below
      // needs its case here first.
      return FALSE;
  }
}

TEST_F(Win32FileTest, FailRulesHitTheCallsTheySay) {
  REQUIRE_SEAM();
  // A rule lets `skip` calls pass, fails the next `count` and then lets the rest pass: skip 2 with
  // count 2 gives "ppffpp". A count of 0 fails none, and ZKFAULT_FOREVER does not run out. The
  // length of the pattern is also the number of calls made.
  struct Case {
    ZKFaultOp op;
    uint32_t skip, count;
    DWORD error;
    const char* pattern;  // p: passes, f: fails with `error`
  } cases[] = {
      {ZKOP_WRITE, 0, 1, ERROR_DISK_FULL, "fppppp"},
      {ZKOP_WRITE, 2, 1, ERROR_DISK_FULL, "ppfppp"},
      {ZKOP_WRITE, 2, 2, ERROR_IO_DEVICE, "ppffpp"},
      {ZKOP_WRITE, 1, ZKFAULT_FOREVER, ERROR_DISK_FULL, "pfffff"},
      {ZKOP_WRITE, 0, 0, ERROR_DISK_FULL, "pppppp"},
      {ZKOP_READ, 3, 1, ERROR_IO_DEVICE, "pppfpp"},
      {ZKOP_SEEK, 0, 2, ERROR_INVALID_PARAMETER, "ffpppp"},
      {ZKOP_FLUSH, 4, ZKFAULT_FOREVER, ERROR_IO_DEVICE, "ppppff"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " skip " << c.skip << " count " << c.count);
    const std::string path = Path("f" + std::to_string(n++));
    MakeFile(path, Pattern(1000));
    File f(Open(path, OPEN_EXISTING));
    ASSERT_TRUE(f.valid());
    ZKFaultFail(c.op, c.skip, c.count, c.error);
    std::string got;
    for (size_t i = 0; i < strlen(c.pattern); ++i) {
      SetLastError(0);
      bool ok = CallOf(c.op, f.get()) != 0;
      got += ok ? 'p' : 'f';
      if (!ok) {
        EXPECT_EQ(c.error, GetLastError());
      }
    }
    EXPECT_EQ(c.pattern, got);
    // Ends the rule before the file is closed and the next row opens its own.
    ZKFaultReset();
    f.Close();
    if (c.op == ZKOP_WRITE) {  // a failed write moves neither data nor position
      size_t passed = std::count(got.begin(), got.end(), 'p');
      std::string expected;
      // Passed writes must follow one another without a gap. For "ppfppp", five passed, so the
      // file starts with 50 bytes of digits and goes on with the pattern from offset 50. Had the
      // failed write moved the position, there would be a hole of 10 old bytes.
      for (size_t i = 0; i < passed; ++i) expected += "0123456789";
      expected += Pattern(1000).substr(expected.size());
      EXPECT_EQ(expected, Contents(path));
    }
  }
}

TEST_F(Win32FileTest, FailedCallsDoNotReachTheFileSystem) {
  REQUIRE_SEAM();
  ZKFaultFail(ZKOP_CREATE, 0, 1, ERROR_ACCESS_DENIED);
  File f(Open(Path("new.bin"), OPEN_ALWAYS));
  EXPECT_FALSE(f.valid());
  EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
  // A fault that came after the host had created the file would leave an empty one behind; its
  // absence shows that the refusal came first.
  EXPECT_FALSE(fs::exists(Path("new.bin")));
  File g(Open(Path("new.bin"), OPEN_ALWAYS));
  EXPECT_TRUE(g.valid()) << "the rule was for one call";

  ZKFaultFail(ZKOP_MKDIR, 0, 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CreateDirectoryA(Path("dir").c_str(), NULL));
  EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(fs::exists(Path("dir")));

  ZKFaultFail(ZKOP_FREESPACE, 0, 1, ERROR_IO_DEVICE);
  Space s;
  EXPECT_FALSE(FreeSpace(RootOf(m_dir), &s));
  EXPECT_EQ((DWORD)ERROR_IO_DEVICE, GetLastError());
}

TEST_F(Win32FileTest, FailedCloseStillReleasesTheFile) {
  REQUIRE_SEAM();
  const std::string path = Path("close.bin");
  HANDLE h = Open(path, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  ZKFaultFail(ZKOP_CLOSE, 0, 1, ERROR_IO_DEVICE);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ((DWORD)ERROR_IO_DEVICE, GetLastError());
  // Opened for exclusive use, so it would give a sharing violation if the failed close had kept
  // the file.
  File again(Open(path, OPEN_EXISTING));
  EXPECT_TRUE(again.valid());
}

TEST_F(Win32FileTest, ShortTransfersMoveOnlyTheShortCount) {
  REQUIRE_SEAM();
  const std::string path = Path("short.bin");
  File f(Open(path, CREATE_NEW));
  ASSERT_TRUE(f.valid());
  // Lets one write pass and cuts the next to 100 bytes. That call still returns TRUE, so only
  // `done` tells.
  ZKFaultShort(ZKOP_WRITE, 1, 1, 100);
  DWORD done[3] = {};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Write(f.get(), Pattern(kSector, i * kSector), &done[i]));
  EXPECT_EQ(kSector, done[0]);
  EXPECT_EQ(100u, done[1]);
  EXPECT_EQ(kSector, done[2]);
  // 8192 + 100 + 8192 = 16484. The third write carries the pattern from 16384 on but lands at
  // 8292, directly after the short one, which is the content compared below.
  EXPECT_EQ(2 * kSector + 100, Position(f.get()));
  ASSERT_TRUE(FlushFileBuffers(f.get()));
  EXPECT_EQ(Pattern(kSector) + Pattern(100, kSector) + Pattern(kSector, 2 * kSector), Contents(path));

  ASSERT_EQ(0, Seek(f.get(), 0, FILE_BEGIN));
  ZKFaultShort(ZKOP_READ, 0, 2, 10);
  std::string buf(kSector, '\0');
  DWORD got[3] = {};
  // The three reads go to the start of the same buffer. The first two are cut to 10 bytes, so the
  // last starts at offset 20 and overwrites the whole buffer with the pattern from 20 on.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ReadFile(f.get(), &buf[0], kSector, &got[i], NULL));
  EXPECT_EQ(10u, got[0]);
  EXPECT_EQ(10u, got[1]);
  EXPECT_EQ(kSector, got[2]);
  EXPECT_EQ(Pattern(kSector, 20), buf);

  // A write that fails never reaches the short rule: the next one is shortened.
  ZKFaultFail(ZKOP_WRITE, 0, 1, ERROR_DISK_FULL);
  ZKFaultShort(ZKOP_WRITE, 0, 1, 5);
  DWORD after[3] = {};
  EXPECT_FALSE(Write(f.get(), "0123456789", &after[0]));
  EXPECT_TRUE(Write(f.get(), "0123456789", &after[1]));
  EXPECT_TRUE(Write(f.get(), "0123456789", &after[2]));
  EXPECT_EQ(0u, after[0]);
  EXPECT_EQ(5u, after[1]);
  EXPECT_EQ(10u, after[2]);
}

TEST_F(Win32FileTest, CountersCountEveryCallFaultedOrNot) {
  REQUIRE_SEAM();
  ZKFaultFail(ZKOP_WRITE, 1, 1, ERROR_DISK_FULL);
  ZKFaultFail(ZKOP_CREATE, 1, 1, ERROR_ACCESS_DENIED);
  DWORD done = 0;
  char buf[4];
  {
    // The scope makes the File close before the counters are read. `g` did not open, so its
    // destructor makes no CloseHandle call.
    File f(Open(Path("a"), CREATE_NEW));
    File g(Open(Path("b"), CREATE_NEW));  // faulted
    ASSERT_TRUE(f.valid());
    ASSERT_FALSE(g.valid());
    for (int i = 0; i < 3; ++i) Write(f.get(), "abcd", &done);  // the second faulted
    for (int i = 0; i < 4; ++i) Seek(f.get(), 0, FILE_BEGIN);
    for (int i = 0; i < 2; ++i) ReadFile(f.get(), buf, 4, &done, NULL);
    FlushFileBuffers(f.get());
  }
  CreateDirectoryA(Path("d").c_str(), NULL);
  Space s;
  FreeSpace(RootOf(m_dir), &s);
  // A close that fails is counted too. With the close of `f` this makes two.
  CloseHandle(NULL);
  // In the order of ZKFaultOp, which the array has to follow. The calls above add up to 2 creates,
  // 4 seeks, 2 reads, 3 writes, 1 flush, 2 closes, 1 directory and 1 free-space query; a change to
  // them has to be carried over here.
  const uint64_t expected[ZKOP_COUNT] = {2, 4, 2, 3, 1, 2, 1, 1};
  for (int op = 0; op < ZKOP_COUNT; ++op)
    EXPECT_EQ(expected[op], ZKFaultCount((ZKFaultOp)op)) << "op " << op;
  ZKFaultReset();
  for (int op = 0; op < ZKOP_COUNT; ++op) EXPECT_EQ(0u, ZKFaultCount((ZKFaultOp)op)) << "op " << op;
}

TEST_F(Win32FileTest, PathFilterFaultsOnlyMatchingFiles) {
  REQUIRE_SEAM();
  File victim(Open(Path("victim.log"), CREATE_NEW));
  File bystander(Open(Path("bystander.log"), CREATE_NEW));
  ASSERT_TRUE(victim.valid());
  ASSERT_TRUE(bystander.valid());
  ZKFaultPathFilter("victim");
  // Skips one matching write and fails the next. Of the six steps the victim's are the second,
  // fifth and sixth, which pass, fail and pass. If the bystander's writes were counted, the second
  // step would fail.
  ZKFaultFail(ZKOP_WRITE, 1, 1, ERROR_DISK_FULL);
  // Calls on the bystander neither fail nor use up the victim's skip.
  struct Step {
    File* file;
    bool ok;
  } steps[] = {{&bystander, true}, {&victim, true},     {&bystander, true},
               {&bystander, true}, {&victim, false},    {&victim, true}};
  int i = 0;
  for (const Step& s : steps) {
    DWORD done = 0;
    EXPECT_EQ(s.ok, Write(s.file->get(), "x", &done) != 0) << "step " << i++;
  }
  // The filter is still in force and also applies to opens, where the path asked for is matched.
  // It matches part of a name, so "victim2.log" is hit as well.
  ZKFaultFail(ZKOP_CREATE, 0, ZKFAULT_FOREVER, ERROR_ACCESS_DENIED);
  File other(Open(Path("other.log"), CREATE_NEW));
  File victim2(Open(Path("victim2.log"), CREATE_NEW));
  EXPECT_TRUE(other.valid());
  EXPECT_FALSE(victim2.valid());
  // Removes the filter but not the rule, which now applies to every path.
  ZKFaultPathFilter(nullptr);
  File third(Open(Path("third.log"), CREATE_NEW));
  EXPECT_FALSE(third.valid()) << "without a filter the rule hits every file";
}

TEST_F(Win32FileTest, HandlePathIsThePathAsOpened) {
  REQUIRE_SEAM();
  const std::string path = m_dir.string() + "\\mixed/name.log";
  fs::create_directories(Path("mixed"));
  File f(Open(path, CREATE_NEW));
  ASSERT_TRUE(f.valid());
  ASSERT_NE(nullptr, ZKWin32HandlePath(f.get()));
  // The path comes back with its mixed separators, as it was passed to the open and not as the
  // host sees it.
  EXPECT_EQ(path, ZKWin32HandlePath(f.get()));
  EXPECT_EQ(nullptr, ZKWin32HandlePath(INVALID_HANDLE_VALUE));
  EXPECT_EQ(nullptr, ZKWin32HandlePath(NULL));
}

#ifndef _WIN32
// A WriteFile entry that records what reaches it and forwards to the one it replaced.
struct Recorder {
  static ZKWin32Syscalls s_below;
  static std::vector<std::string> s_seen;  // "<path>:<data>"
  // A table entry is a plain function pointer and carries no object, so its state is static. It
  // notes the data before forwarding, so the list shows what arrived even if the call below fails.
  // `s_below` must be filled before this entry is installed.
  static BOOL Write(HANDLE h, LPCVOID buffer, DWORD bytes, LPDWORD done, LPVOID ov) {
    const char* path = ZKWin32HandlePath(h);
    s_seen.push_back(std::string(path ? path : "?") + ":" +
                     std::string(static_cast<const char*>(buffer), bytes));
    return s_below.WriteFile(h, buffer, bytes, done, ov);
  }
};
ZKWin32Syscalls Recorder::s_below;
std::vector<std::string> Recorder::s_seen;
#endif

TEST_F(Win32FileTest, ReplacedTableEntrySitsBehindTheFaults) {
  REQUIRE_SEAM();
#ifndef _WIN32
  // Saved before the new table is set. Taken afterwards, it would contain Recorder::Write itself,
  // and the forwarding would call itself without end.
  Recorder::s_below = ZKWin32GetSyscalls();
  Recorder::s_seen.clear();
  ZKWin32Syscalls mine = {};  // null entries: the real calls
  mine.WriteFile = Recorder::Write;
  ZKWin32SetSyscalls(&mine);
  EXPECT_EQ(&Recorder::Write, ZKWin32GetSyscalls().WriteFile);
  EXPECT_EQ(ZKWin32RealSyscalls().ReadFile, ZKWin32GetSyscalls().ReadFile);
  EXPECT_NE(ZKWin32RealSyscalls().WriteFile, ZKWin32GetSyscalls().WriteFile);

  const std::string path = Path("rec.log");
  File f(Open(path, CREATE_NEW));
  ASSERT_TRUE(f.valid());
  DWORD done = 0;
  // Skips "one" and fails "two". The short rule set after it then cuts "three" to "th" before the
  // table entry is called, so the recorder sees 2 bytes and not 5.
  ZKFaultFail(ZKOP_WRITE, 1, 1, ERROR_DISK_FULL);
  EXPECT_TRUE(Write(f.get(), "one", &done));
  EXPECT_FALSE(Write(f.get(), "two", &done));
  ZKFaultShort(ZKOP_WRITE, 0, 1, 2);
  EXPECT_TRUE(Write(f.get(), "three", &done));
  EXPECT_EQ(2u, done);
  const std::vector<std::string> expected = {path + ":one", path + ":th"};
  EXPECT_EQ(expected, Recorder::s_seen) << "the failed write never reaches the table";
  EXPECT_EQ("oneth", Contents(path));

  // Null puts the real calls back while the file stays open. "four" is written, but the recorder's
  // list keeps its two entries.
  ZKWin32SetSyscalls(nullptr);
  EXPECT_EQ(ZKWin32RealSyscalls().WriteFile, ZKWin32GetSyscalls().WriteFile);
  EXPECT_TRUE(Write(f.get(), "four", &done));
  EXPECT_EQ(2u, Recorder::s_seen.size());
#endif
}

TEST_F(Win32FileTest, ResetPutsEverythingBack) {
  REQUIRE_SEAM();
#ifndef _WIN32
  Recorder::s_below = ZKWin32GetSyscalls();
  Recorder::s_seen.clear();
  ZKWin32Syscalls mine = {};
  mine.WriteFile = Recorder::Write;
  ZKWin32SetSyscalls(&mine);
#endif
  const std::string root = RootOf(m_dir);
  Space before;
  ASSERT_TRUE(FreeSpace(root, &before));
  // From here on each control of the seam is changed in a way that would show below: writes would
  // fail, a read would give 1 byte, faults would be filtered, free space would be 1 << 50. One
  // reset has to undo them together.
  ZKFaultFail(ZKOP_WRITE, 0, ZKFAULT_FOREVER, ERROR_DISK_FULL);
  ZKFaultShort(ZKOP_READ, 0, ZKFAULT_FOREVER, 1);
  ZKFaultPathFilter("nothing matches this");
  ZKFaultSetFreeSpace(root.c_str(), 1ull << 50);
  ZKFaultReset();

  File f(Open(Path("after.bin"), CREATE_NEW));
  ASSERT_TRUE(f.valid());
  // Counts from the reset on, and the open just above is the one create since then.
  EXPECT_EQ(1u, ZKFaultCount(ZKOP_CREATE));
  DWORD done = 0;
  EXPECT_TRUE(Write(f.get(), "abcdef", &done));
  ASSERT_EQ(0, Seek(f.get(), 0, FILE_BEGIN));
  char buf[6];
  EXPECT_TRUE(ReadFile(f.get(), buf, 6, &done, NULL));
  // With the short rule still in force this would be 1.
  EXPECT_EQ(6u, done);
  Space after;
  ASSERT_TRUE(FreeSpace(root, &after));
  EXPECT_EQ(before.totalBytes(), after.totalBytes());
  EXPECT_NE(1ull << 50, after.freeBytes());
#ifndef _WIN32
  // The write above succeeded without passing the recorder, so the reset has replaced the table as
  // well as the rules.
  EXPECT_TRUE(Recorder::s_seen.empty());
  EXPECT_EQ(ZKWin32RealSyscalls().WriteFile, ZKWin32GetSyscalls().WriteFile);
#endif
}

TEST_F(Win32FileTest, ThreadsShareOneRule) {
  REQUIRE_SEAM();
  const int kThreads = 8, kWrites = 200;
  // The threads make 8 * 200 = 1600 writes together. The first 300 pass, the next 50 fail
  // whichever thread they come from, and the rest pass. Were the rule counted per thread it would
  // not fire at all, as a thread makes only 200 calls.
  ZKFaultFail(ZKOP_WRITE, 300, 50, ERROR_DISK_FULL);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      File f(Open(Path("t" + std::to_string(t)), CREATE_NEW));
      if (!f.valid()) return;
      for (int i = 0; i < kWrites; ++i) {
        DWORD done = 0;
        if (!WriteFile(f.get(), "x", 1, &done, NULL)) failures.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(50, failures.load());
  EXPECT_EQ((uint64_t)kThreads * kWrites, ZKFaultCount(ZKOP_WRITE));
  EXPECT_EQ((uint64_t)kThreads, ZKFaultCount(ZKOP_CREATE));
}

// --- Drive letters and host paths (this layer only) ---------------------------

#ifndef _WIN32
std::string Mapped(const char* path) {
  char out[PATH_MAX];
  // The result is the length without the terminating zero, or 0 on failure. In that case the
  // string is empty and the buffer is not read.
  uint32_t n = ZKWin32MapPath(path, out, sizeof out);
  return std::string(out, n);
}

// Keeps ZKLOG_DRIVE_ROOT and the drive root override as they were.
class DriveRootTest : public Win32FileTest {
 protected:
  void SetUp() override {
    Win32FileTest::SetUp();
    const char* env = getenv("ZKLOG_DRIVE_ROOT");
    // Kept apart from the value, because a variable that is set but empty has to be put back as
    // such. The value is copied, since the pointer from getenv may not outlive a later setenv.
    m_hadEnv = env != nullptr;
    if (m_hadEnv) m_env = env;
  }
  void TearDown() override {
    // The override is dropped and the variable restored before the base class cleans up, so the
    // next test starts with the drive root of the environment.
    ZKWin32SetDriveRoot(nullptr);
    if (m_hadEnv)
      setenv("ZKLOG_DRIVE_ROOT", m_env.c_str(), 1);
    else
      unsetenv("ZKLOG_DRIVE_ROOT");
    Win32FileTest::TearDown();
  }
  bool m_hadEnv = false;
  std::string m_env;
};

TEST_F(DriveRootTest, PathsMapWithBothSeparators) {
  ZKWin32SetDriveRoot("/r");
  // The drive letter becomes a lower-case folder below the root, and backslashes turn into
  // slashes. "C:rel" is taken from the top of the drive, as there is no current directory per
  // drive. "1:" is no drive letter, and a path without a drive only has its separators changed.
  struct Case {
    const char* win32;
    const char* host;
  } cases[] = {
      {"C:\\REVEre\\logconfig.config", "/r/c/REVEre/logconfig.config"},
      {"c:/REVEre/ruzovuzera.log", "/r/c/REVEre/ruzovuzera.log"},
      {"C:\\REVEre/mixed\\sep", "/r/c/REVEre/mixed/sep"},
      {"D:\\", "/r/d/"},
      {"z:", "/r/z"},
      {"C:rel", "/r/c/rel"},
      {"/abs\\mixed/sep", "/abs/mixed/sep"},
      {"rel\\file", "rel/file"},
      {"1:\\x", "1:/x"},
      {"\\\\server\\share", "//server/share"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.host, Mapped(c.win32)) << c.win32;
}

TEST_F(DriveRootTest, DriveRootComesFromSetterThenEnvironmentThenDefault) {
  ZKWin32SetDriveRoot(nullptr);
  unsetenv("ZKLOG_DRIVE_ROOT");
  EXPECT_EQ("/var/lib/zklog/drives/c/x", Mapped("C:\\x"));
  setenv("ZKLOG_DRIVE_ROOT", "", 1);
  EXPECT_EQ("/var/lib/zklog/drives/c/x", Mapped("C:\\x")) << "an empty variable is no root";
  // The slash at the end of the root is not doubled in the mapped path.
  setenv("ZKLOG_DRIVE_ROOT", "/env/", 1);
  EXPECT_EQ("/env/c/x", Mapped("C:\\x"));
  ZKWin32SetDriveRoot("/set");
  EXPECT_EQ("/set/c/x", Mapped("C:\\x"));
  ZKWin32SetDriveRoot(nullptr);
  EXPECT_EQ("/env/c/x", Mapped("C:\\x"));
}

TEST_F(DriveRootTest, MapPathReportsWhatDoesNotFit) {
  ZKWin32SetDriveRoot("/r");
  const char* path = "C:\\REVEre";
  const std::string host = "/r/c/REVEre";
  std::vector<char> out(host.size() + 1, 'x');
  // The host path has 11 characters and needs 12 bytes with its terminating zero. A buffer of 11
  // is therefore refused with 0 and not filled with a cut path; 12 is enough and gives 11 back.
  EXPECT_EQ(0u, ZKWin32MapPath(path, out.data(), (uint32_t)host.size()));
  EXPECT_EQ(host.size(), ZKWin32MapPath(path, out.data(), (uint32_t)out.size()));
  EXPECT_EQ(host, std::string(out.data()));
  EXPECT_EQ(0u, ZKWin32MapPath(path, nullptr, 100));
  EXPECT_EQ(0u, ZKWin32MapPath(nullptr, out.data(), (uint32_t)out.size()));
}

TEST_F(DriveRootTest, DriveLettersReachTheMappedFiles) {
  const std::string drives = Path("drives");
  fs::create_directories(drives);
  ZKWin32SetDriveRoot(drives.c_str());
  // The drive's folder appears on first use, as C:\ is always there.
  ASSERT_TRUE(CreateDirectoryA("C:\\REVEre", NULL)) << GetLastError();
  EXPECT_TRUE(fs::is_directory(drives + "/c/REVEre"));
  File f(Open("c:/REVEre\\logconfig.config", CREATE_NEW));
  ASSERT_TRUE(f.valid());
  EXPECT_TRUE(fs::is_regular_file(drives + "/c/REVEre/logconfig.config"));
  // Mixed separators and the other case of the letter lead to the same host file, so the exclusive
  // open of `f` holds against this one. Exclusion follows the file and not the spelling.
  File g(Open("C:\\REVEre/logconfig.config", OPEN_EXISTING));
  EXPECT_FALSE(g.valid()) << "another spelling of the same file";
  EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, GetLastError());
  Space s;
  EXPECT_TRUE(FreeSpace("C:\\", &s));

  // With the root itself missing, no drive exists and nothing is made.
  ZKWin32SetDriveRoot(Path("nodrives").c_str());
  EXPECT_FALSE(CreateDirectoryA("C:\\REVEre", NULL));
  EXPECT_EQ((DWORD)ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_FALSE(FreeSpace("C:\\", &s));
  EXPECT_EQ((DWORD)ERROR_PATH_NOT_FOUND, GetLastError());
  File h(Open("C:\\REVEre\\logconfig.config", OPEN_ALWAYS));
  EXPECT_FALSE(h.valid());
  EXPECT_EQ((DWORD)ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_FALSE(fs::exists(Path("nodrives")));
}

TEST_F(DriveRootTest, OverlongPathsAreRefused) {
  const std::string longPath = m_dir.string() + "/" + std::string(PATH_MAX, 'a');
  // The two names hit different limits: the first is longer than a whole path may be, the second
  // has one component of NAME_MAX + 1 characters in a path that fits. Both must give the same
  // error from all three calls.
  const std::string longName = Path(std::string(NAME_MAX + 1, 'b'));  // the whole path fits
  for (const std::string& path : {longPath, longName}) {
    SCOPED_TRACE(path.size());
    File f(Open(path, OPEN_ALWAYS));
    EXPECT_FALSE(f.valid());
    EXPECT_EQ((DWORD)ERROR_FILENAME_EXCED_RANGE, GetLastError());
    EXPECT_FALSE(CreateDirectoryA(path.c_str(), NULL));
    EXPECT_EQ((DWORD)ERROR_FILENAME_EXCED_RANGE, GetLastError());
    Space s;
    EXPECT_FALSE(FreeSpace(path, &s));
    EXPECT_EQ((DWORD)ERROR_FILENAME_EXCED_RANGE, GetLastError());
  }
}
#endif  // !_WIN32

// --- The power-cut seam ----------------------------------------------------
// Between ZKPowerCutBegin and a flush, writes are held: reads see them, the
// file does not, and ZKPowerCutRestore applies any subset of them, in any
// order, torn or whole, as a power cut would.
constexpr uint64_t kSec = kSector;

class PowerCutSeamTest : public Win32FileTest {
protected:
  void SetUp() override {
    Win32FileTest::SetUp();
    // Skipping in SetUp keeps the test body from running, but TearDown still runs, so it has to
    // cope with a handle that was not opened.
    REQUIRE_SEAM();
    m_path = Path("f.bin");
  }
  void TearDown() override {
    // Closed before the base class resets the seam and removes the directory.
    if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    Win32FileTest::TearDown();
  }

  void OpenFile(DWORD disposition = OPEN_ALWAYS) {
    // Closes the handle of an earlier call first; it is exclusive and would refuse the new open of
    // the same path.
    if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    m_h = CreateFileA(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, disposition, FILE_ATTRIBUTE_NORMAL,
                      NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, m_h);
  }
  void Close() {
    CloseHandle(m_h);
    m_h = INVALID_HANDLE_VALUE;
  }
  BOOL WriteAt(uint64_t offset, const std::vector<uint8_t>& bytes) {
    LARGE_INTEGER at;
    at.QuadPart = (int64_t)offset;
    DWORD done = 0;
    // Seek and write are two calls, but the tests of the cut count a WriteAt as one: seeks do not
    // use up the calls granted by ZKPowerCutAfter. A short write is reported as a failure.
    if (!SetFilePointerEx(m_h, at, NULL, FILE_BEGIN)) return FALSE;
    return WriteFile(m_h, bytes.data(), (DWORD)bytes.size(), &done, NULL) && done == bytes.size();
  }
  std::vector<uint8_t> ReadThrough(uint64_t offset, DWORD size) {
    LARGE_INTEGER at;
    at.QuadPart = (int64_t)offset;
    // Reads through the handle and so sees held writes, unlike FileSize and ReadBytes, which ask
    // the host file system. The vector is cut to the bytes received, so its size tells where the
    // file ends for a reader.
    std::vector<uint8_t> b(size, 0xEE);
    DWORD done = 0;
    EXPECT_TRUE(SetFilePointerEx(m_h, at, NULL, FILE_BEGIN));
    EXPECT_TRUE(ReadFile(m_h, b.data(), size, &done, NULL));
    b.resize(done);
    return b;
  }
  static std::vector<uint8_t> Fill(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }
  // 0 for a file that is not there.
  static uint64_t FileSize(const std::string& path) {
    std::error_code ec;
    const uint64_t n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }
  static std::vector<uint8_t> ReadBytes(const std::string& path) {
    const std::string s = Contents(path);
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  std::string m_path;
  HANDLE m_h = INVALID_HANDLE_VALUE;
};

TEST_F(PowerCutSeamTest, HeldWritesAreSeenByReadsAndReachTheFileAtAFlush) {
  OpenFile();
  // Written before holding begins, so it reaches the file at once and gives the size of one sector
  // expected below.
  ASSERT_TRUE(WriteAt(0, Fill(kSec, 1)));
  ZKPowerCutBegin();
  ASSERT_TRUE(WriteAt(kSec, Fill(kSec, 2)));
  ASSERT_TRUE(WriteAt(4 * kSec, Fill(100, 3)));  // beyond the end: a gap of zeros
  EXPECT_EQ(2u, ZKPowerCutHeld());
  EXPECT_EQ(kSec, FileSize(m_path)) << "a held write reached the file";

  // Starts at offset 8191 and asks for 32768 bytes. The held end is 32868, so 24677 arrive, which
  // is 3 * 8192 + 101. Index 0 is the last byte on disk, index 1 the first held one; kSec + 1 is
  // offset 16384 in the gap, and 3 * kSec + 1 is offset 32768, the second held write.
  std::vector<uint8_t> seen = ReadThrough(kSec - 1, (DWORD)(4 * kSec));
  ASSERT_EQ(3 * kSec + 101, seen.size()) << "the read ends at the end the held writes made";
  EXPECT_EQ(1, seen[0]);
  EXPECT_EQ(2, seen[1]);
  EXPECT_EQ(0, seen[kSec + 1]);
  EXPECT_EQ(3, seen[3 * kSec + 1]);
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  // The end as a seek sees it includes the held writes, although the file on disk still has one
  // sector.
  ASSERT_TRUE(SetFilePointerEx(m_h, zero, &end, FILE_END));
  EXPECT_EQ((int64_t)(4 * kSec + 100), end.QuadPart);

  ASSERT_TRUE(FlushFileBuffers(m_h));
  EXPECT_EQ(0u, ZKPowerCutHeld());
  std::vector<uint8_t> disk = ReadBytes(m_path);
  ASSERT_EQ(4 * kSec + 100, disk.size());
  EXPECT_EQ(2, disk[kSec]);
  EXPECT_EQ(3, disk[4 * kSec + 99]);
}

TEST_F(PowerCutSeamTest, AfterTheCutWritesAndFlushesFailAndNothingMoreIsHeld) {
  OpenFile();
  ZKPowerCutBegin();
  ZKPowerCutAfter(2);  // two calls pass, the third finds the power off
  EXPECT_TRUE(WriteAt(0, Fill(kSec, 1)));
  EXPECT_TRUE(WriteAt(kSec, Fill(kSec, 2)));
  // The two granted calls are used up, but the power goes off only with the call after them.
  EXPECT_FALSE(ZKPowerCutIsOff());
  SetLastError(0);
  EXPECT_FALSE(FlushFileBuffers(m_h));
  EXPECT_EQ((DWORD)ERROR_IO_DEVICE, GetLastError());
  EXPECT_TRUE(ZKPowerCutIsOff());
  EXPECT_FALSE(WriteAt(2 * kSec, Fill(kSec, 3)));
  // The write after the cut was refused and not held. The read therefore ends after two sectors
  // although three were asked for.
  EXPECT_EQ(2u, ZKPowerCutHeld());
  EXPECT_EQ(2 * kSec, ReadThrough(0, (DWORD)(3 * kSec)).size()) << "reads still see what is held";
  EXPECT_EQ(0u, FileSize(m_path));
}

TEST_F(PowerCutSeamTest, AFailedFlushKeepsTheWritesHeld) {
  OpenFile();
  ZKPowerCutBegin();
  ASSERT_TRUE(WriteAt(0, Fill(kSec, 7)));
  // The failure is injected before the power-cut layer sees the flush, so the held write stays
  // held and the next flush can still bring it to the file.
  ZKFaultFail(ZKOP_FLUSH, 0, 1, ERROR_DISK_FULL);  // the fault controls sit in front
  EXPECT_FALSE(FlushFileBuffers(m_h));
  EXPECT_EQ(1u, ZKPowerCutHeld());
  EXPECT_EQ(0u, FileSize(m_path));
  EXPECT_TRUE(FlushFileBuffers(m_h));
  EXPECT_EQ(kSec, FileSize(m_path));
}

// Over many seeds, every outcome the cut promises occurs for each piece:
// dropped, whole, either half alone; two versions of one sector land in
// either order; a new file that was never flushed may vanish, one that was
// flushed never does. The same seed always gives the same files.
class PowerCutOutcomes : public PowerCutSeamTest {
protected:
  // A file that exists before holding gets two versions of sector 0 (1s,
  // then 2s) and one of sector 1 (9s); a new file gets one write and no
  // flush, another new file a flush. Returns the first file's bytes.
  std::vector<uint8_t> CutOnce(uint64_t seed, ZKPowerCutStats* st, bool* newLost, bool* flushedLost) {
    const std::string fresh = Path("new.bin"), flushed = Path("flushed.bin");
    // A run with the same names may have gone before, and the CREATE_NEW opens below need them
    // free.
    for (const std::string& p : {m_path, fresh, flushed}) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
    // Opened before holding begins, so the cut can drop this file's writes but not its name.
    OpenFile(CREATE_NEW);
    ZKPowerCutBegin();
    std::vector<uint8_t> v1 = Fill(kSec, 1), v2 = Fill(kSec, 2);
    EXPECT_TRUE(WriteAt(0, v1));
    EXPECT_TRUE(WriteAt(0, v2));
    EXPECT_TRUE(WriteAt(kSec, Fill(kSec, 9)));
    // Closing is no flush: the three writes stay held, as the caller checks with `held`.
    Close();
    // Both files are made while writes are held and stay empty, so they differ only in the flush.
    // That flush makes its own file's name lasting and leaves the held writes of the first file
    // alone.
    for (const std::string* p : {&fresh, &flushed}) {
      HANDLE f = CreateFileA(p->c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             NULL);
      EXPECT_NE(INVALID_HANDLE_VALUE, f);
      if (p == &flushed) {
        EXPECT_TRUE(FlushFileBuffers(f));
      }
      CloseHandle(f);
    }
    // Has to come before ZKPowerCutEnd. Ending first, with the power still on, would write out all
    // that is held, and no cut would be left to play.
    EXPECT_EQ(0, ZKPowerCutRestore(seed, st));
    ZKPowerCutEnd();
    *newLost = !fs::exists(fresh);
    *flushedLost = !fs::exists(flushed);
    return ReadBytes(m_path);
  }
};

TEST_F(PowerCutOutcomes, CutsApplyAnySubsetInAnyOrderAndTear) {
  std::set<std::string> outcomes;
  for (uint64_t seed = 1; seed <= 600; seed++) {
    ZKPowerCutStats st;
    bool newLost = false, flushedLost = false;
    std::vector<uint8_t> b = CutOnce(seed, &st, &newLost, &flushedLost);
    EXPECT_EQ(3u, st.held);
    // A held write has exactly one of three fates, so the counts must add up to the three writes.
    EXPECT_EQ(st.held, st.whole + st.torn + st.dropped);
    EXPECT_FALSE(flushedLost) << "a flushed name was lost, seed " << seed;
    EXPECT_EQ(newLost ? 1u : 0u, st.filesLost);
    if (newLost) outcomes.insert("lost");
    // Dropped writes can leave the file shorter than two sectors. Padding with zeros makes the
    // four probes below valid and lets lost bytes show as 0, a value none of the writes uses.
    b.resize(2 * kSec, 0);
    auto half = [&](uint64_t at) { return b[at] == 0 ? std::string("none") : std::to_string(b[at]); };
    // A sector is judged by the first byte of each half, at 0 and 4096. "s0:1/2" means that the 1s
    // landed whole and of the 2s only the second half came on top; "s0:none/2" that the 1s were
    // dropped.
    outcomes.insert("s0:" + half(0) + "/" + half(kSec / 2));
    outcomes.insert("s1:" + half(kSec) + "/" + half(kSec + kSec / 2));
  }
  // Sector 0: either version last, halves of different versions, a half
  // alone; sector 1: whole, torn either way, dropped.
  for (const char* want : {"lost", "s0:1/1", "s0:2/2", "s0:none/none", "s0:1/2", "s0:2/1", "s0:1/none",
                           "s0:none/2", "s1:9/9", "s1:none/none", "s1:9/none", "s1:none/9"})
    EXPECT_TRUE(outcomes.count(want)) << "never seen: " << want;
  // Runs a seed twice from a clean start. An outcome that depended on something besides the seed
  // could not be repeated from the seed a failure prints.
  for (uint64_t seed : {3ull, 17ull, 256ull}) {
    ZKPowerCutStats a, b;
    bool l1, l2, f1, f2;
    std::vector<uint8_t> first = CutOnce(seed, &a, &l1, &f1);
    std::vector<uint8_t> again = CutOnce(seed, &b, &l2, &f2);
    EXPECT_EQ(first, again) << "seed " << seed;
    EXPECT_EQ(l1, l2) << "seed " << seed;
    EXPECT_EQ(a.torn, b.torn);
    EXPECT_EQ(a.dropped, b.dropped);
  }
}

TEST_F(PowerCutSeamTest, EndingWithThePowerOnWritesOutWhatIsHeld) {
  OpenFile();
  ZKPowerCutBegin();
  ASSERT_TRUE(WriteAt(0, Fill(kSec, 5)));
  // The reset ends holding as ZKPowerCutEnd does. The power is on, so the held sector is written
  // out without a flush.
  ZKFaultReset();
  EXPECT_EQ(kSec, FileSize(m_path));
  ZKPowerCutBegin();
  ASSERT_TRUE(WriteAt(kSec, Fill(kSec, 6)));
  // Grants no further call, so the flush below already finds the power off. Ending now drops the
  // second sector, and the file keeps the size it got in the first half of the test.
  ZKPowerCutAfter(0);
  EXPECT_FALSE(FlushFileBuffers(m_h));
  ZKPowerCutEnd();
  EXPECT_EQ(kSec, FileSize(m_path)) << "with the power off, held writes are dropped";
}

}  // namespace
