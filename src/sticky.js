// The sticky-note page: one item on the desktop. It keeps no data of its own: the item is read
// again on every change, secrets are blurred until pointed at, and a note whose item is gone
// (purged, or no longer readable) closes itself.
import { closeWindow, invoke, listen, windowLabel } from './bridge.js';
import { $, element } from './dom.js';
import { firstChars } from './helpers.js';
import { initI18n, setLanguage, t } from './i18n.js';
import { CREDENTIAL_TYPES, noteCopyOf, typeName } from './item_rules.js';
import { applyTheme } from './theme.js';

const COLORS = {
  prompt: '#38bdf8',
  api: '#fb923c',
  wallet: '#34d399',
  card: '#f59e0b',
  account: '#10b981',
  url: '#2dd4bf',
  text: '#8b9bb4',
  image: '#a78bfa',
};
const DEFAULT_COLOR = '#38bdf8';
const MAX_ROWS = 4;
const COPY_RESET_MS = 1300;
const PULSE_MS = 900;
const TITLE_CHARS = 28;

const note = {
  id: null,
  item: null,
  privacyDefault: true,
  blurred: true,
  translucent: false,
  folded: false,
};

// ---- reading the item

function readItemId() {
  const id = Number(new URLSearchParams(window.location.search).get('id'));
  return Number.isFinite(id) && id > 0 ? id : null;
}

function meta(item) {
  return item?.meta && typeof item.meta === 'object' ? item.meta : {};
}

function text(value) {
  return value == null ? '' : String(value);
}

function closeSelf() {
  closeWindow().catch(() => invoke('close_sticky_window', { itemId: note.id }).catch(() => {}));
}

function restingCopyLabel() {
  return t(note.item?.type === 'image' ? 'sticky.copy_image' : 'sticky.copy');
}

function titleOf(item) {
  const title = text(item.title);
  if (title) {
    return title;
  }
  const head = firstChars(text(item.content), TITLE_CHARS);
  return head || typeName(item.type);
}

export async function loadSticky() {
  if (note.id === null) {
    return;
  }
  let item = null;
  try {
    item = await invoke('get_item', { id: note.id });
  } catch {
    item = null;
  }
  if (!item || typeof item !== 'object') {
    closeSelf();
    return;
  }
  note.item = item;
  document.documentElement.style.setProperty('--sticky-color', COLORS[item.type] ?? DEFAULT_COLOR);
  $('sticky-title').textContent = titleOf(item);
  $('sticky-title').title = $('sticky-title').textContent;
  $('foot-meta').textContent = t('sticky.foot_meta', { type: typeName(item.type) });
  note.blurred = CREDENTIAL_TYPES.has(item.type) && note.privacyDefault;
  if (!copyPending) {
    $('copy-label').textContent = restingCopyLabel();
  }
  renderItemBody();
}

// ---- the body

function secretClass(secret) {
  if (!secret) {
    return '';
  }
  return note.blurred ? ' sticky-secret blurred' : ' sticky-secret';
}

// rows: [{label, value, secret, url}]
function kvList(rows) {
  const list = element('div', 'kv-list');
  for (const row of rows) {
    const line = element('div', 'kv-row');
    const value = element('div', `kv-v${row.url ? ' kv-url' : ''}${secretClass(row.secret)}`);
    value.textContent = row.value;
    value.title = row.secret ? '' : row.value;
    line.append(element('div', 'kv-k', row.label), value);
    list.append(line);
  }
  return list;
}

function textBlock(item) {
  return element('pre', 'sticky-pre', text(item.content));
}

function apiFields(item) {
  const groups = Array.isArray(meta(item).groups) ? meta(item).groups : [];
  return groups.flatMap((group) => (Array.isArray(group?.fields) ? group.fields : []));
}

function imageBox(item) {
  const box = element('div', 'sticky-img-box');
  const img = element('img');
  img.id = 'sticky-img';
  img.alt = '';
  box.append(img);
  invoke('image_data_url', { id: item.id, kind: 'full' }).then(
    (url) => {
      if (typeof url === 'string' && url.startsWith('data:image/')) {
        img.src = url;
      }
    },
    () => {},
  );
  return box;
}

const BODIES = {
  image: imageBox,
  card(item) {
    const m = meta(item);
    return kvList([
      {
        label: t('sticky.card_number_label'),
        value: text(m.card_number) || text(item.content),
        secret: true,
      },
      { label: t('card.expiry'), value: text(m.expiry) || '--/--' },
      { label: 'CVV', value: text(m.cvv) || '---', secret: true },
    ]);
  },
  api(item) {
    const fields = apiFields(item).slice(0, MAX_ROWS);
    if (fields.length === 0) {
      return textBlock(item);
    }
    return kvList(
      fields.map((field) => ({
        label: text(field?.key) || 'field',
        value: text(field?.value),
        secret: Boolean(field?.sensitive),
      })),
    );
  },
  account(item) {
    const m = meta(item);
    const rows = [];
    if (m.username) {
      rows.push({ label: t('sticky.account_label'), value: text(m.username) });
    }
    if (m.password) {
      rows.push({ label: t('account.password'), value: text(m.password), secret: true });
    }
    if (m.two_factor_key) {
      rows.push({ label: '2FA', value: text(m.two_factor_key), secret: true });
    }
    return rows.length ? kvList(rows) : textBlock(item);
  },
  url(item) {
    const urls = Array.isArray(meta(item).urls) ? meta(item).urls : [];
    if (urls.length === 0) {
      return textBlock(item);
    }
    return kvList(
      urls.slice(0, MAX_ROWS).map((entry) => ({
        label: text(entry?.label) || 'URL',
        value: text(entry?.url),
        url: true,
      })),
    );
  },
};

export function renderItemBody() {
  const item = note.item;
  const sensitive = CREDENTIAL_TYPES.has(item?.type);
  $('btn-mask').hidden = !sensitive;
  $('btn-mask').classList.toggle('active', sensitive && note.blurred);
  const body = $('sticky-body');
  if (!item) {
    body.replaceChildren();
    return;
  }
  const build = BODIES[item.type] ?? textBlock;
  body.replaceChildren(build(item));
}

// ---- copying

let copyTimer = 0;
let copyClick = 0;
// True between a click and the return to the resting label.
let copyPending = false;

function showCopyResult(ok) {
  const button = $('btn-copy');
  button.classList.toggle('copied', ok);
  $('copy-label').textContent = t(ok ? 'common.copied' : 'sticky.copy_failed');
}

async function copyPrimary() {
  const item = note.item;
  if (!item) {
    return;
  }
  const click = ++copyClick;
  copyPending = true;
  clearTimeout(copyTimer);
  // Counted from the click, so a second click within the time still ends at rest.
  copyTimer = setTimeout(() => {
    copyPending = false;
    $('btn-copy').classList.remove('copied');
    $('copy-label').textContent = restingCopyLabel();
  }, COPY_RESET_MS);
  let ok = true;
  try {
    if (item.type === 'image') {
      await invoke('copy_image', { id: item.id });
    } else {
      const { text: value, sensitive } = noteCopyOf(item);
      await invoke('copy_text', { text: value, sensitive });
    }
  } catch {
    ok = false;
  }
  // A reply that comes after its label went back to rest (or after a newer click) shows nothing.
  if (click === copyClick && copyPending) {
    showCopyResult(ok);
  }
}

// ---- the header buttons

function toggleMask() {
  note.blurred = !note.blurred;
  renderItemBody();
}

function toggleTranslucent() {
  note.translucent = !note.translucent;
  $('btn-alpha').classList.toggle('active', note.translucent);
  invoke('set_window_opacity', { alphaPct: note.translucent ? 72 : 100 }).catch(() => {});
}

function toggleFold() {
  note.folded = !note.folded;
  $('btn-fold').classList.toggle('active', note.folded);
  document.body.classList.toggle('collapsed', note.folded);
  invoke('set_sticky_collapsed', { collapsed: note.folded }).catch(() => {});
}

let pulseTimer = 0;

function pulse() {
  const body = document.body;
  body.classList.remove('pulse');
  void body.offsetWidth; // restart the animation
  body.classList.add('pulse');
  clearTimeout(pulseTimer);
  pulseTimer = setTimeout(() => body.classList.remove('pulse'), PULSE_MS);
}

// ---- settings

function followSettings(cfg, { atStart = false } = {}) {
  if (!cfg || typeof cfg !== 'object') {
    return;
  }
  if (atStart || 'theme' in cfg) {
    applyTheme(cfg.theme || 'dark');
  }
  if (cfg.sticky_privacy_blur === true || cfg.sticky_privacy_blur === false) {
    note.privacyDefault = cfg.sticky_privacy_blur;
  } else if (atStart) {
    note.privacyDefault = true;
  }
}

async function readSettings() {
  let cfg;
  try {
    cfg = await invoke('get_settings');
  } catch {
    return;
  }
  followSettings(cfg, { atStart: true });
  const language = cfg?.language;
  if (typeof language === 'string' && language && language !== 'auto') {
    setLanguage(language, { notify: false, persist: false });
  }
}

async function start() {
  document.documentElement.dataset.window = windowLabel();
  initI18n();
  applyTheme('dark');
  note.id = readItemId();
  $('btn-mask').addEventListener('click', toggleMask);
  $('btn-alpha').addEventListener('click', toggleTranslucent);
  $('btn-fold').addEventListener('click', toggleFold);
  $('btn-close').addEventListener('click', closeSelf);
  $('btn-copy').addEventListener('click', copyPrimary);
  // Listening starts with the settings read, so no change between that and the first load
  // goes unseen.
  const listening = Promise.all([
    listen('items-changed', () => loadSticky()),
    listen('settings-changed', (event) => followSettings(event.payload)),
    listen('sticky-pulse', pulse),
  ]).catch((error) => console.error('sticky note cannot listen:', error));
  await readSettings();
  await loadSticky();
  await listening;
  document.documentElement.dataset.ready = '1';
}

start();
