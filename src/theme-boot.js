// Runs before the first paint: the stored theme preference picks the colours, so a light page
// never flashes dark (main.js applies the same rule again and keeps following it).
(() => {
  let preference = 'dark';
  try {
    preference = localStorage.getItem('pv_theme') || 'dark';
  } catch {
    // No storage: the default.
  }
  const light =
    preference === 'light' ||
    (preference === 'system' && !window.matchMedia('(prefers-color-scheme: dark)').matches);
  document.documentElement.setAttribute('data-theme', light ? 'light' : 'dark');
})();
