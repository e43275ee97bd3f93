/*
 * Drives the client's proxy handshake by hand, with no socket: each test plays the proxy, passing
 * its reply bytes to feed() and comparing what start() and feed() return with the exact bytes
 * expected on the wire. start() comes first, then feed() for each piece of reply until the state
 * leaves Running. Bytes behind the proxy's last reply belong to the server and must come back from
 * takeLeftover(), or the tunnelled stream would lose its beginning.
 */
#include <gtest/gtest.h>

#include "client/core/proxy_handshake.h"


using namespace mirelo::client;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Takes the characters without a terminating NUL, so the SOCKS4 expectations append their {0}
// themselves.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

TEST(ProxyHandshake, Socks4AndSocks4A) {
  ProxyHandshake h4({ProxyKind::Socks4, "srv", 0x7F000001, 9413, "bob", ""});
  // The port goes high byte first: 9413 = 0x24 * 256 + 0xC5 = 9216 + 197.
  EXPECT_EQ(h4.start(), cat(Bytes{4, 1, 0x24, 0xC5, 127, 0, 0, 1}, cat(text("bob"), {0})));
  // The reply arrives split, with the server's first byte behind it.
  EXPECT_TRUE(h4.feed(Bytes{0, 90, 0, 0}).empty());
  EXPECT_EQ(h4.state(), ProxyHandshake::State::Running);
  // The reply is 8 bytes long: four came before, four complete it here, and the 6 is left over.
  h4.feed(Bytes{0, 0, 0, 0, 6});
  EXPECT_EQ(h4.state(), ProxyHandshake::State::Open);
  EXPECT_EQ(h4.takeLeftover(), Bytes{6});

  ProxyHandshake h4a({ProxyKind::Socks4A, "mirelo.example", std::nullopt, 9413, "", ""});
  EXPECT_EQ(h4a.start(), cat(Bytes{4, 1, 0x24, 0xC5, 0, 0, 0, 1, 0}, cat(text("mirelo.example"), {0})));
  h4a.feed(Bytes{0, 91, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(h4a.state(), ProxyHandshake::State::Failed);

  ProxyHandshake noAddress({ProxyKind::Socks4, "mirelo.example", std::nullopt, 9413, "", ""});
  // Plain SOCKS4 can't carry a name, so without an address it fails before any reply is fed.
  noAddress.start();
  EXPECT_EQ(noAddress.state(), ProxyHandshake::State::Failed);
}

TEST(ProxyHandshake, Socks5WithAndWithoutPassword) {
  ProxyHandshake plain({ProxyKind::Socks5, "mirelo.example", std::nullopt, 9413, "", ""});
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(plain.start(), (Bytes{5, 1, 0}));
  EXPECT_EQ(plain.feed(Bytes{5, 0}), cat(Bytes{5, 1, 0, 3, 14}, cat(text("mirelo.example"), {0x24, 0xC5})));
  // Reply with a domain-name bound address (variable length), then server data.
  plain.feed(Bytes{5, 0, 0, 3, 3, 'a', 'b'});
  EXPECT_EQ(plain.state(), ProxyHandshake::State::Running);
  // 'c' completes the three-letter name, 0 and 80 are the port, and the last 3 is server data.
  plain.feed(Bytes{'c', 0, 80, 3});
  EXPECT_EQ(plain.state(), ProxyHandshake::State::Open);
  EXPECT_EQ(plain.takeLeftover(), Bytes{3});

  ProxyHandshake auth({ProxyKind::Socks5, "10.0.0.1", 0x0A000001, 9413, "bob", "pw"});
  EXPECT_EQ(auth.start(), (Bytes{5, 2, 0, 2}));
  EXPECT_EQ(auth.feed(Bytes{5, 2}), cat(cat(Bytes{1, 3}, text("bob")), cat(Bytes{2}, text("pw"))));
  // With an address known, the request uses type 1 and four bytes instead of type 3 and a name.
  EXPECT_EQ(auth.feed(Bytes{1, 0}), (Bytes{5, 1, 0, 1, 10, 0, 0, 1, 0x24, 0xC5}));
  auth.feed(Bytes{5, 0, 0, 1, 1, 2, 3, 4, 0, 1});
  EXPECT_EQ(auth.state(), ProxyHandshake::State::Open);

  ProxyHandshake refused({ProxyKind::Socks5, "x", std::nullopt, 1, "bob", "bad"});
  refused.start();
  refused.feed(Bytes{5, 2});
  refused.feed(Bytes{1, 1});
  EXPECT_EQ(refused.state(), ProxyHandshake::State::Failed);

  ProxyHandshake noMethod({ProxyKind::Socks5, "x", std::nullopt, 1, "", ""});
  noMethod.start();
  noMethod.feed(Bytes{5, 0xFF});
  EXPECT_EQ(noMethod.state(), ProxyHandshake::State::Failed);
}

TEST(ProxyHandshake, HttpConnect) {
  ProxyHandshake h({ProxyKind::Http, "mirelo.example", std::nullopt, 9413, "", ""});
  EXPECT_EQ(h.start(), text("CONNECT mirelo.example:9413 HTTP/1.0\r\nHost: mirelo.example\r\n\r\n"));
  h.feed(text("HTTP/1.1 200 Connection established\r\nProxy-agent: x\r"));
  EXPECT_EQ(h.state(), ProxyHandshake::State::Running);
  // The blank line that ends the headers is cut between CR and LF, so the end must be found across
  // two feeds.
  h.feed(text("\n\r\n\x03"));
  EXPECT_EQ(h.state(), ProxyHandshake::State::Open);
  EXPECT_EQ(h.takeLeftover(), Bytes{3});

  struct Case {
    const char* line;
    bool opens;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 Connection established", true}, {"HTTP/1.1 200 OK", true},
      {"HTTP/1.1 204 No Content", true},               {"HTTP/1.0 403 Forbidden", false},
      {"HTTP/1.1 407 Proxy Authentication Required", false}, {"HTTP/2 200", false},
      {"SSH-2.0-OpenSSH", false},                      {"HTTP/1.1 20", false},
  };
  for (const auto& c : cases) EXPECT_EQ(httpTunnelOpened(c.line), c.opens) << c.line;

  ProxyHandshake bad({ProxyKind::Http, "srv", std::nullopt, 1, "", ""});
  bad.start();
  bad.feed(text("HTTP/1.0 403 Forbidden\n\n"));  // LF alone ends lines too
  EXPECT_EQ(bad.state(), ProxyHandshake::State::Failed);
}
