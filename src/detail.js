// The detail pane as far as the list needs it: the empty state, and a read-only view of the
// selected item (title, type, times, content, note). The editors for each type build on this.
import { aiActionButtons, aiTitleButton } from './ai_menu.js';
import { relTime, typeName } from './helpers.js';
import { t } from './i18n.js';
import { TYPE_ORDER, thumbCache } from './state.js';

const EMPTY_ART =
  '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="5" y="4" width="14" height="17" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.6"/><path d="M9 4.5V3h6v1.5M9 11h6M9 15h4" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>';

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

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

function itemDetail(item) {
  const box = element('article', 'detail-view');
  const head = element('header', 'detail-head');
  const title = element('h1', 'detail-title', item.title || t('common.untitled'));
  const meta = element('div', 'detail-meta');
  const pill = element('span', 'type-pill');
  if (TYPE_ORDER.includes(item.type)) {
    pill.classList.add(`t-${item.type}`);
  }
  pill.append(element('span', 'dot'), element('span', '', typeName(item.type)));
  const created = t('detail.created_at', { time: relTime(item.created_at) });
  meta.append(pill, element('span', '', created));
  if (item.use_count) {
    const used = t('detail.used_times', { count: item.use_count });
    meta.append(element('span', '', '·'), element('span', '', used));
  }
  const titleLine = element('div', 'detail-title-line');
  titleLine.append(title);
  const aiTitle = aiTitleButton(item);
  if (aiTitle) {
    titleLine.append(aiTitle);
  }
  head.append(titleLine, meta);
  box.append(head);
  if (item.type === 'image') {
    const image = element('div', 'detail-image');
    const url = thumbCache.get(item.id);
    if (url) {
      image.style.backgroundImage = `url("${url}")`;
    }
    box.append(image);
  } else {
    box.append(element('pre', 'detail-body', item.content ?? ''));
  }
  const aiButtons = aiActionButtons(item);
  if (aiButtons.length > 0) {
    const row = element('div', 'detail-ai');
    row.append(...aiButtons);
    box.append(row);
  }
  if (item.note) {
    box.append(element('div', 'detail-note', item.note));
  }
  return box;
}

export function renderDetail(item, { animate = false } = {}) {
  const pane = document.getElementById('detail');
  const view = item ? itemDetail(item) : emptyDetail();
  view.classList.add(animate ? 'detail-anim' : 'detail-static');
  pane.replaceChildren(view);
}
