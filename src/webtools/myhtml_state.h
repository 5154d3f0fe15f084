// Facts about a MyHTML tree that its public header does not give: the
// parser's stack of open elements, the nodes it still refers to, and
// whether the tokenizer is between tags.
// Kept apart because MyHTML's full headers cannot share a file with its
// public one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct myhtml_tree;
struct myhtml_tree_node;

namespace velmor::webtools {

// Looks up the library functions used here (once); false with the reason
// when MyHTML cannot be loaded. Called before any of the others.
bool LoadTreeFunctions(std::string& error);

// The elements the parser holds open, bottom (html) first; their count.
size_t OpenElements(myhtml_tree* tree, myhtml_tree_node* const** list);

// Every node the parser still refers to and may read or change as more
// input comes: open elements, remembered formatting elements, the html,
// head, body and form elements, the document. Appended to out.
void ReferencedNodes(myhtml_tree* tree, std::vector<myhtml_tree_node*>& out);

// Takes node and everything under it out of the tree and gives their
// memory back to the tree for the nodes still to come. Their text and
// attribute strings are left where they are: the parser's store of free
// strings is searched one by one, so handing it thousands would cost more
// than keeping them.
void FreeSubtree(myhtml_tree_node* node);

// The tokenizer is in a text state (ordinary text, or the raw text of
// script, style, textarea, title and the like), not inside a tag, comment
// or doctype.
bool TokenizerBetweenTags(myhtml_tree* tree);

}  // namespace velmor::webtools
