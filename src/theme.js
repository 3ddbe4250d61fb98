// The theme of a page: "dark", "light" or "system" (the desktop's colour-scheme preference,
// followed while the page is open), shown through the root's data-theme attribute. The main
// page also keeps its preference under pv_theme, so it paints in the right colours at once.
export const THEME_STORAGE_KEY = 'pv_theme';

const systemDark = window.matchMedia('(prefers-color-scheme: dark)');
let preference = 'dark';

export function resolveTheme(choice) {
  if (choice === 'system') {
    return systemDark.matches ? 'dark' : 'light';
  }
  return choice === 'light' ? 'light' : 'dark';
}

export function themePreference() {
  return preference;
}

export function resolvedTheme() {
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
}

// Applies `choice` (empty means dark); with `store`, keeps it as the page's preference.
export function applyTheme(choice, { store = false } = {}) {
  preference = choice ? String(choice) : 'dark';
  if (store) {
    try {
      localStorage.setItem(THEME_STORAGE_KEY, preference);
    } catch {
      // Without storage the preference lives as long as the page.
    }
  }
  document.documentElement.setAttribute('data-theme', resolveTheme(preference));
}

// The program's setting as handed over before the first paint, else the page's own copy.
export function storedThemePreference() {
  if (window.__TEKAMO_BOOT__?.theme) {
    return window.__TEKAMO_BOOT__.theme;
  }
  try {
    return localStorage.getItem(THEME_STORAGE_KEY) || 'dark';
  } catch {
    return 'dark';
  }
}

systemDark.addEventListener('change', () => {
  if (preference === 'system') {
    document.documentElement.setAttribute('data-theme', resolveTheme(preference));
  }
});
