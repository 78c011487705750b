// The commands of the platform services, each in the command form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "desktop/app/command.h"

namespace tovik::desktop {

struct SavedAccountArgs {
  std::string email;
};
constexpr auto json_record(std::type_identity<SavedAccountArgs>) {
  return json::record<SavedAccountArgs>("SavedAccountArgs", json::field("email", &SavedAccountArgs::email));
}

// The reseller's payout profile and withdrawal.
struct PayoutProfileArgs {
  std::string alipay_account;
  std::string password;
  std::optional<std::string> qr_image_base64;
};
constexpr auto json_record(std::type_identity<PayoutProfileArgs>) {
  using namespace json;
  using P = PayoutProfileArgs;
  return record<P>("PayoutProfileArgs", field("alipayAccount", &P::alipay_account), field("password", &P::password),
                   field("qrImageBase64", &P::qr_image_base64));
}

struct WithdrawalArgs {
  uint64_t points = 0;
  std::string password;
};
constexpr auto json_record(std::type_identity<WithdrawalArgs>) {
  using namespace json;
  return record<WithdrawalArgs>("WithdrawalArgs", field("points", &WithdrawalArgs::points),
                                field("password", &WithdrawalArgs::password));
}

// Adds every command of the platform services to the table.
void add_platform_commands(CommandTable& table);

// The remembered account of an e-mail, as {"email", "password"}.
Result<Json> saved_account(AppState& state, std::string_view email);

}  // namespace tovik::desktop
