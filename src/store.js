// What the main page knows, all of it read from the backend: the loaded list and its request
// state, and the page-wide values other parts read (settings, vault status, open notes). The
// models write it (items.js, item_actions.js, vault.js, preferences.js) and announce each
// change on the bus (bus.js), so the views that show it can draw it again. The detail pane also
// keeps here what it shows of the selected item; a new selection clears the revealed secrets.
export const PAGE_SIZE = 50;

export const state = {
  items: [],
  selectedId: null,
  query: '',
  typeFilter: 'all',
  // The detail pane's: revealed secrets, open raw texts, and the chain chosen per wallet.
  revealed: new Set(),
  rawExpandedIds: new Set(),
  activeWalletChain: new Map(),
  total: 0,
  cursor: null,
  generation: 0,
  loading: false,
  hasMore: false,
  // False until a list reply arrived, and again after a lock emptied the page.
  listed: false,
};

export const page = {
  cfg: null,
  aiStatus: null,
  mainFocused: true,
  openStickyIds: new Set(),
  // Locked until the backend says otherwise.
  sec: { enabled: true, unlocked: false, remembered: false },
  // The backup archive that waits for its passphrase in the restore dialog.
  pendingRestore: null,
};

// Thumbnail data URLs by item id, for the life of the page (emptied on lock).
export const thumbCache = new Map();
