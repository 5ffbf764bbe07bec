// SPDX-License-Identifier: Apache-2.0
// CZKCondition: a condition variable whose waits release and take again a
// CZKMutex, so that code that waits keeps the checked mutex type and its
// lock annotations (ZK_GUARDED_BY, ZK_REQUIRES) all the way through.
//
// Header only, and not among the installed headers: it adds no symbol to
// ZKBase and asks the C++ library of the code that includes it for
// std::condition_variable_any, which waits on any lockable. CZKMutex keeps
// its std::mutex in its own storage or on the heap (ZKMutex.cpp), so a
// std::condition_variable, which needs that std::mutex itself, cannot be had.
//
// Thread safety: every call may come from any thread. Each wait needs the
// mutex held (ZK_REQUIRES) and returns with it held again. A wait may end
// without a Signal (a spurious wakeup): callers wait in a loop on their own
// predicate, read under the mutex, as with every condition variable.
#ifndef ZKBASE_ZKCONDITION_H
#define ZKBASE_ZKCONDITION_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>

#include "ZKBase/ZKBase.h"

class CZKCondition {
public:
  typedef std::chrono::steady_clock Clock;

  CZKCondition() {}

  // A deadline ms milliseconds from now, on the clock WaitUntil waits by.
  static Clock::time_point After(uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

  void Wait(CZKMutex& mutex) ZK_REQUIRES(mutex) {
    Lockable held(mutex);
    m_cond.wait(held);
  }
  // False when the deadline has passed (timed out); true when woken before.
  bool WaitUntil(CZKMutex& mutex, Clock::time_point deadline) ZK_REQUIRES(mutex) {
    Lockable held(mutex);
    return m_cond.wait_until(held, deadline) == std::cv_status::no_timeout;
  }
  bool WaitFor(CZKMutex& mutex, uint32_t ms) ZK_REQUIRES(mutex) { return WaitUntil(mutex, After(ms)); }

  void Signal() { m_cond.notify_one(); }     // wakes one waiter, if any
  void SignalAll() { m_cond.notify_all(); }  // wakes every waiter

private:
  CZKCondition(const CZKCondition&) = delete;
  CZKCondition& operator=(const CZKCondition&) = delete;

  // The mutex as std::condition_variable_any sees it; the waits unlock and
  // lock it inside the C++ library, where the analysis cannot follow: to the
  // caller the mutex stays held throughout (ZK_REQUIRES above).
  class Lockable {
  public:
    explicit Lockable(CZKMutex& mutex) : m_mutex(mutex) {}
    void lock() ZK_NO_THREAD_SAFETY_ANALYSIS { m_mutex.Lock(); }
    void unlock() ZK_NO_THREAD_SAFETY_ANALYSIS { m_mutex.Unlock(); }

  private:
    CZKMutex& m_mutex;
  };

  std::condition_variable_any m_cond;
};

#endif  // ZKBASE_ZKCONDITION_H
