/*
 * Turns an offered, already downloaded release into a running installer. install_desktop_update
 * claims the installing flag, asks the update endpoint again and verifies the cached file; only
 * then does it stop the agent through request_agent_shutdown, run the installer and restart the
 * program. The order matters: a failure in any check before the shutdown request leaves the agent
 * undisturbed.
 */
#include "desktop/update/install.h"

#include "desktop/app/app_state.h"
#include "desktop/app/deployment.h"
#include "desktop/update/check.h"
#include "desktop/update/release.h"
#include "desktop/update/updater.h"

namespace tovik::desktop {

Status request_agent_shutdown(const AgentLinkSettings& settings) {
  auto reply = agent_request(shutdown_request(), settings);
  TOVIK_TRY(reply);
  // A reply that is no object has no member to look up, so the end iterator stands in; the test
  // below rejects it along with a missing, non-boolean or false ok.
  const auto ok = reply->is_object() ? reply->find("ok") : reply->end();
  if (!reply->is_object() || ok == reply->end() || !ok->is_boolean() || !ok->get<bool>()) {
    return Error(std::string(kAgentStayed));
  }
  settings.sleep(settings.shutdown_pause);
  return {};
}

Status install_desktop_update(AppState& state, const AgentLinkSettings& agent_link) {
  if (state.storage.migration_in_progress) return Error(std::string(kStorageMigrating));
  auto claim = FlagClaim::claim(state.update.installing);
  if (!claim) return Error(std::string(kUpdateInProgress));

  auto channel = select_update_channel(state);
  TOVIK_TRY(channel);
  auto release = check_for_desktop_release(state, *channel);
  TOVIK_TRY(release);
  if (!*release) return Error(std::string(kAlreadyLatest));
  auto update = parse_update_release(std::move(**release));
  TOVIK_TRY(update);
  const auto installer = update_installer_path(update_cache_folder(state), update->status.version);
  // The bytes proved here are the bytes that run: the file is not read again.
  auto verified = verify_update_installer(installer, *update, state.deployment);
  TOVIK_TRY(verified);
  const uint64_t size = verified->bytes.size();
  if (state.events) {
    (void)state.events->emit(kUpdateProgressEvent,
                             json::Json{{"downloaded", size}, {"total", size}, {"phase", "install"}});
  }
  TOVIK_TRY(run_blocking(state.blocking, [&agent_link] { return request_agent_shutdown(agent_link); }));

  auto install_dir = program_folder();
  TOVIK_TRY(install_dir);
  TOVIK_TRY(run_update_installer(verified->bytes, InstallerOptions{installer.parent_path(), *install_dir}));
  // The installer call has already succeeded at this point; the error concerns the restart alone.
  if (!state.app) return Error("this program cannot restart itself here");
  return state.app->restart();
}

}  // namespace tovik::desktop
