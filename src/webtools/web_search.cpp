/*
 * Chooses, builds and runs the search backend behind the web_search tool. WebSearchToolOptions
 * decides, for each query, which backend name is ready and preferred. providerByName turns one
 * ready name into an adapter with its own HTTP client, timeout and clamped result limit.
 * buildProviderResolver builds every ready adapter once into a shared table and returns a function
 * that maps a query to its adapter by name. WebSearchTool::Execute checks the arguments, asks that
 * function for an adapter and passes it the trimmed query, a result count and an optional range;
 * NewWebSearchTool builds the resolver first and makes no tool when the empty query resolves to
 * nothing.
 */
#include "webtools/web_search.h"

#include <re2/re2.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/json.h"
#include "core/strings.h"
#include "net/safe_client.h"
#include "webtools/search_api.h"

namespace velmor::webtools {

namespace {

using core::Error;
using core::Fail;
using tools::ErrorResult;

// Every name the options know, and the order in which buildProviderResolver makes adapters. A name
// outside this list is never built, and normalizedProviderName turns it into "auto".
constexpr std::string_view kKnown[] = {"sogou",      "duckduckgo", "gemini",     "brave",
                                       "tavily",     "kagi",       "perplexity", "searxng",
                                       "glm_search", "baidu_search"};
// Keyed backends tried in this order when Provider names none that is ready; the first ready one
// wins before the two page-scraping ones are considered.
constexpr std::string_view kPreferred[] = {"perplexity", "brave",  "kagi",
                                           "searxng",    "tavily", "gemini"};
// Tried in this order only when neither page-scraping backend is ready.
constexpr std::string_view kLastResort[] = {"baidu_search", "glm_search"};

// Trims surrounding blanks and lower-cases ASCII letters only, so "  Brave " and "BRAVE" both
// become "brave"; other bytes, UTF-8 included, pass unchanged.
std::string NormalizeName(std::string_view name) {
  std::string out(core::TrimSpace(name));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool NotBlank(const std::string& s) { return !core::TrimSpace(s).empty(); }

// Limits outside 1 to 10, including the 0 of an unset option, become 10: 0 gives 10, 5 gives 5, 11
// gives 10.
int LimitOf(int max) { return max >= 1 && max <= 10 ? max : 10; }

// What differs per backend when its client is made: the name used in the client-creation error,
// the request timeout, and which option holds its result limit.
struct ProviderSpec {
  std::string_view label;  // as the client error names it
  std::chrono::seconds timeout;
  // A member pointer into WebSearchToolOptions, read as o.*max by providerByName.
  int WebSearchToolOptions::*max;
};

// Matches normalized names only. perplexity and baidu_search get 30 seconds and the rest 10; an
// unknown name gives nullopt, which providerByName turns into an empty ResolvedProvider.
std::optional<ProviderSpec> SpecOf(std::string_view name) {
  using O = WebSearchToolOptions;
  constexpr auto kTen = std::chrono::seconds(10);
  constexpr auto kThirty = std::chrono::seconds(30);
  if (name == "kagi") return ProviderSpec{"Kagi", kTen, &O::KagiMaxResults};
  if (name == "brave") return ProviderSpec{"Brave", kTen, &O::BraveMaxResults};
  if (name == "sogou") return ProviderSpec{"Sogou", kTen, &O::SogouMaxResults};
  if (name == "gemini") return ProviderSpec{"Gemini", kTen, &O::GeminiMaxResults};
  if (name == "tavily") return ProviderSpec{"Tavily", kTen, &O::TavilyMaxResults};
  if (name == "searxng") return ProviderSpec{"SearXNG", kTen, &O::SearXNGMaxResults};
  if (name == "duckduckgo") return ProviderSpec{"DuckDuckGo", kTen, &O::DuckDuckGoMaxResults};
  if (name == "glm_search") return ProviderSpec{"GLM Search", kTen, &O::GLMSearchMaxResults};
  if (name == "perplexity") return ProviderSpec{"Perplexity", kThirty, &O::PerplexityMaxResults};
  if (name == "baidu_search") return ProviderSpec{"Baidu Search", kThirty, &O::BaiduSearchMaxResults};
  return std::nullopt;
}

}  // namespace

// ---- Options -------------------------------------------------------------------------

bool WebSearchToolOptions::providerReady(std::string_view raw) const {
  // Ready means switched on and, for keyed backends, holding credentials: a non-empty key list, or
  // a non-blank key or base URL. The two page-scraping backends need only their switch, and
  // unknown names are never ready.
  std::string name = NormalizeName(raw);
  if (name == "sogou") return SogouEnabled;
  if (name == "duckduckgo") return DuckDuckGoEnabled;
  if (name == "brave") return BraveEnabled && !BraveAPIKeys.empty();
  if (name == "tavily") return TavilyEnabled && !TavilyAPIKeys.empty();
  if (name == "kagi") return KagiEnabled && !KagiAPIKeys.empty();
  if (name == "perplexity") return PerplexityEnabled && !PerplexityAPIKeys.empty();
  if (name == "gemini") return GeminiEnabled && NotBlank(GeminiAPIKey);
  if (name == "searxng") return SearXNGEnabled && NotBlank(SearXNGBaseURL);
  if (name == "glm_search") return GLMSearchEnabled && NotBlank(GLMSearchAPIKey);
  if (name == "baidu_search") return BaiduSearchEnabled && NotBlank(BaiduSearchAPIKey);
  return false;
}

// Empty text and "auto" stay as they are and a known name comes back normalized; any other text,
// such as a misspelling, is treated as "auto".
std::string WebSearchToolOptions::normalizedProviderName() const {
  std::string name = NormalizeName(Provider);
  if (name.empty() || name == "auto" || isKnownWebSearchProvider(name)) return name;
  return "auto";
}

std::string WebSearchToolOptions::resolveProviderName(std::string_view query) const {
  std::string wanted = normalizedProviderName();
  // A named provider that is not ready falls through to the automatic order instead of failing.
  if (!wanted.empty() && wanted != "auto" && providerReady(wanted)) return wanted;
  for (std::string_view name : kPreferred) {
    if (providerReady(name)) return std::string(name);
  }
  bool sogou = providerReady("sogou");
  bool ddg = providerReady("duckduckgo");
  // With both page-scraping backends ready the query decides: "weather today" goes to duckduckgo,
  // while text with Han characters, or with no Latin letter (including the empty query), goes to
  // sogou.
  if (sogou && ddg) return prefersDuckDuckGoQuery(query) ? "duckduckgo" : "sogou";
  if (sogou) return "sogou";
  if (ddg) return "duckduckgo";
  for (std::string_view name : kLastResort) {
    if (providerReady(name)) return std::string(name);
  }
  // Empty means no backend is ready; the resolver then gives an empty ResolvedProvider.
  return {};
}

// Only the two page-scraping backends are switched on, so every keyed readiness check fails and
// resolution always ends at sogou or duckduckgo.
WebSearchToolOptions DefaultWebSearchOptions() {
  WebSearchToolOptions o;
  o.SogouEnabled = true;
  o.SogouMaxResults = 5;
  o.DuckDuckGoEnabled = true;
  o.DuckDuckGoMaxResults = 5;
  return o;
}

// Normalizes first, so letter case and surrounding blanks do not matter.
bool isKnownWebSearchProvider(std::string_view raw) {
  std::string name = NormalizeName(raw);
  for (std::string_view known : kKnown) {
    if (known == name) return true;
  }
  return false;
}

bool containsLatinLetter(std::string_view text) {
  // A character both of the Latin script and a letter.
  static const RE2 kLatinLetter(R"([^\P{Latin}\P{L}])");
  return RE2::PartialMatch(text, kLatinLetter);
}

bool prefersDuckDuckGoQuery(std::string_view query) {
  static const RE2 kHan(R"(\p{Han})");
  std::string_view q = core::TrimSpace(query);
  // Han characters anywhere rule DuckDuckGo out, and at least one Latin letter is required:
  // "hello" gives true, English words mixed with Han characters give false, "123" gives false, and
  // blank text gives false.
  return !q.empty() && !RE2::PartialMatch(q, kHan) && containsLatinLetter(q);
}

// ---- Adapters ------------------------------------------------------------------------

core::Result<ResolvedProvider> providerByName(const WebSearchToolOptions& o,
                                              std::string_view raw) {
  // Unknown or unready names give an empty result with no error, so callers can skip them. Only a
  // failure to create the HTTP client is an error, prefixed with the backend's label.
  std::string name = NormalizeName(raw);
  auto spec = SpecOf(name);
  if (!spec || !o.providerReady(name)) return ResolvedProvider{};
  // Each adapter gets its own client, with its backend's timeout and the shared proxy setting.
  auto client = net::CreateHTTPClient(o.Proxy, spec->timeout);
  if (!client) {
    return Fail(Error::Prefix("failed to create HTTP client for " + std::string(spec->label) + ": ",
                              client.error()));
  }
  ResolvedProvider out;
  out.limit = LimitOf(o.*(spec->max));
  // The two page-scraping adapters also take a base URL, which may be empty; every keyed backend
  // is made by newKeyedSearchProvider from the options.
  if (name == "sogou") {
    out.provider = std::make_shared<SogouSearchProvider>(o.Proxy, std::move(*client), o.SogouBaseURL);
  } else if (name == "duckduckgo") {
    out.provider =
        std::make_shared<DuckDuckGoSearchProvider>(o.Proxy, std::move(*client), o.DuckDuckGoBaseURL);
  } else {
    out.provider = newKeyedSearchProvider(o, name, std::move(*client));
  }
  return out;
}

core::Result<ProviderResolver> buildProviderResolver(const WebSearchToolOptions& options) {
  // The options are copied into shared ownership, so the returned function keeps them alive after
  // the caller's options are gone; resolveProviderName runs on this copy for every query.
  auto copy = std::make_shared<const WebSearchToolOptions>(options);
  auto table = std::make_shared<std::map<std::string, ResolvedProvider, std::less<>>>();
  // Adapters are made once here, not per query. The first client failure aborts the whole build,
  // and no resolver is returned.
  for (std::string_view name : kKnown) {
    if (!copy->providerReady(name)) continue;
    auto made = providerByName(*copy, name);
    if (!made) return Fail(made.error());
    // Null adapters are left out, so a lookup finds only built ones.
    if (made->provider) table->emplace(std::string(name), std::move(*made));
  }
  // Chooses a name on each call and returns a copy of that table entry, which shares the adapter.
  // No chosen name, or a name missing from the table, gives an empty result.
  return ProviderResolver([copy, table](std::string_view query) -> ResolvedProvider {
    std::string name = copy->resolveProviderName(query);
    if (name.empty()) return {};
    auto it = table->find(name);
    return it == table->end() ? ResolvedProvider{} : it->second;
  });
}

// ---- Arguments -----------------------------------------------------------------------

core::Result<int64_t> getInt64Arg(const nlohmann::json& args, const std::string& key,
                                  int64_t def) {
  // An args value that is not an object, or a missing key, yields the default rather than an
  // error.
  if (!args.is_object()) return def;
  auto it = args.find(key);
  if (it == args.end()) return def;
  const nlohmann::json& v = *it;
  // Negative integers arrive as signed values and return directly; non-negative ones that the JSON
  // parser stores as unsigned take the next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number()) {
    double f = v.get<double>();
    // An unsigned value up to INT64_MAX returns exactly, without passing through the double, which
    // loses precision above 2^53.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      return static_cast<int64_t>(v.get<uint64_t>());
    }
    // A float with a fraction fails, so 2.5 gives "count must be an integer, got float 2.5"; a
    // whole float such as 3.0 becomes 3.
    if (f != std::trunc(f)) {
      return Fail(key + " must be an integer, got float " + core::FormatFloat(f));
    }
    // The bounds are -2^63 and 2^63 as doubles. An unsigned value above INT64_MAX, such as
    // 18446744073709551615, ends here and fails with the overflow message.
    if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
      return Fail(key + " value " + core::FormatFloat(f) + " overflows int64");
    }
    return static_cast<int64_t>(f);
  }
  // Numeric text such as "7" or "-3" is read as well.
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // A decimal 64-bit integer: an optional sign and decimal digits.
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    bool syntax = !digits.empty();
    bool range = false;
    unsigned long long value = 0;
    // The negative limit is one larger, so "-9223372036854775808" parses while
    // "9223372036854775808" is out of range.
    const unsigned long long max = neg ? 1ULL << 63 : (1ULL << 63) - 1;
    // A non-digit ends the scan as a syntax error even after an overflow, so
    // "99999999999999999999x" reports invalid syntax. Once range is set, the remaining digits are
    // only checked for syntax.
    for (char c : digits) {
      if (c < '0' || c > '9') {
        syntax = false;
        break;
      }
      if (range) continue;
      // Overflowing the 64-bit accumulator, or passing the sign's limit, sets range, and the value
      // is no longer used.
      if (__builtin_mul_overflow(value, 10ULL, &value) ||
          __builtin_add_overflow(value, static_cast<unsigned long long>(c - '0'), &value) ||
          value > max) {
        range = true;
      }
    }
    // Both failures share this prefix, in the wording of strconv.ParseInt, with the argument text
    // quoted.
    std::string prefix = "invalid integer format for " + key +
                         " parameter: strconv.ParseInt: parsing " + core::Quote(s) + ": ";
    // An empty string or a bare sign leaves no digits and counts as a syntax error.
    if (!syntax) return Fail(prefix + "invalid syntax");
    if (range) return Fail(prefix + "value out of range");
    // Negation happens in unsigned arithmetic, so 2^63 becomes INT64_MIN through the conversion.
    return neg ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  }
  // Booleans, null, arrays and objects end here, named by their JSON kind.
  return Fail("unsupported type " + core::json::KindName(v) + " for " + key + " parameter");
}

core::Result<std::string> normalizeSearchRange(std::string_view text) {
  std::string r = NormalizeName(text);
  // Empty means no range filter; "  W " becomes "w".
  if (r.empty() || r == "d" || r == "w" || r == "m" || r == "y") return r;
  return Fail("range must be one of: d, w, m, y");
}

// ---- The tool --------------------------------------------------------------------------

std::string WebSearchTool::Description() const {
  return "Search the web for current information. Supports query, count, and an optional "
         "temporal range filter. Returns titles, URLs, and snippets from search results.";
}

// The schema shown to the model. Execute checks count and range again itself, so these bounds and
// the enum are not relied on.
nlohmann::json WebSearchTool::Parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"query", {{"type", "string"}, {"description", "Search query"}}},
        {"count",
         {{"type", "integer"},
          {"description", "Number of results (default: 10, max: 10)"},
          {"minimum", 1},
          {"maximum", 10}}},
        {"range",
         {{"type", "string"},
          {"description", "Optional time filter: d (day), w (week), m (month), y (year)"},
          {"enum", {"d", "w", "m", "y"}}}}}},
      {"required", {"query"}},
  };
}

std::optional<tools::ToolResult> WebSearchTool::Execute(const core::Context& ctx,
                                                        const nlohmann::json& args) {
  // A missing, non-string or blank query is rejected before any provider is chosen.
  std::optional<std::string> raw = core::json::GetString(args, "query");
  if (!raw || core::TrimSpace(*raw).empty()) return ErrorResult("query is required");
  std::string query(core::TrimSpace(*raw));
  // The provider is chosen per query from the trimmed text, so the page-scraping choice follows
  // what was asked.
  ResolvedProvider chosen = resolver_(query);
  if (!chosen.provider) return ErrorResult("search provider is not configured");
  // An absent count takes the chosen provider's limit. Only a malformed count is an error, and its
  // message is passed on as is.
  auto count = getInt64Arg(args, "count", chosen.limit);
  if (!count) return ErrorResult(count.error().Message());
  std::string range;
  // A present range must be a string; its validated, normalized form goes to the search.
  if (auto it = args.find("range"); it != args.end()) {
    if (!it->is_string()) return ErrorResult("range must be a string");
    auto r = normalizeSearchRange(it->get_ref<const std::string&>());
    if (!r) return ErrorResult(r.error().Message());
    range = *r;
  }
  // A count outside 1 to 10 falls back to the limit, and a valid count is capped by it: with limit
  // 5, count 3 gives 3, while 8, 0 and 50 all give 5.
  int number = chosen.limit;
  if (*count >= 1 && *count <= 10) number = static_cast<int>(std::min<int64_t>(*count, chosen.limit));
  auto text = chosen.provider->Search(ctx, query, number, range);
  // The cause stays attached beside the prefixed text.
  if (!text) return ErrorResult("search failed: " + text.error().Message()).WithError(text.error());
  return tools::UserResult(std::move(*text));
}

core::Result<std::shared_ptr<WebSearchTool>> NewWebSearchTool(WebSearchToolOptions options) {
  auto resolver = buildProviderResolver(options);
  if (!resolver) return Fail(resolver.error());
  // Resolving the empty query picks the default. With both page-scraping backends ready this is
  // sogou, because the empty query does not prefer DuckDuckGo.
  ResolvedProvider first = (*resolver)("");
  // No ready provider gives a null tool and success, so the caller leaves the tool out instead of
  // failing.
  if (!first.provider) return std::shared_ptr<WebSearchTool>();
  std::shared_ptr<WebSearchTool> tool(new WebSearchTool());
  tool->provider_ = std::move(first.provider);
  tool->maxResults_ = first.limit;
  // Execute uses only the resolver; provider_ and maxResults_ serve defaultProvider and
  // defaultLimit.
  tool->resolver_ = std::move(*resolver);
  return tool;
}

}  // namespace velmor::webtools
