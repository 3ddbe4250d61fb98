/*
 * Turns the registered state pointer into a reference and throws when it is null.
 */
#include "shell/managed_state.h"

#include <stdexcept>

namespace tekamo {

AppState& managed_state() {
    AppState* state = registered_app_state();
    if (state == nullptr) {
        throw std::runtime_error("state not managed");
    }
    return *state;
}

}  // namespace tekamo
