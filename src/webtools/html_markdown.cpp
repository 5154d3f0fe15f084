#include "webtools/html_markdown.h"

#include <myhtml/api.h>
#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/strings.h"
#include "core/url.h"
#include "platform/shared_library.h"
#include "webtools/myhtml_state.h"

namespace velmor::webtools {

namespace {

// ---- Limits that keep any input linear ------------------------------------------

// Tags nested deeper than this are left out before parsing: HTML5 tree
// building checks element scopes by walking the stack of open elements, so
// each tag costs time in proportion to the depth.
constexpr int kParseDepth = 256;
// Elements deeper than this in the tree are walked as plain containers.
constexpr size_t kWalkDepth = 320;
// List items are indented for at most this many levels beyond the first,
// and quotations nest their "> " marks at most this deep.
constexpr int kMaxIndentLevels = 16;
constexpr int kMaxQuoteDepth = 16;

using core::AsciiLower;

// Whether `name` (lower case) follows the "<" at i, letter case ignored.
bool NameAfter(std::string_view s, size_t i, std::string_view name) {
  return core::EqualFold(s.substr(i + 1, name.size()), name);
}

// Calls seen(i) for every "<" at i followed by a letter whose lower case
// is one of `letters` (one to three). Pages are read whole for a few tag
// names, so this looks at 16 bytes at a time.
template <typename Seen>
void ForEachTagStart(std::string_view html, std::string_view letters, Seen seen) {
  const char* s = html.data();
  size_t n = html.size();
  size_t i = 0;
  auto wanted = [letters](char c) {
    c = static_cast<char>(c | 0x20);
    return letters.find(c) != std::string_view::npos;
  };
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i l0 = _mm_set1_epi8(letters[0]);
  const __m128i l1 = _mm_set1_epi8(letters[letters.size() > 1 ? 1 : 0]);
  const __m128i l2 = _mm_set1_epi8(letters[letters.size() > 2 ? 2 : 0]);
  for (; i + 17 <= n; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i next = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1)), lower);
    __m128i letter = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, l0), _mm_cmpeq_epi8(next, l1)),
                                  _mm_cmpeq_epi8(next, l2));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lt), letter)));
    while (mask != 0) {
      seen(i + static_cast<size_t>(std::countr_zero(mask)));
      mask &= mask - 1;
    }
  }
#endif
  for (; i + 1 < n; ++i) {
    if (s[i] == '<' && wanted(s[i + 1])) seen(i);
  }
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- The nesting pre-pass ------------------------------------------------------------

// How the pre-pass counts an element (by its lower-case name).
enum class TagKind {
  kNests,         // counted
  kVoid,          // never has content
  kClosesItself,  // its start tag closes an open one of its kind, or it never nests
  kRawText,       // its content is text up to its end tag
};

// Up to eight bytes of a name as one number, so that names of one length
// compare in one step.
constexpr uint64_t Pack(std::string_view n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n.size() && i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(n[i])} << (8 * i);
  return v;
}

TagKind KindOf(std::string_view n) {
  if (n.size() > 8) return TagKind::kNests;
  uint64_t k = Pack(n);
  switch (n.size()) {  // names grouped by length, each group by number
    case 1:
      return k == Pack("p") ? TagKind::kClosesItself : TagKind::kNests;
    case 2:
      switch (k) {
        case Pack("br"): case Pack("hr"):
          return TagKind::kVoid;
        case Pack("li"): case Pack("dt"): case Pack("dd"): case Pack("tr"): case Pack("td"):
        case Pack("th"): case Pack("rb"): case Pack("rt"): case Pack("rp"):
          return TagKind::kClosesItself;
        default:
          return TagKind::kNests;
      }
    case 3:
      switch (k) {
        case Pack("col"): case Pack("img"): case Pack("wbr"):
          return TagKind::kVoid;
        case Pack("rtc"):
          return TagKind::kClosesItself;
        case Pack("xmp"):
          return TagKind::kRawText;
        default:
          return TagKind::kNests;
      }
    case 4:
      switch (k) {
        case Pack("area"): case Pack("base"): case Pack("link"): case Pack("meta"):
          return TagKind::kVoid;
        case Pack("html"): case Pack("head"): case Pack("body"):
          return TagKind::kClosesItself;
        default:
          return TagKind::kNests;
      }
    case 5:
      switch (k) {
        case Pack("embed"): case Pack("input"): case Pack("param"): case Pack("track"):
        case Pack("frame"): case Pack("image"):
          return TagKind::kVoid;
        case Pack("thead"): case Pack("tbody"): case Pack("tfoot"):
          return TagKind::kClosesItself;
        case Pack("style"): case Pack("title"):
          return TagKind::kRawText;
        default:
          return TagKind::kNests;
      }
    case 6:
      switch (k) {
        case Pack("source"): case Pack("keygen"):
          return TagKind::kVoid;
        case Pack("option"):
          return TagKind::kClosesItself;
        case Pack("script"): case Pack("iframe"):
          return TagKind::kRawText;
        default:
          return TagKind::kNests;
      }
    case 7:
      switch (k) {
        case Pack("bgsound"):
          return TagKind::kVoid;
        case Pack("caption"):
          return TagKind::kClosesItself;
        case Pack("noembed"):
          return TagKind::kRawText;
        default:
          return TagKind::kNests;
      }
    case 8:
      switch (k) {
        case Pack("basefont"):
          return TagKind::kVoid;
        case Pack("optgroup"): case Pack("colgroup"):
          return TagKind::kClosesItself;
        case Pack("noframes"): case Pack("textarea"):
          return TagKind::kRawText;
        default:
          return TagKind::kNests;
      }
    default:
      return TagKind::kNests;
  }
}

// Finds the end of a tag starting at `from` (just after its name): the
// index after its ">", or npos. self_closing tells whether it ended "/>".
size_t TagEnd(std::string_view s, size_t i, bool& self_closing) {
  self_closing = false;
  while (i < s.size()) {
    char c = s[i];
    if (c == '>') return i + 1;
    if (c == '/') {
      if (i + 1 < s.size() && s[i + 1] == '>') {
        self_closing = true;
        return i + 2;
      }
      ++i;
      continue;
    }
    if (IsAsciiSpace(c)) {
      ++i;
      continue;
    }
    // An attribute name, then maybe "=" and a value.
    while (i < s.size() && !IsAsciiSpace(s[i]) && s[i] != '>' && s[i] != '/' && s[i] != '=') ++i;
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && IsAsciiSpace(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      } else {
        while (i < s.size() && !IsAsciiSpace(s[i]) && s[i] != '>') ++i;
      }
    }
  }
  return std::string_view::npos;
}

size_t FindCaseless(std::string_view hay, std::string_view needle, size_t from) {
  while (from < hay.size()) {
    size_t lt = hay.find('<', from);
    if (lt == std::string_view::npos || lt + needle.size() > hay.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < needle.size() && same; ++k) {
      char c = hay[lt + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == needle[k];
    }
    if (same) return lt;
    from = lt + 1;
  }
  return std::string_view::npos;
}

// Returns the filtered text, or nullopt when nothing had to go.
std::optional<std::string> LimitNesting(std::string_view s, int max_depth) {
  std::vector<std::pair<size_t, size_t>> cut;  // spans left out
  int depth = 0;
  int dropped = 0;
  int foreign = 0;  // inside svg or math, where "/>" closes an element
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= s.size()) break;
    char next = s[lt + 1];
    if (next == '!' && s.compare(lt, 4, "<!--") == 0) {
      size_t end = s.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (next == '!' || next == '?') {
      size_t end = s.find('>', lt + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    bool is_end = next == '/';
    size_t name_start = lt + (is_end ? 2 : 1);
    if (name_start >= s.size() || !IsAsciiAlpha(s[name_start])) {
      i = lt + 1;
      continue;
    }
    size_t name_end = name_start;
    while (name_end < s.size() && !IsAsciiSpace(s[name_end]) && s[name_end] != '/' &&
           s[name_end] != '>') {
      ++name_end;
    }
    // The name in lower case; longer names than any listed are just
    // elements that nest.
    char lowered[16];
    size_t name_len = std::min<size_t>(name_end - name_start, sizeof lowered);
    for (size_t k = 0; k < name_len; ++k) {
      char c = s[name_start + k];
      lowered[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view name(lowered, name_len);
    bool self_closing = false;
    size_t end = TagEnd(s, name_end, self_closing);
    if (end == std::string_view::npos) break;
    i = end;
    TagKind kind = KindOf(name);
    bool uncounted = kind == TagKind::kVoid || kind == TagKind::kClosesItself;
    if (is_end) {
      if (name == "svg" || name == "math") foreign = std::max(0, foreign - 1);
      if (uncounted) continue;
      if (dropped > 0) {
        cut.emplace_back(lt, end);
        --dropped;
      } else if (depth > 0) {
        --depth;
      }
      continue;
    }
    if (name == "plaintext") break;
    if (kind == TagKind::kRawText) {
      size_t close = FindCaseless(s, "</" + std::string(name), end);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (uncounted) continue;
    if (self_closing && foreign > 0) continue;
    if (name == "svg" || name == "math") {
      if (self_closing) continue;
      ++foreign;
    }
    if (depth >= max_depth) {
      cut.emplace_back(lt, end);
      ++dropped;
      continue;
    }
    ++depth;
  }
  if (cut.empty()) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  for (auto [from, to] : cut) {
    out.append(s.substr(at, from - at));
    at = to;
  }
  out.append(s.substr(at));
  return out;
}

// ---- MyHTML ------------------------------------------------------------------------------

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

bool ResolveMyHTML(void* library, const std::string& what, MyHTMLFunctions& functions,
                   std::string& error) {
#define VELMOR_MYHTML_LOOKUP(name) VELMOR_RESOLVE_FUNCTION("myhtml_", name)
  VELMOR_MYHTML_FUNCTIONS(VELMOR_MYHTML_LOOKUP)
#undef VELMOR_MYHTML_LOOKUP
  return true;
}

platform::LazyLibrary<MyHTMLFunctions> g_myhtml(platform::kModestLibrary, "MyHTML", ResolveMyHTML);

// The functions, on a thread whose parser has been set up (which loaded
// them).
const MyHTMLFunctions& MH() { return g_myhtml.Loaded(); }

// One parser per thread, made on first use, with one spare tree that small
// pages reuse (a fresh tree costs its memory pages anew; a tree that held a
// large page is not kept, so no thread holds on to that much memory).
constexpr size_t kReuseTreeBelow = 512 << 10;

struct Parser {
  myhtml_t* handle = nullptr;
  myhtml_tree_t* spare = nullptr;
  std::string failure;  // why there is no handle
  Parser() {
    if (g_myhtml.Get(failure) == nullptr || !LoadTreeFunctions(failure)) return;
    handle = MH().create();
    if (handle != nullptr && MH().init(handle, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != 0) {
      MH().destroy(handle);
      handle = nullptr;
    }
  }
  ~Parser() {
    if (spare != nullptr) MH().tree_destroy(spare);
    if (handle != nullptr) MH().destroy(handle);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

Parser& ThreadParser() {
  thread_local Parser parser;
  return parser;
}

// A tree for one parse of `size` bytes, back to the spare slot afterwards.
class TreeLease {
 public:
  TreeLease(Parser& parser, size_t size) : parser_(parser), small_(size < kReuseTreeBelow) {
    if (parser.handle == nullptr) return;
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
  ~TreeLease() {
    if (tree_ == nullptr) return;
    if (small_ && reusable_ && parser_.spare == nullptr) {
      MH().tree_clean(tree_);
      parser_.spare = tree_;
    } else {
      MH().tree_destroy(tree_);
    }
  }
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

std::string_view Attr(myhtml_tree_node_t* node, std::string_view key) {
  myhtml_tree_attr_t* a = MH().attribute_by_key(node, key.data(), key.size());
  if (a == nullptr) return {};
  size_t len = 0;
  const char* v = MH().attribute_value(a, &len);
  return v == nullptr ? std::string_view() : std::string_view(v, len);
}

// ---- The walk ------------------------------------------------------------------------------

bool IsSkipped(myhtml_tag_id_t tag) {
  switch (tag) {
    case MyHTML_TAG_SCRIPT:
    case MyHTML_TAG_STYLE:
    case MyHTML_TAG_HEAD:
    case MyHTML_TAG_NOSCRIPT:
    case MyHTML_TAG_TEMPLATE:
    case MyHTML_TAG_NAV:
    case MyHTML_TAG_FOOTER:
    case MyHTML_TAG_ASIDE:
    case MyHTML_TAG_HEADER:
    case MyHTML_TAG_FORM:
    case MyHTML_TAG_DIALOG:
      return true;
    default:
      return false;
  }
}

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
NodeSet OpenSet(myhtml_tree_t* tree) {
  myhtml_tree_node_t* const* list = nullptr;
  size_t n = webtools::OpenElements(tree, &list);
  std::vector<myhtml_tree_node_t*> open;
  if (list != nullptr) open.assign(list, list + n);
  open.push_back(MH().tree_get_document(tree));
  return NodeSet(std::move(open));
}

// The nodes the parser still refers to, and everything holding them: what
// a walk in the middle of a page must not free.
NodeSet KeptSet(myhtml_tree_t* tree) {
  std::vector<myhtml_tree_node_t*> referenced;
  ReferencedNodes(tree, referenced);
  // Up from each, until a node met before: linear in the nodes kept.
  std::unordered_set<myhtml_tree_node_t*> seen;
  for (myhtml_tree_node_t* node : referenced) {
    for (myhtml_tree_node_t* n = node; n != nullptr && seen.insert(n).second;
         n = MH().node_parent(n)) {
    }
  }
  return NodeSet(std::vector<myhtml_tree_node_t*>(seen.begin(), seen.end()));
}

// Open elements whose opening is final: more input only appends children
// to them. Formatting elements (the parser may still move what they hold),
// tables (content may still be put before them) and anything else are not
// entered while open.
bool EnterableOpen(myhtml_tag_id_t tag) {
  switch (tag) {
    case MyHTML_TAG_HTML:
    case MyHTML_TAG_BODY:
    case MyHTML_TAG_DIV:
    case MyHTML_TAG_SECTION:
    case MyHTML_TAG_ARTICLE:
    case MyHTML_TAG_MAIN:
    case MyHTML_TAG_UL:
    case MyHTML_TAG_OL:
    case MyHTML_TAG_LI:
    case MyHTML_TAG_DL:
    case MyHTML_TAG_DT:
    case MyHTML_TAG_DD:
    case MyHTML_TAG_P:
    case MyHTML_TAG_H1:
    case MyHTML_TAG_H2:
    case MyHTML_TAG_H3:
    case MyHTML_TAG_H4:
    case MyHTML_TAG_H5:
    case MyHTML_TAG_H6:
    case MyHTML_TAG_BLOCKQUOTE:
    case MyHTML_TAG_PRE:
    case MyHTML_TAG_FIGURE:
    case MyHTML_TAG_FIGCAPTION:
    case MyHTML_TAG_SPAN:
    case MyHTML_TAG_CENTER:
    case MyHTML_TAG_ADDRESS:
    case MyHTML_TAG_DETAILS:
    case MyHTML_TAG_SUMMARY:
      return true;
    default:
      return false;
  }
}

class Converter {
 public:
  // Walks the tree, its text (before tidying) gathering in the converter.
  // With `open` (a tree the parser has not finished), the walk stops at the
  // first node that later input could still change, stopped() tells that
  // it did, and the next call goes on from there. With `kept`, every node
  // walked is freed unless kept holds it.
  void Walk(myhtml_tree_node_t* document, const NodeSet* open = nullptr,
            const NodeSet* kept = nullptr) {
    if (buffers_.empty()) {
      buffers_.emplace_back();
      frames_.push_back({document, Action::kNone, nullptr});
    }
    stopped_ = false;
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      // Children walked are gone from the tree or kept: the next one follows.
      myhtml_tree_node_t* child =
          top.last_kept != nullptr ? MH().node_next(top.last_kept) : MH().node_child(top.node);
      if (child == nullptr) {
        if (open != nullptr && open->Has(top.node)) {  // more children may come
          stopped_ = true;
          return;
        }
        Action action = top.action;
        myhtml_tree_node_t* node = top.node;
        frames_.pop_back();
        Close(node, action);
        if (!frames_.empty()) Walked(frames_.back(), node, kept);
        continue;
      }
      myhtml_tag_id_t tag = MH().node_tag_id(child);
      if (open != nullptr && !Settled(*open, top.node, child, tag)) {
        stopped_ = true;
        return;
      }
      if (tag == MyHTML_TAG__UNDEF || tag == MyHTML_TAG__END_OF_FILE) {
        frames_.push_back({child, Action::kNone, nullptr});
        continue;
      }
      if (tag == MyHTML_TAG__TEXT) {
        Text(child);
      } else if (tag != MyHTML_TAG__COMMENT && tag != MyHTML_TAG__DOCTYPE && !IsSkipped(tag) &&
                 !isUnlikelyNode(Attr(child, "class"), Attr(child, "id"))) {
        bool plain = frames_.size() > kWalkDepth;
        std::optional<Action> action = plain ? Action::kNone : Open(child, tag);
        if (action) {
          frames_.push_back({child, *action, nullptr});
          continue;
        }
        // else handled whole (img, blockquote)
      }
      Walked(top, child, kept);
    }
  }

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
  // Whether `child` of `parent` reads the same whatever input follows.
  static bool Settled(const NodeSet& open, myhtml_tree_node_t* parent,
                      myhtml_tree_node_t* child, myhtml_tag_id_t tag) {
    if (open.Has(child)) {
      // Dropped whole whatever it gets, or entered as it only grows.
      return IsSkipped(tag) || EnterableOpen(tag) ||
             isUnlikelyNode(Attr(child, "class"), Attr(child, "id"));
    }
    if (tag != MyHTML_TAG__TEXT || !open.Has(parent)) return true;
    // Text at the end of an open element may still grow, and so may text
    // just before an open table (the parser puts stray table content there).
    myhtml_tree_node_t* next = MH().node_next(child);
    return next != nullptr && !(open.Has(next) && !EnterableOpen(MH().node_tag_id(next)));
  }

  std::string& Out() { return buffers_.back(); }

  void Text(myhtml_tree_node_t* node) {
    size_t len = 0;
    const char* data = MH().node_text(node, &len);
    if (data == nullptr || len == 0) return;
    std::string_view text(data, len);
    if (in_pre_) {
      Out().append(text);
      return;
    }
    // Line breaks become blanks, runs of blanks and tabs one blank.
    std::string& out = Out();
    size_t before = out.size();
    bool blank = false;
    bool any = false;
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    for (size_t i = 0; i < text.size();) {
      size_t word = i;
      while (i < text.size() && !is_blank(text[i])) ++i;
      if (i > word) {
        if (blank) out.push_back(' ');
        out.append(text.substr(word, i - word));
        any = true;
      }
      blank = i < text.size();
      while (i < text.size() && is_blank(text[i])) ++i;
    }
    if (blank) out.push_back(' ');
    // Whitespace between the rows and cells of a table is not content.
    if (!any && !tables_.empty() && tables_.back().open_cells == 0) out.resize(before);
  }

  std::optional<Action> Open(myhtml_tree_node_t* node, myhtml_tag_id_t tag) {
    switch (tag) {
      case MyHTML_TAG_P:
        Out().append("\n\n");
        return Action::kBlockEnd;
      case MyHTML_TAG_H1:
      case MyHTML_TAG_H2:
      case MyHTML_TAG_H3:
      case MyHTML_TAG_H4:
      case MyHTML_TAG_H5:
      case MyHTML_TAG_H6:
        Out().append("\n\n");
        Out().append(static_cast<size_t>(tag - MyHTML_TAG_H1 + 1), '#');
        Out().push_back(' ');
        return Action::kBlockEnd;
      case MyHTML_TAG_BR:
        Out().push_back('\n');
        return Action::kNone;
      case MyHTML_TAG_HR:
        Out().append("\n\n---\n\n");
        return Action::kNone;
      case MyHTML_TAG_DIV:
      case MyHTML_TAG_SECTION:
      case MyHTML_TAG_ARTICLE:
      case MyHTML_TAG_FIGURE:
        return Action::kBlockEnd;
      case MyHTML_TAG_UL:
        if (list_depth_ == 0) Out().push_back('\n');
        ++list_depth_;
        return Action::kList;
      case MyHTML_TAG_OL:
        counters_.push_back(1);
        if (list_depth_ == 0) Out().push_back('\n');
        ++list_depth_;
        return Action::kOrdered;
      case MyHTML_TAG_LI: {
        Out().push_back('\n');
        if (list_depth_ > 1) {
          int levels = std::min(list_depth_ - 1, kMaxIndentLevels);
          Out().append(static_cast<size_t>(levels) * 4, ' ');
        }
        myhtml_tree_node_t* parent = MH().node_parent(node);
        if (parent != nullptr && MH().node_tag_id(parent) == MyHTML_TAG_OL && !counters_.empty()) {
          Out().append(std::to_string(counters_.back()++));
          Out().append(". ");
        } else {
          Out().append("- ");
        }
        return Action::kNone;
      }
      case MyHTML_TAG_A: {
        std::string target = normalizeAttr(Attr(node, "href"));
        if (!target.empty() && !isSafeHref(target)) target = "#";
        bool has = !target.empty();
        link_flags_.push_back(has);
        if (has) {
          link_targets_.push_back(std::move(target));
          buffers_.emplace_back();
        }
        return Action::kLink;
      }
      case MyHTML_TAG_B:
      case MyHTML_TAG_STRONG:
        markers_.push_back("**");
        buffers_.emplace_back();
        return Action::kEmphasis;
      case MyHTML_TAG_I:
      case MyHTML_TAG_EM:
        markers_.push_back("*");
        buffers_.emplace_back();
        return Action::kEmphasis;
      case MyHTML_TAG_S:
      case MyHTML_TAG_DEL:
        markers_.push_back("~~");
        buffers_.emplace_back();
        return Action::kEmphasis;
      case MyHTML_TAG_CODE:
        if (in_pre_) return Action::kNone;
        Out().push_back('`');
        return Action::kCode;
      case MyHTML_TAG_PRE:
        in_pre_ = true;
        Out().append("\n\n```\n");
        return Action::kPre;
      case MyHTML_TAG_BLOCKQUOTE:
        if (quote_depth_ >= kMaxQuoteDepth) return Action::kNone;
        ++quote_depth_;
        buffers_.emplace_back();
        return Action::kQuote;
      case MyHTML_TAG_IMG:
        Image(node);
        return std::nullopt;
      case MyHTML_TAG_TABLE:
        Out().append("\n\n");
        tables_.emplace_back();
        return Action::kTable;
      case MyHTML_TAG_TR:
        if (tables_.empty()) return Action::kNone;
        tables_.back().cells.clear();
        return Action::kRow;
      case MyHTML_TAG_TD:
      case MyHTML_TAG_TH:
        if (tables_.empty()) return Action::kNone;
        ++tables_.back().open_cells;
        buffers_.emplace_back();
        return Action::kCell;
      default:
        return Action::kNone;
    }
  }

  void Close(myhtml_tree_node_t*, Action action) {
    switch (action) {
      case Action::kNone:
        return;
      case Action::kBlockEnd:
        Out().push_back('\n');
        return;
      case Action::kList:
        --list_depth_;
        if (list_depth_ == 0) Out().push_back('\n');
        return;
      case Action::kOrdered:
        --list_depth_;
        counters_.pop_back();
        if (list_depth_ == 0) Out().push_back('\n');
        return;
      case Action::kEmphasis: {
        std::string marker = std::move(markers_.back());
        markers_.pop_back();
        std::string inner = PopBuffer();
        std::string_view text = core::TrimSpace(inner);
        if (text.empty()) return;
        std::string& out = Out();
        out.append(marker);
        out.append(text);
        out.append(marker);
        return;
      }
      case Action::kLink:
        CloseLink();
        return;
      case Action::kCode:
        Out().push_back('`');
        return;
      case Action::kPre:
        in_pre_ = false;
        Out().append("\n```\n\n");
        return;
      case Action::kQuote:
        --quote_depth_;
        CloseQuote();
        return;
      case Action::kTable:
        tables_.pop_back();
        Out().append("\n\n");
        return;
      case Action::kRow:
        WriteRow();
        return;
      case Action::kCell: {
        std::string inner = PopBuffer();
        --tables_.back().open_cells;
        tables_.back().cells.push_back(CellText(inner));
        return;
      }
    }
  }

  std::string PopBuffer() {
    std::string s = std::move(buffers_.back());
    buffers_.pop_back();
    return s;
  }

  void CloseLink() {
    bool has = link_flags_.back();
    link_flags_.pop_back();
    if (!has) return;
    std::string target = std::move(link_targets_.back());
    link_targets_.pop_back();
    std::string inner = PopBuffer();
    std::string_view text = core::TrimSpace(inner);
    std::string& out = Out();
    if (text.find('\n') == std::string_view::npos) {
      out.append("[").append(text).append("](").append(target).append(")");
      return;
    }
    // An anchor around several lines (an image and its caption): the
    // first line of text becomes the link.
    std::string joined;
    bool linked = false;
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
      if (start > 0) joined.push_back('\n');
      std::string_view trimmed = core::TrimSpace(line);
      if (!linked && !trimmed.empty() && !trimmed.starts_with("![")) {
        joined.append("[").append(trimmed).append("](").append(target).append(")");
        linked = true;
      } else {
        joined.append(line);
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    out.append(linked ? std::string_view(joined) : text);
  }

  void CloseQuote() {
    std::string inner = PopBuffer();
    std::string_view text = core::TrimSpace(inner);
    std::string quoted;
    bool last_bare = false;
    size_t start = 0;
    bool first = true;
    while (true) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
      bool bare = core::TrimSpace(line).empty();
      if (!(bare && last_bare)) {
        if (!first) quoted.push_back('\n');
        first = false;
        if (bare) {
          quoted.push_back('>');
        } else {
          quoted.append("> ").append(line);
        }
      }
      last_bare = bare;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    Out().append("\n\n").append(quoted).append("\n\n");
  }

  void Image(myhtml_tree_node_t* node) {
    std::string src = normalizeAttr(Attr(node, "src"));
    if (src.empty()) src = normalizeAttr(Attr(node, "data-src"));
    if (src.empty() || !isSafeImageSrc(src)) return;
    std::string alt = escapeMdAlt(normalizeAttr(Attr(node, "alt")));
    Out().append("![").append(alt).append("](").append(src).append(")");
  }

  // A cell on one line: white space runs become one blank, "|" is escaped.
  static std::string CellText(std::string_view inner) {
    std::string out;
    bool blank = false;
    for (char c : core::TrimSpace(inner)) {
      if (IsAsciiSpace(c)) {
        blank = true;
        continue;
      }
      if (blank) out.push_back(' ');
      blank = false;
      if (c == '|') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

  void WriteRow() {
    Table& t = tables_.back();
    if (t.cells.empty()) return;
    std::string& out = Out();
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append("|");
    for (const std::string& c : t.cells) out.append(" ").append(c).append(" |");
    out.push_back('\n');
    if (!t.header_written) {
      // The first row heads the table.
      out.append("|");
      for (size_t i = 0; i < t.cells.size(); ++i) out.append(" --- |");
      out.push_back('\n');
      t.header_written = true;
    }
    t.cells.clear();
  }

  std::vector<std::string> buffers_;
  std::vector<std::string> link_targets_;
  std::vector<bool> link_flags_;
  std::vector<std::string> markers_;
  std::vector<int> counters_;
  std::vector<Table> tables_;
  int list_depth_ = 0;
  int quote_depth_ = 0;
  bool in_pre_ = false;
  bool stopped_ = false;

  struct Frame {
    myhtml_tree_node_t* node;
    Action action;
    myhtml_tree_node_t* last_kept;  // the last child walked and left in the tree
  };
  std::vector<Frame> frames_;

  // A child of parent's node is done with: freed, or kept in the tree.
  static void Walked(Frame& parent, myhtml_tree_node_t* child, const NodeSet* kept) {
    if (kept != nullptr && !kept->Has(child)) {
      FreeSubtree(child);
    } else {
      parent.last_kept = child;
    }
  }
};

// Cheap tests for the tidying patterns, so that a pass runs only when its
// pattern can match. Each tells whether the pattern matches at a line
// start p of s (p == 0 or s[p - 1] == '\n'); RE2's \s is [\t\n\f\r ].
bool IsBlankNotBreak(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; }

// Blanks other than line breaks from p on, then a line break or the end.
bool BlankToLineEnd(std::string_view s, size_t p) {
  while (p < s.size() && IsBlankNotBreak(s[p])) ++p;
  return p == s.size() || s[p] == '\n';
}

// (?m)^[-*]\s*$
bool BareBulletAt(std::string_view s, size_t p) {
  return p < s.size() && (s[p] == '-' || s[p] == '*') && BlankToLineEnd(s, p + 1);
}

// (?m)^#{1,6}\s*$: a seventh "#" can match neither \s nor $.
bool EmptyHeadingAt(std::string_view s, size_t p) {
  size_t q = p;
  while (q < s.size() && s[q] == '#') ++q;
  return q - p >= 1 && q - p <= 6 && BlankToLineEnd(s, q);
}

// (?m)^([ \t])([^ \t\n])
bool OneLeadingBlankAt(std::string_view s, size_t p) {
  return p + 1 < s.size() && (s[p] == ' ' || s[p] == '\t') && s[p + 1] != ' ' &&
         s[p + 1] != '\t' && s[p + 1] != '\n';
}

// Every run of three or more line breaks as two (the pattern \n{3,}).
std::string SqueezeBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  while (true) {
    size_t run = s.find("\n\n\n", at);
    if (run == std::string_view::npos) break;
    size_t end = s.find_first_not_of('\n', run);
    if (end == std::string_view::npos) end = s.size();
    out.append(s.substr(at, run - at)).append("\n\n");
    at = end;
  }
  out.append(s.substr(at));
  return out;
}

// Calls line(start, end) for every line of s, split at "\n" (the last one
// may be empty), finding the breaks 16 bytes at a time.
template <typename Line>
void ForEachLine(std::string_view s, Line line) {
  size_t start = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(std::countr_zero(mask));
      line(start, at);
      start = at + 1;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == '\n') {
      line(start, i);
      start = i + 1;
    }
  }
  line(start, s.size());
}

template <typename At>
bool AnyLineStart(std::string_view s, At at) {
  size_t p = 0;
  while (true) {
    if (at(s, p)) return true;
    size_t nl = s.find('\n', p);
    if (nl == std::string_view::npos) return false;
    p = nl + 1;
  }
}

std::string Converter::Tidy(std::string doc) {
  static const RE2 kEmptyLinkedImage(R"(\[!\[\]\(<[^>]*>\)\]\(<[^>]*>\))");
  static const RE2 kBareBullet(R"((?m)^[-*]\s*$)");
  static const RE2 kEmptyHeading(R"((?m)^#{1,6}\s*$)");
  static const RE2 kOneLeadingBlank(R"((?m)^([ \t])([^ \t\n]))");
  // Passes that cannot match are skipped: each copies the whole text.
  if (doc.find("[![](<") != std::string::npos) RE2::GlobalReplace(&doc, kEmptyLinkedImage, "");
  bool bullet = false;
  bool heading = false;
  ForEachLine(doc, [&](size_t start, size_t) {
    bullet = bullet || BareBulletAt(doc, start);
    heading = heading || EmptyHeadingAt(doc, start);
  });
  if (bullet) {
    RE2::GlobalReplace(&doc, kBareBullet, "");
    heading = AnyLineStart(doc, EmptyHeadingAt);
  }
  if (heading) RE2::GlobalReplace(&doc, kEmptyHeading, "");

  // Lines: trailing blanks off; leftover empty links and dashes emptied.
  // A line kept with one leading blank before other text is what the last
  // pass acts on; the trimming and squeezing between make no new ones.
  std::string lines;
  lines.reserve(doc.size());
  bool leading_blank = false;
  auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  ForEachLine(doc, [&](size_t start, size_t end) {
    if (start > 0) lines.push_back('\n');
    std::string_view line(doc.data() + start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Trimming leaves a line alone that starts and ends with visible ASCII.
    std::string_view trimmed =
        line.empty() || (visible(line.front()) && visible(line.back())) ? line : core::TrimSpace(line);
    if (trimmed == "[](</>)" || trimmed == "[](#)" || trimmed == "-") return;
    leading_blank = leading_blank || OneLeadingBlankAt(line, 0);
    lines.append(line);
  });
  std::string out(core::TrimSpace(lines));
  if (out.find("\n\n\n") != std::string::npos) out = SqueezeBreaks(out);
  if (leading_blank) RE2::GlobalReplace(&out, kOneLeadingBlank, "\\2");
  return out;
}

}  // namespace

std::string limitNesting(std::string_view html, int maxDepth) {
  auto out = LimitNesting(html, maxDepth);
  return out ? std::move(*out) : std::string(html);
}

namespace {

// Pages from this size on are parsed a piece at a time, what is walked
// being freed as the parse goes on: the parser's tree takes many times the
// page's size.
constexpr size_t kPiecewiseFrom = 256 << 10;
constexpr size_t kPiece = 64 << 10;
// The start of a page is parsed in smaller pieces, the text measured after
// each: the last piece is parsed for nothing.
constexpr size_t kHeadPiece = 4 << 10;

// Where the piece of `input` starting at `at` ends: between a ">" and a "<"
// at least `piece` bytes on, as a rule between two tags, so that no
// character, character reference or text run is split (the parser loses
// text after a reference cut in two); else at the end.
size_t PieceEnd(std::string_view input, size_t at, size_t piece) {
  if (at + piece >= input.size()) return input.size();
  size_t tags = input.find("><", at + piece - 1);
  return tags == std::string_view::npos ? input.size() : tags + 1;
}

size_t AfterRootTags(std::string_view html);
bool HasPlaintext(std::string_view html);

// The walk's text for the whole page.
core::Result<std::string> WalkAll(Parser& parser, std::string_view input, size_t piece) {
  TreeLease tree(parser, input.size());
  if (tree.get() == nullptr) return core::Fail("html: parser could not be set up");
  Converter converter;
  if (piece == 0 || input.size() <= piece || HasPlaintext(input)) {
    mystatus_t status = MH().parse(tree.get(), MyENCODING_UTF_8, input.data(), input.size());
    if (status != 0) return core::Fail("html: parse failed with status " + std::to_string(status));
  } else {
    // Walking may start once every root tag has been read (a later one
    // could change what the walk made of the html or body element).
    size_t walk_from = AfterRootTags(input);
    MH().encoding_set(tree.get(), MyENCODING_UTF_8);
    tree.Unfinished(true);  // until the parse ends
    size_t at = 0;
    while (at < input.size()) {
      size_t end = PieceEnd(input, at, piece);
      mystatus_t status = MH().parse_chunk(tree.get(), input.data() + at, end - at);
      if (status != 0) return core::Fail("html: parse failed with status " + std::to_string(status));
      at = end;
      myhtml_tree_node_t* document = MH().tree_get_document(tree.get());
      if (at < input.size() && at >= walk_from && document != nullptr &&
          TokenizerBetweenTags(tree.get())) {
        NodeSet open = OpenSet(tree.get());
        NodeSet kept = KeptSet(tree.get());
        converter.Walk(document, &open, &kept);
      }
    }
    mystatus_t status = MH().parse_chunk_end(tree.get());
    if (status != 0) return core::Fail("html: parse failed with status " + std::to_string(status));
    tree.Unfinished(false);
  }
  myhtml_tree_node_t* document = MH().tree_get_document(tree.get());
  if (document == nullptr) return std::string();
  converter.Walk(document);
  return converter.TakeText();
}

core::Result<std::string> Convert(std::string_view html, size_t piece) {
  Parser& parser = ThreadParser();
  if (parser.handle == nullptr) {
    return core::Fail("html: " +
                      (parser.failure.empty() ? "parser could not be set up" : parser.failure));
  }
  core::Result<std::string> raw;
  {
    std::optional<std::string> limited = LimitNesting(html, kParseDepth);
    raw = WalkAll(parser, limited ? std::string_view(*limited) : html, piece);
  }  // the tree goes before tidying: the two never need memory at once
  if (!raw) return raw;
  return Converter::Tidy(std::move(*raw));
}

}  // namespace

namespace {

// A <plaintext> start tag turns the rest of the page into text, and the
// parser does not carry that across pieces: such pages are parsed at once.
bool HasPlaintext(std::string_view html) {
  bool found = false;
  ForEachTagStart(html, "p", [&](size_t i) { found = found || NameAfter(html, i, "plaintext"); });
  return found;
}

}  // namespace

core::Result<std::string> HtmlToMarkdown(std::string_view html) {
  return Convert(html, html.size() >= kPiecewiseFrom ? kPiece : 0);
}

core::Result<std::string> HtmlToMarkdownInPieces(std::string_view html, size_t piece) {
  return Convert(html, piece);
}

namespace {

bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }

// Tidy of the start of a text: where the walk's text `raw` splits into a
// head and whatever follows, tidying the whole gives the tidied head
// followed by more. A split point starts a line with a letter or digit
// (no tidying rule reaches across such a point: they act on blank runs,
// line starts with "-", "*", "#" or a blank, and on "[![](<...>)](<...>)",
// whose two ">" must both lie before the point). Returns the tidied head
// up to the last such point, or nullopt when there is none.
std::optional<std::string> TidyHead(std::string_view raw) {
  static constexpr std::string_view kLinkedImage = "[![](<";
  size_t end = raw.size();
  while (end > 1) {
    size_t nl = raw.rfind('\n', end - 2);
    if (nl == std::string_view::npos) return std::nullopt;
    size_t p = nl + 1;  // p < end: raw[p] exists
    end = p;
    if (!IsAsciiAlnum(raw[p])) continue;
    size_t image = raw.substr(0, p).rfind(kLinkedImage);
    if (image != std::string_view::npos) {
      std::string_view after = raw.substr(image + kLinkedImage.size(), p - image - kLinkedImage.size());
      if (std::count(after.begin(), after.end(), '>') < 2) {
        end = image + 1;  // no point after it does better
        continue;
      }
    }
    // The head with a stand-in for the rest: a letter, which every rule
    // leaves alone and which keeps the head's end from reading as the end.
    std::string head(raw.substr(0, p));
    head.push_back('a');
    std::string tidy = Converter::Tidy(std::move(head));
    if (tidy.empty() || tidy.back() != 'a') return std::nullopt;
    tidy.pop_back();
    return tidy;
  }
  return std::nullopt;
}

// Whether a "<html", "<body" or "<frameset" start tag (letter case
// ignored) begins at i: more of these later in a page change what the walk
// made of the first ones (attributes merged, a body replaced).
bool IsRootTag(std::string_view s, size_t i) {
  using namespace std::string_view_literals;
  for (std::string_view name : {"html"sv, "body"sv, "frameset"sv}) {
    if (NameAfter(s, i, name)) return true;
  }
  return false;
}

// Just past the "<" of the last root tag, or 0.
size_t AfterRootTags(std::string_view html) {
  size_t after = 0;
  ForEachTagStart(html, "bfh", [&](size_t i) {
    if (IsRootTag(html, i)) after = i + 1;
  });
  return after;
}

// The start of HtmlToMarkdown(page) that `head`, the page's first bytes,
// decides, or nullopt. head ends at a "<" (so no character or tag is
// split), and walkFrom lies past the "<" of the page's last root tag.
// The head is parsed `piece` bytes at a time, the settled part of the tree
// walked after each piece; it stops as soon as the text is longer than
// `want`, so that no more of the page is parsed than that text needs.
// Otherwise the text of the whole head, however short.
std::optional<std::string> ConvertHead(Parser& parser, std::string_view head, size_t walkFrom,
                                       size_t want, size_t piece) {
  std::optional<std::string> limited = LimitNesting(head, kParseDepth);
  std::string_view input = limited ? std::string_view(*limited) : head;
  TreeLease tree(parser, input.size());
  if (tree.get() == nullptr) return std::nullopt;
  MH().encoding_set(tree.get(), MyENCODING_UTF_8);
  tree.Unfinished(true);
  // The parser does not carry a <plaintext> across pieces.
  if (HasPlaintext(input)) piece = input.size();
  Converter converter;
  std::optional<std::string> text;
  // Tidying can shorten the text; after a tidied start that fell short it
  // is tried again only once the walk has added as much as was missing.
  size_t try_at = want + 1;
  size_t at = 0;
  while (at < input.size()) {
    size_t end = PieceEnd(input, at, piece);
    if (MH().parse_chunk(tree.get(), input.data() + at, end - at) != 0) break;
    at = end;
    // The parser must be between tags: a tag it is still reading (a "<" in
    // an attribute value) may be a root tag that changes what came before.
    myhtml_tree_node_t* document = MH().tree_get_document(tree.get());
    if (at < walkFrom || document == nullptr || !TokenizerBetweenTags(tree.get())) continue;
    NodeSet open = OpenSet(tree.get());
    converter.Walk(document, &open);
    if (!converter.stopped()) break;  // not mid-page after all: be safe
    std::string_view raw = converter.Text();
    bool last = at == input.size();
    if (raw.size() < try_at && !last) continue;
    text = TidyHead(raw);
    size_t got = text ? text->size() : 0;
    if (got > want) break;
    try_at = raw.size() + (want + 1 - got);
  }
  // Finished, the tree can serve the next page.
  tree.Unfinished(MH().parse_chunk_end(tree.get()) != 0);
  return text;
}

}  // namespace

std::optional<std::string> HtmlToMarkdownPrefix(std::string_view html, size_t want,
                                                size_t firstTry) {
  Parser& parser = ThreadParser();
  if (parser.handle == nullptr) return std::nullopt;
  // Every root tag must lie before the cut.
  size_t after_roots = AfterRootTags(html);
  // Markdown is rarely longer than its markup: the head tried first is
  // twice what is wanted past the last root tag (the body's start, as a
  // rule), of which only as much is parsed as the text needs; a head that
  // falls short is widened from what it gave.
  size_t piece = std::clamp<size_t>(firstTry, 1, kHeadPiece);
  size_t size = std::max<size_t>({want * 2, firstTry, 1}) + after_roots;
  while (true) {
    size = std::max(size, after_roots);
    if (size >= html.size()) return std::nullopt;
    size_t cut = html.find('<', size);
    if (cut == std::string_view::npos) return std::nullopt;
    std::optional<std::string> head =
        ConvertHead(parser, html.substr(0, cut), after_roots, want, piece);
    if (head && head->size() > want) return head;
    double got = head ? static_cast<double>(head->size()) : 0;
    double next = got == 0 ? size * 2.0 : size * (want * 1.5 + 1) / got;
    size = static_cast<size_t>(std::clamp(next, size * 1.5, size * 4.0));
  }
}

std::string decodeHTMLEntities(std::string_view text) {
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
  TreeLease tree(parser, input.size());
  if (tree.get() == nullptr ||
      MH().parse(tree.get(), MyENCODING_UTF_8, input.data(), input.size()) != 0) {
    return std::string(text);
  }
  std::string out;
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

bool isUnlikelyNode(std::string_view classAttr, std::string_view idAttr) {
  if (classAttr.empty() && idAttr.empty()) return false;
  thread_local std::string text;  // reused: this runs for every element
  text.assign(classAttr);
  text.push_back(' ');
  text.append(idAttr);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view keep : {"article", "main", "content"}) {
    if (text.find(keep) != std::string::npos) return false;
  }
  for (std::string_view drop : {"menu", "nav", "footer", "sidebar", "cookie", "banner", "sponsor",
                                "advert", "popup", "modal", "newsletter", "share", "social"}) {
    if (text.find(drop) != std::string::npos) return true;
  }
  return false;
}

bool isSafeHref(std::string_view target) {
  std::string_view trimmed = core::TrimSpace(target);
  std::string lower = AsciiLower(trimmed);
  for (std::string_view bad : {"javascript:", "vbscript:", "data:"}) {
    if (lower.starts_with(bad)) return false;
  }
  auto u = core::ParseURL(trimmed);
  if (!u) return false;
  std::string scheme = AsciiLower(u->scheme);
  return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool isSafeImageSrc(std::string_view source) {
  if (AsciiLower(core::TrimSpace(source)).starts_with("data:image/")) return true;
  return isSafeHref(source);
}

std::string escapeMdAlt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string normalizeAttr(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\n' && c != '\r' && c != '\t') out.push_back(c);
  }
  return std::string(core::TrimSpace(out));
}

}  // namespace velmor::webtools
