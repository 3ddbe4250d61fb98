// The main page's first questions go out while its modules are still being read: reading and
// running them takes a few hundred milliseconds on a cold start, and the backend answers
// meanwhile. bridge.js hands each answer to the first call of the same command without
// arguments (one use only), and main.js forgets whatever start-up did not take.
(() => {
  const EARLY_COMMANDS = ['get_settings', 'security_status', 'get_ai_status', 'list_open_stickies'];
  const channel = window.webkit?.messageHandlers?.tekamo;
  const label =
    window.__TEKAMO_WINDOW__ ?? new URLSearchParams(window.location.search).get('window') ?? 'main';

  function ask(cmd) {
    if (channel) {
      return channel.postMessage({ kind: 'invoke', cmd, args: {} });
    }
    return fetch('/__tekamo/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ window: label, cmd, args: {} }),
      cache: 'no-store',
    }).then((response) => response.json());
  }

  const answers = new Map();
  for (const cmd of EARLY_COMMANDS) {
    const answer = ask(cmd);
    // Untaken, a failure must not surface as an unhandled rejection.
    answer.catch(() => {});
    answers.set(cmd, answer);
  }
  window.__TEKAMO_EARLY__ = answers;
})();
