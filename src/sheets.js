// Showing and hiding the page's sheets (class "show" on their mask). What each sheet holds
// comes with its own part of the page; here they open, close on their close button, on a
// click beside the sheet and on Escape.
import { $ } from './dom.js';

// Topmost first: the passphrase dialog lies above every other sheet.
const MASKS = ['pass-mask', 'ai-modal', 'settings-mask', 'recycle-mask'];
const CLOSERS = {
  'pass-close': 'pass-mask',
  'pass-cancel': 'pass-mask',
  'recycle-close': 'recycle-mask',
  'set-close': 'settings-mask',
  'ai-modal-close': 'ai-modal',
};

export function openSheet(id) {
  $(id)?.classList.add('show');
}

export function closeSheet(id) {
  $(id)?.classList.remove('show');
}

export function sheetOpen() {
  return MASKS.some((id) => $(id)?.classList.contains('show'));
}

// The topmost open sheet closes first.
export function closeSheets() {
  const open = MASKS.find((id) => $(id)?.classList.contains('show'));
  if (open) {
    closeSheet(open);
  }
}

export function initSheets() {
  for (const [button, mask] of Object.entries(CLOSERS)) {
    $(button)?.addEventListener('click', () => closeSheet(mask));
  }
  for (const id of MASKS) {
    const mask = $(id);
    mask?.addEventListener('mousedown', (event) => {
      if (event.target === mask) {
        closeSheet(id);
      }
    });
  }
}
