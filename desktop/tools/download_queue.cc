/*
 * Lets tool launches run one at a time, in the order they joined. A slot adds its module id to the
 * shared queue, sleeps until that id is first and the turn is free, and on release takes the id
 * out and wakes the others to look again. The list and the turn flag are changed together under
 * the queue's lock, so a woken launch sees both in step.
 */
#include "desktop/tools/download_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json/writer.h"
#include "desktop/tools/download_progress.h"

namespace tovik::desktop {

bool enqueue_download(DownloadQueue& queue, std::string_view module_id) {
  if (std::find(queue.module_ids.begin(), queue.module_ids.end(), module_id) != queue.module_ids.end()) return false;
  queue.module_ids.emplace_back(module_id);
  return true;
}

void emit_queue_positions(AppState& app) {
  // Works on a copy, so another launch may join or leave while the events go out; that launch then
  // sends the newer positions itself.
  const std::vector<std::string> ids = app.downloads.queue.with([](DownloadQueue& q) { return q.module_ids; });
  if (!app.events) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    ToolDownloadProgress progress;
    progress.module_id = ids[i];
    progress.phase = "queued";
    progress.resource_type = "queue";
    // The launch that holds the turn stays in the list, so it is told 0 and the first one waiting
    // is told 1.
    progress.queue_position = i;
    (void)app.events->emit(kToolDownloadProgressEvent, EventPayload::from_text(json::write(progress)));
  }
}

Result<DownloadSlot> DownloadSlot::join(AppState& app, std::string_view module_id) {
  const bool joined = app.downloads.queue.with([&](DownloadQueue& q) { return enqueue_download(q, module_id); });
  if (!joined) return Error(kAlreadyQueued);
  // The slot stands before anything can fail, so its id never stays queued
  // without an owner.
  DownloadSlot slot(app, std::string(module_id));
  emit_queue_positions(app);
  return slot;
}

// The source loses its state pointer, so its destructor releases nothing and the id has one owner.
DownloadSlot::DownloadSlot(DownloadSlot&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      module_id_(std::move(other.module_id_)),
      holds_turn_(other.holds_turn_),
      finished_(other.finished_) {}

DownloadSlot::~DownloadSlot() { release_download_slot(*this); }

bool DownloadSlot::wait_for_turn(const std::stop_token& stop) {
  if (!state_) return false;
  for (;;) {
    // Armed before the look: a release between the look and the wait still
    // wakes this launch.
    const Notifier::Armed armed = state_->downloads.notify.arm();
    const bool taken = state_->downloads.queue.with([&](DownloadQueue& q) {
      // The holder's id stays in front until its release, so the flag is what stops a second wait
      // on the same slot from taking the turn twice.
      if (q.turn_held || q.module_ids.empty() || q.module_ids.front() != module_id_) return false;
      q.turn_held = true;
      return true;
    });
    if (taken) {
      holds_turn_ = true;
      emit_queue_positions(*state_);
      return true;
    }
    // After a false return the id is still queued; releasing the slot removes it.
    if (!state_->downloads.notify.wait(armed, stop)) return false;
  }
}

void emit_download_complete(DownloadSlot& slot) {
  if (!slot.state_) return;
  // Must be set before the release, which otherwise reports "failed" after "complete".
  slot.finished_ = true;
  emit_download_progress(*slot.state_, slot.module_id_, 1, 1, "complete", 0, 0, "tool", "", 0, 0);
}

void release_download_slot(DownloadSlot& slot) {
  AppState* state = std::exchange(slot.state_, nullptr);
  if (!state) return;
  state->downloads.queue.with([&](DownloadQueue& q) {
    auto it = std::find(q.module_ids.begin(), q.module_ids.end(), slot.module_id_);
    if (it != q.module_ids.end()) q.module_ids.erase(it);
    // A slot that gave up waiting must not free a turn that another launch holds.
    if (slot.holds_turn_) q.turn_held = false;
  });
  if (!slot.finished_) emit_download_progress(*state, slot.module_id_, 0, 0, "failed", 0, 0, "tool", "", 0, 0);
  emit_queue_positions(*state);
  // Comes after the removal, so a woken launch finds the new front and a free turn.
  state->downloads.notify.notify_all();
}

}  // namespace tovik::desktop
