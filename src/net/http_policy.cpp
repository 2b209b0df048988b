#include "net/http_policy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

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

// The address bytes of a written-out IPv4 or IPv6 address; none otherwise.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view text) {
  const std::string s(strip_brackets(text));
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 16);
  return std::nullopt;
}

bool entry_names_address(std::string_view entry, const std::vector<unsigned char>& host) {
  std::string_view addr = entry;
  std::optional<unsigned> bits;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    unsigned b = 0;
    std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      b = b * 10 + static_cast<unsigned>(c - '0');
    }
    bits = b;
  }
  auto net = address_bytes(addr);
  if (!net || net->size() != host.size()) return false;
  const unsigned total = static_cast<unsigned>(host.size() * 8);
  const unsigned prefix = bits ? *bits : total;
  if (prefix > total) return false;
  for (unsigned i = 0; i < prefix; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if (((*net)[i / 8] & mask) != (host[i / 8] & mask)) return false;
  }
  return true;
}

bool entry_names_host(std::string_view entry, std::string_view host) {
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  const std::string e = ascii_lower(entry);
  const std::string h = ascii_lower(host);
  if (h == e) return true;
  return h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
         h[h.size() - e.size() - 1] == '.';
}

}  // namespace

bool no_proxy_names(std::string_view list, std::string_view host) {
  std::string_view bare = strip_brackets(host);
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  const auto as_address = address_bytes(bare);
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < list.size() && list[end] != ',' && list[end] != ' ' && list[end] != '\t') ++end;
    std::string_view entry = list.substr(i, end - i);
    i = end;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (as_address ? entry_names_address(strip_brackets(entry), *as_address)
                   : entry_names_host(entry, bare))
      return true;
  }
  return false;
}

std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) {
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = env_value("http_proxy");
  if (scheme == "http" && !proxy) proxy = env_value("HTTP_PROXY");
  if (scheme == "https") proxy = env_value("https_proxy");
  if (scheme == "https" && !proxy) proxy = env_value("HTTPS_PROXY");
  if (!proxy) proxy = env_value("all_proxy");
  if (!proxy) proxy = env_value("ALL_PROXY");
  if (!proxy) return std::nullopt;
  const char* no_proxy = std::getenv("no_proxy");
  if (!no_proxy) no_proxy = std::getenv("NO_PROXY");
  if (no_proxy && no_proxy_names(no_proxy, host)) return std::nullopt;
  return proxy;
}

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
