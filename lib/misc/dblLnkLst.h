// Intrusive circular doubly linked lists.
//
// A list is a head link; every member is a link embedded in the record it
// chains, so linking and unlinking never allocate. A link that belongs to no
// list points at itself both ways.
#pragma once

#include <cstddef>

struct DblLnkLst_Links {
  DblLnkLst_Links *next;
  DblLnkLst_Links *prev;
};

void DblLnkLst_Init(DblLnkLst_Links *link);
// Inserts member (or the ring it starts) right after link; at the front when
// link is a list head.
void DblLnkLst_Link(DblLnkLst_Links *link, DblLnkLst_Links *member);
// Inserts member before head, i.e. at the end of the list.
void DblLnkLst_LinkLast(DblLnkLst_Links *head, DblLnkLst_Links *member);
// Takes member out of its list and leaves it self-linked.
void DblLnkLst_Unlink(DblLnkLst_Links *member);

inline bool DblLnkLst_IsLinked(const DblLnkLst_Links *link) { return link->next != link; }

// The record that embeds link as its member field (standard-layout records).
#define DblLnkLst_Container(link, type, field) \
  (reinterpret_cast<type *>(reinterpret_cast<char *>(link) - offsetof(type, field)))

// Walks the members of the list at head; the current member may be unlinked
// (the next one is fetched before the body runs).
#define DblLnkLst_ForEachSafe(cur, nxt, head) \
  for ((cur) = (head)->next, (nxt) = (cur)->next; (cur) != (head); (cur) = (nxt), (nxt) = (cur)->next)
