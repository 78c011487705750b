// The window's thread: the one that runs the GLib main context, where every
// GTK and WebKit call must be made.
#pragma once

#include <functional>

namespace tovik::shell {

// Makes the calling thread the window's thread: the one that builds the
// window and runs the default main context.
void set_main_thread();

// True on the window's thread.
bool on_main_thread();

// Runs `work` on the main context's thread at its next turn; at once when
// called on that thread. Callable from any thread. Work posted after the
// main context stopped running is never run (and is dropped at exit).
void run_on_main(std::function<void()> work);

// Always queued, also from the main thread: for work that must not run
// inside the caller's own stack (a signal handler of the widget it changes).
void post_to_main(std::function<void()> work);

}  // namespace tovik::shell
