// The recycle-bin sheet: pages of deleted items, restore, and permanent deletion under the
// confirmation token of the latest listing. A token that went stale (the bin changed since it
// was read) is cured by reading the bin again; the user then confirms once more.
import { invoke } from './bridge.js';
import { $, button, element } from './dom.js';
import { isStaleConfirmation } from './errors.js';
import { relTime } from './helpers.js';
import { onLanguageChange, t, tn } from './i18n.js';
import { isItemType, typeName } from './item_rules.js';
import { load } from './items.js';
import { failureToast, toast } from './notices.js';
import { openSheet } from './sheets.js';
import { PAGE_SIZE } from './store.js';

const recycleState = { items: [], total: 0, cursor: null, confirmToken: null };

async function loadRecycleItems(append = false) {
  let reply;
  try {
    reply = await invoke('list_deleted', {
      cursor: append ? recycleState.cursor : null,
      limit: PAGE_SIZE,
    });
  } catch (error) {
    failureToast(t('recycle.load_failed'), error);
    return;
  }
  const items = Array.isArray(reply?.items) ? reply.items : [];
  recycleState.confirmToken = reply?.confirm_token ?? null;
  recycleState.total = Number(reply?.total) || 0;
  recycleState.cursor = reply?.cursor ?? null;
  recycleState.items = append ? [...recycleState.items, ...items] : items;
  renderRecycle();
}

function actionButton(className, text, onClick) {
  const node = button(className, text);
  node.addEventListener('click', onClick);
  return node;
}

function recycleRow(item) {
  const row = element('div', 'recycle-item');
  row.dataset.id = String(item.id);
  const info = element('div', 'recycle-info');
  const title = element('div', 'recycle-title', item.title || t('common.untitled'));
  title.title = title.textContent;
  const meta = element('div', 'recycle-meta');
  const dot = element('span', 'dot');
  if (isItemType(item.type)) {
    dot.style.setProperty('--dot', `var(--t-${item.type})`);
  }
  meta.append(
    dot,
    element('span', '', typeName(item.type)),
    element('span', 'sep', '·'),
    element('span', '', t('recycle.deleted_at', { time: relTime(item.deleted_at) })),
  );
  info.append(title, meta);
  const actions = element('div', 'recycle-actions');
  actions.append(
    actionButton('btn-secondary recycle-restore', t('recycle.restore_btn'), () => restore(item.id)),
    actionButton('btn-danger recycle-purge', t('recycle.purge_btn'), () => purgeOne(item.id)),
  );
  row.append(info, actions);
  return row;
}

function renderRecycle() {
  const { items, total, cursor } = recycleState;
  $('recycle-count').textContent = tn('recycle.count', total, { total });
  $('btn-purge-all').hidden = !(total > 0);
  const body = $('recycle-body');
  body.replaceChildren();
  if (items.length === 0) {
    const empty = element('div', 'recycle-empty');
    empty.append(
      element('div', 'empty-title', t('recycle.empty_title')),
      element('div', 'empty-sub', t('recycle.empty_sub')),
    );
    body.append(empty);
    return;
  }
  const list = element('div', 'recycle-list');
  list.append(...items.map(recycleRow));
  body.append(list);
  if (cursor !== null) {
    const more = actionButton(
      'list-more-btn',
      t('common.load_more', { current: items.length, total }),
      () => loadRecycleItems(true),
    );
    more.id = 'recycle-more';
    body.append(more);
  }
}

async function restore(id) {
  try {
    await invoke('restore_item', { id });
  } catch (error) {
    failureToast(t('common.restore_failed'), error);
    return;
  }
  toast(t('recycle.toast_restored'));
  await loadRecycleItems(false);
  await load(false);
}

async function purgeOne(id) {
  if (!window.confirm(t('recycle.confirm_purge_single'))) {
    return;
  }
  try {
    await invoke('purge_deleted', { ids: [id], confirmToken: recycleState.confirmToken ?? '' });
  } catch (error) {
    if (isStaleConfirmation(error)) {
      toast(t('recycle.toast_token_expired'));
      await loadRecycleItems(false);
    } else {
      failureToast(t('recycle.purge_failed'), error);
    }
    return;
  }
  toast(t('recycle.toast_purged'));
  await loadRecycleItems(false);
}

async function purgeAll() {
  const total = recycleState.total;
  if (!window.confirm(tn('recycle.confirm_purge_all', total, { total }))) {
    return;
  }
  let reply;
  try {
    reply = await invoke('purge_deleted', {
      ids: null,
      confirmToken: recycleState.confirmToken ?? '',
    });
  } catch (error) {
    if (isStaleConfirmation(error)) {
      toast(t('recycle.toast_token_expired'));
      await loadRecycleItems(false);
    } else {
      failureToast(t('recycle.empty_failed'), error);
    }
    return;
  }
  const purged = Number(reply?.purged) || 0;
  toast(tn('recycle.toast_purged_all', purged, { n: purged }));
  await loadRecycleItems(false);
}

function openRecycleBin() {
  openSheet('recycle-mask');
  loadRecycleItems(false);
}

function recycleOpen() {
  return $('recycle-mask').classList.contains('show');
}

export function initRecycleBin() {
  onLanguageChange(() => recycleOpen() && renderRecycle());
  $('btn-recycle').addEventListener('click', openRecycleBin);
  $('btn-purge-all').addEventListener('click', purgeAll);
}
