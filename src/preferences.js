// Settings the main page changes from more than one place: the whole record saved at once,
// the theme and the language (which every window follows), and the AI status it shows.
import { emit, invoke } from './bridge.js';
import { errorText } from './errors.js';
import { setLanguage } from './i18n.js';
import { toast } from './notices.js';
import { applyTheme, resolvedTheme } from './theme.js';
import { page } from './state.js';

// Sends the whole record; the answer replaces it. After a failure the record is read back, so
// the page never shows a value the backend did not store.
export async function saveCfg() {
  try {
    page.cfg = await invoke('update_settings', { cfg: page.cfg });
    return true;
  } catch (error) {
    toast(`保存失败：${errorText(error)}`);
    try {
      page.cfg = await invoke('get_settings');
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
  toast(next === 'light' ? '已切换：纸感浅色主题' : '已切换：极客青蓝深色主题');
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

// The AI channel and quota the settings sheet shows; null when it cannot be read.
export async function refreshAiStatus() {
  try {
    page.aiStatus = await invoke('get_ai_status');
  } catch {
    console.error('Failed to fetch AI status');
    page.aiStatus = null;
  }
}
