// SPDX-License-Identifier: Apache-2.0
// CZKString: a growable text on the C heap (malloc/realloc/free).
//
// Invariants: m_text is null until the string first holds text; once it is
// set, m_text[m_length] is 0 and m_capacity characters (not counting the
// zero) fit in the block. When memory cannot be had, an operation leaves the
// string as it was. Arguments may point into the string's own text.
#include "ZKBase/ZKBase.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Length of text, looking at no more than n characters.
uint32_t BoundedLength(const char* text, uint32_t n) {
  uint32_t length = 0;
  while (length < n && text[length] != 0) ++length;
  return length;
}

const uint32_t kMaxLength = 0xFFFFFFFEu;  // leaves room for the zero

}  // namespace

CZKString::CZKString(const char* text, uint32_t grow) : m_text(0), m_length(0), m_capacity(0) {
  if (!text) return;
  uint32_t length = BoundedLength(text, kMaxLength);
  if (!Reserve(length > grow ? length : grow)) return;
  memcpy(m_text, text, length);
  m_length = length;
  m_text[m_length] = 0;
}

CZKString::CZKString(const CZKString& other) : m_text(0), m_length(0), m_capacity(0) {
  if (!other.m_text) return;
  if (!Reserve(other.m_length)) return;
  memcpy(m_text, other.m_text, other.m_length + 1);
  m_length = other.m_length;
}

CZKString::~CZKString() { free(m_text); }

CZKString& CZKString::operator=(const CZKString& other) {
  if (this == &other) return *this;
  if (!other.m_text) {
    Empty(false);
    return *this;
  }
  return *this = other.m_text;
}

CZKString& CZKString::operator=(const char* text) {
  if (!text) {
    Empty(false);
    return *this;
  }
  // text may lie in our own block; a copy no longer than the current text
  // needs no new room, so Reserve cannot move the block under it.
  uint32_t length = BoundedLength(text, kMaxLength);
  if (!Reserve(length)) return *this;
  memmove(m_text, text, length);
  m_length = length;
  m_text[m_length] = 0;
  return *this;
}

void CZKString::Append(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendV(format, args);
  va_end(args);
}

void CZKString::AppendV(const char* format, va_list args) {
  if (!format) return;
  // Format outside the block first: an argument may point into our text, and
  // growing the block may move it.
  char stack[256];
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(stack, sizeof(stack), format, args);
  if (n <= 0) {
    va_end(again);
    return;
  }
  if ((size_t)n < sizeof(stack)) {
    va_end(again);
    AppendSTR(stack, (uint32_t)n);
    return;
  }
  char* heap = (char*)malloc((size_t)n + 1);
  if (heap) {
    vsnprintf(heap, (size_t)n + 1, format, again);
    AppendSTR(heap, (uint32_t)n);
    free(heap);
  }
  va_end(again);
}

void CZKString::AppendSTR(const char* text, uint32_t n) {
  if (!text || n == 0) return;
  uint32_t length = BoundedLength(text, n);
  if (length == 0) return;
  if (length > kMaxLength - m_length) return;
  // Keep the offset of a text inside our own block across a move.
  uintptr_t start = (uintptr_t)m_text, at = (uintptr_t)text;
  bool inside = m_text && at >= start && at <= start + m_capacity;
  size_t offset = inside ? (size_t)(at - start) : 0;
  if (!Reserve(m_length + length)) return;
  if (inside) text = m_text + offset;
  memmove(m_text + m_length, text, length);
  m_length += length;
  m_text[m_length] = 0;
}

void CZKString::Empty(bool release) {
  if (release) {
    free(m_text);
    m_text = 0;
    m_capacity = 0;
  } else if (m_text) {
    m_text[0] = 0;
  }
  m_length = 0;
}

char* CZKString::Clone() const { return Clone(m_text, 0); }

char* CZKString::Clone(const char* text, uint32_t flags) {
  if (!text) return 0;
  size_t size = strlen(text) + 1;
  char* copy = (char*)malloc(size);
  if (copy) memcpy(copy, text, size);
  return copy;
}

int CZKString::IsEmpty(const char* text) { return (!text || text[0] == 0) ? 1 : 0; }

// Makes room for length characters and the zero. Grows by half again at least,
// so that a run of appends costs linear time.
bool CZKString::Reserve(uint32_t length) {
  if (m_text && length <= m_capacity) return true;
  if (length > kMaxLength) return false;
  uint64_t capacity = (uint64_t)m_capacity + m_capacity / 2;
  if (capacity < length) capacity = length;
  if (capacity < 15) capacity = 15;
  if (capacity > kMaxLength) capacity = kMaxLength;
  char* block = (char*)realloc(m_text, (size_t)capacity + 1);
  if (!block) return false;
  if (!m_text) block[0] = 0;
  m_text = block;
  m_capacity = (uint32_t)capacity;
  assert(m_length <= m_capacity);
  return true;
}
