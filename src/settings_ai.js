// The AI section of the settings sheet: the channel, the hosted channel's quota, and the own
// endpoint's address, keys and model with the model list and the connection test. Part of the
// settings view.
import { invoke } from './bridge.js';
import { $, button, element } from './dom.js';
import { shownMessage } from './errors.js';
import { t, tn } from './i18n.js';
import { icon } from './icons.js';
import { failureToast, toast } from './notices.js';
import { refreshAiStatus } from './preferences.js';
import { row } from './settings_parts.js';
import { page } from './store.js';

// The own endpoint's defaults; the backend uses the same ones.
const DEFAULT_BYOK_BASE_URL = 'https://api.deepseek.com/v1';
const DEFAULT_BYOK_MODEL = 'deepseek-chat';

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

function aiStatus() {
  const status = page.aiStatus;
  return status && typeof status === 'object' ? { ...FALLBACK_STATUS, ...status } : FALLBACK_STATUS;
}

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

// The channel the select shows: the connection test tries what the user has chosen.
function selectedChannel() {
  return $('set-ai-channel')?.value || savedChannel();
}

async function saveAiConfig(config, clearByokKey, notice, redrawSheet) {
  try {
    await invoke('update_ai_config', { config, clearByokKey });
  } catch (error) {
    failureToast(t('common.save_failed'), error);
    return;
  }
  await refreshAiStatus();
  redrawSheet();
  if (notice) {
    toast(notice);
  }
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
    const option = button('model-opt');
    // A model id comes from the endpoint: it is shown as text, never as markup.
    option.append(element('span', 'model-id', id));
    if (id === input.value) {
      option.classList.add('active');
      option.append(element('span', 'model-check', icon('check')));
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
    const text = await invoke('test_ai_connection', { config: formConfig(selectedChannel()) });
    toast(`${t('ai.test_success')} ${text ? shownMessage(text) : ''}`, 4000);
  } catch (error) {
    failureToast(t('ai.test_failed'), error, 5000);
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
      toast(tn('ai.fetch_models_ok', ids.length, { count: ids.length }), 3000);
    }
  } catch (error) {
    failureToast(t('ai.fetch_models_failed'), error, 5000);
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
  return row(t('ai.channel_title'), t('ai.channel_hint'), select);
}

// The backend masks a pool as "<words> (first ~ last)"; the page keeps the masked pair and
// says the rest in its own language.
function poolText(count, masked) {
  const pair = /\(([^()]*)\)\s*$/.exec(String(masked ?? ''));
  return pair ? t('ai.byok_key_pool', { count, range: pair[1] }) : String(masked ?? '');
}

function keyHint(status) {
  const hint = element('div', 'hint');
  const count = Number(status.byok_key_count) || 0;
  if (count > 1) {
    hint.append(icon('refresh'), ' ', element('span', 'key-mask ok', poolText(count, status.byok_key_masked)));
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
    const clear = button({ id: 'clear-ai-key', className: 'set-btn danger' }, icon('close'));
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
  const line = row(t('ai.byok_key'), keyHint(status), wrap);
  line.classList.add('set-row-wide');
  return line;
}

function modelRow(status) {
  const wrap = element('div', 'model-picker-wrap');
  const input = element('input', 'set-input mono');
  input.id = 'set-ai-model';
  input.type = 'text';
  input.spellcheck = false;
  input.autocomplete = 'off';
  input.value = status.byok_model || DEFAULT_BYOK_MODEL;
  const fetch = button({ id: 'btn-fetch-models', className: 'set-btn' }, t('ai.fetch_models_btn'));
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
  return row(t('ai.byok_model'), t('ai.byok_model_ph'), wrap);
}

// Draws the AI section's rows into `group`; `redrawSheet` redraws the whole settings sheet.
export function renderAiSection(group, redrawSheet) {
  const status = aiStatus();
  group.append(channelRow(status, redrawSheet));

  // The daily quota belongs to the hosted channel alone.
  if (status.channel !== 'byok') {
    const badge = element(
      'span',
      'badge-ai-quota',
      `${status.official_quota_used ?? 0} / ${status.official_quota_limit ?? 100}`,
    );
    group.append(row(t('ai.official_quota_title'), t('ai.official_quota_hint'), badge));
  }

  const base = element('input', 'set-input mono');
  base.id = 'set-ai-base-url';
  base.type = 'text';
  base.spellcheck = false;
  base.autocomplete = 'off';
  base.placeholder = t('ai.byok_base_url_ph');
  base.value = status.byok_base_url || DEFAULT_BYOK_BASE_URL;
  group.append(row(t('ai.byok_base_url'), 'OpenAI / DeepSeek / Ollama', base));
  group.append(keyRow(status, redrawSheet));
  group.append(modelRow(status));

  const test = button({ id: 'test-ai-conn', className: 'set-btn' }, t('ai.test_conn_btn'));
  test.addEventListener('click', () => testConnection(test));
  const save = button({ id: 'save-ai-cfg', className: 'set-btn primary' }, t('ai.save_cfg_btn'));
  save.addEventListener('click', () =>
    saveAiConfig(formConfig(savedChannel()), false, t('ai.saved_toast'), redrawSheet),
  );
  const actions = element('div', 'set-actions');
  actions.append(test, save);
  group.append(actions);
}

// A click anywhere in the settings sheet but the model picker closes its popup.
export function initAiSection() {
  $('settings-mask').addEventListener('mousedown', (event) => {
    if (!event.target.closest?.('.model-picker-wrap')) {
      hideModelPopup();
    }
  });
}
