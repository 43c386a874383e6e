#include "lib/misc/dblLnkLst.h"

void DblLnkLst_Init(DblLnkLst_Links *link) {
  link->next = link;
  link->prev = link;
}

// Puts the ring that starts at ring just before at. A self-linked ring is a
// single member.
static void DblLnkLstSpliceBefore(DblLnkLst_Links *at, DblLnkLst_Links *ring) {
  DblLnkLst_Links *before = at->prev;
  DblLnkLst_Links *ringLast = ring->prev;
  at->prev = ringLast;
  ringLast->next = at;
  ring->prev = before;
  before->next = ring;
}

void DblLnkLst_Link(DblLnkLst_Links *link, DblLnkLst_Links *member) {
  DblLnkLstSpliceBefore(link->next, member);
}

void DblLnkLst_LinkLast(DblLnkLst_Links *head, DblLnkLst_Links *member) {
  DblLnkLstSpliceBefore(head, member);
}

void DblLnkLst_Unlink(DblLnkLst_Links *member) {
  member->prev->next = member->next;
  member->next->prev = member->prev;
  DblLnkLst_Init(member);
}
