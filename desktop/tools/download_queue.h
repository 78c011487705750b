// The one-at-a-time queue of tool launches: a launch joins with its module
// id, waits until it is at the front and nobody holds the turn, and holds
// the turn until its slot is released. The web interface follows the queue
// through "queued" events of tool-download-progress.
//
// The queue's mutex is held for one append, one look or one removal, never
// across an emit or a wait; events go out with no lock held.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/app/app_state.h"

namespace tovik::desktop {

inline constexpr char kAlreadyQueued[] = "该工具已在等待或启动中";

// Appends the module id unless an equal one (byte for byte) is queued;
// gives whether it appended. The caller holds the queue's lock.
bool enqueue_download(DownloadQueue& queue, std::string_view module_id);

// One "queued" event for every queued module id, with its index from 0.
void emit_queue_positions(AppState& app);

// What a launch owns from joining the queue until it ends. Releasing it
// (its destructor, exactly once, on every path out of the launch) removes
// the module id, frees the turn when it held it, emits "failed" unless the
// launch completed, emits the queue's positions and wakes every waiter.
class DownloadSlot {
 public:
  // Joins the queue: "该工具已在等待或启动中" when the module id is already
  // there (nothing emitted, the other keeps its place); else the queue's
  // positions are emitted and the slot exists.
  static Result<DownloadSlot> join(AppState& app, std::string_view module_id);

  DownloadSlot(DownloadSlot&& other) noexcept;
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;
  DownloadSlot& operator=(DownloadSlot&&) = delete;
  ~DownloadSlot();

  // Waits until this launch takes the turn (then emits the positions) and
  // gives true; false at once when `stop` is requested before that.
  bool wait_for_turn(const std::stop_token& stop = {});

  const std::string& module_id() const { return module_id_; }
  bool holds_turn() const { return holds_turn_; }
  bool finished() const { return finished_; }

 private:
  DownloadSlot(AppState& app, std::string module_id) : state_(&app), module_id_(std::move(module_id)) {}
  friend void emit_download_complete(DownloadSlot& slot);
  friend void release_download_slot(DownloadSlot& slot);

  AppState* state_;  // null once moved from or released
  std::string module_id_;
  bool holds_turn_ = false;
  bool finished_ = false;
};

// Marks the slot finished and emits "complete" (1 of 1).
void emit_download_complete(DownloadSlot& slot);

// The release; the slot's destructor calls it, and a second call does
// nothing.
void release_download_slot(DownloadSlot& slot);

}  // namespace tovik::desktop
