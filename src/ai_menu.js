// The main page's AI functions: the AI buttons of the detail pane, the result dialog whose
// edited answer can be applied to the item, the AI title with its revert, and the AI section of
// the settings sheet. The backend does all AI work; the page sends the item's text and applies
// what comes back, always to the item that was selected when the button was pressed.
import { invoke } from './bridge.js';
import { renderDetail } from './detail.js';
import { errorText, toast, wellFormed } from './helpers.js';
import { t } from './i18n.js';
import { load, renderList, selectedItem } from './list.js';
import { closeSheet, openSheet } from './sheets.js';
import { page, state } from './state.js';

// The own endpoint's defaults; the backend uses the same ones.
export const DEFAULT_BYOK_BASE_URL = 'https://api.deepseek.com/v1';
export const DEFAULT_BYOK_MODEL = 'deepseek-chat';

const FALLBACK_STATUS = Object.freeze({
  channel: 'official',
  official_quota_limit: 100,
  official_quota_used: 0,
  byok_base_url: DEFAULT_BYOK_BASE_URL,
  byok_model: DEFAULT_BYOK_MODEL,
  has_byok_key: false,
  byok_key_masked: '',
  byok_key_count: 0,
});

const QUOTA_CODE = 'AI_QUOTA_EXCEEDED';

const SENSITIVE_WORDS = [
  'password',
  'passwd',
  'secret',
  'token',
  'api_key',
  'apikey',
  'private_key',
  'privatekey',
  'mnemonic',
  'seed phrase',
  '2fa',
  '密码',
  '密钥',
  '私钥',
  '助记词',
  '口令',
  '凭证',
];

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

function button(id, className, label) {
  const node = element('button', className, label);
  node.type = 'button';
  if (id) {
    node.id = id;
  }
  return node;
}

// ---- status

export async function refreshAiStatus() {
  try {
    page.aiStatus = await invoke('get_ai_status');
  } catch {
    console.error('Failed to fetch AI status');
    page.aiStatus = null;
  }
}

function aiStatus() {
  const status = page.aiStatus;
  return status && typeof status === 'object' ? { ...FALLBACK_STATUS, ...status } : FALLBACK_STATUS;
}

// ---- shared pieces

export function checkTextSensitiveWarning(text) {
  const lowered = String(text ?? '').toLowerCase();
  return SENSITIVE_WORDS.some((word) => lowered.includes(word));
}

export function handleAiError(error) {
  const message = errorText(error);
  if (error && typeof error === 'object' && error.code === QUOTA_CODE) {
    toast(message, 6000);
  } else {
    toast(t('ai.error_prefix') + message, 5000);
  }
}

// Each action owns the dialog until a newer one starts; an answer of a superseded action is
// dropped, so a slow reply never lands under another item's title.
let dialogTurn = 0;

export function showAiModal(title, loadingText) {
  dialogTurn += 1;
  $('ai-modal-title').textContent = title;
  $('ai-loading-text').textContent = loadingText;
  $('ai-modal-loading').hidden = false;
  $('ai-modal-content-wrap').hidden = true;
  $('ai-modal-result-text').value = '';
  $('ai-modal-actions').replaceChildren();
  openSheet('ai-modal');
  return dialogTurn;
}

export function hideAiModal() {
  closeSheet('ai-modal');
}

// Fills the dialog without showing it: a dialog the user closed while waiting stays closed.
export function setAiModalResult(turn, text, actions) {
  if (turn !== dialogTurn) {
    return;
  }
  $('ai-modal-loading').hidden = true;
  $('ai-modal-content-wrap').hidden = false;
  const area = $('ai-modal-result-text');
  area.value = String(text ?? '');
  const row = $('ai-modal-actions');
  row.replaceChildren();
  for (const action of actions) {
    const node = button(null, action.primary ? 'btn-primary' : 'set-btn', action.label);
    node.addEventListener('click', async () => {
      node.disabled = true;
      try {
        await action.run(area.value);
      } catch (error) {
        toast(t('ai.error_prefix') + errorText(error), 5000);
      } finally {
        node.disabled = false;
      }
    });
    row.append(node);
  }
  const close = button(null, 'set-btn', t('common.close'));
  close.addEventListener('click', hideAiModal);
  row.append(close);
}

// ---- applying a result to the captured item

function liveCopy(id) {
  return state.items.find((item) => item.id === id) ?? null;
}

function redraw(id, { list = true } = {}) {
  if (list) {
    renderList(false);
  }
  if (state.selectedId === id) {
    renderDetail(selectedItem());
  }
}

async function replaceContent(item, text) {
  const saved = await invoke('update_content', { id: item.id, content: wellFormed(text) });
  const copy = liveCopy(item.id);
  if (copy) {
    if (saved && typeof saved === 'object' && saved.id === item.id) {
      Object.assign(copy, saved);
    } else {
      copy.content = text;
    }
  }
  redraw(item.id);
  toast(t('ai.replaced_success'));
  hideAiModal();
}

async function writeNote(item, note) {
  await invoke('update_item', { id: item.id, patch: { note: wellFormed(note) } });
  const copy = liveCopy(item.id);
  if (copy) {
    copy.note = note;
  }
  redraw(item.id, { list: true });
  toast(t('ai.saved_to_note_toast'));
  hideAiModal();
}

function currentNote(item) {
  return liveCopy(item.id)?.note ?? item.note ?? '';
}

function appendedNote(item, text) {
  const old = currentNote(item);
  return old ? `${old}\n\n${text}` : text;
}

export async function saveAiResultAsItem(content, typeHint, notice) {
  try {
    await invoke('create_item', { content: wellFormed(content), typeHint });
  } catch (error) {
    toast(t('common.save_failed') + errorText(error));
    return;
  }
  load(false);
  toast(notice);
  hideAiModal();
}

function copyAction(item) {
  return {
    label: t('ai.copy_result'),
    // An answer about a secret item, or one that reads like a credential, is cleared from the
    // clipboard like any other sensitive copy.
    run: async (text) => {
      const sensitive = Boolean(item.secret) || checkTextSensitiveWarning(text);
      await invoke('copy_text', { text: wellFormed(text), sensitive });
      toast(t('ai.result_copied'));
    },
  };
}

// ---- the wallet chain answer

// The JSON object of an answer, also when fenced as a code block; null when it is none.
export function parseChainAnswer(answer) {
  let text = String(answer ?? '').trim();
  if (text.startsWith('```json')) {
    text = text.slice(7);
  } else if (text.startsWith('```')) {
    text = text.slice(3);
  }
  if (text.endsWith('```')) {
    text = text.slice(0, -3);
  }
  try {
    const value = JSON.parse(text.trim());
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function chainPlan(parsed) {
  if (!parsed) {
    return null;
  }
  const primary = typeof parsed.primary_chain === 'string' ? parsed.primary_chain : '';
  const chains = Array.isArray(parsed.chains)
    ? parsed.chains.filter((chain) => typeof chain === 'string' && chain !== '')
    : [];
  if (!primary && chains.length === 0) {
    return null;
  }
  let reasonLine = null;
  if (parsed.reason !== undefined && parsed.reason !== null && parsed.reason !== '') {
    const confidence = Number(parsed.confidence) || 1;
    const percent = Math.round(confidence * 100);
    reasonLine = `[AI: ${primary} (${percent}%)] ${String(parsed.reason)}`;
  }
  return { primary, chains, reasonLine };
}

async function applyChains(item, plan) {
  const source = liveCopy(item.id) ?? item;
  const meta = { ...(source.meta && typeof source.meta === 'object' ? source.meta : {}) };
  if (plan.primary) {
    meta.chain = plan.primary;
  }
  if (plan.chains.length > 0) {
    meta.chains = plan.chains;
  }
  const patch = { meta };
  if (plan.reasonLine) {
    patch.note = wellFormed(appendedNote(item, plan.reasonLine));
  }
  await invoke('update_item', { id: item.id, patch });
  const copy = liveCopy(item.id);
  if (copy) {
    copy.meta = meta;
    if (patch.note !== undefined) {
      copy.note = patch.note;
    }
  }
  if (plan.primary) {
    state.activeWalletChain.set(item.id, plan.primary);
  }
  redraw(item.id);
  toast(t('wallet.ai_applied_toast'));
  hideAiModal();
}

// ---- the buttons of the detail pane

function replaceOrNew(item) {
  return [
    { label: t('ai.replace_original'), primary: true, run: (text) => replaceContent(item, text) },
    {
      label: t('ai.save_as_new_note'),
      run: (text) => saveAiResultAsItem(text, 'text', t('ai.created_new_note_toast')),
    },
    copyAction(item),
  ];
}

function urlOf(item) {
  return item.meta?.url || item.content || '';
}

const ACTIONS = {
  'btn-ai-refine': {
    title: 'ai.refine_title',
    loading: 'ai.refining',
    call: (item) => ['ai_refine_prompt', { content: item.content ?? '' }],
    actions: (item) => [
      { label: t('ai.replace_original'), primary: true, run: (text) => replaceContent(item, text) },
      {
        label: t('ai.save_as_new_prompt'),
        run: (text) => saveAiResultAsItem(text, 'prompt', t('ai.saved_new_prompt')),
      },
      copyAction(item),
    ],
  },
  'btn-ai-vision': {
    title: 'ai.vision_title',
    loading: 'ai.vision_extracting',
    call: (item) => ['ai_vision_extract', { id: item.id }],
    actions: (item) => [
      { label: t('ai.save_to_note'), primary: true, run: (text) => writeNote(item, text) },
      {
        label: t('ai.create_new_note'),
        run: (text) => saveAiResultAsItem(text, 'text', t('ai.created_new_note_toast')),
      },
      copyAction(item),
    ],
  },
  'btn-ai-summarize': {
    title: 'ai.summarize_title',
    loading: 'ai.summarizing',
    call: (item) => ['ai_summarize_url', { url: urlOf(item) }],
    actions: (item) => [
      { label: t('ai.save_summary_to_note'), primary: true, run: (text) => writeNote(item, text) },
      {
        label: t('ai.save_summary_as_note'),
        run: (text) => {
          const head = item.title ? `${item.title}\n\n` : '';
          const content = `${head}${text}\n\nURL: ${urlOf(item)}`;
          return saveAiResultAsItem(content, 'text', t('ai.created_new_note_toast'));
        },
      },
      copyAction(item),
    ],
  },
  'btn-ai-reformat': {
    title: 'ai.reformat_title',
    loading: 'ai.reformatting',
    askIfSensitive: true,
    call: (item) => ['ai_reformat_text', { text: item.content ?? '' }],
    actions: replaceOrNew,
  },
  'btn-ai-proofread': {
    title: 'ai.proofread_title',
    loading: 'ai.proofreading',
    askIfSensitive: true,
    call: (item) => ['ai_proofread_text', { text: item.content ?? '' }],
    actions: replaceOrNew,
  },
  'btn-ai-extract': {
    title: 'ai.extract_title',
    loading: 'ai.extracting',
    askIfSensitive: true,
    call: (item) => ['ai_extract_text_points', { text: item.content ?? '' }],
    actions: (item) => [
      {
        label: t('ai.save_to_note'),
        primary: true,
        run: (text) => writeNote(item, appendedNote(item, text)),
      },
      {
        label: t('ai.save_as_new_note'),
        run: (text) => saveAiResultAsItem(text, 'text', t('ai.created_new_note_toast')),
      },
      copyAction(item),
    ],
  },
  'btn-ai-wallet-chain': {
    title: 'wallet.ai_detect_title',
    loading: 'wallet.ai_detecting',
    call: (item) => [
      'ai_wallet_chain',
      {
        address: item.meta?.address || item.content || '',
        context: `${item.title ?? ''} ${item.note ?? ''}`,
      },
    ],
    actions: (item, answer) => {
      const plan = chainPlan(parseChainAnswer(answer));
      const list = [];
      if (plan) {
        list.push({
          label: t('wallet.ai_apply_chain'),
          primary: true,
          run: () => applyChains(item, plan),
        });
      }
      list.push({
        label: t('ai.save_to_note'),
        primary: !plan,
        run: (text) => writeNote(item, appendedNote(item, text)),
      });
      list.push(copyAction(item));
      return list;
    },
  },
};

async function runAction(id, item) {
  const spec = ACTIONS[id];
  if (spec.askIfSensitive && checkTextSensitiveWarning(item.content)) {
    if (!window.confirm(t('ai.sensitive_credential_warning'))) {
      return;
    }
  }
  const turn = showAiModal(t(spec.title), t(spec.loading));
  const [command, args] = spec.call(item);
  let answer;
  try {
    answer = await invoke(command, args);
  } catch (error) {
    if (turn === dialogTurn) {
      hideAiModal();
    }
    handleAiError(error);
    return;
  }
  const text = typeof answer === 'string' ? answer : JSON.stringify(answer ?? '');
  setAiModalResult(turn, text, spec.actions(item, text));
}

// ---- the AI title

function showRowTitle(id, title) {
  const row = document.querySelector(`#list-items .item[data-id="${CSS.escape(String(id))}"]`);
  const node = row?.querySelector('.title');
  if (node) {
    node.textContent = title || t('common.untitled');
    node.title = title || t('common.untitled');
  }
}

async function setTitle(item, title) {
  const saved = await invoke('update_title', { id: item.id, title: wellFormed(title) });
  const shown = saved && typeof saved.title === 'string' ? saved.title : title;
  const copy = liveCopy(item.id);
  if (copy) {
    copy.title = shown;
  }
  showRowTitle(item.id, shown);
  if (state.selectedId === item.id) {
    renderDetail(selectedItem());
  }
  return shown;
}

function restoreTitleButton(node) {
  node.disabled = false;
  node.classList.remove('loading');
  node.textContent = t('title.ai_title_btn');
}

async function aiTitle(item, node) {
  if (!String(item.content ?? '').trim()) {
    toast(t('title.empty_content_warning'));
    return;
  }
  const sensitive =
    Boolean(item.secret) ||
    ['card', 'account', 'api'].includes(item.type) ||
    checkTextSensitiveWarning(item.content);
  if (sensitive && !window.confirm(t('ai.sensitive_credential_warning'))) {
    return;
  }
  const oldTitle = item.title ?? '';
  node.disabled = true;
  node.classList.add('loading');
  node.textContent = t('title.ai_generating');
  try {
    const answer = await invoke('ai_generate_title', { content: item.content });
    const title = String(answer ?? '').trim();
    if (title) {
      await setTitle(item, title);
      load(false);
      toast(t('title.ai_title_success'), 6000, {
        label: t('title.revert_title'),
        onClick: () => revertTitle(item, oldTitle),
      });
    }
  } catch (error) {
    handleAiError(error);
  } finally {
    restoreTitleButton(node);
  }
}

async function revertTitle(item, oldTitle) {
  try {
    await setTitle(item, oldTitle);
  } catch (error) {
    toast(t('title.save_failed') + errorText(error));
    return;
  }
  load(false);
  toast(t('title.reverted_toast'));
}

// The AI buttons a detail pane draws for `item`: the title button beside the title, and the
// actions below the body. Clicks are caught on the pane, so any pane that carries these ids works.
export function aiTitleButton(item) {
  if (item.type === 'image' || item.field_status?.length) {
    return null;
  }
  const node = button('btn-ai-title', 'ai-title-btn', t('title.ai_title_btn'));
  node.title = t('title.ai_title_hint');
  return node;
}

const BUTTONS_BY_TYPE = {
  prompt: [['btn-ai-refine', 'ai.refine_btn']],
  image: [['btn-ai-vision', 'ai.vision_btn']],
  url: [['btn-ai-summarize', 'ai.summarize_btn']],
  wallet: [['btn-ai-wallet-chain', 'wallet.ai_detect_chain']],
  card: [],
  account: [],
  api: [],
};
const TEXT_BUTTONS = [
  ['btn-ai-reformat', 'ai.reformat_btn'],
  ['btn-ai-proofread', 'ai.proofread_btn'],
  ['btn-ai-extract', 'ai.extract_btn'],
];

export function aiActionButtons(item) {
  const list = BUTTONS_BY_TYPE[item.type] ?? TEXT_BUTTONS;
  return list.map(([id, key]) => button(id, 'btn-secondary ai-btn', t(key)));
}

function onDetailClick(event) {
  const node = event.target.closest?.('button[id^="btn-ai-"]');
  const item = selectedItem();
  if (!node || !item || node.disabled) {
    return;
  }
  const snapshot = { ...item };
  if (node.id === 'btn-ai-title') {
    aiTitle(snapshot, node);
  } else if (ACTIONS[node.id]) {
    runAction(node.id, snapshot);
  }
}

// ---- the AI section of the settings sheet

let fetchedModels = [];

function formConfig(channel) {
  const base = $('set-ai-base-url')?.value.trim() ?? '';
  const model = $('set-ai-model')?.value.trim() ?? '';
  return {
    channel,
    byok_base_url: base || DEFAULT_BYOK_BASE_URL,
    byok_api_key: $('set-ai-key')?.value.trim() ?? '',
    byok_model: model || DEFAULT_BYOK_MODEL,
  };
}

function savedChannel() {
  return page.aiStatus?.channel || 'byok';
}

async function saveAiConfig(config, clearByokKey, notice, redrawSheet) {
  try {
    await invoke('update_ai_config', { config, clearByokKey });
  } catch (error) {
    toast(t('common.save_failed') + errorText(error));
    return;
  }
  await refreshAiStatus();
  redrawSheet();
  if (notice) {
    toast(notice);
  }
}

function setRow(name, hint, ...controls) {
  const row = element('div', 'set-row');
  const text = element('div', 'set-text');
  text.append(element('div', 'name', name));
  if (hint !== null && hint !== undefined) {
    text.append(hint instanceof Node ? hint : element('div', 'hint', hint));
  }
  const side = element('div', 'set-ctl');
  side.append(...controls.filter(Boolean));
  row.append(text, side);
  return row;
}

function fillModelPopup(filter) {
  const pop = $('ai-model-pop');
  const input = $('set-ai-model');
  if (!pop || !input) {
    return;
  }
  const needle = String(filter ?? '')
    .trim()
    .toLowerCase();
  const matches = fetchedModels.filter((id) => id.toLowerCase().includes(needle));
  pop.replaceChildren();
  if (matches.length === 0) {
    pop.append(element('div', 'model-pop-empty', t('ai.fetch_models_empty')));
  }
  for (const id of matches) {
    const option = button(null, 'model-opt');
    // A model id comes from the endpoint: it is shown as text, never as markup.
    option.append(element('span', 'model-id', id));
    if (id === input.value) {
      option.classList.add('active');
      option.append(element('span', 'model-check', '✓'));
    }
    option.addEventListener('click', () => {
      input.value = id;
      pop.hidden = true;
    });
    pop.append(option);
  }
  pop.hidden = false;
}

function hideModelPopup() {
  const pop = $('ai-model-pop');
  if (pop) {
    pop.hidden = true;
  }
}

async function testConnection(node) {
  node.disabled = true;
  node.textContent = t('ai.testing');
  try {
    const text = await invoke('test_ai_connection', { config: formConfig('byok') });
    toast(`${t('ai.test_success')} ${String(text ?? '')}`, 4000);
  } catch (error) {
    toast(t('ai.test_failed') + errorText(error), 5000);
  } finally {
    node.disabled = false;
    node.textContent = t('ai.test_conn_btn');
  }
}

async function fetchModels(node) {
  node.disabled = true;
  node.classList.add('loading');
  node.textContent = t('ai.fetching_models');
  try {
    const answer = await invoke('fetch_ai_models', { config: formConfig('byok') });
    const ids = Array.isArray(answer) ? answer.filter((id) => typeof id === 'string') : [];
    if (ids.length === 0) {
      toast(t('ai.fetch_models_empty'), 4000);
    } else {
      fetchedModels = ids;
      fillModelPopup('');
      toast(t('ai.fetch_models_ok', { count: ids.length }), 3000);
    }
  } catch (error) {
    toast(t('ai.fetch_models_failed') + errorText(error), 5000);
  } finally {
    node.disabled = false;
    node.classList.remove('loading');
    node.textContent = t('ai.fetch_models_btn');
  }
}

function channelRow(status, redrawSheet) {
  const select = element('select', 'set-select');
  select.id = 'set-ai-channel';
  for (const [value, key] of [
    ['official', 'ai.channel_official'],
    ['byok', 'ai.channel_byok'],
  ]) {
    const option = element('option', '', t(key));
    option.value = value;
    select.append(option);
  }
  select.value = status.channel === 'byok' ? 'byok' : 'official';
  select.addEventListener('change', () => {
    const config = {
      channel: select.value,
      byok_base_url: status.byok_base_url || DEFAULT_BYOK_BASE_URL,
      byok_api_key: '',
      byok_model: status.byok_model || DEFAULT_BYOK_MODEL,
    };
    saveAiConfig(config, false, null, redrawSheet);
  });
  return setRow(t('ai.channel_title'), t('ai.channel_hint'), select);
}

function keyHint(status) {
  const hint = element('div', 'hint');
  const count = Number(status.byok_key_count) || 0;
  if (count > 1) {
    hint.append('🔄 ', element('span', 'key-mask ok', status.byok_key_masked));
    hint.append(element('div', '', t('ai.byok_pool_hint')));
  } else if (count === 1 || status.has_byok_key) {
    hint.append(`${t('common.saved')}: `, element('span', 'key-mask', status.byok_key_masked));
    hint.append(element('div', '', t('ai.byok_multi_hint')));
  } else {
    hint.textContent = t('ai.byok_key_ph');
  }
  return hint;
}

function keyPlaceholder(status) {
  const count = Number(status.byok_key_count) || 0;
  if (count > 1) {
    return t('ai.byok_key_ph_has_multi', { count });
  }
  return count === 1 || status.has_byok_key ? t('ai.byok_key_ph_has_single') : t('ai.byok_key_ph');
}

function keyRow(status, redrawSheet) {
  const wrap = element('div', 'ai-key-wrap');
  const area = element('textarea', 'ai-key-area');
  area.id = 'set-ai-key';
  area.rows = 3;
  area.spellcheck = false;
  area.autocomplete = 'off';
  area.placeholder = keyPlaceholder(status);
  wrap.append(area);
  if (status.has_byok_key || Number(status.byok_key_count) > 0) {
    const clear = button('clear-ai-key', 'set-btn danger', '✕');
    clear.title = t('ai.clear_key_btn');
    clear.setAttribute('aria-label', t('ai.clear_key_btn'));
    clear.addEventListener('click', () => {
      const config = {
        channel: savedChannel(),
        byok_base_url: status.byok_base_url || DEFAULT_BYOK_BASE_URL,
        byok_api_key: '',
        byok_model: status.byok_model || DEFAULT_BYOK_MODEL,
      };
      saveAiConfig(config, true, t('ai.key_cleared'), redrawSheet);
    });
    wrap.append(clear);
  }
  const row = setRow(t('ai.byok_key'), keyHint(status), wrap);
  row.classList.add('set-row-wide');
  return row;
}

function modelRow(status) {
  const wrap = element('div', 'model-picker-wrap');
  const input = element('input', 'set-input mono');
  input.id = 'set-ai-model';
  input.type = 'text';
  input.spellcheck = false;
  input.autocomplete = 'off';
  input.value = status.byok_model || DEFAULT_BYOK_MODEL;
  const fetch = button('btn-fetch-models', 'set-btn', t('ai.fetch_models_btn'));
  const pop = element('div', 'model-pop');
  pop.id = 'ai-model-pop';
  pop.hidden = true;
  input.addEventListener('input', () => {
    if (fetchedModels.length > 0) {
      fillModelPopup(input.value);
    }
  });
  input.addEventListener('focus', () => {
    if (fetchedModels.length > 0) {
      fillModelPopup('');
    }
  });
  fetch.addEventListener('click', () => fetchModels(fetch));
  wrap.append(input, fetch, pop);
  return setRow(t('ai.byok_model'), t('ai.byok_model_ph'), wrap);
}

// Draws the AI section's rows into `group`; `redrawSheet` redraws the whole settings sheet.
export function renderAiSection(group, redrawSheet) {
  const status = aiStatus();
  group.append(channelRow(status, redrawSheet));

  const badge = element(
    'span',
    'badge-ai-quota',
    `${status.official_quota_used ?? 0} / ${status.official_quota_limit ?? 100}`,
  );
  group.append(setRow(t('ai.official_quota_title'), t('ai.official_quota_hint'), badge));

  const base = element('input', 'set-input mono');
  base.id = 'set-ai-base-url';
  base.type = 'text';
  base.spellcheck = false;
  base.autocomplete = 'off';
  base.placeholder = t('ai.byok_base_url_ph');
  base.value = status.byok_base_url || DEFAULT_BYOK_BASE_URL;
  group.append(setRow(t('ai.byok_base_url'), 'OpenAI / DeepSeek / Ollama', base));
  group.append(keyRow(status, redrawSheet));
  group.append(modelRow(status));

  const test = button('test-ai-conn', 'set-btn', t('ai.test_conn_btn'));
  test.addEventListener('click', () => testConnection(test));
  const save = button('save-ai-cfg', 'set-btn primary', t('ai.save_cfg_btn'));
  save.addEventListener('click', () =>
    saveAiConfig(formConfig(savedChannel()), false, t('ai.saved_toast'), redrawSheet),
  );
  const actions = element('div', 'set-actions');
  actions.append(test, save);
  group.append(actions);
}

export function initAiMenu() {
  $('detail').addEventListener('click', onDetailClick);
  // A click anywhere in the sheet but the model picker closes its popup.
  $('settings-mask').addEventListener('mousedown', (event) => {
    if (!event.target.closest?.('.model-picker-wrap')) {
      hideModelPopup();
    }
  });
}
