/*
 * Checks error formatting, the gates that guard the database connection and the key, and the typed
 * argument readers. Gate tests open a fresh database in a temporary directory and combine its
 * vault rows with the flags in AppState and the held vault key. check_app_state looks at the state
 * alone, require_unlocked also looks at the rows through a connection already held, and lock_db
 * takes the connection itself. The vault key is reached through free functions and not through the
 * state, so tests that set it clear it again before the next one runs.
 */
#include "store/app_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "store/db.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

std::unique_ptr<AppState> make_state(const std::filesystem::path& db, bool locked) {
    auto connection = open_database(db);
    if (!connection) {
        // Throwing fails the calling test with the database's own message. ASSERT macros cannot be
        // used here, because they need a function that returns void.
        throw std::runtime_error(connection.error().message);
    }
    return std::make_unique<AppState>(Settings{}, std::move(*connection),
                                      std::array<std::uint8_t, 32>{}, locked);
}

// Both rows together make the vault count as configured. A failed ASSERT_TRUE leaves only this
// function, and the calling test would go on.
void configure_vault(Connection& connection) {
    ASSERT_TRUE(connection.exec(
        "INSERT INTO settings(k, v) VALUES ('enc_salt', 'AAAAAAAAAAAAAAAAAAAAAA=='),"
        " ('enc_verifier', 'enc:v2:x')"));
}

TEST(AppError, JsonFormHasSortedKeysAndLeavesOutAbsentParts) {
    EXPECT_EQ(app_error_to_json(make_app_error(kLocked, kLockedMessage)).dump(),
              R"({"code":"LOCKED","message_key":"已锁定，请先输入口令解锁"})");
    // The optional parts behave differently by level: unset details and status are left out of the
    // object, while an unset warning inside a present status is written as null.
    AppError integrity = make_app_error(kItemIntegrityFailed, "item_integrity_failed");
    integrity.details = std::vector<FieldStatus>{{7, "title", "auth_failed"}};
    integrity.status = SecurityStatus{true, false, true, std::nullopt};
    EXPECT_EQ(app_error_to_json(integrity).dump(),
              R"({"code":"ITEM_INTEGRITY_FAILED","details":[{"field":"title","item_id":7,)"
              R"("kind":"auth_failed"}],"message_key":"item_integrity_failed","status":)"
              R"({"enabled":true,"remembered":true,"unlocked":false,"warning":null}})");
    EXPECT_EQ(app_error_text(make_app_error(kDbSwitching, kDbSwitchingMessage)),
              "DB_SWITCHING: 数据库正在迁移位置，请稍候重试");
}

TEST(StateGates, MovingFlagWinsAndTheLockedFlagIsTrusted) {
    testing::TempDir dir;
    auto state = make_state(dir / "data.db", true);
    auto connection = state->db_conn.lock();
    EXPECT_EQ(check_app_state(*state).error().code, kLocked);
    // This test configures no vault, yet the flag alone is enough for the refusal. Once
    // db_switching is set as well, both gates report the move instead.
    EXPECT_EQ(require_unlocked(*state, *connection).error().code, kLocked);
    state->db_switching = true;
    EXPECT_EQ(check_app_state(*state).error().code, kDbSwitching);
    EXPECT_EQ(require_unlocked(*state, *connection).error().code, kDbSwitching);
}

TEST(StateGates, ConfiguredVaultWithoutKeyIsLockedOnceTheConnectionIsHeld) {
    testing::TempDir dir;
    auto state = make_state(dir / "data.db", false);
    // A key left over from elsewhere in the process would open the gate, so it is dropped before
    // the check.
    clear_vault_key();
    auto connection = state->db_conn.lock();
    configure_vault(*connection);
    // This gate gets no connection and so cannot see the vault rows: with the flag unset it
    // passes, and the missing key is noticed only by require_unlocked.
    EXPECT_TRUE(check_app_state(*state).has_value());
    const auto gate = require_unlocked(*state, *connection);
    ASSERT_FALSE(gate.has_value());
    EXPECT_EQ(gate.error().code, kLocked);
    std::array<std::uint8_t, 32> bytes{};
    set_vault_key(VaultKey(bytes));
    EXPECT_TRUE(require_unlocked(*state, *connection).has_value());
    clear_vault_key();
}

TEST(StateGates, AKeyThatNoLongerFitsTheVaultRowsIsDroppedAndLocked) {
    // The rows as another process may leave them after this one took its key for the salt of
    // configure_vault (16 zero bytes).
    struct Case {
        const char* name;
        const char* change;
        bool bound;  // the key was set with the salt it was proven under
        bool fits;
    };
    // The salt decides whether a bound key still fits. A changed verifier alone keeps it, while a
    // changed, unreadable or missing salt, or a missing verifier, drops it. A key set without a
    // salt has nothing to compare, so the last row keeps it despite the new salt.
    const Case cases[] = {
        {"unchanged", "SELECT 1", true, true},
        {"verifier sealed anew", "UPDATE settings SET v = 'enc:v2:y' WHERE k = 'enc_verifier'",
         true, true},
        {"new salt", "UPDATE settings SET v = 'AQAAAAAAAAAAAAAAAAAAAA==' WHERE k = 'enc_salt'",
         true, false},
        {"vault removed", "DELETE FROM settings", true, false},
        {"verifier gone", "DELETE FROM settings WHERE k = 'enc_verifier'", true, false},
        {"salt unreadable", "UPDATE settings SET v = '%%' WHERE k = 'enc_salt'", true, false},
        {"key tied to no rows",
         "UPDATE settings SET v = 'AQAAAAAAAAAAAAAAAAAAAA==' WHERE k = "
         "'enc_salt'",
         false, true},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        auto state = make_state(dir / "data.db", false);
        auto connection = state->db_conn.lock();
        configure_vault(*connection);
        const std::array<std::uint8_t, 16> salt{};
        if (c.bound) {
            set_vault_key(VaultKey(std::array<std::uint8_t, 32>{}), salt);
        } else {
            set_vault_key(VaultKey(std::array<std::uint8_t, 32>{}));
        }
        ASSERT_TRUE(connection->exec(c.change)) << c.name;
        // This call has a side effect: it drops a key that does not fit. The checks on the held
        // key and its salt below therefore have to follow it.
        EXPECT_EQ(held_key_fits_vault(*connection), c.fits) << c.name;
        EXPECT_EQ(vault_key_held(), c.fits) << c.name;
        if (!c.fits) {
            EXPECT_EQ(held_key_vault_salt(), std::nullopt) << c.name;
        }
        const bool configured = vault_is_configured(*connection);
        // A dropped key locks only a vault that is still configured. For "new salt", fits is false
        // and configured is true, so the gate must refuse; for "vault removed" both are false, so
        // it must pass.
        EXPECT_EQ(require_unlocked(*state, *connection).has_value(), c.fits || !configured)
            << c.name;
        clear_vault_key();
    }
}

// At namespace scope, so the wait hook can reach it without capturing anything.
std::atomic<bool> waiter_past_gate{false};

TEST(StateGates, LockDbRefusesAPoisonedConnectionAndAMoveThatStartedWhileWaiting) {
    testing::TempDir dir;
    auto state = make_state(dir / "data.db", false);
    {
        // Holding the connection here forces the waiter to block inside lock_db, after its first
        // check has passed.
        auto held = lock_db(*state);
        ASSERT_TRUE(held.has_value());
        waiter_past_gate = false;
        set_lock_db_wait_hook([] {
            waiter_past_gate = true;
            waiter_past_gate.notify_all();
        });
        std::thread waiter([&] {
            const auto result = lock_db(*state);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, kDbSwitching);
        });
        // The waiter has passed the first check and waits on the held lock when the move starts.
        waiter_past_gate.wait(false);
        // Later lock_db calls in this process must not run the hook.
        set_lock_db_wait_hook(nullptr);
        // The flag has to be set before the release. In the other order the waiter could take the
        // connection while the flag is still false and succeed. The release in turn has to precede
        // the join, or both threads would wait forever.
        state->db_switching = true;
        held->release();
        waiter.join();
    }
    // Clears the move so the next lock_db gets the connection. The exception then destroys the
    // guard while unwinding, which marks the connection as poisoned for later callers.
    state->db_switching = false;
    EXPECT_THROW(
        {
            auto guard = lock_db(*state);
            throw std::runtime_error("fault while holding the connection");
        },
        std::runtime_error);
    const auto after = lock_db(*state);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().code, kInternalError);
    EXPECT_EQ(after.error().message_key, kPoisonedLockMessage);
}

// Reads its argument only once it holds the connection, as a data command may.
Reply lock_then_read_item_id(const CommandContext& context) {
    // The guard is still alive when reading itemId throws, so a refused argument unwinds through
    // it just as a real fault would.
    auto guard = lock_db(state_of(context));
    if (!guard) {
        return Reply::error_text(app_error_text(guard.error()));
    }
    return Reply::success(context.args.id("itemId"));
}

TEST(StateGates, RefusedArgumentsWhileHoldingTheConnectionLeaveItUsable) {
    testing::TempDir dir;
    auto state = make_state(dir.path() / "data.db", false);
    const std::array rows{
        CommandRow{"probe", CommandMode::sync, ErrorForm::text, lock_then_read_item_id}};
    WorkerPool workers(1);
    // The dispatcher holds a pointer to the pool and a callback that refers to the local state, so
    // both have to outlive it.
    const Dispatcher dispatcher{rows, &workers, nullptr, {[&state] { return state.get(); }, {}}};

    const Reply refused = invoke_and_wait(dispatcher, Request{"probe", "main", {}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              "invalid args `itemId` for command `probe`: "
              "command probe missing required key itemId");
    // Had the first refusal poisoned the connection, lock_db would fail here and the reply would
    // be an error. Refused arguments are thus told apart from other exceptions thrown under the
    // guard.
    const Reply next = invoke_and_wait(dispatcher, Request{"probe", "main", {{"itemId", 4}}});
    EXPECT_TRUE(next.ok) << next.value.dump();
    EXPECT_FALSE(state->db_conn.poisoned());
}

}  // namespace
}  // namespace tekamo

namespace tekamo {
namespace {

TEST(ArgumentReaders, LimitGenerationAndItemId) {
    const nlohmann::json payload = {{"limit", 50},      {"half", 50.5},    {"negative", -1},
                                    {"text", "5"},      {"null", nullptr}, {"id", -7},
                                    {"big", 4294967296}};
    const Args args("list_items", payload, false);
    EXPECT_EQ(arg_limit(args, "limit"), 50u);
    EXPECT_EQ(arg_limit(args, "null"), std::nullopt);
    EXPECT_EQ(arg_limit(args, "absent"), std::nullopt);
    // A limit must be a whole, non-negative number that fits 32 bits: 4294967296 is one past the
    // largest such value. Null or absent means no limit, but a wrong type is refused and not
    // treated as absent.
    for (const char* bad : {"half", "negative", "text", "big"}) {
        EXPECT_THROW(arg_limit(args, bad), InvalidArgs) << bad;
    }
    // Generations are wider than limits, so the same number is accepted here. Item ids may be
    // negative, but unlike a limit they may not be null.
    EXPECT_EQ(arg_generation(args, "big"), 4294967296u);
    EXPECT_EQ(arg_item_id(args, "id"), -7);
    try {
        arg_item_id(args, "null");
        ADD_FAILURE() << "a null id must be refused";
    } catch (const InvalidArgs& refused) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The reason after the colon is left open.
        EXPECT_EQ(refused.text.rfind("invalid args `null` for command `list_items`: ", 0), 0u)
            << refused.text;
    }
}

}  // namespace
}  // namespace tekamo
