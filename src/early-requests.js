// The main page's first questions go out while its modules are still being read: reading and
// running them takes a few hundred milliseconds on a cold start, and the backend answers
// meanwhile. bridge.js hands each answer to the first call with the same command and arguments
// (one use only), and main.js forgets whatever start-up did not take; a question asked here that
// the page no longer asks in this form is simply never taken.
(() => {
  const EARLY_REQUESTS = [
    ['get_settings', {}],
    ['security_status', {}],
    ['get_ai_status', {}],
    ['list_open_stickies', {}],
  ];
  const channel = window.webkit?.messageHandlers?.tekamo;
  const label =
    window.__TEKAMO_WINDOW__ ?? new URLSearchParams(window.location.search).get('window') ?? 'main';

  function ask(cmd, args) {
    if (channel) {
      return channel.postMessage({ kind: 'invoke', cmd, args });
    }
    return fetch('/__tekamo/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ window: label, cmd, args }),
      cache: 'no-store',
    }).then((response) => response.json());
  }

  window.__TEKAMO_EARLY__ = EARLY_REQUESTS.map(([cmd, args]) => {
    const answer = ask(cmd, args);
    // Untaken, a failure must not surface as an unhandled rejection.
    answer.catch(() => {});
    return { cmd, args, answer };
  });
})();
