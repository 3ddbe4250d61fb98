// The settings sheet's building blocks: a row of name, hint and controls, a foot line, a
// switch, a select, an action button and a section. Part of the settings view (settings.js and
// settings_ai.js draw with them).
import { button, element } from './dom.js';
import { t } from './i18n.js';

export function row(name, hint, ...controls) {
  const line = element('div', 'set-row');
  const text = element('div', 'set-text');
  text.append(element('div', 'name', name));
  if (hint !== null && hint !== undefined) {
    text.append(hint instanceof Node ? hint : element('div', 'hint', hint));
  }
  const side = element('div', 'set-ctl');
  side.append(...controls.filter(Boolean));
  line.append(text, side);
  return line;
}

export function foot(text, warn = false) {
  return element('div', warn ? 'set-foot warn' : 'set-foot', text);
}

export function switchControl(key, on, disabled = false) {
  const node = button('switch');
  node.dataset.toggle = key;
  node.setAttribute('role', 'switch');
  setSwitchLook(node, on);
  node.disabled = disabled;
  return node;
}

export function setSwitchLook(node, on) {
  node.classList.toggle('on', Boolean(on));
  node.setAttribute('aria-checked', on ? 'true' : 'false');
}

// `options`: [value, label] pairs. A value not among them leaves the first option selected.
export function selectControl(key, options, value, id) {
  const node = element('select', 'set-select');
  if (key) {
    node.dataset.select = key;
  }
  if (id) {
    node.id = id;
  }
  for (const [optionValue, label] of options) {
    const option = element('option', '', label);
    option.value = String(optionValue);
    node.append(option);
  }
  const index = options.findIndex(([optionValue]) => String(optionValue) === String(value));
  node.selectedIndex = Math.max(0, index);
  return node;
}

export function actionButton(action, label, options = {}) {
  const { primary = false, danger = false, disabled = false } = options;
  const node = button('set-btn', label);
  node.id = action;
  node.dataset.action = action;
  node.classList.toggle('primary', primary);
  node.classList.toggle('danger', danger);
  node.disabled = disabled;
  return node;
}

export function group(key, headingKey) {
  const node = element('section', 'set-group');
  node.dataset.sec = key;
  node.append(element('h3', 'set-group-title', t(headingKey)));
  return node;
}
