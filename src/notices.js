// Notices for the user, from any part of the main page: the toast stack shows them (main.js
// connects it), so a part that has something to say needs no page markup of its own.
import { announce } from './bus.js';
import { errorText, shownMessage } from './errors.js';

// `action`: {label, onClick}, a button in the notice that also dismisses it.
export function toast(message, ms = 1900, action = null) {
  announce('notice', { message, ms, action });
}

// A notice that something did not happen: drawn with a failure mark, and it stays until read.
export function failureNotice(message, ms) {
  announce('notice', { message, ms, action: null, failure: true });
}

// A notice about a failed command: its prefix, then the error's text.
export function failureToast(prefix, error, ms) {
  failureNotice(prefix + errorText(error), ms);
}

// A restore's own word about the vault (its passphrase is now the backup's), shown beside the
// count of restored records.
export function restoreNotice(result) {
  if (typeof result?.notice === 'string' && result.notice) {
    toast(shownMessage(result.notice), 8000);
  }
}
