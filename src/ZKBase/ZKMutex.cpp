// CZKMutex: a thin, non-recursive wrapper around std::mutex. Locking a mutex
// that the calling thread already holds deadlocks; the engine never does.
#include "ZKBase/ZKBase.h"

// The wrapper is where the annotated capability meets the unannotated
// std::mutex, so the analysis has nothing to check inside it.
#if defined(__clang__)
#  define ZK_NO_THREAD_SAFETY_ANALYSIS __attribute__((no_thread_safety_analysis))
#else
#  define ZK_NO_THREAD_SAFETY_ANALYSIS
#endif

CZKMutex::CZKMutex() {}

CZKMutex::~CZKMutex() {}

void CZKMutex::Lock() ZK_NO_THREAD_SAFETY_ANALYSIS { m_mutex.lock(); }

void CZKMutex::Unlock() ZK_NO_THREAD_SAFETY_ANALYSIS { m_mutex.unlock(); }
