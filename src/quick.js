// The quick-capture page: paste or type a fragment, see what it is taken for, override the type
// if needed, save with Ctrl+Enter. Pasted or dropped pictures are saved as image items. The
// page keeps no data of its own; the window is created once and reset on every "quick-shown".
import { emit, invoke, listen, windowLabel } from './bridge.js';
import { $ } from './dom.js';
import { errorText, isClipboardRefusal } from './errors.js';
import { initI18n, setLanguage, storedLanguageSetting, t } from './i18n.js';
import { applyTheme } from './theme.js';

const VERSION = '0.2.4';
const DETECT_DELAY_MS = 120;
const HIDE_DELAY_MS = 220;

// Menu order is the Alt+digit order.
const TYPES = {
  auto: { key: 'quick.type_auto', color: 'var(--text-faint)' },
  prompt: { key: 'types.prompt', color: '#4f8cff' },
  api: { key: 'types.api', color: '#ff9f43' },
  wallet: { key: 'types.wallet_addr', color: '#3ddc84' },
  url: { key: 'types.url', color: '#2bc4c4' },
  text: { key: 'types.text', color: '#7c7f87' },
  card: { key: 'types.card', color: '#f59e0b' },
  account: { key: 'types.account', color: '#10b981' },
};
const DIGIT_TYPES = Object.keys(TYPES);

const CHECKSUM_STATUS = {
  valid: ['quick.checksum_valid', 'ok'],
  invalid: ['quick.checksum_invalid', 'bad'],
  lowercase: ['quick.checksum_lowercase', 'ok'],
};

const input = $('input');
const badge = $('badge');
const menu = $('type-menu');
const status = $('status');

const state = {
  detected: noDetection(),
  manualType: null,
  detectTimer: null,
  // Bumped by every detection and reset, so a late answer for an older text is dropped.
  detectRound: 0,
  saving: false,
  // A failed save's message stays until the text changes: a detection of the same text answering
  // later must not wipe it.
  saveFailed: false,
  hideAfterSave: true,
  hideTimer: null,
};

function noDetection() {
  return { type: 'text', meta: {}, checksum: null };
}

function isBlank(text) {
  return text.trim() === '';
}

function currentType() {
  return state.manualType ?? state.detected.type;
}

// ---- badge, status and menu

function setBadge(type, nameKey) {
  const known = Object.hasOwn(TYPES, type) && type !== 'auto' ? type : 'text';
  $('badge-text').textContent = t(nameKey ?? TYPES[known].key);
  document.documentElement.style.setProperty('--quick-color', TYPES[known].color);
}

function showAutoBadge() {
  setBadge('text', 'quick.auto_detect');
}

// What the badge shows for the present state, in the present language.
function renewBadge() {
  if (state.manualType) {
    setBadge(state.manualType);
  } else if (isBlank(input.value)) {
    showAutoBadge();
  } else {
    setBadge(state.detected.type);
  }
}

function setStatus(text, tone = '') {
  status.textContent = text;
  status.className = tone ? `status ${tone}` : 'status';
}

function updateStatusForCurrentType() {
  if (currentType() !== 'wallet') {
    setStatus('');
    return;
  }
  const [key, tone] = CHECKSUM_STATUS[state.detected.checksum] ?? ['quick.checksum_none', ''];
  setStatus(t(key), tone);
}

function menuOpen() {
  return menu.classList.contains('show');
}

function showMenu(open) {
  menu.classList.toggle('show', open);
  badge.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function setManualType(type) {
  if (!type || type === 'auto' || !Object.hasOwn(TYPES, type)) {
    state.manualType = null;
    $('badge-lock').hidden = true;
    if (isBlank(input.value)) {
      showAutoBadge();
    } else {
      setBadge(state.detected.type);
    }
  } else {
    state.manualType = type;
    $('badge-lock').hidden = false;
    setBadge(type);
  }
  updateStatusForCurrentType();
  const chosen = state.manualType ?? 'auto';
  for (const item of menu.querySelectorAll('.type-menu-item')) {
    item.classList.toggle('active', item.dataset.type === chosen);
    item.setAttribute('aria-checked', item.dataset.type === chosen ? 'true' : 'false');
  }
  showMenu(false);
}

// ---- detection

function resetDetection() {
  clearTimeout(state.detectTimer);
  state.detectTimer = null;
  state.detectRound += 1;
  state.detected = noDetection();
  state.saveFailed = false;
}

async function detectNow() {
  state.detectTimer = null;
  const round = ++state.detectRound;
  const text = input.value;
  if (isBlank(text)) {
    state.detected = noDetection();
    if (!state.manualType) {
      showAutoBadge();
    }
    setStatus('');
    return;
  }
  let answer;
  try {
    answer = await invoke('detect_text', { text });
  } catch {
    if (round === state.detectRound && !state.manualType) {
      setBadge('text');
    }
    return;
  }
  if (round !== state.detectRound) {
    return;
  }
  state.detected = {
    type: typeof answer?.type === 'string' ? answer.type : 'text',
    meta: answer?.meta ?? {},
    checksum: answer?.checksum ?? null,
  };
  if (!state.manualType) {
    setBadge(state.detected.type);
  }
  // A long text can still be under detection when its save starts; keep "saving" in view.
  if (!state.saving && !state.saveFailed) {
    updateStatusForCurrentType();
  }
}

function scheduleDetection() {
  state.saveFailed = false;
  clearTimeout(state.detectTimer);
  state.detectTimer = setTimeout(detectNow, DETECT_DELAY_MS);
}

// ---- saving

function cancelHide() {
  clearTimeout(state.hideTimer);
  state.hideTimer = null;
}

// The data is stored once we get here: a failed notice must not make the user save twice.
async function afterSaved(message) {
  try {
    await emit('items-changed');
  } catch (error) {
    console.error('could not tell the main window to refresh (the item is saved):', error);
  }
  if (!state.hideAfterSave) {
    setStatus(t('quick.saved_continue', { msg: message }), 'ok');
    input.focus();
    return;
  }
  setStatus(message, 'ok');
  cancelHide();
  const timer = setTimeout(async () => {
    try {
      await invoke('hide_quick');
    } catch {
      return; // The window stays up with the success message.
    }
    if (state.hideTimer === timer) {
      setStatus('');
      state.hideTimer = null;
    }
  }, HIDE_DELAY_MS);
  state.hideTimer = timer;
}

function failedSave(error) {
  state.saveFailed = true;
  setStatus(`${t('common.save_failed')}${errorText(error)}`, 'bad');
}

async function saveText() {
  const content = input.value.trim();
  if (content === '' || state.saving) {
    return;
  }
  state.saving = true;
  setStatus(t('quick.saving'));
  try {
    await invoke('create_item', { content, typeHint: state.manualType ?? null });
  } catch (error) {
    failedSave(error);
    return;
  } finally {
    state.saving = false;
  }
  input.value = '';
  resetDetection();
  setManualType('auto');
  await afterSaved(t('quick.saved_toast'));
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error?.message ?? 'the image cannot be read');
    reader.readAsDataURL(file);
  });
}

async function saveImageFile(file) {
  setStatus(t('quick.saving_image'));
  try {
    await invoke('save_image', { data: await readBase64(file) });
  } catch (error) {
    failedSave(error);
    return;
  }
  await afterSaved(t('quick.image_saved_toast'));
}

// The picture on the clipboard, read by the backend: WebKitGTK gives the page's paste event no
// data for a picture another program put there (a screenshot tool, xclip).
async function pasteClipboardImage() {
  setStatus(t('quick.saving_image'));
  try {
    await invoke('paste_image');
  } catch (error) {
    if (isClipboardRefusal(error)) {
      setStatus(errorText(error), 'bad');
    } else {
      failedSave(error);
    }
    return;
  }
  await afterSaved(t('quick.image_saved_toast'));
}

function isImageFile(file) {
  return Boolean(file) && typeof file.type === 'string' && file.type.startsWith('image/');
}

function firstPastedImage(clipboard) {
  for (const item of clipboard?.items ?? []) {
    if (item.kind === 'file' && item.type.startsWith('image/')) {
      const file = item.getAsFile();
      if (file) {
        return file;
      }
    }
  }
  return [...(clipboard?.files ?? [])].find(isImageFile) ?? null;
}

function carriesTextOrFiles(clipboard) {
  if ((clipboard?.getData('text/plain') ?? '') !== '' || (clipboard?.files?.length ?? 0) > 0) {
    return true;
  }
  return [...(clipboard?.items ?? [])].some((item) => item.kind === 'file' && item.getAsFile());
}

// ---- cancelling and summoning

function cancel() {
  input.value = '';
  resetDetection();
  renewBadge();
  setStatus('');
  showMenu(false);
  invoke('hide_quick').catch(() => {});
}

function replayEntrance() {
  document.body.classList.remove('entering');
  void document.body.offsetWidth;
  document.body.classList.add('entering');
}

function onShown() {
  cancelHide();
  state.saving = false;
  replayEntrance();
  // The stored choice, which every language change reaches; the setting handed over at the
  // page's load may be older than the user's last choice.
  setLanguage(storedLanguageSetting(), { notify: false, persist: false });
  input.value = '';
  resetDetection();
  setManualType('auto');
  showAutoBadge();
  setStatus('');
  input.focus();
  refreshCfg();
}

// ---- settings

function applyQuickTheme(choice) {
  applyTheme(choice || 'dark');
}

async function refreshCfg() {
  let cfg;
  try {
    cfg = await invoke('get_settings');
  } catch {
    return;
  }
  if (!cfg || typeof cfg !== 'object') {
    return;
  }
  state.hideAfterSave = cfg.quick_hide_after_save === true;
  if ('theme' in cfg) {
    applyQuickTheme(cfg.theme);
  }
}

// ---- input

function onKeyDown(event) {
  if (event.altKey && !event.ctrlKey && !event.metaKey) {
    const digit = /^(?:Digit|Numpad)([0-7])$/.exec(event.code);
    if (digit) {
      event.preventDefault();
      setManualType(DIGIT_TYPES[Number(digit[1])]);
      return;
    }
  }
  if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
    event.preventDefault();
    saveText();
    return;
  }
  if (event.key === 'Escape') {
    event.preventDefault();
    if (menuOpen()) {
      showMenu(false);
    } else {
      cancel();
    }
  }
}

function onPaste(event) {
  const file = firstPastedImage(event.clipboardData);
  if (file) {
    event.preventDefault();
    saveImageFile(file);
    return;
  }
  // Text and other files are the text area's own business; a paste that brings nothing at all
  // may still be a picture.
  if (!carriesTextOrFiles(event.clipboardData)) {
    event.preventDefault();
    pasteClipboardImage();
  }
}

function onDrop(event) {
  event.preventDefault();
  const file = [...(event.dataTransfer?.files ?? [])].find(isImageFile);
  if (file) {
    saveImageFile(file);
  }
}

function wireControls() {
  for (const item of menu.querySelectorAll('.type-menu-item')) {
    item.style.setProperty('--dot', TYPES[item.dataset.type]?.color ?? TYPES.text.color);
  }
  input.addEventListener('input', scheduleDetection);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('paste', onPaste);
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', onDrop);

  // Pressing on the badge or the menu keeps the caret in the text area.
  for (const element of [badge, menu]) {
    element.addEventListener('mousedown', (event) => event.preventDefault());
  }
  badge.addEventListener('click', () => showMenu(!menuOpen()));
  menu.addEventListener('click', (event) => {
    const item = event.target instanceof Element ? event.target.closest('.type-menu-item') : null;
    if (item) {
      setManualType(item.dataset.type);
      input.focus();
    }
  });
  document.addEventListener('click', (event) => {
    if (menuOpen() && !menu.contains(event.target) && !badge.contains(event.target)) {
      showMenu(false);
    }
  });
  $('btn-close').addEventListener('click', cancel);
  window.addEventListener('focus', () => {
    if (!menuOpen()) {
      input.focus();
    }
  });
}

async function listenToBackend() {
  const waits = [
    listen('quick-shown', onShown),
    listen('language-changed', (event) => {
      const lang = event.payload?.lang;
      if (typeof lang === 'string' && lang !== '') {
        setLanguage(lang, { notify: true, persist: true });
        renewBadge();
      }
    }),
    listen('settings-changed', (event) => {
      const cfg = event.payload;
      if (cfg && typeof cfg === 'object' && 'theme' in cfg) {
        applyQuickTheme(cfg.theme);
      }
    }),
  ];
  for (const result of await Promise.allSettled(waits)) {
    if (result.status === 'rejected') {
      console.error('cannot listen to the backend:', result.reason);
    }
  }
}

async function start() {
  console.log(`[Parvilo] Quick capture frontend v${VERSION} initialized`);
  document.documentElement.dataset.window = windowLabel();
  initI18n();
  showAutoBadge();
  wireControls();
  input.focus();
  await Promise.all([refreshCfg(), listenToBackend()]);
  document.documentElement.dataset.ready = '1';
}

start();
