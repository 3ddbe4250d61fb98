// The items model: the loaded list with its paging, the search text and type filter, and the
// selection. Loads are numbered by generation, so the newest fresh load wins over an older one
// that answers late. It draws nothing: each change is announced (bus.js) and the list and the
// detail pane draw it.
import { invoke } from './bridge.js';
import { announce, on } from './bus.js';
import { isLockedError } from './errors.js';
import { wellFormed } from './helpers.js';
import { t } from './i18n.js';
import { failureToast } from './notices.js';
import { PAGE_SIZE, state, thumbCache } from './store.js';
import { isLocked, markLocked } from './vault.js';

const SEARCH_PAUSE_MS = 80;

let latestRequest = 0;
let searchTimer = 0;

// ---- loading

// A fresh load (the first page again) or, with `append`, the next page.
export async function load(append = false) {
  if (append && (state.loading || !state.hasMore)) {
    return;
  }
  if (!append) {
    state.generation += 1;
    state.cursor = null;
  }
  const generation = state.generation;
  const request = ++latestRequest;
  state.loading = true;
  try {
    const reply = await invoke('list_items', {
      query: wellFormed(state.query),
      typeFilter: state.typeFilter,
      cursor: append ? state.cursor : null,
      limit: PAGE_SIZE,
      generation,
    });
    if (reply?.generation !== state.generation) {
      return;
    }
    acceptPage(reply, append);
  } catch (error) {
    if (isLockedError(error)) {
      // The vault is locked whatever the page believed; marking it so empties the list too.
      if (isLocked()) {
        emptyList();
      } else {
        markLocked();
      }
    } else if (generation === state.generation) {
      failureToast(t('common.save_failed'), error);
    }
  } finally {
    if (request === latestRequest) {
      state.loading = false;
    }
  }
}

function acceptPage(reply, append) {
  const items = Array.isArray(reply.items) ? reply.items : [];
  state.total = Number(reply.total) || 0;
  state.cursor = reply.cursor ?? null;
  state.hasMore = state.cursor !== null;
  state.listed = true;
  if (append) {
    const start = state.items.length;
    state.items.push(...items);
    announce('list', { change: 'more', items, start });
    return;
  }
  state.items = items;
  const kept = items.some((item) => item.id === state.selectedId);
  if (!kept) {
    state.selectedId = items.length ? items[0].id : null;
    state.revealed.clear();
  }
  announce('list', { change: 'fresh', kept });
}

// The page forgets every item it showed, and a load still on its way with them: its answer
// belongs to an older generation.
function emptyList() {
  state.generation += 1;
  state.items = [];
  state.selectedId = null;
  state.revealed.clear();
  state.total = 0;
  state.cursor = null;
  state.hasMore = false;
  state.listed = false;
  thumbCache.clear();
  announce('list', { change: 'emptied' });
}

// The moment the vault locks, nothing read while it was open stays on the page.
on('security', ({ locked, wasLocked }) => {
  if (locked && !wasLocked) {
    emptyList();
  }
});

// A fresh load that selects `id` (an item the user just made or brought back).
export function loadSelecting(id) {
  state.selectedId = id;
  state.revealed.clear();
  return load(false);
}

// ---- the items themselves

export function selectedItem() {
  return findItem(state.selectedId);
}

export function findItem(id) {
  return state.items.find((item) => item.id === id) ?? null;
}

// A saved copy of an item (if the backend sent one) takes the place of the loaded one.
export function replaceItem(saved) {
  const index = saved ? state.items.findIndex((item) => item.id === saved.id) : -1;
  if (index >= 0) {
    state.items[index] = saved;
  }
  announce('list', { change: 'edited', id: saved?.id });
}

// Changed fields of a loaded item (an AI result applied to it).
export function updateItem(id, fields) {
  const item = findItem(id);
  if (item) {
    Object.assign(item, fields);
  }
  announce('list', { change: 'edited', id });
}

export function setTitle(id, title) {
  const item = findItem(id);
  if (item) {
    item.title = title;
  }
  announce('title', { id, title });
}

// ---- selection

// `scroll` also brings the selected row into view (announced even when it stays selected).
export function select(id, { scroll = false } = {}) {
  const previous = state.selectedId;
  if (id === previous && !scroll) {
    return;
  }
  if (id !== previous) {
    state.revealed.clear();
    state.selectedId = id;
  }
  announce('selection', { id, previous, scroll });
}

export function moveSelection(step) {
  if (state.items.length === 0) {
    return;
  }
  const index = state.items.findIndex((item) => item.id === state.selectedId);
  const next = Math.min(state.items.length - 1, Math.max(0, index + step));
  select(state.items[next].id, { scroll: true });
}

// ---- search and filter

// The search box's text; the list follows once the typing pauses.
export function setQuery(text) {
  state.query = text;
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => load(false), SEARCH_PAUSE_MS);
}

// The page itself sets the search text or the type filter (the box and the chips follow);
// the caller loads.
export function setFilter({ query = state.query, typeFilter = state.typeFilter }) {
  state.query = query;
  state.typeFilter = typeFilter;
  announce('filter');
}

export function chooseType(type) {
  setFilter({ typeFilter: type });
  return load(false);
}
