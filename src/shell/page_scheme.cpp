/*
 * Answers WebKit's requests on the page scheme and the asset scheme. Page requests are served from
 * embedded assets, decompressed into memory and sent with the content security policy. Asset
 * requests go through the AssetScope, which opens the file, and the opened descriptor itself is
 * streamed. Both kinds build their responses with finish_with_stream and turn failures into GIO
 * errors with finish_with_error.
 */
#include "shell/page_scheme.h"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <string>

#include "log/log.h"
#include "shell/content_type.h"

namespace zern::shell {

namespace {

struct SchemeData {
  const ApplicationContext* context;
  const AssetScope* scope;
};

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
                        const std::string& content_type, const std::string* csp) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  // The content type goes both on the response and into the header set handed over below. Only the
  // page handler passes a csp, so only page responses get the policy header.
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_page(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& context = *static_cast<SchemeData*>(user_data)->context;
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_page_uri(uri)) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "unknown host");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = find_embedded_asset(context.assets, path);
  if (!asset) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    write_log_line("ERROR", "assets", bytes.error().display());
    finish_with_error(request, G_IO_ERROR_FAILED, "damaged asset");
    return;
  }
  const std::string type = content_type_for(path, *bytes);
  const gint64 size = static_cast<gint64>(bytes->size());
  // g_bytes_new copies the decompressed buffer and the stream keeps its own reference, so data can
  // be released now and bytes may go out of scope.
  GBytes* data = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  finish_with_stream(request, stream, size, type, &context.content_security_policy);
  g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& scope = *static_cast<SchemeData*>(user_data)->scope;
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto opened = scope.open(uri);
  if (!opened) {
    write_log_line("WARN", "assets", opened.error().display());
    finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "not allowed");
    return;
  }
  char head[512];
  // pread at offset 0 leaves the descriptor's position alone, so the stream still starts at the
  // first byte. A failed read (-1) becomes an empty view rather than a negative length.
  const ssize_t got = ::pread(opened->fd.get(), head, sizeof head, 0);
  const std::string type = content_type_for(opened->real_path.filename().string(),
                                            std::string_view(head, got > 0 ? got : 0));
  // With close_fd TRUE the stream owns the descriptor and closes it, so release keeps the opened
  // wrapper from closing it as well.
  GInputStream* stream = g_unix_input_stream_new(opened->fd.release(), TRUE);
  finish_with_stream(request, stream, static_cast<gint64>(opened->size), type, nullptr);
  g_object_unref(stream);
}

}  // namespace

std::string page_url(const ApplicationContext& context) {
  return std::string(kPageOrigin) + "/" + context.window.url;
}

bool is_page_uri(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void register_schemes(WebKitWebContext* web_context, const ApplicationContext& context,
                      const AssetScope& scope) {
  auto* data = new SchemeData{&context, &scope};  // lives as long as the web context
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const char* scheme : {kPageScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, serve_page, data, nullptr);
  webkit_web_context_register_uri_scheme(web_context, kAssetScheme, serve_asset, data, nullptr);
}

}  // namespace zern::shell
