// The lock screen's part in the main page's life: it is up from the first paint and comes down
// only when the backend says the vault is off or unlocked (it fails closed).
import { invoke } from './bridge.js';
import { isLocked, page } from './state.js';

const LOCKED_STATUS = Object.freeze({ enabled: true, unlocked: false, remembered: false });

export function setLockedStatus() {
  page.sec = { ...LOCKED_STATUS };
}

export async function refreshSecurity() {
  try {
    const status = await invoke('security_status');
    page.sec = { ...LOCKED_STATUS, ...status };
  } catch {
    console.error('读取加密状态失败，保守上锁');
    setLockedStatus();
  }
  applyLock();
}

export function applyLock() {
  const lock = document.getElementById('lock');
  const pass = document.getElementById('lock-pass');
  if (isLocked()) {
    lock.hidden = false;
    document.getElementById('lock-err').textContent = '';
    document.getElementById('lock-remember').checked = Boolean(page.sec.remembered);
    setTimeout(() => pass.focus(), 40);
  } else {
    lock.hidden = true;
    pass.value = '';
  }
}

export function initLockScreen() {
  // Unlocking is wired with the vault screens; until then the form only keeps its page.
  document.getElementById('lock-form').addEventListener('submit', (event) => {
    event.preventDefault();
    document.getElementById('lock-pass').focus();
  });
}
