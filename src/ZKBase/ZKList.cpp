// SPDX-License-Identifier: Apache-2.0
// CZKList: a doubly linked list of item pointers, its nodes taken from blocks
// of its own (below). The list owns its items: RemoveAll and the destructor
// pass each one to OnDataFree, and RemoveHead hands one back to the caller.
//
// Copies: with an item size (SetItemSize) every item is copied into a new C
// heap block of that size, so the copy owns blocks of its own; without one the
// copy has no items. No block is ever shared between two lists.
//
// Nodes: the construction argument (grow) is the size of the first block of
// nodes; each further block is twice as large, up to 1024 nodes, so that a
// list filled with a thousand records asks the heap for a handful of blocks
// instead of a thousand nodes. A removed node goes back to the list's free
// nodes; RemoveAll and the destructor release the blocks.
#include "ZKBase/ZKBase.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint32_t kMaxNodeBlock = 1024;

struct NodeBlock {
  NodeBlock* next;
  ZKLISTNODE nodes[1];
};

}  // namespace

CZKList::CZKList(int grow)
    : m_head(0),
      m_tail(0),
      m_count(0),
      m_grow(grow),
      m_itemsize(0),
      m_nodeblocks(0),
      m_freenodes(0),
      m_nextblock(0) {}

CZKList::CZKList(const CZKList& other)
    : m_head(0),
      m_tail(0),
      m_count(0),
      m_grow(other.m_grow),
      m_itemsize(other.m_itemsize),
      m_nodeblocks(0),
      m_freenodes(0),
      m_nextblock(0) {
  CopyItems(other);
}

ZKLISTNODE* CZKList::TakeNode() {
  if (!m_freenodes) {
    uint32_t n = m_nextblock;
    if (n == 0) n = m_grow > 0 ? (uint32_t)m_grow : 1;
    if (n > kMaxNodeBlock) n = kMaxNodeBlock;
    NodeBlock* block = (NodeBlock*)malloc(sizeof(NodeBlock) + (n - 1) * sizeof(ZKLISTNODE));
    if (!block) return 0;
    block->next = (NodeBlock*)m_nodeblocks;
    m_nodeblocks = block;
    for (uint32_t i = n; i-- > 0;) GiveNode(&block->nodes[i]);
    m_nextblock = n * 2;
  }
  ZKLISTNODE* node = m_freenodes;
  m_freenodes = node->next;
  return node;
}

void CZKList::GiveNode(ZKLISTNODE* node) {
  node->next = m_freenodes;
  m_freenodes = node;
}

void CZKList::FreeNodeBlocks() {
  NodeBlock* block = (NodeBlock*)m_nodeblocks;
  while (block) {
    NodeBlock* next = block->next;
    free(block);
    block = next;
  }
  m_nodeblocks = 0;
  m_freenodes = 0;
  m_nextblock = 0;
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
  ZKLISTNODE* node = TakeNode();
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
  GiveNode(node);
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
    GiveNode(node);
    node = next;
  }
  // Invariant: every node is free once the list is empty, so its blocks can
  // go (an OnDataFree that added items keeps them).
  if (!m_head) FreeNodeBlocks();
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
