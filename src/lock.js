// The lock screen's part in the main page's life: it is up from the first paint and comes down
// only when the backend says the vault is off or unlocked (it fails closed). Unlocking, locking
// on request, forgetting the device key and the restore that starts from the lock screen.
import { invoke } from './bridge.js';
import { $ } from './dom.js';
import { errorText } from './errors.js';
import { t } from './i18n.js';
import { emptyList, load } from './list.js';
import { toast } from './notices.js';
import { openPass, runHook } from './passphrase.js';
import { closeSheet } from './sheets.js';
import { isLocked, page } from './state.js';

const LOCKED_STATUS = Object.freeze({ enabled: true, unlocked: false, remembered: false });

export function setLockedStatus() {
  page.sec = { ...LOCKED_STATUS };
}

// A vault reply becomes the page's status; anything that is not a status object locks.
export function setSecurity(status) {
  if (status && typeof status === 'object') {
    page.sec = { ...LOCKED_STATUS, ...status };
  } else {
    setLockedStatus();
  }
}

export async function refreshSecurity() {
  try {
    setSecurity(await invoke('security_status'));
  } catch {
    console.error('读取加密状态失败，保守上锁');
    setLockedStatus();
  }
  applyLock();
}

export function applyLock() {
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

// The page forgets everything it showed and puts the lock screen up.
export function enterLockedPage() {
  emptyList();
  applyLock();
}

async function unlock(event) {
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
    setSecurity(
      await invoke('unlock_vault', { pass: pass.value, remember: $('lock-remember').checked }),
    );
    applyLock();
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
  if (backups.length > 0 && backups[0]?.path) {
    page.pendingRestore = backups[0].path;
  }
  openPass('restore');
}

// Settings action: lock now.
export async function lockNow() {
  try {
    setSecurity(await invoke('lock_vault'));
  } catch (error) {
    toast(`锁定失败：${errorText(error)}`);
    return;
  }
  closeSheet('settings-mask');
  enterLockedPage();
  $('lock-pass').focus();
}

// Settings action: forget this device.
export async function forgetDevice() {
  try {
    setSecurity(await invoke('forget_device'));
  } catch (error) {
    toast(`操作失败：${errorText(error)}`);
    return;
  }
  runHook('redrawSettings');
  toast('已取消记住这台设备，下次启动要输口令');
}

export function initLockScreen() {
  $('lock-form').addEventListener('submit', unlock);
  $('lock-btn-restore').addEventListener('click', restoreFromLockScreen);
}
