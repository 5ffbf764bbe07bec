// SPDX-License-Identifier: Apache-2.0
// ZKBase: the base library every ZKLog module builds on.
//
// It gives the engine and its hosts a handful of small value and utility
// classes: CZKObject (root with a virtual destructor), CZKMutex/CZKGuard (a
// non-recursive mutex and its scoped guard), CZKString (a growable C string),
// CZKTime (the packed RXTIME and its text form), CZKList (a list of owned item
// pointers), CZKPageBuffer (contiguous 8 KiB pages) and ZKPrintf (debug output,
// silent until a host installs a handler).
//
// Thread safety: every object here is used by one thread at a time, except
// CZKMutex (which is the point) and ZKPrintf, whose handler may be installed
// and used from any thread.
#ifndef ZKBASE_ZKBASE_H
#define ZKBASE_ZKBASE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZKBASE_BUILD)
#    define ZKBASE_API __declspec(dllexport)
#  else
#    define ZKBASE_API __declspec(dllimport)
#  endif
#else
#  define ZKBASE_API __attribute__((visibility("default")))
#endif

// Bytes of CZKMutex: those of the mutex inside it (glibc's on x86-64, the
// MinGW-w64 posix thread model's on Windows).
#if defined(_WIN32)
#  define ZKBASE_MUTEX_SIZE 8
#else
#  define ZKBASE_MUTEX_SIZE 40
#endif

#if defined(__GNUC__)
#  define ZK_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define ZK_PRINTF_FORMAT(fmt, args)
#endif

// Clang's -Wthread-safety annotations; no-ops elsewhere.
#if defined(__clang__)
#  define ZK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#  define ZK_THREAD_ANNOTATION(x)
#endif
#define ZK_CAPABILITY(x) ZK_THREAD_ANNOTATION(capability(x))
#define ZK_SCOPED_CAPABILITY ZK_THREAD_ANNOTATION(scoped_lockable)
#define ZK_GUARDED_BY(x) ZK_THREAD_ANNOTATION(guarded_by(x))
#define ZK_PT_GUARDED_BY(x) ZK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZK_ACQUIRE(...) ZK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZK_RELEASE(...) ZK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZK_REQUIRES(...) ZK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZK_ACQUIRED_AFTER(...) ZK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZK_EXCLUDES(...) ZK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#if defined(__clang__)
#  define ZK_NO_THREAD_SAFETY_ANALYSIS __attribute__((no_thread_safety_analysis))
#else
#  define ZK_NO_THREAD_SAFETY_ANALYSIS
#endif

// Packed local time: bits 31-26 year - 2000 (0-63), 25-22 month (1-12),
// 21-17 day (1-31), 16-12 hour, 11-6 minute, 5-0 second. 0 is the empty time,
// and chronological order is unsigned order.
#ifndef ZK_RXTIME_DEFINED
#define ZK_RXTIME_DEFINED
typedef uint32_t RXTIME;
#endif

// ---------------------------------------------------------------------------
class ZKBASE_API CZKObject {
public:
  CZKObject() {}
  virtual ~CZKObject();
};

// ---------------------------------------------------------------------------
// Not recursive: a thread that locks a mutex it holds deadlocks.
class ZKBASE_API ZK_CAPABILITY("mutex") CZKMutex {
public:
  CZKMutex();
  ~CZKMutex();
  void Lock() ZK_ACQUIRE();
  void Unlock() ZK_RELEASE();

private:
  CZKMutex(const CZKMutex&) = delete;
  CZKMutex& operator=(const CZKMutex&) = delete;
  // The library's own mutex lives in this storage (ZKMutex.cpp), so that the
  // header asks nothing of the host's C++ library: any compiler, any thread
  // model. Its size is the platform mutex's and keeps every class that holds
  // a CZKMutex at its size.
  union {
    void* m_align;
    unsigned char m_storage[ZKBASE_MUTEX_SIZE];
  };
};

// Holds a CZKMutex from construction to destruction.
class ZK_SCOPED_CAPABILITY CZKGuard {
public:
  explicit CZKGuard(CZKMutex& mutex) ZK_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  explicit CZKGuard(CZKMutex* mutex) ZK_ACQUIRE(mutex) : m_mutex(*mutex) { m_mutex.Lock(); }
  ~CZKGuard() ZK_RELEASE() { m_mutex.Unlock(); }

private:
  CZKGuard(const CZKGuard&) = delete;
  CZKGuard& operator=(const CZKGuard&) = delete;
  CZKMutex& m_mutex;
};

// ---------------------------------------------------------------------------
// Debug output. ZKPrintf is silent (and formats nothing) until a handler is
// installed; the handler receives each formatted call as one text.
typedef void (*ZKPrintHandler)(const char* text, void* context);

ZKBASE_API void ZKSetPrintHandler(ZKPrintHandler handler, void* context);
ZKBASE_API bool ZKPrintEnabled();
ZKBASE_API void ZKPrintf(const char* format, ...) ZK_PRINTF_FORMAT(1, 2);
// A ready handler that writes every text to stderr.
ZKBASE_API void ZKPrintToStderr(const char* text, void* context);

// ---------------------------------------------------------------------------
// A growable, null-terminated text on the C heap. m_text is null while the
// string has never held text; m_length counts the characters before the zero.
class ZKBASE_API CZKString {
public:
  // text: initial text or null; grow: initial room, in characters, taken only
  // when text is given (m_capacity counts characters, not the zero).
  CZKString(const char* text = 0, uint32_t grow = 5);
  CZKString(const CZKString& other);
  ~CZKString();

  CZKString& operator=(const CZKString& other);
  CZKString& operator=(const char* text);  // null empties the string

  void Append(const char* format, ...) ZK_PRINTF_FORMAT(2, 3);
  void AppendV(const char* format, va_list args);
  void AppendSTR(const char* text, uint32_t n);  // the first n characters (stops at a zero)
  void Empty(bool release = false);
  const char* GetText() const { return m_text ? m_text : ""; }
  uint32_t GetLength() const { return m_length; }

  char* Clone() const;                                  // C heap copy; release with free
  static char* Clone(const char* text, uint32_t flags);  // C heap copy of text, null for null
  static int IsEmpty(const char* text);                  // non-zero for null or ""

  char* m_text;
  uint32_t m_length;
  uint32_t m_capacity;

private:
  bool Reserve(uint32_t length);
};

// ---------------------------------------------------------------------------
class ZKBASE_API CZKTime {
public:
  CZKTime(const RXTIME* time = 0, uint32_t word = 0);
  CZKTime(const CZKTime& other);
  CZKTime& operator=(const CZKTime& other);
  virtual ~CZKTime();
  // Checks the fields (year 2000-2063, month 1-12, day valid for the month,
  // hour, minute and second). Returns 0 for a valid time; non-zero for the
  // empty time and for one with a field out of range, which cannot be
  // normalised and is left unchanged.
  virtual int Normalize();

  void Empty() { m_time = 0; m_word = 0; }
  bool IsEmpty() const { return m_time == 0; }
  // The present local time (utc: UTC); empty outside 2000-2063.
  void FillCurrentTime(bool utc = false);
  void GetTime(RXTIME* out) const { if (out) *out = m_time; }
  RXTIME Get() const { return m_time; }
  void Set(RXTIME time) { m_time = time; }

  // Appends "YYYY-MM-DD HH:MM:SS" (without seconds when withSeconds is false: "YYYY-MM-DD HH:MM").
  // The empty time reads "0000-00-00 00:00:00".
  void ToString(CZKString& text, bool withSeconds) const;
  // Parses "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS"; false leaves the time unchanged.
  bool Parse(const char* text);

  // Calendar fields: year 2000-2063. False for values out of range.
  bool SetFields(int year, int month, int day, int hour, int minute, int second);
  static RXTIME Make(int year, int month, int day, int hour, int minute, int second);  // 0 when invalid
  int Year() const { return 2000 + (int)(m_time >> 26); }
  int Month() const { return (int)((m_time >> 22) & 0xF); }
  int Day() const { return (int)((m_time >> 17) & 0x1F); }
  int Hour() const { return (int)((m_time >> 12) & 0x1F); }
  int Minute() const { return (int)((m_time >> 6) & 0x3F); }
  int Second() const { return (int)(m_time & 0x3F); }

  bool operator<(const CZKTime& o) const { return m_time < o.m_time; }
  bool operator>(const CZKTime& o) const { return m_time > o.m_time; }
  bool operator<(RXTIME t) const { return m_time < t; }
  bool operator>(RXTIME t) const { return m_time > t; }
  bool operator==(const CZKTime& o) const { return m_time == o.m_time; }

  static uint64_t GetTimeUS();  // monotonic microseconds

  RXTIME m_time;
  uint32_t m_word;
};

// ---------------------------------------------------------------------------
struct ZKLISTNODE {
  ZKLISTNODE* next;
  ZKLISTNODE* prev;
  void* data;
};

// A list of item pointers that owns its items: RemoveAll and the destructor
// hand every item to OnDataFree, which releases it with free().
//
// Copying: a list made with an item size (SetItemSize) copies each item into a
// new C heap block of that size; a list without one copies no items, so the
// copy starts empty. Either way every block has exactly one owner.
// A derived class that replaces OnDataFree calls RemoveAll in its own
// destructor (the base destructor can reach only CZKList::OnDataFree).
class ZKBASE_API CZKList {
public:
  CZKList(int grow = 10);
  CZKList(const CZKList& other);
  CZKList& operator=(const CZKList& other);
  virtual ~CZKList();
  virtual void OnDataFree(void* item);

  bool AddTail(void* item);  // false (item not taken) when no node can be had
  void* RemoveHead();        // hands the first item to the caller, null when empty
  void RemoveAll();
  int GetCount() const { return (int)m_count; }
  ZKLISTNODE* GetHead() const { return m_head; }

  ZKLISTNODE* m_head;
  ZKLISTNODE* m_tail;
  uint32_t m_count;

protected:
  void SetItemSize(uint32_t size) { m_itemsize = size; }
  void CopyItems(const CZKList& other);

  int m_grow;
  uint32_t m_itemsize;

private:
  ZKLISTNODE* TakeNode();
  void GiveNode(ZKLISTNODE* node);
  void FreeNodeBlocks();

  // Nodes come in blocks (the first of m_grow nodes, each next one twice as
  // large up to 1024) and return to m_freenodes; the blocks are released by
  // RemoveAll and the destructor.
  void* m_nodeblocks;
  ZKLISTNODE* m_freenodes;
  uint32_t m_nextblock;
};

// ---------------------------------------------------------------------------
// count pages of 2^bits bytes that lie one after another, zero-filled when
// made by CreatePages(count, bits).
class ZKBASE_API CZKPageBuffer : public CZKObject {
public:
  CZKPageBuffer();
  ~CZKPageBuffer() override;
  // 0, or -2 without memory (the old pages stay), -21 for count 0 or bits > 31.
  virtual int CreatePages(uint32_t count, uint32_t bits);
  // Pages over the caller's memory, which is not freed here; 0, or -21 for null memory.
  int CreatePages(void* memory, uint32_t count, uint32_t bits);
  virtual void Clear(int from, int flags);  // pages from `from` on to zero bytes; Clear(0, 0): all
  uint8_t* GetBuffer(uint32_t page) const;                           // null beyond the last page
  void Release();

  uint32_t m_pagenum;
  uint32_t m_pagebits;
  uint8_t* m_memory;
  bool m_owned;

private:
  CZKPageBuffer(const CZKPageBuffer&) = delete;
  CZKPageBuffer& operator=(const CZKPageBuffer&) = delete;
};

#endif  // ZKBASE_ZKBASE_H
