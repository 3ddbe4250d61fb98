// What the main page does to an item, the same from every entry (the list, the detail pane, the
// context menu, the keys): copy, record a use.
import { invoke } from './bridge.js';
import { copyPreview } from './helpers.js';
import { t } from './i18n.js';
import { failureToast, toast } from './notices.js';

export async function copyText(text, sensitive = false, label = '') {
  try {
    await invoke('copy_text', { text: String(text), sensitive: Boolean(sensitive) });
  } catch (error) {
    failureToast(t('common.copy_failed'), error);
    return false;
  }
  const labelPart = label ? `${label} · ` : '';
  toast(`${t('common.copied')} ${labelPart}${copyPreview(String(text), sensitive)}`);
  return true;
}

export function recordUse(id) {
  invoke('record_use', { id }).catch(() => {});
}

