// The list view: rows built once per page and appended (nothing redraws the whole list on a
// scroll), lazy thumbnails, the highlight under the selection, the type chips, the search box
// and the status line's count. It draws what the items model announces and hands the user's
// choices back to it.
import { invoke } from './bridge.js';
import { on } from './bus.js';
import { $, button, element } from './dom.js';
import { relTime } from './helpers.js';
import { onLanguageChange, t, tn } from './i18n.js';
import { createFromQuery, openQuick } from './item_actions.js';
import { isCorrupt, isItemType, typeName } from './item_rules.js';
import { chooseType, load, moveSelection, select, setQuery } from './items.js';
import { PAGE_SIZE, state, thumbCache } from './store.js';

const SCROLL_MARGIN_PX = 40;
const STAGGER_ROWS = 10;

const rows = new Map(); // item id -> row element

// One rule: fewer loaded than the total shows both numbers.
function updateStatusCount() {
  const count = $('stat-count');
  if (!state.listed) {
    count.textContent = t('statusbar.empty_count');
  } else if (state.items.length < state.total) {
    count.textContent = t('common.showing_items_count', {
      shown: state.items.length,
      total: state.total,
    });
  } else {
    count.textContent = tn('common.items_count', state.total, { total: state.total });
  }
}

// ---- rows

function rowTemplate() {
  const row = element('div', 'item');
  row.innerHTML =
    '<div class="row1"><span class="title"></span></div>' +
    '<div class="row2"><span class="dot"></span><span class="type-name"></span>' +
    '<span>·</span><span class="time"></span></div>';
  return row;
}

let template = null;

function buildRow(item, index, stagger) {
  template ??= rowTemplate();
  const row = template.cloneNode(true);
  row.dataset.id = String(item.id);
  if (isItemType(item.type)) {
    row.classList.add(`t-${item.type}`);
  }
  if (item.id === state.selectedId) {
    row.classList.add('selected');
  }
  if (stagger && index < STAGGER_ROWS) {
    row.classList.add('stagger-in');
    row.style.animationDelay = `${index * 20}ms`;
  }
  const row1 = row.firstChild;
  const title = row1.firstChild;
  title.textContent = item.title || t('common.untitled');
  title.title = title.textContent;
  if (item.pinned) {
    row1.append(element('span', 'pin', t('list.pinned_badge')));
  }
  if (isCorrupt(item)) {
    row1.append(
      element(
        'span',
        { className: 'badge-corrupt', title: t('list.corrupt_badge_title') },
        t('list.corrupt_badge'),
      ),
    );
  }
  const row2 = row1.nextSibling;
  row2.children[1].textContent = typeName(item.type);
  const time = row2.children[3];
  time.dataset.stamp = item.last_used_at || item.created_at || '';
  time.textContent = relTime(time.dataset.stamp);
  if (item.note) {
    row.classList.add('has-note');
    row.append(element('div', 'row3', item.note));
  }
  if (item.type === 'image') {
    row.classList.add('has-thumb');
    const thumb = element('div', { className: 'thumb', dataset: { thumb: item.id } });
    row.prepend(thumb);
    watchThumb(thumb);
  }
  rows.set(item.id, row);
  return row;
}

function loadMoreButton() {
  let more = $('btn-load-more');
  if (!more) {
    more = button({ id: 'btn-load-more', className: 'list-more-btn' });
    more.addEventListener('click', () => load(true));
  }
  more.textContent = t('common.load_more', { current: state.items.length, total: state.total });
  return more;
}

function placeLoadMore(container) {
  if (state.hasMore) {
    container.append(loadMoreButton());
  } else {
    $('btn-load-more')?.remove();
  }
}

// Rows go into blocks of one page each; a block out of view is skipped whole by style and
// layout, so the cost of an append does not grow with the rows above it.
const ROW_HEIGHT = 62;
const NOTE_ROW_HEIGHT = 84;

function pageBlock(items, start, stagger) {
  const block = element('div', 'list-page');
  let height = 0;
  items.forEach((item, i) => {
    block.append(buildRow(item, start + i, stagger));
    height += item.note ? NOTE_ROW_HEIGHT : ROW_HEIGHT;
  });
  block.style.containIntrinsicSize = `auto ${height}px`;
  return block;
}

// The highlight is placed just before the next frame, from the layout that frame makes anyway
// once every view has changed the page: placed at once, it would lay the page out an extra time
// in the middle of the change. A fresh page's selected row is brought into view then too.
let pendingPlace = null; // { frame, reveal }

function placeBeforeNextFrame(reveal) {
  const revealSelected = reveal || Boolean(pendingPlace?.reveal);
  if (pendingPlace) {
    cancelAnimationFrame(pendingPlace.frame);
  }
  const frame = requestAnimationFrame(() => {
    pendingPlace = null;
    if (revealSelected) {
      rows.get(state.selectedId)?.scrollIntoView({ block: 'nearest' });
    }
    placeSlider(false);
  });
  pendingPlace = { frame, reveal: revealSelected };
}

// A fresh first page starts at the top (a search's answer would otherwise show wherever the list
// had been scrolled to before); the scroll is set before the rows change, while the layout is
// still the last frame's, so it costs no layout of its own.
function renderList(fresh = false) {
  const container = $('list-items');
  if (fresh) {
    $('list').scrollTop = 0;
  }
  rows.clear();
  thumbObserver?.disconnect();
  if (state.items.length === 0) {
    container.replaceChildren(emptyState());
    hideSlider();
    return;
  }
  const fragment = document.createDocumentFragment();
  for (let start = 0; start < state.items.length; start += PAGE_SIZE) {
    fragment.append(pageBlock(state.items.slice(start, start + PAGE_SIZE), start, fresh));
  }
  container.replaceChildren(fragment);
  placeLoadMore(container);
  placeBeforeNextFrame(fresh);
}

function appendRows(items, start) {
  if (start === 0) {
    renderList(false);
    return;
  }
  const container = $('list-items');
  $('btn-load-more')?.remove();
  container.append(pageBlock(items, start, false));
  placeLoadMore(container);
}

// What an empty list offers: the search text as a new item, all types, or a first item.
function emptyState() {
  const box = element('div', 'no-result');
  if (state.query) {
    const create = button(
      { id: 'mk', className: 'btn-primary' },
      t('list.create_with_query', { query: state.query }),
    );
    create.addEventListener('click', () => createFromQuery(state.query.trim()));
    box.append(element('div', '', t('list.no_match_prefix', { query: state.query })), create);
  } else if (state.typeFilter !== 'all') {
    const all = button({ id: 'mk-all', className: 'btn-secondary' }, t('list.view_all'));
    all.addEventListener('click', () => chooseType('all'));
    const type = typeName(state.typeFilter);
    box.append(element('div', '', t('list.no_records_for_type', { type })), all);
  } else {
    const first = button({ id: 'mk', className: 'btn-primary' }, t('list.create_first'));
    first.addEventListener('click', openQuick);
    box.append(
      element('div', 'empty-title', t('list.empty_title')),
      element('div', 'empty-sub', t('list.empty_sub')),
      first,
    );
  }
  return box;
}

// ---- thumbnails: fetched when their slot comes near the visible part of the list

let thumbObserver = null;
const thumbRequests = new Map(); // item id -> promise of a data URL (or null)

function fetchThumb(id) {
  if (thumbCache.has(id)) {
    return Promise.resolve(thumbCache.get(id));
  }
  if (!thumbRequests.has(id)) {
    const request = invoke('image_data_url', { id, kind: 'thumb' })
      .then((url) => {
        if (typeof url === 'string' && url.startsWith('data:image/')) {
          thumbCache.set(id, url);
          return url;
        }
        return null;
      })
      .catch(() => null)
      .finally(() => thumbRequests.delete(id));
    thumbRequests.set(id, request);
  }
  return thumbRequests.get(id);
}

function showThumb(slot) {
  const id = Number(slot.dataset.thumb);
  fetchThumb(id).then((url) => {
    if (url && slot.isConnected) {
      slot.style.backgroundImage = `url("${url}")`;
    }
  });
}

function watchThumb(slot) {
  const id = Number(slot.dataset.thumb);
  if (thumbCache.has(id)) {
    slot.style.backgroundImage = `url("${thumbCache.get(id)}")`;
    return;
  }
  thumbObserver ??= new IntersectionObserver(
    (entries, observer) => {
      for (const entry of entries) {
        if (entry.isIntersecting) {
          observer.unobserve(entry.target);
          showThumb(entry.target);
        }
      }
    },
    { root: $('list'), rootMargin: '200px 0px' },
  );
  thumbObserver.observe(slot);
}

// ---- selection and its highlight

function hideSlider() {
  const slider = $('list-slider');
  slider.hidden = true;
}

let sliderAt = { top: -1, height: -1 };

function placeSlider(animate = true) {
  const slider = $('list-slider');
  const row = rows.get(state.selectedId);
  if (!row) {
    hideSlider();
    return;
  }
  const wasHidden = slider.hidden;
  slider.classList.toggle('no-anim', wasHidden || !animate);
  slider.hidden = false;
  sliderAt = rowPlace(row);
  slider.style.height = `${sliderAt.height}px`;
  slider.style.transform = `translateY(${sliderAt.top}px)`;
}

// A row's offset and height inside list-inner, where the highlight lives. Layout offsets, not
// the drawn box: a row still sliding in by its entrance animation is drawn lower than its place.
function rowPlace(row) {
  const inner = $('list-inner');
  let top = 0;
  for (let node = row; node && node !== inner; node = node.offsetParent) {
    top += node.offsetTop;
  }
  return { top, height: row.offsetHeight };
}

// Rows above the selection may take their real size only when first shown; the highlight
// follows without animation when that moved its row.
function realignSlider() {
  const row = rows.get(state.selectedId);
  if (!row) {
    return;
  }
  const place = rowPlace(row);
  if (place.top !== sliderAt.top || place.height !== sliderAt.height) {
    placeSlider(false);
  }
}

// The highlight moves to the newly selected row; a move by the keys brings it into view.
function showSelection({ id, previous, scroll }) {
  if (id !== previous) {
    rows.get(previous)?.classList.remove('selected');
    rows.get(id)?.classList.add('selected');
    placeSlider(true);
  }
  if (scroll) {
    rows.get(id)?.scrollIntoView({ block: 'nearest' });
  }
}

// ---- relative times

// "1 minute ago" ages while the window stays open. Once a minute the rows in view get their
// time again: only the page blocks in view are looked at, only a changed label is written, and
// the list itself is not reloaded.
const TIME_REFRESH_MS = 60 * 1000;

function refreshVisibleTimes() {
  if (document.hidden) {
    return;
  }
  const view = $('list').getBoundingClientRect();
  for (const block of $('list-items').querySelectorAll('.list-page')) {
    const box = block.getBoundingClientRect();
    if (box.bottom < view.top || box.top > view.bottom) {
      continue;
    }
    for (const label of block.querySelectorAll('.time[data-stamp]')) {
      const text = relTime(label.dataset.stamp);
      if (label.textContent !== text) {
        label.textContent = text;
      }
    }
  }
}

// ---- chips

export function placeChipSlider(animate = true) {
  const active = document.querySelector('.chip.active');
  const slider = $('chips-slider');
  if (!active) {
    return;
  }
  slider.classList.toggle('no-anim', !animate);
  slider.style.width = `${active.offsetWidth}px`;
  slider.style.transform = `translateX(${active.offsetLeft}px)`;
}

function activateChip(type) {
  for (const chip of document.querySelectorAll('.chip')) {
    chip.classList.toggle('active', chip.dataset.type === type);
  }
  placeChipSlider(true);
}

// The search box and the chips follow a filter the page set itself.
function showFilter() {
  const search = $('search');
  if (search.value !== state.query) {
    search.value = state.query;
  }
  activateChip(state.typeFilter);
}

// ---- search

export function focusSearch() {
  $('search').focus();
  $('search').select();
}

function onSearchKey(event) {
  const search = event.currentTarget;
  if (event.key === 'Escape') {
    if (search.value !== '') {
      search.value = '';
      search.dispatchEvent(new Event('input', { bubbles: true }));
    }
    search.blur();
  } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    search.blur();
    moveSelection(event.key === 'ArrowDown' ? 1 : -1);
  } else {
    return;
  }
  event.preventDefault();
  event.stopPropagation();
}

// ---- wiring

function onListPointer(event) {
  const row = event.target.closest?.('.item');
  if (!row) {
    return;
  }
  const box = row.getBoundingClientRect();
  row.style.setProperty('--mx', `${event.clientX - box.left}px`);
  row.style.setProperty('--my', `${event.clientY - box.top}px`);
}

function nearBottom(list) {
  return list.scrollTop + list.clientHeight >= list.scrollHeight - SCROLL_MARGIN_PX;
}

// What the items model announced, drawn.
const LIST_CHANGES = {
  fresh: () => renderList(true),
  more: ({ items, start }) => appendRows(items, start),
  edited: () => renderList(false),
  emptied: () => renderList(false),
};

function showList(change) {
  LIST_CHANGES[change.change](change);
  updateStatusCount();
}

function showTitle({ id, title }) {
  const node = rows.get(id)?.querySelector('.title');
  if (node) {
    node.textContent = title || t('common.untitled');
    node.title = node.textContent;
  }
}

function onLanguage() {
  renderList(false);
  updateStatusCount();
  requestAnimationFrame(() => placeChipSlider(false));
}

export function initList() {
  const list = $('list');
  const items = $('list-items');
  items.addEventListener('click', (event) => {
    const row = event.target.closest?.('.item');
    if (row) {
      select(Number(row.dataset.id));
    }
  });
  items.addEventListener('pointermove', onListPointer, { passive: true });
  list.addEventListener(
    'scroll',
    () => {
      if (!state.loading && state.hasMore && nearBottom(list)) {
        load(true);
      }
    },
    { passive: true },
  );
  const search = $('search');
  search.addEventListener('input', () => setQuery(search.value));
  search.addEventListener('keydown', onSearchKey);
  for (const chip of document.querySelectorAll('.chip')) {
    chip.addEventListener('click', () => chooseType(chip.dataset.type));
  }
  new ResizeObserver(realignSlider).observe($('list-inner'));
  window.addEventListener('resize', () => {
    placeChipSlider(false);
    placeSlider(false);
  });
  on('list', showList);
  on('selection', showSelection);
  on('filter', showFilter);
  on('title', showTitle);
  onLanguageChange(onLanguage);
  requestAnimationFrame(() => placeChipSlider(false));
  setInterval(refreshVisibleTimes, TIME_REFRESH_MS);
}
