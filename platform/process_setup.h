#pragma once
// What every program of the project sets first, before any thread or file exists.
namespace tekamo {

// Files created from here on are the user's alone (data files can hold secrets in the clear),
// and a closed output or peer is an error to handle where it happens, never the end of the
// run (SIGPIPE is ignored).
void set_up_process();

}  // namespace tekamo
