// Declarations shared by the files of the HTML to Markdown converter
// (html_markdown*.cpp); not for other modules.
#pragma once

#include <myhtml/api.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::webtools::html_markdown {

// ---- Limits that keep any input linear ------------------------------------------

// Tags nested deeper than this are left out before parsing: HTML5 tree
// building checks element scopes by walking the stack of open elements, so
// each tag costs time in proportion to the depth.
inline constexpr int kParseDepth = 256;
// Elements deeper than this in the tree are walked as plain containers.
inline constexpr size_t kWalkDepth = 320;
// List items are indented for at most this many levels beyond the first,
// and quotations nest their "> " marks at most this deep.
inline constexpr int kMaxIndentLevels = 16;
inline constexpr int kMaxQuoteDepth = 16;

inline bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
inline bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- The nesting pre-pass (html_markdown_nesting.cpp) ---------------------------------

// Leaves out the start tags that would nest more than max_depth elements
// deep, with their end tags (limitNesting). Returns the filtered text, or
// nullopt when nothing had to go.
std::optional<std::string> LimitNesting(std::string_view s, int max_depth);

// ---- MyHTML (html_markdown_myhtml.cpp) -------------------------------------------------

// MyHTML's functions, looked up in libmodest when the first page is
// converted: a program that converts no page never maps the library.
#define VELMOR_MYHTML_FUNCTIONS(X)                                                           \
  X(create) X(init) X(destroy) X(tree_create) X(tree_init) X(tree_clean) X(tree_destroy)     \
  X(tree_get_document) X(attribute_by_key) X(attribute_value) X(node_parent) X(node_next)    \
  X(node_child) X(node_tag_id) X(node_text) X(encoding_set) X(parse) X(parse_chunk)          \
  X(parse_chunk_end)

struct MyHTMLFunctions {
#define VELMOR_MYHTML_MEMBER(name) decltype(&::myhtml_##name) name = nullptr;
  VELMOR_MYHTML_FUNCTIONS(VELMOR_MYHTML_MEMBER)
#undef VELMOR_MYHTML_MEMBER
};

// The functions, on a thread whose parser has been set up (which loaded
// them).
const MyHTMLFunctions& MH();

// One parser per thread, made on first use, with one spare tree that small
// pages reuse (a fresh tree costs its memory pages anew; a tree that held a
// large page is not kept, so no thread holds on to that much memory).
struct Parser {
  myhtml_t* handle = nullptr;
  myhtml_tree_t* spare = nullptr;
  std::string failure;  // why there is no handle
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

Parser& ThreadParser();

// A tree for one parse of `size` bytes, back to the spare slot afterwards.
class TreeLease {
 public:
  TreeLease(Parser& parser, size_t size);
  ~TreeLease();
  TreeLease(const TreeLease&) = delete;
  TreeLease& operator=(const TreeLease&) = delete;
  myhtml_tree_t* get() const { return tree_; }
  // A tree whose parse was left unfinished is not kept for reuse.
  void Unfinished(bool unfinished) { reusable_ = !unfinished; }

 private:
  Parser& parser_;
  bool small_;
  bool reusable_ = true;
  myhtml_tree_t* tree_ = nullptr;
};

// The attribute `key` of an element; empty when it has none.
std::string_view Attr(myhtml_tree_node_t* node, std::string_view key);

// ---- The walk (html_markdown_walk.cpp) -------------------------------------------------

// What an element's opening did, so its closing can undo it.
enum class Action {
  kNone,       // nothing to do at the end
  kBlockEnd,   // append "\n"
  kList,       // ul: depth back
  kOrdered,    // ol: depth back, counter popped
  kEmphasis,   // pop marker and buffer
  kLink,       // pop flag (and target and buffer)
  kCode,       // append "`"
  kPre,        // leave the preformatted block
  kQuote,      // pop buffer, prefix lines
  kTable,      // pop the table
  kRow,        // write the row
  kCell,       // pop buffer into the row
};

struct Table {
  std::vector<std::string> cells;
  bool header_written = false;
  int open_cells = 0;
};

// A set of nodes, looked up by address.
class NodeSet {
 public:
  NodeSet() = default;
  explicit NodeSet(std::vector<myhtml_tree_node_t*> nodes) : nodes_(std::move(nodes)) {
    std::sort(nodes_.begin(), nodes_.end());
    nodes_.erase(std::unique(nodes_.begin(), nodes_.end()), nodes_.end());
  }
  bool Has(myhtml_tree_node_t* node) const {
    return std::binary_search(nodes_.begin(), nodes_.end(), node);
  }

 private:
  std::vector<myhtml_tree_node_t*> nodes_;
};

// The elements still open when the parser stopped in the middle of a page
// (its stack of open elements), and the document. Later input can only add
// to the end of these, except for the ones the walk must not enter (see
// EnterableOpen).
NodeSet OpenSet(myhtml_tree_t* tree);

// The nodes the parser still refers to, and everything holding them: what
// a walk in the middle of a page must not free.
NodeSet KeptSet(myhtml_tree_t* tree);

class Converter {
 public:
  // Walks the tree, its text (before tidying) gathering in the converter.
  // With `open` (a tree the parser has not finished), the walk stops at the
  // first node that later input could still change, stopped() tells that
  // it did, and the next call goes on from there. With `kept`, every node
  // walked is freed unless kept holds it.
  void Walk(myhtml_tree_node_t* document, const NodeSet* open = nullptr,
            const NodeSet* kept = nullptr);

  // The text walked so far, handed over.
  std::string TakeText() { return buffers_.empty() ? std::string() : std::move(buffers_.front()); }
  // The text walked so far (without what open emphasis, links, quotations
  // and cells still hold).
  std::string_view Text() const {
    return buffers_.empty() ? std::string_view() : std::string_view(buffers_.front());
  }

  bool stopped() const { return stopped_; }

  static std::string Tidy(std::string doc);

 private:
  // The steps of the walk, defined in html_markdown_walk.cpp and used only
  // there: inline, so that the compiler may fold them into the walk's loop.
  static inline bool Settled(const NodeSet& open, myhtml_tree_node_t* parent,
                             myhtml_tree_node_t* child, myhtml_tag_id_t tag);

  std::string& Out() { return buffers_.back(); }

  inline void Text(myhtml_tree_node_t* node);
  inline std::optional<Action> Open(myhtml_tree_node_t* node, myhtml_tag_id_t tag);
  inline void Close(myhtml_tree_node_t*, Action action);
  inline std::string PopBuffer();
  // An emphasis opened with its marker; its text is gathered apart.
  inline Action OpenEmphasis(const char* marker);
  // A list of either kind entered (kind: kList or kOrdered) and left; the
  // outermost one stands on lines of its own.
  inline Action OpenList(Action kind);
  inline void CloseList();
  inline void CloseLink();
  inline void CloseQuote();
  inline void Image(myhtml_tree_node_t* node);
  static inline std::string CellText(std::string_view inner);
  inline void WriteRow();

  std::vector<std::string> buffers_;
  std::vector<std::string> linkTargets_;
  std::vector<bool> linkFlags_;
  std::vector<std::string> markers_;
  std::vector<int> counters_;
  std::vector<Table> tables_;
  int listDepth_ = 0;
  int quoteDepth_ = 0;
  bool inPre_ = false;
  bool stopped_ = false;

  struct Frame {
    myhtml_tree_node_t* node;
    Action action;
    myhtml_tree_node_t* last_kept;  // the last child walked and left in the tree
  };
  std::vector<Frame> frames_;

  static inline void Walked(Frame& parent, myhtml_tree_node_t* child, const NodeSet* kept);
};

// ---- Tidying (html_markdown_tidy.cpp) ---------------------------------------------------

// Tidy of the start of a text: where the walk's text `raw` splits into a
// head and whatever follows, tidying the whole gives the tidied head
// followed by more. A split point starts a line with a letter or digit
// (no tidying rule reaches across such a point: they act on blank runs,
// line starts with "-", "*", "#" or a blank, and on "[![](<...>)](<...>)",
// whose two ">" must both lie before the point). Returns the tidied head
// up to the last such point, or nullopt when there is none.
std::optional<std::string> TidyHead(std::string_view raw);

// ---- Whole pages (html_markdown.cpp) -----------------------------------------------------

// Where the piece of `input` starting at `at` ends: between a ">" and a "<"
// at least `piece` bytes on, as a rule between two tags, so that no
// character, character reference or text run is split (the parser loses
// text after a reference cut in two); else at the end.
size_t PieceEnd(std::string_view input, size_t at, size_t piece);

// A <plaintext> start tag turns the rest of the page into text, and the
// parser does not carry that across pieces: such pages are parsed at once.
bool HasPlaintext(std::string_view html);

// Just past the "<" of the last root tag, or 0.
size_t AfterRootTags(std::string_view html);

}  // namespace velmor::webtools::html_markdown
