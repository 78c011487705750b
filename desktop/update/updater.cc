/*
 * Asks the update endpoint for a release and runs an installer's bytes. A check fills the
 * endpoint's placeholders, sends the request and hands a 200 body to the release reader, which
 * compares the offered version with the current one before it reads the remaining members. Running
 * an installer is a separate step that takes bytes the caller already holds; nothing here verifies
 * them.
 */
#include "desktop/update/updater.h"

#include "base/json/record.h"
#include "desktop/update/semver.h"
#include "platform/installer_run.h"

namespace tovik::desktop {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that itself contains the placeholder is
  // not expanded again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

Error invalid_release(const std::string& why) { return Error("update release is not valid: " + why); }

Result<std::string> text_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return invalid_release(std::string("no `") + key + "`");
  if (!it->is_string()) return invalid_release(std::string("`") + key + "` is not a text");
  return it->get<std::string>();
}

}  // namespace

std::string Updater::address() const {
  std::string text = endpoint_;
  for (const auto& [name, value] :
       {std::pair{"target", std::string(kUpdateTarget)}, std::pair{"arch", std::string(kUpdateArch)},
        std::pair{"current_version", current_version_}}) {
    // For "arch" this replaces "{{arch}}", and the next line "%7B%7Barch%7D%7D"; the
    // percent-encoded form is matched with upper-case hexadecimal digits only.
    replace_all(text, "{{" + std::string(name) + "}}", value);
    replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return text;
}

Result<std::optional<UpdaterRelease>> read_updater_release(std::string_view body, std::string_view current_version) {
  auto value = json::parse(body);
  if (!value) return invalid_release(value.error().message());
  if (!value->is_object()) return invalid_release("not a JSON object");
  UpdaterRelease release;
  release.current_version = std::string(current_version);
  auto version = text_member(*value, "version");
  TOVIK_TRY(version);
  auto offered = parse_semver(*version);
  if (!offered) return invalid_release(offered.error().message());
  auto current = parse_semver(current_version);
  if (!current) return invalid_release(current.error().message());
  // An equal or older version ends the reading here, so such an answer is no update even when its
  // `url` or `signature` is missing or of the wrong type.
  if (compare_semver(*offered, *current) <= 0) return std::optional<UpdaterRelease>();
  release.version = std::move(*version);
  // An absent or null `notes` leaves the optional empty; another type that is not text refuses the
  // whole release.
  if (auto notes = value->find("notes"); notes != value->end() && !notes->is_null()) {
    if (!notes->is_string()) return invalid_release("`notes` is not a text");
    release.notes = notes->get<std::string>();
  }
  auto url = text_member(*value, "url");
  TOVIK_TRY(url);
  release.download_url = std::move(*url);
  auto signature = text_member(*value, "signature");
  TOVIK_TRY(signature);
  release.signature = std::move(*signature);
  // This move comes last because every member above is read out of the same JSON value.
  release.raw_json = std::move(*value);
  return std::optional<UpdaterRelease>(std::move(release));
}

Result<std::optional<UpdaterRelease>> Updater::check(net::HttpClient& http) const {
  net::HttpRequest request;
  request.url = address();
  request.headers = headers_;
  request.headers.emplace_back("Accept", "application/json");
  auto response = http.send(request);
  TOVIK_TRY(response);
  if (response->status == 204) return std::optional<UpdaterRelease>();
  if (response->status != 200) {
    return Error("update endpoint answered HTTP status " + std::to_string(response->status));
  }
  auto release = read_updater_release(response->body, current_version_);
  TOVIK_TRY(release);
  // The reader knows only the body, so the check's own headers are added here; the Accept added
  // for the request is not among them.
  if (*release) (*release)->headers = headers_;
  return release;
}

Status run_update_installer(std::string_view bytes, const InstallerOptions& options) {
  platform::InstallerRun run;
  run.parent = options.work_parent;
  run.environment.emplace_back("TOVIK_INSTALL_DIR", options.install_dir.string());
  auto status = platform::run_installer(run, bytes);
  TOVIK_TRY(status);
  // `status` has two layers: TOVIK_TRY passes on a failure to run the installer, while an
  // installer that ran and exited with a number other than 0 becomes an error here.
  if (*status != 0) return Error("installer exited with status " + std::to_string(*status));
  return {};
}

}  // namespace tovik::desktop
