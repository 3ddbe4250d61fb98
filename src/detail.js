// The detail pane: the selected item's editable title and note, its type switch, its actions
// (edit, sticky note, pin, delete) and a body drawn by type (detail_bodies.js, and the API
// editor for an api item). Damaged items (fields that failed to open) are shown read-only.
// Content is edited only in an explicit edit mode. The pane draws the selected item whenever
// the items model announces a change to it.
import { dropForeignApiStates, renderApiBody } from './api_editor.js';
import { invoke } from './bridge.js';
import { on } from './bus.js';
import {
  accountBody,
  cardBody,
  imageBody,
  promptBody,
  textBody,
  urlBody,
  walletBody,
} from './detail_bodies.js';
import { $, button, element, flashCopiedButton } from './dom.js';
import { relTime, wellFormed } from './helpers.js';
import { onLanguageChange, t, tn } from './i18n.js';
import { icon, withIcon } from './icons.js';
import { copyText, delItem, openStickyForItem, pinItem, recordUse } from './item_actions.js';
import {
  SENSITIVE_TYPES,
  USER_TYPES,
  ensureItemWritable,
  failedField,
  isCorrupt,
  typeName,
} from './item_rules.js';
import { load, selectedItem, setTitle } from './items.js';
import { failureToast, toast } from './notices.js';
import { page, state } from './store.js';

const EMPTY_ART =
  '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="5" y="4" width="14" height="17" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.6"/><path d="M9 4.5V3h6v1.5M9 11h6M9 15h4" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>';

let editForId = null;
let lastDrawnId;
// The reveal key toggled last and its mode, for the next drawing only.
let lastToggle = null;

const pane = () => $('detail');

// ---- redrawing

// Draws the pane again for the selected item, keeping its scroll position.
function redrawDetail() {
  const box = pane();
  const top = box.scrollTop;
  renderDetail(selectedItem());
  box.scrollTop = top;
}

// Shows (or hides) the secrets under `keys`; the next drawing sharpens or blurs them, all at
// once when several change together.
function setRevealed(keys, shown) {
  for (const key of keys) {
    if (shown) {
      state.revealed.add(key);
    } else {
      state.revealed.delete(key);
    }
  }
  lastToggle = { key: keys.length === 1 ? keys[0] : 'ALL', mode: shown ? 'unblur' : 'reblur' };
  redrawDetail();
}

function toggleReveal(key) {
  setRevealed([key], !state.revealed.has(key));
}

// What a body may ask of the pane while it draws and afterwards.
function viewFor(toggle) {
  return {
    isRevealed: (key) => state.revealed.has(key),
    toggleReveal,
    setRevealed,
    redraw: redrawDetail,
    markReveal(node, key) {
      if (toggle && (toggle.key === key || toggle.key === 'ALL')) {
        node.classList.add(toggle.mode === 'unblur' ? 'secret-unblur' : 'secret-reblur');
      }
    },
  };
}

// ---- the pane

function emptyDetail() {
  const box = element('div', 'detail-empty');
  const art = element('div', 'empty-art');
  art.innerHTML = EMPTY_ART;
  // Dictionary markup (hotkey spans) with nothing filled in.
  const title = element('div', 'empty-title');
  title.setAttribute('data-i18n-html', 'detail.empty_title');
  title.innerHTML = t('detail.empty_title');
  const sub1 = element('div', 'empty-sub', t('detail.empty_sub1'));
  sub1.setAttribute('data-i18n', 'detail.empty_sub1');
  const sub2 = element('div', 'empty-sub');
  sub2.setAttribute('data-i18n-html', 'detail.empty_sub2');
  sub2.innerHTML = t('detail.empty_sub2');
  box.append(art, title, sub1, sub2);
  return box;
}

// What the user is typing in the pane, kept when the same item is drawn again (a list reload
// can redraw the pane at any moment): the content editor's text, and the focused field.
function captureTyping(box) {
  const editor = box.querySelector('#edit-area');
  const active = document.activeElement;
  const focused = active && active !== editor && box.contains(active) ? active : null;
  let field = null;
  if (focused?.isContentEditable) {
    const selector = ['.detail-title', '.detail-note'].find((name) => focused.matches(name));
    field = selector ? { selector, text: focused.innerText } : null;
  } else if (focused?.id && focused.matches('input[type="text"], textarea')) {
    field = { selector: `#${focused.id}`, value: focused.value, start: focused.selectionStart };
  }
  return {
    editor: editor && {
      value: editor.value,
      start: editor.selectionStart,
      focused: active === editor,
    },
    field,
  };
}

function restoreTyping(box, typing) {
  const area = typing.editor && box.querySelector('#edit-area');
  if (area) {
    area.value = typing.editor.value;
    if (typing.editor.focused) {
      area.focus();
      area.setSelectionRange(typing.editor.start, typing.editor.start);
    }
  }
  const node = typing.field && box.querySelector(typing.field.selector);
  if (!node) {
    return;
  }
  if ('text' in typing.field) {
    if (!node.isContentEditable) {
      return;
    }
    node.innerText = typing.field.text;
    markEmpty(node);
    node.focus();
    const range = document.createRange();
    range.selectNodeContents(node);
    range.collapse(false);
    window.getSelection().removeAllRanges();
    window.getSelection().addRange(range);
  } else {
    node.value = typing.field.value;
    node.focus();
    node.setSelectionRange(typing.field.start, typing.field.start);
  }
}

function renderDetail(item) {
  const box = pane();
  const id = item ? item.id : null;
  const animate = id !== lastDrawnId;
  const typing = item && !animate ? captureTyping(box) : null;
  lastDrawnId = id;
  const toggle = lastToggle;
  lastToggle = null;
  let view;
  if (!item) {
    editForId = null;
    view = emptyDetail();
  } else {
    if (editForId !== null && editForId !== item.id) {
      editForId = null;
    }
    view =
      editForId === item.id && item.type !== 'image' ? editorView(item) : itemView(item, toggle);
  }
  const wrap = element('div', `detail-wrap ${animate ? 'detail-anim' : 'detail-static'}`);
  wrap.append(view);
  box.replaceChildren(wrap);
  if (typing) {
    restoreTyping(box, typing);
  }
  if (item && editForId === item.id && !typing?.editor) {
    placeEditorCaret();
  }
}

function itemView(item, toggle) {
  dropForeignApiStates(item.id);
  const view = element('article', 'detail-view');
  if (isCorrupt(item)) {
    view.append(corruptBanner(item));
  }
  view.append(headView(item), metaLine(item), noteField(item), ...bodyFor(item, viewFor(toggle)));
  return view;
}

function corruptBanner(item) {
  const fields = item.field_status
    .map((entry) => `${entry?.field ?? ''} (${entry?.kind ?? ''})`)
    .join('，');
  const banner = element('div', 'corrupt-banner');
  banner.append(
    element('div', 'corrupt-title', withIcon('warning', t('detail.corrupt_banner_title'))),
    element('div', 'corrupt-desc', t('detail.corrupt_banner_desc', { fields })),
  );
  return banner;
}

function bodyFor(item, view) {
  const contentFailed = failedField(item, 'content');
  if (contentFailed) {
    return [
      element(
        'div',
        'field-corrupt-msg',
        t('detail.content_corrupt_msg', { kind: contentFailed.kind }),
      ),
    ];
  }
  switch (item.type) {
    case 'card':
      return cardBody(item, view);
    case 'account':
      return accountBody(item, view);
    case 'api':
      return renderApiBody(item, view);
    case 'wallet':
      return walletBody(item, view);
    case 'url':
      return urlBody(item);
    case 'image':
      return imageBody(item);
    case 'prompt':
      return promptBody(item);
    default:
      return textBody(item);
  }
}

// ---- head: title and actions

function headView(item) {
  const corrupt = isCorrupt(item);
  const head = element('div', 'detail-head');
  const titleRow = element('div', 'detail-title-row');
  titleRow.append(titleField(item));
  if (!corrupt) {
    const edit = button(
      { id: 'btn-edit-title', className: 'icon-btn small', title: t('title.edit_title_hint') },
      icon('edit'),
    );
    edit.addEventListener('click', () => focusTitleEnd());
    titleRow.append(edit);
    if (item.type !== 'image') {
      titleRow.append(
        button(
          { id: 'btn-ai-title', className: 'btn-ai', title: t('title.ai_title_hint') },
          withIcon('sparkles', t('title.ai_title_btn')),
        ),
      );
    }
  }
  head.append(titleRow, actionRow(item));
  return head;
}

function actionRow(item) {
  const corrupt = isCorrupt(item);
  const row = element('div', 'detail-head-actions');
  if (!corrupt && item.type !== 'image') {
    const edit = button({ id: 'btn-edit', className: 'btn-secondary' }, t('common.edit'));
    edit.addEventListener('click', () => startEdit(item));
    row.append(edit);
  }
  const stuck = page.openStickyIds.has(item.id);
  const sticky = button(
    {
      id: 'btn-stick-desktop',
      className: `btn-secondary${stuck ? ' sticky-active' : ''}`,
      title: 'Alt+S',
    },
    t(stuck ? 'detail.sticky_active_btn' : 'detail.sticky_btn'),
  );
  sticky.disabled = corrupt;
  sticky.addEventListener('click', () => openStickyForItem(item));
  const pin = button(
    { id: 'btn-pin', className: `btn-secondary${item.pinned ? ' on' : ''}` },
    t(item.pinned ? 'detail.pinned_btn' : 'detail.pin_btn'),
  );
  pin.disabled = corrupt;
  pin.addEventListener('click', () => {
    if (ensureItemWritable(item)) {
      pinItem(item);
    }
  });
  const del = button({ id: 'btn-del', className: 'btn-secondary danger' }, t('common.delete'));
  del.addEventListener('click', () => delItem(item));
  row.append(sticky, pin, del);
  return row;
}

// The sticky button follows the open-notes set without a full redraw.
function syncStickyButton() {
  const sticky = $('btn-stick-desktop');
  const item = selectedItem();
  if (!sticky || !item) {
    return;
  }
  const stuck = page.openStickyIds.has(item.id);
  sticky.classList.toggle('sticky-active', stuck);
  sticky.textContent = t(stuck ? 'detail.sticky_active_btn' : 'detail.sticky_btn');
}

function markEmpty(node) {
  node.classList.toggle('is-empty', node.textContent.trim() === '');
}

function insertPlain(event, text) {
  event.preventDefault();
  document.execCommand('insertText', false, text);
}

function titleField(item) {
  const corrupt = isCorrupt(item);
  const failed = failedField(item, 'title');
  const title = element('div', {
    className: 'detail-title',
    text: failed ? t('detail.title_decrypt_failed', { kind: failed.kind }) : (item.title ?? ''),
    dataset: { ph: t('detail.title_ph_empty') },
  });
  markEmpty(title);
  if (corrupt) {
    title.classList.add('is-corrupt');
    title.title = t('detail.title_corrupt_title');
    return title;
  }
  title.contentEditable = 'true';
  title.spellcheck = false;
  title.title = t('detail.title_hover_title');
  let stored = String(item.title ?? '');
  const save = () => {
    const value = title.textContent.trim();
    if (value === stored) {
      return;
    }
    const previous = stored;
    stored = value;
    saveTitle(item, value, () => {
      stored = previous;
      title.textContent = previous;
      markEmpty(title);
    });
  };
  title.addEventListener('keydown', (event) => {
    if (event.isComposing || event.keyCode === 229) {
      return;
    }
    if (event.key === 'Enter') {
      event.preventDefault();
      save();
      title.blur();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      title.textContent = stored;
      markEmpty(title);
      title.blur();
    }
  });
  title.addEventListener('blur', save);
  title.addEventListener('input', () => markEmpty(title));
  title.addEventListener('paste', (event) =>
    insertPlain(
      event,
      (event.clipboardData?.getData('text/plain') ?? '').replace(/[\r\n\t]+/g, ' '),
    ),
  );
  return title;
}

function focusTitleEnd() {
  const title = pane().querySelector('.detail-title');
  if (!title?.isContentEditable) {
    return;
  }
  title.focus();
  const range = document.createRange();
  range.selectNodeContents(title);
  range.collapse(false);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}

async function saveTitle(item, value, onFailure) {
  if (!ensureItemWritable(item)) {
    onFailure();
    return;
  }
  let reply;
  try {
    reply = await invoke('update_title', { id: item.id, title: wellFormed(value) });
  } catch (error) {
    onFailure();
    failureToast(t('detail.title_save_failed'), error);
    return;
  }
  const saved = reply?.item?.title ?? value;
  item.title = saved;
  setTitle(item.id, saved);
  load(false);
}

// ---- meta line and type switch

function metaLine(item) {
  const line = element('div', 'detail-meta');
  if (item.type === 'image' || isCorrupt(item)) {
    line.append(element('span', 'type-name', typeName(item.type)));
  } else {
    line.append(typeSelect(item));
  }
  line.append(
    element('span', 'sep', '·'),
    element('span', '', t('detail.created_at', { time: relTime(item.created_at) })),
  );
  if (item.use_count) {
    line.append(
      element('span', 'sep', '·'),
      element('span', '', tn('detail.used_times', item.use_count, { count: item.use_count })),
    );
  }
  return line;
}

function typeSelect(item) {
  const select = element('select', {
    id: 'type-sel',
    className: 'type-sel',
    title: t('types.change_type'),
  });
  for (const type of USER_TYPES) {
    select.append(
      element('option', { value: type, text: typeName(type), selected: type === item.type }),
    );
  }
  select.value = item.type;
  select.addEventListener('change', async () => {
    const kind = select.value;
    if (!ensureItemWritable(item)) {
      select.value = item.type;
      return;
    }
    try {
      await invoke('set_item_type', { id: item.id, kind });
    } catch (error) {
      select.value = item.type;
      failureToast(t('types.change_type_failed'), error);
      return;
    }
    load(false);
    toast(t('types.type_changed_to', { type: typeName(kind) }));
  });
  return select;
}

// ---- note

function noteField(item) {
  const failed = failedField(item, 'note');
  const note = element('div', {
    className: 'detail-note',
    text: failed ? t('detail.title_decrypt_failed', { kind: failed.kind }) : (item.note ?? ''),
    dataset: { ph: t('detail.note_ph') },
  });
  markEmpty(note);
  if (isCorrupt(item)) {
    return note;
  }
  note.contentEditable = 'true';
  note.spellcheck = false;
  let stored = String(item.note ?? '');
  const commit = () => {
    const value = note.innerText.replace(/\u00a0/g, ' ').trim();
    if (value === stored) {
      return;
    }
    const previous = stored;
    stored = value;
    commitNote(item, value, () => {
      stored = previous;
    });
  };
  note.addEventListener('keydown', (event) => {
    if (event.isComposing || event.keyCode === 229) {
      return;
    }
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      commit();
      note.blur();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      note.textContent = stored;
      markEmpty(note);
      note.blur();
    }
  });
  note.addEventListener('blur', commit);
  note.addEventListener('input', () => markEmpty(note));
  note.addEventListener('paste', (event) =>
    insertPlain(event, event.clipboardData?.getData('text/plain') ?? ''),
  );
  return note;
}

async function commitNote(item, value, onFailure) {
  if (!ensureItemWritable(item)) {
    onFailure();
    return;
  }
  let reply;
  try {
    reply = await invoke('update_item', { id: item.id, patch: { note: wellFormed(value) } });
  } catch (error) {
    onFailure();
    failureToast(t('detail.note_save_failed'), error);
    return;
  }
  item.note = reply?.item?.note ?? value;
  load(false);
}

// ---- content editor

function startEdit(item) {
  if (!ensureItemWritable(item)) {
    redrawDetail();
    return;
  }
  editForId = item.id;
  renderDetail(item);
}

function endEdit() {
  editForId = null;
  renderDetail(selectedItem());
}

function editorView(item) {
  const view = element('article', 'detail-view detail-editing');
  const head = element('div', 'detail-head');
  const titleRow = element('div', 'detail-title-row');
  titleRow.append(element('div', 'detail-title static', item.title || t('common.untitled')));
  const buttons = element('div', 'detail-head-actions');
  const cancel = button({ id: 'btn-cancel', className: 'btn-secondary' }, t('common.cancel'));
  const save = button({ id: 'btn-save', className: 'btn-primary' }, t('common.save'));
  buttons.append(cancel, save);
  head.append(titleRow, buttons);
  const meta = element('div', 'detail-meta');
  meta.append(
    element('span', '', typeName(item.type)),
    element('span', 'sep', '·'),
    element('span', 'editing', t('detail.editing_state')),
  );
  const area = element('textarea', { id: 'edit-area', className: 'edit-area', spellcheck: false });
  area.value = item.content ?? '';
  const hint = element('div', 'edit-hint', t('detail.edit_hint'));
  cancel.addEventListener('click', endEdit);
  save.addEventListener('click', () => saveEdit(item, area));
  area.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      endEdit();
    } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      saveEdit(item, area);
    }
  });
  view.append(head, meta, area, hint);
  return view;
}

function placeEditorCaret() {
  const area = $('edit-area');
  if (area) {
    area.focus();
    area.setSelectionRange(0, 0);
    area.scrollTop = 0;
  }
}

async function saveEdit(item, area) {
  const text = area.value;
  if (text.trim() === '') {
    toast(t('detail.content_empty_toast'));
    return;
  }
  if (text === item.content) {
    endEdit();
    return;
  }
  try {
    await invoke('update_content', { id: item.id, content: wellFormed(text) });
  } catch (error) {
    failureToast(t('common.save_failed'), error);
    return;
  }
  editForId = null;
  load(false);
  toast(t('common.saved'));
}

// ---- copying from the pane

function onPaneClick(event) {
  const target = event.target.closest?.('[data-copy]');
  if (!target || !pane().contains(target)) {
    return;
  }
  const item = selectedItem();
  if (!item) {
    return;
  }
  const flag = target.dataset.sensitive;
  const sensitive = flag === undefined ? SENSITIVE_TYPES.has(item.type) : flag === '1';
  flashCopiedButton(target);
  recordUse(item.id);
  copyText(target.dataset.copy, sensitive, target.dataset.copyLabel ?? '');
}

// What the items model announced, drawn: a fresh list or another selection draws the selected
// item anew, an edit of it draws it again in place.
function showList({ change, id }) {
  if (change === 'edited') {
    if (id === undefined || id === state.selectedId) {
      redrawDetail();
    }
  } else if (change !== 'more') {
    renderDetail(selectedItem());
  }
}

export function initDetail() {
  pane().addEventListener('click', onPaneClick);
  on('list', showList);
  on('selection', ({ id, previous }) => id !== previous && renderDetail(selectedItem()));
  on('title', ({ id }) => id === state.selectedId && renderDetail(selectedItem()));
  on('stickies', syncStickyButton);
  onLanguageChange(() => renderDetail(selectedItem()));
  renderDetail(null);
}
