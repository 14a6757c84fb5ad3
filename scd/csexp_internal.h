// Internal to the modules that build and read S-expression trees
// (csexp.cpp, keyconvert.cpp): the owner of a tree and the walks along one.
#pragma once

#include "csexp.h"

#include <memory>
#include <vector>

namespace csexp {

using Bytes = std::vector<unsigned char>;

struct TreeDeleter {
    void operator()(CSExp *node) const { CSExpFree(node); }
};
using Tree = std::unique_ptr<CSExp, TreeDeleter>;

// A list: parsed as one, or a node with children.
bool IsList(const CSExp *node);
// The list itself (not its first element) named name, from node along its
// siblings; null when none.
const CSExp *FindList(const CSExp *node, const char *name);

}  // namespace csexp
