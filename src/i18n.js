// The pages' language: the two dictionaries, the user's choice ("auto", "zh" or "en") stored
// under parvilo_lang (shared by every window of our origin), lookups with placeholders, and
// filling the marked elements of a page. Each window runs its own copy; windows learn of a
// change through the "language-changed" event, which the pages themselves send and receive.
import en from './locales/en.js';
import zh from './locales/zh.js';

export const STORAGE_KEY = 'parvilo_lang';

const dictionaries = { zh, en };

let currentLang = 'zh';
let userSetting = 'auto';
const listeners = new Set();

export function detectSystemLanguage() {
  const preferred =
    typeof navigator.language === 'string' ? navigator.language : (navigator.languages?.[0] ?? '');
  return String(preferred).toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export function resolveLanguage(setting) {
  return setting === 'zh' || setting === 'en' ? setting : detectSystemLanguage();
}

export function getLang() {
  return currentLang;
}

export function getUserLangSetting() {
  return userSetting;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export function t(key, params) {
  const dictionary = dictionaries[currentLang] ?? zh;
  let text = dictionary[key];
  if (text === undefined) {
    text = en[key] ?? zh[key] ?? key;
  }
  if (typeof text !== 'string' || !params || Object.keys(params).length === 0) {
    return text;
  }
  return text.replace(PLACEHOLDER, (whole, name) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole,
  );
}

// t() for a text that counts something: in English a count of exactly 1 takes the key's "_one"
// form ("1 item", "every day") when the dictionary has one; Chinese has no plural, so its "_one"
// rows repeat the plain text. `count` only picks the form; the placeholders come from `params`.
export function tn(key, count, params) {
  const one = `${key}_one`;
  const dictionary = dictionaries[currentLang] ?? zh;
  return Number(count) === 1 && Object.hasOwn(dictionary, one) ? t(one, params) : t(key, params);
}

// "title:quick.badge_title; placeholder:quick.placeholder" -> [[title, key], ...]; a pair
// without a colon or with an empty half is skipped.
function attributePairs(spec) {
  const pairs = [];
  for (const part of spec.split(';')) {
    const colon = part.indexOf(':');
    if (colon < 0) {
      continue;
    }
    const name = part.slice(0, colon).trim();
    const key = part.slice(colon + 1).trim();
    if (name && key) {
      pairs.push([name, key]);
    }
  }
  return pairs;
}

export function updateDomLanguage(root = document) {
  for (const element of root.querySelectorAll('[data-i18n]')) {
    const key = element.getAttribute('data-i18n');
    if (key) {
      element.textContent = t(key);
    }
  }
  for (const element of root.querySelectorAll('[data-i18n-attr]')) {
    const spec = element.getAttribute('data-i18n-attr');
    if (spec) {
      for (const [name, key] of attributePairs(spec)) {
        element.setAttribute(name, t(key));
      }
    }
  }
  // Only the dictionary's own markup reaches innerHTML here, with no placeholder filled.
  for (const element of root.querySelectorAll('[data-i18n-html]')) {
    const key = element.getAttribute('data-i18n-html');
    if (key) {
      element.innerHTML = t(key);
    }
  }
}

export function setLanguage(setting, { notify = true, persist = true } = {}) {
  userSetting = setting ? String(setting) : 'auto';
  currentLang = resolveLanguage(userSetting);
  if (persist) {
    try {
      localStorage.setItem(STORAGE_KEY, userSetting);
    } catch {
      // Storage that cannot be written behaves as if nothing were stored.
    }
  }
  document.documentElement.lang = currentLang === 'zh' ? 'zh-CN' : 'en';
  updateDomLanguage(document);
  document.documentElement.removeAttribute('data-translating');
  if (notify) {
    for (const listener of [...listeners]) {
      try {
        listener(currentLang, userSetting);
      } catch (error) {
        console.error('[i18n] listener error:', error);
      }
    }
  }
}

export function onLanguageChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function storedLanguageSetting() {
  try {
    return localStorage.getItem(STORAGE_KEY) || 'auto';
  } catch {
    return 'auto';
  }
}

// The program's setting as handed over before the first paint (boot-settings.js) wins over the
// page's own copy, which then follows it.
export function initI18n() {
  const handed = window.__TEKAMO_BOOT__?.language;
  setLanguage(handed || storedLanguageSetting(), { notify: false, persist: Boolean(handed) });
}
