// The commands of the platform services, each in the command form.
#pragma once

#include <string_view>

#include "desktop/app/command.h"

namespace tovik::desktop {

// Adds every command of the platform services to the table.
void add_platform_commands(CommandTable& table);

// The remembered account of an e-mail, as {"email", "password"}.
Result<Json> saved_account(AppState& state, std::string_view email);

}  // namespace tovik::desktop
