// The part of uriparser's interface that the manifest validator uses
// (uriParseSingleUriExA and uriFreeUriMembersA), for the statically linked
// build: Debian ships uriparser only as a shared library. It recognises an
// RFC 3986 URI-reference as uriparser does and fills the components the
// validator reads (scheme, user information, host text, port, query,
// fragment); it builds no path segment list and no structured host data.
// Nothing is allocated, so freeing does nothing. Thread-safe: no state.
//
// uri_parse_test compares it with the shared library, case by case.
#include <uriparser/Uri.h>

#include <algorithm>
#include <cstring>

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

// The first position of a percent-encoding at `p` that is not a hex digit
// (or the end), or nullptr when both digits are there.
const char* BadPercent(const char* p, const char* last) {
  for (const char* q = p + 1; q < p + 3; ++q) {
    if (q == last || !IsHex(*q)) return q;
  }
  return nullptr;
}

// A recursive-descent recogniser over [first, last). Each Parse* returns
// the position after what it accepted, or nullptr after noting the first
// offending position in `error`.
class Parser {
 public:
  Parser(const char* first, const char* last) : last_(last), error_(first) {}

  const char* error() const { return error_; }

  // URI-reference = URI / relative-ref
  bool Parse(const char* p, UriUriA* uri) {
    const char* after_scheme = Scheme(p);
    if (after_scheme != nullptr && after_scheme < last_ && *after_scheme == ':') {
      uri->scheme = {p, after_scheme};
      p = after_scheme + 1;
    } else if (p < last_ && *p != '/') {
      // path-noscheme: without a scheme, a colon in the first segment
      // would read as one.
      const char* end = Run(p, /*slash_and_question=*/false);
      for (const char* c = p; c < end; ++c) {
        if (*c == ':') return Fail(c);
      }
    }
    p = HierPart(p, uri);
    if (p == nullptr) return false;
    if (p < last_ && *p == '?') {
      const char* end = Run(p + 1, /*slash_and_question=*/true);
      uri->query = {p + 1, end};
      p = end;
    }
    if (p < last_ && *p == '#') {
      const char* end = Run(p + 1, /*slash_and_question=*/true);
      uri->fragment = {p + 1, end};
      p = end;
    }
    if (p != last_) return Fail(p);
    return true;
  }

 private:
  // Notes where the text stops matching; a bad percent-encoding is
  // reported at its first wrong digit.
  bool Fail(const char* at) {
    const char* bad = at < last_ && *at == '%' ? BadPercent(at, last_) : nullptr;
    error_ = bad != nullptr ? bad : at;
    return false;
  }
  // The same where "%" is simply a wrong character.
  bool FailAt(const char* at) {
    error_ = at;
    return false;
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ); nullptr when absent.
  const char* Scheme(const char* p) const {
    if (p == last_ || !IsAlpha(*p)) return nullptr;
    while (p < last_ && (IsAlpha(*p) || IsDigit(*p) || *p == '+' || *p == '-' || *p == '.')) ++p;
    return p;
  }

  // The longest run of pchar (and "/" and "?" when asked); a bad
  // percent-encoding ends the run there, where the caller then fails.
  const char* Run(const char* p, bool slash_and_question) const {
    while (p < last_) {
      const char c = *p;
      if (c == '%') {
        if (BadPercent(p, last_) != nullptr) return p;
        p += 3;
      } else if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' ||
                 (c == '/' && slash_and_question) || (c == '?' && slash_and_question)) {
        ++p;
      } else {
        return p;
      }
    }
    return p;
  }

  // Path segments after the authority or at the start; only their
  // characters matter here, "/" included.
  const char* Path(const char* p) const {
    while (p < last_) {
      const char* end = Run(p, /*slash_and_question=*/false);
      if (end < last_ && *end == '/') {
        p = end + 1;
      } else {
        return end;
      }
    }
    return p;
  }

  const char* HierPart(const char* p, UriUriA* uri) {
    if (last_ - p >= 2 && p[0] == '/' && p[1] == '/') {
      p = Authority(p + 2, uri);
      if (p == nullptr) return nullptr;
    }
    return Path(p);
  }

  // authority = [ userinfo "@" ] host [ ":" port ]
  const char* Authority(const char* p, UriUriA* uri) {
    // User information runs to an "@" before any "/", "?" or "#".
    const char* q = p;
    while (q < last_ && (IsUnreserved(*q) || IsSubDelim(*q) || *q == ':' || *q == '%')) {
      if (*q == '%' && BadPercent(q, last_) != nullptr) break;
      q += *q == '%' ? 3 : 1;
    }
    const bool has_user = q < last_ && *q == '@';
    if (has_user) {
      uri->userInfo = {p, q};
      p = q + 1;
    }
    const char* host_end;
    if (p < last_ && *p == '[') {
      host_end = IpLiteral(p + 1);
      if (host_end == nullptr) return nullptr;
      uri->hostText = {p + 1, host_end};
      ++host_end;  // the "]"
    } else {
      host_end = p;
      while (host_end < last_ &&
             (IsUnreserved(*host_end) || IsSubDelim(*host_end) || *host_end == '%')) {
        if (*host_end == '%') {
          if (BadPercent(host_end, last_) != nullptr) {
            Fail(host_end);
            return nullptr;
          }
          host_end += 3;
        } else {
          ++host_end;
        }
      }
      uri->hostText = {p, host_end};
    }
    p = host_end;
    if (p < last_ && *p == ':') {
      const char* port = ++p;
      while (p < last_ && IsDigit(*p)) ++p;
      uri->portText = {port, p};
    }
    if (p < last_ && *p != '/' && *p != '?' && *p != '#') {
      // Without an "@", what was read could still have been user
      // information: the text is wrong where that run ends.
      if (has_user) {
        FailAt(p);
      } else {
        Fail(std::max(p, q));
      }
      return nullptr;
    }
    return p;
  }

  // IP-literal = "[" ( IPv6address / IPvFuture ) "]", from after the "[";
  // returns the position of the "]".
  const char* IpLiteral(const char* p) {
    if (p < last_ && (*p == 'v' || *p == 'V')) {
      const char* q = p + 1;
      while (q < last_ && IsHex(*q)) ++q;
      if (q == p + 1 || q == last_ || *q != '.') return FailAt(q), nullptr;
      const char* body = ++q;
      while (q < last_ && (IsUnreserved(*q) || IsSubDelim(*q) || *q == ':')) ++q;
      if (q == body || q == last_ || *q != ']') return FailAt(q), nullptr;
      return q;
    }
    return Ip6(p);
  }

  // IPv6address up to its "]": at most eight groups of one to four hex
  // digits, the last two of which may be a dotted IPv4 address, with "::"
  // standing for one or more zero groups at most once.
  const char* Ip6(const char* p) {
    int groups = 0;
    bool elided = false;
    if (last_ - p >= 2 && p[0] == ':' && p[1] == ':') {
      elided = true;
      p += 2;
    } else if (p < last_ && *p == ':') {
      return FailAt(p + 1 == last_ ? last_ : p), nullptr;
    }
    while (p < last_ && *p != ']') {
      const char* start = p;
      while (p < last_ && IsHex(*p) && p - start < 4) ++p;
      if (p < last_ && *p == '.') {
        // A trailing IPv4 address, counted as two groups.
        if (elided ? groups + 2 > 7 : groups + 2 != 8) return FailAt(p), nullptr;
        p = Ip4(start);
        if (p == nullptr) return nullptr;
        groups += 2;
        if (p == last_ || *p != ']') return FailAt(p), nullptr;
        break;
      }
      if (p == start) return FailAt(p), nullptr;
      ++groups;
      if (p < last_ && *p == ':') {
        if (groups == 8) return FailAt(p), nullptr;
        if (last_ - p >= 2 && p[1] == ':') {
          if (elided) return FailAt(p + 1), nullptr;
          elided = true;
          p += 2;
        } else {
          if (p + 1 == last_) return FailAt(last_), nullptr;
          if (p[1] == ']') return FailAt(p), nullptr;
          ++p;
        }
      } else if (p < last_ && *p != ']') {
        return FailAt(p), nullptr;
      }
    }
    if (p == last_) return FailAt(p), nullptr;
    if (elided ? groups > 7 : groups != 8) return FailAt(p), nullptr;
    return p;
  }

  // dec-octet "." dec-octet "." dec-octet "." dec-octet
  const char* Ip4(const char* p) {
    for (int octet = 0; octet < 4; ++octet) {
      if (octet > 0) {
        if (p == last_ || *p != '.') return FailAt(p), nullptr;
        ++p;
      }
      const char* start = p;
      int value = 0;
      while (p < last_ && IsDigit(*p) && p - start < 3) {
        value = value * 10 + (*p - '0');
        if (value > 255) return FailAt(p), nullptr;
        ++p;
      }
      if (p == start || (p - start > 1 && *start == '0')) return FailAt(start), nullptr;
    }
    return p;
  }

  const char* const last_;
  const char* error_;
};

}  // namespace

extern "C" int uriParseSingleUriExA(UriUriA* uri, const char* first, const char* after_last,
                                    const char** error_pos) {
  if (uri == nullptr || first == nullptr || after_last == nullptr) return URI_ERROR_NULL;
  std::memset(uri, 0, sizeof(*uri));
  Parser parser(first, after_last);
  if (!parser.Parse(first, uri)) {
    std::memset(uri, 0, sizeof(*uri));
    if (error_pos != nullptr) *error_pos = parser.error();
    return URI_ERROR_SYNTAX;
  }
  return URI_SUCCESS;
}

extern "C" void uriFreeUriMembersA(UriUriA* uri) {}
