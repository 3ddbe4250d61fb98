// The main page's AI functions: the AI buttons of the detail pane, the result dialog whose
// edited answer can be applied to the item, and the AI title with its revert. The backend does
// all AI work; the page sends the item's text and applies what comes back, always to the item
// that was selected when the button was pressed.
import { invoke } from './bridge.js';
import { $, button } from './dom.js';
import { errorText, isQuotaExceeded } from './errors.js';
import { wellFormed } from './helpers.js';
import { t } from './i18n.js';
import { withIcon } from './icons.js';
import { CREDENTIAL_TYPES } from './item_rules.js';
import { findItem, load, selectedItem, setTitle, updateItem } from './items.js';
import { failureNotice, failureToast, toast } from './notices.js';
import { closeSheet, openSheet } from './sheets.js';
import { state } from './store.js';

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

// ---- shared pieces

function checkTextSensitiveWarning(text) {
  const lowered = String(text ?? '').toLowerCase();
  return SENSITIVE_WORDS.some((word) => lowered.includes(word));
}

function handleAiError(error) {
  const message = errorText(error);
  if (isQuotaExceeded(error)) {
    failureNotice(message, 6000);
  } else {
    failureNotice(t('ai.error_prefix') + message, 5000);
  }
}

// Each action owns the dialog until a newer one starts; an answer of a superseded action is
// dropped, so a slow reply never lands under another item's title.
let dialogTurn = 0;

function showAiModal(title, loadingText) {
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

function hideAiModal() {
  closeSheet('ai-modal');
}

// Fills the dialog without showing it: a dialog the user closed while waiting stays closed.
function setAiModalResult(turn, text, actions) {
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
    const node = button(action.primary ? 'btn-primary' : 'set-btn', action.label);
    node.addEventListener('click', async () => {
      node.disabled = true;
      try {
        await action.run(area.value);
      } catch (error) {
        failureToast(t('ai.error_prefix'), error, 5000);
      } finally {
        node.disabled = false;
      }
    });
    row.append(node);
  }
  const close = button('set-btn', t('common.close'));
  close.addEventListener('click', hideAiModal);
  row.append(close);
}

// ---- applying a result to the captured item

async function replaceContent(item, text) {
  const saved = await invoke('update_content', { id: item.id, content: wellFormed(text) });
  updateItem(
    item.id,
    saved && typeof saved === 'object' && saved.id === item.id ? saved : { content: text },
  );
  toast(t('ai.replaced_success'));
  hideAiModal();
}

async function writeNote(item, note) {
  await invoke('update_item', { id: item.id, patch: { note: wellFormed(note) } });
  updateItem(item.id, { note });
  toast(t('ai.saved_to_note_toast'));
  hideAiModal();
}

function currentNote(item) {
  return findItem(item.id)?.note ?? item.note ?? '';
}

function appendedNote(item, text) {
  const old = currentNote(item);
  return old ? `${old}\n\n${text}` : text;
}

async function saveAiResultAsItem(content, typeHint, notice) {
  try {
    await invoke('create_item', { content: wellFormed(content), typeHint });
  } catch (error) {
    failureToast(t('common.save_failed'), error);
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
function parseChainAnswer(answer) {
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
  const source = findItem(item.id) ?? item;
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
  if (plan.primary) {
    state.activeWalletChain.set(item.id, plan.primary);
  }
  updateItem(item.id, patch);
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

async function saveTitle(item, title) {
  const saved = await invoke('update_title', { id: item.id, title: wellFormed(title) });
  const shown = saved && typeof saved.title === 'string' ? saved.title : title;
  setTitle(item.id, shown);
  return shown;
}

// Back as the detail drew it: the icon and its label, not a bare text.
function restoreTitleButton(node) {
  node.disabled = false;
  node.classList.remove('loading');
  node.replaceChildren(...withIcon('sparkles', t('title.ai_title_btn')));
}

async function aiTitle(item, node) {
  if (!String(item.content ?? '').trim()) {
    toast(t('title.empty_content_warning'));
    return;
  }
  const sensitive =
    Boolean(item.secret) ||
    CREDENTIAL_TYPES.has(item.type) ||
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
      await saveTitle(item, title);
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
    await saveTitle(item, oldTitle);
  } catch (error) {
    failureToast(t('title.save_failed'), error);
    return;
  }
  load(false);
  toast(t('title.reverted_toast'));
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

export function initAiMenu() {
  $('detail').addEventListener('click', onDetailClick);
}
