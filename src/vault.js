// The vault model: the security status as the backend last told it, unlocking, locking and
// forgetting the device key. The page counts as locked until the backend says otherwise and
// whenever an answer is not a status (it fails closed). Every change of the status is
// announced as "security" with whether the page was locked before, so the page can forget
// what it shows at the moment the vault locks.
import { invoke } from './bridge.js';
import { announce } from './bus.js';
import { page } from './store.js';

const LOCKED_STATUS = Object.freeze({ enabled: true, unlocked: false, remembered: false });

export function isLocked() {
  return page.sec.enabled && !page.sec.unlocked;
}

// A vault reply becomes the page's status; anything that is not a status object locks.
export function setSecurity(status) {
  const wasLocked = isLocked();
  page.sec =
    status && typeof status === 'object' ? { ...LOCKED_STATUS, ...status } : { ...LOCKED_STATUS };
  announce('security', { locked: isLocked(), wasLocked });
}

export function markLocked() {
  setSecurity(null);
}

export async function refreshSecurity() {
  let status = null;
  try {
    status = await invoke('security_status');
  } catch {
    console.error('cannot read the vault status; staying locked');
  }
  setSecurity(status);
}

// Each of these rejects with the backend's error and leaves the status as it was.
export async function unlock(pass, remember) {
  setSecurity(await invoke('unlock_vault', { pass, remember }));
}

export async function lock() {
  setSecurity(await invoke('lock_vault'));
}

export async function forgetDevice() {
  setSecurity(await invoke('forget_device'));
}

// Asks for the passphrase dialog in one of its purposes ("set", "change", "disable",
// "backup", "restore"); `archive`, when given, is the backup that a restore will read.
export function askForPassphrase(mode, { archive } = {}) {
  if (archive !== undefined) {
    page.pendingRestore = archive;
  }
  announce('ask-passphrase', { mode });
}
