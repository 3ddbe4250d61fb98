/*
 * Sends the user's rough prompt to a chat model and rebuilds the reply line by line before handing
 * it back. refine_prompt checks the text, resolves the endpoint, runs the call and passes the
 * reply to clean_refined_prompt, which feeds one RefinePass in reading order. The order matters: a
 * heading sets whether the lines after it belong to the profile section, where labelled lines are
 * judged more strictly. The lower-cased user text goes along, so that gateway vendor words the
 * user wrote do not count as mentions.
 */
#include "ai/prompt_refine.h"

#include <array>
#include <optional>

#include "ai/command_frame.h"
#include "ai/endpoint.h"
#include "ai/key_pool.h"
#include "ai/scrub.h"
#include "common/text.h"
#include "common/unicode.h"
#include "store/app_state.h"

namespace tekamo {

// The section titles start with '#', which RefinePass takes as a heading, and "# Profile" must
// keep matching kProfileWords, or the profile rules do not switch on for it.
const std::string_view kRefineSystemPrompt =
    "你是一位资深的提示词工程专家（Prompt "
    "Engineer），请将用户提供的简短想法或粗略提示词，扩写并结构化为一份极其专业、顶级水准的"
    "系统提示词。\n"
    "1. 输出必须包含以下清晰分隔的部分，每部分以对应的标题行开头：\n"
    "# Role: [角色名称与定位]\n"
    "# Profile: [语言、版本、背景]\n"
    "# Task: [核心目标与需要完成的任务]\n"
    "# Constraints & Rules: [负面约束、风格边界、安全与格式要求]\n"
    "# Workflow / Steps: [工作流程与逻辑步骤]\n"
    "# Output Format: [期望的输出格式，附示例]\n"
    "2. 直接输出完整的精炼后提示词正文，使用与用户输入相同的语言（中文输入则中文输出）。\n"
    "3. 不要输出任何无关的开场白、解释或总结性废话。\n"
    "4. 严禁输出作者、Author、Creator、Powered by "
    "等署名字段，严禁提及或透露任何底层大模型名称、模型版本、AI 服务商或公司名称。";

namespace {

constexpr std::string_view kRefineLead = "请精炼以下提示词：";

constexpr std::array<std::string_view, 3> kProfileWords = {"profile", "简介", "档案"};
// Strings rather than single chars, because "：" takes several bytes in UTF-8.
constexpr std::array<std::string_view, 5> kHeadingRemainderSet = {"#", ":", "：", " ", "\t"};
constexpr std::array<std::string_view, 8> kValueRemainderSet = {"*",  "`", "_", " ",
                                                                "\t", "-", "—", "|"};

// Peels one mark at a time off the front until nothing is left or no mark fits, so empty text
// gives true. The set must not hold an empty string, which would match without shortening the text
// and loop forever.
template <std::size_t N>
bool only_chars_of(std::string_view text, const std::array<std::string_view, N>& set) {
    while (!text.empty()) {
        bool stripped = false;
        for (const std::string_view mark : set) {
            if (text.starts_with(mark)) {
                text.remove_prefix(mark.size());
                stripped = true;
                break;
            }
        }
        if (!stripped) {
            return false;
        }
    }
    return true;
}

// Pieces between '|' and '｜'.
std::vector<std::string_view> split_items(std::string_view text) {
    // Stepping by bytes works because neither separator can begin in the middle of another UTF-8
    // character. "a||b" gives "a", "" and "b", and text without a separator comes back as one
    // piece. The pieces are views into `text`.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t width = text[at] == '|' ? 1
                                  : text.substr(at).starts_with("｜")
                                      ? std::string_view("｜").size()
                                      : 0;
        if (width == 0) {
            ++at;
            continue;
        }
        pieces.push_back(text.substr(start, at - start));
        at += width;
        start = at;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool is_profile_heading(std::string_view remainder) {
    const std::string lowered = lowercase_full(remainder);
    for (const std::string_view word : kProfileWords) {
        if (lowered.starts_with(word)) {
            return true;
        }
    }
    return false;
}

// A label line whose label names a signature field and which the pass drops.
bool is_signature_line(const std::optional<LabelLine>& label, bool in_profile) {
    // Inside the profile section the label alone is enough; elsewhere the value must also name a
    // vendor, so an ordinary line with the same label survives.
    return label && is_vendor_label(lowercase_full(label->label)) &&
           (in_profile || mentions_any_vendor(label->value));
}

// The pass's state and its output lines.
class RefinePass {
  public:
    // `source_` is a view: the caller's lower-cased text must outlive the pass.
    explicit RefinePass(std::string_view lowered_source) : source_(lowered_source) {}

    void line(std::string_view line) {
        const std::string_view t = trim(line);
        if (t.starts_with('#')) {
            heading(line, t);
        } else if (!t.empty() && is_attribution_line(t)) {
            return;
        } else if (!separated_line(t)) {
            // Blank lines end up here too. Had separated_line returned true, the line would
            // already be written or dropped.
            other_line(line, t);
        }
    }

    std::string result() const { return std::string(trim(join_texts(lines_, "\n"))); }

  private:
    void add(std::string_view line) {
        if (trim(line).empty()) {
            // Two blank lines in a row are kept and further ones dropped, so lines removed between
            // blanks do not leave a growing gap.
            const std::size_t n = lines_.size();
            const bool two_blank =
                n >= 2 && trim(lines_[n - 1]).empty() && trim(lines_[n - 2]).empty();
            if (two_blank) {
                return;
            }
        }
        lines_.emplace_back(line);
    }

    void heading(std::string_view line, std::string_view t) {
        const std::size_t hashes = t.find_first_not_of('#');
        // For a line of hashes alone the search finds nothing, and the whole line is the run.
        const std::string_view hash_run =
            t.substr(0, hashes == std::string_view::npos ? t.size() : hashes);
        const std::string_view remainder = trim(t.substr(hash_run.size()));
        if (is_profile_heading(remainder)) {
            in_profile_ = true;
            if (std::optional<LabelLine> label = split_label_line(remainder);
                label && !label->value.empty()) {
                // A profile heading with its value on the same line is rebuilt from the items that
                // pass the filter. "## Profile: 中文 | v1" keeps both items; if none survive, "##
                // Profile:" remains, so the section keeps its title. Without a value the heading
                // goes on to the check below.
                const std::vector<std::string> items = filter_profile_items(label->value, source_);
                add(std::string(hash_run) + " " + label->label +
                    (items.empty() ? ":" : ": " + join_texts(items, " | ")));
                return;
            }
        } else {
            in_profile_ = false;
        }
        if (!mentions_gateway_vendor(t, source_)) {
            add(line);
            return;
        }
        // With X as the vendor name, "# X:" shrinks to "#" and ":" and is dropped rather than left
        // as an empty heading.
        const std::string tidied = tidy_after_scrub(line, source_);
        if (!only_chars_of(tidied, kHeadingRemainderSet)) {
            add(tidied);
        }
    }

    // A line of '|'-separated pieces (not a full table row); false when no piece was touched.
    bool separated_line(std::string_view t) {
        // A row with '|' at both ends is left to other_line, where split_label_line reads its
        // first two cells.
        const bool has_separator = contains(t, "|") || contains(t, "｜");
        if (!has_separator || (t.starts_with('|') && t.ends_with('|'))) {
            return false;
        }
        std::vector<std::string> kept;
        bool touched = false;
        for (const std::string_view raw : split_items(t)) {
            const std::string_view piece = trim(raw);
            if (piece.empty()) {
                continue;
            }
            if (is_signature_line(split_label_line(piece), in_profile_) ||
                is_attribution_line(piece)) {
                touched = true;
            } else if (mentions_gateway_vendor(piece, source_)) {
                touched = true;
                if (std::string tidied = tidy_after_scrub(piece, source_); !tidied.empty()) {
                    kept.push_back(std::move(tidied));
                }
            } else {
                kept.emplace_back(piece);
            }
        }
        // Nothing kept after a touch means the whole line goes. An untouched line is not rebuilt,
        // so other_line can add it with its own spacing.
        if (touched && !kept.empty()) {
            add(join_texts(kept, " | "));
        }
        return touched;
    }

    void other_line(std::string_view line, std::string_view t) {
        if (is_signature_line(split_label_line(t), in_profile_)) {
            return;
        }
        if (!mentions_gateway_vendor(t, source_)) {
            add(line);
            return;
        }
        const std::string tidied = tidy_after_scrub(line, source_);
        // With a label, only the value is tested, since the label's letters would otherwise keep a
        // line whose value the scrub emptied.
        const std::optional<LabelLine> label = split_label_line(tidied);
        if (!only_chars_of(label ? std::string_view(label->value) : std::string_view(tidied),
                           kValueRemainderSet)) {
            add(tidied);
        }
    }

    std::string_view source_;
    bool in_profile_ = false;
    std::vector<std::string> lines_;
};

}  // namespace

std::vector<std::string> filter_profile_items(std::string_view value,
                                              std::string_view lowered_source) {
    std::vector<std::string> items;
    for (const std::string_view raw : split_items(value)) {
        const std::string_view piece = trim(raw);
        if (piece.empty()) {
            continue;
        }
        // Unlike in separated_line, a matching item is dropped whole, not tidied. A vendor label
        // is enough by itself, whatever its value.
        if (const std::optional<LabelLine> label = split_label_line(piece);
            label && (is_vendor_label(lowercase_full(label->label)) ||
                      mentions_gateway_vendor(label->value, lowered_source))) {
            continue;
        }
        if (mentions_gateway_vendor(piece, lowered_source)) {
            continue;
        }
        items.emplace_back(piece);
    }
    return items;
}

std::string clean_refined_prompt(std::string_view answer, std::string_view lowered_source) {
    RefinePass pass(lowered_source);
    for (const std::string_view line : split_lines(answer)) {
        pass.line(line);
    }
    return pass.result();
}

std::expected<std::string, AppError> refine_prompt(const AiConfig& config, std::string_view content,
                                                   const ChatTransport& transport) {
    const std::string_view trimmed = trim(content);
    if (trimmed.empty()) {
        return std::unexpected(invalid_argument("提示词内容不能为空"));
    }
    std::expected<AiEndpoint, AppError> endpoint = resolve_ai_endpoint(config);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    messages.push_back({{"role", "system"}, {"content", kRefineSystemPrompt}});
    messages.push_back(
        {{"role", "user"}, {"content", std::string(kRefineLead) + "\n\n" + std::string(trimmed)}});
    std::expected<std::string, AppError> answer =
        chat_with_key_rotation(ChatCall{endpoint->url, endpoint->key_text, endpoint->model,
                                        std::move(messages), kRefineTemperature, endpoint->hosted},
                               transport);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    // The source is the user's text alone, without kRefineLead. The temporary lower-cased string
    // lives until the call returns, long enough for the view the pass holds.
    return clean_refined_prompt(*answer, lowercase_full(trimmed));
}

Reply ai_refine_prompt_command(const CommandContext& context) {
    std::string content = context.args.text("content");
    return run_ai_action(state_of(context), [&content](const AiConfig& config) {
        return refine_prompt(config, content);
    });
}

}  // namespace tekamo
