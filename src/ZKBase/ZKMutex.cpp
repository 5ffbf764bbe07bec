// SPDX-License-Identifier: Apache-2.0
// CZKMutex: a thin, non-recursive wrapper around std::mutex, constructed in
// the object's own storage (the header names no std:: type). Locking a mutex
// that the calling thread already holds deadlocks; the engine never does.
#include "ZKBase/ZKBase.h"

#include <mutex>
#include <new>

// The wrapper is where the annotated capability meets the unannotated
// std::mutex, so the analysis has nothing to check inside it.
#if defined(__clang__)
#  define ZK_NO_THREAD_SAFETY_ANALYSIS __attribute__((no_thread_safety_analysis))
#else
#  define ZK_NO_THREAD_SAFETY_ANALYSIS
#endif

// Invariant: the storage holds one std::mutex, suitably aligned, where it
// fits (GCC's, clang's: ZKBASE_MUTEX_SIZE is their size); where the C++
// library's is larger (MSVC's is 80 bytes), the storage holds a pointer to
// one on the heap, so every class keeps its size on every compiler.
namespace {
constexpr bool kInPlace =
    sizeof(std::mutex) <= ZKBASE_MUTEX_SIZE && alignof(std::mutex) <= alignof(void*);
static_assert(sizeof(std::mutex*) <= ZKBASE_MUTEX_SIZE, "CZKMutex storage holds a pointer");

std::mutex& MutexIn(unsigned char* storage) {
  if (kInPlace) return *std::launder(reinterpret_cast<std::mutex*>(storage));
  return **std::launder(reinterpret_cast<std::mutex**>(storage));
}
}  // namespace

CZKMutex::CZKMutex() {
  if (kInPlace)
    new (m_storage) std::mutex();
  else
    new (m_storage) std::mutex*(new std::mutex());
}

CZKMutex::~CZKMutex() {
  if (kInPlace)
    MutexIn(m_storage).~mutex();
  else
    delete &MutexIn(m_storage);
}

void CZKMutex::Lock() ZK_NO_THREAD_SAFETY_ANALYSIS { MutexIn(m_storage).lock(); }

void CZKMutex::Unlock() ZK_NO_THREAD_SAFETY_ANALYSIS { MutexIn(m_storage).unlock(); }
