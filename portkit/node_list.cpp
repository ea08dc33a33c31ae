// CNodeList: a singly linked list of data pointers.
#include "portkit/utility.h"

// Links nodes through next_, the caller keeping the head pointer; data pointers are only compared,
// and deleting a node leaves its data alone.
CNodeList::CNodeList() : data_(nullptr), next_(nullptr) {}
CNodeList::CNodeList(void* data) : data_(data), next_(nullptr) {}
CNodeList::~CNodeList() = default;

CNodeList* CNodeList::AddList(CNodeList** head) {
    next_ = nullptr;
    // GetLast needs a node to start from, so an empty list takes this one as its head.
    if (!*head)
        *head = this;
    else
        (*head)->GetLast()->next_ = this;
    return this;
}

CNodeList* CNodeList::GetLast() {
    CNodeList* node = this;
    while (node->next_) node = node->next_;
    return node;
}

CNodeList* CNodeList::FindData(void* data) {
    for (CNodeList* node = this; node; node = node->next_)
        if (node->data_ == data) return node;
    return nullptr;
}

BOOL CNodeList::DeleteData(CNodeList** head, void* data) {
    // The search starts at this node, not at *head, so earlier nodes holding the same data are
    // passed over.
    CNodeList* doomed = FindData(data);
    if (!doomed || !head || !*head) return FALSE;
    if (*head == doomed) {
        *head = doomed->next_;
    } else {
        CNodeList* before = *head;
        while (before && before->next_ != doomed) before = before->next_;
        if (!before) return FALSE;  // not in the list that starts at *head
        before->next_ = doomed->next_;
    }
    delete doomed;
    return TRUE;
}

void CNodeList::RemoveAll() {
    CNodeList* node = this;
    while (node) {
        // Taken before the delete, which destroys this very object on the first pass.
        CNodeList* next = node->next_;
        delete node;
        node = next;
    }
}
