// The main page's keyboard shortcuts, its context menu and the dropping of image files onto
// the window. Every item operation they reach is the item actions' (item_actions.js), the same
// as from the detail pane; the sheets are closed by their own close buttons.
import { invoke } from './bridge.js';
import { $, button, element } from './dom.js';
import { t, tn } from './i18n.js';
import { copyItem, delItem, openStickyForItem, pasteNew, pinItem } from './item_actions.js';
import { findItem, load, moveSelection, selectedItem } from './items.js';
import { failureNotice, failureToast, toast } from './notices.js';
import { toggleAlwaysOnTop } from './preferences.js';
import { isLocked } from './vault.js';

const shown = (id) => Boolean($(id)?.classList.contains('show'));

// ---- copying a selection

async function copySelection(text) {
  try {
    await navigator.clipboard.writeText(text);
    toast(t('toast.selection_copied'));
    return;
  } catch {
    // Refused (no permission or no focus): the browser's own copy of the selection.
  }
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  if (copied) {
    toast(t('toast.selection_copied'));
  } else {
    failureNotice(t('toast.selection_copy_failed'));
  }
}

// ---- keyboard shortcuts

function selectionText() {
  const selection = window.getSelection();
  if (!selection || selection.isCollapsed) {
    return '';
  }
  const text = selection.toString();
  return text.trim() === '' ? '' : text;
}

function isEditable(node) {
  return Boolean(
    node instanceof Element && (node.closest('input, textarea') || node.isContentEditable),
  );
}

function typeIntoSearch(character) {
  const search = $('search');
  search.focus();
  search.value += character;
  search.setSelectionRange(search.value.length, search.value.length);
  search.dispatchEvent(new Event('input', { bubbles: true }));
}

// The sheets close through their own close buttons, so each closes the way it was built to.
function closeWith(buttonId, event) {
  if (event.key === 'Escape') {
    $(buttonId)?.click();
    event.preventDefault();
  }
}

// The page's shortcuts, in order; the first rule that applies decides.
function onPageKey(event) {
  const key = event.key ?? '';
  const lower = key.toLowerCase();
  const ctrl = event.ctrlKey;
  const plainAlt = event.altKey && !event.ctrlKey && !event.metaKey;
  if (shown('ai-modal')) {
    closeWith('ai-modal-close', event);
    return;
  }
  if (isLocked() || shown('pass-mask')) {
    if (shown('pass-mask')) {
      closeWith('pass-close', event);
    }
    return;
  }
  if (shown('settings-mask')) {
    closeWith('set-close', event);
    return;
  }
  if (shown('recycle-mask')) {
    closeWith('recycle-close', event);
    return;
  }
  const item = selectedItem();
  let act;
  if (ctrl && lower === 'f') {
    act = () => {
      $('search').focus();
      $('search').select();
    };
  } else if (ctrl && key === ',') {
    act = () => $('btn-settings')?.click();
  } else if (plainAlt && lower === 't') {
    act = () => toggleAlwaysOnTop();
  } else if (plainAlt && lower === 's' && item) {
    act = () => openStickyForItem(item);
  } else if (isEditable(document.activeElement) || isEditable(event.target)) {
    return;
  } else if ((ctrl || event.metaKey) && lower === 'v') {
    act = pasteNew;
  } else if (
    Array.from(key).length === 1 &&
    key !== ' ' &&
    !ctrl &&
    !event.altKey &&
    !event.metaKey
  ) {
    act = () => typeIntoSearch(key);
  } else if (key === ' ' && !ctrl && !event.altKey && !event.metaKey && !event.shiftKey) {
    act = () => {
      const list = $('list');
      list.scrollBy({ top: list.clientHeight * 0.9, behavior: 'smooth' });
    };
  } else if (key === 'ArrowDown' || key === 'ArrowUp') {
    act = () => moveSelection(key === 'ArrowDown' ? 1 : -1);
  } else if (key === 'Delete' && item) {
    act = () => delItem(item);
  } else if (ctrl && lower === 'c' && item) {
    if (selectionText()) {
      return; // the browser copies the selection
    }
    act = () => copyItem(item);
  } else {
    return;
  }
  event.preventDefault();
  act();
}

// ---- context menu

const MENU_MARGIN = 6;

// A native tooltip lies above everything the page draws: while the menu is open, the list's
// tooltips are held back so that the row under the pointer cannot cover the menu.
function holdListTooltips() {
  for (const node of $('list-items').querySelectorAll('[title]')) {
    node.dataset.heldTitle = node.title;
    node.removeAttribute('title');
  }
}

function releaseListTooltips() {
  for (const node of $('list-items').querySelectorAll('[data-held-title]')) {
    node.title = node.dataset.heldTitle;
    delete node.dataset.heldTitle;
  }
}

function hideMenu() {
  const menu = $('ctxmenu');
  if (menu && !menu.hidden) {
    menu.hidden = true;
    menu.replaceChildren();
    releaseListTooltips();
  }
}

function menuEntry(label, hint, run, danger = false) {
  const entry = button(`ctx-item${danger ? ' danger' : ''}`);
  entry.append(element('span', 'ctx-label', label), element('span', 'ctx-key', hint));
  entry.addEventListener('click', () => {
    hideMenu();
    run();
  });
  return entry;
}

function separator() {
  return element('div', 'ctx-sep');
}

function menuEntries(item, selected) {
  const entries = [];
  if (selected) {
    entries.push(
      menuEntry(t('ctx.copy_selection'), 'Ctrl+C', () => copySelection(selected)),
      separator(),
    );
  }
  if (item) {
    entries.push(
      menuEntry(t('ctx.copy'), 'Ctrl+C', () => copyItem(item)),
      menuEntry(t(item.pinned ? 'ctx.unpin' : 'ctx.pin'), '', () => pinItem(item)),
      menuEntry(t('ctx.sticky_note'), 'Alt+S', () => openStickyForItem(item)),
      separator(),
      menuEntry(t('ctx.delete'), 'Del', () => delItem(item), true),
      separator(),
    );
  }
  entries.push(menuEntry(t('ctx.paste_new'), 'Ctrl+V', pasteNew));
  return entries;
}

function onContextMenu(event) {
  if (isEditable(event.target) || isLocked() || shown('pass-mask') || shown('settings-mask')) {
    return;
  }
  event.preventDefault();
  const row = event.target instanceof Element ? event.target.closest('#list-items .item') : null;
  const item = row ? findItem(Number(row.dataset.id)) : null;
  const menu = $('ctxmenu');
  menu.replaceChildren(...menuEntries(item, selectionText()));
  if (menu.hidden) {
    holdListTooltips();
  }
  menu.hidden = false;
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  const maxX = window.innerWidth - width - MENU_MARGIN;
  const maxY = window.innerHeight - height - MENU_MARGIN;
  menu.style.left = `${Math.max(MENU_MARGIN, Math.min(event.clientX, maxX))}px`;
  menu.style.top = `${Math.max(MENU_MARGIN, Math.min(event.clientY, maxY))}px`;
}

function wireMenu() {
  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener(
    'mousedown',
    (event) => {
      if (!$('ctxmenu').contains(event.target)) {
        hideMenu();
      }
    },
    true,
  );
  // Runs before the page's shortcuts: Escape only closes the menu.
  document.addEventListener(
    'keydown',
    (event) => {
      if ($('ctxmenu').hidden) {
        return;
      }
      hideMenu();
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
    },
    true,
  );
  window.addEventListener('blur', hideMenu);
  window.addEventListener('resize', hideMenu);
  $('list').addEventListener('scroll', hideMenu, { passive: true });
}

// ---- dropping image files

let dragDepth = 0;

function carriesFiles(event) {
  return Array.from(event.dataTransfer?.types ?? []).includes('Files');
}

function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error?.message ?? 'read failed');
    reader.readAsDataURL(file);
  });
}

async function saveDroppedImages(files) {
  let saved = 0;
  for (const file of files) {
    try {
      const url = await readDataUrl(file);
      await invoke('save_image', { data: url.slice(url.indexOf(',') + 1) });
      saved += 1;
    } catch (error) {
      failureToast(t('common.save_failed'), error);
    }
  }
  if (saved > 0) {
    load(false);
    toast(tn('toast.images_saved', saved, { n: saved }));
  }
}

function wireDrop() {
  const body = document.body;
  window.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) {
      return;
    }
    event.preventDefault();
    dragDepth += 1;
    body.classList.add('dragging');
  });
  window.addEventListener('dragleave', (event) => {
    if (!carriesFiles(event)) {
      return;
    }
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) {
      body.classList.remove('dragging');
    }
  });
  window.addEventListener('dragover', (event) => {
    if (carriesFiles(event)) {
      event.preventDefault();
    }
  });
  window.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) {
      return;
    }
    event.preventDefault();
    dragDepth = 0;
    body.classList.remove('dragging');
    const images = Array.from(event.dataTransfer.files).filter((file) =>
      file.type.startsWith('image/'),
    );
    if (images.length === 0) {
      return;
    }
    if (isLocked()) {
      toast(t('lock.lock_drag_toast'));
      return;
    }
    saveDroppedImages(images);
  });
}

export function initShortcuts() {
  document.addEventListener('keydown', onPageKey);
  wireMenu();
  wireDrop();
}
