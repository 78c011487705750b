// Bind mounts for tests, in a mount namespace of the calling process's own,
// so nothing outside the test ever sees them. As root the namespace is a
// plain one; otherwise a user namespace maps the user to root inside it.
#pragma once

#include <filesystem>
#include <string>

namespace tovik::test {

// Call in a forked child (run_in_child): the child's mounts are its own
// from then on. An empty text on success, else why it is not possible here.
std::string enter_private_mount_namespace();

// Mounts the folder `from` again at `to` (an existing folder). An empty text
// on success, else the system's reason.
std::string bind_mount(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovik::test
