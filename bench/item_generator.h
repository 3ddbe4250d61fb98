#pragma once
// Realistic item tables for the benchmarks: the mix of types a notebook of copied fragments
// collects (mostly text, prompts and links, some screenshots, about one item in eight a key,
// account, wallet or card), English and Chinese text of paste-like lengths, a year of creation
// times, some uses and pins, and a few items in the recycle bin. Known words for the searches:
// "note" in about a quarter of the plain items, "quokka" in exactly three, "数据" in about one
// item of ten.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/sealed_field.h"
#include "detect/meta.h"
#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo::bench {

inline constexpr const char* kCommonTerm = "note";
inline constexpr const char* kRareTerm = "quokka";
inline constexpr const char* kCjkTerm = "数据";

class ItemGenerator {
  public:
    explicit ItemGenerator(unsigned seed) : random_(seed) {
        // Pseudo-words from syllables, drawn with a skewed distribution like real text.
        const char* syllables[] = {"ka", "lo", "mi",  "ten", "ra", "vo",  "sel", "du", "pri", "an",
                                   "ex", "co", "ber", "tis", "on", "gul", "fa",  "re", "shi", "po"};
        for (int i = 0; i < 3000; ++i) {
            std::string word;
            const int parts = 1 + i % 3;
            for (int p = 0; p < parts; ++p) {
                word += syllables[(i * 7 + p * 13 + i / 20) % 20];
            }
            vocabulary_.push_back(word + (i >= 400 ? std::to_string(i) : ""));
        }
    }

    // Inserts `count` items in one transaction; with `seal` every text field is sealed under the
    // held vault key, as the store writes them while a vault is unlocked.
    void fill(Connection& db, std::size_t count, bool seal) {
        if (!db.exec("BEGIN")) {
            throw std::runtime_error("cannot begin");
        }
        auto insert = db.prepare(
            "INSERT INTO items(id, type, title, content, meta, tags, pinned, secret, use_count, "
            "last_used_at, created_at, updated_at, note, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, "
            "?6, ?7, ?8, ?9, ?10, ?11, ?11, ?12, ?13)");
        if (!insert) {
            throw std::runtime_error(insert.error().message);
        }
        const std::size_t rare_every = count / 3 + 1;
        for (std::size_t i = 0; i < count; ++i) {
            const auto id = static_cast<std::int64_t>(i + 1);
            Generated item = generate(i, i % rare_every == rare_every / 2);
            const auto sealed = [&](const char* column, const std::string& value) {
                return seal ? seal_item_field(id, column, value) : value;
            };
            insert->reset();
            auto bound = insert->bind_all(
                {id, item.type, sealed("title", item.title), sealed("content", item.content),
                 sealed("meta", item.meta.dump()), std::string(), item.pinned ? 1 : 0,
                 item.secret ? 1 : 0, item.last_used_at.empty() ? 0 : 1 + static_cast<int>(i % 9),
                 SqlParam(nullptr), stamp(i * 5), sealed("note", item.note), SqlParam(nullptr)});
            if (bound && !item.last_used_at.empty()) {
                bound = insert->bind_text(10, item.last_used_at);
            }
            if (bound && item.deleted) {
                bound = insert->bind_text(13, stamp(i * 5 + 3));
            }
            if (!bound || !insert->run()) {
                throw std::runtime_error(db.last_error().message);
            }
        }
        if (!db.exec("COMMIT")) {
            throw std::runtime_error("cannot commit");
        }
    }

  private:
    struct Generated {
        std::string type;
        std::string title;
        std::string content;
        nlohmann::json meta = nlohmann::json::object();
        std::string note;
        bool pinned = false;
        bool secret = false;
        bool deleted = false;
        std::string last_used_at;
    };

    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    int between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random_);
    }

    const std::string& word() {
        // Zipf-like: small indexes are far more frequent.
        const double u = std::uniform_real_distribution<double>(0, 1)(random_);
        const auto index =
            static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(vocabulary_.size()));
        return vocabulary_[std::min(index, vocabulary_.size() - 1)];
    }

    std::string sentence(int words) {
        static const char* phrases[] = {"今天的会议记录", "数据分析报告",   "需要确认的事项",
                                        "客户反馈整理",   "明天的计划",     "项目进度更新",
                                        "学习笔记",       "数据库迁移方案", "接口文档草稿"};
        std::string text;
        for (int i = 0; i < words; ++i) {
            if (!text.empty()) {
                text += ' ';
            }
            text += chance(0.08) ? phrases[between(0, 8)] : word();
        }
        return text;
    }

    // 2025-01-01 plus `minutes`, with milliseconds and "Z".
    static std::string stamp(std::size_t minutes) {
        const std::size_t day = minutes / 1440 % 365;
        const std::size_t month = day / 31 % 12 + 1;
        char text[32];
        std::snprintf(text, sizeof text, "2025-%02zu-%02zuT%02zu:%02zu:%02zu.%03zuZ", month,
                      day % 28 + 1, minutes / 60 % 24, minutes % 60, (minutes * 7) % 60,
                      (minutes * 13) % 1000);
        return text;
    }

    std::string sensitive_content(const std::string& type, std::size_t i) {
        const std::string n = std::to_string(i);
        if (type == "api") {
            return "base_url: https://api.provider" + std::to_string(i % 40) +
                   ".com/v1\napi_key: sk-" + std::string(24, static_cast<char>('a' + i % 26)) + n;
        }
        if (type == "card") {
            return "4111 1111 1111 1111\n持卡人 " + word() + "\n有效期 12/2" +
                   std::to_string(i % 10);
        }
        if (type == "wallet") {
            return "0x52908400098527886E0F7030069857D2E4169EE7";
        }
        return "账号 user" + n + "@example.com\n密码 " + word() + "-" + n;
    }

    Generated generate(std::size_t i, bool rare) {
        // Per hundred items: 43 text, 15 prompts, 20 links, 10 screenshots, 5 API keys,
        // 4 accounts, 2 wallets and a card.
        static const std::pair<const char*, int> mix[] = {
            {"text", 43}, {"prompt", 15}, {"url", 20},   {"image", 10},
            {"api", 5},   {"account", 4}, {"wallet", 2}, {"card", 1}};
        int roll = between(0, 99);
        const char* type = "text";
        for (const auto& [name, share] : mix) {
            if (roll < share) {
                type = name;
                break;
            }
            roll -= share;
        }
        Generated item;
        item.type = type;
        if (item.type == "text" || item.type == "prompt") {
            item.content = sentence(item.type == "prompt" ? between(30, 150) : between(3, 60));
        } else if (item.type == "url") {
            item.content = "https://docs.example" + std::to_string(i % 500) + ".com/" + word() +
                           "/" + word() + "?id=" + std::to_string(i);
        } else if (item.type == "image") {
            item.meta = {{"bytes", 20000 + i},
                         {"file", std::to_string(i + 1) + "_ab12cd34.png"},
                         {"h", 600},
                         {"thumb", std::to_string(i + 1) + "_ab12cd34-t.png"},
                         {"w", 800}};
        } else {
            item.content = sensitive_content(item.type, i);
            item.secret = true;
            item.meta = meta_for(item.type, item.content);
        }
        if (item.type != "image" && chance(0.25)) {
            item.content = std::string(kCommonTerm) + ": " + item.content;
        }
        if (chance(0.1)) {
            item.content += std::string(" ") + kCjkTerm;
        }
        if (rare) {
            item.content += std::string(" ") + kRareTerm;
        }
        item.title = item.type == "image" ? "截图 " + std::to_string(i) : title_of(item.content);
        item.note = chance(0.1) ? sentence(between(2, 12)) : "";
        item.pinned = chance(0.01);
        item.deleted = chance(0.03);
        if (chance(0.3)) {
            item.last_used_at = stamp(i * 5 + static_cast<std::size_t>(between(1, 100000)));
        }
        return item;
    }

    // Detection's meta for a sensitive type, computed once per distinct shape.
    nlohmann::json meta_for(const std::string& type, const std::string& content) {
        return build_meta_for_type(type, content);
    }

    static std::string title_of(const std::string& content) { return title_from_text(content); }

    std::mt19937 random_;
    std::vector<std::string> vocabulary_;
};

}  // namespace tekamo::bench
