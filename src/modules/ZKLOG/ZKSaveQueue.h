// SPDX-License-Identifier: Apache-2.0
// CZKSaveQueue: the shared saves of one writer (IDiskLog::SaveShared): the
// callers waiting for a save to cover their records, whether a shared save
// is in its I/O, and the count of save ends that waiters sleep on.
//
// Locks (the order is written once, in ZKLogTypes.h): the writer's m_lock
// guards the queue as a whole (the writer declares it so), and every call
// runs with it held. m_mutex guards only m_ends: it is taken inside m_lock
// to count an end, and held by a waiter only until it sleeps (Wait), so an
// end between the release of m_lock and the sleep is seen.
//
// Invariants: at most one shared save is in its I/O (BeginSave asserts
// it); a waiter is in the queue from Push until the save that took it
// (TakeAll) sets its result and done, which Complete does before it wakes
// anyone, so a waiter never leaves its caller's stack while linked.
#ifndef ZKLOG_ZKSAVEQUEUE_H
#define ZKLOG_ZKSAVEQUEUE_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "ZKBase/ZKBase.h"

class CZKSaveQueue {
public:
  // A caller waiting for a save to cover its records; lives on its stack.
  struct Waiter {
    Waiter* next;
    int32_t result;
    bool done;
  };

  CZKSaveQueue() : m_waiters(0), m_saving(false), m_ends(0) {}

  // Queues `waiter` (result 0, not done) in front of the others.
  void Push(Waiter* waiter);
  // The callers queued so far, for the save that is about to start; the
  // queue is empty afterwards.
  Waiter* TakeAll();
  const Waiter* Head() const { return m_waiters; }

  // A shared save has released the writer's lock for its I/O.
  bool Saving() const { return m_saving; }
  void BeginSave();
  void EndSave();

  // Hands `result` to every waiter of `batch` (may be null), counts a save
  // end, and wakes every waiter (the later ones look again).
  void Complete(Waiter* batch, int32_t result);
  // Releases `writer` (the writer's m_lock, held) until the next save end,
  // then takes it again.
  void Wait(CZKMutex& writer) ZK_REQUIRES(writer);

private:
  CZKSaveQueue(const CZKSaveQueue&) = delete;
  CZKSaveQueue& operator=(const CZKSaveQueue&) = delete;

  Waiter* m_waiters;
  bool m_saving;
  std::mutex m_mutex;
  std::condition_variable m_ended;
  // Save ends: raised by Complete with the writer's lock held, under m_mutex.
  uint64_t m_ends;
};

#endif  // ZKLOG_ZKSAVEQUEUE_H
