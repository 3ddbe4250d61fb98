#pragma once
// The seventeen detection patterns, each compiled once on first use and shared by all threads.
#include "common/regex.h"

namespace tekamo {

const Regex& email_pattern();
const Regex& card_number_label_pattern();
const Regex& card_expiry_label_pattern();
const Regex& card_number_pattern();
const Regex& card_expiry_pattern();
const Regex& card_cvv_label_pattern();
const Regex& card_holder_label_pattern();
const Regex& card_issuer_label_pattern();
const Regex& url_pattern();
const Regex& model_name_pattern();
const Regex& api_key_token_pattern();
const Regex& api_key_label_pattern();
const Regex& app_credential_label_pattern();
const Regex& cn_api_label_pattern();
const Regex& password_label_pattern();
const Regex& account_label_pattern();
const Regex& card_keyword_pattern();

}  // namespace tekamo
