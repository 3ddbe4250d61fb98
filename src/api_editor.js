// The body of an API item, part of the detail pane: named groups of key/value fields with
// masked secrets, copy buttons at field, group, platform and item level, and in-place editing.
// Every edit rewrites the metadata and the raw text together; an item holding several platforms
// can be split. Each drawing works on one `api` record ({item, groups, view}); `view` is what
// the pane offers its bodies (redraw, reveal).
import {
  allCopyText,
  fieldsFromLines,
  groupCopyText,
  numberFields,
  rawTextAfter,
  rawTextFromGroups,
  suggestedMask,
  summaryOf,
} from './api_text.js';
import { invoke } from './bridge.js';
import { copyButton, rawBlock } from './detail_bodies.js';
import { button, element, flashCopiedButton } from './dom.js';
import { maskKey, wellFormed } from './helpers.js';
import { t, tn } from './i18n.js';
import { icon, withIcon } from './icons.js';
import { copyText, recordUse } from './item_actions.js';
import { ensureItemWritable, isCorrupt } from './item_rules.js';
import { load, loadSelecting, replaceItem } from './items.js';
import { failureToast, toast } from './notices.js';
import { state } from './store.js';

// At most one of each editing state, each naming the item it belongs to.
const apiUi = {
  editingField: null, // {itemId, gIdx, fIdx}
  addingFieldGroup: null, // {itemId, gIdx}
  addingGroupForItem: null, // item id
  renamingGroup: null, // {itemId, gIdx}
};

let pendingFocus = null; // [element, select text?] to focus once the pane is in the page

export function dropForeignApiStates(itemId) {
  for (const name of ['editingField', 'addingFieldGroup', 'renamingGroup']) {
    if (apiUi[name] && apiUi[name].itemId !== itemId) {
      apiUi[name] = null;
    }
  }
  if (apiUi.addingGroupForItem !== null && apiUi.addingGroupForItem !== itemId) {
    apiUi.addingGroupForItem = null;
  }
}

function focusLater(node, select = false) {
  pendingFocus = [node, select];
  queueMicrotask(() => {
    if (pendingFocus && pendingFocus[0] === node && node.isConnected) {
      node.focus();
      if (select) {
        node.select();
      }
    }
    pendingFocus = null;
  });
}

// ---- the groups as the item stores them

function getApiGroups(item) {
  const meta = item.meta ?? {};
  if (Array.isArray(meta.groups) && meta.groups.length > 0) {
    return meta.groups.map((group) => ({
      name: String(group?.name || t('api.default_group_name')),
      fields: Array.isArray(group?.fields)
        ? group.fields.map((field) => ({
            key: String(field?.key ?? ''),
            value: String(field?.value ?? ''),
            sensitive: field?.sensitive === true,
          }))
        : [],
    }));
  }
  const fields = [];
  for (const [key, sensitive] of [
    ['base_url', false],
    ['api_key', true],
    ['model', false],
  ]) {
    if (meta[key]) {
      fields.push({ key, value: String(meta[key]), sensitive });
    }
  }
  return fields.length ? [{ name: t('api.default_group_name'), fields }] : [];
}

function platformsOf(item) {
  const platforms = item.meta?.platforms;
  return Array.isArray(platforms) ? platforms : [];
}

// Group index -> index of the platform whose header is drawn there (the later one wins).
function platformStarts(platforms) {
  const starts = new Map();
  let at = 0;
  platforms.forEach((platform, index) => {
    starts.set(at, index);
    at += Array.isArray(platform?.groups) ? platform.groups.length : 0;
  });
  return starts;
}

const revealKey = (item, g, f) => `api:${item.id}:${g}:${f}`;

// ---- saving

// A refused or failed save draws the stored state again.
async function persistApiGroups(api, action) {
  const saved = await saveApiGroups(api, action);
  if (!saved) {
    api.view.redraw();
  }
  return saved;
}

async function saveApiGroups(api, action) {
  const { item, groups } = api;
  if (!ensureItemWritable(item)) {
    return false;
  }
  numberFields(groups);
  let content = rawTextAfter(item.content, action);
  if (content.trim() === '') {
    if (!groups.some((group) => group.fields.length > 0)) {
      toast(t('api.keep_at_least_one_field'));
      return false;
    }
    content = rawTextFromGroups(groups);
  }
  // Typed or pasted text may carry a lone surrogate, which the backend cannot read.
  const clean = groups.map((group) => ({
    name: wellFormed(group.name),
    fields: group.fields.map((field) => ({
      key: wellFormed(field.key),
      value: wellFormed(field.value),
      sensitive: field.sensitive,
    })),
  }));
  const meta = { schema: 2, ...summaryOf(clean, item.meta?.provider), groups: clean };
  let reply;
  try {
    reply = await invoke('update_item', {
      id: item.id,
      patch: { content: wellFormed(content), meta },
    });
  } catch (error) {
    failureToast(t('common.save_failed'), error);
    return false;
  }
  // The list and the pane draw the saved item.
  replaceItem(reply?.item ?? null);
  toast(t('api.saved_changes'));
  return true;
}

// ---- actions

function revealAll(api) {
  const { item, groups } = api;
  const keys = [];
  groups.forEach((group, g) =>
    group.fields.forEach((field, f) => field.sensitive && keys.push(revealKey(item, g, f))),
  );
  api.view.setRevealed(keys, !keys.every((key) => state.revealed.has(key)));
}

function copyAll(item, groups, source) {
  flashCopiedButton(source);
  recordUse(item.id);
  copyText(allCopyText(groups), true, t('api.copy_all_label'));
}

function copyGroup(item, group, source) {
  if (group.fields.length === 0) {
    return;
  }
  flashCopiedButton(source);
  recordUse(item.id);
  copyText(
    groupCopyText(group),
    group.fields.some((field) => field.sensitive),
    group.name,
  );
}

function copyPlatform(item, platform, source) {
  const groups = Array.isArray(platform?.groups) ? platform.groups : [];
  const fields = groups.flatMap((group) => (Array.isArray(group?.fields) ? group.fields : []));
  const secret =
    fields.find((field) => /key|token|secret/i.test(String(field?.key ?? ''))) ??
    (Array.isArray(groups[0]?.fields) ? groups[0].fields[0] : undefined);
  const lines = [];
  if (platform?.base_url) {
    lines.push(`Base URL: ${platform.base_url}`);
  }
  if (secret) {
    lines.push(`${secret.key ?? ''}: ${secret.value ?? ''}`);
  }
  const text = lines.join('\n').trim();
  if (!text) {
    return;
  }
  flashCopiedButton(source);
  // The line carries a key: it is cleared from the clipboard like every other secret.
  copyText(text, secret?.sensitive === true, t('api.platform_config_copied'));
  recordUse(item.id);
}

async function splitItem(item) {
  let reply;
  try {
    reply = await invoke('split_api_item', { id: item.id });
  } catch (error) {
    failureToast(t('api.split_failed'), error);
    return;
  }
  const saved = Array.isArray(reply) ? reply : [];
  toast(t('api.split_success', { count: saved.length }));
  if (saved[0]?.item?.id !== undefined) {
    loadSelecting(saved[0].item.id);
  } else {
    load(false);
  }
}

function deleteGroup(api, g) {
  const { groups } = api;
  if (groups.length <= 1 && (groups[0]?.fields.length ?? 0) === 0) {
    toast(t('api.keep_at_least_one_group'));
    return;
  }
  if (groups.length === 1) {
    toast(t('api.keep_at_least_one_nonempty'));
    return;
  }
  const [removed] = groups.splice(g, 1);
  persistApiGroups(api, { type: 'deleteGroup', name: removed.name });
}

function deleteField(api, g, f) {
  const { groups } = api;
  const [removed] = groups[g].fields.splice(f, 1);
  persistApiGroups(api, { type: 'deleteField', oldValue: removed.value });
}

// ---- drawing

function splitBanner(item, count) {
  const banner = element('div', 'split-banner');
  const split = button(
    { id: 'btn-split-api', className: 'btn-primary' },
    withIcon('bolt', t('api.split_banner_btn', { count })),
  );
  split.addEventListener('click', () => splitItem(item));
  banner.append(element('span', 'split-tip', withIcon('bolt', t('api.split_banner_tip', { count }))), split);
  return banner;
}

function toolbar(api) {
  const { item, groups } = api;
  const corrupt = isCorrupt(item);
  const bar = element('div', 'api-toolbar');
  const fieldCount = groups.reduce((sum, group) => sum + group.fields.length, 0);
  const groupsText = tn('api.group_count', groups.length, { n: groups.length });
  const fieldsText = tn('api.field_count', fieldCount, { n: fieldCount });
  bar.append(element('span', 'api-toolbar-badge', `${groupsText} · ${fieldsText}`));
  const secrets = [];
  groups.forEach((group, g) =>
    group.fields.forEach((field, f) => field.sensitive && secrets.push(revealKey(item, g, f))),
  );
  if (secrets.length) {
    const all = secrets.every((key) => state.revealed.has(key));
    const reveal = button(
      { id: 'btn-api-reveal-all', className: 'btn-ghost' },
      t(all ? 'api.hide_all_keys' : 'api.show_all_keys'),
    );
    reveal.addEventListener('click', () => revealAll(api));
    bar.append(reveal);
  }
  if (!corrupt) {
    const add = button(
      { id: 'btn-api-add-group', className: 'btn-ghost' },
      `＋ ${t('api.new_group')}`,
    );
    add.addEventListener('click', () => {
      apiUi.addingGroupForItem = item.id;
      apiUi.editingField = null;
      apiUi.addingFieldGroup = null;
      apiUi.renamingGroup = null;
      api.view.redraw();
    });
    bar.append(add);
  }
  if (fieldCount > 0) {
    const copy = button(
      { id: 'btn-api-copy-all', className: 'btn-primary big-copy' },
      tn('api.copy_all', fieldCount, { count: fieldCount }),
    );
    copy.addEventListener('click', () => copyAll(item, groups, copy));
    bar.append(copy);
  }
  return bar;
}

function platformHeader(item, platform, index) {
  const head = element('div', 'platform-header');
  head.append(element('span', 'platform-name', withIcon('building', platform?.name || t('api.platform_header'))));
  if (platform?.provider) {
    head.append(element('span', 'platform-meta-tag', platform.provider));
  }
  if (platform?.base_url) {
    head.append(element('span', 'platform-meta-tag', platform.base_url));
  }
  const copy = button(
    { className: 'btn-copy-platform platform-copy', dataset: { platform: index } },
    withIcon('copy', t('api.copy_platform_config')),
  );
  copy.addEventListener('click', () => copyPlatform(item, platform, copy));
  head.append(copy);
  return head;
}

function renameHead(api, g) {
  const { groups } = api;
  const head = element('div', 'api-group-head renaming');
  const input = element('input', {
    id: 'api-rename-input',
    type: 'text',
    value: groups[g].name,
    placeholder: t('api.group_name_ph'),
  });
  const save = button({ id: 'btn-api-save-rename', className: 'btn-primary' }, t('common.save'));
  const cancel = button(
    { id: 'btn-api-cancel-rename', className: 'btn-secondary' },
    t('common.cancel'),
  );
  const close = () => {
    apiUi.renamingGroup = null;
    api.view.redraw();
  };
  const submit = () => {
    const name = input.value.trim();
    if (!name) {
      toast(t('api.group_name_empty'));
      return;
    }
    if (name === groups[g].name) {
      close();
      return;
    }
    const oldName = groups[g].name;
    groups[g].name = name;
    apiUi.renamingGroup = null;
    persistApiGroups(api, { type: 'renameGroup', oldName, newName: name });
  };
  save.addEventListener('click', submit);
  cancel.addEventListener('click', close);
  input.addEventListener('keydown', (event) => {
    if (event.isComposing) {
      return;
    }
    if (event.key === 'Enter') {
      event.preventDefault();
      submit();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      close();
    }
  });
  focusLater(input, true);
  head.append(input, save, cancel);
  return head;
}

function groupHead(api, g) {
  const { item, groups } = api;
  const corrupt = isCorrupt(item);
  const group = groups[g];
  const head = element('div', 'api-group-head');
  const startRename = () => {
    apiUi.renamingGroup = { itemId: item.id, gIdx: g };
    api.view.redraw();
  };
  const title = element(
    'span',
    { className: 'api-group-title', title: t('api.click_rename_group') },
    group.name,
  );
  title.addEventListener('click', startRename);
  head.append(title, element('span', 'api-group-badge', String(group.fields.length)));
  const ops = element('div', 'api-group-ops');
  if (!corrupt) {
    const add = button(
      { className: 'btn-ghost btn-api-add-field' },
      `＋ ${t('api.add_field_btn')}`,
    );
    add.addEventListener('click', () => {
      apiUi.addingFieldGroup = { itemId: item.id, gIdx: g };
      api.view.redraw();
    });
    ops.append(add);
  }
  if (group.fields.length) {
    const copy = button(
      { className: 'btn-ghost btn-api-copy-group platform-copy' },
      t('api.copy_group_btn'),
    );
    copy.addEventListener('click', () => copyGroup(item, group, copy));
    ops.append(copy);
  }
  if (!corrupt) {
    const rename = button(
      { className: 'icon-btn small btn-api-rename-group', title: t('api.rename_group_title') },
      icon('edit'),
    );
    rename.addEventListener('click', startRename);
    const del = button(
      { className: 'icon-btn small danger btn-api-del-group', title: t('api.del_group_title') },
      icon('close'),
    );
    del.addEventListener('click', () => deleteGroup(api, g));
    ops.append(rename, del);
  }
  head.append(ops);
  return head;
}

function fieldRow(api, g, f) {
  const { item, groups } = api;
  const corrupt = isCorrupt(item);
  const group = groups[g];
  const field = group.fields[f];
  const key = revealKey(item, g, f);
  const shown = state.revealed.has(key);
  const hidden = field.sensitive && !shown;
  const row = element('div', `field api-field${hidden ? '' : ' wrap'}`);
  const value = element(
    'div',
    `v field-value${hidden ? ' masked' : ''}`,
    hidden ? maskKey(field.value) : field.value,
  );
  row.append(element('div', { className: 'k', title: field.key }, field.key), value);
  const tools = element('div', 'field-tools');
  if (field.sensitive) {
    const eye = button(
      {
        className: `eye-btn btn-api-eye${shown ? ' active' : ''}`,
        title: t(shown ? 'api.hide_key' : 'api.reveal_key'),
      },
      icon(shown ? 'eye-off' : 'eye'),
    );
    eye.addEventListener('click', () => api.view.toggleReveal(key));
    tools.append(eye);
  }
  tools.append(
    copyButton('icon-copy', icon('copy'), field.value, {
      label: `${group.name} · ${field.key}`,
      sensitive: field.sensitive,
    }),
  );
  if (!corrupt) {
    const edit = button(
      { className: 'icon-btn small btn-api-edit-field', title: t('api.edit_field_title') },
      icon('edit'),
    );
    edit.addEventListener('click', () => {
      apiUi.editingField = { itemId: item.id, gIdx: g, fIdx: f };
      api.view.redraw();
    });
    const del = button(
      { className: 'icon-btn small danger btn-api-del-field', title: t('api.del_field_title') },
      icon('close'),
    );
    del.addEventListener('click', () => deleteField(api, g, f));
    tools.append(edit, del);
  }
  row.append(tools);
  return { row, value, key };
}

function fieldEditor(api, g, f) {
  const { groups } = api;
  const field = groups[g].fields[f];
  const row = element('div', 'field api-field-editor');
  const keyInput = element('input', {
    id: 'api-edit-key',
    type: 'text',
    value: field.key,
    placeholder: t('api.field_name_ph'),
  });
  const mask = element('input', {
    id: 'api-edit-sens',
    type: 'checkbox',
    checked: field.sensitive,
  });
  const maskLabel = element('label', 'check');
  maskLabel.append(mask, element('span', '', t('api.mask_chk')));
  const valueInput = element('input', {
    id: 'api-edit-val',
    type: 'text',
    value: field.value,
    placeholder: t('api.field_val_ph'),
  });
  const save = button({ id: 'btn-api-save-field', className: 'btn-primary' }, t('common.save'));
  const cancel = button(
    { id: 'btn-api-cancel-field', className: 'btn-secondary' },
    t('common.cancel'),
  );
  const close = () => {
    apiUi.editingField = null;
    api.view.redraw();
  };
  const submit = () => {
    const value = valueInput.value.trim();
    if (!value) {
      toast(t('api.field_val_empty'));
      return;
    }
    const newKey = keyInput.value.trim() || field.key;
    if (newKey === field.key && value === field.value && mask.checked === field.sensitive) {
      close();
      return;
    }
    const oldValue = field.value;
    groups[g].fields[f] = { key: newKey, value, sensitive: mask.checked };
    apiUi.editingField = null;
    persistApiGroups(api, {
      type: 'editField',
      oldValue,
      newValue: value,
      newKey: groups[g].fields[f].key,
    });
  };
  for (const input of [keyInput, valueInput]) {
    input.addEventListener('keydown', (event) => {
      if (event.isComposing) {
        return;
      }
      if (event.key === 'Enter') {
        event.preventDefault();
        submit();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        close();
      }
    });
  }
  save.addEventListener('click', submit);
  cancel.addEventListener('click', close);
  focusLater(valueInput, true);
  const inputs = element('div', 'api-editor-inputs');
  inputs.append(keyInput, maskLabel, valueInput);
  const buttons = element('div', 'api-editor-buttons');
  buttons.append(save, cancel);
  row.append(inputs, buttons);
  return row;
}

function addFieldForm(api, g) {
  const { groups } = api;
  const form = element('div', 'api-add-form');
  const keyInput = element('input', {
    id: 'api-add-key-input',
    type: 'text',
    placeholder: t('api.add_field_key_ph'),
  });
  const mask = element('input', { id: 'api-add-sens-input', type: 'checkbox', checked: true });
  const maskLabel = element('label', 'check');
  maskLabel.append(mask, element('span', '', t('api.mask_chk')));
  const values = element('textarea', {
    id: 'api-add-val-input',
    rows: 2,
    placeholder: t('api.add_field_val_ph'),
    spellcheck: false,
  });
  const submitButton = button(
    { id: 'btn-api-submit-add-field', className: 'btn-primary' },
    t('api.add_field_btn'),
  );
  const cancel = button(
    { id: 'btn-api-cancel-add-field', className: 'btn-secondary' },
    t('common.cancel'),
  );
  const close = () => {
    apiUi.addingFieldGroup = null;
    api.view.redraw();
  };
  const autoMask = () => {
    const suggestion = suggestedMask(keyInput.value, values.value);
    if (suggestion !== null) {
      mask.checked = suggestion;
    }
  };
  keyInput.addEventListener('input', autoMask);
  values.addEventListener('input', autoMask);
  const submit = () => {
    const raw = values.value;
    if (!raw.trim()) {
      toast(t('api.field_val_empty'));
      return;
    }
    const key = keyInput.value.trim();
    const fields = key
      ? [{ key, value: raw.trim(), sensitive: mask.checked }]
      : fieldsFromLines(raw);
    if (fields.length === 0) {
      return;
    }
    groups[g].fields.push(...fields);
    apiUi.addingFieldGroup = null;
    persistApiGroups(api, { type: 'addFields', groupName: groups[g].name, fields });
  };
  values.addEventListener('keydown', (event) => {
    if (event.isComposing) {
      return;
    }
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
    } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      submit();
    } else if (
      event.key === 'Enter' &&
      !event.shiftKey &&
      !values.value.includes('\n') &&
      keyInput.value.trim()
    ) {
      event.preventDefault();
      submit();
    }
  });
  submitButton.addEventListener('click', submit);
  cancel.addEventListener('click', close);
  focusLater(values);
  const top = element('div', 'api-editor-inputs');
  top.append(keyInput, maskLabel);
  const buttons = element('div', 'api-editor-buttons');
  buttons.append(submitButton, cancel);
  form.append(top, values, buttons);
  return form;
}

function newGroupForm(api) {
  const { groups } = api;
  const form = element('div', 'api-add-form api-new-group');
  const name = element('input', {
    id: 'api-new-group-name-input',
    type: 'text',
    placeholder: t('api.new_group_name_ph'),
  });
  const values = element('textarea', {
    id: 'api-new-group-vals-input',
    rows: 3,
    placeholder: t('api.new_group_vals_ph'),
    spellcheck: false,
  });
  const submitButton = button(
    { id: 'btn-api-submit-new-group', className: 'btn-primary' },
    t('api.create_group_btn'),
  );
  const cancel = button(
    { id: 'btn-api-cancel-new-group', className: 'btn-secondary' },
    t('common.cancel'),
  );
  const close = () => {
    apiUi.addingGroupForItem = null;
    api.view.redraw();
  };
  const submit = () => {
    const groupName =
      name.value.trim() || t('api.new_group_default_name', { n: groups.length + 1 });
    const fields = fieldsFromLines(values.value);
    groups.push({ name: groupName, fields });
    apiUi.addingGroupForItem = null;
    persistApiGroups(api, { type: 'addGroup', name: groupName, fields });
  };
  name.addEventListener('keydown', (event) => {
    if (event.isComposing) {
      return;
    }
    if (event.key === 'Enter') {
      event.preventDefault();
      submit();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      close();
    }
  });
  values.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      submit();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      close();
    }
  });
  submitButton.addEventListener('click', submit);
  cancel.addEventListener('click', close);
  focusLater(name);
  const buttons = element('div', 'api-editor-buttons');
  buttons.append(submitButton, cancel);
  form.append(name, values, buttons);
  return form;
}

function groupView(api, g) {
  const { item, groups, view } = api;
  const corrupt = isCorrupt(item);
  const box = element('div', { className: 'api-group', dataset: { gidx: g } });
  const renaming = apiUi.renamingGroup?.itemId === item.id && apiUi.renamingGroup.gIdx === g;
  box.append(renaming ? renameHead(api, g) : groupHead(api, g));
  groups[g].fields.forEach((_, f) => {
    const editing =
      !corrupt &&
      apiUi.editingField?.itemId === item.id &&
      apiUi.editingField.gIdx === g &&
      apiUi.editingField.fIdx === f;
    if (editing) {
      box.append(fieldEditor(api, g, f));
      return;
    }
    const { row, value, key } = fieldRow(api, g, f);
    if (groups[g].fields[f].sensitive) {
      view.markReveal(value, key);
    }
    box.append(row);
  });
  if (!corrupt && apiUi.addingFieldGroup?.itemId === item.id && apiUi.addingFieldGroup.gIdx === g) {
    box.append(addFieldForm(api, g));
  }
  return box;
}

export function renderApiBody(item, view) {
  // What every part of this drawing works on: the item, its groups as drawn, and the pane.
  const api = { item, groups: getApiGroups(item), view };
  const { groups } = api;
  const platforms = platformsOf(item);
  const parts = [];
  if (platforms.length >= 2) {
    parts.push(splitBanner(item, platforms.length));
  }
  parts.push(toolbar(api));
  const starts = platformStarts(platforms);
  const list = element('div', 'api-groups');
  groups.forEach((_, g) => {
    if (starts.has(g)) {
      list.append(platformHeader(item, platforms[starts.get(g)], starts.get(g)));
    }
    list.append(groupView(api, g));
  });
  parts.push(list);
  if (!isCorrupt(item) && apiUi.addingGroupForItem === item.id) {
    parts.push(newGroupForm(api));
  }
  parts.push(rawBlock(item));
  return parts;
}
