/*
 * Turns a deployment's addresses into the text of a content security policy. policy_hosts derives
 * the origins, and content_security_policy checks each of them with is_origin before joining any
 * into directives, so one bad origin fails the whole policy.
 */
#include "shell/content_policy.h"

#include <string_view>

#include "base/url.h"

namespace tovik::shell {

namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool is_origin(std::string_view origin) {
  std::string_view rest = origin;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  const size_t colon = rest.find(':');
  // Without a colon the position is npos, and the host is all that remains.
  const std::string_view host = rest.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (!host_char(c)) return false;
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view port = rest.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

ContentPolicyHosts policy_hosts(const desktop::Deployment& deployment) {
  ContentPolicyHosts hosts;
  // The server is a base address; the policy names its origin.
  hosts.api = deployment.server;
  while (hosts.api.ends_with('/')) hosts.api.pop_back();
  hosts.download = "https://" + deployment.download_host;
  // A download host that is the API host is the same server, port and all
  // (the local platform serves both on one port).
  auto server = parse_url(deployment.server);
  if (server && server->scheme == "https" && server->host == deployment.download_host && server->port) {
    hosts.download.append(":").append(std::to_string(*server->port));
  }
  // The platform's two web sites the interface shows in frames.
  hosts.web_frames = {"https://www.tovik-pellacor.example", "https://help.tovik-pellacor.example"};
  return hosts;
}

Result<std::string> content_security_policy(const ContentPolicyHosts& hosts) {
  std::vector<std::string> frames = {hosts.api, hosts.local_platform};
  frames.insert(frames.end(), hosts.web_frames.begin(), hosts.web_frames.end());
  for (const std::string* origin : {&hosts.api, &hosts.download, &hosts.local_platform}) {
    if (!is_origin(*origin)) return Error("invalid origin for the content security policy: `" + *origin + "`");
  }
  for (const std::string& origin : hosts.web_frames) {
    if (!is_origin(origin)) return Error("invalid origin for the content security policy: `" + origin + "`");
  }
  std::string frame_sources;
  // Each origin brings its own leading space, so the list can follow 'self' directly.
  for (const std::string& origin : frames) frame_sources += " " + origin;
  // Kinds of content without a directive here, scripts among them, fall back to default-src and so
  // to the page's own origin.
  return "default-src 'self'; connect-src 'self' " + hosts.api + " " + hosts.download + " " + hosts.local_platform +
         "; frame-src 'self'" + frame_sources + "; img-src 'self' asset: " + hosts.download +
         " data:; style-src 'self' 'unsafe-inline'";
}

}  // namespace tovik::shell
