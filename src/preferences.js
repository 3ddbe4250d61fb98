// The settings model: the settings record as the backend last gave it (every change saves the
// whole record and takes the answer), the theme and the language (which every window follows),
// the main window's always-on-top, and the AI status the settings sheet shows. A new record is
// announced as "settings"; the theme button's switch also as "theme".
import { emit, invoke } from './bridge.js';
import { announce } from './bus.js';
import { setLanguage, storedLanguageSetting, t } from './i18n.js';
import { failureToast, toast } from './notices.js';
import { page } from './store.js';
import { applyTheme, resolvedTheme } from './theme.js';

export function setSettings(cfg) {
  page.cfg = cfg;
  announce('settings');
}

// The record at start: its theme, and its language when it differs from this window's.
export async function readSettings() {
  let cfg;
  try {
    cfg = await invoke('get_settings');
  } catch {
    return;
  }
  if (cfg?.theme) {
    applyTheme(cfg.theme, { store: true });
  }
  setSettings(cfg);
  const language = cfg?.language;
  if (language && language !== 'auto' && language !== storedLanguageSetting()) {
    setLanguage(language, { notify: false, persist: true });
  }
}

// The record another window (or the backend) saved.
export function acceptSettings(cfg) {
  if (!cfg || typeof cfg !== 'object') {
    return;
  }
  if (cfg.theme) {
    applyTheme(cfg.theme, { store: true });
  }
  setSettings(cfg);
}

// Sends the whole record; the answer replaces it. After a failure the record is read back, so
// the page never shows a value the backend did not store.
export async function saveCfg() {
  try {
    setSettings(await invoke('update_settings', { cfg: page.cfg }));
    return true;
  } catch (error) {
    failureToast(t('common.save_failed'), error);
    try {
      setSettings(await invoke('get_settings'));
    } catch {
      // The record stays as it was.
    }
    return false;
  }
}

// The theme button: between the light and dark look, never to "system".
export async function toggleTheme() {
  const next = resolvedTheme() === 'light' ? 'dark' : 'light';
  applyTheme(next, { store: true });
  if (page.cfg) {
    page.cfg.theme = next;
    await saveCfg();
  }
  toast(t(next === 'light' ? 'toast.theme_light' : 'toast.theme_dark'));
  announce('theme');
}

// The user picks a language: this window first, then every other one, then the record.
export async function chooseLanguage(lang) {
  setLanguage(lang, { notify: true, persist: true });
  try {
    await emit('language-changed', { lang });
  } catch {
    // The other windows take the stored choice when they next start.
  }
  if (page.cfg) {
    page.cfg.language = lang;
    return saveCfg();
  }
  return true;
}

// The main window above all others, or (`forced`) as given.
export async function toggleAlwaysOnTop(forced) {
  const enabled = forced ?? !page.cfg?.always_on_top;
  try {
    setSettings(await invoke('set_main_always_on_top', { enabled }));
  } catch (error) {
    failureToast(t('toast.on_top_failed'), error);
    return;
  }
  toast(t(enabled ? 'toast.on_top_on' : 'toast.on_top_off'));
}

// Whether the main window has the focus (its opacity under the pointer depends on it).
export function setMainFocused(focused) {
  page.mainFocused = focused;
}

// The AI channel and quota the settings sheet shows; null when it cannot be read.
export async function refreshAiStatus() {
  try {
    page.aiStatus = await invoke('get_ai_status');
  } catch {
    console.error('Failed to fetch AI status');
    page.aiStatus = null;
  }
}
