// SPDX-License-Identifier: Apache-2.0
// CZKSaveQueue: the waiters of a writer's shared saves (see ZKSaveQueue.h).
#include "ZKSaveQueue.h"

#include <assert.h>

void CZKSaveQueue::Push(Waiter* waiter) {
  waiter->next = m_waiters;
  waiter->result = 0;
  waiter->done = false;
  m_waiters = waiter;
}

CZKSaveQueue::Waiter* CZKSaveQueue::TakeAll() {
  Waiter* batch = m_waiters;
  m_waiters = 0;
  return batch;
}

void CZKSaveQueue::BeginSave() {
  assert(!m_saving);  // one shared save in its I/O at a time
  m_saving = true;
}

void CZKSaveQueue::EndSave() {
  assert(m_saving);
  m_saving = false;
}

void CZKSaveQueue::Complete(Waiter* batch, int32_t result) {
  while (batch) {
    Waiter* next = batch->next;
    assert(!batch->done);  // a save takes each waiter once
    batch->result = result;
    batch->done = true;
    batch = next;
  }
  {
    std::lock_guard<std::mutex> ends(m_mutex);
    m_ends++;
  }
  m_ended.notify_all();
}

// The count of ends is read with the writer's lock held, and every end
// changes it with that lock held: an end between the release of the lock
// and the sleep is seen.
void CZKSaveQueue::Wait(CZKMutex& writer) {
  std::unique_lock<std::mutex> ends(m_mutex);
  const uint64_t seen = m_ends;
  writer.Unlock();
  m_ended.wait(ends, [&] { return m_ends != seen; });
  ends.unlock();
  writer.Lock();
}
