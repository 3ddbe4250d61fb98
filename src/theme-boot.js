// Runs before the first paint: the theme setting the program handed the page (boot-settings.js,
// loaded just before), else the stored preference, picks the colours, so a light page never
// flashes dark (main.js applies the same rule again and keeps following it).
(() => {
  let preference = window.__TEKAMO_BOOT__?.theme || 'dark';
  if (!window.__TEKAMO_BOOT__?.theme) {
    try {
      preference = localStorage.getItem('pv_theme') || 'dark';
    } catch {
      // No storage: the default.
    }
  }
  const light =
    preference === 'light' ||
    (preference === 'system' && !window.matchMedia('(prefers-color-scheme: dark)').matches);
  document.documentElement.setAttribute('data-theme', light ? 'light' : 'dark');

  // The markup is written in Chinese: a page in another language keeps its text out of sight
  // until i18n.js has put its own words in (it clears the mark).
  let language = window.__TEKAMO_BOOT__?.language;
  if (!language) {
    try {
      language = localStorage.getItem('parvilo_lang');
    } catch {
      // No storage: the system's language.
    }
  }
  const chinese =
    language === 'zh' ||
    (language !== 'en' && String(navigator.language).toLowerCase().startsWith('zh'));
  if (!chinese) {
    document.documentElement.setAttribute('data-translating', '');
  }
})();
