#pragma once

#include "common/TreeId.h"

#include <cstdint>

// The server-side state a storage command is made against: none, one (tree, number) pair, or two.
// The kind of two pairs is 3, not 2, as the wire form has it.
struct Revision {
    uint8_t kind = 0;
    TreeId first_tree;
    TreeId second_tree;
    uint64_t first_number = 0;
    uint64_t second_number = 0;

    Revision() = default;
    Revision(const TreeId& tree, uint64_t number) : kind(1), first_tree(tree), first_number(number) {}
    Revision(const TreeId& tree1, uint64_t number1, const TreeId& tree2, uint64_t number2)
        : kind(3), first_tree(tree1), second_tree(tree2), first_number(number1), second_number(number2) {}

    // Kind 0 whose trees carry the marker FF 00 .. 00; a kind-0 revision carries no pair on the
    // wire, so the marker never travels.
    static Revision MarkedNone() {
        Revision r;
        r.first_tree.data()[0] = 0xFF;
        r.second_tree.data()[0] = 0xFF;
        return r;
    }

    uint64_t GetNumber() const { return first_number; }
};
