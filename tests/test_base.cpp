// SPDX-License-Identifier: Apache-2.0
// Tests of the base libraries: CZKTime (packing, order, text), ZKPrintf
// (silence and exact delivery), CZKString, CZKList ownership, CZKPageBuffer,
// CZKMutex and CZKFSDiskInfo. Ownership tests are meant to run under
// AddressSanitizer as well, which turns a double release or a leak into a
// failure.
#include "ZKBase/ZKBase.h"
#include "ZKCondition.h"
#include "ZUZEBase/ZUZEBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <time.h>
#include <tuple>
#include <vector>

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define ZK_TEST_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZK_TEST_ASAN)
// The failed-allocation test asks for an impossible block; let the allocator
// answer null instead of stopping the run.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

std::string TimeText(const CZKTime& time, bool withSeconds) {
  CZKString text(0, 5);
  time.ToString(text, withSeconds);
  return text.GetText();
}

// ---------------------------------------------------------------------------
// CZKTime

struct TimeCase {
  int year, month, day, hour, minute, second;
  const char* text;
};

// In chronological order: each row is later than the one before it.
const TimeCase kTimes[] = {
    {2000, 1, 1, 0, 0, 0, "2000-01-01 00:00:00"},
    {2000, 1, 1, 0, 0, 59, "2000-01-01 00:00:59"},
    {2000, 1, 1, 0, 1, 0, "2000-01-01 00:01:00"},
    {2000, 1, 1, 23, 59, 59, "2000-01-01 23:59:59"},
    {2000, 1, 2, 0, 0, 0, "2000-01-02 00:00:00"},
    {2000, 2, 29, 12, 0, 0, "2000-02-29 12:00:00"},
    {2019, 12, 31, 23, 59, 59, "2019-12-31 23:59:59"},
    {2020, 1, 1, 0, 0, 0, "2020-01-01 00:00:00"},
    {2024, 2, 29, 8, 5, 3, "2024-02-29 08:05:03"},
    {2024, 3, 1, 0, 0, 0, "2024-03-01 00:00:00"},
    {2031, 10, 9, 17, 42, 8, "2031-10-09 17:42:08"},
    {2063, 12, 31, 23, 59, 59, "2063-12-31 23:59:59"},
};

TEST(TimeTest, PacksTheDocumentedBitLayout) {
  // bits 31-26 year - 2000, 25-22 month, 21-17 day, 16-12 hour, 11-6 minute, 5-0 second
  EXPECT_EQ(CZKTime::Make(2000, 1, 1, 0, 0, 0), 0x00420000u);
  EXPECT_EQ(CZKTime::Make(2063, 12, 31, 23, 59, 59), 0xFF3F7EFBu);
  EXPECT_EQ(CZKTime::Make(2001, 2, 3, 4, 5, 6), 0x04864146u);
}

TEST(TimeTest, FieldsAndTextRoundTrip) {
  for (const TimeCase& c : kTimes) {
    SCOPED_TRACE(c.text);
    RXTIME packed = CZKTime::Make(c.year, c.month, c.day, c.hour, c.minute, c.second);
    ASSERT_NE(packed, 0u);
    CZKTime time(&packed, 0);
    EXPECT_FALSE(time.IsEmpty());
    EXPECT_EQ(std::make_tuple(time.Year(), time.Month(), time.Day(), time.Hour(), time.Minute(),
                              time.Second()),
              std::make_tuple(c.year, c.month, c.day, c.hour, c.minute, c.second));
    EXPECT_EQ(TimeText(time, true), c.text);
    EXPECT_EQ(TimeText(time, false), std::string(c.text, 16));

    CZKTime parsed;
    ASSERT_TRUE(parsed.Parse(c.text));
    EXPECT_EQ(parsed.Get(), packed);

    // The shorter forms give zero seconds (and zero time of day).
    ASSERT_TRUE(parsed.Parse(std::string(c.text, 16).c_str()));
    EXPECT_EQ(parsed.Get(), CZKTime::Make(c.year, c.month, c.day, c.hour, c.minute, 0));
    ASSERT_TRUE(parsed.Parse(std::string(c.text, 10).c_str()));
    EXPECT_EQ(parsed.Get(), CZKTime::Make(c.year, c.month, c.day, 0, 0, 0));

    CZKTime set;
    ASSERT_TRUE(set.SetFields(c.year, c.month, c.day, c.hour, c.minute, c.second));
    EXPECT_EQ(set.Get(), packed);
    EXPECT_EQ(set.Normalize(), 0);
    EXPECT_EQ(set.Get(), packed);
  }
}

TEST(TimeTest, OrderIsChronological) {
  for (size_t i = 1; i < sizeof(kTimes) / sizeof(kTimes[0]); ++i) {
    const TimeCase& a = kTimes[i - 1];
    const TimeCase& b = kTimes[i];
    SCOPED_TRACE(std::string(a.text) + " < " + b.text);
    RXTIME ra = CZKTime::Make(a.year, a.month, a.day, a.hour, a.minute, a.second);
    RXTIME rb = CZKTime::Make(b.year, b.month, b.day, b.hour, b.minute, b.second);
    CZKTime ta(&ra), tb(&rb);
    EXPECT_LT(ra, rb);
    EXPECT_TRUE(ta < tb);
    EXPECT_TRUE(tb > ta);
    EXPECT_FALSE(tb < ta);
    EXPECT_FALSE(ta > tb);
    EXPECT_TRUE(ta < rb);
    EXPECT_TRUE(tb > ra);
    EXPECT_FALSE(ta < ra);
    EXPECT_FALSE(ta > ra);
    EXPECT_FALSE(ta == tb);
  }
}

TEST(TimeTest, RandomPairsOrderLikeTheirFields) {
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 2000; ++i) {
    int fa[6] = {pick(2000, 2063), pick(1, 12), pick(1, 28), pick(0, 23), pick(0, 59), pick(0, 59)};
    int fb[6];
    memcpy(fb, fa, sizeof(fa));
    fb[pick(0, 5)] += pick(-1, 1);  // neighbours in one field are the hard cases
    RXTIME ra = CZKTime::Make(fa[0], fa[1], fa[2], fa[3], fa[4], fa[5]);
    RXTIME rb = CZKTime::Make(fb[0], fb[1], fb[2], fb[3], fb[4], fb[5]);
    if (ra == 0 || rb == 0) continue;  // stepped out of range
    bool fieldsLess = std::lexicographical_compare(fa, fa + 6, fb, fb + 6);
    bool fieldsGreater = std::lexicographical_compare(fb, fb + 6, fa, fa + 6);
    CZKTime ta(&ra), tb(&rb);
    ASSERT_EQ(ta < tb, fieldsLess) << TimeText(ta, true) << " vs " << TimeText(tb, true);
    ASSERT_EQ(ta > tb, fieldsGreater) << TimeText(ta, true) << " vs " << TimeText(tb, true);
  }
}

TEST(TimeTest, MakeRejectsInvalidFields) {
  const int kInvalid[][6] = {
      {1999, 12, 31, 23, 59, 59}, {2064, 1, 1, 0, 0, 0}, {2024, 0, 1, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0},     {2024, 1, 0, 0, 0, 0}, {2024, 1, 32, 0, 0, 0},
      {2023, 2, 29, 0, 0, 0},     {2024, 2, 30, 0, 0, 0}, {2024, 4, 31, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0},     {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, 60},
      {2024, 1, 1, -1, 0, 0},     {2024, 1, 1, 0, -1, 0}, {2024, 1, 1, 0, 0, -1},
  };
  const RXTIME sentinel = CZKTime::Make(2010, 5, 5, 5, 5, 5);
  for (const auto& f : kInvalid) {
    SCOPED_TRACE(testing::Message() << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3] << ":"
                                    << f[4] << ":" << f[5]);
    EXPECT_EQ(CZKTime::Make(f[0], f[1], f[2], f[3], f[4], f[5]), 0u);
    CZKTime time(&sentinel);
    EXPECT_FALSE(time.SetFields(f[0], f[1], f[2], f[3], f[4], f[5]));
    EXPECT_EQ(time.Get(), sentinel);
  }
}

TEST(TimeTest, ParseRejectsMalformedText) {
  const char* const kBad[] = {
      "",
      "2024",
      "2024-01",
      "2024-1-01",
      "2024-01-1",
      "24-01-01",
      "2024/01/01",
      " 2024-01-01",
      "+024-01-01",
      "2024-01-01 ",
      "2024-01-01x",
      "2024-01-01T12:00",
      "2024-01-01 12",
      "2024-01-01 12:",
      "2024-01-01 12:3",
      "2024-01-01 1:30",
      "2024-01-01 12:30:",
      "2024-01-01 12:30:5",
      "2024-01-01 12:30:59x",
      "2024-01-01 12:30:59 ",
      "2024-01-01 12:30:59:00",
      "1999-12-31 23:59:59",
      "2064-01-01",
      "2023-02-29",
      "2024-02-30",
      "2024-04-31",
      "2024-13-01",
      "2024-00-10",
      "2024-01-00",
      "2024-01-01 24:00",
      "2024-01-01 23:60",
      "2024-01-01 23:59:60",
  };
  const RXTIME sentinel = CZKTime::Make(2010, 5, 5, 5, 5, 5);
  for (const char* text : kBad) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    CZKTime time(&sentinel, 7);
    EXPECT_FALSE(time.Parse(text));
    EXPECT_EQ(time.Get(), sentinel);
    EXPECT_EQ(time.m_word, 7u);
  }
  CZKTime time(&sentinel);
  EXPECT_FALSE(time.Parse(nullptr));
  EXPECT_EQ(time.Get(), sentinel);
}

TEST(TimeTest, EmptyTime) {
  CZKTime none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.m_word, 0u);
  const RXTIME zero = 0;
  CZKTime fromZero(&zero, 0);
  EXPECT_TRUE(fromZero.IsEmpty());
  EXPECT_EQ(TimeText(fromZero, true), "0000-00-00 00:00:00");
  EXPECT_EQ(TimeText(fromZero, false), "0000-00-00 00:00");
  EXPECT_NE(fromZero.Normalize(), 0);

  // Every valid time is later than the empty one.
  const RXTIME first = CZKTime::Make(2000, 1, 1, 0, 0, 0);
  EXPECT_TRUE(fromZero < first);

  CZKTime some(&first, 9);
  some.Empty();
  EXPECT_TRUE(some.IsEmpty());
  EXPECT_EQ(some.m_word, 0u);
}

TEST(TimeTest, CopyCarriesTimeAndWord) {
  const RXTIME t = CZKTime::Make(2022, 6, 7, 8, 9, 10);
  CZKTime a(&t, 0x1234);
  CZKTime b(a);
  EXPECT_EQ(b.Get(), t);
  EXPECT_EQ(b.m_word, 0x1234u);
  CZKTime c;
  c = a;
  EXPECT_EQ(c.Get(), t);
  EXPECT_EQ(c.m_word, 0x1234u);
  RXTIME out = 0;
  c.GetTime(&out);
  EXPECT_EQ(out, t);
  c.GetTime(nullptr);  // no target: nothing is stored
}

// A time with a field out of range cannot be normalised: it stays as it is
// (a search bound is compared as the packed value the host gave; emptying
// it would drop the bound).
TEST(TimeTest, NormalizeLeavesOutOfRangeFieldsAlone) {
  const RXTIME valid = CZKTime::Make(2024, 2, 29, 23, 59, 59);
  const RXTIME day = (RXTIME)(24u << 26) | (2u << 22);  // 2024-02, day field left open
  const RXTIME kInvalid[] = {
      (valid & ~(0xFu << 22)) | (13u << 22),  // month 13
      valid & ~(0xFu << 22),                  // month 0
      day | (30u << 17),                      // 2024-02-30
      (RXTIME)(23u << 26) | (2u << 22) | (29u << 17),  // 2023-02-29
      valid & ~(0x1Fu << 17),                 // day 0
      (valid & ~(0x1Fu << 12)) | (24u << 12),  // hour 24
      (valid & ~(0x3Fu << 6)) | (60u << 6),   // minute 60
      (valid & ~0x3Fu) | 63u,                 // second 63
  };
  for (RXTIME raw : kInvalid) {
    SCOPED_TRACE(testing::Message() << std::hex << raw);
    CZKTime time(&raw, 5);
    CZKTime* base = &time;  // the reader calls it through the virtual table
    EXPECT_NE(base->Normalize(), 0);
    EXPECT_EQ(raw, time.Get());
    EXPECT_EQ(5u, time.m_word);
  }
  CZKTime ok(&valid, 5);
  EXPECT_EQ(ok.Normalize(), 0);
  EXPECT_EQ(ok.Get(), valid);
  EXPECT_EQ(ok.m_word, 5u);
}

TEST(TimeTest, ToStringAppends) {
  const RXTIME t = CZKTime::Make(2030, 1, 2, 3, 4, 5);
  CZKTime time(&t);
  CZKString text("at ", 5);
  time.ToString(text, true);
  time.ToString(text, false);
  EXPECT_STREQ(text.GetText(), "at 2030-01-02 03:04:052030-01-02 03:04");
}

RXTIME FromTm(const struct tm& f) {
  return CZKTime::Make(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min,
                       f.tm_sec > 59 ? 59 : f.tm_sec);
}

struct tm Fields(time_t t, bool utc) {
  struct tm f;
#if defined(_WIN32)
  if (utc) gmtime_s(&f, &t); else localtime_s(&f, &t);
#else
  if (utc) gmtime_r(&t, &f); else localtime_r(&t, &f);
#endif
  return f;
}

TEST(TimeTest, FillCurrentTimeLiesBetweenTwoClockReadings) {
  for (bool utc : {false, true}) {
    SCOPED_TRACE(utc ? "utc" : "local");
    time_t before = time(nullptr);
    CZKTime now;
    now.FillCurrentTime(utc);
    time_t after = time(nullptr);
    ASSERT_FALSE(now.IsEmpty());
    EXPECT_GE(now.Year(), 2000);
    EXPECT_LE(now.Year(), 2063);
    EXPECT_EQ(now.Normalize(), 0);
    EXPECT_GE(now.Get(), FromTm(Fields(before, utc))) << TimeText(now, true);
    EXPECT_LE(now.Get(), FromTm(Fields(after, utc))) << TimeText(now, true);
  }
}

TEST(TimeTest, MicrosecondClockDoesNotGoBack) {
  uint64_t last = CZKTime::GetTimeUS();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = CZKTime::GetTimeUS();
    ASSERT_GE(now, last);
    last = now;
  }
}

// ---------------------------------------------------------------------------
// ZKPrintf

struct Captured {
  int calls = 0;
  std::string text;
  void* context = nullptr;
};

void CaptureText(const char* text, void* context) {
  Captured* c = static_cast<Captured*>(context);
  ++c->calls;
  c->text += text;
  c->context = context;
}

class PrintTest : public testing::Test {
protected:
  void TearDown() override { ZKSetPrintHandler(nullptr, nullptr); }
};

TEST_F(PrintTest, SilentWithoutHandler) {
  ZKSetPrintHandler(nullptr, nullptr);
  EXPECT_FALSE(ZKPrintEnabled());
  ZKPrintf("nothing %d %s\n", 1, "x");
#if !defined(_WIN32)
  // %n stores the count of characters formatted so far: if ZKPrintf formatted
  // anything while silent, written would change.
  int written = -1;
  ZKPrintf("abc%n", &written);
  EXPECT_EQ(written, -1);

  Captured captured;
  ZKSetPrintHandler(CaptureText, &captured);
  ZKPrintf("abc%n", &written);
  EXPECT_EQ(written, 3);  // the same call does format once a handler is in
  EXPECT_EQ(captured.text, "abc");
#endif
}

TEST_F(PrintTest, HandlerReceivesEachCallAsOneText) {
  Captured captured;
  ZKSetPrintHandler(CaptureText, &captured);
  EXPECT_TRUE(ZKPrintEnabled());
  ZKPrintf("%s====>(Func = %s, line = %d)\n", "IDisk", "IDisk::OnFormat", 258);
  EXPECT_EQ(captured.calls, 1);
  EXPECT_EQ(captured.context, &captured);
  EXPECT_EQ(captured.text, "IDisk====>(Func = IDisk::OnFormat, line = 258)\n");

  // Longer than any stack buffer: still delivered whole, in one call.
  std::string longText(10000, 'q');
  longText[4321] = 'Z';
  captured.text.clear();
  ZKPrintf("<%s>%d", longText.c_str(), 42);
  EXPECT_EQ(captured.calls, 2);
  EXPECT_EQ(captured.text, "<" + longText + ">42");

  ZKSetPrintHandler(nullptr, &captured);
  EXPECT_FALSE(ZKPrintEnabled());
  ZKPrintf("after %d", 1);
  EXPECT_EQ(captured.calls, 2);
}

TEST_F(PrintTest, StderrHandlerWritesTheText) {
  ZKSetPrintHandler(ZKPrintToStderr, nullptr);
  testing::internal::CaptureStderr();
  ZKPrintf("m_disk = %p, m_state = 0x%08x\n", (void*)0, 0x12u);
  std::string out = testing::internal::GetCapturedStderr();
  CZKString expected;
  expected.Append("m_disk = %p, m_state = 0x%08x\n", (void*)0, 0x12u);
  EXPECT_EQ(out, expected.GetText());
}

// Each handler checks that it got its own context: a handler paired with the
// other one's context means the pair was torn during a swap.
std::atomic<int> s_mismatches(0);
std::atomic<int> s_delivered(0);
int s_contextA, s_contextB;
void HandlerA(const char*, void* context) {
  if (context != &s_contextA) ++s_mismatches;
  ++s_delivered;
}
void HandlerB(const char*, void* context) {
  if (context != &s_contextB) ++s_mismatches;
  ++s_delivered;
}

TEST_F(PrintTest, SwappingHandlersWhilePrintingKeepsPairsWhole) {
  std::atomic<bool> stop(false);
  std::vector<std::thread> printers;
  for (int t = 0; t < 4; ++t) {
    printers.emplace_back([&stop, t] {
      for (int i = 0; !stop.load(); ++i) ZKPrintf("thread %d line %d\n", t, i);
    });
  }
  for (int i = 0; i < 20000; ++i) {
    if (i % 2) {
      ZKSetPrintHandler(HandlerA, &s_contextA);
    } else {
      ZKSetPrintHandler(HandlerB, &s_contextB);
    }
    if (i % 7 == 0) ZKSetPrintHandler(nullptr, nullptr);
  }
  // Leave a handler in until something has been delivered, so the swap loop
  // above is known to have raced real prints.
  ZKSetPrintHandler(HandlerA, &s_contextA);
  while (s_delivered.load() == 0) std::this_thread::yield();
  stop = true;
  for (std::thread& t : printers) t.join();
  EXPECT_EQ(s_mismatches.load(), 0);
}

// ---------------------------------------------------------------------------
// CZKString

void ExpectText(const CZKString& s, const std::string& text) {
  EXPECT_EQ(std::string(s.GetText()), text);
  EXPECT_EQ(s.GetLength(), text.size());
  if (s.m_text) {
    EXPECT_EQ(strlen(s.m_text), s.m_length);
    EXPECT_LE(s.m_length, s.m_capacity);
  }
}

TEST(StringTest, NullUntilItHoldsText) {
  CZKString s(0, 5);
  EXPECT_EQ(s.m_text, nullptr);
  ExpectText(s, "");
  CZKString copy(s);
  EXPECT_EQ(copy.m_text, nullptr);
  s = (const char*)nullptr;
  EXPECT_EQ(s.m_text, nullptr);
  EXPECT_EQ(s.Clone(), nullptr);
}

TEST(StringTest, CopyAndAssignOwnTheirText) {
  CZKString a("alpha", 5);
  ExpectText(a, "alpha");
  CZKString b(a);
  EXPECT_NE(b.m_text, a.m_text);
  ExpectText(b, "alpha");
  a = "a much longer text than before";
  ExpectText(a, "a much longer text than before");
  ExpectText(b, "alpha");
  b = a;
  ExpectText(b, "a much longer text than before");
  EXPECT_NE(b.m_text, a.m_text);
  b = (const char*)nullptr;
  ExpectText(b, "");

  CZKString& self = a;
  a = self;
  ExpectText(a, "a much longer text than before");
  a = a.m_text + 7;  // a tail of its own text
  ExpectText(a, "longer text than before");
  a = a.m_text;
  ExpectText(a, "longer text than before");
}

TEST(StringTest, AppendGrowsLikeStdString) {
  CZKString s(0, 5);
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    s.Append("%d,", i);
    expected += std::to_string(i) + ",";
  }
  ExpectText(s, expected);

  std::string wide(3000, 'w');
  s.Append("[%s]", wide.c_str());  // one append beyond any stack buffer
  expected += "[" + wide + "]";
  ExpectText(s, expected);

  s.Append("%s", "");
  ExpectText(s, expected);
}

TEST(StringTest, AppendOfItsOwnText) {
  // Each doubling outgrows the block, so the argument's memory moves.
  CZKString s("abc", 5);
  std::string doubled = "abc";
  for (int i = 0; i < 10; ++i) {
    s.Append("%s", s.GetText());
    doubled += doubled;
  }
  ExpectText(s, doubled);

  CZKString u("0123456789", 5);
  std::string t = "0123456789";
  for (int i = 0; i < 8; ++i) {
    u.AppendSTR(u.m_text + 2, 5);
    t += t.substr(2, 5);
  }
  ExpectText(u, t);
  u = u.m_text + 3;  // assignment from its own tail
  ExpectText(u, t.substr(3));
}

TEST(StringTest, AppendSTRTakesAtMostNCharacters) {
  struct Case {
    const char* text;
    uint32_t n;
    const char* expected;
  };
  const Case kCases[] = {
      {"hello", 3, "pre:hel"},   {"hello", 5, "pre:hello"}, {"hello", 100, "pre:hello"},
      {"hello", 0, "pre:"},      {"he\0llo", 6, "pre:he"},   {"", 4, "pre:"},
      {nullptr, 4, "pre:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.text ? c.text : "(null)") << " n=" << c.n);
    CZKString s("pre:", 5);
    s.AppendSTR(c.text, c.n);
    ExpectText(s, c.expected);
  }
  // A fixed-width field without a terminating zero is read no further than n.
  const char field[4] = {'a', 'b', 'c', 'd'};
  CZKString s(0, 5);
  s.AppendSTR(field, sizeof(field));
  ExpectText(s, "abcd");
}

TEST(StringTest, EmptyKeepsOrReleasesTheBlock) {
  CZKString s("some text", 5);
  char* block = s.m_text;
  uint32_t capacity = s.m_capacity;
  s.Empty(false);
  ExpectText(s, "");
  EXPECT_EQ(s.m_text, block);
  EXPECT_EQ(s.m_capacity, capacity);
  s.Append("%s", "again");
  EXPECT_EQ(s.m_text, block);
  ExpectText(s, "again");
  s.Empty(true);
  EXPECT_EQ(s.m_text, nullptr);
  EXPECT_EQ(s.m_capacity, 0u);
  ExpectText(s, "");
  s.Append("x%c", 'y');
  ExpectText(s, "xy");
}

TEST(StringTest, CloneGivesHeapCopies) {
  CZKString s("C:\\REVEre", 5);
  char* copy = s.Clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, s.m_text);
  EXPECT_STREQ(copy, "C:\\REVEre");
  free(copy);

  copy = CZKString::Clone("abc", 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "abc");
  free(copy);
  copy = CZKString::Clone("", 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "");
  free(copy);
  EXPECT_EQ(CZKString::Clone(nullptr, 0), nullptr);
}

TEST(StringTest, IsEmpty) {
  EXPECT_NE(CZKString::IsEmpty(nullptr), 0);
  EXPECT_NE(CZKString::IsEmpty(""), 0);
  EXPECT_EQ(CZKString::IsEmpty(" "), 0);
  EXPECT_EQ(CZKString::IsEmpty("C:\\REVEre"), 0);
}

// ---------------------------------------------------------------------------
// CZKList

int s_freed = 0;  // items released through CountingList::OnDataFree

// A list that counts its releases; with a size, it copies its items.
class CountingList : public CZKList {
public:
  explicit CountingList(uint32_t itemsize = 0) : CZKList(10) { SetItemSize(itemsize); }
  CountingList(const CountingList& other) : CZKList(other) {}
  CountingList& operator=(const CountingList& other) {
    CZKList::operator=(other);
    return *this;
  }
  ~CountingList() override { RemoveAll(); }
  void OnDataFree(void* item) override {
    ++s_freed;
    free(item);
  }
};

void* NewItem(int value, size_t size = 16) {
  int* item = static_cast<int*>(calloc(1, size));
  *item = value;
  return item;
}

// The values of the items, from the head, checking the links on the way.
std::vector<int> Values(const CZKList& list) {
  std::vector<int> values;
  ZKLISTNODE* prev = nullptr;
  for (ZKLISTNODE* node = list.GetHead(); node; node = node->next) {
    EXPECT_EQ(node->prev, prev);
    values.push_back(*static_cast<int*>(node->data));
    prev = node;
  }
  EXPECT_EQ(list.m_tail, prev);
  EXPECT_EQ(values.size(), (size_t)list.GetCount());
  return values;
}

class ListTest : public testing::Test {
protected:
  void SetUp() override { s_freed = 0; }
};

TEST_F(ListTest, AddTailRemoveHeadRemoveAll) {
  CountingList list;
  EXPECT_EQ(list.RemoveHead(), nullptr);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(list.AddTail(NewItem(i)));
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4, 5}));

  void* head = list.RemoveHead();  // handed over: not released by the list
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(*static_cast<int*>(head), 1);
  free(head);
  EXPECT_EQ(s_freed, 0);
  EXPECT_EQ(Values(list), (std::vector<int>{2, 3, 4, 5}));

  list.RemoveAll();
  EXPECT_EQ(s_freed, 4);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(list.GetHead(), nullptr);
  EXPECT_EQ(list.m_tail, nullptr);

  ASSERT_TRUE(list.AddTail(NewItem(9)));  // usable again
  EXPECT_EQ(Values(list), (std::vector<int>{9}));
  while (void* item = list.RemoveHead()) free(item);
  EXPECT_EQ(list.m_tail, nullptr);
  EXPECT_EQ(s_freed, 4);
}

// Nodes come in blocks and are reused: a list that grows past several
// blocks, gives half its items back and grows again keeps every link and
// item straight (run under ASan, a node used after its block went shows).
TEST_F(ListTest, NodesAreReusedAcrossBlocks) {
  CountingList list;
  std::vector<int> expect;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(list.AddTail(NewItem(i)));
    expect.push_back(i);
  }
  for (int i = 0; i < 1500; ++i) {
    void* item = list.RemoveHead();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*static_cast<int*>(item), i);
    free(item);
  }
  expect.erase(expect.begin(), expect.begin() + 1500);
  for (int i = 3000; i < 4500; ++i) {
    ASSERT_TRUE(list.AddTail(NewItem(i)));
    expect.push_back(i);
  }
  EXPECT_EQ(Values(list), expect);
  list.RemoveAll();
  EXPECT_EQ(s_freed, 3000);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(list.AddTail(NewItem(i)));  // blocks made afresh
  EXPECT_EQ(list.GetCount(), 20);
}

TEST_F(ListTest, DestructorReleasesEveryItemOnce) {
  {
    CountingList list;
    for (int i = 0; i < 7; ++i) list.AddTail(NewItem(i));
  }
  EXPECT_EQ(s_freed, 7);
  {
    CZKList plain(10);  // the default release frees the blocks (a leak shows under ASan)
    for (int i = 0; i < 3; ++i) plain.AddTail(NewItem(i));
    CZKList* base = &plain;
    base->RemoveAll();
    EXPECT_EQ(plain.GetCount(), 0);
    plain.AddTail(NewItem(4));
  }
}

TEST_F(ListTest, CopyWithItemSizeCopiesEveryBlock) {
  {
    CountingList list(16);
    for (int i = 1; i <= 3; ++i) list.AddTail(NewItem(i));
    CountingList copy(list);
    EXPECT_EQ(Values(copy), (std::vector<int>{1, 2, 3}));
    for (ZKLISTNODE *a = list.GetHead(), *b = copy.GetHead(); a && b; a = a->next, b = b->next) {
      EXPECT_NE(a->data, b->data);
      EXPECT_EQ(memcmp(a->data, b->data, 16), 0);
    }
    *static_cast<int*>(list.GetHead()->data) = 100;
    EXPECT_EQ(Values(copy), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Values(list), (std::vector<int>{100, 2, 3}));
  }
  EXPECT_EQ(s_freed, 6);  // three blocks per list, each released once
}

TEST_F(ListTest, CopyWithoutItemSizeStartsEmpty) {
  {
    CountingList list;
    for (int i = 1; i <= 3; ++i) list.AddTail(NewItem(i));
    CountingList copy(list);
    EXPECT_EQ(copy.GetCount(), 0);
    EXPECT_EQ(copy.GetHead(), nullptr);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3}));
  }
  EXPECT_EQ(s_freed, 3);
}

TEST_F(ListTest, AssignmentReleasesOldItemsAndCopiesNew) {
  {
    CountingList source(16), target(16);
    for (int i = 1; i <= 3; ++i) source.AddTail(NewItem(i));
    for (int i = 10; i <= 11; ++i) target.AddTail(NewItem(i));
    target = source;
    EXPECT_EQ(s_freed, 2);  // the target's own two
    EXPECT_EQ(Values(target), (std::vector<int>{1, 2, 3}));
    EXPECT_NE(target.GetHead()->data, source.GetHead()->data);

    CountingList unsized;
    unsized.AddTail(NewItem(20));
    target = unsized;  // a source without a size gives no items
    EXPECT_EQ(s_freed, 5);
    EXPECT_EQ(target.GetCount(), 0);
    EXPECT_EQ(Values(unsized), (std::vector<int>{20}));

    target = source;  // the target kept its own size
    EXPECT_EQ(Values(target), (std::vector<int>{1, 2, 3}));
    s_freed = 0;
  }
  EXPECT_EQ(s_freed, 3 + 3 + 1);
}

TEST_F(ListTest, SelfAssignmentKeepsTheItems) {
  for (uint32_t size : {0u, 16u}) {
    SCOPED_TRACE(size);
    s_freed = 0;
    {
      CountingList list(size);
      for (int i = 1; i <= 3; ++i) list.AddTail(NewItem(i));
      void* first = list.GetHead()->data;
      CountingList& self = list;
      list = self;
      EXPECT_EQ(s_freed, 0);
      EXPECT_EQ(list.GetHead()->data, first);
      EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3}));
    }
    EXPECT_EQ(s_freed, 3);
  }
}

// ---------------------------------------------------------------------------
// CZKPageBuffer

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(PageBufferTest, PagesAreContiguousAndZeroFilled) {
  CZKPageBuffer buffer;
  EXPECT_EQ(buffer.GetBuffer(0), nullptr);
  ASSERT_EQ(buffer.CreatePages(4, 13), 0);
  EXPECT_EQ(buffer.m_pagenum, 4u);
  EXPECT_EQ(buffer.m_pagebits, 13u);
  uint8_t* first = buffer.GetBuffer(0);
  ASSERT_NE(first, nullptr);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(buffer.GetBuffer(i), first + i * 8192);
  EXPECT_EQ(buffer.GetBuffer(4), nullptr);
  EXPECT_TRUE(AllZero(first, 4 * 8192));
  memset(first, 0xAB, 4 * 8192);  // the whole block is ours (ASan checks its bounds)

  buffer.Clear(0, 0);
  EXPECT_TRUE(AllZero(first, 4 * 8192));

  memset(first, 0xCD, 4 * 8192);
  buffer.Clear(2, 0);
  EXPECT_EQ(first[2 * 8192 - 1], 0xCD);
  EXPECT_TRUE(AllZero(first + 2 * 8192, 2 * 8192));
}

TEST(PageBufferTest, CreatePagesReplacesThePages) {
  CZKPageBuffer buffer;
  ASSERT_EQ(buffer.CreatePages(2, 13), 0);
  memset(buffer.GetBuffer(0), 0x5A, 2 * 8192);
  ASSERT_EQ(buffer.CreatePages(3, 12), 0);
  EXPECT_EQ(buffer.m_pagenum, 3u);
  EXPECT_EQ(buffer.GetBuffer(1), buffer.GetBuffer(0) + 4096);
  EXPECT_EQ(buffer.GetBuffer(3), nullptr);
  EXPECT_TRUE(AllZero(buffer.GetBuffer(0), 3 * 4096));
}

TEST(PageBufferTest, FailuresKeepThePreviousPages) {
  CZKPageBuffer buffer;
  ASSERT_EQ(buffer.CreatePages(1, 13), 0);
  uint8_t* page = buffer.GetBuffer(0);
  EXPECT_EQ(buffer.CreatePages(0xFFFFFFFFu, 31), -2);  // no such block can be had
  EXPECT_EQ(buffer.CreatePages(0, 13), -21);
  EXPECT_EQ(buffer.CreatePages(nullptr, 1, 13), -21);
  EXPECT_EQ(buffer.GetBuffer(0), page);
  EXPECT_EQ(buffer.m_pagenum, 1u);
  EXPECT_TRUE(buffer.m_owned);
}

TEST(PageBufferTest, PagesOverCallerMemory) {
  // The head buffer and its view over page 1, as the device builds them.
  CZKPageBuffer head;
  ASSERT_EQ(head.CreatePages(2, 13), 0);
  memset(head.GetBuffer(0), 0x11, 2 * 8192);
  {
    CZKPageBuffer view;
    ASSERT_EQ(view.CreatePages(head.GetBuffer(1), 1, 13), 0);
    EXPECT_FALSE(view.m_owned);
    EXPECT_EQ(view.GetBuffer(0), head.GetBuffer(1));
    EXPECT_EQ(view.GetBuffer(1), nullptr);
    view.Clear(0, 0);
  }  // destroying the view leaves the head's block alone (ASan checks)
  EXPECT_EQ(head.GetBuffer(0)[8191], 0x11);
  EXPECT_TRUE(AllZero(head.GetBuffer(1), 8192));

  std::vector<uint8_t> memory(3 * 512, 0x22);
  CZKPageBuffer over;
  ASSERT_EQ(over.CreatePages(memory.data(), 3, 9), 0);
  EXPECT_EQ(over.GetBuffer(2), memory.data() + 1024);
  over.Release();
  EXPECT_EQ(over.GetBuffer(0), nullptr);
  EXPECT_EQ(memory[0], 0x22);
}

// ---------------------------------------------------------------------------
// CZKMutex

TEST(MutexTest, GuardExcludesOtherThreads) {
  CZKMutex mutex;
  long counter = 0;  // plain on purpose: only the guard protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&mutex, &counter, t] {
      for (int i = 0; i < 20000; ++i) {
        if (t % 2) {
          CZKGuard guard(mutex);
          counter = counter + 1;
        } else {
          CZKGuard guard(&mutex);
          counter = counter + 1;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 8L * 20000);
}

// ---------------------------------------------------------------------------
// CZKCondition

// What the waiters and the signalling thread share, under mutex.
struct ConditionFixture {
  CZKMutex mutex;
  CZKCondition cond;
  int waiting ZK_GUARDED_BY(mutex) = 0;  // waiters inside Wait (or about to be)
  int tokens ZK_GUARDED_BY(mutex) = 0;   // handed out one per Signal
  int taken ZK_GUARDED_BY(mutex) = 0;
  bool open ZK_GUARDED_BY(mutex) = false;  // set once, with SignalAll

  // Each waiter waits (mutex released) until a token or the gate is there.
  void Waiter() {
    CZKGuard g(mutex);
    ++waiting;
    while (tokens == 0 && !open) cond.Wait(mutex);
    --waiting;
    if (tokens > 0) {
      --tokens;
      ++taken;
    }
  }
  // Returns once n waiters are inside Wait: each holds the mutex from its
  // count until Wait releases it, so seeing the count under the mutex means
  // the waiter waits.
  void AwaitWaiters(int n) {
    for (;;) {
      {
        CZKGuard g(mutex);
        if (waiting == n) return;
      }
      std::this_thread::yield();
    }
  }
};

TEST(ConditionTest, SignalWakesOneWaiterPerToken) {
  ConditionFixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&f] { f.Waiter(); });
  // One token at a time, each to a thread that is already waiting: only
  // Signal can wake it (a lost wakeup hangs the test).
  for (int k = 3; k > 0; --k) {
    f.AwaitWaiters(k);
    {
      CZKGuard g(f.mutex);
      ++f.tokens;
    }
    f.cond.Signal();
    for (;;) {
      {
        CZKGuard g(f.mutex);
        if (f.taken == 4 - k) break;
      }
      std::this_thread::yield();
    }
  }
  for (std::thread& t : threads) t.join();
  CZKGuard g(f.mutex);
  EXPECT_EQ(f.taken, 3);
  EXPECT_EQ(f.tokens, 0);
  EXPECT_EQ(f.waiting, 0);
}

TEST(ConditionTest, SignalAllWakesEveryWaiter) {
  ConditionFixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&f] { f.Waiter(); });
  f.AwaitWaiters(4);
  {
    CZKGuard g(f.mutex);
    f.open = true;
  }
  f.cond.SignalAll();
  for (std::thread& t : threads) t.join();
  CZKGuard g(f.mutex);
  EXPECT_EQ(f.waiting, 0);
  EXPECT_EQ(f.taken, 0);
}

TEST(ConditionTest, TimedWaitsReturnTimedOutWithoutASignal) {
  ConditionFixture f;
  CZKGuard g(f.mutex);
  // Nobody signals: each wait ends by its deadline, reports it, and holds
  // the mutex again. A spurious wakeup returns true and waits again.
  int spurious = 0;
  while (f.cond.WaitFor(f.mutex, 5)) ASSERT_LT(++spurious, 100);
  EXPECT_FALSE(f.open);
  const CZKCondition::Clock::time_point until = CZKCondition::After(5);
  spurious = 0;
  while (f.cond.WaitUntil(f.mutex, until)) ASSERT_LT(++spurious, 100);
  EXPECT_GE(CZKCondition::Clock::now(), until);
  // A deadline already passed: timed out at once.
  EXPECT_FALSE(f.cond.WaitUntil(f.mutex, until));
  EXPECT_FALSE(f.cond.WaitFor(f.mutex, 0));
  EXPECT_EQ(f.tokens, 0);
}

TEST(ConditionTest, TimedWaitReleasesTheMutexWhileItWaits) {
  ConditionFixture f;
  bool woke = false;
  std::thread waiter([&f, &woke] {
    CZKGuard g(f.mutex);
    ++f.waiting;
    // Bounded in count, not in time: a lost Signal ends the test as a
    // failure after many timeouts instead of hanging it.
    for (int rounds = 0; !f.open && rounds < 100000; ++rounds) f.cond.WaitFor(f.mutex, 50);
    woke = f.open;
    --f.waiting;
  });
  f.AwaitWaiters(1);  // taken while the waiter waits: the wait released it
  {
    CZKGuard g(f.mutex);
    f.open = true;
  }
  f.cond.Signal();
  waiter.join();
  EXPECT_TRUE(woke);
}

// ---------------------------------------------------------------------------
// CZKFSDiskInfo

TEST(DiskInfoTest, LayoutAndReset) {
  EXPECT_EQ(sizeof(CZKFSDiskInfo), 0x98u);
  EXPECT_EQ(offsetof(CZKFSDiskInfo, m_name), 0x40u);
  CZKFSDiskInfo info;
  EXPECT_EQ(info.m_recordsize, sizeof(CZKFSDiskInfo));
  EXPECT_EQ(info.m_version, 1u);
  EXPECT_EQ(info.m_name, nullptr);
  EXPECT_STREQ(info.GetName(), "");

  info.m_type = 1;
  info.m_error = -16;
  info.m_used = 1234;
  info.m_reserved2[5] = 9;
  info.m_updatetime = 77;
  info.SetName("C:\\REVEre\\logconfig.config");
  info.Clear();
  CZKFSDiskInfo fresh;
  EXPECT_EQ(memcmp(&info, &fresh, sizeof(info)), 0);  // every byte as new, no name
}

TEST(DiskInfoTest, NameIsOwnedCopy) {
  char source[] = "disk0";
  CZKFSDiskInfo info;
  info.SetName(source);
  EXPECT_NE(info.m_name, source);
  source[0] = 'X';
  EXPECT_STREQ(info.GetName(), "disk0");
  info.SetName(info.m_name);  // its own name
  EXPECT_STREQ(info.GetName(), "disk0");
  info.SetName(nullptr);
  EXPECT_EQ(info.m_name, nullptr);
}

TEST(DiskInfoTest, CopyAndAssignDeepCopyTheName) {
  CZKFSDiskInfo a;
  a.m_size = 640;
  a.m_free = 55;
  a.SetName("first");
  CZKFSDiskInfo b(a);
  EXPECT_EQ(b.m_size, 640u);
  EXPECT_EQ(b.m_free, 55u);
  EXPECT_NE(b.m_name, a.m_name);
  EXPECT_STREQ(b.GetName(), "first");

  CZKFSDiskInfo c;
  c.SetName("to be replaced");
  c = a;
  EXPECT_NE(c.m_name, a.m_name);
  EXPECT_STREQ(c.GetName(), "first");
  EXPECT_EQ(c.m_size, 640u);
  CZKFSDiskInfo& self = c;
  c = self;
  EXPECT_STREQ(c.GetName(), "first");
  a.SetName("changed");
  EXPECT_STREQ(b.GetName(), "first");
  EXPECT_STREQ(c.GetName(), "first");
}

}  // namespace
