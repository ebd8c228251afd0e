// The statically linked build's URI recogniser against the uriparser shared
// library it stands in for: the same verdict, error position and
// components for every case, listed and generated.
#include <dlfcn.h>
#include <uriparser/Uri.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

using ParseFn = int (*)(UriUriA*, const char*, const char*, const char**);
using FreeFn = void (*)(UriUriA*);

// What one parse gives its caller, copied into strings so that two parsers' results can be
// compared. After a failed parse only rc and error_at are filled; the rest keep their zero or
// empty values.
struct Outcome {
  int rc;
  long error_at;
  std::string scheme, user, host, port, query, fragment;
  bool has_port;
  bool operator==(const Outcome&) const = default;
};

// Googletest finds this by argument-dependent lookup when EXPECT_EQ fails, so it has to stay in
// Outcome's namespace.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "rc=" << o.rc << " at=" << o.error_at << " scheme=" << o.scheme << " user=" << o.user
      << " host=" << o.host << " port=" << o.port << (o.has_port ? "(set)" : "")
      << " query=" << o.query << " fragment=" << o.fragment;
}

std::string Text(const UriTextRangeA& r) {
  return r.first == nullptr ? std::string() : std::string(r.first, r.afterLast);
}

// Runs one implementation on the text; parse and free_members must come from the same library.
Outcome Parse(ParseFn parse, FreeFn free_members, const std::string& text) {
  UriUriA uri{};
  const char* error = nullptr;
  Outcome o{};
  o.rc = parse(&uri, text.data(), text.data() + text.size(), &error);
  if (o.rc != URI_SUCCESS) {
    // The position is kept as an offset from the start of the text: "1a:b" fails at its colon,
    // offset 2. A failure that sets no position gives -1.
    o.error_at = error == nullptr ? -1 : error - text.data();
    return o;
  }
  o.scheme = Text(uri.scheme);
  o.user = Text(uri.userInfo);
  o.host = Text(uri.hostText);
  o.port = Text(uri.portText);
  o.has_port = uri.portText.first != nullptr;
  o.query = Text(uri.query);
  o.fragment = Text(uri.fragment);
  // Freed after the components are copied, since the ranges are not to be used afterwards.
  free_members(&uri);
  return o;
}

class UriParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_LOCAL keeps the library's symbols, which bear the same names as the linked-in
    // functions, out of other lookups; they are reached through the handle.
    library_ = dlopen("liburiparser.so.1", RTLD_NOW | RTLD_LOCAL);
    // A fatal failure here skips the test body, but TearDown still runs, hence its null check.
    ASSERT_NE(library_, nullptr) << dlerror();
    real_parse_ = reinterpret_cast<ParseFn>(dlsym(library_, "uriParseSingleUriExA"));
    real_free_ = reinterpret_cast<FreeFn>(dlsym(library_, "uriFreeUriMembersA"));
    ASSERT_NE(real_parse_, nullptr);
    ASSERT_NE(real_free_, nullptr);
  }
  void TearDown() override {
    if (library_ != nullptr) dlclose(library_);
  }

  void ExpectSame(const std::string& text) {
    // EXPECT rather than ASSERT, so a listed case that differs does not hide the ones after it.
    EXPECT_EQ(Parse(uriParseSingleUriExA, uriFreeUriMembersA, text),
              Parse(real_parse_, real_free_, text))
        << "for \"" << text << "\"";
  }

  void* library_ = nullptr;
  ParseFn real_parse_ = nullptr;
  FreeFn real_free_ = nullptr;
};

TEST_F(UriParseTest, ListedCasesAsTheLibrary) {
  const char* const cases[] = {
      "",
      "http://example.com",
      "https://example.com:8443/a/b?c=d#e",
      "http://:",
      "http://",
      "http:",
      "http:/x",
      "http:x",
      "//host",
      "/abs/path",
      "rel/path",
      "a:b",
      "1a:b",
      "./a:b",
      "http://user:pw@host/",
      "http://@host",
      "http://u@",
      "http://ex%41mple.com",
      "http://ex%4mple.com",
      "http://ex%zzmple.com",
      "http://host/%",
      "http://host/%4",
      "http://host/?%zz",
      "http://host/#%41",
      "http://host/a#b#c",
      "http://host/a?b?c/d",
      "http://ho<st",
      "http://host/<",
      "http://host:80x",
      "http://host:/",
      "http://[::1]/",
      "http://[::1]:80/",
      "http://[1:2:3:4:5:6:7:8]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1:2:3:4:5:6:7::]/",
      "http://[::ffff:1.2.3.4]/",
      "http://[::ffff:1.2.3.256]/",
      "http://[::ffff:01.2.3.4]/",
      "http://[1::2::3]/",
      "http://[:1]/",
      "http://[1:]/",
      "http://[12345::]/",
      "http://[::1",
      "http://[]/",
      "http://[v1.x]/",
      "http://[v.x]/",
      "http://[v1.]/",
      "http://[vz.x]/",
      "http://[::1]x/",
      "http://[g::]/",
      "http://ho]st/",
      "http://ho[st/",
      "mailto:a@b",
      "HTTP://EXAMPLE.COM",
      "h+t-t.p://x",
      "-x://y",
      "http://ex ample.com",
      "http://ex\xc3\xa9.com",
      "http://x/\x7f",
      "http://h/a|b",
      "http://h/a\\b",
      "http://h/{}",
      "http://h/^",
      "http://h/`",
      "http://h/\"",
      "http://[::1.2.3.4]/",
      "http://[1:2:3:4:5:6:1.2.3.4]/",
      "http://[1:2:3:4:5:6:7:1.2.3.4]/",
      "http://[::]/",
      "http://[::0:]/",
      "http://a@b@c/",
      "http://a:b:c/",
      "?q",
      "#f",
      "a/b:c",
  };
  for (const char* text : cases) ExpectSame(text);
}

TEST_F(UriParseTest, GeneratedCasesAsTheLibrary) {
  // Strings over the characters that matter to the grammar, skewed
  // towards URL-like prefixes.
  const std::string alphabet = "ab1F:/?#[]@%.v-_~!$&'()*+,;=<>\" |\\^`{}0925:";
  const std::vector<std::string> prefixes = {"", "http://", "https://[", "h:", "//", "x://u@"};
  // A fixed seed with the standard's exactly defined generator repeats the same raw numbers on
  // every run, so a failing string comes up again.
  std::mt19937 random(20261216);
  for (int i = 0; i < 200000; ++i) {
    std::string text = prefixes[random() % prefixes.size()];
    // Adds 0 to 13 characters, so a bare prefix is tried too.
    for (size_t n = random() % 14; n > 0; --n) text += alphabet[random() % alphabet.size()];
    ExpectSame(text);
    // Stops at the first difference instead of printing up to 200000 of them.
    if (HasFailure()) break;
  }
}

}  // namespace
