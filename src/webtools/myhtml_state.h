// Two facts about a MyHTML tree that its public header does not give: the
// parser's stack of open elements and whether the tokenizer is between tags.
// Kept apart because MyHTML's full headers cannot share a file with its
// public one.
#pragma once

#include <cstddef>

struct myhtml_tree;
struct myhtml_tree_node;

namespace velmor::webtools {

// The elements the parser holds open, bottom (html) first; their count.
size_t OpenElements(myhtml_tree* tree, myhtml_tree_node* const** list);

// The tokenizer is in a text state (ordinary text, or the raw text of
// script, style, textarea, title and the like), not inside a tag, comment
// or doctype.
bool TokenizerBetweenTags(myhtml_tree* tree);

}  // namespace velmor::webtools
