// The one passphrase dialog and its five purposes: set a passphrase, change it, turn the vault
// off, back up under a passphrase of its own, restore a backup. It opens when a part of the page
// asks the vault model for it. The fields never keep a typed passphrase once the dialog is gone,
// however it closed. A new archive and a restore are announced ("backups", "storage") for the
// settings sheet, which shows both.
import { invoke } from './bridge.js';
import { announce, on } from './bus.js';
import { $ } from './dom.js';
import { errorText, shownMessage } from './errors.js';
import { charLength, fmtBytes } from './helpers.js';
import { onLanguageChange, t, tn } from './i18n.js';
import { load } from './items.js';
import { failureNotice, restoreNotice, toast } from './notices.js';
import { closeSheet, openSheet } from './sheets.js';
import { page } from './store.js';
import { isLocked, refreshSecurity, setSecurity } from './vault.js';

const MIN_PASS_CHARS = 6;
const FIELDS = ['pass-old', 'pass-new', 'pass-new2'];

// By purpose: title, first field's label (none: hidden), new passphrase and repeat, remember
// box, OK button, note.
const PURPOSES = {
  set: {
    title: 'pass_modal.title_set',
    oldLabel: null,
    fresh: true,
    remember: true,
    ok: 'pass_modal.btn_confirm',
    note: 'pass_modal.note_set',
  },
  change: {
    title: 'pass_modal.title_change',
    oldLabel: 'pass_modal.label_old',
    fresh: true,
    remember: true,
    ok: 'pass_modal.btn_confirm',
    note: null,
  },
  disable: {
    title: 'pass_modal.title_disable',
    oldLabel: 'pass_modal.label_old',
    fresh: false,
    remember: false,
    ok: 'pass_modal.btn_disable',
    note: 'pass_modal.note_disable',
  },
  backup: {
    title: 'pass_modal.title_backup',
    oldLabel: 'pass_modal.label_backup_pass',
    fresh: false,
    remember: false,
    ok: 'pass_modal.btn_start_backup',
    note: 'pass_modal.note_backup',
  },
  restore: {
    title: 'pass_modal.title_restore',
    oldLabel: 'pass_modal.label_backup_pass',
    fresh: false,
    remember: false,
    ok: 'pass_modal.btn_start_restore',
    note: 'pass_modal.note_restore',
  },
};

let passMode = 'set';
let busy = false;

function clearFields() {
  for (const id of FIELDS) {
    $(id).value = '';
  }
  $('pass-err').textContent = '';
}

// Texts follow the language, so they are written on every opening and language change.
function renderPurpose() {
  const purpose = PURPOSES[passMode];
  $('pass-title').textContent = t(purpose.title);
  $('pass-old-wrap').hidden = purpose.oldLabel === null;
  $('pass-old-label').textContent = purpose.oldLabel ? t(purpose.oldLabel) : '';
  $('pass-new-wrap').hidden = !purpose.fresh;
  $('pass-new2-wrap').hidden = !purpose.fresh;
  $('pass-remember-wrap').hidden = !purpose.remember;
  $('pass-note').hidden = purpose.note === null;
  $('pass-note').textContent = purpose.note ? t(purpose.note) : '';
  if (!busy) {
    $('pass-ok').textContent = t(purpose.ok);
  }
}

export function openPass(mode) {
  if (!PURPOSES[mode]) {
    return;
  }
  passMode = mode;
  clearFields();
  $('pass-remember').checked = mode === 'set' ? true : Boolean(page.sec.remembered);
  renderPurpose();
  openSheet('pass-mask');
  const focus = PURPOSES[mode].oldLabel === null ? 'pass-new' : 'pass-old';
  setTimeout(() => $(focus).focus(), 40);
}

function closePass() {
  closeSheet('pass-mask');
}

// The page's own checks; a failing one names its text and the field to fix.
function checkInput(mode, oldPass, newPass, repeat) {
  if (mode === 'set' || mode === 'change') {
    if (charLength(newPass) < MIN_PASS_CHARS) {
      return { text: t('pass_modal.err_min_length'), field: 'pass-new' };
    }
    if (newPass !== repeat) {
      return { text: t('pass_modal.err_mismatch'), field: 'pass-new2' };
    }
  }
  if (mode === 'backup' && charLength(oldPass) < MIN_PASS_CHARS) {
    return { text: t('pass_modal.err_backup_min_length'), field: 'pass-old' };
  }
  if (mode === 'restore' && !page.pendingRestore) {
    return { text: t('pass_modal.no_backups'), field: 'pass-old' };
  }
  return null;
}

function warningOr(status, key) {
  if (typeof status?.warning === 'string' && status.warning) {
    toast(shownMessage(status.warning), 6000);
  } else {
    toast(t(key));
  }
}

// The backend goes on without the device key when it cannot keep it, and says so only by the
// status; the user, who asked for it, is told beside the success.
function tellNotRemembered(status, remember) {
  if (remember && status?.remembered === false) {
    failureNotice(t('pass_modal.toast_not_remembered'));
  }
}

async function afterRestore(result) {
  page.pendingRestore = null;
  const kept = result?.old_kept_at ?? '';
  const items = result?.items ?? 0;
  toast(tn('toast.restore_success', items, { items, kept }), 8000);
  restoreNotice(result);
  announce('storage');
  // The restored library may be sealed under a key this session does not hold; then the
  // status locks the page.
  await refreshSecurity();
  if (!isLocked()) {
    await load(false);
  }
  announce('backups');
}

// Runs the purpose's command; resolves once the page has taken its answer.
async function runPurpose(mode, oldPass, newPass, remember) {
  switch (mode) {
    case 'set': {
      const status = await invoke('enable_encryption', { pass: newPass, remember });
      setSecurity(status);
      warningOr(status, 'pass_modal.toast_enc_enabled');
      tellNotRemembered(status, remember);
      return;
    }
    case 'change': {
      const status = await invoke('change_passphrase', { old: oldPass, new: newPass, remember });
      setSecurity(status);
      warningOr(status, 'pass_modal.toast_pass_updated');
      tellNotRemembered(status, remember);
      return;
    }
    case 'disable': {
      setSecurity(await invoke('disable_encryption', { pass: oldPass }));
      toast(t('pass_modal.toast_enc_disabled'));
      return;
    }
    case 'backup': {
      const info = await invoke('backup_create', { pass: oldPass });
      const items = info?.items ?? 0;
      toast(tn('toast.backup_success', items, { items, bytes: fmtBytes(info?.bytes) }), 2600);
      announce('backups');
      return;
    }
    case 'restore': {
      const result = await invoke('backup_restore', { path: page.pendingRestore, pass: oldPass });
      await afterRestore(result);
      return;
    }
    default:
  }
}

async function submit(event) {
  event.preventDefault();
  if (busy) {
    return;
  }
  const mode = passMode;
  const oldPass = $('pass-old').value;
  const newPass = $('pass-new').value;
  const problem = checkInput(mode, oldPass, newPass, $('pass-new2').value);
  if (problem) {
    $('pass-err').textContent = problem.text;
    $(problem.field).focus();
    return;
  }
  $('pass-err').textContent = '';
  const button = $('pass-ok');
  busy = true;
  button.disabled = true;
  button.textContent = t('common.processing');
  try {
    await runPurpose(mode, oldPass, newPass, $('pass-remember').checked);
    closePass();
  } catch (error) {
    $('pass-err').textContent = errorText(error);
  } finally {
    busy = false;
    button.disabled = false;
    button.textContent = t(PURPOSES[passMode].ok);
  }
}

// However the dialog closes (button, mask, Escape, a lock), the typed passphrases go with it.
function watchClosing() {
  const mask = $('pass-mask');
  new MutationObserver(() => {
    if (!mask.classList.contains('show')) {
      clearFields();
    }
  }).observe(mask, { attributes: true, attributeFilter: ['class'] });
}

export function initPassphraseDialog() {
  on('ask-passphrase', ({ mode }) => openPass(mode));
  onLanguageChange(renderPurpose);
  $('pass-form').addEventListener('submit', submit);
  // The dialog also serves the lock screen, where the page's own keys are off.
  $('pass-mask').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closePass();
    }
  });
  watchClosing();
}
