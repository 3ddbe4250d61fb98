// Small helpers every part of the main page shares: escaping, relative times, notices, copying
// and the error text of a failed command. Texts from items, paths, servers and the backend
// reach the page as text nodes; esc() exists for the few places that build markup (the
// dictionary values that carry their own tags).
import { invoke } from './bridge.js';
import { getLang, t } from './i18n.js';

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  return value == null ? '' : String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// A dictionary text that holds markup, with every placeholder value escaped once.
export function markupText(key, params = {}) {
  const escaped = {};
  for (const [name, value] of Object.entries(params)) {
    escaped[name] = esc(value);
  }
  return t(key, escaped);
}

// Lengths and cuts in code points, so a character outside the BMP (an emoji) is never split.
export function charLength(text) {
  let count = 0;
  for (const _ of String(text)) {
    count += 1;
  }
  return count;
}

export function firstChars(text, n) {
  const chars = Array.from(String(text));
  return chars.length <= n ? String(text) : chars.slice(0, n).join('');
}

export function lastChars(text, n) {
  const chars = Array.from(String(text));
  return chars.length <= n ? String(text) : chars.slice(chars.length - n).join('');
}

// A text the backend can read: a lone surrogate (which a paste can carry) becomes U+FFFD.
export function wellFormed(text) {
  const value = String(text ?? '');
  if (typeof value.toWellFormed === 'function') {
    return value.toWellFormed();
  }
  // Iterating by code point yields a lone surrogate as a string of one unit.
  return Array.from(value, (ch) =>
    ch.length === 1 && ch >= '\ud800' && ch <= '\udfff' ? '\ufffd' : ch,
  ).join('');
}

// The text at the end of a failure notice: an error object's message_key (else message), or
// the plain text the backend answered.
export function errorText(error) {
  if (error && typeof error === 'object') {
    return String(error.message_key || error.message || JSON.stringify(error));
  }
  return String(error ?? '');
}

export function isLockedError(error) {
  if (error && typeof error === 'object') {
    return error.code === 'LOCKED';
  }
  return String(error ?? '').includes('LOCKED');
}

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function relTime(stamp, now = Date.now()) {
  if (!stamp) {
    return '';
  }
  const time = Date.parse(stamp);
  if (Number.isNaN(time)) {
    return '';
  }
  const age = Math.max(0, now - time);
  if (age < MINUTE) {
    return t('time.just_now');
  }
  if (age < HOUR) {
    return t('time.minutes_ago', { n: Math.floor(age / MINUTE) });
  }
  if (age < DAY) {
    return t('time.hours_ago', { n: Math.floor(age / HOUR) });
  }
  if (age < 30 * DAY) {
    return t('time.days_ago', { n: Math.floor(age / DAY) });
  }
  return new Date(time).toLocaleDateString(getLang() === 'zh' ? 'zh-CN' : 'en-US');
}

// Short secrets show no characters at all, as the backend masks keys.
export function maskKey(value) {
  if (!value) {
    return '';
  }
  const text = String(value);
  if (charLength(text) <= 8) {
    return '••••••••';
  }
  if (charLength(text) <= 12) {
    return `${firstChars(text, 3)}••••`;
  }
  return `${firstChars(text, 6)}••••••••${lastChars(text, 4)}`;
}

// ---- notices

const TOAST_CLOSE_MS = 260;
const TOAST_MAX_OPEN = 3;
const CHECK_SVG =
  '<svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M8 12.5l2.6 2.6L16 9.7" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/></svg>';

function dismissToast(node) {
  if (node.dataset.closing) {
    return;
  }
  node.dataset.closing = '1';
  clearTimeout(Number(node.dataset.timer));
  node.classList.remove('in');
  node.classList.add('out');
  setTimeout(() => node.remove(), TOAST_CLOSE_MS);
}

export function toast(message, ms = 1900, action = null) {
  const stack = document.getElementById('toast-stack');
  if (!stack) {
    return null;
  }
  const open = [...stack.children].filter((node) => !node.dataset.closing);
  for (let i = 0; i <= open.length - TOAST_MAX_OPEN; i += 1) {
    dismissToast(open[i]);
  }
  const node = document.createElement('div');
  node.className = 'sonner-toast';
  const icon = document.createElement('span');
  icon.className = 'toast-icon';
  icon.innerHTML = CHECK_SVG;
  const text = document.createElement('span');
  text.className = 'toast-msg';
  text.textContent = String(message ?? '');
  node.append(icon, text);
  if (action) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'toast-action-btn';
    button.textContent = action.label;
    button.addEventListener('click', () => {
      dismissToast(node);
      action.onClick();
    });
    node.append(button);
  }
  stack.append(node);
  requestAnimationFrame(() => requestAnimationFrame(() => node.classList.add('in')));
  node.dataset.timer = String(setTimeout(() => dismissToast(node), ms));
  return node;
}

// A notice about a failed command: its prefix, then the error's text.
export function failureToast(prefix, error, ms) {
  toast(prefix + errorText(error), ms);
}

// ---- copying

const flashes = new WeakMap(); // button -> {markup, timer}
const DRAWN_CHECK =
  '<svg class="check-draw" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/></svg>';

export function flashCopiedButton(button) {
  if (!button) {
    return;
  }
  const previous = flashes.get(button);
  const markup = previous ? previous.markup : button.innerHTML;
  if (previous) {
    clearTimeout(previous.timer);
  }
  const ownText = button.textContent.replace(/[⧉✓\s]/g, '');
  const withLabel =
    button.classList.contains('big-copy') ||
    ((button.classList.contains('platform-copy') || button.classList.contains('inline-copy')) &&
      charLength(ownText) > 1);
  button.innerHTML = withLabel
    ? `${DRAWN_CHECK}<span>${esc(t('common.copied'))}</span>`
    : DRAWN_CHECK;
  button.classList.add('copied');
  const timer = setTimeout(() => {
    button.innerHTML = markup;
    button.classList.remove('copied');
    flashes.delete(button);
  }, 1400);
  flashes.set(button, { markup, timer });
}

export function copyPreview(text, sensitive) {
  if (sensitive) {
    return '••••••';
  }
  const head = firstChars(text, 6);
  return charLength(text) > 12 ? `${head}…${lastChars(text, 4)}` : head;
}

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

const TYPE_KEYS = new Set(['prompt', 'api', 'wallet', 'card', 'account', 'url', 'text', 'image']);

// The name of an item type in the current language; an unknown type shows as it is.
export function typeName(type) {
  return TYPE_KEYS.has(type) ? t(`types.${type}`) : String(type ?? '');
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'];

export function fmtBytes(bytes) {
  let value = Number(bytes) || 0;
  if (value <= 0) {
    return '0 B';
  }
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? Math.round(value) : value.toFixed(1)} ${BYTE_UNITS[unit]}`;
}
