/*
 * Implements the XML-RPC job channel. The constructor fixes the target URL, and each call posts
 * one encoded request on the proxy's kept session and decodes the answer. Waiting for a job's end
 * is a plain interruptible sleep, because the server gives no end signal.
 */
#include "quandrivel/rpc_proxy.hpp"

#include "core/errors.hpp"
#include "core/signals.hpp"
#include "quandrivel/https.hpp"
#include "quandrivel/xmlrpc_codec.hpp"

namespace orvellan::quandrivel {
namespace {

// "https://host:port" names the server; its job service answers at /RPC2.
std::string with_rpc_path(std::string url) {
  const auto scheme_end = url.find("://");
  const auto path = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (path == std::string::npos) url += "/RPC2";
  return url;
}

}  // namespace

XmlRpcProxy::XmlRpcProxy(std::string url, bool allow_plain_http)
    : url_(with_rpc_path(std::move(url))), allow_plain_http_(allow_plain_http) {
  xmlrpc::raise_size_limit();
}

core::Value XmlRpcProxy::call(const std::string& name, const core::List& args) {
  https::Options options;
  // No stall limit: a short job's answer comes only when its tool ends.
  options.limits = {std::chrono::seconds(30), std::chrono::seconds(0)};
  options.redirects = https::Redirects::None;
  options.allow_plain_http = allow_plain_http_;
  const https::Response reply =
      session_.post(url_, {}, xmlrpc::call_xml(name, args), "text/xml", options);
  if (reply.status != 200)
    throw core::ConnectionError("ProtocolError for " + url_ + ": " + std::to_string(reply.status));
  return xmlrpc::parse_response(reply.body);
}

void XmlRpcProxy::wait_for_job_end(std::chrono::milliseconds limit) {
  core::interruptible_sleep(limit);
}

}  // namespace orvellan::quandrivel
