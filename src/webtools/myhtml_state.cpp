/*
 * Reads MyHTML parser internals straight from the tree's structs and frees detached subtrees. Only
 * FreeSubtree calls into the library, through the two functions g_tree resolves lazily from the
 * shared handle. It uses the loaded table directly, so LoadTreeFunctions must have succeeded
 * first. The other helpers only read tree fields.
 */
#include "webtools/myhtml_state.h"

#include <myhtml/myhtml.h>

#include "platform/shared_library.h"
#include "webtools/myhtml_library.h"

namespace velmor::webtools {

namespace {

// The two library functions used here, declared by the full headers.
struct TreeFunctions {
  decltype(&::myhtml_node_delete_recursive) node_delete_recursive = nullptr;
  decltype(&::mcobject_async_free) async_free = nullptr;
};

bool ResolveTree(void* library, const std::string& what, TreeFunctions& functions,
                 std::string& error) {
  VELMOR_RESOLVE_FUNCTION("myhtml_", node_delete_recursive)
  VELMOR_RESOLVE_FUNCTION("mcobject_", async_free)
  return true;
}

platform::LazyLibrary<TreeFunctions> g_tree(OpenMyHTML, "MyHTML", ResolveTree);

}  // namespace

bool LoadTreeFunctions(std::string& error) { return g_tree.Get(error) != nullptr; }

size_t OpenElements(myhtml_tree* tree, myhtml_tree_node* const** list) {
  myhtml_tree_list_t* open = tree->open_elements;
  if (open == nullptr || open->list == nullptr) {
    *list = nullptr;
    return 0;
  }
  *list = open->list;
  return open->length;
}

void ReferencedNodes(myhtml_tree* tree, std::vector<myhtml_tree_node*>& out) {
  for (myhtml_tree_list_t* list : {tree->open_elements, tree->active_formatting, tree->other_elements}) {
    if (list == nullptr || list->list == nullptr) continue;
    // The lists are appended whole and the single nodes after them, so a node can appear twice,
    // such as the html element when it is both open and node_html.
    out.insert(out.end(), list->list, list->list + list->length);
  }
  for (myhtml_tree_node_t* node :
       {tree->document, tree->node_html, tree->node_head, tree->node_body, tree->node_form}) {
    if (node != nullptr) out.push_back(node);
  }
}

void FreeSubtree(myhtml_tree_node* node) {
  // Detach the strings of every token below and free their attributes,
  // then delete the lot.
  myhtml_tree_node_t* n = node;
  // Walks the subtree depth-first without recursion. It goes down to the first child, otherwise up
  // until it reaches a node below node that has a next sibling. Reaching node again ends the walk,
  // so node's own siblings are never visited.
  while (n != nullptr) {
    if (myhtml_token_node_t* token = n->token; token != nullptr) {
      // Clearing the data pointer is what leaves the text string where it is when the token is
      // deleted.
      token->str.data = nullptr;
      // Deleting a node frees its token but not the token's attributes.
      for (myhtml_token_attr_t* a = token->attr_first; a != nullptr;) {
        myhtml_token_attr_t* next = a->next;
        g_tree.Loaded().async_free(n->tree->token->attr_obj, a);
        a = next;
      }
      token->attr_first = nullptr;
      token->attr_last = nullptr;
    }
    if (n->child != nullptr) {
      n = n->child;
      continue;
    }
    while (n != node && n->next == nullptr) n = n->parent;
    n = n == node ? nullptr : n->next;
  }
  g_tree.Loaded().node_delete_recursive(node);
}

bool TokenizerBetweenTags(myhtml_tree* tree) {
  switch (tree->state) {
    case MyHTML_TOKENIZER_STATE_DATA:
    case MyHTML_TOKENIZER_STATE_RCDATA:
    case MyHTML_TOKENIZER_STATE_RAWTEXT:
    case MyHTML_TOKENIZER_STATE_SCRIPT_DATA:
    case MyHTML_TOKENIZER_STATE_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

}  // namespace velmor::webtools
