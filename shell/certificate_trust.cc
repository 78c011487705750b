/*
 * Works out which certificate file applies to which hosts, then adds that exception to the web
 * context. A deployment without a CA file gives an empty trust, for which trust_certificate
 * succeeds without touching the context.
 */
#include "shell/certificate_trust.h"

#include <algorithm>

#include "base/text.h"
#include "shell/glib_ptr.h"
#include "storage/atomic_file.h"

namespace tovik::shell {

CertificateTrust certificate_trust(const desktop::Deployment& deployment) {
  CertificateTrust trust;
  if (deployment.ca_file.empty()) return trust;
  trust.file = deployment.ca_file;
  for (std::string host : {deployment.api_host(), deployment.download_host}) {
    // Empty names are skipped and duplicates dropped, so a deployment whose API and download host
    // are the same yields one entry.
    if (!host.empty() && std::find(trust.hosts.begin(), trust.hosts.end(), host) == trust.hosts.end()) {
      trust.hosts.push_back(std::move(host));
    }
  }
  return trust;
}

Status trust_certificate(WebKitWebContext* context, const CertificateTrust& trust) {
  if (trust.file.empty()) return {};
  const std::string what = "trust the deployment's certificate " + path_text(trust.file);
  // Read as the program reads its own files, for the same errors.
  auto pem = storage::read_text_file(trust.file);
  if (!pem) return std::move(pem).error().context(what);
  GError* error = nullptr;
  GObjectPtr<GTlsCertificate> certificate(
      g_tls_certificate_new_from_pem(pem->data(), static_cast<gssize>(pem->size()), &error));
  if (!certificate) {
    Error failed(error ? error->message : "no certificate");
    g_clear_error(&error);
    // Contexts are added from the inside out: GLib's message is the cause, and the name of the
    // certificate file ends up outermost.
    return std::move(failed).context("the file holds no certificate in PEM form").context(what);
  }
  for (const std::string& host : trust.hosts) {
    webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), host.c_str());
  }
  return {};
}

}  // namespace tovik::shell
