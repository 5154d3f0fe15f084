// Character references decoded by the HTML parser itself.
#include <myhtml/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "webtools/html_markdown.h"
#include "webtools/html_markdown_internal.h"

namespace velmor::webtools {

using html_markdown::MH;
using html_markdown::Parser;
using html_markdown::ThreadParser;
using html_markdown::TreeLease;

// Lets the parser decode the references, then joins the text of every text node in document order.
std::string decodeHTMLEntities(std::string_view text) {
  // Without "&" there is no reference, so the text is copied without setting up a parser.
  if (text.find('&') == std::string_view::npos) return std::string(text);
  Parser& parser = ThreadParser();
  // Every "<" escaped, so the parser sees nothing but text.
  std::string input;
  input.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '<') {
      input.append("&lt;");
    } else {
      input.push_back(c);
    }
  }
  // With no parser handle the lease holds no tree. On that or a failed parse, the text comes back
  // undecoded.
  TreeLease tree(parser, input.size());
  if (tree.get() == nullptr ||
      MH().parse(tree.get(), MyENCODING_UTF_8, input.data(), input.size()) != 0) {
    return std::string(text);
  }
  std::string out;
  // Depth-first walk with an explicit stack. Children are pushed in reverse so the first child is
  // popped first, keeping document order without recursion.
  std::vector<myhtml_tree_node_t*> stack{MH().tree_get_document(tree.get())};
  while (!stack.empty()) {
    myhtml_tree_node_t* node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    if (MH().node_tag_id(node) == MyHTML_TAG__TEXT) {
      size_t len = 0;
      const char* data = MH().node_text(node, &len);
      if (data != nullptr) out.append(data, len);
    }
    std::vector<myhtml_tree_node_t*> children;
    for (auto* c = MH().node_child(node); c != nullptr; c = MH().node_next(c)) children.push_back(c);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return out;
}

}  // namespace velmor::webtools
