// The page in WebKit: the web context serving the page from memory under our
// own scheme, the bridge script, the navigation policy, and the command
// channel handed to the core.
#include <sys/random.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "formats/formats.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/c_entry.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vdm {
inline namespace shell {
namespace gtk {
namespace {

// WebKit takes one answer per request. A call's answer may still come after
// its entry point failed and answered with an error; the first answer stands.
constexpr const char* kAnsweredKey = "vdm-answered";

bool answered(WebKitURISchemeRequest* req) {
  return g_object_get_data(G_OBJECT(req), kAnsweredKey) != nullptr;
}

void mark_answered(WebKitURISchemeRequest* req) {
  g_object_set_data(G_OBJECT(req), kAnsweredKey, GINT_TO_POINTER(1));
}

// Answers a request of the page's scheme: a page file or a call's answer.
void finish_request(WebKitURISchemeRequest* req, const AssetResponse& a) {
  if (answered(req)) return;
  GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
  webkit_uri_scheme_response_set_status(resp, a.status, a.reason.c_str());
  webkit_uri_scheme_response_set_content_type(resp, a.content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : a.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  soup_message_headers_append(h, "Content-Type", a.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers over
  mark_answered(req);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// A call's answer is its request's response: 200 with the reply's JSON text,
// 500 with the error's text.
class GtkPageReply final : public PageReply {
 public:
  explicit GtkPageReply(WebKitURISchemeRequest* req)
      : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))) {}
  ~GtkPageReply() override { g_object_unref(req_); }
  GtkPageReply(const GtkPageReply&) = delete;
  GtkPageReply& operator=(const GtkPageReply&) = delete;

  void resolve(const std::string& json) override { finish(200, "OK", "application/json", json); }
  void reject(const std::string& message) override {
    finish(500, "Internal Server Error", "text/plain; charset=utf-8", message);
  }

 private:
  void finish(int status, const char* reason, const char* type, const std::string& body) {
    finish_request(req_,
                   AssetResponse{status, reason, type, body, {{"Cache-Control", "no-store"}}});
  }

  WebKitURISchemeRequest* req_;
};

// Letters and digits the bridge names on every call; a document's markup
// (an image, a style sheet, a link) or a navigation sends no header, and the
// token is known only to the bridge.
std::string new_call_token() {
  unsigned char raw[16];
  for (std::size_t got = 0; got < sizeof raw;) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return digest_to_hex(raw, sizeof raw);
}

// The answer of a request whose handler failed: the page's fetch fails with
// it rather than waiting for ever. Nothing here can throw.
void finish_with_error(WebKitURISchemeRequest* req, const char* what) noexcept {
  if (answered(req)) return;
  mark_answered(req);
  GError* error =
      g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "the launcher could not answer: %s", what);
  webkit_uri_scheme_request_finish_error(req, error);
  g_error_free(error);
}

std::optional<std::string> text_of(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

gboolean decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  // The page's own files only: anything else in this view would get the
  // command channel. Web addresses go to the browser through open_external.
  if (!uri || !is_page_url(uri)) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

Status<std::string> GtkBackend::build_web_context() {
  // The web view's own data (cache, storage) lives in the per-user data area.
  std::string data =
      std::string(g_get_user_data_dir()) + "/" + app_identity().identifier + "/webview";
  std::string cache =
      std::string(g_get_user_cache_dir()) + "/" + app_identity().identifier + "/webview";
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  if (!web_context_) return fail(std::string("cannot create the web context"));
  // The document browser model, not the document viewer: the viewer turns the
  // memory cache off, and without it the parser cannot take the scripts the
  // preload scanner already fetched, so every script of the page was fetched
  // a second time, one after another, before the page's first command.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  csp_ = page_csp();
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context_), scheme.c_str());

  // Calls come as requests of the page's scheme, not as script messages:
  // the scheme's path is in use anyway, and WebKit's message code and its
  // JavaScript values stay out of the launcher's process (about 0.9 MiB).
  call_token_ = new_call_token();
  if (call_token_.empty()) return fail(std::string("cannot make the command channel's token"));
  content_ = webkit_user_content_manager_new();
  std::string allow = page_origin() + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string bridge = bridge_script(call_token_);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  return ok_status<std::string>();
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* req, gpointer self_ptr) {
  c_entry(
      "the page scheme's request",
      [req, self_ptr] {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        const char* uri = webkit_uri_scheme_request_get_uri(req);
        if (is_page_url(uri) && webkit_uri_scheme_request_get_path(req) == kCallPath) {
          self->on_page_call(req);
          return;
        }
        const AssetResponse a = is_page_url(uri) ? serve_asset(embedded_files(),
                                                               webkit_uri_scheme_request_get_path(req),
                                                               self->csp_)
                                                 : serve_asset({}, "/", self->csp_);
        finish_request(req, a);
      },
      [req](const char* what) noexcept { finish_with_error(req, what); });
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                      WebKitPolicyDecisionType type, gpointer) {
  // A decision that failed keeps the view where it is.
  return c_entry(
      "the view's navigation policy", [&] { return decide_policy(d, type); },
      [d](const char*) noexcept -> gboolean {
        webkit_policy_decision_ignore(d);
        return TRUE;
      });
}

void GtkBackend::on_page_call(WebKitURISchemeRequest* req) {
  PageCall call;
  call.reply = std::make_unique<GtkPageReply>(req);
  // A request without the bridge's token did not come from the bridge: it is
  // refused as a call from outside the page.
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  const char* token =
      h ? soup_message_headers_get_one(h, std::string(kCallHeader).c_str()) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (token && token == call_token_ && method && std::string_view(method) == "GET") {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    call.page_url = text_of(view ? webkit_web_view_get_uri(view) : nullptr);
  }
  call.text = call_text_of(webkit_uri_scheme_request_get_uri(req));
  host_->on_page_call(std::move(call));
}

}  // namespace gtk
}  // namespace shell
}  // namespace vdm
