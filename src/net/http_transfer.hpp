// One transfer of the HTTP client on libcurl, for the files of net/ only: its
// state as the libcurl callbacks see it (the whole-exchange deadline, the body
// limit, the cancel flag and the floor rate), the callbacks, and the loop that
// drives one hop on its easy handle to the end.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace vdm {
inline namespace net {

using Clock = std::chrono::steady_clock;

// One transfer's state, seen by the libcurl callbacks. No exception leaves a
// callback: each one catches, keeps the failure here and asks libcurl to
// stop, and perform() reports it.
struct Transfer {
  const std::function<bool(const HttpHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  HttpHead head;
  bool head_given = false;
  bool stopped = false;
  bool connected = false;       // the request is on the wire; the read clock runs
  Clock::time_point last_data;  // last byte (head or body) received
  curl_off_t last_dlnow = 0;
  CURL* easy = nullptr;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::uint64_t> max_body;
  std::uint64_t body_bytes = 0;
  long line_status = 0;              // status of the response whose head is arriving
  std::string location;              // that response's first Location, as libcurl reads it
  std::optional<std::string> next;   // a redirect's head is complete: the next hop's address
  bool resolver_allowed = false;     // libcurl may start a lookup of its own (an IPv6 literal)
  std::optional<HttpError> failure;  // why a callback ended the transfer
  const std::atomic<bool>* cancel = nullptr;  // the request's cancel flag, if any
  std::optional<LowSpeedLimit> floor;         // the least rate this transfer keeps
  std::uint64_t moved = 0;                    // head and raw body bytes of this hop
  std::optional<Clock::time_point> window_start;  // the floor's window; from the first byte
  std::uint64_t window_mark = 0;                  // `moved` when the window began

  void fail_with(HttpErrorKind kind, std::string text);
  // True (the failure kept) once the whole-exchange deadline has passed.
  bool past_deadline();
  // True when the transfer is to end now: the caller cancelled it, or it
  // moved less than its floor over a whole window.
  bool must_end();
  // The head goes out with the first body byte (or at the end), when the
  // status and the headers collected since the last status line are those of
  // the final response, after any redirects and interim answers.
  bool give_head();
  // At the end of a head. A redirect's ends the hop there, its body unread:
  // the next hop's address is kept, unless it would leave https (refused) or
  // cannot be read. False ends the transfer. A proxy's answer to CONNECT
  // comes before the request is on the wire and is no redirect.
  bool end_of_head();
};

// The libcurl callbacks of a transfer, each given the Transfer as its data.
std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user);
std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user);
int prereq_cb(void* user, char*, char*, int, int);
int xferinfo_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t);
// Every name libcurl needs is looked up beforehand on the launcher's lookup
// threads and handed to it (CURLOPT_RESOLVE), so a lookup of its own means a
// name was missed: refused, rather than left to a resolver thread that a
// stuck name server would hold, and the transfer with it, past every limit.
int resolver_start_cb(void*, void*, void* user);

// An easy handle with a multi handle of its own: driving the transfer through
// the multi interface lets the per-read timeout be checked at any resolution.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// How one hop's transfer ended.
struct Ended {
  CURLMcode mc = CURLM_OK;
  CURLcode code = CURLE_OK;
  bool read_timed_out = false;
};

// Runs the transfer set up on `slot` to its end, watching the per-read
// (`read_timeout`) and whole-exchange limits.
Ended drive(Slot& slot, Transfer& t, std::chrono::milliseconds read_timeout);

}  // namespace net
}  // namespace vdm
