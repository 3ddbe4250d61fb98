// The main window's page: it wires the views to the models and the backend's events to both,
// and starts in a fixed order (language and theme first, the list only once the vault status is
// known). The views draw what the models announce (bus.js); none of them knows another. Which
// module is a model, a view or part of one is named in tests/e2e/module_preloads.test.mjs.
import { initAiMenu } from './ai_menu.js';
import { forgetEarlyAnswers, listen, windowLabel } from './bridge.js';
import { announce, on } from './bus.js';
import { initDetail } from './detail.js';
import { showToast } from './dom.js';
import { fmtBytes } from './helpers.js';
import { initHalo } from './halo.js';
import { getUserLangSetting, initI18n, setLanguage, t, tn } from './i18n.js';
import { refreshOpenStickies } from './item_actions.js';
import { load } from './items.js';
import { focusSearch, initList, placeChipSlider } from './list.js';
import { initLockScreen } from './lock.js';
import { failureToast, toast } from './notices.js';
import { initPassphraseDialog } from './passphrase.js';
import { acceptSettings, readSettings, refreshAiStatus, setMainFocused } from './preferences.js';
import { initRecycleBin } from './recycle.js';
import { initSettings } from './settings.js';
import { initSheets } from './sheets.js';
import { initShortcuts } from './shortcuts.js';
import { applyTheme, storedThemePreference } from './theme.js';
import { initTopbar } from './topbar.js';
import { isLocked, refreshSecurity } from './vault.js';

const APP_VERSION = '0.2.4';
console.log(`[Parvilo] Main window frontend v${APP_VERSION} initialized`);
window.APP_VERSION = APP_VERSION;
document.documentElement.dataset.window = windowLabel();

initI18n();
applyTheme(storedThemePreference(), { store: true });
on('notice', showToast);

// ---- the backend's events

const EVENTS = {
  'focus-search': () => {
    if (!isLocked()) {
      focusSearch();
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
  'main-focus-changed': (payload) => setMainFocused(payload === true),
  'settings-changed': (payload) => acceptSettings(payload),
  'cleanup-done': (removed) => {
    if (Number(removed) > 0) {
      load(false);
      toast(tn('toast.cleanup_success', removed, { n: Number(removed) }));
    } else {
      toast(t('toast.no_cleanup_needed'));
    }
    announce('storage');
  },
  'cleanup-error': (text) => failureToast(t('settings.cleanup_failed'), text),
  'cleanup-off': () => toast(t('toast.cleanup_disabled')),
  'backup-done': (info) => {
    const bytes = fmtBytes(info?.bytes);
    const items = info?.items ?? 0;
    toast(tn('toast.backup_success', items, { items, bytes }), 2600);
    announce('backups');
  },
  'backup-failed': (text) => failureToast(t('toast.auto_backup_failed'), text, 8000),
  'drive-linked': () => {
    announce('drive');
    toast(t('toast.drive_linked'), 4000);
  },
  'drive-uploaded': (info) => {
    const kept = info?.remote_kept ?? 0;
    toast(tn('toast.drive_uploaded', kept, { name: info?.name ?? '', kept }), 3000);
  },
  'drive-failed': (text) => failureToast('Drive：', text, 8000),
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

// ---- start-up

async function start() {
  initLockScreen();
  initPassphraseDialog();
  initRecycleBin();
  initList();
  initDetail();
  initTopbar();
  initSheets();
  initSettings();
  initAiMenu();
  initHalo();
  initShortcuts();

  // Everything the list depends on is known before its first request; a locked vault never
  // sees a failed read.
  try {
    await Promise.all([readSettings(), refreshAiStatus(), refreshSecurity(), refreshOpenStickies()]);
  } finally {
    forgetEarlyAnswers();
  }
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
