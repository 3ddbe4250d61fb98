#pragma once
// The frame every AI action runs in: the state gate, the AI settings and the hosted channel's
// quota read under the database lock, the lock released before the network call, the action's
// body on owned copies, and a successful hosted call counted under the lock again. Answers the
// result as a JSON string, or the AppError object.
//
// The dispatcher already runs asynchronous commands on its worker pool, so the body runs on the
// calling worker; an exception leaving it is the task's join failure, which the command row
// answers as INTERNAL_ERROR "异步任务调度失败: {}" (JoinFailureForm::scheduling_object).
#include <expected>
#include <functional>
#include <string>

#include "ai/settings.h"
#include "ipc/dispatcher.h"
#include "store/app_error.h"
#include "store/app_state.h"
#include "store/sqlite.h"

namespace tekamo {

// An action's blocking body: no lock held, no reference to the application state.
using AiActionBody = std::function<std::expected<std::string, AppError>(const AiConfig& config)>;

// Work that must run under the database lock before the settings are read (the screenshot
// action reads its image there).
using AiLockedStep = std::function<std::expected<void, AppError>(Connection& connection)>;

// A check of the arguments after the state gate and before the lock is taken (the page summary
// refuses a bad URL there, so a refused URL never waits for the database).
using AiArgumentCheck = std::function<std::expected<void, AppError>()>;

// The frame on `state`: gate, [argument check], lock, [locked step], settings, quota, unlock,
// body, count, answer.
Reply run_ai_action(AppState& state, const AiActionBody& body,
                    const AiLockedStep& locked_step = nullptr,
                    const AiArgumentCheck& argument_check = nullptr);

// The answer of an AppError, as the AI commands give it.
Reply ai_error_reply(const AppError& error);

}  // namespace tekamo
