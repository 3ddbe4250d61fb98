// The lock screen: up from the first paint, down only while the vault model says the vault is
// off or unlocked (it fails closed). Unlocking, and the restore that starts from the lock
// screen when the passphrase is forgotten.
import { invoke } from './bridge.js';
import { on } from './bus.js';
import { $ } from './dom.js';
import { errorText } from './errors.js';
import { t } from './i18n.js';
import { load } from './items.js';
import { toast } from './notices.js';
import { closeSheet } from './sheets.js';
import { page } from './store.js';
import { askForPassphrase, isLocked, unlock } from './vault.js';

function applyLock() {
  const lock = $('lock');
  const pass = $('lock-pass');
  if (isLocked()) {
    // Nothing read while unlocked stays on screen behind the lock: the bin and AI results go.
    closeSheet('recycle-mask');
    closeSheet('ai-modal');
    lock.hidden = false;
    $('lock-err').textContent = '';
    $('lock-remember').checked = Boolean(page.sec.remembered);
    setTimeout(() => pass.focus(), 40);
  } else {
    lock.hidden = true;
    pass.value = '';
  }
}

async function submitUnlock(event) {
  event.preventDefault();
  const pass = $('lock-pass');
  const button = $('lock-ok');
  if (!pass.value) {
    pass.focus();
    return;
  }
  if (button.disabled) {
    return;
  }
  $('lock-err').textContent = '';
  button.disabled = true;
  button.textContent = t('lock.unlocking_btn');
  try {
    await unlock(pass.value, $('lock-remember').checked);
    if (!isLocked()) {
      load(false);
      toast(t('lock.unlocked_toast'));
    }
  } catch (error) {
    $('lock-err').textContent = errorText(error);
    pass.select();
  } finally {
    button.disabled = false;
    button.textContent = t('lock.unlock_btn');
  }
}

// The newest archive waits for its passphrase; without archives an earlier choice stays.
async function restoreFromLockScreen() {
  let backups = [];
  try {
    const listed = await invoke('backup_list');
    backups = Array.isArray(listed) ? listed : [];
  } catch {
    backups = [];
  }
  const newest = backups[0]?.path;
  askForPassphrase('restore', newest ? { archive: newest } : {});
}

export function initLockScreen() {
  $('lock-form').addEventListener('submit', submitUnlock);
  $('lock-btn-restore').addEventListener('click', restoreFromLockScreen);
  on('security', applyLock);
}
