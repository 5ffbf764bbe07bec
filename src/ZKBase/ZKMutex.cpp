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

// Invariant: the storage holds exactly one std::mutex, suitably aligned.
static_assert(sizeof(std::mutex) == ZKBASE_MUTEX_SIZE, "ZKBASE_MUTEX_SIZE is the size of std::mutex");
static_assert(alignof(std::mutex) <= alignof(void*), "CZKMutex storage is pointer-aligned");

namespace {
std::mutex& MutexIn(unsigned char* storage) { return *std::launder(reinterpret_cast<std::mutex*>(storage)); }
}  // namespace

CZKMutex::CZKMutex() { new (m_storage) std::mutex(); }

CZKMutex::~CZKMutex() { MutexIn(m_storage).~mutex(); }

void CZKMutex::Lock() ZK_NO_THREAD_SAFETY_ANALYSIS { MutexIn(m_storage).lock(); }

void CZKMutex::Unlock() ZK_NO_THREAD_SAFETY_ANALYSIS { MutexIn(m_storage).unlock(); }
