// The sticky-note page until its own script arrives: the bridge, the window label, and the
// language and theme hooks every page has.
import { invoke, listen, windowLabel } from './bridge.js';
import { typeName } from './helpers.js';
import { initI18n, setLanguage } from './i18n.js';
import { applyTheme } from './theme.js';

initI18n();

const label = windowLabel();
const isSticky = label.startsWith('sticky-');
const shown = document.getElementById('window-label');
shown.textContent = label;
document.documentElement.dataset.window = label;

function followSettings(cfg) {
  if (cfg && typeof cfg === 'object' && 'theme' in cfg) {
    applyTheme(cfg.theme);
  }
}

// A sticky note takes the record's language when it opens (without storing it) and otherwise
// keeps the stored choice.
async function start() {
  try {
    const cfg = await invoke('get_settings');
    followSettings(cfg);
    if (isSticky && cfg?.language && cfg.language !== 'auto') {
      setLanguage(cfg.language, { notify: false, persist: false });
    }
  } catch {
    applyTheme('dark');
  }
  const waits = [listen('settings-changed', (event) => followSettings(event.payload))];
  if (isSticky) {
    const id = Number(new URLSearchParams(location.search).get('id'));
    const type = document.getElementById('sticky-type');
    if (type && Number.isFinite(id) && id > 0) {
      invoke('get_item', { id }).then(
        (item) => {
          type.textContent = typeName(item?.type);
        },
        () => {},
      );
    }
  }
  await Promise.all(waits.map((wait) => wait.catch(() => {})));
  document.documentElement.dataset.ready = '1';
}

start();
