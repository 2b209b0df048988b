/*
 * Runs one libcurl transfer on a multi handle, with all its callbacks sharing one Transfer record.
 * header_cb collects each response head and, at the blank line that ends a redirect head, records
 * the next hop and aborts. write_cb reports the head once and passes body bytes on under a size
 * cap, while xferinfo_cb and drive enforce the deadline, cancel flag, speed floor and read
 * timeout. The first failure recorded wins, and libcurl's own result is read only when none was
 * recorded.
 */
#include "net/http_transfer.hpp"

#include <algorithm>
#include <exception>

#include "base/text.hpp"
#include "net/http_internal.hpp"
#include "net/http_policy.hpp"
#include "net/http_redirect.hpp"

namespace vdm {
inline namespace net {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Only the first failure is kept, so errors that follow cannot overwrite the cause.
void Transfer::fail_with(HttpErrorKind kind, std::string text) {
  if (!failure) failure = HttpError{kind, std::move(text)};
}

// The message dereferences timeout, so a deadline must always come with a timeout.
bool Transfer::past_deadline() {
  if (!deadline || Clock::now() < *deadline) return false;
  fail_with(HttpErrorKind::timed_out,
            "Operation timed out after " + std::to_string(timeout->count()) + " milliseconds");
  return true;
}

// A window opens on the first call after any bytes have moved. Once the window has lasted
// floor->window, it must hold bytes_per_second times its seconds or the transfer fails; otherwise
// the next window starts. At 1000 bytes/s over 30 s, 29,999 bytes end the transfer.
bool Transfer::must_end() {
  if (cancel && cancel->load()) {
    stopped = true;
    fail_with(HttpErrorKind::stopped, "transfer cancelled");
    return true;
  }
  if (!floor || moved == 0) return false;
  const auto now = Clock::now();
  if (!window_start) {
    window_start = now;
    window_mark = 0;
    return false;
  }
  if (now - *window_start < floor->window) return false;
  const auto need = static_cast<std::uint64_t>(floor->bytes_per_second) *
                    static_cast<std::uint64_t>(floor->window.count());
  if (moved - window_mark < need) {
    fail_with(HttpErrorKind::transport,
              "Operation too slow. Less than " + std::to_string(floor->bytes_per_second) +
                  " bytes/sec transferred the last " + std::to_string(floor->window.count()) +
                  " seconds");
    return true;
  }
  window_start = now;
  window_mark = moved;
  return false;
}

// The status comes from libcurl, not from the parsed line; later calls only repeat whether the
// transfer was stopped.
bool Transfer::give_head() {
  if (head_given) return !stopped;
  head_given = true;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  head.status = status;
  head.reason = reason_phrase(status);
  if (on_head && *on_head && !(*on_head)(head)) stopped = true;
  return !stopped;
}

// Only a 3xx head with a Location, after connecting, leads on. The target is read against the
// effective URL and false is returned either way, so header_cb aborts and the caller finds either
// next or the failure.
bool Transfer::end_of_head() {
  if (!connected || line_status < 300 || line_status > 399 || location.empty()) return true;
  char* current = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
  auto target = redirect_hop(current ? current : "", location);
  if (!target) {
    HttpError refusal = std::move(target).error();
    fail_with(refusal.kind, std::move(refusal.text));
    return false;
  }
  next = std::move(*target);
  return false;
}

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    t->last_data = Clock::now();
    t->moved += len;
    if (t->past_deadline()) return 0;
    if (t->head_given) return len;  // trailers
    std::string_view line(data, len);
    // Each status line, interim ones included, starts a fresh head, so the headers and Location
    // kept belong to the last head.
    if (line.substr(0, 5) == "HTTP/") {
      t->head.headers.clear();
      t->line_status = status_of_line(line);
      t->location.clear();
      return len;
    }
    if (line == "\r\n" || line == "\n") return t->end_of_head() ? len : 0;
    if (auto location = location_of_line(line); location && t->location.empty())
      t->location = std::move(*location);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name = ascii_lower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    t->head.headers.emplace_back(std::move(name), std::move(value));
    return len;
  } catch (const std::exception& e) {
    t->fail_with(HttpErrorKind::transport, e.what());
  } catch (...) {
    t->fail_with(HttpErrorKind::transport, "the response head could not be read");
  }
  // Returning less than len makes libcurl abort the transfer.
  return 0;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    t->last_data = Clock::now();
    if (t->past_deadline()) return CURL_WRITEFUNC_ERROR;
    if (!t->give_head()) return CURL_WRITEFUNC_ERROR;
    if (len == 0) return 0;
    // Comparing len with what remains cannot overflow: with max_body 100 and 90 bytes taken, a
    // 20-byte chunk fails and a 10-byte chunk passes.
    if (t->max_body && len > *t->max_body - t->body_bytes) {
      t->fail_with(HttpErrorKind::too_large,
                   "the body is larger than " + std::to_string(*t->max_body) + " bytes");
      return CURL_WRITEFUNC_ERROR;
    }
    t->body_bytes += len;
    if (t->on_data && *t->on_data && !(*t->on_data)(std::string_view(data, len))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  } catch (const std::exception& e) {
    t->fail_with(HttpErrorKind::transport, e.what());
  } catch (...) {
    t->fail_with(HttpErrorKind::transport, "the body could not be taken");
  }
  return CURL_WRITEFUNC_ERROR;
}

// From here on, drive applies the read timeout and end_of_head follows redirects.
int prereq_cb(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_data = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int xferinfo_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Raw bytes that the decoder is still holding back count as data too.
  if (dlnow != t->last_dlnow) {
    if (dlnow > t->last_dlnow) t->moved += static_cast<std::uint64_t>(dlnow - t->last_dlnow);
    t->last_dlnow = dlnow;
    t->last_data = Clock::now();
  }
  return t->past_deadline() || t->must_end() ? 1 : 0;
}

// A nonzero return makes libcurl abort the name lookup, so lookups run only when resolver_allowed
// is set.
int resolver_start_cb(void*, void*, void* user) {
  return static_cast<Transfer*>(user)->resolver_allowed ? 0 : 1;
}

// Polls at most 1 s between rounds, or 250 ms when there is a cancel flag, and never past the
// deadline or the read timeout. With an 8 s read timeout after 7.5 s idle, the wait is 501 ms.
Ended drive(Slot& slot, Transfer& t, std::chrono::milliseconds read_timeout) {
  Ended ended;
  CURL* e = slot.easy;
  ended.mc = curl_multi_add_handle(slot.multi, e);
  if (ended.mc != CURLM_OK) return ended;
  for (;;) {
    int running = 0;
    ended.mc = curl_multi_perform(slot.multi, &running);
    if (ended.mc != CURLM_OK || running == 0) break;
    auto wait = std::chrono::milliseconds(1000);
    if (t.past_deadline() || t.must_end()) break;
    // A cancel is looked at between waits, whether data comes or not.
    if (t.cancel) wait = std::chrono::milliseconds(250);
    if (t.deadline)
      wait =
          std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*t.deadline - Clock::now()));
    if (t.connected) {
      const auto idle_for =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_data);
      if (idle_for >= read_timeout) {
        ended.read_timed_out = true;
        break;
      }
      wait = std::min(wait, read_timeout - idle_for + std::chrono::milliseconds(1));
    }
    ended.mc = curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (ended.mc != CURLM_OK) break;
  }
  // ended.code keeps its default unless the loop ended cleanly with no failure recorded.
  if (ended.mc == CURLM_OK && !ended.read_timed_out && !t.failure) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) ended.code = msg->data.result;
  }
  curl_multi_remove_handle(slot.multi, e);
  return ended;
}

}  // namespace net
}  // namespace vdm
