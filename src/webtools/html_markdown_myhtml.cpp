// MyHTML, loaded on the first page converted: its functions, one parser per
// thread and the trees it lends out.
#include <myhtml/api.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/shared_library.h"
#include "webtools/html_markdown_internal.h"
#include "webtools/myhtml_library.h"
#include "webtools/myhtml_state.h"

namespace velmor::webtools::html_markdown {

namespace {

// Expanding VELMOR_MYHTML_FUNCTIONS runs one VELMOR_RESOLVE_FUNCTION lookup per listed name, each
// with the "myhtml_" prefix, into the matching member of functions.
bool ResolveMyHTML(void* library, const std::string& what, MyHTMLFunctions& functions,
                   std::string& error) {
#define VELMOR_MYHTML_LOOKUP(name) VELMOR_RESOLVE_FUNCTION("myhtml_", name)
  VELMOR_MYHTML_FUNCTIONS(VELMOR_MYHTML_LOOKUP)
#undef VELMOR_MYHTML_LOOKUP
  return true;
}

// Opened by OpenMyHTML and resolved by ResolveMyHTML when first requested through Get.
platform::LazyLibrary<MyHTMLFunctions> g_myhtml(OpenMyHTML, "MyHTML", ResolveMyHTML);

// Trees for pages smaller than this are kept for reuse (see Parser).
constexpr size_t kReuseTreeBelow = 512 << 10;

}  // namespace

// Usable only once g_myhtml.Get has succeeded, as in a Parser whose handle is set.
const MyHTMLFunctions& MH() { return g_myhtml.Loaded(); }

Parser::Parser() {
  // On a load failure, failure holds the reason and handle stays null, which every caller checks.
  if (g_myhtml.Get(failure) == nullptr || !LoadTreeFunctions(failure)) return;
  handle = MH().create();
  // A handle that fails init is destroyed, so a non-null handle is always an initialised one.
  if (handle != nullptr && MH().init(handle, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != 0) {
    MH().destroy(handle);
    handle = nullptr;
  }
}

Parser::~Parser() {
  // The spare tree goes before the handle it was initialised with.
  if (spare != nullptr) MH().tree_destroy(spare);
  if (handle != nullptr) MH().destroy(handle);
}

Parser& ThreadParser() {
  // One per thread, built on first call and destroyed at thread exit.
  thread_local Parser parser;
  return parser;
}

TreeLease::TreeLease(Parser& parser, size_t size)
    : parser_(parser), small_(size < kReuseTreeBelow) {
  if (parser.handle == nullptr) return;
  // The spare is taken out of its slot, so two leases never hold the same tree.
  if (small_ && parser.spare != nullptr) {
    tree_ = parser.spare;
    parser.spare = nullptr;
    return;
  }
  tree_ = MH().tree_create();
  if (tree_ != nullptr && MH().tree_init(tree_, parser.handle) != 0) {
    MH().tree_destroy(tree_);
    tree_ = nullptr;
  }
}

TreeLease::~TreeLease() {
  if (tree_ == nullptr) return;
  // A tree is kept only when its page was small, its parse finished and the slot is free. It is
  // cleaned for the next page. A 600 KiB page passes kReuseTreeBelow, so its tree is destroyed.
  if (small_ && reusable_ && parser_.spare == nullptr) {
    MH().tree_clean(tree_);
    parser_.spare = tree_;
  } else {
    MH().tree_destroy(tree_);
  }
}

// An empty view both when the attribute is absent and when it has no value.
std::string_view Attr(myhtml_tree_node_t* node, std::string_view key) {
  myhtml_tree_attr_t* a = MH().attribute_by_key(node, key.data(), key.size());
  if (a == nullptr) return {};
  size_t len = 0;
  const char* v = MH().attribute_value(a, &len);
  return v == nullptr ? std::string_view() : std::string_view(v, len);
}

}  // namespace velmor::webtools::html_markdown
