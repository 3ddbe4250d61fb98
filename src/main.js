// The main window's page: start-up in a fixed order (language and theme first, the list only
// once the vault status is known), the top bar, the backend's events and the page-wide keys.
import { initActions, refreshOpenStickies } from './actions.js';
import { invoke, listen, windowLabel } from './bridge.js';
import { renderDetail } from './detail.js';
import { $, showToast } from './dom.js';
import { errorText } from './errors.js';
import { fmtBytes, wellFormed } from './helpers.js';
import {
  getUserLangSetting,
  initI18n,
  onLanguageChange,
  setLanguage,
  storedLanguageSetting,
  t,
} from './i18n.js';
import {
  initList,
  load,
  placeChipSlider,
  renderList,
  selectedItem,
  updateStatusCount,
} from './list.js';
import { forgetDevice, initLockScreen, lockNow, refreshSecurity } from './lock.js';
import {
  initPassphraseDialog,
  openPass,
  renderPassOnLanguageChange,
  setVaultHooks,
} from './passphrase.js';
import { initRecycleBin, recycleOpen, renderRecycle } from './recycle.js';
import { initHalo } from './halo.js';
import { initAiMenu } from './ai_menu.js';
import { on } from './bus.js';
import { toast } from './notices.js';
import {
  initSettings,
  onSettingsLanguage,
  openSettings,
  refreshBackups,
  refreshDrive,
  refreshStorage,
  renderSettings,
  settingsOpen,
} from './settings.js';
import { refreshAiStatus, toggleTheme } from './preferences.js';
import { initSheets } from './sheets.js';
import { isLocked, page, state } from './state.js';
import { applyTheme, storedThemePreference } from './theme.js';

const APP_VERSION = '0.2.4';
console.log(`[Parvilo] Main window frontend v${APP_VERSION} initialized`);
window.APP_VERSION = APP_VERSION;
document.documentElement.dataset.window = windowLabel();

initI18n();
applyTheme(storedThemePreference(), { store: true });
on('notice', showToast);

// ---- top bar

function syncAlwaysOnTop() {
  const on = Boolean(page.cfg?.always_on_top);
  $('app').classList.toggle('pinned-top', on);
  $('btn-always-top').classList.toggle('active', on);
  $('pin-status-chip').hidden = !on;
}

async function toggleAlwaysOnTop(forced) {
  const enabled = forced ?? !page.cfg?.always_on_top;
  try {
    page.cfg = await invoke('set_main_always_on_top', { enabled });
    syncAlwaysOnTop();
    toast(enabled ? '主窗口已置顶桌面 (Alt+T)' : '已取消主窗口置顶');
  } catch (error) {
    toast(`切换置顶失败：${errorText(error)}`);
  }
}

function openQuick() {
  invoke('open_quick').catch(() => {});
}

async function createFromQuery(text) {
  const content = text.trim();
  if (!content) {
    return;
  }
  try {
    await invoke('create_item', { content: wellFormed(content), typeHint: null });
  } catch (error) {
    toast(`保存失败：${errorText(error)}`);
    return;
  }
  $('search').value = '';
  state.query = '';
  load(false);
  toast(t('common.saved'));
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

function initTopbar() {
  $('btn-new').addEventListener('click', openQuick);
  $('btn-always-top').addEventListener('click', () => toggleAlwaysOnTop());
  $('pin-status-chip').addEventListener('click', () => toggleAlwaysOnTop(false));
  $('btn-theme-toggle').addEventListener('click', async () => {
    await toggleTheme();
    if (settingsOpen()) {
      renderSettings();
    }
  });
  document.documentElement.addEventListener('pointerenter', () => followPointerOpacity(true));
  document.documentElement.addEventListener('pointerleave', () => followPointerOpacity(false));
}

// ---- language

function onLanguageChanged() {
  renderList(false);
  renderDetail(selectedItem());
  updateStatusCount();
  renderPassOnLanguageChange();
  if (recycleOpen()) {
    renderRecycle();
  }
  onSettingsLanguage();
  requestAnimationFrame(() => placeChipSlider(false));
}

// ---- start-up

async function readSettings() {
  try {
    page.cfg = await invoke('get_settings');
  } catch {
    return;
  }
  if (page.cfg?.theme) {
    applyTheme(page.cfg.theme, { store: true });
  }
  syncAlwaysOnTop();
  const language = page.cfg?.language;
  if (language && language !== 'auto' && language !== storedLanguageSetting()) {
    setLanguage(language, { notify: false, persist: true });
  }
}

const EVENTS = {
  'focus-search': () => {
    if (!isLocked()) {
      $('search').focus();
      $('search').select();
    }
  },
  'language-changed': (payload) => {
    const lang = payload?.lang;
    if (typeof lang === 'string' && lang !== getUserLangSetting()) {
      setLanguage(lang, { notify: true, persist: true });
    }
    placeChipSlider(false);
  },
  'items-changed': () => {
    if (!isLocked()) {
      load(false);
    }
  },
  'stickies-changed': () => refreshOpenStickies(),
  'main-focus-changed': (payload) => {
    page.mainFocused = payload === true;
  },
  'settings-changed': (payload) => {
    if (payload && typeof payload === 'object') {
      page.cfg = payload;
      if (payload.theme) {
        applyTheme(payload.theme, { store: true });
      }
      syncAlwaysOnTop();
    }
  },
  'cleanup-done': (removed) => {
    if (Number(removed) > 0) {
      load(false);
      toast(t('toast.cleanup_success', { n: Number(removed) }));
    } else {
      toast(t('toast.no_cleanup_needed'));
    }
    if (settingsOpen()) {
      refreshStorage().then(renderSettings);
    }
  },
  'cleanup-error': (text) => toast(`清理失败：${errorText(text)}`),
  'cleanup-off': () => toast('自动清理已关闭，未删除任何图片'),
  'backup-done': (info) => {
    const bytes = fmtBytes(info?.bytes);
    toast(t('toast.backup_success', { items: info?.items ?? 0, bytes }), 2600);
    refreshBackups().then(() => settingsOpen() && renderSettings());
  },
  'backup-failed': (text) => toast(`自动备份失败：${errorText(text)}`, 8000),
  'drive-linked': () => {
    refreshDrive().then(() => settingsOpen() && renderSettings());
    toast(t('toast.drive_linked'), 4000);
  },
  'drive-uploaded': (info) => {
    const kept = info?.remote_kept ?? 0;
    toast(t('toast.drive_uploaded', { name: info?.name ?? '', kept }), 3000);
  },
  'drive-failed': (text) => toast(`Drive：${errorText(text)}`, 8000),
};

async function registerEvents() {
  await Promise.all(
    Object.entries(EVENTS).map(([name, react]) =>
      listen(name, (event) => react(event.payload)).catch((error) =>
        console.error(`cannot listen to ${name}:`, error),
      ),
    ),
  );
}

async function start() {
  initLockScreen();
  initPassphraseDialog();
  initRecycleBin();
  initList({ createFromQuery, openQuick });
  initTopbar();
  initSheets();
  initSettings({
    syncAlwaysOnTop,
    openPass,
    lockNow,
    forgetDevice,
    setPendingRestore: (path) => {
      page.pendingRestore = path;
    },
  });
  setVaultHooks({ redrawSettings: renderSettings, refreshBackups, refreshStorage });
  initAiMenu();
  initHalo();
  onLanguageChange(onLanguageChanged);
  initActions({ toggleAlwaysOnTop });
  renderDetail(null);
  requestAnimationFrame(() => placeChipSlider(false));

  // Everything the list depends on is known before its first request; a locked vault never
  // sees a failed read.
  await Promise.all([readSettings(), refreshAiStatus(), refreshSecurity(), refreshOpenStickies()]);
  if (!isLocked()) {
    await load(false);
  }
  await registerEvents();
  document.documentElement.dataset.ready = '1';
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
