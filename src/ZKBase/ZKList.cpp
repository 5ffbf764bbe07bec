// CZKList: a doubly linked list of item pointers. Nodes come from the C heap,
// one per item. The list owns its items: RemoveAll and the destructor pass
// each one to OnDataFree, and RemoveHead hands one back to the caller.
//
// Copies: with an item size (SetItemSize) every item is copied into a new C
// heap block of that size, so the copy owns blocks of its own; without one the
// copy has no items. No block is ever shared between two lists.
//
// The construction argument (grow) is kept for compatibility; nodes are taken
// one at a time.
#include "ZKBase/ZKBase.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

CZKList::CZKList(int grow) : m_head(0), m_tail(0), m_count(0), m_grow(grow), m_itemsize(0) {}

CZKList::CZKList(const CZKList& other)
    : m_head(0), m_tail(0), m_count(0), m_grow(other.m_grow), m_itemsize(other.m_itemsize) {
  CopyItems(other);
}

CZKList& CZKList::operator=(const CZKList& other) {
  if (this == &other) return *this;
  RemoveAll();
  // The items now held are the other list's size; a source without a size
  // gives no items, and this list keeps the size its class set.
  if (other.m_itemsize != 0) m_itemsize = other.m_itemsize;
  CopyItems(other);
  return *this;
}

// A derived class that replaces OnDataFree must call RemoveAll in its own
// destructor: by the time this one runs, only CZKList::OnDataFree is left.
CZKList::~CZKList() { RemoveAll(); }

void CZKList::OnDataFree(void* item) { free(item); }

bool CZKList::AddTail(void* item) {
  ZKLISTNODE* node = (ZKLISTNODE*)malloc(sizeof(ZKLISTNODE));
  if (!node) return false;
  node->next = 0;
  node->prev = m_tail;
  node->data = item;
  if (m_tail) {
    m_tail->next = node;
  } else {
    m_head = node;
  }
  m_tail = node;
  ++m_count;
  return true;
}

void* CZKList::RemoveHead() {
  ZKLISTNODE* node = m_head;
  if (!node) return 0;
  m_head = node->next;
  if (m_head) {
    m_head->prev = 0;
  } else {
    m_tail = 0;
  }
  --m_count;
  void* item = node->data;
  free(node);
  return item;
}

void CZKList::RemoveAll() {
  // Detach the chain first, so the list is consistent (empty) whatever
  // OnDataFree does.
  ZKLISTNODE* node = m_head;
  m_head = 0;
  m_tail = 0;
  m_count = 0;
  while (node) {
    ZKLISTNODE* next = node->next;
    OnDataFree(node->data);
    free(node);
    node = next;
  }
}

// Appends a copy of every item of other, each other.m_itemsize bytes in a new
// C heap block; nothing when other has no item size. Stops at the first block
// or node that cannot be had.
void CZKList::CopyItems(const CZKList& other) {
  assert(this != &other);
  uint32_t size = other.m_itemsize;
  if (size == 0) return;
  for (ZKLISTNODE* node = other.m_head; node; node = node->next) {
    void* copy = 0;
    if (node->data) {
      copy = malloc(size);
      if (!copy) return;
      memcpy(copy, node->data, size);
    }
    if (!AddTail(copy)) {
      free(copy);
      return;
    }
  }
}
