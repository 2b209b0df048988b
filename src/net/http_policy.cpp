/*
 * Text rules of the HTTP client that need no transfer: the scheme of an address, the proxy for a
 * host as chosen from environment variables, the Location value and status code of raw header
 * lines, redirect resolution with libcurl's URL parser, and reason phrases. proxy_for reads the
 * variables and hands any no_proxy list to no_proxy_names, which splits the list and matches each
 * entry as an IPv4 network or a host name. Nothing is kept between calls; each function works only
 * on its arguments and the process environment.
 */
#include "net/http_policy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>

#include "base/text.hpp"

namespace vdm {
inline namespace net {

std::string scheme_of(std::string_view ref) {
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const auto c = static_cast<unsigned char>(ref[i]);
    if (c == ':') return i == 0 ? std::string() : ascii_lower(ref.substr(0, i));
    const bool in_scheme =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!in_scheme) return {};
  }
  return {};
}

namespace {

// Unset and empty both give nullopt, so each caller can fall through to the next variable with one
// test.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// The copy supplies the terminating NUL that inet_pton needs.
bool is_ipv4(std::string_view text) {
  unsigned char buf[4];
  return inet_pton(AF_INET, std::string(text).c_str(), buf) == 1;
}

bool same_letters(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// An entry against a host name: the name itself or a name below it, one
// trailing and then one leading dot of the entry dropped.
bool entry_names_host(std::string_view entry, std::string_view name) {
  if (entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.size() == name.size()) return same_letters(entry, name);
  if (entry.size() > name.size()) return false;
  return name[name.size() - entry.size() - 1] == '.' &&
         same_letters(entry, name.substr(name.size() - entry.size()));
}

// An entry against an IPv4 host: an address, or a network with "/bits" read
// as atoi reads it; no bits, 0 or 32 compare the whole address.
bool entry_names_ipv4(std::string_view entry, std::string_view host) {
  if (entry.size() >= 128) return false;
  std::string network(entry);
  unsigned bits = 0;
  if (auto slash = network.find('/'); slash != std::string::npos) {
    // atoi reads "8x" as 8 and "x" as 0, and 0 then compares all 32 bits. A negative count becomes
    // a huge unsigned value and fails the next test.
    bits = static_cast<unsigned>(std::atoi(network.c_str() + slash + 1));
    network.resize(slash);
  }
  if (bits > 32) return false;
  unsigned char h[4], n[4];
  if (inet_pton(AF_INET, std::string(host).c_str(), h) != 1 ||
      inet_pton(AF_INET, network.c_str(), n) != 1)
    return false;
  if (bits == 0) bits = 32;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((n[i / 8] & mask) != (h[i / 8] & mask)) return false;
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// "*" is special only as the whole list; as one entry among others it is matched like any name.
bool no_proxy_names(std::string_view list, std::string_view host) {
  if (host.empty() || list.empty()) return false;
  if (list == "*") return true;
  // libcurl holds an IPv6 literal without its brackets and matches it as a
  // name; a trailing dot of a name does not count.
  const bool ipv4 = host.front() != '[' && is_ipv4(host);
  std::string_view name = strip_brackets(host);
  if (!ipv4 && name.back() == '.') name.remove_suffix(1);
  // Each pass skips blanks, takes the run up to the next blank or comma as one entry, then skips
  // blanks and commas. So "a.com, b.com" and "a.com b.com" give the same two entries, and empty
  // runs are passed over.
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && blank(list[i])) ++i;
    const std::size_t start = i;
    while (i < list.size() && !blank(list[i]) && list[i] != ',') ++i;
    const std::string_view entry = list.substr(start, i - start);
    if (!entry.empty() && (ipv4 ? entry_names_ipv4(entry, name) : entry_names_host(entry, name)))
      return true;
    // Blanks separate entries as commas do.
    while (i < list.size() && blank(list[i])) ++i;
    while (i < list.size() && list[i] == ',') ++i;
  }
  return false;
}

// The scheme is compared exactly, so it must already be lower case. Any scheme other than http and
// https goes straight to all_proxy, and no_proxy is consulted only once a proxy has been found.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) {
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = env_value("http_proxy");
  if (scheme == "http" && !proxy) proxy = env_value("HTTP_PROXY");
  if (scheme == "https") proxy = env_value("https_proxy");
  if (scheme == "https" && !proxy) proxy = env_value("HTTPS_PROXY");
  if (!proxy) proxy = env_value("all_proxy");
  if (!proxy) proxy = env_value("ALL_PROXY");
  if (!proxy) return std::nullopt;
  // An empty no_proxy counts as unset, and NO_PROXY is read then.
  auto no_proxy = env_value("no_proxy");
  if (!no_proxy) no_proxy = env_value("NO_PROXY");
  if (no_proxy && no_proxy_names(*no_proxy, host)) return std::nullopt;
  return proxy;
}

namespace {

// White space as libcurl's header parser knows it.
bool curl_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<std::string> location_of_line(std::string_view line) {
  constexpr std::string_view kName = "location:";
  // The name must open the line, so " Location: x" is not read; "LOCATION:  /a \r\n" gives "/a".
  if (line.size() < kName.size() || ascii_lower(line.substr(0, kName.size())) != kName)
    return std::nullopt;
  std::string_view v = line.substr(kName.size());
  while (!v.empty() && curl_space(v.front())) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("\r\n"));
  while (!v.empty() && curl_space(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> redirect_target(const std::string& base, const std::string& location,
                                           std::string* why) {
  CURLU* u = curl_url();
  if (!u) {
    if (why) *why = curl_url_strerror(CURLUE_OUT_OF_MEMORY);
    return std::nullopt;
  }
  std::optional<std::string> out;
  char* full = nullptr;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK)
    rc = curl_url_set(u, CURLUPART_URL, location.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &full, 0);
  if (rc == CURLUE_OK)
    out = std::string(full);
  else if (why)
    *why = curl_url_strerror(rc);
  // curl_free accepts the null left when no URL was produced.
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

// Reads the three bytes after the first space: "HTTP/2 404" gives 404 and "HTTP/1.1 3021" gives
// 302, while "HTTP/1.1 20" or a non-digit gives 0.
long status_of_line(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  long v = 0;
  for (char c : line.substr(sp + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Codes not listed, 0 among them, give an empty string.
std::string reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace net
}  // namespace vdm
