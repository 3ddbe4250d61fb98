// The API item's rules that do not touch the page: turning pasted lines into fields, numbering
// repeated keys, the summary written into the metadata, and keeping the raw text in step with
// an edit of the groups.

// Keys published by the vendors whose bare value is recognisable on its own line.
const BARE_KEY_PREFIXES = [
  'sk-', // OpenAI-style secret keys
  'ghp_', // GitHub personal access token
  'gho_', // GitHub OAuth token
  'github_pat_', // GitHub fine-grained token
  'AIza', // Google API key
  'xoxb-', // Slack bot token
  'xapp-', // Slack app-level token
  'xoxp-', // Slack user token
  'xoxe-', // Slack refresh token
  'xoxe.xoxp-', // Slack configuration token
  'ak-',
  'rk-',
  'pk-',
  'eyJ', // JSON Web Token
];

const MASKED_VALUE_PREFIXES = ['sk-', 'ghp_', 'github_pat_', 'AIza'];

const OPENAI_PREFIX = 'sk-';

export const DEFAULT_GROUP_NAME = '公共配置';

export function isBareKey(field) {
  return (
    String(field.key).startsWith('api_key') &&
    BARE_KEY_PREFIXES.some((prefix) => String(field.value).startsWith(prefix))
  );
}

const LEADING_QUOTES = new Set(["'", '"', '`']);
const TRAILING_MARKS = new Set(["'", '"', '`', ',', ';', '；', '，']);

// Quotes around a value and the punctuation after it go; a loop, since a pattern anchored at
// the end is quadratic on a long pasted run of those marks.
function stripValue(text) {
  let start = 0;
  let end = text.length;
  while (start < end && LEADING_QUOTES.has(text[start])) {
    start += 1;
  }
  while (end > start && TRAILING_MARKS.has(text[end - 1])) {
    end -= 1;
  }
  return text.slice(start, end);
}

const KEY_VALUE_LINE = /^([^:=：]{1,30})[:=：]\s*(.*)$/;
const ADDRESS = /^(https?|wss?):\/\//i;

// One pasted line as a field, or null for a line that gives none.
export function fieldFromLine(line) {
  const text = line.trim();
  if (text === '') {
    return null;
  }
  const match = KEY_VALUE_LINE.exec(text);
  let field;
  if (match && !match[2].trimStart().startsWith('//')) {
    const key = match[1].trim();
    const value = stripValue(match[2].trim());
    const lower = key.toLowerCase();
    const plain =
      ['appid', 'url', 'model', 'host'].some((word) => lower.includes(word)) ||
      value.startsWith('http');
    field = { key, value, sensitive: !plain };
  } else {
    const value = stripValue(text);
    field = ADDRESS.test(value)
      ? { key: 'base_url', value, sensitive: false }
      : { key: 'api_key', value, sensitive: true };
  }
  return field.value === '' ? null : field;
}

export function fieldsFromLines(text) {
  return String(text).split(/\r?\n/).map(fieldFromLine).filter(Boolean);
}

// The add form's mask box: null leaves it as the user set it.
export function suggestedMask(key, value) {
  const lower = key.trim().toLowerCase();
  if (['appid', 'app_id', 'client_id'].some((word) => lower.includes(word))) {
    return false;
  }
  const trimmed = value.trim();
  if (
    MASKED_VALUE_PREFIXES.some((prefix) => trimmed.startsWith(prefix)) ||
    ['key', 'secret', 'token', 'password', '密钥'].some((word) => lower.includes(word))
  ) {
    return true;
  }
  return null;
}

// "api_key", "api_key #2" and "api_key (prod)" share the base "api_key"; "api_keys" does not.
function baseKey(key) {
  for (const base of ['api_key', 'base_url', 'model']) {
    if (key === base || (key.startsWith(base) && !/[\p{L}\p{N}_]/u.test(key[base.length]))) {
      return base;
    }
  }
  return null;
}

// Repeated base keys of a group are numbered " #1", " #2", …; a single one loses its number.
export function numberFields(groups) {
  for (const group of groups) {
    const counts = new Map();
    for (const field of group.fields) {
      const base = baseKey(field.key);
      if (base) {
        counts.set(base, (counts.get(base) ?? 0) + 1);
      }
    }
    const seen = new Map();
    for (const field of group.fields) {
      const base = baseKey(field.key);
      if (!base) {
        continue;
      }
      if (counts.get(base) > 1) {
        const n = (seen.get(base) ?? 0) + 1;
        seen.set(base, n);
        field.key = `${base} #${n}`;
      } else {
        field.key = base;
      }
    }
  }
  return groups;
}

export function summaryOf(groups, provider) {
  const fields = groups.flatMap((group) => group.fields);
  const find = (test) => fields.find(test)?.value ?? '';
  const baseUrl = find((field) => {
    const lower = field.key.toLowerCase();
    return (
      ['base_url', 'url', 'endpoint'].some((word) => lower.includes(word)) ||
      /^https?:\/\//.test(field.value)
    );
  });
  const apiKey = find((field) => field.sensitive);
  const model = find(
    (field) => field.key.toLowerCase().includes('model') || field.key.includes('模型'),
  );
  let name = typeof provider === 'string' && provider ? provider : '';
  if (!name) {
    name = baseUrl.includes('sensenova') ? 'sensenova' : baseUrl.includes('openai') ? 'openai' : '';
  }
  return { base_url: baseUrl, api_key: apiKey, model, provider: name };
}

function fieldLine(field) {
  return isBareKey(field) ? field.value : `${field.key}: ${field.value}`;
}

function replaceFirst(text, from, to) {
  const at = text.indexOf(from);
  return at < 0 ? text : text.slice(0, at) + to + text.slice(at + from.length);
}

const isBlank = (line) => line.trim() === '';

function deleteFieldText(text, oldValue) {
  if (!oldValue) {
    return text;
  }
  const lines = text.split('\n');
  const index = lines.findIndex((line) => line.includes(oldValue));
  if (index < 0) {
    return text;
  }
  const line = lines[index];
  const whole =
    line.trim() === oldValue ||
    [': ', ':', '=', '：'].some((separator) => line.includes(separator + oldValue));
  if (whole) {
    lines.splice(index, 1);
  } else {
    lines[index] = replaceFirst(line, oldValue, '').trim();
  }
  return lines.join('\n');
}

function addFieldsText(text, groupName, fields) {
  const added = fields.map(fieldLine);
  const lines = text.split('\n');
  const head = lines.findIndex((line) => line.trim().includes(groupName));
  if (head < 0) {
    return `${text.trimEnd()}\n${added.join('\n')}`.trim();
  }
  const blank = lines.findIndex((line, index) => index > head && isBlank(line));
  lines.splice(blank < 0 ? lines.length : blank, 0, ...added);
  return lines.join('\n');
}

function deleteGroupText(text, name) {
  if (!name || !text.includes(name)) {
    return text;
  }
  const lines = text.split('\n');
  const start = lines.findIndex((line) => line.trim().includes(name));
  if (start < 0) {
    return text;
  }
  const blank = lines.findIndex((line, index) => index > start && isBlank(line));
  lines.splice(start, (blank < 0 ? lines.length : blank + 1) - start);
  return lines.join('\n');
}

// The raw text after an edit of the groups; `action` names the edit and carries its values.
export function rawTextAfter(text, action) {
  const content = String(text ?? '');
  switch (action.type) {
    case 'deleteField':
      return deleteFieldText(content, action.oldValue);
    case 'editField':
      if (action.oldValue && content.includes(action.oldValue)) {
        return replaceFirst(content, action.oldValue, action.newValue);
      }
      return `${content}\n${action.newKey}: ${action.newValue}`;
    case 'addFields':
      return addFieldsText(content, action.groupName, action.fields);
    case 'addGroup':
      return `${content.trimEnd()}\n\n${action.name || '新分组'}${action.fields
        .map((field) => `\n${fieldLine(field)}`)
        .join('')}`;
    case 'renameGroup':
      return action.oldName ? replaceFirst(content, action.oldName, action.newName) : content;
    case 'deleteGroup':
      return deleteGroupText(content, action.name);
    default:
      return content;
  }
}

// A raw text made from the groups alone, for an edit that left the text blank.
export function rawTextFromGroups(groups) {
  return groups
    .map((group) => {
      const lines = [];
      if (group.name && group.name !== DEFAULT_GROUP_NAME) {
        lines.push(group.name);
      }
      for (const field of group.fields) {
        const bare = field.key.startsWith('api_key') && field.value.startsWith(OPENAI_PREFIX);
        lines.push(bare ? field.value : `${field.key}: ${field.value}`);
      }
      return lines.join('\n');
    })
    .join('\n\n')
    .trim();
}

// Lines copied for a group: bare values when every field is a key, else key=value.
export function groupCopyText(group) {
  const bare = group.fields.every((field) => field.sensitive || field.key.startsWith('api_key'));
  return group.fields
    .map((field) => (bare ? field.value : `${field.key}=${field.value}`))
    .join('\n');
}

export function allCopyText(groups) {
  const lines = (group) => group.fields.map((field) => `${field.key}=${field.value}`);
  if (groups.length === 1) {
    return lines(groups[0]).join('\n');
  }
  return groups.map((group) => [`[${group.name}]`, ...lines(group)].join('\n')).join('\n\n');
}
