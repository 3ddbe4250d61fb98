#include "detect/patterns.h"

#include <string>
#include <string_view>

namespace tekamo {

// Function-local statics give the thread-safe, build-once-on-first-use lifecycle.
#define TEKAMO_PATTERN(name, text)        \
    const Regex& name() {                 \
        static const Regex pattern(text); \
        return pattern;                   \
    }

TEKAMO_PATTERN(email_pattern, R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})")

TEKAMO_PATTERN(
    card_number_label_pattern,
    R"((?i)(?:卡号|银行卡号|信用卡号|card\s*number|card\s*no\.?|pan)\s*[:：]?\s*([0-9\s\-]{15,32}))")

TEKAMO_PATTERN(
    card_expiry_label_pattern,
    R"((?i)(?:到期日|有效期|exp(?:ir(?:y|ation|es))?|valid\s*thru)\s*+[:：]?\s*+([0-9]{1,2}\s*[/／\-]\s*[0-9]{2,4}))")

TEKAMO_PATTERN(card_number_pattern, R"((?x)
    \b(?:\d{4}[\s\-]+\d{4}[\s\-]+\d{4}[\s\-]+\d{3,7})\b
  | \b(?:3[47]\d{2}[\s\-]+\d{6}[\s\-]+\d{5})\b
  | \b\d{15,19}\b
)")

TEKAMO_PATTERN(card_expiry_pattern, R"(\b(0[1-9]|1[0-2])\s*[/／\-]\s*([0-9]{2}|20[0-9]{2})\b)")

// The blanks around the optional colon are taken possessively: giving some back can never help
// the value match, and trying every split is quadratic on a long blank run.
TEKAMO_PATTERN(card_cvv_label_pattern,
               R"((?i)(?:cvv2?|cvc2?|cid|安全码|cvv码)\s*+[:：]?\s*+([0-9A-Za-z]+))")

namespace {

// A stop word written in Latin letters ends the value only as a whole word: "valid" must not cut
// "Mary Validova". Digits may follow it ("CVV123"); Chinese words are matched anywhere, as Chinese
// has no blanks between words.
std::string stop_word_group(std::string_view chinese_words, std::string_view latin_words) {
    return "(?:" + std::string(chinese_words) + "|(?:" + std::string(latin_words) +
           R"()(?![\p{Alphabetic}\p{M}])))";
}

// The value after a holder or issuer label ends lazily at blanks followed by one of `stop_words`.
// Written as a lazy group, each blank of a long run is rescanned from every earlier position; here
// the value is non-blank runs joined by blank runs that stay on the line and do not lead to a stop
// word, so each character is read once and the value ends where the lazy group would end it.
std::string label_value_after_colon(const std::string& stop) {
    const std::string word_run = R"([^\s,，;；]++)";
    const std::string inner_blanks = R"([^\S\r\n]++(?!)" + stop + ")";
    const std::string value = word_run + "(?:" + inner_blanks + word_run + ")*+";
    const std::string value_end = R"((?:\s++)" + stop + R"(|[^\S\r\n]*+$))";
    // The lazy group also matches blanks alone when nothing else follows the colon: a stop word
    // after at least two blanks (the second may be a line break), or blanks up to the end that do
    // not end in a line break. Such a value trims to nothing, but the match still ends the search.
    const std::string blanks_then_stop = R"((?=\s*+)" + stop + R"()[\r\n]*+[^\S\r\n]\s())";
    const std::string blanks_to_end = R"(\s*+$(?<=[^\S\r\n])())";
    // When this label matches nothing, no later label inside its value can match either, except
    // one that ends the value (a label, blanks and a colon span at most its last three runs): the
    // search resumes there instead of rescanning the value from every label in it.
    const std::string skip_to_value_tail =
        R"(\s*+(?:)" + word_run + inner_blanks + ")*?(?=" + word_run + "(?:" + inner_blanks +
        word_run + "){0,2}+(?!" + inner_blanks + word_run + R"())(*SKIP)(*FAIL))";
    return R"(\s*+[:：](?|\s*+()" + value + ")" + value_end + "|" + blanks_then_stop + "|" +
           blanks_to_end + "|" + skip_to_value_tail + ")";
}

}  // namespace

TEKAMO_PATTERN(card_holder_label_pattern, R"((?i)(?:持卡人(?:姓名)?|card\s*holder|cardholder))" +
                                              label_value_after_colon(stop_word_group(
                                                  "有效期|到期日|安全码|卡号|发卡行",
                                                  "cvv2?|cvc2?|cid|issuer|bank|exp|valid")))

TEKAMO_PATTERN(card_issuer_label_pattern,
               R"((?i)(?:发卡行|开户行|发卡机构|issuer|bank))" +
                   label_value_after_colon(stop_word_group("持卡人|姓名|卡号|有效期|到期日|安全码",
                                                           "cvv2?|cvc2?|cid|exp|valid")))

TEKAMO_PATTERN(url_pattern, R"((?:https?|wss?)://[^\s'"<>，。；、）\)\]]+)")

TEKAMO_PATTERN(
    model_name_pattern,
    R"((?i)\b(gpt-[a-z0-9\.\-]+|o[134]-[a-z0-9\-]+|claude-[a-z0-9\.\-]+|deepseek-[a-z0-9\.\-]+|gemini-[a-z0-9\.\-]+|glm-[a-z0-9\.\-]+|qwen[a-z0-9\.\-]*|moonshot-[a-z0-9\.\-]+|ernie-[a-z0-9\.\-]+|llama[a-z0-9\.\-]*|mistral-[a-z0-9\.\-]+))")

// Vendor key prefixes as the vendors publish them, in the fixed branch order.
TEKAMO_PATTERN(api_key_token_pattern, R"((?x)(?:
    sk-ant-[A-Za-z0-9_\-]{16,}
  | sk-[A-Za-z0-9_\-]{16,}
  | AIza[0-9A-Za-z_\-]{30,}
  | gsk_[A-Za-z0-9_\-]{20,}
  | nvapi-[A-Za-z0-9_\-]{20,}
  | xai-[A-Za-z0-9_\-]{20,}
  | csk-[A-Za-z0-9_\-]{20,}
  | tvly-[A-Za-z0-9_\-]{16,}
  | jina_[A-Za-z0-9_\-]{16,}
  | hf_[A-Za-z0-9]{20,}
  | r8_[A-Za-z0-9]{20,}
  | ghp_[A-Za-z0-9]{20,}
  | github_pat_[A-Za-z0-9_]{20,}
  | glpat-[A-Za-z0-9_\-]{16,}
  | xox[baprs]-[A-Za-z0-9\-]{16,}
  | ak-[A-Za-z0-9_\-]{16,}
))")

TEKAMO_PATTERN(
    api_key_label_pattern,
    R"((?i)(?:api[_-]?key|apikey|access[_-]?token|secret[_-]?key|token)\s*[:=：]\s*['"]?([A-Za-z0-9_\-\.]{12,}))")

TEKAMO_PATTERN(
    app_credential_label_pattern,
    R"((?i)(?:app[_-]?id|api[_-]?secret|app[_-]?secret|api[_-]?key|api[_-]?password|access[_-]?key[_-]?id|access[_-]?key[_-]?secret)\s*[:=：]\s*['"]?([A-Za-z0-9_\-\.]{4,}))")

TEKAMO_PATTERN(cn_api_label_pattern,
               R"((?:服务接口|接口地址|服务地址|API密钥|api密钥|密钥|秘钥)\s*[:=：]\s*['"]?\S+)")

TEKAMO_PATTERN(
    password_label_pattern,
    R"((?i)(?:password|passwd|pass|pwd|密码|登录密码|2fa|totp|两步验证|双重认证|谷歌验证)\s*[:：=])")

TEKAMO_PATTERN(
    account_label_pattern,
    R"((?i)(?:email|e-mail|username|user|account|login|邮箱|账号|用户名|登录名)\s*[:：=])")

TEKAMO_PATTERN(
    card_keyword_pattern,
    R"((?i)\b(?:cvv2?|cvc2?|cid|security\s*code|exp(?:ir(?:y|ation|es))?|valid\s*thru|validthru|card\s*number|cardholder|card\s*holder|credit\s*card|debit\s*card|mastercard|visa|amex|unionpay|bank|chase|citibank|revolut|wise)\b|(?:持卡人|卡号|到期日|有效期|安全码|信用卡|借记卡|银行卡|储蓄卡|银联|银行|开户行|发卡行))")

#undef TEKAMO_PATTERN

}  // namespace tekamo
