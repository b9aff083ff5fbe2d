// Doubly linked lists whose nodes carry their own link. One node can carry
// several links at different offsets and so be on several lists at once (a
// child device sits on its parent's list and on the driver-wide list).
//
// The lists take no lock: every operation runs under the lock that the
// owner of the list names.
#pragma once

#include "kbase.h"

struct IntrusiveList;

struct IntrusiveListLink {
    void* next;
    void* prev;
    IntrusiveList* owner;  // head of the list the node is on, null when on none
};

struct IntrusiveList {
    void* first;
    void* last;
    i32 linkOffset;  // where the IntrusiveListLink lies inside every node

    void Init(i32 offset) {
        first = nullptr;
        last = nullptr;
        linkOffset = offset;
    }

    IntrusiveListLink* LinkOf(void* node) const {
        return reinterpret_cast<IntrusiveListLink*>(static_cast<char*>(node) + linkOffset);
    }

    bool IsEmpty() const { return first == nullptr; }
    bool Contains(void* node) const { return LinkOf(node)->owner == this; }
    void* Next(void* node) const { return LinkOf(node)->next; }

    void Append(void* node) {
        IntrusiveListLink* link = LinkOf(node);
        link->owner = this;
        link->next = nullptr;
        link->prev = last;
        if (first == nullptr) {
            first = node;
        } else {
            LinkOf(last)->next = node;
        }
        last = node;
    }

    void* PopFront() {
        void* node = first;
        if (node == nullptr) return nullptr;
        IntrusiveListLink* link = LinkOf(node);
        first = link->next;
        if (first != nullptr) {
            LinkOf(first)->prev = nullptr;
        } else {
            last = nullptr;
        }
        link->next = nullptr;
        link->prev = nullptr;
        link->owner = nullptr;
        return node;
    }

    // Unlinks the node only when it is on this list.
    bool Remove(void* node) {
        IntrusiveListLink* link = LinkOf(node);
        if (link->owner != this) return false;
        if (link->prev != nullptr) {
            LinkOf(link->prev)->next = link->next;
        } else {
            first = link->next;
        }
        if (link->next != nullptr) {
            LinkOf(link->next)->prev = link->prev;
        } else {
            last = link->prev;
        }
        link->next = nullptr;
        link->prev = nullptr;
        link->owner = nullptr;
        return true;
    }
};

// Offset of a link member inside a node type, for IntrusiveList::Init. Node
// types are classes with a vtable and single inheritance, whose layout the
// compiler fixes, so offsetof is well defined for them here.
#define INTRUSIVE_LINK_OFFSET(type, member)                                  \
    ([]() -> i32 {                                                           \
        _Pragma("GCC diagnostic push")                                       \
        _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")             \
        return static_cast<i32>(offsetof(type, member));                     \
        _Pragma("GCC diagnostic pop")                                        \
    }())
