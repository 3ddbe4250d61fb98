// What a failed command answered, read in one place. The item and AI commands answer an error
// object with a code; the others answer a text, which begins with the code when it passes on a
// refusal of the backend's state gates ("LOCKED: 已锁定，请先输入口令解锁"). The pages act on the
// code found here, never on the words of a message, and show the message in the page's language.
import { getLang } from './i18n.js';
import englishForms, { KEYED } from './locales/messages_en.js';

const CODE_IN_TEXT = /^([A-Z][A-Z0-9_]*): /;

// Texts without a code that still call for a reaction of their own, each as the backend words
// it; `cause: true` marks one that the backend follows with the underlying failure.
const ARCHIVE_PASSPHRASE_TEXTS = [
  { text: '请输入这个备份的口令' }, // backup/restore.cpp: the archive is under another key
  { text: '口令不对，或者备份文件已损坏' }, // backup/archive.cpp: a block did not open
];
const CLIPBOARD_TEXTS = [
  { text: '剪贴板里没有可粘贴的文字或图片' }, // store/image_commands.cpp
  { text: '剪贴板里没有可粘贴的图片' }, // store/image_commands.cpp, the quick page's paste
  { text: '剪贴板图片编码失败：', cause: true },
];

// The English forms as patterns, the longest fixed text first, so that a whole message wins
// over the pieces it contains.
let patterns = null;

function escapeForPattern(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function englishPatterns() {
  patterns ??= Object.entries(englishForms)
    .map(([chinese, english]) => ({
      fixed: chinese.replaceAll('{}', '').length,
      pattern: new RegExp(chinese.split('{}').map(escapeForPattern).join('(.+?)'), 'gs'),
      english,
    }))
    .sort((a, b) => b.fixed - a.fixed);
  return patterns;
}

const FULL_WIDTH = [
  [/：\s*/g, ': '],
  [/；\s*/g, '; '],
  [/，\s*/g, ', '],
  [/。\s*/g, '. '],
  [/、/g, ', '],
  [/\s*（/g, ' ('],
  [/）/g, ')'],
];

function inEnglish(text) {
  let result = text;
  let found = false;
  for (const { pattern, english } of englishPatterns()) {
    result = result.replace(pattern, (...match) => {
      found = true;
      let next = 1;
      return english.replaceAll('{}', () => match[next++]);
    });
  }
  if (!found) {
    return text;
  }
  for (const [mark, plain] of FULL_WIDTH) {
    result = result.replace(mark, plain);
  }
  return result.trim();
}

// A message of the backend as the page shows it: without its code, in the page's language.
// The English form keeps the variable parts (names, counts, causes); a message without one
// shows as it came, and a message without words shows a stand-in rather than nothing.
export function shownMessage(text, lang = getLang()) {
  const message = String(text ?? '').replace(CODE_IN_TEXT, '');
  const keyed = KEYED[message.trim()];
  if (keyed) {
    return keyed[lang] ?? keyed.zh;
  }
  const shown = lang === 'en' ? inEnglish(message) : message;
  return shown.trim() ? shown : message.trim() || KEYED[''][lang];
}

// The text at the end of a failure notice: an error object's message_key (else message), or
// the plain text the backend answered, as shownMessage gives it.
export function errorText(error) {
  if (error && typeof error === 'object') {
    return shownMessage(error.message_key || error.message || JSON.stringify(error));
  }
  return shownMessage(error);
}

// The backend's code of a failure ("LOCKED", "CONFIRM_REQUIRED", ...), or '' when it has none.
export function errorCode(error) {
  if (error && typeof error === 'object') {
    return typeof error.code === 'string' ? error.code : '';
  }
  return CODE_IN_TEXT.exec(String(error ?? ''))?.[1] ?? '';
}

function isOneOf(error, known) {
  if (error && typeof error === 'object') {
    return false;
  }
  const text = String(error ?? '');
  return known.some((entry) => (entry.cause ? text.startsWith(entry.text) : text === entry.text));
}

// The vault is locked: the page must forget what it shows.
export function isLockedError(error) {
  return errorCode(error) === 'LOCKED';
}

// A purge's confirmation token went stale: the bin has to be read again.
export function isStaleConfirmation(error) {
  return errorCode(error) === 'CONFIRM_REQUIRED';
}

// The hosted AI channel's daily calls are used up.
export function isQuotaExceeded(error) {
  return errorCode(error) === 'AI_QUOTA_EXCEEDED';
}

// A restore that cannot go on without the archive's passphrase.
export function needsArchivePassphrase(error) {
  return isLockedError(error) || isOneOf(error, ARCHIVE_PASSPHRASE_TEXTS);
}

// Paste as new found nothing usable on the clipboard; the text says so as a whole sentence.
export function isClipboardRefusal(error) {
  return isOneOf(error, CLIPBOARD_TEXTS);
}
