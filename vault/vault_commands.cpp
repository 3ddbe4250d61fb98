/*
 * Turns page calls into vault operations: each handler reads its arguments, applies the gate it
 * needs and wraps the operation's result as a reply. The gates run before the operation takes the
 * database lock, so the operations check the vault rows again for themselves.
 */
#include "vault/vault_commands.h"

#include "store/app_error.h"
#include "store/app_state.h"
#include "vault/vault_ops.h"
#include "vault/vault_rows.h"

namespace tekamo {

namespace {

Reply answer(const VaultReply& reply) {
    if (!reply) {
        return Reply::error_text(reply.error());
    }
    return Reply::success(serialize_security_status(*reply));
}

// The data gate of the commands that change a vault which must be open.
std::optional<Reply> refused_by_gate(const AppState& state) {
    // Yields a reply only on refusal; an empty optional means the caller may go on.
    if (auto passed = check_app_state(state); !passed) {
        return Reply::error_text(app_error_text(passed.error()));
    }
    return std::nullopt;
}

}  // namespace

Reply forget_device_command(const CommandContext& context) {
    return answer(forget_device(state_of(context)));
}

Reply enable_encryption_command(const CommandContext& context) {
    const std::string passphrase = context.args.text("pass");
    const bool remember = context.args.flag("remember");
    AppState& state = state_of(context);
    // A locked vault is already configured, so encrypt_vault would refuse it too; checking here
    // answers with the locked text instead of the advice to change the passphrase.
    if (state.locked.load()) {
        return Reply::error_text(kLockedText);
    }
    return answer(encrypt_vault(state, context.platform, passphrase, remember));
}

// Has no gate, because a locked vault is the very state this command has to work in.
Reply unlock_vault_command(const CommandContext& context) {
    const std::string passphrase = context.args.text("pass");
    const bool remember = context.args.flag("remember");
    return answer(
        unlock_with_passphrase(state_of(context), context.platform, passphrase, remember));
}

Reply lock_vault_command(const CommandContext& context) {
    return answer(lock_vault(state_of(context), context.platform));
}

Reply change_passphrase_command(const CommandContext& context) {
    const std::string old_passphrase = context.args.text("old");
    const std::string new_passphrase = context.args.text("new");
    const bool remember = context.args.flag("remember");
    AppState& state = state_of(context);
    // Knowing the old passphrase is not enough: the vault must already be open before the change
    // starts.
    if (auto refusal = refused_by_gate(state)) {
        return *refusal;
    }
    return answer(rekey_vault(state, context.platform, old_passphrase, new_passphrase, remember));
}

Reply disable_encryption_command(const CommandContext& context) {
    const std::string passphrase = context.args.text("pass");
    AppState& state = state_of(context);
    if (auto refusal = refused_by_gate(state)) {
        return *refusal;
    }
    return answer(decrypt_vault(state, passphrase));
}

}  // namespace tekamo
