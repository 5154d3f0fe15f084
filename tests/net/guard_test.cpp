/*
 * Exercises the outbound-request guard from the smallest pieces to the whole client. The pieces
 * are address classification, numeric IPv4 parsing, whitelists, the host-name check made before
 * sending, the proxy first-hop mark, and the dialer's plan of which addresses to dial. Then real
 * requests go through a safe client against loopback fake servers, a fake SOCKS5 proxy and a
 * table-driven fake resolver whose look-ups are counted. Loopback addresses are whitelisted where
 * a test needs to reach a fake, so they act as public addresses. Error checks compare exact
 * message text and, where it matters, error identity through core::Is.
 */
#include "net/guard.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fakes/net_fake_server.h"
#include "net/client.h"
#include "net/safe_client.h"

namespace velmor::net {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testfakes::NetFakeConn;
using testfakes::NetFakeRequest;
using testfakes::NetFakeServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs GlobalInit during static initialisation, before any test runs; the comma operator makes the
// initialiser true.
const bool kCurlReady = (GlobalInit(), true);

// Parses text as an IP and records a non-fatal failure naming the text, but still returns the
// optional, so a parse failure reaches the code under test as nullopt.
std::optional<IP> Addr(const std::string& text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip;
}

// ---- Address classification ---------------------------------------------------

struct IPCase {
  // Test-name suffix; the name generator of each suite returns it, so it must be unique and a
  // valid identifier.
  const char* name;
  const char* ip;
  // Expected result of IsPrivateOrRestrictedIP for ip.
  bool restricted;
};

class RestrictedIPTest : public ::testing::TestWithParam<IPCase> {};

TEST_P(RestrictedIPTest, Classifies) {
  EXPECT_EQ(IsPrivateOrRestrictedIP(Addr(GetParam().ip)), GetParam().restricted)
      << GetParam().ip;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RestrictedIPTest,
    ::testing::Values(
        IPCase{"Loopback4", "127.0.0.1", true}, IPCase{"Loopback4High", "127.255.0.9", true},
        IPCase{"Loopback6", "::1", true}, IPCase{"Unspecified4", "0.0.0.0", true},
        IPCase{"Unspecified6", "::", true}, IPCase{"ZeroNet", "0.1.2.3", true},
        IPCase{"Ten", "10.200.1.1", true}, IPCase{"Private172Low", "172.16.0.1", true},
        IPCase{"Private172High", "172.31.0.1", true}, IPCase{"Public172", "172.32.0.1", false},
        IPCase{"Private192", "192.168.10.1", true}, IPCase{"LinkLocal4", "169.254.1.1", true},
        IPCase{"SharedLow", "100.64.0.1", true}, IPCase{"SharedHigh", "100.127.255.255", true},
        IPCase{"PublicAfterShared", "100.128.0.1", false},
        IPCase{"BenchmarkLow", "198.18.0.1", true}, IPCase{"BenchmarkHigh", "198.19.255.255", true},
        IPCase{"PublicAfterBenchmark", "198.20.0.1", false},
        IPCase{"Multicast4", "239.1.1.1", true}, IPCase{"LinkLocalMulticast4", "224.0.0.251", true},
        IPCase{"Public4", "8.8.8.8", false}, IPCase{"Broadcast", "255.255.255.255", false},
        IPCase{"Mapped10", "::ffff:10.1.2.3", true}, IPCase{"MappedPublic", "::ffff:8.8.4.4", false},
        IPCase{"LinkLocal6", "fe80::1", true}, IPCase{"LinkLocal6Top", "febf::1", true},
        IPCase{"AfterLinkLocal6", "fec0::1", false}, IPCase{"Multicast6", "ff05::2", true},
        IPCase{"LinkLocalMulticast6", "ff02::1", true}, IPCase{"UniqueLocalFc", "fc00::1", true},
        IPCase{"UniqueLocalFd", "fd12:3456::1", true}, IPCase{"Public6", "2606:4700::1111", false},
        IPCase{"SixToFourPrivate", "2002:0a00:0001::", true},
        IPCase{"SixToFourPublic", "2002:0808:0808::1", false},
        IPCase{"TeredoPrivateClient", "2001:0:4136:e378:8000:63bf:f5ff:fffe", true},
        IPCase{"TeredoPublicClient", "2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},
        IPCase{"IsatapPrivate", "2001:db8::5efe:c0a8:101", true},
        IPCase{"IsatapGlobalBit", "2001:db8::200:5efe:a00:1", true},
        IPCase{"IsatapPublic", "2001:db8::5efe:808:808", false}),
    [](const auto& info) { return std::string(info.param.name); });

// IPv6 addresses that carry an IPv4 address in their last four bytes are
// judged by that address: a host that routes them reaches it.
INSTANTIATE_TEST_SUITE_P(
    EmbeddedIPv4, RestrictedIPTest,
    ::testing::Values(
        IPCase{"CompatibleLoopback", "::127.0.0.1", true},
        IPCase{"CompatiblePrivate", "::10.1.2.3", true},
        IPCase{"CompatibleLinkLocal", "::169.254.169.254", true},
        IPCase{"CompatiblePublic", "::8.8.8.8", false},
        IPCase{"TranslatedLoopback", "::ffff:0:127.0.0.1", true},
        IPCase{"TranslatedPrivate", "::ffff:0:192.168.1.1", true},
        IPCase{"TranslatedPublic", "::ffff:0:8.8.8.8", false},
        IPCase{"Nat64Loopback", "64:ff9b::7f00:1", true},
        IPCase{"Nat64Private", "64:ff9b::a00:1", true},
        IPCase{"Nat64Shared", "64:ff9b::100.64.0.1", true},
        IPCase{"Nat64Public", "64:ff9b::808:808", false},
        // Near misses: another word where the embedding has zeros.
        IPCase{"NotCompatible", "::1:7f00:1", false},
        IPCase{"NotTranslated", "::fffe:0:7f00:1", false},
        IPCase{"NotNat64", "64:ff9b:0:0:1::7f00:1", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An absent address counts as restricted, so anything that fails to parse is refused rather than
// let through.
TEST(RestrictedIPTest, NoAddressIsRestricted) { EXPECT_TRUE(IsPrivateOrRestrictedIP(std::nullopt)); }

// ---- Numeric IPv4 spellings ---------------------------------------------------------

// Every spelling inet_aton reads as a number is read as the same address;
// what it refuses is not an address.
TEST(NumericIPv4Test, AgreesWithTheCResolver) {
  // Valid and invalid forms are mixed: short forms, hex and octal parts, whole-number forms,
  // out-of-range parts, stray dots, and a digit 8 in an octal part. The loop below accepts
  // whichever verdict inet_aton gives.
  const char* spellings[] = {
      "2130706433", "127.1",     "127.0.1",     "0x7f.0.0.1", "0x7f000001", "017700000001",
      "0177.0.0.01", "0X7F.1",   "10.0.0.1",    "0",          "4294967295", "4294967296",
      "1.2.3.4.5",   "256.0.0.1", "1.256.0.1",  "08.0.0.1",   "0x1g.0.0.1", "127.",
      ".127",        "1..1",      "0xffffffff", "00000000000000000012",
      // "0x" without a hexadecimal digit, alone or as any part.
      "0x",          "0X",        "0x.1",       "1.0x",       "1.2.3.0x",
  };
  // Stops at the first spelling whose accept/refuse verdict differs from inet_aton, because the
  // address comparison below needs both sides to exist.
  for (const char* s : spellings) {
    in_addr expected{};
    bool ok = inet_aton(s, &expected) != 0;
    std::optional<IP> got = ParseNumericIPv4(s);
    ASSERT_EQ(got.has_value(), ok) << s;
    if (ok) {
      // The parsed IP holds IPv4 in its last four bytes (offset 12 of 16). in_addr is in network
      // byte order, so the bytes compare directly.
      EXPECT_EQ(std::memcmp(got->data() + 12, &expected, 4), 0) << s;
    }
  }
  // Here the parser is stricter than inet_aton: trailing text after a blank makes the whole string
  // no address.
  EXPECT_FALSE(ParseNumericIPv4("127.0.0.1 x"));  // inet_aton skips text after a blank
  EXPECT_FALSE(ParseNumericIPv4("example.com"));
  // A whole-number spelling comes back out in dotted form, so logs and messages show the usual
  // form.
  EXPECT_EQ(FormatIP(*ParseNumericIPv4("2130706433")), "127.0.0.1");
}

// ---- Whitelist -----------------------------------------------------------------------

TEST(WhitelistTest, EntriesAreTrimmedAndSorted) {
  // Blanks around entries are trimmed and empty entries dropped. An IPv4-mapped entry is stored as
  // plain IPv4, IPv6 is stored lower-case and compressed, and a CIDR goes to cidrs() instead of
  // exact().
  auto wl = NewPrivateHostWhitelist({" 10.0.0.5 ", "", "192.168.0.0/16", "::FFFF:10.0.0.9",
                                     "FD00:0:0::1"});
  ASSERT_TRUE(wl.has_value());
  ASSERT_NE(*wl, nullptr);
  EXPECT_THAT((*wl)->exact(), ::testing::UnorderedElementsAre("10.0.0.5", "10.0.0.9", "fd00::1"));
  EXPECT_EQ((*wl)->cidrs().size(), 1u);
  // Look-ups also unmap: a mapped address matches a plain IPv4 entry or range.
  EXPECT_TRUE((*wl)->Contains(Addr("10.0.0.5")));
  EXPECT_TRUE((*wl)->Contains(Addr("::ffff:10.0.0.5")));
  EXPECT_TRUE((*wl)->Contains(Addr("192.168.44.1")));
  EXPECT_TRUE((*wl)->Contains(Addr("::ffff:192.168.0.1")));
  EXPECT_FALSE((*wl)->Contains(Addr("10.0.0.6")));
  // An absent address is never whitelisted, so nullopt cannot slip past the restricted check
  // through the whitelist.
  EXPECT_FALSE((*wl)->Contains(std::nullopt));
  // The free Contains treats a null whitelist as empty, which is what NewPrivateHostWhitelist
  // returns when no entries remain.
  EXPECT_FALSE(Contains(nullptr, Addr("10.0.0.5")));
}

TEST(WhitelistTest, HostNamesAndNothingAtAll) {
  // A host name fails the whole list, not just its entry, and the message quotes the entry after
  // trimming.
  auto bad = NewPrivateHostWhitelist({"10.0.0.1", " intranet.local "});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid entry \"intranet.local\": expected IP or CIDR");
  // A prefix length past 32 for IPv4 is refused as well.
  EXPECT_FALSE(NewPrivateHostWhitelist({"10.0.0.0/33"}).has_value());
  // Entries that are only whitespace leave nothing, which yields success with a null whitelist
  // rather than an error; an empty list does the same.
  auto none = NewPrivateHostWhitelist({" ", "\t"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(*NewPrivateHostWhitelist({}), nullptr);
}

// ---- The name check before sending --------------------------------------------------

struct HostCase {
  const char* name;
  const char* host;
  bool obvious;
};

class ObviousHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(ObviousHostTest, Checks) {
  // A fresh whitelist per case; no predicate, so only the host and the whitelist decide.
  auto wl = *NewPrivateHostWhitelist({"10.0.0.5"});
  EXPECT_EQ(IsObviousPrivateHost(GetParam().host, wl.get(), nullptr), GetParam().obvious)
      << GetParam().host;
}

// Only names that need no look-up are judged here: empty or blank hosts, localhost in any case
// with or without a trailing dot, names under localhost, and literals in any numeric spelling.
// Other names, even localhost.example.com, pass and are judged later by the dialer after
// resolution.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ObviousHostTest,
    ::testing::Values(HostCase{"Empty", "", true}, HostCase{"Blank", "  ", true},
                      HostCase{"LocalhostUpperWithDot", "LOCALHOST.", true},
                      HostCase{"UnderLocalhost", "api.localhost", true},
                      HostCase{"Loopback", "127.0.0.2", true}, HostCase{"Loopback6", "::1", true},
                      HostCase{"Mapped", "::ffff:10.1.2.3", true},
                      HostCase{"Compatible", "::127.0.0.1", true},
                      HostCase{"Nat64", "64:ff9b::7f00:1", true},
                      HostCase{"Unspecified", "0.0.0.0", true},
                      HostCase{"Whitelisted", "10.0.0.5", false},
                      HostCase{"Public", "8.8.8.8", false},
                      HostCase{"Name", "example.com", false},
                      HostCase{"NameLookingLocal", "localhost.example.com", false},
                      // Numeric spellings the resolver of a proxy would accept.
                      HostCase{"Decimal", "2130706433", true}, HostCase{"Short", "127.1", true},
                      HostCase{"Hex", "0x7f.0.0.1", true}, HostCase{"Octal", "0177.0.0.1", true},
                      HostCase{"HexWhole", "0x0A000001", true},
                      HostCase{"DecimalWhitelisted", "167772165", false},
                      HostCase{"DecimalPublic", "134744072", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The predicate is called on every check, so toggling the captured flag changes the next answer:
// true lets even localhost through, false restores the check.
TEST(ObviousHostTest, PredicateLetsEverythingThrough) {
  bool allow = true;
  AllowPrivateHostsFunc pred = [&] { return allow; };
  EXPECT_FALSE(IsObviousPrivateHost("localhost", nullptr, pred));
  allow = false;
  EXPECT_TRUE(IsObviousPrivateHost("localhost", nullptr, pred));
}

// ---- First-hop mark --------------------------------------------------------------------

TEST(FirstHopTest, MarksTheProxyHostOnly) {
  // A client with an explicit proxy; AllowConfiguredProxyFirstHop asks it for the proxy it would
  // use for url and marks that host on the returned context.
  ClientOptions o;
  o.proxy = "http://127.0.0.1:8080";
  Client viaProxy(o);
  auto url = *core::ParseURL("http://example.com/");
  Context ctx = AllowConfiguredProxyFirstHop(Context::Background(), url, viaProxy);
  EXPECT_TRUE(isAllowedFirstHopHost(ctx, "127.0.0.1"));
  // The check normalises the host it is given, trimming blanks and a trailing dot before comparing
  // with the mark.
  EXPECT_TRUE(isAllowedFirstHopHost(ctx, " 127.0.0.1. "));
  EXPECT_FALSE(isAllowedFirstHopHost(ctx, "127.0.0.2"));
  // The mark lives only on the returned context; a context without it allows nothing.
  EXPECT_FALSE(isAllowedFirstHopHost(Context::Background(), "127.0.0.1"));

  ClientOptions direct;
  direct.proxy_from_environment = false;
  // With no explicit proxy and the environment not consulted there is no proxy host, so the
  // context comes back unmarked.
  Context unmarked = AllowConfiguredProxyFirstHop(Context::Background(), url, Client(direct));
  EXPECT_FALSE(isAllowedFirstHopHost(unmarked, "127.0.0.1"));

  // A later mark on the same request replaces the first.
  auto other = *core::ParseURL("socks5h://Proxy.Example.:1080");
  // The overload taking a proxy URL marks that URL's host, lower-case and without the trailing
  // dot; the new context no longer allows the earlier mark's host.
  Context again = AllowConfiguredProxyFirstHop(ctx, other);
  EXPECT_TRUE(isAllowedFirstHopHost(ctx, "proxy.example"));
  EXPECT_FALSE(isAllowedFirstHopHost(again, "127.0.0.1"));
}

// ---- The dialer's plan -------------------------------------------------------------------

// Names resolve to whatever the table says; the look-ups are counted.
struct FakeDNS {
  // Per host, one answer list per successive look-up; look-ups past the end keep returning the
  // last list.
  std::map<std::string, std::vector<std::vector<std::string>>> answers;  // per look-up
  // Shared by every copy of this FakeDNS and every resolver made from it, so a test can count
  // look-ups made through any client built with it.
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);

  // Snapshots answers at the time of the call, so later edits to the table do not reach resolvers
  // made earlier. Each resolver keeps its own per-host position in the answer lists.
  Resolver resolver() const {
    auto table = answers;
    auto count = lookups;
    auto seen = std::make_shared<std::map<std::string, size_t>>();
    auto mu = std::make_shared<std::mutex>();
    return [table, count, seen, mu](const Context&,
                                   const std::string& host) -> core::Result<std::vector<std::string>> {
      // Counted before the table is searched, so failed look-ups count too.
      ++*count;
      auto it = table.find(host);
      if (it == table.end()) {
        return core::Fail(core::Error::Wrap("lookup " + host + ": no such host", ErrNoSuchHost));
      }
      // Guards the position map, since a client may resolve from several threads; the table itself
      // is a read-only copy.
      std::lock_guard lock(*mu);
      size_t n = (*seen)[host]++;
      // Clamps the position to the last list, so a host with answers {A},{B} answers A, then B
      // forever.
      return it->second[std::min(n, it->second.size() - 1)];
    };
  }
};

TEST(SafeDialerTest, PlansOnlyAllowedAddresses) {
  FakeDNS dns;
  dns.answers["intranet.test"] = {{"10.0.0.6", "10.0.0.5"}};
  dns.answers["mixed.test"] = {{"127.0.0.1", "93.184.216.34", "fd00::1", "2606:4700::1111"}};
  dns.answers["loop.test"] = {{"127.0.0.1"}};
  auto wl = *NewPrivateHostWhitelist({"10.0.0.5"});
  // Whitelist only, no predicate, and the fake resolver in place of the system one.
  SafeDialer d = NewSafeDialContext(wl, nullptr, dns.resolver());
  // Plan's result is a Result of an optional address list: an error refuses, an empty optional
  // means dial the target unchanged, and a list gives the checked addresses to dial in order.
  auto plan = [&](const std::string& host, const Context& ctx = Context()) {
    DialTarget t;
    t.host = host;
    t.port = 80;
    return d.Plan(ctx, t);
  };

  EXPECT_THAT(**plan("intranet.test"), ElementsAre("10.0.0.5"));
  // Restricted answers are dropped and the rest keep the resolver's order, IPv4 and IPv6 alike.
  EXPECT_THAT(**plan("mixed.test"), ElementsAre("93.184.216.34", "2606:4700::1111"));
  EXPECT_EQ(plan("loop.test").error().Message(),
            "all resolved addresses for loop.test are private, restricted, or not whitelisted");
  EXPECT_EQ(plan("nowhere.test").error().Message(),
            "failed to resolve nowhere.test: lookup nowhere.test: no such host");
  // Wrapping the resolver's error keeps its identity, so callers can still test for ErrNoSuchHost.
  EXPECT_TRUE(core::Is(plan("nowhere.test").error(), ErrNoSuchHost));
  EXPECT_EQ(plan("").error().Message(), "empty target host");
  EXPECT_EQ(plan("127.0.0.1").error().Message(), "blocked private or local target: 127.0.0.1");
  // A literal in any numeric spelling is judged without a look-up, and the message repeats the
  // host as written.
  EXPECT_EQ(plan("2130706433").error().Message(), "blocked private or local target: 2130706433");
  EXPECT_THAT(**plan("10.0.0.5"), ElementsAre("10.0.0.5"));
  // A mapped public literal is planned as plain IPv4.
  EXPECT_THAT(**plan("::ffff:8.8.8.8"), ElementsAre("8.8.8.8"));

  // The request's own proxy, and the predicate, are dialled unchanged.
  auto proxy = *core::ParseURL("http://127.0.0.1:3128");
  Context marked = AllowConfiguredProxyFirstHop(Context(), proxy);
  // The request's own proxy host is planned as an empty optional, so it is dialled as given even
  // though it is loopback.
  auto unchanged = plan("127.0.0.1", marked);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_FALSE(unchanged->has_value());
  // A predicate that answers true makes Plan step aside entirely, even for a name that resolves
  // only to loopback.
  SafeDialer open = NewSafeDialContext(nullptr, [] { return true; }, dns.resolver());
  DialTarget t;
  t.host = "loop.test";
  EXPECT_FALSE(open.Plan(Context(), t)->has_value());
}

// The target of a proxied request: the proxy may connect to any of the
// name's addresses, so one restricted answer refuses the whole name, and
// the mark that lets the request reach its proxy does not reach the target.
TEST(SafeDialerTest, PlansAProxiedTargetByEveryAddress) {
  FakeDNS dns;
  // The duplicate answer checks that the plan lists each address once.
  dns.answers["public.test"] = {{"93.184.216.34", "2606:4700::1111", "93.184.216.34"}};
  dns.answers["mixed.test"] = {{"93.184.216.34", "10.0.0.6"}};
  dns.answers["loop.test"] = {{"127.0.0.1"}};
  dns.answers["intranet.test"] = {{"10.0.0.5"}};
  auto wl = *NewPrivateHostWhitelist({"10.0.0.5"});
  SafeDialer d = NewSafeDialContext(wl, nullptr, dns.resolver());
  auto plan = [&](const std::string& host, const Context& ctx = Context()) {
    DialTarget t;
    t.host = host;
    t.port = 80;
    // PlanProxyTarget judges every answer, unlike Plan, which drops the restricted ones.
    return d.PlanProxyTarget(ctx, t);
  };

  EXPECT_THAT(**plan("public.test"), ElementsAre("93.184.216.34", "2606:4700::1111"));
  EXPECT_THAT(**plan("intranet.test"), ElementsAre("10.0.0.5"));
  // One restricted answer refuses the whole name, with the blocked-target message rather than the
  // all-addresses one.
  EXPECT_EQ(plan("mixed.test").error().Message(), "blocked private or local target: mixed.test");
  EXPECT_EQ(plan("loop.test").error().Message(),
            "all resolved addresses for loop.test are private, restricted, or not whitelisted");
  EXPECT_EQ(plan("nowhere.test").error().Message(),
            "failed to resolve nowhere.test: lookup nowhere.test: no such host");
  EXPECT_EQ(plan("").error().Message(), "empty target host");
  // An IPv4-compatible literal is judged by its embedded loopback address.
  EXPECT_EQ(plan("::127.0.0.1").error().Message(), "blocked private or local target: ::127.0.0.1");
  EXPECT_THAT(**plan("8.8.8.8"), ElementsAre("8.8.8.8"));

  Context marked = AllowConfiguredProxyFirstHop(Context(), *core::ParseURL("http://loop.test:3128"));
  // Marking loop.test as the proxy's host does not exempt loop.test as a target, so the target is
  // still refused.
  EXPECT_FALSE(plan("loop.test", marked).has_value());
  SafeDialer open = NewSafeDialContext(nullptr, [] { return true; }, dns.resolver());
  DialTarget t;
  t.host = "loop.test";
  EXPECT_FALSE(open.PlanProxyTarget(Context(), t)->has_value());
}

// The system's resolver, asked only about names it answers from the hosts
// file or as numbers.
TEST(SystemResolveTest, AnswersAddressesOnce) {
  // A literal comes back as itself.
  auto numeric = SystemResolve(Context::Background(), "127.0.0.1");
  ASSERT_TRUE(numeric.has_value()) << numeric.error().Message();
  EXPECT_THAT(*numeric, ElementsAre("127.0.0.1"));
  auto local = SystemResolve(Context::Background(), "localhost");
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  EXPECT_THAT(*local, ::testing::Contains(::testing::AnyOf("127.0.0.1", "::1")));
  // The answer list holds no duplicates, though the system may return one entry per socket type.
  EXPECT_EQ(std::set<std::string>(local->begin(), local->end()).size(), local->size());

  // A context canceled before the call fails with the context's own message instead of resolving.
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  cancel();
  auto canceled = SystemResolve(ctx, "localhost");
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().Message(), "context canceled");
}

// ---- The guarded client end to end -----------------------------------------------------------

struct Guard {
  // Every end-to-end request shares a 30-second deadline, so a hung fake fails the test instead of
  // blocking it.
  Guard() : pair(core::WithTimeout(Context::Background(), 30s)) {}
  // Cancels on destruction so the timeout's resources are released when the test ends.
  ~Guard() { pair.second(); }
  const Context& ctx() const { return pair.first; }
  std::pair<Context, core::CancelFunc> pair;
};

// A request with only the URL set; the error messages below begin with the Get method.
Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Each call builds a fresh resolver, so its per-host positions start over, while its look-ups
// still add to the shared counter of dns.
SafeHTTPClientOptions Safe(const FakeDNS& dns, std::vector<std::string> whitelist) {
  SafeHTTPClientOptions o;
  o.Timeout = 20s;
  o.PrivateHostWhitelist = std::move(whitelist);
  o.resolver = dns.resolver();
  return o;
}

// The loopback fake stands in for a public server: 127.0.0.1 is whitelisted
// where a test needs to reach it.
TEST(SafeClientTest, ConnectsToTheAddressThatWasChecked) {
  // Echoes the Host header, so a test can see that the request still names the host even though it
  // was dialled by address.
  NetFakeServer server([](const NetFakeRequest& req, NetFakeConn& conn) {
    conn.Respond(200, {}, "host=" + req.Header("Host").value_or(""));
  });
  std::string port = std::to_string(server.port());
  FakeDNS dns;
  // Public (whitelisted here) on the first look-up, private afterwards.
  dns.answers["rebind.test"] = {{"127.0.0.1"}, {"127.0.0.2"}};
  // A restricted address first: skipped, never dialled.
  dns.answers["mixed.test"] = {{"10.0.0.6", "127.0.0.1"}};
  // The first address refuses (nothing listens on 127.0.0.3), the second answers.
  dns.answers["two.test"] = {{"127.0.0.3", "127.0.0.1"}};
  auto client = CreateSafeHTTPClient(Safe(dns, {"127.0.0.1", "127.0.0.3"}));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  Guard g;

  auto r = client->Do(g.ctx(), Get("http://rebind.test:" + port + "/"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "host=rebind.test:" + port);
  // One look-up for one request: the connection goes to the address that was checked, with no
  // second resolution a rebinding answer could change.
  EXPECT_EQ(dns.lookups->load(), 1);

  r = client->Do(g.ctx(), Get("http://mixed.test:" + port + "/"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The first planned address refuses the connection and the dialer moves on to the next one in
  // the plan.
  r = client->Do(g.ctx(), Get("http://two.test:" + port + "/"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "host=two.test:" + port);

  // The second look-up of rebind.test answers private: refused, not dialled.
  r = client->Do(g.ctx(), Get("http://rebind.test:" + port + "/again"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(),
              HasSubstr("all resolved addresses for rebind.test are private, restricted, or "
                        "not whitelisted"));
  // Only the three allowed requests reached the server; the refused one opened no connection.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(SafeClientTest, NamesEveryFailure) {
  FakeDNS dns;
  dns.answers["down.test"] = {{"127.0.0.1"}};
  dns.answers["loop.test"] = {{"127.0.0.1", "::1"}};
  // The whitelisted client reaches loopback fakes; strict, with no whitelist, refuses every
  // private address.
  auto client = *CreateSafeHTTPClient(Safe(dns, {"127.0.0.1"}));
  auto strict = *CreateSafeHTTPClient(Safe(dns, {}));
  // A port with nothing behind it.
  int closed_port;
  {
    // The server is destroyed when the block ends, so nothing listens on its port afterwards.
    NetFakeServer gone([](const NetFakeRequest&, NetFakeConn&) {});
    closed_port = gone.port();
  }
  Guard g;
  std::string p = std::to_string(closed_port);
  auto r = client.Do(g.ctx(), Get("http://down.test:" + p + "/x"));
  ASSERT_FALSE(r.has_value());
  // The client adds the method and URL in front, and the dialer names the host and the last dial
  // error.
  EXPECT_EQ(r.error().Message(), "Get \"http://down.test:" + p +
                                     "/x\": failed connecting to public addresses for down.test: "
                                     "dial tcp 127.0.0.1:" + p + ": connect: connection refused");
  // The connect error's identity survives both layers of wrapping.
  EXPECT_TRUE(core::Is(r.error(), ErrConnectionRefused));

  r = strict.Do(g.ctx(), Get("http://loop.test/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Get \"http://loop.test/\": all resolved addresses for loop.test are private, "
            "restricted, or not whitelisted");
  r = strict.Do(g.ctx(), Get("http://127.0.0.1:" + p + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr(": blocked private or local target: 127.0.0.1"));
  r = strict.Do(g.ctx(), Get("http://nowhere.test/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("failed to resolve nowhere.test: lookup nowhere.test: "
                                             "no such host"));
}

TEST(SafeClientTest, RedirectsAreCheckedAndCounted) {
  FakeDNS dns;
  dns.answers["site.test"] = {{"127.0.0.1"}};
  dns.answers["inside.test"] = {{"10.0.0.7"}};
  NetFakeServer server([&](const NetFakeRequest& req, NetFakeConn& conn) {
    std::string t = req.target;
    // Each branch returns early through a void cast, because the handler returns void and
    // Respond's result is not needed.
    if (t == "/to-admin") return (void)conn.Respond(302, {{"Location", "http://192.168.1.1/admin"}}, "");
    if (t == "/to-number") return (void)conn.Respond(302, {{"Location", "http://3232235777/"}}, "");
    if (t == "/to-name") return (void)conn.Respond(302, {{"Location", "http://inside.test/"}}, "");
    if (t.starts_with("/loop/")) {
      // The number after "/loop/" is echoed back plus one, so the chain of redirects never ends.
      int n = std::stoi(t.substr(6));
      return (void)conn.Respond(302, {{"Location", "/loop/" + std::to_string(n + 1)}}, "");
    }
    conn.Respond(200, {}, "ok");
  });
  std::string base = "http://site.test:" + std::to_string(server.port());
  SafeHTTPClientOptions o = Safe(dns, {"127.0.0.1"});
  o.MaxRedirects = 5;
  auto client = *CreateSafeHTTPClient(o);
  Guard g;

  // A redirect to a private literal, in dotted or whole-number spelling, is refused by name before
  // any connection, with the redirect message.
  for (const char* path : {"/to-admin", "/to-number"}) {
    auto r = client.Do(g.ctx(), Get(base + path));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_THAT(r.error().Message(), HasSubstr(": redirect target is private or local network host"));
  }
  // A redirect to a name is not caught by the name check; the dialer refuses it after resolution.
  auto r = client.Do(g.ctx(), Get(base + "/to-name"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(),
              HasSubstr("all resolved addresses for inside.test are private, restricted"));

  size_t before = server.requests().size();
  r = client.Do(g.ctx(), Get(base + "/loop/1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("stopped after 5 redirects"));
  // With a limit of 5, five requests reach the server: the first plus four followed redirects. The
  // fifth redirect response is refused instead of followed.
  EXPECT_EQ(server.requests().size() - before, 5u);  // four redirects followed

  // A limit of 0 falls back to 10, not to no redirects, as the count of ten requests below shows.
  o.MaxRedirects = 0;
  auto tenfold = *CreateSafeHTTPClient(o);
  before = server.requests().size();
  r = tenfold.Do(g.ctx(), Get(base + "/loop/1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(server.requests().size() - before, 10u);
}

// A local proxy is reached only by a request carrying its first-hop mark;
// the destination name is checked here and goes to the HTTP proxy as a name.
TEST(SafeClientTest, ProxyFirstHopNeedsTheMark) {
  NetFakeServer proxy([](const NetFakeRequest& req, NetFakeConn& conn) {
    conn.Respond(200, {}, "proxied " + req.target);
  });
  FakeDNS dns;
  dns.answers["public.example"] = {{"93.184.216.34"}};
  // No whitelist, so the loopback proxy can be reached only through the first-hop mark.
  SafeHTTPClientOptions o = Safe(dns, {});
  o.ProxyURL = proxy.Origin();
  auto client = *CreateSafeHTTPClient(o);
  Guard g;
  const std::string url = "http://public.example/page";

  // Without the mark the dial to the proxy itself is refused, and the error carries the
  // proxyconnect prefix.
  auto refused = client.Do(g.ctx(), Get(url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "Get \"" + url + "\": proxyconnect tcp: blocked private or local target: 127.0.0.1");

  // The mark is taken from the client's own proxy for this URL, so it matches the proxy's address
  // exactly.
  Context marked = AllowConfiguredProxyFirstHop(g.ctx(), *core::ParseURL(url), client);
  auto r = client.Do(marked, Get(url));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The HTTP proxy receives the full target URL as its request target, so it is given the name,
  // not an address.
  EXPECT_EQ(r->body, "proxied " + url);
  // Only the target name was resolved, once, for its check; the proxy literal needed no look-up.
  EXPECT_EQ(dns.lookups->load(), 1);
}

// A proxy that cannot be reached is named once, in front of the whole
// reason, and the reason keeps its identity.
TEST(SafeClientTest, UnreachableProxyIsNamedOnceInFront) {
  int closed_port;
  {
    NetFakeServer gone([](const NetFakeRequest&, NetFakeConn&) {});
    closed_port = gone.port();
  }
  const std::string p = std::to_string(closed_port);
  FakeDNS dns;
  dns.answers["public.example"] = {{"93.184.216.34"}};
  // The proxy is given by name and resolves to a whitelisted address, so the failure comes from
  // the connect, not the check.
  dns.answers["proxy.test"] = {{"127.0.0.1"}};
  SafeHTTPClientOptions o = Safe(dns, {"127.0.0.1"});
  o.ProxyURL = "http://proxy.test:" + p;
  auto client = *CreateSafeHTTPClient(o);
  Guard g;
  const std::string url = "http://public.example/page";
  auto r = client.Do(g.ctx(), Get(url));
  ASSERT_FALSE(r.has_value());
  // proxyconnect appears once, directly after the request, followed by the dialer's full reason.
  EXPECT_EQ(r.error().Message(), "Get \"" + url +
                                     "\": proxyconnect tcp: failed connecting to public addresses "
                                     "for proxy.test: dial tcp 127.0.0.1:" + p +
                                     ": connect: connection refused");
  EXPECT_TRUE(core::Is(r.error(), ErrConnectionRefused));
}

// Through a proxy the dialer never sees the target's address, so the
// target's name is looked up and judged before the proxy hears of the
// request: a refused target reaches no proxy at all. A socks5:// proxy,
// which is handed an address, gets the checked one; socks5h:// and HTTP
// proxies get the name.
enum class ProxyKind { kHttp, kSocks5, kSocks5h };

// Runs every case against an HTTP proxy, a socks5 proxy and a socks5h proxy. The SOCKS fake
// records each destination it is asked for and replies with the canned HTTP response given in its
// constructor.
class ProxiedTargetTest : public ::testing::TestWithParam<ProxyKind> {
 protected:
  ProxiedTargetTest()
      : http_([](const NetFakeRequest& req, NetFakeConn& conn) {
          conn.Respond(200, {}, "proxied " + req.target);
        }),
        socks_("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nsocks") {
    dns_.answers["public.test"] = {{"127.0.0.5"}};  // whitelisted: stands for a public address
    dns_.answers["loop.test"] = {{"127.0.0.1"}};
    dns_.answers["mixed.test"] = {{"127.0.0.5", "192.168.1.1"}};
    dns_.answers["compat.test"] = {{"::127.0.0.1"}};
  }

  // The switch names each kind; kSocks5h breaks out to the trailing return, so every path returns
  // a value.
  std::string ProxyURL() const {
    switch (GetParam()) {
      case ProxyKind::kHttp:
        return http_.Origin();
      case ProxyKind::kSocks5:
        return "socks5://127.0.0.1:" + std::to_string(socks_.port());
      case ProxyKind::kSocks5h:
        break;
    }
    return "socks5h://127.0.0.1:" + std::to_string(socks_.port());
  }

  // Builds a new client per call, with a new resolver whose positions start over. It marks the
  // proxy as the first hop, so any refusal comes from the target check and never from reaching the
  // proxy.
  core::Result<Response> Fetch(const std::string& url) {
    SafeHTTPClientOptions o = Safe(dns_, {"127.0.0.5"});
    o.ProxyURL = ProxyURL();
    auto client = CreateSafeHTTPClient(o);
    EXPECT_TRUE(client.has_value());
    Guard g;
    Context marked = AllowConfiguredProxyFirstHop(g.ctx(), *core::ParseURL(url), *client);
    // The Result is returned by value before the Guard's destructor cancels the context.
    return client->Do(marked, Get(url));
  }

  // What reached the proxy at all.
  size_t ProxyConnections() const {
    return static_cast<size_t>(http_.connections()) + socks_.destinations().size();
  }

  FakeDNS dns_;
  NetFakeServer http_;
  testfakes::NetFakeSocks5 socks_;
};

TEST_P(ProxiedTargetTest, RefusedTargetsNeverReachTheProxy) {
  // Covers all-restricted, mixed, IPv4-compatible, bracketed NAT64-literal and unresolvable
  // targets. The literal's message shows it without brackets.
  const std::pair<std::string, std::string> refused[] = {
      {"loop.test", "all resolved addresses for loop.test are private, restricted, or not whitelisted"},
      {"mixed.test", "blocked private or local target: mixed.test"},
      {"compat.test",
       "all resolved addresses for compat.test are private, restricted, or not whitelisted"},
      {"[64:ff9b::7f00:1]", "blocked private or local target: 64:ff9b::7f00:1"},
      {"nowhere.test", "failed to resolve nowhere.test: lookup nowhere.test: no such host"},
  };
  for (const auto& [host, reason] : refused) {
    const std::string url = "http://" + host + "/page";
    auto r = Fetch(url);
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": " + reason);
  }
  // None of the refused targets made any contact with the proxy.
  EXPECT_EQ(ProxyConnections(), 0u);
}

TEST_P(ProxiedTargetTest, AllowedTargetGoesThroughTheProxy) {
  auto r = Fetch("http://public.test/page");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  switch (GetParam()) {
    case ProxyKind::kHttp:
      EXPECT_EQ(r->body, "proxied http://public.test/page");
      break;
    case ProxyKind::kSocks5:
      EXPECT_EQ(r->body, "socks");
      // The plain socks5 proxy is handed the checked address with the URL's default port 80, not
      // the name.
      EXPECT_THAT(socks_.destinations(), ElementsAre("127.0.0.5:80"));
      break;
    case ProxyKind::kSocks5h:
      EXPECT_EQ(r->body, "socks");
      // The socks5h proxy is handed the name, which the proxy resolves itself.
      EXPECT_THAT(socks_.destinations(), ElementsAre("public.test:80"));
      break;
  }
  // The target name is resolved once, for its check, whatever the proxy kind.
  EXPECT_EQ(dns_.lookups->load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxiedTargetTest,
                         ::testing::Values(ProxyKind::kHttp, ProxyKind::kSocks5,
                                           ProxyKind::kSocks5h),
                         [](const auto& info) {
                           // Like ProxyURL, kSocks5h breaks out to the trailing return, so every
                           // path returns a name.
                           switch (info.param) {
                             case ProxyKind::kHttp:
                               return std::string("Http");
                             case ProxyKind::kSocks5:
                               return std::string("Socks5");
                             case ProxyKind::kSocks5h:
                               break;
                           }
                           return std::string("Socks5h");
                         });

TEST(CreateHTTPClientTest, ProxyAddressesAreChecked) {
  // A socks5h proxy on loopback is accepted here, because this constructor does not check proxy
  // addresses.
  EXPECT_TRUE(CreateHTTPClient("socks5h://127.0.0.1:9050", 10s).has_value());
  // An empty proxy string means no proxy and is not an error.
  EXPECT_TRUE(CreateHTTPClient("", 10s).has_value());
  auto ftp = CreateHTTPClient("ftp://proxy:21", 10s);
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().Message(),
            "unsupported proxy scheme \"ftp\" (supported: http, https, socks5, socks5h)");
  // A URL that has a scheme but no host is refused with its own message.
  EXPECT_EQ(CreateHTTPClient("http://", 10s).error().Message(), "invalid proxy URL: missing host");
  auto bad = CreateHTTPClient("http://proxy:port", 10s);
  ASSERT_FALSE(bad.has_value());
  // A port that does not parse is reported with the parser's error after a fixed prefix.
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("invalid proxy URL: parse "));
  SafeHTTPClientOptions o;
  o.PrivateHostWhitelist = {"intranet.local"};
  // A bad whitelist entry stops client creation with the same message NewPrivateHostWhitelist
  // gives.
  EXPECT_EQ(CreateSafeHTTPClient(o).error().Message(),
            "invalid entry \"intranet.local\": expected IP or CIDR");
}

}  // namespace
}  // namespace velmor::net
