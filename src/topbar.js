// The top bar of the main page: new item, always on top (with its badge and the accent line),
// the theme button, and the window's opacity under the pointer while it is on top and
// translucent. The search box belongs to the list.
import { invoke } from './bridge.js';
import { on } from './bus.js';
import { $ } from './dom.js';
import { openQuick } from './item_actions.js';
import { toggleAlwaysOnTop, toggleTheme } from './preferences.js';
import { page } from './store.js';

function syncAlwaysOnTop() {
  const pinned = Boolean(page.cfg?.always_on_top);
  $('app').classList.toggle('pinned-top', pinned);
  $('btn-always-top').classList.toggle('active', pinned);
  $('pin-status-chip').hidden = !pinned;
}

// While on top and translucent, the window is opaque under the pointer.
function followPointerOpacity(inside) {
  const cfg = page.cfg;
  if (!cfg?.always_on_top || !cfg.blur_translucent || page.mainFocused) {
    return;
  }
  const alphaPct = inside ? 100 : (cfg.blur_opacity ?? 80);
  invoke('set_window_opacity', { alphaPct }).catch(() => {});
}

export function initTopbar() {
  $('btn-new').addEventListener('click', openQuick);
  $('btn-always-top').addEventListener('click', () => toggleAlwaysOnTop());
  $('pin-status-chip').addEventListener('click', () => toggleAlwaysOnTop(false));
  $('btn-theme-toggle').addEventListener('click', toggleTheme);
  document.documentElement.addEventListener('pointerenter', () => followPointerOpacity(true));
  document.documentElement.addEventListener('pointerleave', () => followPointerOpacity(false));
  on('settings', syncAlwaysOnTop);
}
