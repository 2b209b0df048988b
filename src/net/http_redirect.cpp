/*
 * Turns a redirect into the next hop and decides what the request carries there. redirect_hop
 * resolves a Location with redirect_target and refuses to leave https, same_origin compares two
 * hops, and request_headers builds the libcurl header list.
 */
#include "net/http_redirect.hpp"

#include <curl/curl.h>

#include "base/text.hpp"
#include "net/http_internal.hpp"
#include "net/http_policy.hpp"

namespace vdm {
inline namespace net {

namespace {

// White space as libcurl's header parser knows it.
bool curl_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<std::string> location_of_line(std::string_view line) {
  constexpr std::string_view kName = "location:";
  // The name must open the line, with no blank before it.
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
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

// A target that cannot be parsed becomes a transport failure carrying the parser's text. From
// https, any other scheme, an empty one included, is refused; moves from http are let through.
Result<std::string, HttpError> redirect_hop(const std::string& from, const std::string& location) {
  std::string why;
  auto target = redirect_target(from, location, &why);
  if (!target)
    return fail(
        HttpError{HttpErrorKind::transport, "The redirect target URL could not be parsed: " + why});
  const std::string scheme = scheme_of(*target);
  if (scheme_of(from) == "https" && scheme != "https")
    return fail(HttpError{HttpErrorKind::refused,
                          "refused a redirect from https to " + scheme + ": " + *target});
  return std::move(*target);
}

// Scheme and port compare exactly and the host without regard to case; nullopt on either side is
// never the same origin.
bool same_origin(const std::optional<UrlParts>& a, const std::optional<UrlParts>& b) {
  return a && b && a->scheme == b->scheme && a->port == b->port &&
         ascii_lower(a->host) == ascii_lower(b->host);
}

// has_accept is set before credentials are skipped, so a caller's Accept always suppresses the
// default. Names keep the caller's spelling. The list returned, null if nothing was added, is the
// caller's to free with curl_slist_free_all.
curl_slist* request_headers(const HttpRequest& req, const std::string& accept, bool credentials) {
  curl_slist* headers = nullptr;
  bool has_accept = false;
  for (const auto& [k, v] : req.headers) {
    const std::string name = ascii_lower(k);
    if (name == "accept") has_accept = true;
    if (!credentials && (name == "authorization" || name == "cookie")) continue;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  if (!has_accept && !accept.empty())
    headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
  return headers;
}

}  // namespace net
}  // namespace vdm
