// The walk of the parsed tree that writes its Markdown (before tidying), and
// the rules it applies to class, id, link and image attributes.
#include <myhtml/api.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "core/url.h"
#include "webtools/html_markdown.h"
#include "webtools/html_markdown_internal.h"
#include "webtools/myhtml_state.h"

namespace velmor::webtools::html_markdown {

namespace {

// Elements whose whole subtree Walk leaves out; Settled treats them as final even while open,
// since nothing they receive is written.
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

}  // namespace

// The parser's open elements plus the document node; with the document in the set, Walk stops at
// the document's end instead of closing it while input may still come.
NodeSet OpenSet(myhtml_tree_t* tree) {
  myhtml_tree_node_t* const* list = nullptr;
  size_t n = webtools::OpenElements(tree, &list);
  std::vector<myhtml_tree_node_t*> open;
  if (list != nullptr) open.assign(list, list + n);
  open.push_back(MH().tree_get_document(tree));
  return NodeSet(std::move(open));
}

// Every node ReferencedNodes reports plus all of its ancestors; Walked frees any walked node
// outside this set.
NodeSet KeptSet(myhtml_tree_t* tree) {
  std::vector<myhtml_tree_node_t*> referenced;
  ReferencedNodes(tree, referenced);
  // Up from each, until a node met before: linear in the nodes kept.
  std::unordered_set<myhtml_tree_node_t*> seen;
  for (myhtml_tree_node_t* node : referenced) {
    // insert fails at a node already in the set, whose ancestors are then in it too, so the climb
    // stops there.
    for (myhtml_tree_node_t* n = node; n != nullptr && seen.insert(n).second;
         n = MH().node_parent(n)) {
    }
  }
  return NodeSet(std::vector<myhtml_tree_node_t*>(seen.begin(), seen.end()));
}

// A resumable depth-first walk: frames_, buffers_ and the other stacks outlive the call, so when
// it stops at unsettled input, a later call on the grown tree carries on from the same node. Only
// the first call, with no buffer yet, seeds the root frame.
void Converter::Walk(myhtml_tree_node_t* document, const NodeSet* open,
                     const NodeSet* kept) {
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
      // The frame stays on the stack, so the next call looks at this node again; stopped_ marks
      // the text as only a prefix.
      if (open != nullptr && open->Has(top.node)) {  // more children may come
        stopped_ = true;
        return;
      }
      // Copied before pop_back, which leaves top dangling.
      Action action = top.action;
      myhtml_tree_node_t* node = top.node;
      frames_.pop_back();
      Close(node, action);
      if (!frames_.empty()) Walked(frames_.back(), node, kept);
      continue;
    }
    myhtml_tag_id_t tag = MH().node_tag_id(child);
    // Nothing is written for an unsettled child, so the next call starts with it.
    if (open != nullptr && !Settled(*open, top.node, child, tag)) {
      stopped_ = true;
      return;
    }
    // Such nodes get a frame with no markup, so only their children are written.
    if (tag == MyHTML_TAG__UNDEF || tag == MyHTML_TAG__END_OF_FILE) {
      frames_.push_back({child, Action::kNone, nullptr});
      continue;
    }
    if (tag == MyHTML_TAG__TEXT) {
      Text(child);
    } else if (tag != MyHTML_TAG__COMMENT && tag != MyHTML_TAG__DOCTYPE && !IsSkipped(tag) &&
               !isUnlikelyNode(Attr(child, "class"), Attr(child, "id"))) {
      // Past kWalkDepth frames, elements are entered with kNone: their text is kept, but no markup
      // or buffer is added, which bounds the stacks.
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

// Whether `child` of `parent` reads the same whatever input follows.
bool Converter::Settled(const NodeSet& open, myhtml_tree_node_t* parent,
                        myhtml_tree_node_t* child, myhtml_tag_id_t tag) {
  // An open child still gets children, so it may be entered or dropped now only when that growth
  // cannot change what is written.
  if (open.Has(child)) {
    // Dropped whole whatever it gets, or entered as it only grows.
    return IsSkipped(tag) || EnterableOpen(tag) ||
           isUnlikelyNode(Attr(child, "class"), Attr(child, "id"));
  }
  if (tag != MyHTML_TAG__TEXT || !open.Has(parent)) return true;
  // Text at the end of an open element may still grow, and so may text
  // just before an open table (the parser puts stray table content there).
  myhtml_tree_node_t* next = MH().node_next(child);
  // In an open div, text followed by nothing may still grow ("ab" then "c"), and text before an
  // open table is unsettled; text before a closed element or an open div is settled.
  return next != nullptr && !(open.Has(next) && !EnterableOpen(MH().node_tag_id(next)));
}

// In pre, text is copied as is; elsewhere blanks, tabs and line breaks collapse, so "  a\n b " is
// written as " a b ", keeping one blank at each end where the text had any.
void Converter::Text(myhtml_tree_node_t* node) {
  size_t len = 0;
  const char* data = MH().node_text(node, &len);
  if (data == nullptr || len == 0) return;
  std::string_view text(data, len);
  if (inPre_) {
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

// Writes the element's opening markup and returns what Close must do at its end; nullopt means the
// element was written whole and gets no frame.
std::optional<Action> Converter::Open(myhtml_tree_node_t* node, myhtml_tag_id_t tag) {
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
      // The level counts on MyHTML's H1 to H6 ids being consecutive: H3 gives "###".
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
      return OpenList(Action::kList);
    case MyHTML_TAG_OL:
      // One counter per ol, popped by Close's kOrdered, so nested ordered lists each number on
      // their own.
      counters_.push_back(1);
      return OpenList(Action::kOrdered);
    case MyHTML_TAG_LI: {
      Out().push_back('\n');
      // The outermost list is not indented; level n gets 4*(n-1) blanks, at most
      // kMaxIndentLevels*4.
      if (listDepth_ > 1) {
        int levels = std::min(listDepth_ - 1, kMaxIndentLevels);
        Out().append(static_cast<size_t>(levels) * 4, ' ');
      }
      myhtml_tree_node_t* parent = MH().node_parent(node);
      // Only an li whose direct parent is ol is numbered; the counter is read and then raised,
      // giving 1., 2., and so on.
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
      // An unsafe target still makes a link, pointed at "#".
      if (!target.empty() && !isSafeHref(target)) target = "#";
      // Without a target no buffer is pushed, and the anchor's text goes straight to the enclosing
      // output; linkFlags_ is pushed either way, so CloseLink pops one entry per anchor.
      bool has = !target.empty();
      linkFlags_.push_back(has);
      if (has) {
        linkTargets_.push_back(std::move(target));
        buffers_.emplace_back();
      }
      return Action::kLink;
    }
    case MyHTML_TAG_B:
    case MyHTML_TAG_STRONG:
      return OpenEmphasis("**");
    case MyHTML_TAG_I:
    case MyHTML_TAG_EM:
      return OpenEmphasis("*");
    case MyHTML_TAG_S:
    case MyHTML_TAG_DEL:
      return OpenEmphasis("~~");
    case MyHTML_TAG_CODE:
      // Inside pre the fence already marks the code, so no backticks are added.
      if (inPre_) return Action::kNone;
      Out().push_back('`');
      return Action::kCode;
    case MyHTML_TAG_PRE:
      inPre_ = true;
      Out().append("\n\n```\n");
      return Action::kPre;
    case MyHTML_TAG_BLOCKQUOTE:
      // Past kMaxQuoteDepth the quote's content is written unquoted into the current output.
      if (quoteDepth_ >= kMaxQuoteDepth) return Action::kNone;
      ++quoteDepth_;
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
      // A row or cell outside any table opened here gets no table markup.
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

// Undoes what Open pushed for the same action, so each stack stays paired with frames_.
void Converter::Close(myhtml_tree_node_t*, Action action) {
  switch (action) {
    case Action::kNone:
      return;
    case Action::kBlockEnd:
      Out().push_back('\n');
      return;
    case Action::kList:
      CloseList();
      return;
    case Action::kOrdered:
      counters_.pop_back();
      CloseList();
      return;
    case Action::kEmphasis: {
      std::string marker = std::move(markers_.back());
      markers_.pop_back();
      std::string inner = PopBuffer();
      // Trimmed, so "a<b> x </b>c" gives "a**x**c", and a blank or empty element writes no
      // markers.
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
      inPre_ = false;
      Out().append("\n```\n\n");
      return;
    case Action::kQuote:
      --quoteDepth_;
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

std::string Converter::PopBuffer() {
  std::string s = std::move(buffers_.back());
  buffers_.pop_back();
  return s;
}

Action Converter::OpenEmphasis(const char* marker) {
  markers_.push_back(marker);
  buffers_.emplace_back();
  return Action::kEmphasis;
}

// Only the outermost list adds a line break before it and, in CloseList, after it.
Action Converter::OpenList(Action kind) {
  if (listDepth_ == 0) Out().push_back('\n');
  ++listDepth_;
  return kind;
}

void Converter::CloseList() {
  --listDepth_;
  if (listDepth_ == 0) Out().push_back('\n');
}

// Single-line text gives [text](target); empty text gives [](target).
void Converter::CloseLink() {
  bool has = linkFlags_.back();
  linkFlags_.pop_back();
  if (!has) return;
  std::string target = std::move(linkTargets_.back());
  linkTargets_.pop_back();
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
    // The first non-empty line not starting with "![" becomes the link: "![](<i>)\nCaption" gives
    // "![](<i>)\n[Caption](t)"; with no such line, the text is written unlinked.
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

// Each line of the trimmed content gets "> ", blank lines get a lone ">", and runs of blank lines
// shrink to one; empty content gives a single ">" between blank lines.
void Converter::CloseQuote() {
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

void Converter::Image(myhtml_tree_node_t* node) {
  // src wins; data-src is read only when src is empty after normalizing, and an empty or unsafe
  // source writes nothing.
  std::string src = normalizeAttr(Attr(node, "src"));
  if (src.empty()) src = normalizeAttr(Attr(node, "data-src"));
  if (src.empty() || !isSafeImageSrc(src)) return;
  std::string alt = escapeMdAlt(normalizeAttr(Attr(node, "alt")));
  Out().append("![").append(alt).append("](").append(src).append(")");
}

// A cell on one line: white space runs become one blank, "|" is escaped.
std::string Converter::CellText(std::string_view inner) {
  std::string out;
  bool blank = false;
  // Runs of IsAsciiSpace collapse to one blank: "a |\n b" gives "a \| b".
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

void Converter::WriteRow() {
  Table& t = tables_.back();
  // A row with no cells writes nothing and does not take the header.
  if (t.cells.empty()) return;
  std::string& out = Out();
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append("|");
  for (const std::string& c : t.cells) out.append(" ").append(c).append(" |");
  out.push_back('\n');
  // The separator has one "---" per cell of the first row written.
  if (!t.header_written) {
    // The first row heads the table.
    out.append("|");
    for (size_t i = 0; i < t.cells.size(); ++i) out.append(" --- |");
    out.push_back('\n');
    t.header_written = true;
  }
  t.cells.clear();
}

// A child of parent's node is done with: freed, or kept in the tree.
void Converter::Walked(Frame& parent, myhtml_tree_node_t* child, const NodeSet* kept) {
  // A freed child leaves last_kept alone, so Walk's next node_next still starts from the last
  // child left in the tree.
  if (kept != nullptr && !kept->Has(child)) {
    FreeSubtree(child);
  } else {
    parent.last_kept = child;
  }
}

}  // namespace velmor::webtools::html_markdown

namespace velmor::webtools {

using core::AsciiLower;

// class and id are joined with a blank, lower-cased and searched as substrings; a keep word wins
// over any drop word, so class "main-nav" is kept while "navigation" is dropped.
bool isUnlikelyNode(std::string_view class_attr, std::string_view id_attr) {
  if (class_attr.empty() && id_attr.empty()) return false;
  thread_local std::string text;  // reused: this runs for every element
  text.assign(class_attr);
  text.push_back(' ');
  text.append(id_attr);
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
  // The prefix test runs on the trimmed, lower-cased text, so " JavaScript:x" is refused before
  // parsing.
  for (std::string_view bad : {"javascript:", "vbscript:", "data:"}) {
    if (lower.starts_with(bad)) return false;
  }
  auto u = core::ParseURL(trimmed);
  if (!u) return false;
  std::string scheme = AsciiLower(u->scheme);
  // An empty scheme, as in a relative link, passes; a target that ParseURL rejects does not.
  return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool isSafeImageSrc(std::string_view source) {
  // data:image/ sources are allowed for images only; everything else goes through the link rules.
  if (AsciiLower(core::TrimSpace(source)).starts_with("data:image/")) return true;
  return isSafeHref(source);
}

std::string escapeMdAlt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Escaping backslash, "[" and "]" keeps alt text from closing the image's brackets early.
    if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string normalizeAttr(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Line breaks and tabs are removed anywhere in the value, not turned into blanks, before
    // trimming.
    if (c != '\n' && c != '\r' && c != '\t') out.push_back(c);
  }
  return std::string(core::TrimSpace(out));
}

}  // namespace velmor::webtools
