#include "webtools/myhtml_state.h"

#include <myhtml/myhtml.h>

namespace velmor::webtools {

size_t OpenElements(myhtml_tree* tree, myhtml_tree_node* const** list) {
  myhtml_tree_list_t* open = tree->open_elements;
  if (open == nullptr || open->list == nullptr) {
    *list = nullptr;
    return 0;
  }
  *list = open->list;
  return open->length;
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
