// Text helpers the pages share: escaping, cutting by code points, relative times, masks, copy
// previews and sizes. Texts from items, paths, servers and the backend
// reach the page as text nodes; esc() exists for the few places that build markup (the
// dictionary values that carry their own tags).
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

// ---- copying

export function copyPreview(text, sensitive) {
  if (sensitive) {
    return '••••••';
  }
  const head = firstChars(text, 6);
  return charLength(text) > 12 ? `${head}…${lastChars(text, 4)}` : head;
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
