// The main page's announcements. A model says what changed under a topic; the views that show
// it listen, so no part of the page has to know who else shows the same thing. Handlers run at
// once, in the order they subscribed; one that throws does not keep the others from running.
//
// Topics, who announces them, and their payloads:
//   notice          notices.js       a notice for the user: {message, ms, action, failure}
//   list            items.js         the loaded list changed: {change} with change 'fresh'
//                                    (a new first page; `kept` tells whether the selection
//                                    survived), 'more' ({items, start} appended), 'edited' (an
//                                    item changed in place; `id` when it is known) or 'emptied'
//   selection       items.js         {id, previous, scroll}: the selected item, and whether
//                                    its row should come into view
//   filter          items.js         the page itself set the search text or the type filter
//   title           items.js         an item's title was saved: {id, title}
//   stickies        item_actions.js  the set of items open as sticky notes changed
//   security        vault.js         the vault status: {locked, wasLocked}
//   ask-passphrase  vault.js         the passphrase dialog is wanted: {mode}
//   settings        preferences.js   the settings record was replaced
//   theme           preferences.js   the theme button switched the theme
//   backups         passphrase.js, main.js  the backup folder holds a new archive
//   storage         passphrase.js, main.js  the data changed as a whole (a restore, a clean-up)
//   drive           main.js          the cloud drive was linked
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
