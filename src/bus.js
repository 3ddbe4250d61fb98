// The main page's announcements. A model says what changed under a topic; the views that show
// it listen, so no part of the page has to know who else shows the same thing. Handlers run at
// once, in the order they subscribed; one that throws does not keep the others from running.
//
// Topics and who announces them:
//   notice           notices.js     a notice for the user: {message, ms, action}
const handlers = new Map(); // topic -> Set of handlers

export function on(topic, handler) {
  if (!handlers.has(topic)) {
    handlers.set(topic, new Set());
  }
  const set = handlers.get(topic);
  // Each subscription is its own entry, so subscribing one function twice calls it twice.
  const entry = (payload) => handler(payload);
  set.add(entry);
  return () => set.delete(entry);
}

export function announce(topic, payload = {}) {
  for (const entry of [...(handlers.get(topic) ?? [])]) {
    try {
      entry(payload);
    } catch (error) {
      console.error(`a handler of "${topic}" failed:`, error);
    }
  }
}
