// What the main page does to an item, the same from every entry (the list, the detail pane,
// the context menu, the keys): copy, pin, delete with undo, paste as new, create from the
// search text, and put on the desktop as a sticky note. No drawing: the results reach the page
// through the items model and the notices.
import { invoke } from './bridge.js';
import { announce } from './bus.js';
import { errorText, isClipboardRefusal } from './errors.js';
import { copyPreview, wellFormed } from './helpers.js';
import { t } from './i18n.js';
import { copyOf, isCorrupt, typeName } from './item_rules.js';
import { load, loadSelecting, select, setFilter } from './items.js';
import { failureNotice, failureToast, toast } from './notices.js';
import { page, state } from './store.js';

const UNDO_MS = 8000;

export async function copyText(text, sensitive = false, label = '') {
  try {
    await invoke('copy_text', { text: String(text), sensitive: Boolean(sensitive) });
  } catch (error) {
    failureToast(t('common.copy_failed'), error);
    return false;
  }
  const labelPart = label ? `${label} · ` : '';
  toast(`${t('common.copied')} ${labelPart}${copyPreview(String(text), sensitive)}`);
  return true;
}

export function recordUse(id) {
  invoke('record_use', { id }).catch(() => {});
}

export async function copyItem(item) {
  if (item.type === 'image') {
    try {
      await invoke('copy_image', { id: item.id });
    } catch (error) {
      failureToast(t('common.copy_failed'), error);
      return;
    }
    recordUse(item.id);
    toast(t('detail.image_copy_toast'));
    return;
  }
  const { text, sensitive } = copyOf(item);
  recordUse(item.id);
  copyText(text, sensitive);
}

export async function pinItem(item) {
  try {
    await invoke('set_pinned', { id: item.id, pinned: !item.pinned });
  } catch {
    return;
  }
  load(false);
}

async function undoDelete(id) {
  try {
    await invoke('restore_item', { id });
  } catch (error) {
    failureToast(t('common.restore_failed'), error);
    return;
  }
  loadSelecting(id);
  toast(t('recycle.toast_restore_item'));
}

// No question asked: the item goes to the recycle bin and the notice offers to undo.
export async function delItem(item) {
  try {
    await invoke('delete_item', { id: item.id });
  } catch (error) {
    failureToast(t('common.delete_failed'), error);
    return;
  }
  if (state.selectedId === item.id) {
    state.selectedId = null;
  }
  load(false);
  toast(t('toast.deleted_to_recycle'), UNDO_MS, {
    label: t('common.undo'),
    onClick: () => undoDelete(item.id),
  });
}

export async function pasteNew() {
  let item;
  try {
    item = await invoke('paste_new');
  } catch (error) {
    // A refusal about the clipboard is a whole sentence; anything else is a failure to paste.
    const text = errorText(error);
    failureNotice(isClipboardRefusal(error) ? text : t('common.paste_failed') + text);
    return;
  }
  if (!item || typeof item !== 'object') {
    return;
  }
  // The new item must be in the list the user looks at.
  if (state.query || (state.typeFilter !== 'all' && state.typeFilter !== item.type)) {
    setFilter({ query: '', typeFilter: 'all' });
  }
  await loadSelecting(item.id);
  if (state.selectedId === item.id) {
    select(item.id, { scroll: true });
  }
  toast(t('toast.created', { type: typeName(item.type) || t('common.an_item') }));
}

// The search text that found nothing becomes an item; the search is cleared for it.
export async function createFromQuery(text) {
  const content = text.trim();
  if (!content) {
    return;
  }
  try {
    await invoke('create_item', { content: wellFormed(content), typeHint: null });
  } catch (error) {
    failureToast(t('common.save_failed'), error);
    return;
  }
  setFilter({ query: '' });
  load(false);
  toast(t('common.saved'));
}

export function openQuick() {
  invoke('open_quick').catch(() => {});
}

// ---- sticky notes

export async function refreshOpenStickies() {
  try {
    const ids = await invoke('list_open_stickies');
    page.openStickyIds = new Set(Array.isArray(ids) ? ids : []);
  } catch {
    page.openStickyIds = new Set();
  }
  announce('stickies');
}

export async function openStickyForItem(item) {
  if (isCorrupt(item)) {
    toast(t('detail.item_corrupt_readonly'));
    return;
  }
  try {
    await invoke('open_sticky_window', { itemId: item.id });
  } catch (error) {
    failureToast(t('toast.sticky_open_failed'), error);
    return;
  }
  refreshOpenStickies();
}
