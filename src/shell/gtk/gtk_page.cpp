// The page in WebKit: the web context serving the page from memory under our
// own scheme, the bridge script, the navigation policy, and the command
// channel handed to the core.
#include <string>
#include <string_view>

#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vdm::inline shell::gtk {
namespace {

// A script message's reply handle, with the context that reads its answer.
class GtkPageReply final : public PageReply {
 public:
  GtkPageReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~GtkPageReply() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(ctx_);
  }
  GtkPageReply(const GtkPageReply&) = delete;
  GtkPageReply& operator=(const GtkPageReply&) = delete;

  void resolve(const std::string& json) override {
    JSCValue* v = jsc_value_new_from_json(ctx_, json.c_str());
    if (!v) {
      reject("the command's answer is not JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }
  void reject(const std::string& message) override {
    webkit_script_message_reply_return_error_message(reply_, message.c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

std::optional<std::string> text_of(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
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

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler,
                                                                         nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::vdm",
                   G_CALLBACK(on_script_message), this);
  std::string allow = page_origin() + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  return ok_status<std::string>();
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* req, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  AssetResponse a =
      is_page_url(webkit_uri_scheme_request_get_uri(req))
          ? serve_asset(embedded_files(), webkit_uri_scheme_request_get_path(req), self->csp_)
          : serve_asset({}, "/", self->csp_);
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
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                      WebKitPolicyDecisionType type, gpointer) {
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

gboolean GtkBackend::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  PageCall call;
  call.reply = std::make_unique<GtkPageReply>(reply, jsc_value_get_context(value));
  call.page_url = text_of(self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr);
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call.text = text_of(text);
    g_free(text);
  }
  self->host_->on_page_call(std::move(call));
  return TRUE;
}

}  // namespace vdm::inline shell::gtk
