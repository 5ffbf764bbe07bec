// SPDX-License-Identifier: Apache-2.0
// CZKPageBuffer: count pages of 2^bits bytes that lie one after another.
//
// Pages made by CreatePages(count, bits) are one zero-filled block, aligned to
// 4096 bytes, owned by the buffer (m_owned) and released by Release or the
// destructor. Pages laid over caller memory are never released here: the
// caller keeps that memory alive while the buffer uses it.
#include "ZKBase/ZKBase.h"

#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#  include <malloc.h>
#endif

namespace {

const size_t kAlignment = 4096;
const uint32_t kMaxBits = 31;

uint8_t* AllocateBlock(size_t size) {
#if defined(_WIN32)
  void* block = _aligned_malloc(size, kAlignment);
#else
  void* block = 0;
  if (posix_memalign(&block, kAlignment, size) != 0) block = 0;
#endif
  if (block) memset(block, 0, size);
  return (uint8_t*)block;
}

void FreeBlock(uint8_t* block) {
#if defined(_WIN32)
  _aligned_free(block);
#else
  free(block);
#endif
}

// Byte size of count pages of 2^bits bytes, or 0 when it does not fit a size_t.
size_t BlockSize(uint32_t count, uint32_t bits) {
  uint64_t size = (uint64_t)count << bits;
  if ((size >> bits) != count || size > (uint64_t)SIZE_MAX) return 0;
  return (size_t)size;
}

}  // namespace

CZKPageBuffer::CZKPageBuffer() : m_pagenum(0), m_pagebits(0), m_memory(0), m_owned(false) {}

CZKPageBuffer::~CZKPageBuffer() { Release(); }

// 0 on success; -21 for no pages or a page size beyond 2^31; -2 when the block
// cannot be had, in which case the previous pages stay as they were.
int CZKPageBuffer::CreatePages(uint32_t count, uint32_t bits) {
  if (count == 0 || bits > kMaxBits) return -21;
  size_t size = BlockSize(count, bits);
  if (size == 0) return -2;
  uint8_t* block = AllocateBlock(size);
  if (!block) return -2;
  Release();
  m_memory = block;
  m_pagenum = count;
  m_pagebits = bits;
  m_owned = true;
  return 0;
}

// 0 on success; -21 for null memory, no pages or a page size beyond 2^31.
int CZKPageBuffer::CreatePages(void* memory, uint32_t count, uint32_t bits) {
  if (!memory || count == 0 || bits > kMaxBits || BlockSize(count, bits) == 0) return -21;
  Release();
  m_memory = (uint8_t*)memory;
  m_pagenum = count;
  m_pagebits = bits;
  m_owned = false;
  return 0;
}

// Zeroes the pages from page `from` to the last (Clear(0, 0): every page).
// flags is reserved.
void CZKPageBuffer::Clear(int from, int flags) {
  if (!m_memory) return;
  uint32_t first = from < 0 ? 0 : (uint32_t)from;
  if (first >= m_pagenum) return;
  memset(m_memory + ((size_t)first << m_pagebits), 0, (size_t)(m_pagenum - first) << m_pagebits);
}

uint8_t* CZKPageBuffer::GetBuffer(uint32_t page) const {
  if (!m_memory || page >= m_pagenum) return 0;
  return m_memory + ((size_t)page << m_pagebits);
}

void CZKPageBuffer::Release() {
  if (m_owned && m_memory) FreeBlock(m_memory);
  m_memory = 0;
  m_pagenum = 0;
  m_pagebits = 0;
  m_owned = false;
}
