// The settings sheet: a section navigation beside one scrolling body that holds every user
// setting and the actions that belong to them (vault, image clean-up, backups, the cloud
// drive, the data folder). A change always sends the whole settings record; a failed save
// redraws from the record read back, so the sheet never shows a value that was not stored.
// Its building blocks are in settings_parts.js, its AI section in settings_ai.js.
import { invoke } from './bridge.js';
import { on } from './bus.js';
import { $, button, element } from './dom.js';
import { needsArchivePassphrase, shownMessage } from './errors.js';
import { fmtBytes, markupText } from './helpers.js';
import { onLanguageChange, storedLanguageSetting, t, tn } from './i18n.js';
import { load } from './items.js';
import { failureToast, restoreNotice, toast } from './notices.js';
import { chooseLanguage, refreshAiStatus, saveCfg, setSettings } from './preferences.js';
import { initAiSection, renderAiSection } from './settings_ai.js';
import {
  actionButton,
  foot,
  group,
  row,
  selectControl,
  setSwitchLook,
  switchControl,
} from './settings_parts.js';
import { closeSheet, openSheet } from './sheets.js';
import { page } from './store.js';
import { applyTheme } from './theme.js';
import { askForPassphrase, forgetDevice, lock, refreshSecurity } from './vault.js';

// The cloud folder's name is the backend's (data, not a label); this is its default.
const DRIVE_FALLBACK = Object.freeze({ linked: false, proxy: null, folder: '塔卡墨备份' });
const SHOWN_BACKUPS = 5;

// Figures read at each opening; a failed read leaves the fallback.
let storage = null;
let backups = [];
let driveSt = { ...DRIVE_FALLBACK };

const SECTIONS = [
  ['sec', 'settings.nav_security', 'settings.sec_title'],
  ['cache', 'settings.nav_cache', 'settings.cache_title'],
  ['bg', 'settings.nav_bg', 'settings.bg_title'],
  ['ai', 'settings.nav_ai', 'ai.settings_title'],
  ['clip', 'settings.nav_clip', 'settings.clip_title'],
  ['backup', 'settings.nav_backup', 'settings.backup_title'],
  ['cloud', 'settings.nav_cloud', 'settings.cloud_title'],
  ['data', 'settings.nav_data', 'settings.data_title'],
];

// ---- formatting

function two(n) {
  return String(n).padStart(2, '0');
}

function fmtWhen(stamp) {
  if (!stamp) {
    return '';
  }
  const time = new Date(stamp);
  if (Number.isNaN(time.getTime())) {
    return '';
  }
  return (
    `${time.getFullYear()}-${two(time.getMonth() + 1)}-${two(time.getDate())} ` +
    `${two(time.getHours())}:${two(time.getMinutes())}`
  );
}

// ---- sections

function securitySection(node) {
  const sec = page.sec;
  if (!sec.enabled) {
    node.append(
      row(
        t('settings.sec_local_enc'),
        t('settings.sec_disabled_hint'),
        actionButton('sec-enable', t('settings.sec_set_pass'), { primary: true }),
      ),
    );
    return;
  }
  const hint = t('settings.sec_status_enabled', {
    unlockedState: t(
      sec.unlocked ? 'settings.sec_unlocked_session' : 'settings.sec_locked_session',
    ),
    rememberedState: sec.remembered ? t('settings.sec_remembered_hint') : '',
  });
  node.append(
    row(
      t('settings.sec_local_enc'),
      hint,
      actionButton('sec-pass', t('settings.sec_change_pass')),
      sec.unlocked ? actionButton('sec-lock', t('settings.sec_lock_now')) : null,
      actionButton('sec-off', t('settings.sec_turn_off'), { danger: true }),
    ),
    row(
      t('settings.sec_remember_device'),
      t(sec.remembered ? 'settings.sec_remembered_desc' : 'settings.sec_not_remembered_desc'),
      sec.remembered ? actionButton('sec-forget', t('settings.sec_forget_device')) : null,
    ),
    foot(t('settings.sec_enc_scope_foot')),
  );
}

function cacheSection(node, cfg) {
  const days = [[0, t('settings.opt_off')]];
  for (const n of [7, 30, 90, 180]) {
    days.push([n, t('settings.opt_days', { n })]);
  }
  const usage = storage
    ? tn('settings.cache_stat', storage.images, {
        count: storage.images ?? 0,
        bytes: fmtBytes(storage.image_bytes),
      })
    : t('settings.cache_calculating');
  node.append(
    row(
      t('settings.cache_auto_clean'),
      t(
        cfg.image_cleanup_days > 0
          ? 'settings.cache_auto_clean_hint_on'
          : 'settings.cache_auto_clean_hint_off',
      ),
      selectControl('image_cleanup_days', days, cfg.image_cleanup_days),
    ),
    row(
      t('settings.cache_current_usage'),
      usage,
      actionButton('clean', t('settings.cache_clean_now'), { primary: true }),
      actionButton('open-images', t('settings.cache_open_folder')),
    ),
  );
}

function switchRow(cfg, key, nameKey, hintKey) {
  return row(t(nameKey), t(hintKey), switchControl(key, cfg[key]));
}

function appearanceSection(node, cfg) {
  const languages = [
    ['auto', t('settings.lang_opt_auto')],
    ['zh', t('settings.lang_opt_zh')],
    ['en', t('settings.lang_opt_en')],
  ];
  const language = cfg.language || storedLanguageSetting() || 'auto';
  const themes = [
    ['dark', t('settings.theme_dark')],
    ['light', t('settings.theme_light')],
    ['system', t('settings.theme_system')],
  ];
  const opacities = [70, 80, 90].map((n) => [n, `${n}%`]);
  const portable = Boolean(storage?.portable);
  node.append(
    row(
      t('settings.lang_row_title'),
      t('settings.lang_row_hint'),
      selectControl('language', languages, language, 'set-lang'),
    ),
    row(
      t('settings.theme_title'),
      t('settings.theme_hint'),
      selectControl('theme', themes, cfg.theme || 'dark', 'set-theme'),
    ),
    switchRow(cfg, 'always_on_top', 'settings.always_on_top_name', 'settings.always_on_top_hint'),
    switchRow(
      cfg,
      'blur_translucent',
      'settings.blur_translucent_name',
      'settings.blur_translucent_hint',
    ),
    row(
      t('settings.blur_opacity_name'),
      t('settings.blur_opacity_hint'),
      selectControl('blur_opacity', opacities, cfg.blur_opacity ?? 80),
    ),
    switchRow(
      cfg,
      'sticky_privacy_blur',
      'settings.sticky_privacy_name',
      'settings.sticky_privacy_hint',
    ),
    // A portable copy never touches the system's start at login.
    row(
      t('settings.autostart_name'),
      t(portable ? 'settings.autostart_portable_hint' : 'settings.autostart_hint'),
      switchControl('autostart', !portable && cfg.autostart, portable),
    ),
    switchRow(cfg, 'close_to_tray', 'settings.close_to_tray_name', 'settings.close_to_tray_hint'),
    switchRow(cfg, 'hotkey_enabled', 'settings.hotkey_name', 'settings.hotkey_hint'),
    switchRow(cfg, 'quick_hide_after_save', 'settings.quick_hide_name', 'settings.quick_hide_hint'),
  );
}

function clipboardSection(node, cfg) {
  const options = [[0, t('settings.opt_no_clear')]];
  for (const n of [15, 30, 60, 120]) {
    options.push([n, t('settings.opt_secs', { n })]);
  }
  node.append(
    row(
      t('settings.clip_auto_clear'),
      t('settings.clip_clear_hint'),
      selectControl('clipboard_clear_secs', options, cfg.clipboard_clear_secs),
    ),
  );
}

function autoBackupTime(hours) {
  const h = Number(hours) || 0;
  if (h >= 24) {
    const days = Math.round(h / 24);
    return tn('settings.interval_days', days, { n: days });
  }
  return tn('settings.interval_hours', h, { n: h });
}

function backupRows(node) {
  for (const [index, entry] of backups.slice(0, SHOWN_BACKUPS).entries()) {
    const restore = button('set-btn', t('settings.backup_restore_btn'));
    restore.dataset.restoreIdx = String(index);
    const hint = `${fmtWhen(entry.created_at)} · ${fmtBytes(entry.bytes)}`;
    const line = row(entry.name ?? '', hint, restore);
    line.classList.add('backup-entry');
    node.append(line);
  }
}

function backupSection(node, cfg) {
  const vaultOn = Boolean(page.sec.enabled);
  const keep = [[0, t('settings.opt_no_prune')]];
  for (const n of [3, 7, 14, 30]) {
    keep.push([n, t('settings.opt_copies', { n })]);
  }
  const dirText = cfg.backup_dir || t('settings.backup_dir_empty_hint');
  const dirHint = element('div', 'hint path', dirText);
  node.append(
    row(
      t('settings.backup_dir'),
      dirHint,
      actionButton(
        'pick-backup',
        t(cfg.backup_dir ? 'settings.backup_dir_change' : 'settings.backup_dir_choose'),
      ),
    ),
    row(
      t('settings.backup_keep_title'),
      t('settings.backup_keep_hint'),
      selectControl('backup_keep', keep, cfg.backup_keep),
    ),
    row(
      t('settings.backup_now_title'),
      t(vaultOn ? 'settings.backup_now_hint_enc' : 'settings.backup_now_hint_unenc'),
      actionButton('backup-now', t('settings.backup_now_btn'), { primary: true }),
    ),
    row(
      t('settings.backup_auto_title'),
      vaultOn
        ? t('settings.backup_auto_hint_on', { time: autoBackupTime(cfg.backup_auto_hours) })
        : t('settings.backup_auto_hint_need_enc'),
      switchControl('backup_auto', cfg.backup_auto, !vaultOn),
    ),
  );
  if (cfg.backup_auto && vaultOn) {
    const intervals = [
      [6, t('settings.opt_hours', { n: 6 })],
      [12, t('settings.opt_hours', { n: 12 })],
      [24, t('settings.opt_everyday')],
      [72, t('settings.opt_days', { n: 3 })],
      [168, t('settings.opt_everyweek')],
    ];
    node.append(
      row(
        t('settings.backup_interval_title'),
        t('settings.backup_interval_hint'),
        selectControl('backup_auto_hours', intervals, cfg.backup_auto_hours),
      ),
    );
  }
  backupRows(node);
  if (backups.length === 0 && cfg.backup_dir) {
    node.append(foot(t('settings.backup_no_files')));
  }
  node.append(foot(t('settings.backup_foot')));
}

function customDriveBlock() {
  const block = element('details', 'drive-custom-config');
  block.append(element('summary', '', t('settings.cloud_custom_toggle')));
  const input = (id, type, placeholder) => {
    const node = element('input', 'set-input mono');
    node.id = id;
    node.type = type;
    node.placeholder = placeholder;
    node.autocomplete = 'off';
    node.spellcheck = false;
    return node;
  };
  block.append(
    row(
      t('settings.cloud_cid_name'),
      t('settings.cloud_cid_hint'),
      input('drive-cid', 'text', t('settings.cloud_cid_ph')),
    ),
    row(
      t('settings.cloud_csec_name'),
      t('settings.cloud_csec_hint'),
      input('drive-csec', 'password', t('settings.cloud_csec_ph')),
    ),
    element('div', 'set-actions'),
  );
  block.lastChild.append(actionButton('drive-bind-custom', t('settings.cloud_custom_auth_btn')));
  return block;
}

function cloudSection(node) {
  if (driveSt.linked) {
    node.append(
      row(
        t('settings.cloud_name'),
        t('settings.cloud_bound_hint', { folder: driveSt.folder ?? DRIVE_FALLBACK.folder }),
        actionButton('drive-test', t('settings.cloud_test_btn')),
        actionButton('drive-upload', t('settings.cloud_upload_now'), { primary: true }),
        actionButton('drive-unlink', t('settings.cloud_unlink'), { danger: true }),
      ),
    );
  } else {
    node.append(
      row(
        t('settings.cloud_name'),
        t('settings.cloud_unbound_hint'),
        actionButton('drive-bind-quick', t('settings.cloud_bind_btn'), { primary: true }),
      ),
      customDriveBlock(),
    );
  }
  node.append(
    foot(
      driveSt.proxy
        ? t('settings.cloud_proxy_detect', { proxy: driveSt.proxy })
        : t('settings.cloud_proxy_none'),
    ),
  );
}

function dataSection(node) {
  const usage = storage
    ? tn('settings.data_usage', storage.items, {
        items: storage.items ?? 0,
        bytes: fmtBytes(storage.db_bytes),
      })
    : t('settings.cache_calculating');
  let where = 'settings.data_default_loc';
  if (storage?.portable) {
    where = 'settings.data_portable_loc';
  } else if (storage?.custom) {
    where = 'settings.data_custom_loc';
  }
  node.append(
    row(
      t('settings.data_local_storage'),
      usage,
      actionButton('open-data', t('settings.data_open_dir')),
    ),
    row(
      t('settings.data_location'),
      t(where),
      actionButton('change-dir', t('settings.data_change_loc_btn'), {
        disabled: Boolean(storage?.portable),
      }),
    ),
  );
  if (storage?.data_dir) {
    const path = foot(storage.data_dir);
    path.classList.add('path');
    node.append(path);
  }
  if (storage?.location_missing) {
    const warn = foot('', true);
    // The dictionary text carries a line break; the path inside it is escaped.
    warn.innerHTML = markupText('settings.data_missing_warn', { path: storage.location_missing });
    node.append(warn);
  }
}

// ---- drawing and navigation

function settingsOpen() {
  return $('settings-mask')?.classList.contains('show') ?? false;
}

function renderSettings() {
  const cfg = page.cfg;
  if (!cfg) {
    return;
  }
  const body = $('set-body');
  const scroll = body.scrollTop;
  const draw = {
    sec: securitySection,
    cache: cacheSection,
    bg: appearanceSection,
    ai: (node) => renderAiSection(node, renderSettings),
    clip: clipboardSection,
    backup: backupSection,
    cloud: cloudSection,
    data: dataSection,
  };
  const groups = SECTIONS.map(([key, , heading]) => {
    const node = group(key, heading);
    draw[key](node, cfg);
    return node;
  });
  body.replaceChildren(...groups);
  body.scrollTop = scroll;
  buildNav();
}

function buildNav() {
  const nav = $('set-nav');
  const slider = $('set-nav-slider');
  const buttons = SECTIONS.map(([key, label]) => {
    const node = button('set-nav-item', t(label));
    node.dataset.goto = key;
    return node;
  });
  nav.replaceChildren(slider, ...buttons);
  requestAnimationFrame(() => updateNav(false));
}

// The section last chosen in the sidebar, until the user scrolls by hand: a section near the
// end cannot reach the top of the body, and the bottom alone would mark the last one.
let chosenSection = null;

function currentSection(body) {
  const groups = [...body.querySelectorAll('.set-group')];
  if (groups.length === 0) {
    return null;
  }
  if (body.scrollTop + body.clientHeight >= body.scrollHeight - 2) {
    const chosen = groups.find((node) => node.dataset.sec === chosenSection);
    const chosenInView =
      chosen && chosen.getBoundingClientRect().top >= body.getBoundingClientRect().top - 2;
    return chosenInView ? chosen : groups[groups.length - 1];
  }
  const top = body.getBoundingClientRect().top;
  let current = groups[0];
  for (const node of groups) {
    if (node.getBoundingClientRect().top - top <= 24) {
      current = node;
    }
  }
  return current;
}

function updateNav(animate = true) {
  const body = $('set-body');
  const section = currentSection(body);
  if (!section) {
    return;
  }
  const key = section.dataset.sec;
  let active = null;
  for (const node of $('set-nav').querySelectorAll('.set-nav-item')) {
    const on = node.dataset.goto === key;
    node.classList.toggle('active', on);
    if (on) {
      active = node;
    }
  }
  const slider = $('set-nav-slider');
  if (active) {
    if (!animate) {
      slider.style.transition = 'none';
    }
    slider.style.transform = `translateY(${active.offsetTop}px)`;
    slider.style.height = `${active.offsetHeight}px`;
    if (!animate) {
      // Reading the layout commits the jump before the transition comes back.
      void slider.offsetHeight;
      slider.style.transition = '';
    }
  }
  const label = SECTIONS.find(([name]) => name === key)?.[1];
  $('set-head-title').textContent = label ? t(label) : t('settings.title');
}

function scrollToSection(key) {
  const body = $('set-body');
  const section = body.querySelector(`.set-group[data-sec="${key}"]`);
  if (!section) {
    return;
  }
  const offset =
    section.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
  body.scrollTo({ top: Math.max(0, offset - 6), behavior: 'smooth' });
}

// ---- reading the figures

async function readStorage() {
  try {
    storage = await invoke('storage_info');
  } catch {
    storage = null;
  }
}

async function refreshBackups() {
  try {
    const list = await invoke('backup_list');
    backups = Array.isArray(list) ? list : [];
  } catch {
    backups = [];
  }
}

async function readDrive() {
  try {
    driveSt = { ...DRIVE_FALLBACK, ...(await invoke('drive_status')) };
  } catch {
    driveSt = { ...DRIVE_FALLBACK };
  }
}

async function openSettings() {
  openSheet('settings-mask');
  chosenSection = null;
  $('set-body').scrollTop = 0;
  try {
    setSettings(await invoke('get_settings'));
  } catch (error) {
    failureToast(t('settings.load_failed'), error);
  }
  await Promise.all([
    readStorage(),
    refreshSecurity(),
    refreshBackups(),
    readDrive(),
    refreshAiStatus(),
  ]);
  renderSettings();
  $('set-body').scrollTop = 0;
}

function closeSettings() {
  closeSheet('settings-mask');
}

// ---- changing settings

async function save() {
  const saved = await saveCfg();
  if (!saved) {
    renderSettings();
  }
  return saved;
}

async function onToggle(node) {
  const key = node.dataset.toggle;
  if (node.disabled || !page.cfg) {
    return;
  }
  page.cfg[key] = !page.cfg[key];
  setSwitchLook(node, page.cfg[key]);
  const saved = await save();
  if (!saved) {
    return;
  }
  setSwitchLook(node, page.cfg[key]);
  if (key === 'backup_auto') {
    renderSettings();
  }
}

async function onSelect(node) {
  const key = node.dataset.select;
  if (!page.cfg) {
    return;
  }
  const value = node.value;
  if (key === 'language') {
    page.cfg.language = value;
    if (!(await chooseLanguage(value))) {
      renderSettings();
    }
    return;
  }
  if (key === 'theme') {
    page.cfg.theme = value;
    applyTheme(value, { store: true });
    await save();
    return;
  }
  page.cfg[key] = Number(value);
  const saved = await save();
  if (saved && (key === 'image_cleanup_days' || key === 'backup_auto_hours')) {
    renderSettings();
  }
}

// ---- actions

// Runs `work` with the button disabled and showing `busyText`; a failure gives the button its
// label back (a success usually redraws the sheet).
async function busy(node, busyText, work) {
  const label = node.textContent;
  node.disabled = true;
  node.textContent = busyText;
  try {
    return await work();
  } catch (error) {
    node.disabled = false;
    node.textContent = label;
    throw error;
  }
}

async function cleanImages(node) {
  let reply;
  try {
    reply = await busy(node, t('settings.cleaning'), () => invoke('cleanup_images'));
  } catch (error) {
    failureToast(t('settings.cleanup_failed'), error);
    return;
  }
  await readStorage();
  renderSettings();
  const removed = Number(reply?.removed) || 0;
  if (reply?.off) {
    toast(t('toast.cleanup_disabled'));
  } else if (removed > 0) {
    toast(tn('settings.images_cleaned', removed, { n: removed }));
    load(false);
  } else {
    toast(t('toast.no_cleanup_needed'));
  }
}

async function openFolder(command) {
  try {
    await invoke(command);
  } catch (error) {
    failureToast(t('common.open_failed'), error);
  }
}

// Picks the backup folder and stores it. Answers {folder, warning}, or null when the user
// cancelled or the picker failed (its failure already shown).
async function pickBackupFolder(failureMs) {
  let folder;
  try {
    folder = await invoke('pick_backup_dir', { title: t('settings.backup_dir_pick_title') });
  } catch (error) {
    failureToast(t('common.picker_failed'), error, failureMs);
    return null;
  }
  if (typeof folder !== 'string' || folder === '') {
    return null;
  }
  page.cfg.backup_dir = folder;
  if (!(await save())) {
    return null;
  }
  await refreshBackups();
  renderSettings();
  let warning = null;
  try {
    warning = await invoke('backup_dir_warn', { path: folder });
  } catch {
    warning = null;
  }
  return { folder, warning: typeof warning === 'string' && warning ? shownMessage(warning) : null };
}

async function pickBackup() {
  if (!page.cfg) {
    return;
  }
  const picked = await pickBackupFolder(undefined);
  if (!picked) {
    return;
  }
  if (picked.warning) {
    toast(picked.warning, 8000);
  } else {
    toast(t('settings.backup_dir_set'));
  }
}

async function backupNow(node) {
  if (!page.cfg) {
    return;
  }
  let target = node;
  if (!page.cfg.backup_dir) {
    const picked = await pickBackupFolder(6000);
    if (!picked) {
      return;
    }
    if (picked.warning) {
      toast(picked.warning, 8000);
    }
    target = $('backup-now') ?? node;
  }
  if (!page.sec.enabled) {
    askForPassphrase('backup');
    return;
  }
  let info;
  try {
    info = await busy(target, t('settings.backing_up'), () =>
      invoke('backup_create', { pass: null }),
    );
  } catch (error) {
    failureToast(t('settings.backup_failed'), error, 8000);
    return;
  }
  await refreshBackups();
  renderSettings();
  const items = info?.items ?? 0;
  toast(tn('toast.backup_success', items, { items, bytes: fmtBytes(info?.bytes) }), 2600);
}

async function restoreBackup(node) {
  const entry = backups[Number(node.dataset.restoreIdx)];
  if (!entry) {
    return;
  }
  const question = t('settings.restore_confirm', {
    name: entry.name ?? '',
    time: fmtWhen(entry.created_at),
  });
  if (!window.confirm(question)) {
    return;
  }
  let result;
  try {
    result = await busy(node, t('settings.restoring'), () =>
      invoke('backup_restore', { path: entry.path, pass: null }),
    );
  } catch (error) {
    if (needsArchivePassphrase(error)) {
      askForPassphrase('restore', { archive: entry.path });
    } else {
      failureToast(t('common.restore_failed'), error, 8000);
    }
    return;
  }
  await Promise.all([refreshSecurity(), readStorage()]);
  load(false);
  await refreshBackups();
  renderSettings();
  const items = result?.items ?? 0;
  toast(tn('toast.restore_success', items, { items, kept: result?.old_kept_at ?? '' }), 8000);
  restoreNotice(result);
}

async function beginDriveAuth(node, busyText, clientId, clientSecret, notice) {
  try {
    await busy(node, busyText, () => invoke('drive_begin_auth', { clientId, clientSecret }));
  } catch (error) {
    failureToast(t('settings.drive_auth_failed'), error, 8000);
    return;
  }
  // The button stays disabled until "drive-linked" redraws the sheet.
  toast(notice, 8000);
}

async function driveTest(node) {
  const label = node.textContent;
  node.disabled = true;
  node.textContent = t('ai.testing');
  try {
    await invoke('drive_check');
    toast(t('settings.drive_test_ok'));
  } catch (error) {
    failureToast(t('settings.drive_test_failed'), error, 8000);
  } finally {
    node.disabled = false;
    node.textContent = label;
  }
}

async function driveUpload(node) {
  if (!page.cfg?.backup_dir) {
    toast(t('settings.drive_need_backup'));
    return;
  }
  const label = node.textContent;
  node.disabled = true;
  node.textContent = t('settings.uploading');
  try {
    const info = await invoke('drive_upload_now');
    const kept = info?.remote_kept ?? 0;
    const bytes = fmtBytes(info?.bytes);
    toast(tn('settings.drive_upload_done', kept, { name: info?.name ?? '', bytes, kept }), 4000);
  } catch (error) {
    failureToast(t('settings.upload_failed'), error, 8000);
  } finally {
    node.disabled = false;
    node.textContent = label;
  }
}

async function driveUnlink() {
  if (!window.confirm(t('settings.drive_unlink_confirm'))) {
    return;
  }
  let failure = null;
  try {
    await invoke('drive_unlink');
  } catch (error) {
    failure = error;
  }
  await readDrive();
  renderSettings();
  if (failure) {
    failureToast(t('settings.drive_unlink_failed'), failure);
  } else {
    toast(t('toast.drive_unlinked'));
  }
}

async function changeDataDir(node) {
  let folder;
  try {
    folder = await invoke('pick_data_dir');
  } catch (error) {
    failureToast(t('common.picker_failed'), error);
    return;
  }
  if (typeof folder !== 'string' || folder === '') {
    return;
  }
  const question = t('settings.data_move_confirm', { folder });
  if (!window.confirm(question)) {
    return;
  }
  let inUse;
  try {
    inUse = await busy(node, t('settings.moving'), () =>
      invoke('change_data_dir', { path: folder }),
    );
  } catch (error) {
    failureToast(t('settings.data_move_failed'), error);
    return;
  }
  load(false);
  await readStorage();
  renderSettings();
  toast(t('toast.dir_migrated', { dir: typeof inUse === 'string' ? inUse : folder }));
}

// The vault locks: the sheet closes, and the lock screen takes the page.
async function lockNow() {
  try {
    await lock();
  } catch (error) {
    failureToast(t('settings.lock_failed'), error);
    return;
  }
  closeSettings();
}

async function forgetThisDevice() {
  try {
    await forgetDevice();
  } catch (error) {
    failureToast(t('common.action_failed'), error);
    return;
  }
  toast(t('settings.device_forgotten'));
}

function runAction(node) {
  const cid = () => $('drive-cid')?.value.trim() ?? '';
  const csec = () => $('drive-csec')?.value.trim() ?? '';
  const actions = {
    clean: () => cleanImages(node),
    'open-images': () => openFolder('open_images_folder'),
    'open-data': () => openFolder('open_data_folder'),
    'pick-backup': () => pickBackup(),
    'backup-now': () => backupNow(node),
    'drive-bind-quick': () =>
      beginDriveAuth(
        node,
        t('settings.drive_opening_browser'),
        '',
        '',
        t('settings.drive_browser_opened'),
      ),
    'drive-bind-custom': () =>
      beginDriveAuth(
        node,
        t('settings.drive_waiting_browser'),
        cid(),
        csec(),
        t('settings.drive_browser_opened_custom'),
      ),
    'drive-test': () => driveTest(node),
    'drive-upload': () => driveUpload(node),
    'drive-unlink': () => driveUnlink(),
    'change-dir': () => changeDataDir(node),
    'sec-enable': () => askForPassphrase('set'),
    'sec-pass': () => askForPassphrase('change'),
    'sec-off': () => askForPassphrase('disable'),
    'sec-lock': () => lockNow(),
    'sec-forget': () => forgetThisDevice(),
  };
  actions[node.dataset.action]?.();
}

function onBodyClick(event) {
  const target = event.target;
  const toggle = target.closest?.('[data-toggle]');
  if (toggle) {
    onToggle(toggle);
    return;
  }
  const restore = target.closest?.('[data-restore-idx]');
  if (restore && !restore.disabled) {
    restoreBackup(restore);
    return;
  }
  const action = target.closest?.('[data-action]');
  if (action && !action.disabled) {
    runAction(action);
  }
}

function onBodyChange(event) {
  const select = event.target.closest?.('select[data-select]');
  if (select) {
    onSelect(select);
  }
}

export function initSettings() {
  const body = $('set-body');
  body.addEventListener('click', onBodyClick);
  body.addEventListener('change', onBodyChange);
  body.addEventListener('scroll', () => updateNav(true), { passive: true });
  $('set-nav').addEventListener('click', (event) => {
    const node = event.target.closest?.('[data-goto]');
    if (node) {
      chosenSection = node.dataset.goto;
      scrollToSection(node.dataset.goto);
      // A section already in view at the end makes no scroll, and so no scroll event.
      updateNav(true);
    }
  });
  const scrolledByHand = () => {
    chosenSection = null;
  };
  for (const name of ['wheel', 'keydown', 'pointerdown', 'touchstart']) {
    body.addEventListener(name, scrolledByHand, { passive: true });
  }
  $('btn-settings').addEventListener('click', openSettings);
  initAiSection();
  window.addEventListener('resize', () => {
    if (settingsOpen()) {
      updateNav(false);
    }
  });
  // An open sheet follows the vault, the theme button, and the figures it shows (read again
  // at each opening anyway).
  const redrawIfOpen = () => settingsOpen() && renderSettings();
  const rereadIfOpen = (read) => () => settingsOpen() && read().then(redrawIfOpen);
  on('security', redrawIfOpen);
  on('theme', redrawIfOpen);
  on('backups', rereadIfOpen(refreshBackups));
  on('storage', rereadIfOpen(readStorage));
  on('drive', rereadIfOpen(readDrive));
  onLanguageChange(onLanguage);
}

// The language changed: the navigation (and an open sheet) redrawn.
function onLanguage() {
  if (settingsOpen()) {
    renderSettings();
  } else {
    buildNav();
  }
}
